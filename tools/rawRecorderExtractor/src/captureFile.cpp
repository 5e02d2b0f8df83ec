#include "captureFile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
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
    // Nanoseconds whatever the file holds: the library scales microseconds up, and keeps nanoseconds.
    handle.reset(pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, errorBuffer));
    if (!handle) {
        std::fclose(file);
        throw std::runtime_error(errorBuffer);
    }
    const int dataLinkType = pcap_datalink(handle.get());
    const std::optional<LinkLayer> decoded = LinkLayerOf(dataLinkType);
    if (!decoded) {
        throw std::runtime_error(fmt::format(
            "the capture's link type {} is not supported; the extractor reads captures of the link types {}: "
            "record on an Ethernet interface, or with tcpdump -i any",
            DescribeLinkType(dataLinkType), SupportedLinkTypes()));
    }
    link = *decoded;
}

bool CaptureFile::NanosecondPrecision() const {
    return pcap_get_tstamp_precision(handle.get()) == PCAP_TSTAMP_PRECISION_NANO;
}

}  // namespace zorix::extractor
