// Bounds-checked reading of fixed-width fields at named offsets of a captured packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include <boost/endian/conversion.hpp>

namespace zorix::extractor {

// A read that would reach beyond the bytes a ByteReader holds.
class ReadBeyondEnd : public std::runtime_error {
public:
    ReadBeyondEnd(std::size_t offset, std::size_t count, std::size_t available)
        : std::runtime_error("the packet is damaged: " + std::to_string(count) + " bytes at offset " +
                             std::to_string(offset) + " reach beyond its " + std::to_string(available) +
                             " captured bytes"),
          offset_(offset),
          count_(count),
          available_(available) {}

    std::size_t Offset() const { return offset_; }
    std::size_t Count() const { return count_; }
    std::size_t End() const { return offset_ + count_; }
    std::size_t Available() const { return available_; }

private:
    std::size_t offset_;
    std::size_t count_;
    std::size_t available_;
};

// Reads the fields of one layer of a packet at offsets from the layer's first byte, with the byte order
// in the name; throws ReadBeyondEnd instead of reading past the end. Holds a view, never a copy.
class ByteReader {
public:
    explicit ByteReader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

    std::size_t Size() const { return bytes_.size(); }

    std::uint8_t Byte(std::size_t offset) const { return *At(offset, 1); }
    std::uint16_t Big16(std::size_t offset) const { return boost::endian::load_big_u16(At(offset, 2)); }
    std::uint32_t Big32(std::size_t offset) const { return boost::endian::load_big_u32(At(offset, 4)); }

    template <std::size_t Count>
    std::array<unsigned char, Count> Copy(std::size_t offset) const {
        std::array<unsigned char, Count> bytes;
        std::memcpy(bytes.data(), At(offset, Count), Count);
        return bytes;
    }

    std::span<const unsigned char> View(std::size_t offset, std::size_t count) const {
        return {At(offset, count), count};
    }

    // The next layer: the bytes from `offset` to the end, with offsets counted again from zero.
    ByteReader From(std::size_t offset) const { return ByteReader(bytes_.subspan(Checked(offset, 0))); }

private:
    std::size_t Checked(std::size_t offset, std::size_t count) const {
        if (offset > bytes_.size() || count > bytes_.size() - offset) [[unlikely]] {
            ThrowBeyondEnd(offset, count, bytes_.size());
        }
        return offset;
    }

    const unsigned char* At(std::size_t offset, std::size_t count) const {
        return bytes_.data() + Checked(offset, count);
    }

    [[noreturn]] static void ThrowBeyondEnd(std::size_t offset, std::size_t count, std::size_t available) {
        throw ReadBeyondEnd(offset, count, available);
    }

    std::span<const unsigned char> bytes_;
};

}  // namespace zorix::extractor
