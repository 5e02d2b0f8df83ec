// Bounded big-endian encoding of the fields of middleware messages and samples.
#pragma once

#include <orka/relay/export.hpp>

#include <orka/relay/relayException.hpp>

#include <boost/endian/conversion.hpp>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace orka::relay {

// Bytes that do not hold a whole message: too short, too long or with a bad header.
class ORKA_RELAY_API MalformedMessage : public RelayException {
public:
    using RelayException::RelayException;
};

class WireWriter {
public:
    WireWriter() = default;
    // Writes into the memory of `buffer`, whose content is dropped: one buffer serves many messages.
    explicit WireWriter(std::string buffer) : bytes_(std::move(buffer)) { bytes_.clear(); }

    void writeByte(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
    void writeUint32(std::uint32_t value) { writeRaw(boost::endian::native_to_big(value)); }
    void writeUint64(std::uint64_t value) { writeRaw(boost::endian::native_to_big(value)); }
    void writeDouble(double value) { writeUint64(std::bit_cast<std::uint64_t>(value)); }

    // A length (32 bits) followed by the bytes.
    void writeText(std::string_view text) {
        writeUint32(static_cast<std::uint32_t>(text.size()));
        bytes_.append(text);
    }

    std::string take() { return std::move(bytes_); }

private:
    template <class T>
    void writeRaw(T value) {
        char raw[sizeof value];
        std::memcpy(raw, &value, sizeof value);
        bytes_.append(raw, sizeof value);
    }

    std::string bytes_;
};

// Reads the fields a WireWriter wrote; throws MalformedMessage instead of reading past the end.
class WireReader {
public:
    explicit WireReader(std::string_view bytes) : bytes_(bytes) {}

    std::uint8_t readByte() { return static_cast<std::uint8_t>(take(1).front()); }
    std::uint32_t readUint32() { return boost::endian::big_to_native(readRaw<std::uint32_t>()); }
    std::uint64_t readUint64() { return boost::endian::big_to_native(readRaw<std::uint64_t>()); }
    double readDouble() { return std::bit_cast<double>(readUint64()); }
    std::string readText() { return std::string(readTextView()); }
    // The same as a view into the bytes read.
    std::string_view readTextView() { return take(readUint32()); }

    // Throws MalformedMessage when bytes are left over.
    void expectEnd() const {
        if (!bytes_.empty()) {
            throw MalformedMessage("Malformed message: " + std::to_string(bytes_.size()) + " unexpected trailing bytes");
        }
    }

private:
    std::string_view take(std::size_t count) {
        if (count > bytes_.size()) {
            throw MalformedMessage("Malformed message: truncated, " + std::to_string(count) + " bytes needed but " +
                                   std::to_string(bytes_.size()) + " left");
        }
        std::string_view taken = bytes_.substr(0, count);
        bytes_.remove_prefix(count);
        return taken;
    }

    template <class T>
    T readRaw() {
        T value;
        std::memcpy(&value, take(sizeof value).data(), sizeof value);
        return value;
    }

    std::string_view bytes_;
};

}  // namespace orka::relay
