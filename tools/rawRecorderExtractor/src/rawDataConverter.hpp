// One extraction run: reads every packet of a capture and hands the accepted ones to a camera writer.
#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>

#include <pcap/pcap.h>

#include "captureFile.hpp"
#include "fitsConverterIf.hpp"
#include "packetDecoder.hpp"

namespace zorix::extractor {

class RawDataConverter {
public:
    RawDataConverter(CaptureFile&& capture, std::unique_ptr<FitsConverterIf>&& converter, const PacketFilter& filter);

    // Reads the capture to its end. Throws what a packet or the writer raised, or the capture library's
    // read error; the packets handed on before stay with the writer.
    void Run();
    // Writes out and closes the writer's output; throws where that fails.
    void Finish();
    // One line per reason for which IPv4 datagrams were dropped while their fragments were being joined;
    // nothing when none was.
    void PrintDrops(std::ostream& out) const;

    static constexpr ReassemblyLimits reassemblyLimits{};

private:
    static void HandlePacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
    void HandlePacket(const pcap_pkthdr& header, const u_char* bytes);

    // Released in reverse order: the writer finishes its FITS output before the capture is closed.
    CaptureFile capture;
    std::unique_ptr<FitsConverterIf> converter;
    PacketDecoder decoder;
    LinkLayer link;
    bool nanosecondPrecision;
    std::uint64_t packetNumber = 0;
    std::exception_ptr packetError;
};

}  // namespace zorix::extractor
