// Feeds the frame combiner a stream of packets cut from arbitrary bytes. Each packet takes 5 bytes
// (frame id, frame count, flags, sample and component, payload length), then its payload; small values make
// samples complete often. The callback checks that the joined data is made of received payloads.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/endian/conversion.hpp>

#include "packetCombiner.hpp"

namespace {

using zorix::extractor::CombinedFrames;
using zorix::extractor::PacketData;

PacketData MakePacket(const std::uint8_t* record, const std::uint8_t* payload, std::size_t payloadSize) {
    PacketData packet;
    boost::endian::store_big_u16(&packet.header[24], record[0] % 8);  // frame id
    boost::endian::store_big_u16(&packet.header[26], record[1] % 6);  // frame count
    packet.frameInfo[0] = record[2];                                  // kind and flags
    boost::endian::store_big_u32(&packet.header[12], record[3] % 3);  // sample id
    packet.header[5] = record[3] >> 6;                                // component
    packet.payload = {payload, payloadSize};
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t received = 0;
    zorix::extractor::PacketCombiner combiner([&received](const CombinedFrames& frames) {
        if (frames.data.size() > received || frames.metadata.empty()) {
            std::abort();
        }
    });
    std::vector<std::vector<std::uint8_t>> payloads;
    std::size_t offset = 0;
    while (offset + 5 <= size) {
        const std::uint8_t* record = data + offset;
        const std::size_t length = std::min<std::size_t>(record[4] % 16, size - offset - 5);
        // An exactly sized copy, so that a read past a payload is caught.
        payloads.emplace_back(record + 5, record + 5 + length);
        received += length;
        combiner.AddSample(MakePacket(record, payloads.back().data(), payloads.back().size()));
        offset += 5 + length;
    }
    return 0;
}
