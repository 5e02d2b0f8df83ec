/*
 * Holds the kvt message codec to two promises: what it encodes decodes to the same fields, and
 * bytes it must not accept end in MalformedMessage. Several tests overwrite one byte of an encoded
 * message, so they depend on the layout: "KVT" at offsets 0 to 2, the version at 3, the kind at 4
 * and the fixed-width fields from 5 on. A field added or moved there shifts the offsets 13 and 29
 * used below. The tests share no state, and the last one draws its random damage from a fixed
 * seed, so a failure can be repeated.
 */
#include "kvt/messages.hpp"

#include <orka/relay/wireCodec.hpp>

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace orka::relay;

TEST(WireFormat, MessagesSurviveTheRoundTrip) {
    // The explicit length 3 keeps the NUL inside the argument; built from the literal alone, the
    // string would end after "a".
    kvt::Request request{42, -7, 1, "/comp/StdCmds", "SetLogLevel", std::string("a\0b", 3)};
    std::string encodedRequest = kvt::encode(request);
    // Overwrites the two times inside the finished bytes: -7 and 1 give way to -8 and 2^50, while
    // the id and the texts must stay. 2^50 needs more than 32 bits, so a narrowed field would
    // show.
    kvt::stampRequest(encodedRequest.data(), -8, 1ll << 50);
    kvt::Request decodedRequest = kvt::decodeRequest(encodedRequest);
    EXPECT_EQ(decodedRequest.id, 42u);
    EXPECT_EQ(decodedRequest.sentAt, -8);
    EXPECT_EQ(decodedRequest.replyTime, 1ll << 50);
    EXPECT_EQ(kvt::peekRequestId(encodedRequest), 42u);
    EXPECT_EQ(decodedRequest.path, request.path);
    EXPECT_EQ(decodedRequest.operation, request.operation);
    EXPECT_EQ(decodedRequest.argument, request.argument);

    kvt::Reply decodedReply = kvt::decodeReply(kvt::encode(kvt::Reply{7, kvt::ReplyStatus::interfaceError, "broken"}));
    EXPECT_EQ(decodedReply.id, 7u);
    EXPECT_EQ(decodedReply.status, kvt::ReplyStatus::interfaceError);
    EXPECT_EQ(decodedReply.text, "broken");

    EXPECT_EQ(kvt::decodePing(kvt::encode(kvt::Ping{-3})).sentAt, -3);
    EXPECT_TRUE(kvt::isPing(kvt::encode(kvt::Ping{})));
    EXPECT_FALSE(kvt::isPing(kvt::encode(request)));

    std::string encodedSample = kvt::encode(kvt::Sample{-1.25, 1ull << 63, 1ull << 40, false, "payload"});
    kvt::Sample decodedSample = kvt::decodeSample(encodedSample);
    EXPECT_EQ(decodedSample.timestamp, -1.25);
    EXPECT_EQ(decodedSample.instance, 1ull << 63);
    EXPECT_EQ(decodedSample.sequence, 1ull << 40);
    EXPECT_FALSE(decodedSample.current);
    EXPECT_EQ(decodedSample.payload, "payload");
    // Sets the flag in place; the comparison with a fresh encoding of the same sample proves that
    // no other byte changed.
    kvt::markCurrent(encodedSample);
    EXPECT_EQ(encodedSample, kvt::encode(kvt::Sample{-1.25, 1ull << 63, 1ull << 40, true, "payload"}));
    EXPECT_TRUE(kvt::decodeSample(encodedSample).current);
}

// A publisher of wire format 3 sent no instance and no flags: its samples are changes of instance 0.
TEST(WireFormat, ASampleOfThePreviousFormatIsAChangeOfInstanceZero) {
    // Written field by field, because kvt::encode also writes the instance and the flags that this
    // format lacks.
    WireWriter writer;
    for (char c : std::string("KVT\x03S")) {
        writer.writeByte(static_cast<std::uint8_t>(c));
    }
    writer.writeDouble(2.5);
    writer.writeUint64(9);
    writer.writeText("old");
    const std::string encoded = writer.take();
    const kvt::Sample sample = kvt::decodeSample(encoded);
    EXPECT_EQ(sample.timestamp, 2.5);
    EXPECT_EQ(sample.instance, 0u);
    EXPECT_EQ(sample.sequence, 9u);
    EXPECT_FALSE(sample.current);
    EXPECT_EQ(sample.payload, "old");

    std::string unknownFlags = kvt::encode(kvt::Sample{0, 1, 1, true, ""});
    // Offset 29 is the flags byte: 5 header bytes, then timestamp, instance and sequence of 8
    // bytes each.
    unknownFlags[29] = 2;
    std::string newerVersion = kvt::encode(kvt::Sample{0, 1, 1, false, ""});
    newerVersion[3] = 5;
    for (const std::string& bytes : {unknownFlags, newerVersion}) {
        EXPECT_THROW(kvt::decodeSample(bytes), MalformedMessage);
    }
}

