// What a client sends its commands to and a watch listens to: URIs, or component identities looked up
// in a service registry.
#pragma once

#include <zorix/componentFramework/serviceDiscovery.hpp>

#include <network/uri.hpp>
#include <pybind11/pybind11.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zorix::python {

// Whether a target names a component by identity (cam1) rather than by URI: it holds no "://".
bool IsIdentity(const std::string& target);

// The registry at `discovery`, an endpoint text (etcd://HOST:PORT, file:/<path>.yaml); null for None.
// Throws the library's ZorixException for an endpoint it cannot open.
std::shared_ptr<componentFramework::ServiceDiscovery> OpenDiscovery(const pybind11::object& discovery);

// The URI a target names; `example` is a URI of the kind expected, for the error text. Throws Failure
// for an identity, which needs a registry, or network::uri_syntax_error.
network::uri TargetUri(const std::string& target, const std::string& example);

// The middleware properties of a client of components found by identity: its key pair (a NAME.key file
// of zorixKeys) and the operator's pinned keys (a known-keys file, and "refuse" or "accept" for the
// identities it does not name). Throws py::value_error for an `unknownKeys` without `knownKeys`.
std::map<std::string, std::string> TrustProperties(const std::optional<std::string>& key,
                                                   const std::optional<std::string>& knownKeys,
                                                   const std::optional<std::string>& unknownKeys);

// Throws py::value_error when keys are given for a target named by URI, which carries no public key of
// the component: the client would fall back to plain text.
void CheckNoKeysForUri(const std::map<std::string, std::string>& trust, const std::string& target);

// Adds Component and discover() to the module.
void BindDiscovery(pybind11::module_& module);

}  // namespace zorix::python
