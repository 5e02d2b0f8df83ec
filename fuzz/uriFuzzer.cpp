// Parses arbitrary text as a URI and reads every component back.
#include <string>

#include <network/uri.hpp>

// Builds a network::uri from the bytes and, when the syntax is accepted, calls eight accessors;
// summing their sizes into a volatile keeps the calls, and uri_syntax_error counts as a refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const network::uri uri(std::string(reinterpret_cast<const char*>(data), size));
        volatile std::size_t length = uri.scheme().size() + uri.user_info().size() + uri.host().size() +
                                      uri.port().size() + uri.path().size() + uri.query().size() +
                                      uri.fragment().size() + uri.string().size();
        (void)length;
    } catch (const network::uri_syntax_error&) {
    }
    return 0;
}
