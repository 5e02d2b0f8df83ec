// One extraction run: reads every packet of the captures, in order, and hands the accepted ones to a
// camera writer, until the captures end or a signal asks the run to stop.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>

#include <pcap/pcap.h>

#include "captureFile.hpp"
#include "coarseClock.hpp"
#include "fitsConverterIf.hpp"
#include "packetDecoder.hpp"
#include "progressLine.hpp"
#include "runSummary.hpp"

namespace zorix::extractor {

class RawDataConverter {
public:
    // The notes about unusual packets go to standard output; the progress line, when it is shown, is
    // taken away before each of them.
    RawDataConverter(CaptureInputs&& inputs, std::unique_ptr<FitsConverterIf>&& converter, const PacketFilter& filter,
                     ProgressLine& progress);

    // Reads the captures to their ends, one after the other as one stream, or until a signal asks the run
    // to stop (InterruptRequests): then the packet being read is left out, and the ones handed on before
    // stay with the writer. Throws what a packet or the writer raised, or the capture library's read
    // error, naming the capture and the packet when there are several.
    void Run();
    // Writes out and closes the writer's output; throws where that fails.
    void Finish();

    // The figures of the run so far; the caller says how it ended.
    RunFacts Facts() const;

    static constexpr ReassemblyLimits reassemblyLimits{};

private:
    void Read(std::size_t input);
    // A failure of the writer's thread concerns the data of an earlier packet than the one at hand, so
    // it is the run's first error: it is waited for, and raised naming its own packet.
    void RethrowWriteFailure();
    [[noreturn]] void ThrowNaming(const WriteFailure& failure) const;
    static void HandlePacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
    void HandlePacket(const pcap_pkthdr& header, const u_char* bytes);
    void PassOnNotes();
    void ShowProgress();

    CaptureInputs inputs;
    ProgressLine& progress;
    // Filled by the decoder while the progress line may stand on the terminal, and passed on to standard
    // output after each packet.
    std::ostringstream notes;
    // Released in reverse order: the writer finishes its FITS output before the capture is closed.
    std::optional<CaptureFile> capture;  // the one being read
    std::unique_ptr<FitsConverterIf> converter;
    PacketDecoder decoder;
    std::size_t input = 0;
    LinkLayer link = LinkLayer::ethernet;
    bool nanosecondPrecision = false;
    std::uint64_t packetNumber = 0;
    std::uint64_t bytesOfEarlierInputs = 0;
    std::exception_ptr packetError;
    CoarseClock::time_point started;
};

}  // namespace zorix::extractor
