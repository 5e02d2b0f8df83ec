// One decoded TORVA packet, as the camera writers receive it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>

#include <boost/endian/conversion.hpp>
#include <chronon/chronon.hpp>

namespace zorix::extractor {

// Kinds of TORVA blocks (the top three bits of the flags byte).
enum : std::uint8_t {
    kindMask = 0xE0,
    kindData = 0x00,
    kindNoPayload = 0x20,
    kindShortExtension = 0x80,
};

// Valid only during one WriteData call: the payload is a view into the capture library's buffer.
struct PacketData {
    std::array<unsigned char, 32> header{};
    std::array<unsigned char, 8> frameInfo{};
    // Index 0: the 4 extension bytes of kind 0x80; index 1: the 8 bytes of the other kinds; index 2:
    // no extension (kind 0x20).
    std::variant<std::array<unsigned char, 4>, std::array<unsigned char, 8>, std::monostate> extension;
    std::int64_t captureTime = 0;
    std::span<const unsigned char> payload;

    std::int32_t Topic() const { return boost::endian::load_big_s32(&header[0]); }
    std::uint16_t Component() const { return boost::endian::load_big_u16(&header[4]); }
    std::uint16_t ApplicationTag() const { return boost::endian::load_big_u16(&header[6]); }
    std::uint32_t SampleId() const { return boost::endian::load_big_u32(&header[12]); }
    std::uint16_t FrameId() const { return boost::endian::load_big_u16(&header[24]); }
    std::uint16_t FrameCount() const { return boost::endian::load_big_u16(&header[26]); }
    std::uint16_t BlockLength() const { return boost::endian::load_big_u16(&header[28]); }

    // Signed 64-bit nanoseconds on the TAI scale.
    std::int64_t TaiTime() const { return TaiTimeOf(header.data() + 16); }

    std::uint8_t Flags() const { return frameInfo[0]; }
    std::uint8_t Kind() const { return Flags() & kindMask; }
    bool Simulated() const { return (Flags() & 0x10) != 0; }
    bool LittleEndian() const { return (Flags() & 0x08) != 0; }
    std::int32_t Status() const { return boost::endian::load_little_s32(&frameInfo[4]); }

    static std::int64_t TaiTimeOf(const unsigned char* transportTimepoint) {
        chronon::detail::TransportTimepoint<chronon::Order::big> transport;
        std::memcpy(transport.bytes.data(), transportTimepoint, transport.bytes.size());
        const std::chrono::time_point<chronon::Chronon, std::chrono::nanoseconds> taiTime = transport;
        return taiTime.time_since_epoch().count();
    }
};

}  // namespace zorix::extractor
