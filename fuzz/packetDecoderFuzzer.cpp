// Feeds arbitrary frames to the TORVA packet decoder. The first four bytes choose the wire length the
// record claims (so that captured and wire lengths may differ); the rest is the captured frame.
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "packetDecoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    std::uint32_t wireDelta;
    std::memcpy(&wireDelta, data, 4);
    // An exactly sized copy, so that a read past the captured bytes is caught.
    const std::vector<unsigned char> frame(data + 4, data + size);
    const auto captured = static_cast<std::uint32_t>(frame.size());
    const zorix::extractor::CapturedFrame record{
        .bytes = frame.data(),
        .capturedLength = captured,
        .wireLength = wireDelta % 4 == 0 ? captured + wireDelta : captured,
        .seconds = static_cast<std::int64_t>(wireDelta),
        .fraction = 999'999,
        .nanosecondPrecision = (wireDelta & 1) != 0,
        .number = 1,
    };
    std::ostringstream messages;
    try {
        if (const auto packet = zorix::extractor::DecodePacket(record, {}, messages)) {
            volatile unsigned sum = 0;
            for (const unsigned char byte : packet->payload) {
                sum = sum + byte;
            }
            volatile auto time = packet->TaiTime() + packet->captureTime;
            (void)time;
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
