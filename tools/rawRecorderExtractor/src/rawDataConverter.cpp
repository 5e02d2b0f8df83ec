/*
 * Drives a run from the capture library to the writer. Run opens one input at a time, and Read
 * lets pcap_loop call back for each packet, which is decoded and, if accepted, handed to the
 * converter. Errors raised in the callback are parked in packetError and thrown again once the
 * loop has returned. The decoder and its reassembly last for the whole run, so a datagram's
 * fragments may lie in two inputs. Finish is a separate step after Run.
 */
#include "rawDataConverter.hpp"

#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "interruption.hpp"

namespace zorix::extractor {

// The decoder keeps a reference to the stream chosen here, so notes has to be constructed before
// it and outlive it; the member order sees to both.
RawDataConverter::RawDataConverter(CaptureInputs&& inputs, std::unique_ptr<FitsConverterIf>&& converter,
                                   const PacketFilter& filter, ProgressLine& progress)
    : inputs(std::move(inputs)),
      progress(progress),
      converter(std::move(converter)),
      decoder(filter, progress.Enabled() ? static_cast<std::ostream&>(notes) : std::cout, reassemblyLimits),
      started(CoarseClock::now()) {}

void RawDataConverter::Run() {
    for (std::size_t next = 0; next < inputs.Count() && InterruptRequests::Received() == 0; ++next) {
        try {
            Read(next);
        } catch (...) {
            // If the writer has failed, this throws and the error at hand is dropped; if it
            // returns, the error at hand is still the current exception for the next line.
            RethrowWriteFailure();
            // Number 0 stands for an error that belongs to no packet, such as a failure to open
            // the input or to read on in it.
            inputs.RethrowNaming(next, packetError ? packetNumber : 0);
        }
    }
    decoder.Finish();
}

void RawDataConverter::RethrowWriteFailure() {
    try {
        converter->Drain();
    } catch (const WriteFailure& failure) {
        ThrowNaming(failure);
    }
}

void RawDataConverter::ThrowNaming(const WriteFailure& failure) const {
    try {
        // Throwing the stored error makes it the current exception, which RethrowNaming works on,
        // since it is passed only the place.
        std::rethrow_exception(failure.error);
    } catch (...) {
        inputs.RethrowNaming(failure.place.input, failure.place.number);
    }
}

void RawDataConverter::Read(std::size_t next) {
    capture.emplace(inputs.Open(next));
    input = next;
    link = capture->Link();
    nanosecondPrecision = capture->NanosecondPrecision();
    // Packet numbers start again with each input, so an error is named by its place in its own
    // capture.
    packetNumber = 0;
    const int result =
        pcap_loop(capture->Handle(), -1, &RawDataConverter::HandlePacket, reinterpret_cast<u_char*>(this));
    // This is checked before the result, because a loop ended by pcap_breakloop returns
    // PCAP_ERROR_BREAK, which the test for PCAP_ERROR below does not catch.
    if (packetError) {
        std::rethrow_exception(packetError);
    }
    // A read cut short by a signal ends the run as the signal asks; any other read error in the middle of
    // the file (a capture cut short, say) must not pass for its end.
    if (result == PCAP_ERROR && InterruptRequests::Received() == 0) {
        throw std::runtime_error(capture->ReadError());
    }
    // The count is taken over before the capture is released, so that the progress does not fall
    // back when the next input starts from zero.
    bytesOfEarlierInputs += capture->BytesRead();
    capture.reset();
}

void RawDataConverter::Finish() {
    try {
        converter->Finish();
    } catch (const WriteFailure& failure) {
        ThrowNaming(failure);
    }
}

RunFacts RawDataConverter::Facts() const {
    RunFacts facts;
    // Counted from construction, not from the start of Run.
    facts.elapsed = CoarseClock::now() - started;
    facts.decode = decoder.Stats();
    facts.reassembly = decoder.Reassembly();
    facts.reassemblyLimits = reassemblyLimits;
    facts.output = converter->Stats();
    if (inputs.Count() > 1) {
        for (std::size_t index = 0; index < inputs.Count(); ++index) {
            facts.inputNames.push_back(inputs.Name(index));
        }
    }
    return facts;
}

void RawDataConverter::HandlePacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    auto& self = *reinterpret_cast<RawDataConverter*>(user);
    // A signal stops the run between two packets; the one at hand is left out.
    if (InterruptRequests::Received() != 0) {
        // This only sets a flag; pcap_loop returns after the callback does.
        pcap_breakloop(self.capture->Handle());
        return;
    }
    // Exceptions must not unwind through the capture library's C frames: carry them out of the loop.
    try {
        self.HandlePacket(*header, bytes);
    } catch (...) {
        self.packetError = std::current_exception();
        pcap_breakloop(self.capture->Handle());
    }
    // Runs after a failed packet too, so that its notes are printed before the error is reported.
    self.PassOnNotes();
}

