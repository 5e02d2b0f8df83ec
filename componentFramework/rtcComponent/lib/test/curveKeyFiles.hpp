// Key files for the messaging tests: a component's pair and an operator's pair on its allow-list, and a
// stranger's pair that is not.
#pragma once

#include <zorix/testSupport/files.hpp>

#include <orka/relay/curveKeys.hpp>
#include <orka/relay/properties.hpp>

#include <string>

namespace zorix::componentFramework::test {

class CurveKeyFiles {
public:
    CurveKeyFiles() {
        for (const char* name : {"component", "operator", "stranger"}) {
            orka::relay::curve::writeKeyFiles(orka::relay::curve::generateKeyPair(name), directory.Path());
        }
        directory.Write("allowed", testSupport::ReadFile(directory / "operator.pub"));
    }

    // The environment entry that makes every server and publisher of a process the component's.
    std::string ComponentEnvironment() const {
        return "ORKA_RELAY_PROPERTIES=kvt.curve.secretKeyFile=" + (directory / "component.key").string() +
               ";kvt.curve.allowedClientsFile=" + (directory / "allowed").string();
    }

    // The properties of a client holding the pair `name` and the component's public key.
    orka::relay::Properties Client(const std::string& name) const {
        return {{"kvt.curve.secretKeyFile", (directory / (name + ".key")).string()},
                {"kvt.curve.serverKey", orka::relay::curve::readPublicKeyFile(directory / "component.pub").key}};
    }

private:
    testSupport::ScratchDirectory directory;
};

}  // namespace zorix::componentFramework::test
