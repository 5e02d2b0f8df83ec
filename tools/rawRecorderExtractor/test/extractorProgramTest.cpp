// Runs the real program on captures made for each case and checks its output, exit code and files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include <CCfits/CCfits>
#include <fmt/format.h>

#include <zorix/testSupport/childProcess.hpp>
#include <zorix/testSupport/files.hpp>

#include "captureFileWriter.hpp"
#include "torvaFrame.hpp"

namespace {

namespace fs = std::filesystem;
using zorix::capture::Bytes;
using zorix::capture::CaptureFileWriter;
using zorix::capture::TorvaPacket;
using zorix::testSupport::ReadFile;
using zorix::testSupport::RunProgram;
using zorix::testSupport::ScratchDirectory;
using Outcome = zorix::testSupport::ProgramResult;

// GoogleTest builds a new fixture object for each test, so a test starts with its own `directory`,
// where input and output have separate paths. The members are public because a case table below
// holds lambdas that reach them through an `ExtractorProgramTest&`; protected members could not be
// reached that way from a derived test class.
class ExtractorProgramTest : public testing::Test {
public:
    // The program refuses an output directory that does not exist (exit code 105 in CommandLine),
    // so it has to be there before a run.
    void SetUp() override { fs::create_directories(output()); }

    fs::path output() const { return directory / "out"; }
    // The capture lies outside `output()`, so a test that lists or counts the files there does not
    // meet the input.
    fs::path capture() const { return directory / "capture.pcap"; }

    // Adds nothing to the arguments, so a test can leave out or misuse the required options.
    // Extract puts them in for the runs that need them right.
    static Outcome Run(const std::vector<std::string>& arguments) { return RunProgram(EXTRACTOR_PATH, arguments); }

