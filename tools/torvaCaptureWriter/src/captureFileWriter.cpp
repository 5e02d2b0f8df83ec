/*
 * Turns frames with capture times in nanoseconds into the records of a libpcap file. A handle
 * without a device carries link type, snap length and time stamp precision, and the dumper opened
 * from it does the writing. Write needs the open dumper, so it belongs between the constructor and
 * Close.
 */
#include "captureFileWriter.hpp"

#include <algorithm>
#include <stdexcept>

namespace zorix::capture {

CaptureFileWriter::CaptureFileWriter(const std::string& path, Precision precision, std::uint32_t snapLength,
                                     int dataLinkType)
    : precision(precision), snapLength(snapLength) {
    handle.reset(pcap_open_dead_with_tstamp_precision(
        dataLinkType, static_cast<int>(snapLength),
        precision == Precision::nano ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO));
    if (!handle) {
        throw std::runtime_error("cannot set up the capture library for writing");
    }
    dumper.reset(pcap_dump_open(handle.get(), path.c_str()));
    if (!dumper) {
        throw std::runtime_error(pcap_geterr(handle.get()));
    }
}

void CaptureFileWriter::Write(const Bytes& frame, std::int64_t captureTime) {
    pcap_pkthdr header{};
    const std::int64_t unitsPerSecond = precision == Precision::nano ? 1'000'000'000 : 1'000'000;
    const std::int64_t units = precision == Precision::nano ? captureTime : captureTime / 1000;
    // In a nano file tv_usec holds nanoseconds. A time of 2'000'005'000 ns gives 2 s and 5 units
    // in a micro file, 2 s and 5000 units in a nano file.
    header.ts.tv_sec = units / unitsPerSecond;
    header.ts.tv_usec = units % unitsPerSecond;
    header.len = static_cast<bpf_u_int32>(frame.size());
    // len keeps the full size, so a reader can tell that a frame was cut.
    header.caplen = std::min(header.len, snapLength);
    pcap_dump(reinterpret_cast<u_char*>(dumper.get()), &header, frame.data());
}

void CaptureFileWriter::Close() {
    if (dumper && pcap_dump_flush(dumper.get()) != 0) {
        throw std::runtime_error("cannot write the capture file");
    }
    // A second Close finds no dumper and does nothing.
    dumper.reset();
    handle.reset();
}

}  // namespace zorix::capture
