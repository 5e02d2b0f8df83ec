#include "rawDataConverter.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

namespace zorix::extractor {
namespace {

constexpr std::size_t readBufferSize = 1 << 20;

}  // namespace

CaptureFile::CaptureFile(const std::string& path) : readBuffer(new char[readBufferSize]) {
    char errorBuffer[PCAP_ERRBUF_SIZE] = {};
    pcap_init(PCAP_CHAR_ENC_UTF_8, errorBuffer);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw std::runtime_error(fmt::format("{}: {}", path, std::strerror(errno)));
    }
    std::setvbuf(file, readBuffer.get(), _IOFBF, readBufferSize);
    handle.reset(pcap_fopen_offline(file, errorBuffer));
    if (!handle) {
        std::fclose(file);
        throw std::runtime_error(errorBuffer);
    }
}

bool CaptureFile::NanosecondPrecision() const {
    return pcap_get_tstamp_precision(handle.get()) == PCAP_TSTAMP_PRECISION_NANO;
}

RawDataConverter::RawDataConverter(CaptureFile&& capture, std::unique_ptr<FitsConverterIf>&& converter,
                                   const PacketFilter& filter)
    : capture(std::move(capture)),
      converter(std::move(converter)),
      filter(filter),
      nanosecondPrecision(this->capture.NanosecondPrecision()) {}

void RawDataConverter::Run() {
    const int result = pcap_loop(capture.Handle(), -1, &RawDataConverter::HandlePacket, reinterpret_cast<u_char*>(this));
    if (packetError) {
        std::rethrow_exception(packetError);
    }
    // A read error in the middle of the file (a capture cut short, say) must not pass for its end.
    if (result == PCAP_ERROR) {
        throw std::runtime_error(pcap_geterr(capture.Handle()));
    }
}

void RawDataConverter::Finish() { converter->Finish(); }

void RawDataConverter::HandlePacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    auto& self = *reinterpret_cast<RawDataConverter*>(user);
    // Exceptions must not unwind through the capture library's C frames: carry them out of the loop.
    try {
        self.HandlePacket(*header, bytes);
    } catch (...) {
        self.packetError = std::current_exception();
        pcap_breakloop(self.capture.Handle());
    }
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
    };
    if (const auto packet = DecodePacket(frame, filter, std::cout)) {
        converter->WriteData(*packet);
    }
}

}  // namespace zorix::extractor