TEST(WireFormat, RejectsEveryDamagedMessage) {
    const std::string request = kvt::encode(kvt::Request{1, 2, 3, "/p", "Init", ""});
    std::string wrongKind = request;
    wrongKind[4] = 'R';
    std::string wrongVersion = request;
    wrongVersion[3] = 9;
    // The header, the id and the two times, then a path length far beyond the end.
    std::string hugeLength = request.substr(0, 29) + std::string("\xff\xff\xff\xff", 4);
    std::string badStatus = kvt::encode(kvt::Reply{1, kvt::ReplyStatus::ok, ""});
    // Offset 13 is the status byte, after the 5 header bytes and the 8-byte id. The value must
    // stay outside ReplyStatus for the refusal expected below.
    badStatus[13] = 5;

    for (const std::string& bytes : {std::string(), std::string("KV"), std::string("GET / HTTP/1.1\r\n"), wrongKind,
                                     wrongVersion, hugeLength, request + "x"}) {
        EXPECT_THROW(kvt::decodeRequest(bytes), MalformedMessage) << bytes;
    }
    // Cuts the message at each shorter length, 0 included; the full length is left out because it
    // is valid.
    for (std::size_t length = 0; length < request.size(); ++length) {
        EXPECT_THROW(kvt::decodeRequest(request.substr(0, length)), MalformedMessage) << length;
    }
    EXPECT_THROW(kvt::decodeReply(badStatus), MalformedMessage);
    EXPECT_THROW(kvt::decodeSample(request), MalformedMessage);
}

// A client of wire format 2 reads the refusal; anything else gets none.
TEST(WireFormat, AnOlderRequestIsAnsweredInItsOwnFormat) {
    std::string older = kvt::encode(kvt::Request{77, 0, 0, "/p", "Init", ""});
    older[3] = 2;
    const std::optional<std::string> refusal = kvt::replyToOlderVersion(older, "update this client");
    // An assertion rather than an expectation, since the lines below dereference the optional.
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(static_cast<int>((*refusal)[3]), 2);
    std::string asCurrent = *refusal;
    // Only the version byte changes before decodeReply reads the refusal, so the test also ties
    // the reply layout of format 2 to that of format 3.
    asCurrent[3] = 3;
    const kvt::Reply reply = kvt::decodeReply(asCurrent);
    EXPECT_EQ(reply.id, 77u);
    EXPECT_EQ(reply.status, kvt::ReplyStatus::middlewareError);
    EXPECT_EQ(reply.text, "update this client");

    std::string current = kvt::encode(kvt::Request{77, 0, 0, "/p", "Init", ""});
    // No answer is due to a request of the current version, to one cut after 7 of the 8 id bytes,
    // to a format 2 message whose kind is not a request, or to no bytes at all.
    for (const std::string& bytes : {current, current.substr(0, 12), std::string("KVT\x02R12345678"), std::string()}) {
        EXPECT_FALSE(kvt::replyToOlderVersion(bytes, "update").has_value()) << bytes;
    }
}

// Damaged bytes either decode to a message that encodes back to exactly those bytes, or are refused
// with MalformedMessage; nothing else escapes, and under the sanitizers nothing is read past the end.
template <class Message>
void DamageAndDecode(const Message& valid, Message (*decode)(std::string_view)) {
    std::mt19937 random(12345);
    const std::string encoded = kvt::encode(valid);
    int refused = 0;
    int decoded = 0;
    for (int round = 0; round < 20'000; ++round) {
        std::string bytes = encoded;
        bytes[random() % bytes.size()] = static_cast<char>(random());
        // Keeps between 0 and all of the bytes and never grows the message. Of a 30-byte message
        // one round in 31 keeps the full length, about 645 of the 20,000.
        bytes.resize(random() % (bytes.size() + 1));
        try {
            // A refusal is thrown while the comparison is evaluated, so such a round skips the
            // count below and is counted in the handler.
            EXPECT_EQ(kvt::encode(decode(bytes)), bytes);
            ++decoded;
        } catch (const MalformedMessage&) {
            ++refused;
        }
    }
    // Both outcomes must occur: a decoder that refused everything would otherwise pass without one
    // comparison.
    EXPECT_GT(refused, 0);
    EXPECT_GT(decoded, 0);
}

TEST(WireFormat, DamagedBytesDecodeExactlyOrAreRefused) {
    DamageAndDecode(kvt::Request{3, 1'700'000'000'000, 30'000'000'000, "/path", "Op", "argument"}, &kvt::decodeRequest);
    DamageAndDecode(kvt::Reply{9, kvt::ReplyStatus::ok, "a reply text"}, &kvt::decodeReply);
    DamageAndDecode(kvt::Sample{1.5, 77, 3, true, "a sample"}, &kvt::decodeSample);
}

}  // namespace
