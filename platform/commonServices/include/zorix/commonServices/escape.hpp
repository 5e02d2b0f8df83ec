// Text from outside (a client's operation name, a file name) made safe to write on one line of a
// log or a terminal.
#pragma once

#include <zorix/commonServices/export.hpp>

#include <string>
#include <string_view>

namespace zorix::componentFramework {

// `text` with every character that could start a new line, move the cursor, drive a terminal or
// hide or reorder what a reader sees written as an escape, and every other character unchanged:
//   - a backslash as "\\", so that an escape in the input cannot pass for one made here;
//   - C0 controls and DEL as "\xNN" (a newline is "\x0a", ESC "\x1b");
//   - C1 controls (U+0080-U+009F), the line and paragraph separators (U+2028, U+2029), the
//     bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F, U+202A-U+202E,
//     U+2066-U+2069) and the zero-width characters (U+180E, U+200B-U+200D, U+2060-U+2064, U+FEFF)
//     as "\uNNNN";
//   - each byte that is not part of well-formed UTF-8 (overlong, surrogate, beyond U+10FFFF,
//     truncated) as "\xNN".
ZORIX_COMMON_SERVICES_API std::string EscapeControlCharacters(std::string_view text);

}  // namespace zorix::componentFramework
