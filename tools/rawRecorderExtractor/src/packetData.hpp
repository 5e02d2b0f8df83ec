// One decoded TORVA packet, as the camera writers receive it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>

#include <boost/endian/conversion.hpp>
#include <chronon/chronon.hpp>

namespace zorix::extractor {

// Where a packet was read: the record number in its input (from 1) and the input (from 0).
struct PacketPlace {
    std::size_t input = 0;
    std::uint64_t number = 0;
};

// The TORVA block, as offsets from its first byte (the UDP payload) and widths. Multi-byte fields are
// big-endian unless named otherwise.
namespace torva {
constexpr std::size_t header = 0;  // the bytes before the frame info
constexpr std::size_t headerWidth = 32;
constexpr std::size_t topic = 0;            // signed 32-bit
constexpr std::size_t component = 4;        // 16-bit
constexpr std::size_t applicationTag = 6;   // 16-bit
constexpr std::size_t sampleId = 12;        // 32-bit
constexpr std::size_t timestamp = 16;       // chronon transport time point
constexpr std::size_t timestampWidth = 8;
constexpr std::size_t frameId = 24;         // 16-bit, number of this frame within its sample
constexpr std::size_t frameCount = 26;      // 16-bit, frames that make up the sample
constexpr std::size_t blockLength = 28;     // 16-bit, bytes from the frame info to the end of the block
constexpr std::size_t frameInfo = 32;
constexpr std::size_t frameInfoWidth = 8;
constexpr std::size_t flags = 32;           // kind, simulated, little endian
constexpr std::size_t status = 36;          // signed 32-bit, little-endian
constexpr std::size_t extension = 40;       // 4 bytes for kind 0x80, none for 0x20, 8 for the others
constexpr std::size_t shortExtensionWidth = 4;
constexpr std::size_t longExtensionWidth = 8;
constexpr std::size_t leadingGap = 42;      // long extension: bytes between it and the payload
constexpr std::size_t trailingGap = 43;     // long extension: bytes after the payload
}  // namespace torva

// Kinds of TORVA blocks (the top three bits of the flags byte).
enum : std::uint8_t {
    kindMask = 0xE0,
    kindData = 0x00,
    kindNoPayload = 0x20,
    kindShortExtension = 0x80,
};

// Valid only during one WriteData call: the payload is a view into the capture library's buffer.
struct PacketData {
    std::array<unsigned char, torva::headerWidth> header{};
    std::array<unsigned char, torva::frameInfoWidth> frameInfo{};
    // Index 0: the extension of kind 0x80; index 1: the extension of the other kinds; index 2: no
    // extension (kind 0x20).
    std::variant<std::array<unsigned char, torva::shortExtensionWidth>,
                 std::array<unsigned char, torva::longExtensionWidth>, std::monostate>
        extension;
    std::int64_t captureTime = 0;
    std::span<const unsigned char> payload;
    // The record that completed the packet (the last fragment of a reassembled datagram).
    PacketPlace place;

    std::int32_t Topic() const { return boost::endian::load_big_s32(&header[torva::topic]); }
    std::uint16_t Component() const { return boost::endian::load_big_u16(&header[torva::component]); }
    std::uint16_t ApplicationTag() const { return boost::endian::load_big_u16(&header[torva::applicationTag]); }
    std::uint32_t SampleId() const { return boost::endian::load_big_u32(&header[torva::sampleId]); }
    std::uint16_t FrameId() const { return boost::endian::load_big_u16(&header[torva::frameId]); }
    std::uint16_t FrameCount() const { return boost::endian::load_big_u16(&header[torva::frameCount]); }
    std::uint16_t BlockLength() const { return boost::endian::load_big_u16(&header[torva::blockLength]); }

    // Signed 64-bit nanoseconds on the TAI scale.
    std::int64_t TaiTime() const { return TaiTimeOf(&header[torva::timestamp]); }

    std::uint8_t Flags() const { return frameInfo[torva::flags - torva::frameInfo]; }
    std::uint8_t Kind() const { return Flags() & kindMask; }
    bool Simulated() const { return (Flags() & 0x10) != 0; }
    bool LittleEndian() const { return (Flags() & 0x08) != 0; }
    std::int32_t Status() const {
        return boost::endian::load_little_s32(&frameInfo[torva::status - torva::frameInfo]);
    }

    static std::int64_t TaiTimeOf(const unsigned char* transportTimepoint) {
        chronon::detail::TransportTimepoint<chronon::Order::big> transport;
        std::memcpy(transport.bytes.data(), transportTimepoint, transport.bytes.size());
        const std::chrono::time_point<chronon::Chronon, std::chrono::nanoseconds> taiTime = transport;
        return taiTime.time_since_epoch().count();
    }
};

}  // namespace zorix::extractor
