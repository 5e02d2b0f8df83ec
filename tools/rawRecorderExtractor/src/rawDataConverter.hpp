// One extraction run: reads every packet of the captures, in order, and hands the accepted ones to a
// camera writer.
#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <optional>

#include <pcap/pcap.h>

#include "captureFile.hpp"
#include "fitsConverterIf.hpp"
#include "packetDecoder.hpp"

namespace zorix::extractor {

class RawDataConverter {
public:
    RawDataConverter(CaptureInputs&& inputs, std::unique_ptr<FitsConverterIf>&& converter, const PacketFilter& filter);

    // Reads the captures to their ends, one after the other as one stream. Throws what a packet or the
    // writer raised, or the capture library's read error, naming the capture and the packet when there are
    // several; the packets handed on before stay with the writer.
    void Run();
    // Writes out and closes the writer's output; throws where that fails.
    void Finish();
    // One line per reason for which IPv4 datagrams were dropped while their fragments were being joined;
    // nothing when none was.
    void PrintDrops(std::ostream& out) const;

    static constexpr ReassemblyLimits reassemblyLimits{};

private:
    void Read(std::size_t input);
    static void HandlePacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
    void HandlePacket(const pcap_pkthdr& header, const u_char* bytes);

    CaptureInputs inputs;
    // Released in reverse order: the writer finishes its FITS output before the capture is closed.
    std::optional<CaptureFile> capture;  // the one being read
    std::unique_ptr<FitsConverterIf> converter;
    PacketDecoder decoder;
    std::size_t input = 0;
    LinkLayer link = LinkLayer::ethernet;
    bool nanosecondPrecision = false;
    std::uint64_t packetNumber = 0;
    std::exception_ptr packetError;
};

}  // namespace zorix::extractor
