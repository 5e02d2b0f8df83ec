/*
 * Turns what a Python caller passes as targets, registry endpoint and key files into library
 * objects, refusing combinations that cannot work. IsIdentity decides which way a target goes: an
 * identity needs the registry from OpenDiscovery and may use the properties from TrustProperties,
 * while a URI goes through TargetUri and CheckNoKeysForUri. Calls that may wait on the registry
 * run with the GIL released, and Python objects are touched only while it is held.
 */
#include "targets.hpp"

#include "pythonErrors.hpp"
#include "pythonThreads.hpp"
#include "recordTypes.hpp"

#include <pybind11/stl.h>

#include <map>

namespace py = pybind11;

namespace zorix::python {

namespace {

using componentFramework::ComponentEntry;

// Owned by the module, which holds it as its attribute for the life of the interpreter.
py::handle componentType;

// The arguments are positional, so their order must match the field list given to AddRecordType in
// BindDiscovery, which also has to run first to set componentType.
py::object ComponentRecord(const ComponentEntry& entry) {
    return componentType(entry.commands.string(), entry.state.string(), entry.attributes);
}

}  // namespace

// Only "://" counts, so a text such as file:/x.yaml is taken for an identity.
bool IsIdentity(const std::string& target) { return target.find("://") == std::string::npos; }

std::shared_ptr<componentFramework::ServiceDiscovery> OpenDiscovery(const py::object& discovery) {
    if (discovery.is_none()) {
        return nullptr;
    }
    if (!py::isinstance<py::str>(discovery)) {
        throw py::type_error("discovery must be the service registry's endpoint as a str (etcd://HOST:PORT or "
                             "file:/<path>.yaml), not " +
                             py::str(py::type::of(discovery).attr("__name__")).cast<std::string>());
    }
    // The text is copied out of the Python object here because the cast needs the GIL, which the
    // next line gives up until the function returns.
    const network::uri endpoint(discovery.cast<std::string>());
    py::gil_scoped_release release;
    return DeletedWithoutGil(componentFramework::OpenServiceDiscovery(endpoint));
}

network::uri TargetUri(const std::string& target, const std::string& example) {
    if (IsIdentity(target)) {
        throw Failure("'" + target + "' is no URI, so it names a component: give the registry that knows it as "
                      "discovery (etcd://HOST:PORT or file:/<path>.yaml), or the component's URI, such as " +
                      example);
    }
    return network::uri(target);
}

std::map<std::string, std::string> TrustProperties(const std::optional<std::string>& key,
                                                   const std::optional<std::string>& knownKeys,
                                                   const std::optional<std::string>& unknownKeys) {
    std::map<std::string, std::string> properties;
    // Presence is tested, not content: an empty string still adds its property. With no argument
    // given the map stays empty, which is what CheckNoKeysForUri looks for.
    if (key) {
        properties["kvt.curve.secretKeyFile"] = *key;
    }
    if (knownKeys) {
        properties[componentFramework::knownKeysFileProperty] = *knownKeys;
    }
    if (unknownKeys) {
        if (!knownKeys) {
            throw py::value_error("unknown_keys applies to the identities a known_keys file does not name: give "
                                  "known_keys too");
        }
        properties[componentFramework::unknownKeysProperty] = *unknownKeys;
    }
    return properties;
}

void CheckNoKeysForUri(const std::map<std::string, std::string>& trust, const std::string& target) {
    if (!trust.empty()) {
        throw py::value_error("key and known_keys apply to components found by identity in a registry, whose "
                              "entry gives their public key; '" + target + "' is a URI, which gives none");
    }
}

void BindDiscovery(py::module_& module) {
    componentType = AddRecordType(module, "Component", "commands state attributes",
                                  "A registered component: its command URI, its state topic URI and the further "
                                  "texts of its entry by name.");
    module.def(
        "discover",
        [](const std::string& endpoint) {
            // A str never takes the None branch, which would give a null registry.
            const auto registry = OpenDiscovery(py::str(endpoint));
            // Declared outside the block so that the entries outlive it: they are fetched without
            // the GIL, then turned into Python objects once it is held again.
            std::map<std::string, ComponentEntry> components;
            {
                py::gil_scoped_release release;
                components = registry->ListComponents();
            }
            py::dict records;
            for (const auto& [identity, entry] : components) {
                records[py::str(identity)] = ComponentRecord(entry);
            }
            return records;
        },
        py::arg("endpoint"),
        "The components registered at the service registry `endpoint` (etcd://HOST:PORT[?endpoints=...] or "
        "file:/<path>.yaml), as a dict of Component by identity.");
}

}  // namespace zorix::python
