#include "rawDataConverter.hpp"

#include <iostream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace zorix::extractor {
namespace {

// What each line of PrintDrops says of the datagrams it counts.
std::string DropText(DropReason reason) {
    switch (reason) {
    case DropReason::overlapping:
        return "whose fragments overlap, not decoded";
    case DropReason::malformed:
        return "whose fragments do not fit together (misaligned, beyond 65535 bytes, or of two lengths), "
               "not decoded";
    case DropReason::expired:
        return fmt::format("still incomplete {} packets after their first fragment",
                           RawDataConverter::reassemblyLimits.pendingPackets);
    case DropReason::evicted:
        return fmt::format("to keep pending fragments within {} MiB",
                           RawDataConverter::reassemblyLimits.pendingBytes >> 20);
    case DropReason::incomplete:
        return "never completed";
    }
    return {};
}

std::string_view Plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

}  // namespace

RawDataConverter::RawDataConverter(CaptureInputs&& inputs, std::unique_ptr<FitsConverterIf>&& converter,
                                   const PacketFilter& filter)
    : inputs(std::move(inputs)),
      converter(std::move(converter)),
      decoder(filter, std::cout, reassemblyLimits) {}

void RawDataConverter::Run() {
    for (std::size_t next = 0; next < inputs.Count(); ++next) {
        try {
            Read(next);
        } catch (...) {
            inputs.RethrowNaming(next, packetError ? packetNumber : 0);
        }
    }
    decoder.Finish();
}

void RawDataConverter::Read(std::size_t next) {
    capture.emplace(inputs.Open(next));
    input = next;
    link = capture->Link();
    nanosecondPrecision = capture->NanosecondPrecision();
    packetNumber = 0;
    const int result =
        pcap_loop(capture->Handle(), -1, &RawDataConverter::HandlePacket, reinterpret_cast<u_char*>(this));
    if (packetError) {
        std::rethrow_exception(packetError);
    }
    // A read error in the middle of the file (a capture cut short, say) must not pass for its end.
    if (result == PCAP_ERROR) {
        throw std::runtime_error(capture->ReadError());
    }
    capture.reset();
}

void RawDataConverter::Finish() { converter->Finish(); }

void RawDataConverter::PrintDrops(std::ostream& out) const {
    const ReassemblyStats& stats = decoder.Reassembly();
    for (std::size_t reason = 0; reason < dropReasonCount; ++reason) {
        const ReassemblyStats::Drops& drops = stats.dropped[reason];
        if (drops.datagrams == 0) {
            continue;
        }
        std::string positions;
        for (const PacketPosition& position : drops.firstFragments) {
            positions += fmt::format("{}{}packet {}", positions.empty() ? "" : ", ",
                                     inputs.Count() > 1 ? inputs.Name(position.input) + " " : "", position.number);
        }
        if (drops.datagrams > drops.firstFragments.size()) {
            positions += fmt::format(" and {} more", drops.datagrams - drops.firstFragments.size());
        }
        out << fmt::format("Dropped {} IPv4 datagram{} {}; first fragment{}: {}\n", drops.datagrams,
                           Plural(drops.datagrams), DropText(static_cast<DropReason>(reason)),
                           Plural(drops.datagrams), positions);
    }
}

void RawDataConverter::HandlePacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    auto& self = *reinterpret_cast<RawDataConverter*>(user);
    // Exceptions must not unwind through the capture library's C frames: carry them out of the loop.
    try {
        self.HandlePacket(*header, bytes);
    } catch (...) {
        self.packetError = std::current_exception();
        pcap_breakloop(self.capture->Handle());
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
        .input = input,
        .link = link,
    };
    if (const auto packet = decoder.Decode(frame)) {
        converter->WriteData(*packet);
    }
}

}  // namespace zorix::extractor
