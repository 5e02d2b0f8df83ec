/*
 * Turns requests, replies, pings and samples into bytes and back, each behind a header of three
 * magic characters, a version and a kind. Encoders write the header through startMessage and then
 * the fields; decoders check it through readHeader, read the fields in the same order and accept
 * no bytes after the last. That order is also what stampRequest, markCurrent and peekRequestId
 * build on, which reach into encoded bytes at fixed offsets instead of decoding. The functions
 * share constants but no mutable state.
 */
#include "kvt/messages.hpp"

#include <orka/relay/wireCodec.hpp>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace orka::relay::kvt {

namespace {

constexpr std::string_view magic = "KVT";
constexpr std::uint8_t version = 3;
// Version 2 carried an absolute deadline on the client's clock; its replies are laid out as ours.
constexpr std::uint8_t previousVersion = 2;
// Samples carry the publisher's instance and whether they are its current one since version 4; the
// other messages are unchanged from version 3.
constexpr std::uint8_t sampleVersion = 4;
constexpr std::uint8_t previousSampleVersion = 3;
// Magic in bytes 0 to 2, version in byte 3, kind in byte 4; the code below that indexes [3] and
// [4] depends on this layout.
constexpr std::size_t headerBytes = 5;
// 5 + 8 = 13: the id is the one field between the header and sentAt.
constexpr std::size_t sentAtOffset = headerBytes + sizeof(std::uint64_t);
// After the header, the publish time, the instance and the sequence number.
constexpr std::size_t sampleFlagsOffset = headerBytes + 3 * sizeof(std::uint64_t);
constexpr std::uint8_t currentFlag = 1;

// The values go on the wire as the kind byte, so changing one breaks peers that use the old one.
enum class Kind : std::uint8_t { request = 'Q', reply = 'R', ping = 'P', sample = 'S' };

// `buffer`: memory to reuse, whose content is dropped.
WireWriter startMessage(Kind kind, std::uint8_t messageVersion = version, std::string buffer = {}) {
    WireWriter writer(std::move(buffer));
    for (char c : magic) {
        writer.writeByte(static_cast<std::uint8_t>(c));
    }
    writer.writeByte(messageVersion);
    writer.writeByte(static_cast<std::uint8_t>(kind));
    return writer;
}

// Reads the header of a message of `kind` in one of the `versions`, and returns its version.
std::uint8_t readHeader(WireReader& reader, Kind kind, std::initializer_list<std::uint8_t> versions) {
    // The magic is checked before the version, so bytes of another protocol are reported as such
    // and not as an unsupported kvt version.
    for (char c : magic) {
        if (reader.readByte() != static_cast<std::uint8_t>(c)) {
            throw MalformedMessage("Malformed message: not a kvt message");
        }
    }
    const std::uint8_t found = reader.readByte();
    if (std::find(versions.begin(), versions.end(), found) == versions.end()) {
        throw MalformedMessage("Malformed message: kvt version " + std::to_string(found) + " is not supported");
    }
    if (reader.readByte() != static_cast<std::uint8_t>(kind)) {
        throw MalformedMessage("Malformed message: unexpected message kind");
    }
    return found;
}

WireReader openMessage(std::string_view bytes, Kind kind) {
    WireReader reader(bytes);
    readHeader(reader, kind, {version});
    return reader;
}

}  // namespace

std::string encode(const Request& request) {
    std::string encoded;
    encode(request, encoded);
    return encoded;
}

void encode(const Request& request, std::string& encoded) {
    // Room for the whole message before the buffer moves into the writer, so that it need not grow
    // while writing: 5 + 24 + 12 = 41 bytes besides the texts, with four for the length of each
    // text.
    encoded.reserve(headerBytes + 3 * sizeof(std::uint64_t) + 3 * sizeof(std::uint32_t) + request.path.size() +
                    request.operation.size() + request.argument.size());
    WireWriter writer = startMessage(Kind::request, version, std::move(encoded));
    writer.writeUint64(request.id);
    // sentAt and replyTime must stay adjacent and right after the id, because stampRequest
    // overwrites them there. The casts keep the bit pattern, so a negative value comes back
    // unchanged from decodeRequest.
    writer.writeUint64(static_cast<std::uint64_t>(request.sentAt));
    writer.writeUint64(static_cast<std::uint64_t>(request.replyTime));
    writer.writeText(request.path);
    writer.writeText(request.operation);
    writer.writeText(request.argument);
    encoded = writer.take();
}

// Overwrites bytes 13 to 28 without looking at the rest, so the memory must hold a complete
// encoded request. The values are put in big-endian order by hand since they bypass the writer,
// and memcpy is used because offset 13 is not aligned for a 64-bit integer.
void stampRequest(void* encodedRequest, std::int64_t sentAt, std::int64_t replyTime) {
    const std::uint64_t stamp[] = {boost::endian::native_to_big(static_cast<std::uint64_t>(sentAt)),
                                   boost::endian::native_to_big(static_cast<std::uint64_t>(replyTime))};
    std::memcpy(static_cast<char*>(encodedRequest) + sentAtOffset, stamp, sizeof stamp);
}

std::string encode(const Reply& reply) {
    std::string encoded;
    encode(reply, encoded);
    return encoded;
}

