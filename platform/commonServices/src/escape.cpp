/*
 * Scans the input front to back, consuming one byte or one well-formed UTF-8 sequence per step,
 * and appends either an escape or the unchanged bytes to a new string. Multi-byte input is first
 * validated and decoded, and the resulting code point then decides between escape and copy. A
 * failed decode consumes a single byte, so scanning resumes at the very next one.
 */
#include <zorix/commonServices/escape.hpp>

#include <algorithm>
#include <cstdint>

namespace zorix::componentFramework {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0xf];
}

// Writes exactly four digits, enough because isInvisibleOrControl accepts nothing above U+FEFF;
// 0x202e gives 2, 0, 2, e.
void appendCodePointEscape(std::string& out, std::uint32_t codePoint) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += hexDigits[(codePoint >> shift) & 0xf];
    }
}

bool isInvisibleOrControl(std::uint32_t codePoint) {
    return (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x061c || codePoint == 0x180e ||
           (codePoint >= 0x200b && codePoint <= 0x200f) || (codePoint >= 0x2028 && codePoint <= 0x202e) ||
           (codePoint >= 0x2060 && codePoint <= 0x2064) || (codePoint >= 0x2066 && codePoint <= 0x2069) ||
           codePoint == 0xfeff;
}

// The length of the well-formed UTF-8 sequence of two or more bytes at the start of `text`, with its
// code point; 0 when the first byte does not start one.
std::size_t decodeSequence(std::string_view text, std::uint32_t& codePoint) {
    // `text` must not be empty, since the lead byte is read before the size check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    // 0xc0 and 0xc1 are left out because they could only encode values below 0x80.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        minimum = 0x80;
        codePoint = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        minimum = 0x800;
        codePoint = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        minimum = 0x10000;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(i) & 0x3f);
    }
    const bool surrogate = codePoint >= 0xd800 && codePoint <= 0xdfff;
    // The bytes e0 80 af decode to 0x2f, below the minimum 0x800, so they yield 0.
    return codePoint < minimum || surrogate || codePoint > 0x10ffff ? 0 : length;
}

}  // namespace

std::string EscapeControlCharacters(std::string_view text) {
    // Most texts, such as a command's name, have nothing to escape.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; })) {
        // Bytes from 0x80 up fail the test whether char is signed (negative) or unsigned (above
        // 0x7f).
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto first = static_cast<unsigned char>(text.front());
        std::uint32_t codePoint = 0;
        std::size_t length = 1;
        if (first == '\\') {
            out += "\\\\";
        } else if (first < 0x20 || first == 0x7f) {
            appendByteEscape(out, first);
        } else if (first < 0x80) {
            out += text.front();
        } else if ((length = decodeSequence(text, codePoint)) == 0) {
            appendByteEscape(out, first);
            // decodeSequence left 0 here; removing nothing would repeat this byte forever.
            length = 1;
        } else if (isInvisibleOrControl(codePoint)) {
            appendCodePointEscape(out, codePoint);
        } else {
            out += text.substr(0, length);
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace zorix::componentFramework
