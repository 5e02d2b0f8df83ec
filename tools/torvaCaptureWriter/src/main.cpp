// torvaCaptureWriter: writes synthetic captures of TORVA packets for tests, demos and benchmarks.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <random>
#include <string>

#include <CLI/CLI.hpp>

#include "captureFileWriter.hpp"
#include "torvaFrame.hpp"

namespace {

using namespace zorix::capture;

// 672000 pixels, which at two bytes each make 1344000 bytes per sample.
constexpr std::size_t wrenPixels = 840 * 800;

// The initial values double as the defaults that the help text shows, because capture_default_str
// reads them when the options are added.
struct CommonOptions {
    std::string output;
    std::string precision = "micro";
    std::uint32_t snapLength = 262144;
    std::int32_t topic = 1;
    std::uint16_t component = 2;
    std::uint16_t applicationTag = 3;
    std::uint32_t firstSampleId = 0;
    std::uint32_t sampleIdStep = 1;
    std::int64_t firstTimestamp = 1'000'000'000'000'000'000;
    std::int64_t timestampStep = 1000;
    bool simulated = false;
    bool littleEndian = false;
    // Both intervals count TORVA frames; 0 turns the extra frames off.
    std::size_t tcpEvery = 0;
    std::size_t arpEvery = 0;
};

struct GenericOptions {
    std::size_t packets = 10;
    // Wider than the one byte it ends up in; the range check of --kind keeps it within 0 to 255,
    // so the later cast loses nothing.
    int kind = 0x00;
    std::size_t payloadBytes = 64;
    std::uint8_t leadingGap = 0;
    std::uint8_t trailingGap = 0;
    std::uint16_t frameCount = 1;
    std::int32_t status = 0;
};

struct WrenOptions {
    std::size_t samples = 3;
    std::size_t frameBytes = 8192;
    bool shuffle = false;
    unsigned seed = 1;
    // Both intervals count samples from 1: with 3, the third, sixth and ninth sample are affected.
    std::size_t loseFrameEvery = 0;
    std::size_t duplicateFramesEvery = 0;
};

// Writes the TORVA frames and, every so many of them, a TCP segment and an ARP request.
class StreamWriter {
public:
    // The value of --precision is limited to "micro" and "nano" by its check, so anything but
    // "nano" means micro here.
    explicit StreamWriter(const CommonOptions& options)
        : options(options),
          file(options.output,
               options.precision == "nano" ? CaptureFileWriter::Precision::nano : CaptureFileWriter::Precision::micro,
               options.snapLength) {}

    void Write(const TorvaPacket& packet) {
        Put(WrapInUdp(EncodeTorvaBlock(packet)));
        ++torvaFrames;
        // The test for 0 comes first because a remainder by 0 is undefined. The count leaves out
        // the added frames, so with a TCP interval of 2 and an ARP interval of 3, frame 6 is
        // followed by a TCP segment and then an ARP request.
        if (options.tcpEvery != 0 && torvaFrames % options.tcpEvery == 0) {
            Put(MakeTcpFrame(32));
        }
        if (options.arpEvery != 0 && torvaFrames % options.arpEvery == 0) {
            Put(MakeArpFrame(82));
        }
    }

    // Needed to learn of a failed write: the destructor closes the file too, but reports nothing.
    void Close() { file.Close(); }

private:
    // TORVA, TCP and ARP frames share one clock that moves on by 1000 ns per frame, the smallest
    // step that still gives distinct times in a micro file.
    void Put(const Bytes& frame) {
        file.Write(frame, captureTime);
        captureTime += 1000;
    }

