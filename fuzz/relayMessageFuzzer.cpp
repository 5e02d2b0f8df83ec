// Decodes arbitrary bytes as every kind of middleware message and as the samples and arguments of
// the interface modules.
#include "kvt/messages.hpp"

#include <coreif/coreif.hpp>
#include <orka/relay/wireCodec.hpp>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto& stateCodec = orka::relay::TypeRegistry::instance().find<orka::relay::DataCodec<coreif::State>>(
        orka::relay::RelayTypeTraits<coreif::State>::libraryName, orka::relay::RelayTypeTraits<coreif::State>::name);
    auto attempt = [](auto decode) {
        try {
            decode();
        } catch (const orka::relay::MalformedMessage&) {
        }
    };
    attempt([&] { orka::relay::kvt::decodeRequest(bytes); });
    attempt([&] { orka::relay::kvt::decodeReply(bytes); });
    attempt([&] { orka::relay::kvt::decodePing(bytes); });
    attempt([&] { orka::relay::kvt::decodeSample(bytes); });
    attempt([&] { stateCodec.decode(bytes); });
    return 0;
}