void encode(const Reply& reply, std::string& encoded) {
    encoded.reserve(headerBytes + sizeof(std::uint64_t) + 1 + sizeof(std::uint32_t) + reply.text.size());
    WireWriter writer = startMessage(Kind::reply, version, std::move(encoded));
    writer.writeUint64(reply.id);
    writer.writeByte(static_cast<std::uint8_t>(reply.status));
    writer.writeText(reply.text);
    encoded = writer.take();
}

std::string encode(const Ping& ping) {
    WireWriter writer = startMessage(Kind::ping);
    writer.writeUint64(static_cast<std::uint64_t>(ping.sentAt));
    return writer.take();
}

std::string encode(const Sample& sample) {
    std::string encoded;
    encode(sample, encoded);
    return encoded;
}

void encode(const Sample& sample, std::string& encoded) {
    encoded.reserve(sampleFlagsOffset + 1 + sizeof(std::uint32_t) + sample.payload.size());
    WireWriter writer = startMessage(Kind::sample, sampleVersion, std::move(encoded));
    writer.writeDouble(sample.timestamp);
    writer.writeUint64(sample.instance);
    writer.writeUint64(sample.sequence);
    // Has to follow exactly three eight-byte fields: markCurrent sets this byte by its offset, 5 +
    // 24 = 29.
    writer.writeByte(sample.current ? currentFlag : 0);
    writer.writeText(sample.payload);
    encoded = writer.take();
}

Request decodeRequest(std::string_view bytes) {
    WireReader reader = openMessage(bytes, Kind::request);
    Request request;
    request.id = reader.readUint64();
    request.sentAt = static_cast<std::int64_t>(reader.readUint64());
    request.replyTime = static_cast<std::int64_t>(reader.readUint64());
    request.path = reader.readText();
    request.operation = reader.readText();
    request.argument = reader.readText();
    reader.expectEnd();
    return request;
}

Reply decodeReply(std::string_view bytes) {
    WireReader reader = openMessage(bytes, Kind::reply);
    Reply reply;
    reply.id = reader.readUint64();
    std::uint8_t status = reader.readByte();
    // The statuses run from 0 to expired (4) without gaps, so one comparison finds every unknown
    // value, such as 5. A status added after expired needs this bound moved, or its replies are
    // refused.
    if (status > static_cast<std::uint8_t>(ReplyStatus::expired)) {
        throw MalformedMessage("Malformed message: unknown reply status " + std::to_string(status));
    }
    reply.status = static_cast<ReplyStatus>(status);
    reply.text = reader.readText();
    reader.expectEnd();
    return reply;
}

Ping decodePing(std::string_view bytes) {
    WireReader reader = openMessage(bytes, Kind::ping);
    Ping ping;
    ping.sentAt = static_cast<std::int64_t>(reader.readUint64());
    reader.expectEnd();
    return ping;
}

// Looks only at the length and the kind byte; magic and version are left to decodePing. The length
// test comes first so that byte 4 exists when it is read.
bool isPing(std::string_view bytes) { return bytes.size() >= headerBytes && bytes[4] == static_cast<char>(Kind::ping); }

Sample decodeSample(std::string_view bytes) {
    WireReader reader(bytes);
    const bool previous = readHeader(reader, Kind::sample, {sampleVersion, previousSampleVersion}) == previousSampleVersion;
    Sample sample;
    sample.timestamp = reader.readDouble();
    // A version 3 sample goes straight from timestamp to sequence and then to payload, so instance
    // and current keep their defaults of 0 and false.
    if (!previous) {
        sample.instance = reader.readUint64();
    }
    sample.sequence = reader.readUint64();
    if (!previous) {
        const std::uint8_t flags = reader.readByte();
        // Any bit other than the lowest is refused: 0 and 1 pass, 2 and 3 throw.
        if ((flags & ~currentFlag) != 0) {
            throw MalformedMessage("Malformed message: unknown sample flags " + std::to_string(flags));
        }
        sample.current = flags == currentFlag;
    }
    sample.payload = reader.readTextView();
    reader.expectEnd();
    return sample;
}

// Expects the output of encode for a sample. In the version 3 layout, which has no flags byte,
// offset 29 would fall inside the payload.
void markCurrent(std::string& encodedSample) { encodedSample[sampleFlagsOffset] = static_cast<char>(currentFlag); }

// Needs at least 13 bytes, header and id. The version is deliberately not compared, which lets
// replyToOlderVersion find the id of a version 2 request.
std::optional<std::uint64_t> peekRequestId(std::string_view bytes) {
    if (bytes.size() < headerBytes + sizeof(std::uint64_t) || !bytes.starts_with(magic) ||
        bytes[4] != static_cast<char>(Kind::request)) {
        return std::nullopt;
    }
    return WireReader(bytes.substr(headerBytes, sizeof(std::uint64_t))).readUint64();
}

std::optional<std::string> replyToOlderVersion(std::string_view request, const std::string& text) {
    const std::optional<std::uint64_t> id = peekRequestId(request);
    // Reading byte 3 is in bounds because an id was found, which takes 13 bytes; the test for the
    // id must therefore stay first.
    if (!id || static_cast<std::uint8_t>(request[3]) != previousVersion) {
        return std::nullopt;
    }
    std::string reply = encode(Reply{*id, ReplyStatus::middlewareError, text});
    // The reply was encoded as version 3; as both versions lay replies out alike, replacing the
    // version byte is the whole conversion.
    reply[3] = static_cast<char>(previousVersion);
    return reply;
}

}  // namespace orka::relay::kvt
