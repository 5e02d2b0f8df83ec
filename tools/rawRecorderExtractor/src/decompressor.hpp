// Decoders of the compressed forms a capture may be stored in, told apart by their first bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace zorix::extractor {

class Decompressor {
public:
    struct Progress {
        std::size_t consumed = 0;
        std::size_t produced = 0;
    };

    virtual ~Decompressor() = default;

    // Decodes as much of `input` into `output` as fits. `inputEnds` says that no input follows this.
    // Throws std::runtime_error for damaged data.
    virtual Progress Decode(std::span<const unsigned char> input, bool inputEnds, std::span<unsigned char> output) = 0;
    // Whether the data decoded so far ends where a compressed stream ends, so that nothing was cut off.
    virtual bool AtStreamEnd() const = 0;
    // "gzip", "zstd" or "xz".
    virtual const char* Name() const = 0;
};

// Enough first bytes to tell every supported form apart.
constexpr std::size_t magicBytes = 6;

// The decompressor for data that begins with `firstBytes`, or null when those bytes begin no supported
// compressed form. Throws std::runtime_error when the decompressor cannot be set up.
std::unique_ptr<Decompressor> DecompressorFor(std::span<const unsigned char> firstBytes);

}  // namespace zorix::extractor
