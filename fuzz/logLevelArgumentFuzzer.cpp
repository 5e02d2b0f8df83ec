// Reads arbitrary text as the argument of the "SetLogLevel" command.
#include <string>

#include <nlohmann/json.hpp>
#include <zorix/componentFramework/commandRequestor.hpp>

// Hands the raw bytes to ParseLogLevelArgument and reads back both parsed fields; a nlohmann::json
// exception counts as an ordinary refusal, while an exception of another type ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto info = zorix::componentFramework::detail::ParseLogLevelArgument(
            std::string(reinterpret_cast<const char*>(data), size));
        volatile std::size_t length = info.getLogger().size() + info.getLevel().size();
        (void)length;
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
