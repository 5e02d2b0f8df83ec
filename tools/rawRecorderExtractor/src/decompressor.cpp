/*
 * Recognises gzip, zstd or xz data by its first bytes and decodes it piece by piece behind one
 * interface. DecompressorFor chooses the decoder, which keeps its library's state between calls.
 * Each Decode call takes what it can from the input, fills what it can of the output and returns
 * both byte counts, so the caller must offer the unconsumed input again. Damaged data throws,
 * while data cut short is recognised by AtStreamEnd still being false once the input has run out.
 */
#include "decompressor.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

namespace zorix::extractor {
namespace {

constexpr std::array<unsigned char, 2> gzipMagic{0x1F, 0x8B};
constexpr std::array<unsigned char, 4> zstdMagic{0x28, 0xB5, 0x2F, 0xFD};
constexpr std::array<unsigned char, 6> xzMagic{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};

template <std::size_t Size>
bool StartsWith(std::span<const unsigned char> bytes, const std::array<unsigned char, Size>& magic) {
    // The size test comes first, so that a very short input is not read past its end.
    return bytes.size() >= Size && std::equal(magic.begin(), magic.end(), bytes.begin());
}

[[noreturn]] void ThrowDamaged(const char* name, const char* reason) {
    throw std::runtime_error(fmt::format("the {} data of the capture is damaged ({})", name, reason));
}

class GzipDecompressor : public Decompressor {
public:
    GzipDecompressor() {
        // 16 + the largest window: gzip members only, whatever window they were written with.
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
            throw std::runtime_error("cannot set up the gzip decoder");
        }
    }
    ~GzipDecompressor() override { inflateEnd(&stream); }

    Progress Decode(std::span<const unsigned char> input, bool, std::span<unsigned char> output) override {
        // The next member is begun only when more input arrives. Until then memberEnded stays
        // true, so a file that ends here counts as complete.
        if (memberEnded) {
            if (input.empty()) {
                return {};
            }
            // Members written one after the other (gzip -c a >> b) make one stream of data.
            inflateReset(&stream);
            memberEnded = false;
        }
        // zlib's field is not const, but inflate only reads from it.
        stream.next_in = const_cast<Bytef*>(input.data());
        // zlib counts in 32 bits. Anything beyond that is left out of this call and shows up as
        // not consumed.
        stream.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT32_MAX));
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(std::min<std::size_t>(output.size(), UINT32_MAX));
        // inflate lowers both counters as it works, so the starting values are kept for the
        // result: 4096 bytes offered and 96 left over mean 4000 consumed.
        const uInt offered = stream.avail_in;
        const uInt room = stream.avail_out;
        const int result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            memberEnded = true;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            // zlib does not set a message for every error, hence the general text for the code.
            ThrowDamaged(Name(), stream.msg != nullptr ? stream.msg : zError(result));
        }
        return {offered - stream.avail_in, room - stream.avail_out};
    }

    bool AtStreamEnd() const override { return memberEnded; }
    const char* Name() const override { return "gzip"; }

private:
    z_stream stream{};
    bool memberEnded = false;
};

class ZstdDecompressor : public Decompressor {
public:
    ZstdDecompressor() : stream(ZSTD_createDStream()) {
        if (stream == nullptr) {
            throw std::runtime_error("cannot set up the zstd decoder");
        }
    }
    ~ZstdDecompressor() override { ZSTD_freeDStream(stream); }

    Progress Decode(std::span<const unsigned char> input, bool, std::span<unsigned char> output) override {
        // Both positions start at 0 in each call, so afterwards they are the bytes consumed and
        // produced.
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        ZSTD_outBuffer out{output.data(), output.size(), 0};
        const std::size_t result = ZSTD_decompressStream(stream, &out, &in);
        if (ZSTD_isError(result)) {
            ThrowDamaged(Name(), ZSTD_getErrorName(result));
        }
        // 0: a frame is decoded and flushed whole; frames written one after the other continue the data. A
        // call that moves nothing reports what the next frame would need.
        if (in.pos != 0 || out.pos != 0) {
            frameEnded = result == 0;
        }
        return {in.pos, out.pos};
    }

    bool AtStreamEnd() const override { return frameEnded; }
    const char* Name() const override { return "zstd"; }

private:
    // Owned by this object and freed in its destructor.
    ZSTD_DStream* stream;
    bool frameEnded = false;
};

class XzDecompressor : public Decompressor {
public:
    XzDecompressor() {
        // Streams written one after the other make one stream of data, as with xz itself.
        if (lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
            throw std::runtime_error("cannot set up the xz decoder");
        }
    }
    ~XzDecompressor() override { lzma_end(&stream); }

    Progress Decode(std::span<const unsigned char> input, bool inputEnds, std::span<unsigned char> output) override {
        stream.next_in = input.data();
        stream.avail_in = input.size();
        stream.next_out = output.data();
        stream.avail_out = output.size();
        // With LZMA_CONCATENATED the decoder cannot know whether another stream follows, and
        // reports the end only under LZMA_FINISH. The caller must therefore pass inputEnds with
        // the last input, or AtStreamEnd never becomes true.
        const lzma_ret result = lzma_code(&stream, inputEnds ? LZMA_FINISH : LZMA_RUN);
        if (result == LZMA_STREAM_END) {
            streamEnded = true;
        } else if (result != LZMA_OK && result != LZMA_BUF_ERROR) {
            ThrowDamaged(Name(), Reason(result));
        }
        return {input.size() - stream.avail_in, output.size() - stream.avail_out};
    }

    bool AtStreamEnd() const override { return streamEnded; }
    const char* Name() const override { return "xz"; }

private:
    // liblzma has no function that turns its codes into text, so the likely ones are worded here.
    static const char* Reason(lzma_ret result) {
        switch (result) {
        case LZMA_MEM_ERROR:
            return "out of memory";
        case LZMA_FORMAT_ERROR:
            return "not in the xz format";
        case LZMA_OPTIONS_ERROR:
            return "unsupported compression options";
        case LZMA_DATA_ERROR:
            return "corrupt compressed data";
        default:
            return "decoder error";
        }
    }

    // liblzma requires this initial value before the stream is first set up.
    lzma_stream stream = LZMA_STREAM_INIT;
    bool streamEnded = false;
};

}  // namespace

// Needs at least six bytes to recognise xz, four for zstd and two for gzip. A shorter or unknown
// start gives nullptr, which is no error: the data is then not in one of these formats as far as
// can be told.
std::unique_ptr<Decompressor> DecompressorFor(std::span<const unsigned char> firstBytes) {
    if (StartsWith(firstBytes, gzipMagic)) {
        return std::make_unique<GzipDecompressor>();
    }
    if (StartsWith(firstBytes, zstdMagic)) {
        return std::make_unique<ZstdDecompressor>();
    }
    if (StartsWith(firstBytes, xzMagic)) {
        return std::make_unique<XzDecompressor>();
    }
    return nullptr;
}

}  // namespace zorix::extractor
