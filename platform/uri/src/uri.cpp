/*
 * Checks a URI and finds its parts in two passes over one stored string. The constructor has
 * uriparser judge the text and throws uri_syntax_error with the offset when it fails; only then
 * does splitComponents search for the delimiters. The split reports no errors and relies on that
 * order. Parts are kept as offset and length, not as pointers, so a copied uri reads its own text.
 */
#include "network/uri.hpp"

#include <algorithm>

#include <uriparser/Uri.h>

namespace network {

namespace {

std::string syntaxMessage(const std::string& text, std::size_t position) {
    if (text.empty()) {
        return "Invalid URI: the text is empty";
    }
    return "Invalid URI '" + text + "': syntax error at offset " + std::to_string(position);
}

// Frees uriparser's memory on both ways out of the constructor, return and throw. It must not be
// copied, as both copies would free the same members.
struct ParsedUri {
    UriUriA value{};
    ~ParsedUri() { uriFreeUriMembersA(&value); }
};

}  // namespace

uri_syntax_error::uri_syntax_error(const std::string& text, std::size_t position)
    : std::invalid_argument(syntaxMessage(text, position)), position_(position) {}

uri::uri(std::string text) : text_(std::move(text)) {
    // The RFC's grammar allows an empty relative reference, so this refusal has to be made here.
    if (text_.empty()) {
        throw uri_syntax_error(text_, 0);
    }
    // The whole text must be one URI reference: uriparser stops at the first character that breaks
    // the grammar and reports it, embedded NUL bytes included.
    ParsedUri parsed;
    const char* first = text_.data();
    const char* afterLast = first + text_.size();
    const char* errorPosition = nullptr;
    if (uriParseSingleUriExA(&parsed.value, first, afterLast, &errorPosition) != URI_SUCCESS) {
        // The error pointer points into text_, so the difference is the offset; 0 stands for a
        // failure without a position.
        std::size_t offset = errorPosition != nullptr ? static_cast<std::size_t>(errorPosition - first) : 0;
        throw uri_syntax_error(text_, offset);
    }
    splitComponents();
}

// Splits the validated text by the regular expression of RFC 3986 appendix B.
void uri::splitComponents() {
    const std::string_view text(text_);
    std::size_t position = 0;

    std::size_t colon = text.find(':');
    // A colon after a slash, question mark or hash belongs to a later part: "/a:b" has no scheme.
    // When none of these occurs, npos is larger than any colon offset and the test still holds.
    if (colon != std::string_view::npos && colon < text.find_first_of("/?#")) {
        scheme_ = {0, colon};
        position = colon + 1;
    }

    if (text.substr(position, 2) == "//") {
        std::size_t authorityBegin = position + 2;
        std::size_t authorityEnd = std::min(text.find_first_of("/?#", authorityBegin), text.size());
        std::string_view authority = text.substr(authorityBegin, authorityEnd - authorityBegin);

        std::size_t hostBegin = authorityBegin;
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            userInfo_ = {authorityBegin, at};
            hostBegin = authorityBegin + at + 1;
        }
        std::string_view hostAndPort = text.substr(hostBegin, authorityEnd - hostBegin);
        std::size_t portColon = hostAndPort.rfind(':');
        // A colon inside an IP literal has a "]" after it and starts no port: "[::1]" has its last
        // colon at 2 and the bracket at 4, while in "[::1]:80" the last colon is at 5.
        if (portColon != std::string_view::npos && hostAndPort.find(']', portColon) == std::string_view::npos) {
            port_ = {hostBegin + portColon + 1, hostAndPort.size() - portColon - 1};
            hostAndPort = hostAndPort.substr(0, portColon);
        }
        if (hostAndPort.size() >= 2 && hostAndPort.front() == '[') {
            host_ = {hostBegin + 1, hostAndPort.size() - 2};
        } else {
            host_ = {hostBegin, hostAndPort.size()};
        }
        position = authorityEnd;
    }

    std::size_t pathEnd = std::min(text.find_first_of("?#", position), text.size());
    path_ = {position, pathEnd - position};
    position = pathEnd;

    if (position < text.size() && text[position] == '?') {
        std::size_t queryEnd = std::min(text.find('#', position), text.size());
        // The delimiters stay out of the ranges: in "/a?q=1#frag" the "?" is at 2 and the "#" at
        // 6, which gives offset 3 and length 3.
        query_ = {position + 1, queryEnd - position - 1};
        position = queryEnd;
    }
    if (position < text.size() && text[position] == '#') {
        fragment_ = {position + 1, text.size() - position - 1};
    }
}

}  // namespace network
