// Writes frames into a libpcap capture file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <pcap/pcap.h>

#include "torvaFrame.hpp"

namespace zorix::capture {

class CaptureFileWriter {
public:
    enum class Precision { micro, nano };

    // A snap length shorter than a frame cuts the frame, as a recorder with that snap length would.
    // Throws std::runtime_error when the file cannot be created.
    CaptureFileWriter(const std::string& path, Precision precision, std::uint32_t snapLength = 262144,
                      int dataLinkType = DLT_EN10MB);

    // captureTime in nanoseconds; stored in the precision of the file.
    void Write(const Bytes& frame, std::int64_t captureTime);

    // Flushes and closes the file; throws when the data cannot be written.
    void Close();

private:
    struct PcapClose {
        void operator()(pcap_t* handle) const { pcap_close(handle); }
    };
    struct DumperClose {
        void operator()(pcap_dumper_t* dumper) const { pcap_dump_close(dumper); }
    };

    Precision precision;
    std::uint32_t snapLength;
    std::unique_ptr<pcap_t, PcapClose> handle;
    std::unique_ptr<pcap_dumper_t, DumperClose> dumper;
};

}  // namespace zorix::capture
