// Writes the seed corpus of every fuzzer, made with the project's own writers, into DIRECTORY/<fuzzer>/.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kvt/messages.hpp"
#include "torvaFrame.hpp"

#include <zorix/componentFramework/modelExport.hpp>
#include <zorix/componentFramework/modelManipulator.hpp>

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

// A sample of three data frames out of order, a repeated frame and a frame of another kind.
void WriteCombinerSeeds(const fs::path& directory) {
    const Bytes stream{2, 3, 0x00, 1, 4, 0xA, 0xB, 0xC, 0xD, 0, 3, 0x00, 1, 2, 0x1, 0x2,
                       0, 3, 0x00, 1, 1, 0x9, 1, 3, 0x20, 1, 0, 5, 1, 0x80, 2, 3, 1, 2, 3};
    WriteSeed(directory, "sample", stream);
}

void WriteUriSeeds(const fs::path& directory) {
    int index = 0;
    for (const std::string uri : {"kvt.rr://127.0.0.1:12345/cam1/", "kvt.ps://[::1]:80/state?x=1#f",
                                  "file:/etc/zorix/service_disc.yaml", "consul://localhost:8500"}) {
        WriteSeed(directory, "uri-" + std::to_string(index++), Bytes(uri.begin(), uri.end()));
    }
}

void WriteScxmlSeeds(const fs::path& directory) {
    const std::string charts[] = {
        R"(<scxml xmlns="http://www.w3.org/2005/07/scxml" xmlns:x="urn:x" version="1.0" initial="A">)"
        R"(<state id="A" initial="A2"><onentry><x:a name="a"/></onentry><state id="A1"/>)"
        R"(<state id="A2"><transition event="go error.*" cond="g" target="B" type="internal"/></state></state>)"
        R"(<parallel id="B"><state id="B1"><initial><transition target="B12"><x:a name="a"/></transition>)"
        R"(</initial><state id="B11"/><state id="B12"/><final id="B1F"/></state>)"
        R"(<state id="B2"><invoke id="w"/></state></parallel><transition event="*" target="End"/>)"
        R"(<final id="End"/></scxml>)",
        R"(<scxml><state id="Off"><transition event="on" target="On"/></state><state id="On"/></scxml>)",
    };
    int index = 0;
    for (const std::string& chart : charts) {
        WriteSeed(directory, "scxml-" + std::to_string(index++), Bytes(chart.begin(), chart.end()));
    }
    // A chart as the model exporter writes it: nested states, an initial pseudo-state, an activity.
    using namespace zorix::componentFramework;
    StateMachine model("Seed");
    ModelManipulator edit(model);
    edit.AddState(StateType::Compound, "On", "");
    edit.AddState(StateType::Initial, "On.Start", "On");
    edit.AddState(StateType::Simple, "Idle", "On", "", "Enter", "Leave");
    edit.AddState(StateType::Simple, "Busy", "On", "Work");
    edit.AddTrans("On.Start", "Idle", "", "", "");
    edit.AddTrans("Idle", "Busy", "events.Run", "Ready", "Start");
    edit.AddTrans("Busy", "Idle", "events.Done", "", "");
    edit.AddTrans("On", "", "events.GetState", "", "Reply");
    const std::string exported = Export(model, "scxml").str();
    WriteSeed(directory, "scxml-exported", Bytes(exported.begin(), exported.end()));
}

// Messages of each kind as the middleware encodes them.
void WriteRelaySeeds(const fs::path& directory) {
    using namespace orka::relay::kvt;
    const std::string messages[] = {
        encode(Request{7, "/cam1/StdCmds", "SetLogLevel", R"({"logger":"zorix","level":"DEBUG"})"}),
        encode(Reply{7, ReplyStatus::ok, "OK"}),
        encode(Reply{8, ReplyStatus::interfaceError, "Command 'Run' is not accepted in state 'NotReady'"}),
        encode(Sample{1.7e9, "cam1 Idle"}),
    };
    int index = 0;
    for (const std::string& message : messages) {
        WriteSeed(directory, "message-" + std::to_string(index++), Bytes(message.begin(), message.end()));
    }
}

void WriteLogLevelSeeds(const fs::path& directory) {
    int index = 0;
    for (const std::string argument : {R"({"logger": "zorix", "level": "DEBUG"})", "INFO", R"("WARN")"}) {
        WriteSeed(directory, "argument-" + std::to_string(index++), Bytes(argument.begin(), argument.end()));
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
    WriteCombinerSeeds(root / "packetCombinerFuzzer");
    WriteUriSeeds(root / "uriFuzzer");
    WriteScxmlSeeds(root / "scxmlFuzzer");
    WriteRelaySeeds(root / "relayMessageFuzzer");
    WriteLogLevelSeeds(root / "logLevelArgumentFuzzer");
    return 0;
}