    // A reference, so the options have to outlive the writer.
    const CommonOptions& options;
    CaptureFileWriter file;
    std::size_t torvaFrames = 0;
    std::int64_t captureTime = 1'700'000'000'000'000'000;
};

// Sets what stays the same for the whole run; sample id, time, frame id and payload are left to
// the callers.
TorvaPacket BasePacket(const CommonOptions& options) {
    TorvaPacket packet;
    packet.topic = options.topic;
    packet.component = options.component;
    packet.applicationTag = options.applicationTag;
    packet.simulated = options.simulated;
    packet.littleEndian = options.littleEndian;
    return packet;
}

void WriteGeneric(const CommonOptions& common, const GenericOptions& options) {
    StreamWriter writer(common);
    // One packet object serves the whole loop; each round overwrites the fields that depend on k.
    TorvaPacket packet = BasePacket(common);
    packet.kind = static_cast<std::uint8_t>(options.kind);
    packet.leadingGap = options.leadingGap;
    packet.trailingGap = options.trailingGap;
    packet.frameCount = options.frameCount;
    packet.status = options.status;
    for (std::size_t k = 0; k < options.packets; ++k) {
        // Unsigned arithmetic, so the id starts again at 0 after 4294967295.
        packet.sampleId = common.firstSampleId + static_cast<std::uint32_t>(k) * common.sampleIdStep;
        packet.taiTime = common.firstTimestamp + static_cast<std::int64_t>(k) * common.timestampStep;
        // The frame id is k modulo 65536, while the announced frame count stays at the value of
        // its option.
        packet.frameId = static_cast<std::uint16_t>(k);
        // The top three bits of the kind decide: 0x20 to 0x3F carry no payload, whatever
        // --payload-bytes says.
        packet.payload.resize((options.kind & 0xE0) == 0x20 ? 0 : options.payloadBytes);
        for (std::size_t j = 0; j < packet.payload.size(); ++j) {
            // Byte 3 of packet 2 is 2 * 7 + 3 = 17. The factor 7 shifts the pattern from one
            // packet to the next.
            packet.payload[j] = static_cast<unsigned char>(k * 7 + j);
        }
        writer.Write(packet);
    }
    writer.Close();
}

Bytes WrenSampleBytes(std::uint32_t sampleId, bool littleEndian) {
    Bytes bytes(wrenPixels * 2);
    for (std::size_t i = 0; i < wrenPixels; ++i) {
        // Cut to 16 bits: pixel 2 of sample 1 is 7919 + 62 = 7981, or 0x1F2D, stored as 1F 2D, or
        // as 2D 1F in little-endian order. That the product wraps at 32 bits does not matter,
        // since 65536 divides 2^32.
        const auto pixel = static_cast<std::uint16_t>(sampleId * 7919u + i * 31u);
        const auto high = static_cast<unsigned char>(pixel >> 8);
        const auto low = static_cast<unsigned char>(pixel & 0xFF);
        bytes[2 * i] = littleEndian ? low : high;
        bytes[2 * i + 1] = littleEndian ? high : low;
    }
    return bytes;
}

void WriteWren(const CommonOptions& common, const WrenOptions& options) {
    // Checked before the writer exists, so a wrong size creates no file. An even size keeps both
    // bytes of a pixel in one frame, and the upper limit leaves room for the headers within the
    // 65535 bytes of an IPv4 datagram.
    if (options.frameBytes == 0 || options.frameBytes % 2 != 0 || options.frameBytes > 65000) {
        throw CLI::ValidationError("--frame-bytes", "must be even and between 2 and 65000");
    }
    StreamWriter writer(common);
    // Seeded once for the run, so the samples get different orders, and the same seed repeats them
    // with the same standard library.
    std::mt19937 random(options.seed);
    // Rounded up: with 8192 bytes per frame there are 165 frames, the last with 512 bytes.
    const std::size_t frames = (wrenPixels * 2 + options.frameBytes - 1) / options.frameBytes;
    for (std::size_t s = 0; s < options.samples; ++s) {
        TorvaPacket packet = BasePacket(common);
        packet.sampleId = common.firstSampleId + static_cast<std::uint32_t>(s) * common.sampleIdStep;
        // The frame number is added to this time below. By default the frames of a sample span 164
        // ns, less than the step of 1000 ns to the next sample.
        const std::int64_t sampleTime = common.firstTimestamp + static_cast<std::int64_t>(s) * common.timestampStep;
        packet.frameCount = static_cast<std::uint16_t>(frames);
        const Bytes image = WrenSampleBytes(packet.sampleId, common.littleEndian);

        // Holds the frame numbers in the order of sending; each frame keeps its number, bytes and
        // time when the order is shuffled.
        std::vector<std::size_t> order(frames);
        std::iota(order.begin(), order.end(), 0);
        if (options.shuffle) {
            std::shuffle(order.begin(), order.end(), random);
        }
        const bool losesFrame = options.loseFrameEvery != 0 && (s + 1) % options.loseFrameEvery == 0;
        const bool duplicatesFrames = options.duplicateFramesEvery != 0 && (s + 1) % options.duplicateFramesEvery == 0;
        for (std::size_t sent = 0; sent < order.size(); ++sent) {
            const std::size_t frame = order[sent];
            // The middle is meant by frame number, 82 of 165, wherever the shuffle has put it. The
            // frame count of the other packets still includes the lost frame.
            if (losesFrame && frame == frames / 2) {
                continue;
            }
            const std::size_t begin = frame * options.frameBytes;
            // The last frame ends with the image and may be shorter than the others.
            const std::size_t end = std::min(image.size(), begin + options.frameBytes);
            packet.frameId = static_cast<std::uint16_t>(frame);
            packet.taiTime = sampleTime + static_cast<std::int64_t>(frame);
            packet.payload.assign(image.begin() + static_cast<std::ptrdiff_t>(begin),
                                  image.begin() + static_cast<std::ptrdiff_t>(end));
            writer.Write(packet);
            // Here the position in the sending order counts, not the frame number: 82 and 164 of
            // 165 by default. The copy has the same TORVA content, but a later capture time.
            if (duplicatesFrames && (sent == order.size() / 2 || sent + 1 == order.size())) {
                writer.Write(packet);
            }
        }
    }
    writer.Close();
}

// Called for both subcommands with the same struct. The options keep references to it, so it has
// to live until parsing is done.
void AddCommonOptions(CLI::App& app, CommonOptions& options) {
    app.add_option("--output,-o", options.output, "Capture file to write")->required();
    app.add_option("--precision", options.precision, "Time stamp precision of the capture")
        ->check(CLI::IsMember({"micro", "nano"}))
        ->capture_default_str();
    app.add_option("--snap-length", options.snapLength, "Bytes kept of each frame; longer frames are cut")
        ->capture_default_str();
    app.add_option("--topic", options.topic, "TORVA topic")->capture_default_str();
    app.add_option("--component", options.component, "TORVA component")->capture_default_str();
    app.add_option("--application-tag", options.applicationTag, "TORVA application tag")->capture_default_str();
    app.add_option("--first-sample-id", options.firstSampleId, "Sample id of the first sample")->capture_default_str();
    app.add_option("--sample-id-step", options.sampleIdStep, "Added to the sample id from one sample to the next")
        ->capture_default_str();
    app.add_option("--first-timestamp", options.firstTimestamp, "TAI time stamp of the first sample, nanoseconds")
        ->capture_default_str();
    app.add_option("--timestamp-step", options.timestampStep, "Added to the time stamp from one sample to the next")
        ->capture_default_str();
    app.add_flag("--simulated", options.simulated, "Set the simulated flag");
    app.add_flag("--little-endian", options.littleEndian, "Set the little-endian flag (and, for wren, the byte order)");
    app.add_option("--tcp-every", options.tcpEvery, "Add a TCP segment after every N TORVA frames (0: none)");
    app.add_option("--arp-every", options.arpEvery, "Add an ARP request after every N TORVA frames (0: none)");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes synthetic libpcap captures of TORVA packets over UDP/IPv4 on Ethernet.", "torvaCaptureWriter"};
    // Exactly one subcommand has to be given, which is why the else branch below can take it to be
    // wren.
    app.require_subcommand(1);
    app.footer(
        "Generic packet k (from 0) has sample id first + k * step, time stamp first + k * step, frame id k and the\n"
        "payload bytes (k * 7 + j) mod 256. Wren sample s has the sample id first + s * step; its pixel i is\n"
        "(sampleId * 7919 + i * 31) mod 65536, big-endian unless --little-endian; frame f of a sample has the\n"
        "time stamp of the sample plus f nanoseconds.");

    CommonOptions common;
    GenericOptions generic;
    WrenOptions wren;

    CLI::App* genericCommand = app.add_subcommand("generic", "One TORVA packet per frame, of any kind");
    AddCommonOptions(*genericCommand, common);
    genericCommand->add_option("--packets,-n", generic.packets, "Number of TORVA packets")->capture_default_str();
    genericCommand->add_option("--kind", generic.kind, "Kind of the packets (0x00, 0x20, 0x80, ...)")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    genericCommand->add_option("--payload-bytes", generic.payloadBytes, "Payload bytes per packet")->capture_default_str();
    genericCommand->add_option("--leading-gap", generic.leadingGap, "Gap before the payload (8-byte extension kinds)");
    genericCommand->add_option("--trailing-gap", generic.trailingGap, "Gap after the payload (8-byte extension kinds)");
    genericCommand->add_option("--frame-count", generic.frameCount, "Frame count announced by every packet")
        ->capture_default_str();
    genericCommand->add_option("--status", generic.status, "Status of every packet")->capture_default_str();

    CLI::App* wrenCommand = app.add_subcommand("wren", "840 x 800 images of 16-bit pixels cut into frames of kind 0x00");
    AddCommonOptions(*wrenCommand, common);
    wrenCommand->add_option("--samples,-n", wren.samples, "Number of samples")->capture_default_str();
    wrenCommand->add_option("--frame-bytes", wren.frameBytes, "Payload bytes per frame (even)")->capture_default_str();
    wrenCommand->add_flag("--shuffle", wren.shuffle, "Send the frames of each sample in random order");
    wrenCommand->add_option("--seed", wren.seed, "Seed of the shuffle")->capture_default_str();
    wrenCommand->add_option("--lose-frame-every", wren.loseFrameEvery,
                            "Every N-th sample misses its middle frame (0: none)");
    wrenCommand->add_option("--duplicate-frames-every", wren.duplicateFramesEvery,
                            "Every N-th sample sends two of its frames twice in a row, as a mirror port may: the one "
                            "it sends halfway, and the last one, whose copy comes after the sample is whole (0: none)");

    try {
        app.parse(argc, argv);
        if (genericCommand->parsed()) {
            WriteGeneric(common, generic);
        } else {
            WriteWren(common, wren);
        }
    } catch (const CLI::ParseError& error) {
        // Comes before the handler for std::exception, which would catch these errors too. A
        // request for help also arrives here, and exit prints it and returns 0; a refused
        // --frame-bytes from WriteWren takes the same way.
        return app.exit(error);
    } catch (const std::exception& error) {
        // Failures to create or write the capture file end up here.
        std::cerr << "Error: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
