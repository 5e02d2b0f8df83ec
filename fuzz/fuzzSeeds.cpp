// Writes the seed corpus of every fuzzer, made with the project's own writers, into DIRECTORY/<fuzzer>/.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "kvt/messages.hpp"
#include "torvaFrame.hpp"

#include <zorix/componentFramework/modelExport.hpp>
#include <zorix/componentFramework/modelManipulator.hpp>

namespace {

namespace fs = std::filesystem;
using zorix::capture::Bytes;

// Creates missing parent directories too, so no caller has to prepare them. A file of the same
// name is overwritten, so a second run replaces the seeds instead of adding to them. Binary mode
// keeps the bytes from newline translation.
void WriteSeed(const fs::path& directory, const std::string& name, const Bytes& bytes) {
    fs::create_directories(directory);
    std::ofstream(directory / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                             static_cast<std::streamsize>(bytes.size()));
}

// A run of frames as the decoder fuzzer reads it: the link layer (0 Ethernet, 1 and 2 Linux cooked v1 and
// v2, 3 raw IP), then each frame with its length and no flags.
Bytes FrameRun(std::uint8_t linkLayer, const std::vector<Bytes>& frames) {
    Bytes run{linkLayer};
    for (const Bytes& frame : frames) {
        // The length takes two bytes, high byte first, then comes the zero flags byte: a frame of
        // 300 bytes starts with 0x01, 0x2C, 0. A frame must therefore not exceed 65535 bytes, or
        // its length would be cut.
        run.insert(run.end(), {static_cast<unsigned char>(frame.size() >> 8),
                               static_cast<unsigned char>(frame.size() & 0xFF), 0});
        run.insert(run.end(), frame.begin(), frame.end());
    }
    return run;
}

// Whole packets of each kind and a TCP segment on every link layer, tagged Ethernet, and fragments: shuffled,
// interleaved, one missing and one overlapping.
void WritePacketSeeds(const fs::path& directory) {
    using namespace zorix::capture;
    // Holds five datagrams after the loop and the line below it: one for each kind, then the TCP
    // one. The fragment run further down reuses the first of them as an unfragmented packet.
    std::vector<Bytes> datagrams;
    for (const std::uint8_t kind : {0x00, 0x20, 0x80, 0x40}) {
        TorvaPacket packet;
        packet.kind = kind;
        packet.leadingGap = 2;
        packet.trailingGap = 3;
        packet.payload.assign(24, 0x11);
        datagrams.push_back(MakeUdpDatagram(EncodeTorvaBlock(packet)));
    }
    // Protocol 6 is TCP in the IP header, so this one must be told apart from the UDP datagrams by
    // its header.
    datagrams.push_back(MakeUdpDatagram(Bytes(52, 0x54), {.protocol = 6}));
    // The number written at the head of the run must agree with the framing beside it. Ethernet
    // appears twice, plain and with an 802.1ad tag followed by an 802.1Q tag, so file numbers and
    // link layers differ: link-1 is tagged Ethernet and link-4 is raw IP, link layer 3.
    const std::pair<std::uint8_t, LinkFraming> links[] = {
        {0, {}},
        {0, {.vlanTags = {0x88A8, 0x8100}}},
        {1, {.link = Link::linuxCooked}},
        {2, {.link = Link::linuxCooked2}},
        {3, {.link = Link::rawIp}},
    };
    int index = 0;
    for (const auto& [linkLayer, framing] : links) {
        std::vector<Bytes> frames;
        for (const Bytes& datagram : datagrams) {
            frames.push_back(Encapsulate(datagram, framing));
        }
        WriteSeed(directory, "link-" + std::to_string(index++), FrameRun(linkLayer, frames));
    }

    TorvaPacket packet;
    packet.payload.assign(200, 0x22);
    // The three datagrams carry the same payload, and the identification tells their fragments
    // apart when they are interleaved.
    const std::vector<Bytes> a = FragmentDatagram(MakeUdpDatagram(EncodeTorvaBlock(packet), {.identification = 1}), 64);
    const std::vector<Bytes> b = FragmentDatagram(MakeUdpDatagram(EncodeTorvaBlock(packet), {.identification = 2}), 48);
    const std::vector<Bytes> c = FragmentDatagram(MakeUdpDatagram(EncodeTorvaBlock(packet), {.identification = 3}), 32);
    std::vector<Bytes> frames;
    // The pieces of a come as 2, 0, 3, 1 and then 1 again, those of b as 0, 2, 1, and c gives only
    // 1 and 0, with a whole datagram in between. The indexes need at least four fragments of a,
    // three of b and two of c, so a shorter payload or larger fragment sizes could run past the
    // end of a vector.
    for (const Bytes& fragment : {a[2], b[0], a[0], datagrams[0], b[2], a[3], c[1], a[1], b[1], c[0], a[1]}) {
        frames.push_back(Encapsulate(fragment));
    }
    // Link layer 0 goes with the default framing used by Encapsulate above.
    WriteSeed(directory, "fragments", FrameRun(0, frames));
}

// A sample of three data frames out of order, a repeated frame and a frame of another kind.
void WriteCombinerSeeds(const fs::path& directory) {
    const Bytes stream{2, 3, 0x00, 1, 4, 0xA, 0xB, 0xC, 0xD, 0, 3, 0x00, 1, 2, 0x1, 0x2,
                       0, 3, 0x00, 1, 1, 0x9, 1, 3, 0x20, 1, 0, 5, 1, 0x80, 2, 3, 1, 2, 3};
    WriteSeed(directory, "sample", stream);
}

void WriteUriSeeds(const fs::path& directory) {
    int index = 0;
    // The loop variable is a std::string, not a pointer, so that begin() and end() give the text
    // without a terminating zero. The forms differ on purpose of coverage: an IPv4 host with a
    // path, an IPv6 host with query and fragment, a path without a host, and a host without a
    // path.
    for (const std::string uri : {"kvt.rr://127.0.0.1:12345/cam1/", "kvt.ps://[::1]:80/state?x=1#f",
                                  "file:/etc/zorix/service_disc.yaml", "consul://localhost:8500"}) {
        WriteSeed(directory, "uri-" + std::to_string(index++), Bytes(uri.begin(), uri.end()));
    }
}

void WriteScxmlSeeds(const fs::path& directory) {
    // Adjacent literals join into one string, so the first chart runs on to the comma after its
    // closing scxml tag; a comma added earlier would split it into two broken charts. It gathers
    // nested, parallel and final states, wildcard events, a guard and an invoke, while the second
    // is a bare chart without namespace or initial state.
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
    // The manipulator edits the model it was given, so Export below reads the result from `model`.
    // On is added before its children and the states before the transitions, so that each name
    // exists by the time another call refers to it.
    ModelManipulator edit(model);
    edit.AddState(StateType::Compound, "On", "");
    edit.AddState(StateType::Initial, "On.Start", "On");
    edit.AddState(StateType::Simple, "Idle", "On", "", "Enter", "Leave");
    edit.AddState(StateType::Simple, "Busy", "On", "Work");
    edit.AddTrans("On.Start", "Idle", "", "", "");
    edit.AddTrans("Idle", "Busy", "events.Run", "Ready", "Start");
    edit.AddTrans("Busy", "Idle", "events.Done", "", "");
    // The empty target sets this transition apart from the three above, which each lead to another
    // state.
    edit.AddTrans("On", "", "events.GetState", "", "Reply");
    const std::string exported = Export(model, "scxml").str();
    WriteSeed(directory, "scxml-exported", Bytes(exported.begin(), exported.end()));
}

// Messages of each kind as the middleware encodes them.
void WriteRelaySeeds(const fs::path& directory) {
    using namespace orka::relay::kvt;
    // The first reply repeats the request's number 7. The replies cover three statuses, and the
    // two samples differ only in their flag, so both of its values are in the corpus.
    const std::string messages[] = {
        encode(Request{7, 1'700'000'000'000, 30'000'000'000, "/cam1/StdCmds", "SetLogLevel",
                       R"({"logger":"zorix","level":"DEBUG"})"}),
        encode(Reply{7, ReplyStatus::ok, "OK"}),
        encode(Reply{8, ReplyStatus::interfaceError, "Command 'Run' is not accepted in state 'NotReady'"}),
        encode(Reply{9, ReplyStatus::busy, "The server is busy"}),
        encode(Sample{1.7e9, 0x5eed, 42, false, "cam1 Idle"}),
        encode(Sample{1.7e9, 0x5eed, 42, true, "cam1 Idle"}),
    };
    int index = 0;
    for (const std::string& message : messages) {
        // The length comes from the string, so zero bytes inside an encoded message are kept.
        WriteSeed(directory, "message-" + std::to_string(index++), Bytes(message.begin(), message.end()));
    }
}

void WriteLogLevelSeeds(const fs::path& directory) {
    int index = 0;
    // The quotes inside the raw literals are part of the seed: INFO gives 4 bytes, "WARN" gives 6.
    // Together they offer a JSON object, a bare word and a JSON string.
    for (const std::string argument : {R"({"logger": "zorix", "level": "DEBUG"})", "INFO", R"("WARN")"}) {
        WriteSeed(directory, "argument-" + std::to_string(index++), Bytes(argument.begin(), argument.end()));
    }
}

void WriteRegistryEntrySeeds(const fs::path& directory) {
    int index = 0;
    // One entry has just the two URIs, the other adds a public key, so the seeds reach an entry
    // both with and without the optional-looking field.
    for (const std::string entry :
         {R"({"commands": "kvt.rr://127.0.0.1:4001/cam1/", "state": "kvt.ps://127.0.0.1:4002/cam1/state"})",
          R"({"commands": "kvt.rr://[::1]:1/c/", "state": "kvt.ps://h:2/s", "publicKey": "rq:rM>}U?@Lns47E1%kR"})"}) {
        WriteSeed(directory, "entry-" + std::to_string(index++), Bytes(entry.begin(), entry.end()));
    }
}

}  // namespace

// Takes exactly one argument; otherwise it prints the usage, writes nothing and returns 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " DIRECTORY\n";
        return 2;
    }
    const fs::path root = argv[1];
    // Each writer has its own directory, named after its fuzzer, so the numbered file names of one
    // cannot overwrite those of another.
    WritePacketSeeds(root / "packetDecoderFuzzer");
    WriteCombinerSeeds(root / "packetCombinerFuzzer");
    WriteUriSeeds(root / "uriFuzzer");
    WriteScxmlSeeds(root / "scxmlFuzzer");
    WriteRelaySeeds(root / "relayMessageFuzzer");
    WriteLogLevelSeeds(root / "logLevelArgumentFuzzer");
    WriteRegistryEntrySeeds(root / "registryEntryFuzzer");
    return 0;
}
