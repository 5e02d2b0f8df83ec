// A parsed URI (strict RFC 3986) and the error raised for text that is not one.
#pragma once

#include <network/export.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace network {

// Raised by uri's constructor for text that is not a URI reference by RFC 3986.
class NETWORK_URI_API uri_syntax_error : public std::invalid_argument {
public:
    uri_syntax_error(const std::string& text, std::size_t position);

    // Offset in the text of the first character that breaks the syntax.
    std::size_t position() const noexcept { return position_; }

private:
    std::size_t position_;
};

// An immutable URI. The component accessors return views into the stored text, empty when the
// component is absent; they stay valid as long as the uri object.
class NETWORK_URI_API uri {
public:
    // Throws uri_syntax_error when text is empty or not a URI reference.
    explicit uri(std::string text);

    uri(const uri& other) = default;
    uri& operator=(const uri& other) = default;

    const std::string& string() const noexcept { return text_; }
    std::string_view scheme() const noexcept { return view(scheme_); }
    std::string_view user_info() const noexcept { return view(userInfo_); }
    // The host without the brackets of an IP literal.
    std::string_view host() const noexcept { return view(host_); }
    std::string_view port() const noexcept { return view(port_); }
    std::string_view path() const noexcept { return view(path_); }
    std::string_view query() const noexcept { return view(query_); }
    std::string_view fragment() const noexcept { return view(fragment_); }

    friend bool operator==(const uri& left, const uri& right) { return left.text_ == right.text_; }

private:
    struct Range {
        std::size_t offset = 0;
        std::size_t length = 0;
    };

    std::string_view view(Range range) const noexcept {
        return std::string_view(text_).substr(range.offset, range.length);
    }
    void splitComponents();

    std::string text_;
    Range scheme_;
    Range userInfo_;
    Range host_;
    Range port_;
    Range path_;
    Range query_;
    Range fragment_;
};

}  // namespace network
