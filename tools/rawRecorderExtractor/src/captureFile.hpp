// A capture opened through the capture library, with its link layer and time precision.
#pragma once

#include <memory>
#include <string>

#include <pcap/pcap.h>

#include "linkLayer.hpp"

namespace zorix::extractor {

// Read through a large stdio buffer: libpcap's own reads are small.
class CaptureFile {
public:
    // Throws std::runtime_error with the capture library's text when the file cannot be read as a
    // capture, and when its link type is not one the extractor decodes.
    explicit CaptureFile(const std::string& path);

    pcap_t* Handle() const { return handle.get(); }
    LinkLayer Link() const { return link; }
    bool NanosecondPrecision() const;

private:
    struct PcapClose {
        void operator()(pcap_t* capture) const { pcap_close(capture); }
    };

    std::unique_ptr<char[]> readBuffer;
    std::unique_ptr<pcap_t, PcapClose> handle;
    LinkLayer link = LinkLayer::ethernet;
};

}  // namespace zorix::extractor
