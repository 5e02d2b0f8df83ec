// One extraction run: reads every packet of a capture and hands the accepted ones to a camera writer.
#pragma once

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <pcap/pcap.h>

#include "fitsConverterIf.hpp"
#include "packetDecoder.hpp"

namespace zorix::extractor {

// An open capture file read through a large stdio buffer: libpcap's own reads are small.
class CaptureFile {
public:
    // Throws std::runtime_error with the capture library's text when the file cannot be read as a capture.
    explicit CaptureFile(const std::string& path);

    pcap_t* Handle() const { return handle.get(); }
    bool NanosecondPrecision() const;

private:
    struct PcapClose {
        void operator()(pcap_t* capture) const { pcap_close(capture); }
    };

    std::unique_ptr<char[]> readBuffer;
    std::unique_ptr<pcap_t, PcapClose> handle;
};

class RawDataConverter {
public:
    RawDataConverter(CaptureFile&& capture, std::unique_ptr<FitsConverterIf>&& converter, const PacketFilter& filter);

    // Reads the capture to its end. Throws what a packet or the writer raised, or the capture library's
    // read error; the packets handed on before stay with the writer.
    void Run();
    // Writes out and closes the writer's output; throws where that fails.
    void Finish();

private:
    static void HandlePacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
    void HandlePacket(const pcap_pkthdr& header, const u_char* bytes);

    // Released in reverse order: the writer finishes its FITS output before the capture is closed.
    CaptureFile capture;
    std::unique_ptr<FitsConverterIf> converter;
    PacketFilter filter;
    bool nanosecondPrecision;
    std::uint64_t packetNumber = 0;
    std::exception_ptr packetError;
};

}  // namespace zorix::extractor
