// Writes the seed corpus of every fuzzer, made with the project's own writers, into DIRECTORY/<fuzzer>/.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "torvaFrame.hpp"

namespace {

namespace fs = std::filesystem;
using zorix::capture::Bytes;

void WriteSeed(const fs::path& directory, const std::string& name, const Bytes& bytes) {
    fs::create_directories(directory);
    std::ofstream(directory / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                             static_cast<std::streamsize>(bytes.size()));
}

void WritePacketSeeds(const fs::path& directory) {
    int index = 0;
    for (const std::uint8_t kind : {0x00, 0x20, 0x80, 0x40}) {
        zorix::capture::TorvaPacket packet;
        packet.kind = kind;
        packet.leadingGap = 2;
        packet.trailingGap = 3;
        packet.payload.assign(24, 0x11);
        Bytes seed(4, 0);  // wire length equal to the captured length
        const Bytes frame = zorix::capture::WrapInUdp(zorix::capture::EncodeTorvaBlock(packet));
        seed.insert(seed.end(), frame.begin(), frame.end());
        WriteSeed(directory, "torva-" + std::to_string(index++), seed);
    }
    Bytes tcp(4, 0);
    const Bytes segment = zorix::capture::MakeTcpFrame(40);
    tcp.insert(tcp.end(), segment.begin(), segment.end());
    WriteSeed(directory, "tcp", tcp);
}

void WriteUriSeeds(const fs::path& directory) {
    int index = 0;
    for (const std::string uri : {"kvt.rr://127.0.0.1:12345/cam1/", "kvt.ps://[::1]:80/state?x=1#f",
                                  "file:/etc/zorix/service_disc.yaml", "consul://localhost:8500"}) {
        WriteSeed(directory, "uri-" + std::to_string(index++), Bytes(uri.begin(), uri.end()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " DIRECTORY\n";
        return 2;
    }
    const fs::path root = argv[1];
    WritePacketSeeds(root / "packetDecoderFuzzer");
    WriteUriSeeds(root / "uriFuzzer");
    return 0;
}
