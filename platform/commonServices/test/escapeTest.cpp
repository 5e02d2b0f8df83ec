#include <zorix/commonServices/escape.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;
using zorix::componentFramework::EscapeControlCharacters;

TEST(EscapeControlCharacters, WritesWhatCouldBreakALineOrHideTextAsEscapesAndKeepsTheRest) {
    struct Case {
        std::string_view text;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"Exit", "Exit"},
        {"", ""},
        {"Grüße, 東京 🙂", "Grüße, 東京 🙂"},
        {"a\nINFO forged", "a\\x0aINFO forged"},
        {"a\r\tb", "a\\x0d\\x09b"},
        {"\x1b[2J\x07", "\\x1b[2J\\x07"},
        {"nul\0end"sv, "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"a\\x0ab", "a\\\\x0ab"},
        // C1: NEL and CSI; then the line and paragraph separators.
        {"\u0085\u009b", "\\u0085\\u009b"},
        {"\u2028\u2029", "\\u2028\\u2029"},
        // The right-to-left override, the isolates, embeddings and marks.
        {"exe.\u202etxt", "exe.\\u202etxt"},
        {"\u2066\u2067\u2068\u2069\u202a\u202d\u200e\u200f\u061c",
         "\\u2066\\u2067\\u2068\\u2069\\u202a\\u202d\\u200e\\u200f\\u061c"},
        // The zero-width space and joiners, the word joiner, the byte order mark.
        {"E\u200bx\u200ci\u200dt\u2060\ufeff\u180e", "E\\u200bx\\u200ci\\u200dt\\u2060\\ufeff\\u180e"},
        // Not UTF-8: a lone continuation byte, a truncated sequence, an overlong slash and newline, a
        // surrogate, a code point beyond U+10FFFF, a byte that never appears.
        {"\x80", "\\x80"},
        {"a\xe2\x80", "a\\xe2\\x80"},
        {"\xc0\xaf\xc0\x8a", "\\xc0\\xaf\\xc0\\x8a"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xff", "\\xff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeControlCharacters(c.text), c.escaped) << c.escaped;
    }
}

}  // namespace