    Outcome Extract(std::vector<std::string> extra = {}) const {
        std::vector<std::string> arguments{"--input-file", capture().string(), "--output-directory", output().string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return Run(arguments);
    }

    // The default snap length is far above the size of the frames made here, so they are stored
    // whole; a small one, such as 120, leaves a longer frame incomplete. Loops over cases call
    // this again for the same path and expect only the new frames in it.
    void WriteCapture(const std::vector<Bytes>& frames, std::uint32_t snapLength = 262144) const {
        CaptureFileWriter writer(capture().string(), CaptureFileWriter::Precision::micro, snapLength);
        std::int64_t time = 1'000'000'000;
        for (const auto& frame : frames) {
            // The addition comes before the call, so the first frame is stamped 1'000'001'000 and
            // the next ones 1000 later each. These capture times are not what the time filter
            // looks at: that goes by the `taiTime` inside the frame.
            writer.Write(frame, time += 1000);
        }
        // The file has to be complete on disk before the caller runs the program on it or cuts it
        // short.
        writer.Close();
    }

    // Opens the file anew after the program has ended. CCfits throws if the file or the table is
    // missing, which fails the test, so after a failed run this also shows that the output was
    // left readable.
    long TableRows() const {
        CCfits::FITS file((output() / "data.fits").string(), CCfits::Read, "RAW_PACKET_DATA");
        return file.extension("RAW_PACKET_DATA").rows();
    }

    ScratchDirectory directory;
};

// What is not set here keeps the defaults of TorvaPacket; the verbose summary below shows some of
// them as topic 1, component 2 and application tag 3.
Bytes TorvaFrame(std::uint32_t sampleId, std::size_t payloadBytes = 16, std::int64_t taiTime = 0) {
    TorvaPacket packet;
    packet.sampleId = sampleId;
    packet.taiTime = taiTime;
    packet.payload.assign(payloadBytes, 0x5A);
    return zorix::capture::WrapInUdp(zorix::capture::EncodeTorvaBlock(packet));
}

// A sample of one status frame (kind 0x80), which holds no image.
Bytes StatusFrame(std::uint32_t sampleId) {
    TorvaPacket packet;
    packet.sampleId = sampleId;
    packet.kind = 0x80;
    packet.payload = {1, 2, 3, 4};
    return zorix::capture::WrapInUdp(zorix::capture::EncodeTorvaBlock(packet));
}

// A frame of a wren sample: `bytes` bytes of `fill`.
Bytes WrenFrame(std::uint32_t sampleId, std::uint16_t frameId, std::uint16_t frameCount, std::size_t bytes,
                unsigned char fill, std::int64_t taiTime = 0) {
    // The kind stays at its default, which the wren camera takes as image data, unlike the 0x80 of
    // StatusFrame. Frame ids count from 0, so the last frame of a sample has id `frameCount - 1`.
    TorvaPacket packet;
    packet.sampleId = sampleId;
    packet.taiTime = taiTime;
    packet.frameId = frameId;
    packet.frameCount = frameCount;
    packet.payload.assign(bytes, fill);
    return zorix::capture::WrapInUdp(zorix::capture::EncodeTorvaBlock(packet));
}

// The frames of a wren sample: its bytes in frames of four bytes, the last frame first.
std::vector<Bytes> WrenFrames(std::uint32_t sampleId, std::size_t bytes, std::int64_t taiTime = 0) {
    // Rounds up, so that a remainder gets a frame of its own: 8 bytes make (8 + 3) / 4 = 2 frames,
    // and 7 bytes make 2 as well, of 4 and 3 bytes.
    const std::size_t frames = (bytes + 3) / 4;
    std::vector<Bytes> encoded;
    // The test comes before the decrement, so the body sees `frames - 1` down to 0 and the
    // unsigned counter ends the loop correctly. Element 0 of the result is therefore the last
    // frame: `WrenFrames(2, 8)[0]` is frame 1, and frame 0 is the one missing.
    for (std::size_t frame = frames; frame-- > 0;) {
        // The fill is the low byte of the sample id, so two calls with the same arguments give
        // identical frames, which count as duplicates, while another fill makes a copy with other
        // bytes.
        encoded.push_back(WrenFrame(sampleId, static_cast<std::uint16_t>(frame), static_cast<std::uint16_t>(frames),
                                    std::min<std::size_t>(4, bytes - frame * 4), static_cast<unsigned char>(sampleId),
                                    taiTime));
    }
    return encoded;
}

// Standard error without the run's duration, which varies: "... written in 0.1 s" reads "... written".
std::string WithoutDuration(const std::string& err) {
    // The pattern needs exactly one decimal and the end of the line, so other numbers in the text
    // stay and are compared. Durations in another form would be left in and fail the comparison.
    return std::regex_replace(err, std::regex(" in [0-9]+\\.[0-9] s\n"), "\n");
}

// The last line of standard error, where a failed run says why.
std::string LastLine(const std::string& err) {
    // Starts the search before the final newline, which would otherwise be found itself. In
    // "a\nb\n" it starts at index 2, finds the newline at 1 and returns "b\n"; the newline at the
    // end stays, so callers compare with it. Text of a single line is returned whole.
    const std::size_t start = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
    return err.substr(start == std::string::npos ? 0 : start + 1);
}

// A run that failed after reading packets sums up first, then gives the error.
void ExpectFailedRun(const Outcome& outcome, const std::string& error) {
    EXPECT_EQ(outcome.exitCode, 1);
    // `rfind` with position 0 can match only at the start, so this tests for a prefix. An error
    // met before any packet is read has no such summary and is checked directly by the tests
    // concerned.
    EXPECT_EQ(outcome.err.rfind("Extraction ended by an error: ", 0), 0u) << outcome.err;
    EXPECT_EQ(LastLine(outcome.err), error + "\n") << outcome.err;
}

// Joins the lists in the order given. That order matters, as it becomes the order of the packets
// in the capture, and a sample can be completed, or an error met, partway through.
std::vector<Bytes> Concatenated(std::initializer_list<std::vector<Bytes>> parts) {
    std::vector<Bytes> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The names of the image HDUs of a FITS file (EXTNAME, or the file name for a primary image), each
// checked to carry a valid CHECKSUM and DATASUM.
std::vector<std::string> VerifiedImages(const fs::path& path) {
    std::vector<std::string> names;
    int status = 0;
    int hdus = 0;
    fitsfile* file = nullptr;
    // CFITSIO calls do nothing once `status` holds an error, so one check at the end covers the
    // whole chain. A file that does not open yields no names and fails there.
    fits_open_file(&file, path.c_str(), READONLY, &status);
    fits_get_num_hdus(file, &hdus, &status);
    // CFITSIO counts HDUs from 1. The test of `status` ends the loop at the first failure, when
    // `naxis` could no longer be trusted.
    for (int hdu = 1; hdu <= hdus && status == 0; ++hdu) {
        int naxis = 0;
        fits_movabs_hdu(file, hdu, nullptr, &status);
        fits_get_img_dim(file, &naxis, &status);
        // An HDU without axes holds no image, like the empty primary HDU that comes before
        // extensions, so it is not listed.
        if (naxis == 0) {
            continue;
        }
        char name[FLEN_VALUE] = {};
        // A missing EXTNAME is expected for a primary image. Its error goes into a status of its
        // own, as in `status` it would stop the calls that follow.
        int nameStatus = 0;
        fits_read_key(file, TSTRING, "EXTNAME", name, nullptr, &nameStatus);
        names.push_back(nameStatus == 0 ? name : path.filename().string());
        // CFITSIO sets these to 1 for a correct sum, 0 for a missing keyword and -1 for a wrong
        // sum. Comparing with 1 thus rejects an image without the keywords too.
        int dataOk = 0;
        int hduOk = 0;
        fits_verify_chksum(file, &dataOk, &hduOk, &status);
        EXPECT_TRUE(dataOk == 1 && hduOk == 1) << names.back();
    }
    fits_close_file(file, &status);
    EXPECT_EQ(status, 0) << path;
    return names;
}

TEST_F(ExtractorProgramTest, CommandLine) {
    // A valid capture, so that a case naming it ends for the reason under test and not because of
    // its input.
    WriteCapture({TorvaFrame(1)});
    const std::string in = capture().string();
    const std::string out = output().string();
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;  // expected exactly, unless it starts with '~': then contained
        std::string err;  // contained
    };
    // Codes from 104 up come from parsing: 104 for a value that does not convert, 105 for one that
    // fails its check, 106 for a missing option, 109 for a surplus argument, 114 for a wrong
    // number of values. The unknown model is found later and gives 1. The numbers are one above
    // the largest signed 32-bit and 64-bit values, and "Generic" shows that model names are case
    // sensitive.
    const Case cases[] = {
        {{"--help"}, 0, "~--output-directory TEXT:DIR REQUIRED", ""},
        {{"-h"}, 0, "~Zorix Raw Recorder for TORVA", ""},
        {{"--help"}, 0, "~ Print more log messages\n", ""},
        {{"--version"}, 0, "6.0.0\n", ""},
        {{"--output-directory", out}, 106, "", "--input-file is required"},
        {{"--input-file", in}, 106, "", "--output-directory is required"},
        {{"--input-file", "/no/such/capture", "--output-directory", out}, 105, "", "File does not exist"},
        {{"--input-file", in, "--output-directory", "/no/such/dir"}, 105, "", "Directory does not exist"},
        {{"--input-file", in, "--output-directory", out, "--sampleid-start", "2147483648"}, 104, "", ""},
        {{"--input-file", in, "--output-directory", out, "--sampleid-stop", "five"}, 104, "", ""},
        {{"--input-file", in, "--output-directory", out, "--timestamp-stop", "9223372036854775808"}, 104, "", ""},
        {{"--input-file", in, "--output-directory", out, "surplus"}, 109, "", "surplus"},
        {{"--input-file", in, "--output-directory", out, "--camera", "wren", "--camera", "generic"}, 114, "",
         "--camera: At Most 1 required but received 2"},
        {{"--input-file", in, "--output-directory", out, "--max-pending-samples", "-1"}, 105, "", ""},
        {{"--input-file", in, "--output-directory", out, "--camera", "list"}, 0, "Cameras available:\ngeneric\nwren\n", ""},
        {{"--input-file", in, "--output-directory", out, "--camera-model", "Generic"}, 1, "",
         "Error: unknown camera model \"Generic\"; the models available are: generic, wren"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Outcome outcome = Run(c.arguments);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
        // The marker is dropped before the search. Help texts are matched in part, so that new
        // options do not break the cases, while output with a fixed form must match whole.
        if (!c.out.empty() && c.out[0] == '~') {
            EXPECT_NE(outcome.out.find(c.out.substr(1)), std::string::npos) << outcome.out;
        } else {
            EXPECT_EQ(outcome.out, c.out);
        }
        EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
        // The cases share one output directory, so a file left by one of them would fail the cases
        // after it as well; look at the first failure.
        EXPECT_FALSE(fs::exists(output() / "data.fits")) << "no run may have started";
    }
}

TEST_F(ExtractorProgramTest, ConvertsEveryPacketAndNotesTheOthers) {
    WriteCapture({TorvaFrame(1), zorix::capture::MakeTcpFrame(60), TorvaFrame(2), zorix::capture::MakeArpFrame(90),
                  TorvaFrame(3)});
    const Outcome outcome = Extract();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    // Three lines for two packets: the TCP frame gives protocol 6, and the ARP frame gives both
    // the "non ipv4" line and protocol 0. They are notes on standard output, and the run goes on.
    EXPECT_EQ(outcome.out,
              "Found ip packet with protocol: 6\nFound non ipv4 packet\nFound ip packet with protocol: 0\n");
    // The counts add up: 3 decoded and 2 skipped make the 5 packets read.
    EXPECT_EQ(WithoutDuration(outcome.err),
              "Extraction complete: 5 packets read, 3 decoded, 3 written\nSkipped 2 packets: 2 not UDP\n");
    EXPECT_EQ(TableRows(), 3);
}

TEST_F(ExtractorProgramTest, TheSummarySaysWhatWasSkippedAndLeftOut) {
    const std::string out = output().string();
    // Sample 1 whole; 2 misses a frame; 3 has a frame twice; 4 gets its frame 2 again with other bytes, so
    // that it completes one packet early and its frame 0 begins it anew; 5 is a status sample.
    const std::vector<Bytes> wren = Concatenated({
        WrenFrames(1, 8),
        {WrenFrames(2, 8)[0]},
        {WrenFrames(3, 8)[0], WrenFrames(3, 8)[0], WrenFrames(3, 8)[1]},
        {WrenFrames(4, 12)[0], WrenFrame(4, 2, 3, 4, 0x44), WrenFrames(4, 12)[1], WrenFrames(4, 12)[2]},
        {StatusFrame(5)},
    });
    // The 11 packets are 2 + 1 + 3 + 4 + 1 for samples 1 to 5. Samples 1, 3 and 4 count 2 written
    // frames each, which makes 6. The other 5 are the duplicate, the replaced frame, one frame
    // each of the incomplete samples 2 and 4, and the status frame.
    const std::string wrenSummary =
        "Extraction complete: 11 packets read, 11 decoded, 6 written\n"
        "Wrote 3 images\n";
    const std::string wrenRepeats =
        "Ignored 1 duplicate frame (the same frame again, with the same bytes)\n"
        "Replaced 1 frame by a later copy with other bytes\n";
    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        std::vector<std::string> options;
        std::string err;  // without the duration
    };
    // In the first case only sample 4 passes: 5 is in the id range but its time 100 is past 50,
    // and 6 is past the id range. A skipped packet counts under one reason, so 2 + 1 + 1 gives 4.
    // The two wren cases use the same frames, so they differ only in how the verbose run reports
    // them.
    const Case cases[] = {
        {"filters and other protocols",
         {TorvaFrame(4), TorvaFrame(5, 16, 100), zorix::capture::MakeTcpFrame(60), TorvaFrame(6),
          zorix::capture::MakeArpFrame(90)},
         {"--sampleid-stop", "5", "--timestamp-stop", "50"},
         "Extraction complete: 5 packets read, 1 decoded, 1 written\n"
         "Skipped 4 packets: 2 not UDP, 1 outside the sample id range, 1 outside the time range\n"},
        {"generic, verbose",
         {TorvaFrame(1), TorvaFrame(2)},
         {"--verbose"},
         "Wrote extension RAW_PACKET_DATA of " + out + "/data.fits: 2 rows\n"
         "Extraction complete: 2 packets read, 2 decoded, 2 written\n"},
        {"wren",
         wren,
         {"--camera", "wren"},
         wrenSummary +
             "Dropped 2 incomplete samples; sample ids: 2, 4\n"
             "Dropped 1 sample without data frames; sample id: 5\n" +
             wrenRepeats},
        {"wren, verbose",
         wren,
         {"--camera", "wren", "--verbose"},
         "Wrote extension SAMPLE 1 of " + out + "/data.fits\n"
         "Wrote extension SAMPLE 3 of " + out + "/data.fits\n"
         "Wrote extension SAMPLE 4 of " + out + "/data.fits\n" +
             wrenSummary +
             "Dropped 2 incomplete samples:\n"
             "  sample 2 (topic 1, component 2, application tag 3): 1 of 2 frames\n"
             "  sample 4 (topic 1, component 2, application tag 3): 1 of 3 frames\n"
             "Dropped 1 sample without data frames:\n"
             "  sample 5 (topic 1, component 2, application tag 3): 1 of 1 frame\n" +
             wrenRepeats},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A run adds to a data.fits that it finds, so the file of the case before has to go.
        fs::remove(output() / "data.fits");
        WriteCapture(c.frames);
        const Outcome outcome = Extract(c.options);
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(WithoutDuration(outcome.err), c.err);
    }
}


TEST_F(ExtractorProgramTest, OptionsThatDoNotConcernTheGenericCameraChangeNothing) {
    WriteCapture({TorvaFrame(1), TorvaFrame(2)});
    ASSERT_EQ(Extract().exitCode, 0);
    // The bytes of a plain run serve as the reference. The file is then removed, or the second run
    // would add a table to it and the comparison would fail.
    const std::string plain = ReadFile(output() / "data.fits");
    fs::remove(output() / "data.fits");
    const Outcome outcome = Extract({"--verbose", "--split-output", "--extract-timestamps", "--extract-sampleids"});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(fs::directory_iterator(output())->path().filename(), "data.fits");
    // Compares the whole files, so the output may hold nothing that varies between runs, such as
    // the time of writing. EXPECT_TRUE keeps the binary contents out of a failure message.
    EXPECT_TRUE(ReadFile(output() / "data.fits") == plain);
}

TEST_F(ExtractorProgramTest, FiltersSelectTheRows) {
    // The last id has its top bit set: unsigned it lies above the range, and as a signed number it
    // is negative and lies below, so it must be left out either way.
    WriteCapture({TorvaFrame(4), TorvaFrame(5), TorvaFrame(6), TorvaFrame(0x80000000u)});
    // Both ends belong to the range, so equal bounds select one sample id.
    EXPECT_EQ(Extract({"--sampleid-start", "5", "--sampleid-stop", "5"}).exitCode, 0);
    EXPECT_EQ(TableRows(), 1);
}

TEST_F(ExtractorProgramTest, ACaptureThatCannotBeReadEndsTheRunBeforeAnyOutput) {
    // The stream is a temporary and closes at the end of this statement, so the text is in the
    // file before the run starts.
    std::ofstream(capture()) << "this is not a capture file, it only has some text in it";
    const Outcome outcome = Extract();
    EXPECT_EQ(outcome.exitCode, 1);
    // The message comes first, without the summary of ExpectFailedRun, as no packet was read.
    EXPECT_EQ(outcome.err.rfind("Error: ", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find("format"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(output() / "data.fits"));
}

TEST_F(ExtractorProgramTest, ALinkTypeThatIsNotDecodedEndsTheRunBeforeAnyOutput) {
    // Uses the writer directly because WriteCapture has no parameter for the link type. The frame
    // itself is one that decodes elsewhere, so only the type in the file header can be the cause.
    CaptureFileWriter writer(capture().string(), CaptureFileWriter::Precision::micro, 262144, DLT_IEEE802_11);
    writer.Write(TorvaFrame(1), 1000);
    writer.Close();
    const Outcome outcome = Extract({"--camera", "wren"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.err,
              "Error: the capture's link type IEEE802_11 (802.11) is not supported; the extractor reads captures of "
              "the link types EN10MB (Ethernet), LINUX_SLL (Linux cooked v1), LINUX_SLL2 (Linux cooked v2), RAW "
              "(Raw IP), IPV4 (Raw IPv4): record on an Ethernet interface, or with tcpdump -i any\n");
    EXPECT_FALSE(fs::exists(output() / "data.fits"));
}

TEST_F(ExtractorProgramTest, SeveralInputsAreReadInTheOrderGiven) {
    WriteCapture({TorvaFrame(1), TorvaFrame(2)});
    const fs::path second = directory / "second.pcap";
    fs::copy_file(capture(), second);
    const std::string first = capture().string();
    const std::string out = output().string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;  // standard input
        long rows;
    };
    // The files and the standard input hold the same two packets, so the rows are twice the number
    // of inputs: 4, 6 and 6. A file may be named more than once, and "-" stands for standard
    // input.
    const Case cases[] = {
        {"--input-file repeated", {"--input-file", first, "--input-file", second.string()}, "", 4},
        {"several values", {"--input-file", first, second.string(), first}, "", 6},
        {"standard input between files", {"--input-file", first, "-", second.string()}, ReadFile(capture()), 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(output() / "data.fits");
        std::vector<std::string> arguments = c.arguments;
        // The next option ends the list of values of `--input-file`.
        arguments.insert(arguments.end(), {"--output-directory", out});
        const Outcome outcome = RunProgram(EXTRACTOR_PATH, arguments, {.input = c.input, .environment = {}});
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_EQ(TableRows(), c.rows);
    }

    // Standard input cannot be rewound, so naming it twice is refused while the arguments are
    // checked, even with a file in between.
    const Outcome twice = Run({"--input-file", "-", first, "-", "--output-directory", out});
    EXPECT_EQ(twice.exitCode, 105);
    EXPECT_NE(twice.err.find("standard input (\"-\") can be read once only"), std::string::npos) << twice.err;
}

TEST_F(ExtractorProgramTest, WithSeveralInputsAnErrorNamesTheInputAndItsPacket) {
    const fs::path second = directory / "second.pcap";
    const fs::path text = directory / "notes.txt";
    // The zero bytes are one fewer than the 14 + 20 + 8 + 40 = 82 of the Ethernet, IPv4, UDP and
    // block headers. They are not IPv4 either, yet the size error must win over skipping the
    // packet.
    WriteCapture({TorvaFrame(3), Bytes(81, 0), TorvaFrame(4)});
    // WriteCapture knows one path only, so the second input is written first and moved away.
    fs::rename(capture(), second);
    std::ofstream(text) << "this is not a capture file, it only has some text in it";
    WriteCapture({TorvaFrame(1), TorvaFrame(2)});

    const Outcome broken = Run({"--input-file", capture().string(), second.string(), "--output-directory",
                                output().string()});
    // Packets are numbered within their input: the bad one is the fourth of the run but packet 2
    // of its file.
    ExpectFailedRun(broken, "Error: " + second.string() + ", packet 2: packet too small");
    // Two rows from the first input and one from the second, up to the bad packet; the packet
    // after it is not read.
    EXPECT_EQ(TableRows(), 3);

    fs::remove(output() / "data.fits");
    // The unreadable input comes second, yet no output appears: inputs are checked before the
    // first one is converted. A valid start of the list must not leave a partial table behind.
    const Outcome unreadable = Run({"--input-file", capture().string(), text.string(), "--output-directory",
                                    output().string()});
    EXPECT_EQ(unreadable.exitCode, 1);
    EXPECT_EQ(unreadable.err.rfind("Error: " + text.string() + ": ", 0), 0u) << unreadable.err;
    EXPECT_FALSE(fs::exists(output() / "data.fits"));
}

TEST_F(ExtractorProgramTest, BrokenPacketsEndTheRunAndKeepTheRowsBefore) {
    struct Case {
        const char* name;
        std::function<void(ExtractorProgramTest&)> writeCapture;
        std::string error;
    };
    // In each case two good packets come before the fault, so two rows must remain. The cases are
    // functions because the last one still changes the file after writing it. With a snap length
    // of 120 the payloads of 10 bytes fit, while the third frame has at least 82 + 100 = 182
    // bytes.
    const Case cases[] = {
        {"a packet too small",
         [](ExtractorProgramTest& test) { test.WriteCapture({TorvaFrame(1), TorvaFrame(2), Bytes(81, 0), TorvaFrame(3)}); },
         "Error: packet too small"},
        {"a snap length shorter than a packet",
         [](ExtractorProgramTest& test) { test.WriteCapture({TorvaFrame(1, 10), TorvaFrame(2, 10), TorvaFrame(3, 100)}, 120); },
         "Error: raw converter does not handle incomplete captures, all bytes of each packet are needed"},
        {"a capture cut short",
         [](ExtractorProgramTest& test) {
             test.WriteCapture({TorvaFrame(1), TorvaFrame(2), TorvaFrame(3)});
             // Ten bytes are fewer than the last frame has, so the cut falls inside packet 3 and
             // leaves the first two whole.
             fs::resize_file(test.capture(), fs::file_size(test.capture()) - 10);
         },
         "Error: truncated dump file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(output() / "data.fits");
        c.writeCapture(*this);
        const Outcome outcome = Extract();
        EXPECT_EQ(outcome.exitCode, 1);
        // Only the start is compared, as the capture library may add details after it.
        EXPECT_EQ(LastLine(outcome.err).rfind(c.error, 0), 0u) << outcome.err;
        EXPECT_EQ(TableRows(), 2);
    }
}

TEST_F(ExtractorProgramTest, WrenErrorsEndTheRunAndKeepTheImagesBefore) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<Bytes> frames;
        std::string error;  // "{}" stands for the output directory
        std::vector<std::pair<std::string, std::vector<std::string>>> files;  // file and the images it holds
    };
    // Both samples have an even number of bytes, 8 and 6, so they become images of 4 and 3 pixels
    // before the fault of each case.
    const std::vector<Bytes> samples1And2 = Concatenated({WrenFrames(1, 8), WrenFrames(2, 6)});
    // Sample 3 has 7 bytes, which leaves half a pixel. Sample 4 is sound but comes after the
    // fault, so it must not appear. Images in split output have no EXTNAME, so VerifiedImages
    // gives the file name for them. In the last case the repeated sample 1 must fail and leave the
    // first sample_1.fits as it was.
    const Case cases[] = {
        {"an odd sample in data.fits",
         {},
         Concatenated({samples1And2, WrenFrames(3, 7), WrenFrames(4, 8)}),
         "payload is of odd length, cannot convert to 16bit pixels",
         {{"data.fits", {"SAMPLE 1", "SAMPLE 2"}}}},
        {"an odd sample in split output",
         {"--split-output"},
         Concatenated({samples1And2, WrenFrames(3, 7), WrenFrames(4, 8)}),
         "payload is of odd length, cannot convert to 16bit pixels",
         {{"sample_1.fits", {"sample_1.fits"}}, {"sample_2.fits", {"sample_2.fits"}}}},
        {"a sample id that comes again in split output",
         {"--split-output"},
         Concatenated({samples1And2, WrenFrames(1, 4, 1'000'000), WrenFrames(4, 8)}),
         "File already exists: {}/sample_1.fits",
         {{"sample_1.fits", {"sample_1.fits"}}, {"sample_2.fits", {"sample_2.fits"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the directory matters twice: split output refuses files that exist, and the
        // files are counted at the end.
        fs::remove_all(output());
        fs::create_directories(output());
        WriteCapture(c.frames);
        std::vector<std::string> arguments{"--camera", "wren"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const Outcome outcome = Extract(arguments);
        // `fmt::runtime` is needed for a format that is not a compile-time constant. Errors
        // without "{}" pass through unchanged, as fmt ignores surplus arguments.
        ExpectFailedRun(outcome, "Error: " + fmt::format(fmt::runtime(c.error), output().string()));
        std::size_t filesWritten = 0;
        for (const auto& [file, images] : c.files) {
            EXPECT_EQ(VerifiedImages(output() / file), images);
            ++filesWritten;
        }
        // The count catches what the table does not name, such as a partly written file of the
        // failed sample.
        EXPECT_EQ(std::distance(fs::directory_iterator(output()), fs::directory_iterator()), filesWritten);
    }
}

TEST_F(ExtractorProgramTest, WrenSplitOutputNeverReplacesWhatIsThere) {
    WriteCapture(Concatenated({WrenFrames(1, 8), WrenFrames(2, 8), WrenFrames(3, 8)}));
    fs::create_directory(output() / "sample_2.fits");
    // The link has no target, so a check that follows links would report that nothing is there,
    // and writing would then create the target.
    fs::create_symlink(directory / "nowhere", output() / "sample_3.fits");
    const Outcome first = Extract({"--camera", "wren", "--split-output"});
    ExpectFailedRun(first, "Error: File already exists: " + output().string() + "/sample_2.fits");
    EXPECT_EQ(VerifiedImages(output() / "sample_1.fits"), std::vector<std::string>{"sample_1.fits"});

    // The directory standing in for the file is still empty, so a plain remove is enough.
    fs::remove(output() / "sample_2.fits");
    // Starting at 2 passes over sample 1, whose file from the first run would otherwise end this
    // run at once. Sample 2 can now be written, and the run gets as far as the link.
    const Outcome second = Extract({"--camera", "wren", "--split-output", "--sampleid-start", "2"});
    ExpectFailedRun(second, "Error: File already exists: " + output().string() + "/sample_3.fits");
    EXPECT_FALSE(fs::exists(directory / "nowhere"));
}

}  // namespace
