// Reads arbitrary text as a component's entry in the service registry.
#include <string>

#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/componentFramework/serviceDiscovery.hpp>

// Parses the bytes with ParseComponentEntry and sums the sizes of three fields of the entry into a
// volatile, which keeps the reads from being optimised away; a ZorixException counts as an
// ordinary refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto entry = zorix::componentFramework::detail::ParseComponentEntry(
            std::string(reinterpret_cast<const char*>(data), size));
        volatile std::size_t length = entry.commands.string().size() + entry.state.string().size() + entry.attributes.size();
        (void)length;
    } catch (const zorix::componentFramework::ZorixException&) {
    }
    return 0;
}