void RawDataConverter::HandlePacket(const pcap_pkthdr& header, const u_char* bytes) {
    const CapturedFrame frame{
        .bytes = bytes,
        .capturedLength = header.caplen,
        .wireLength = header.len,
        .seconds = header.ts.tv_sec,
        .fraction = header.ts.tv_usec,
        .nanosecondPrecision = nanosecondPrecision,
        .number = ++packetNumber,
        .input = input,
        .link = link,
    };
    // The payload is a view of memory that is good only until the next packet, so the packet is
    // handed over within this call.
    if (const auto packet = decoder.Decode(frame)) {
        converter->WriteData(*packet);
    }
    if (progress.Due()) {
        ShowProgress();
    }
}

void RawDataConverter::PassOnNotes() {
    if (progress.Enabled() && notes.tellp() > 0) {
        progress.Clear();
        std::cout << notes.view();
        // Emptying the stream also sets its write position back to 0, which the test above relies
        // on.
        notes.str({});
    }
}

// "input 2 of 3, 512.0 MB of 1.40 GB (36 %), 131072 packets/s, 120 images, 0:04 elapsed, 0:07 left"
void RawDataConverter::ShowProgress() {
    const double seconds = std::chrono::duration<double>(CoarseClock::now() - started).count();
    const std::uint64_t read = bytesOfEarlierInputs + capture->BytesRead();
    const std::optional<std::uint64_t> total = inputs.TotalBytes();
    const OutputStats written = converter->Stats();
    std::string text = inputs.Count() > 1 ? fmt::format("input {} of {}, ", input + 1, inputs.Count()) : "";
    if (total && *total > 0) {
        // The cap keeps the figure at 100 % if more bytes are read than the total foresaw.
        text += fmt::format("{} of {} ({} %)", FormatBytes(read), FormatBytes(*total), 100 * std::min(read, *total) / *total);
    } else {
        text += fmt::format("{} read", FormatBytes(read));
    }
    text += fmt::format(", {:.0f} packets/s", seconds > 0 ? static_cast<double>(decoder.Stats().packetsRead) / seconds : 0.0);
    // The writer's samples flag decides whether images or rows are counted.
    const std::uint64_t count = written.samples ? written.images : written.rows;
    text += fmt::format(", {} {}{}", count, written.samples ? "image" : "row", count == 1 ? "" : "s");
    text += fmt::format(", {} elapsed", FormatDuration(std::chrono::seconds(static_cast<long long>(seconds))));
    if (total && read > 0 && read < *total) {
        // Assumes the rest is read at the average speed so far: 200 MB of 500 MB in 10 s leaves 10
        // * 300 / 200 = 15 s. The condition above rules out a division by zero and an unsigned
        // difference that wraps.
        const double left = seconds * static_cast<double>(*total - read) / static_cast<double>(read);
        text += fmt::format(", {} left", FormatDuration(std::chrono::seconds(static_cast<long long>(left))));
    }
    progress.Show(text);
}

}  // namespace zorix::extractor
