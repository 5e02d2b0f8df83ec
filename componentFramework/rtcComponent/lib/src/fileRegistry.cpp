/*
 * Answers service look-ups from a YAML mapping of component identities. Each look-up goes through
 * Load, which parses the file afresh and checks that its root is a mapping, and then ReadEntry,
 * which checks one component and turns it into a ComponentEntry. No parsed content is kept between
 * calls, so an edit to the file shows at the next look-up. Registration and watching return plain
 * base objects, since nothing needs undoing.
 */
#include "fileRegistry.hpp"

#include <zorix/componentFramework/exceptions.hpp>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace zorix::componentFramework::detail {

namespace {

class FileRegistry final : public ServiceDiscovery {
public:
    // The path part of the endpoint is the file name: file:/opt/service_disc.yaml reads
    // /opt/service_disc.yaml. Nothing is opened here, so a missing file shows only at the first
    // look-up.
    explicit FileRegistry(const network::uri& endpoint) : endpoint(endpoint), file(endpoint.path()) {}

    const network::uri& GetEndpoint() const override { return endpoint; }

    // The file names the URIs to bind; port 0 in them binds free ports.
    ComponentEntry GetServingEntry(const std::string& identity) override { return ResolveComponent(identity); }

    // The file is kept by hand, so there is nothing to write: the registration holds nothing.
    std::unique_ptr<Registration> RegisterComponent(const std::string&, const ComponentEntry&) override {
        return std::make_unique<Registration>();
    }

    ComponentEntry ResolveComponent(const std::string& identity) override {
        const YAML::Node components = Load();
        // On a const node operator[] only looks up; a missing key gives a node that tests false
        // instead of being added.
        const YAML::Node component = components[identity];
        if (!component) {
            ZORIX_THROW(fmt::format("{} names no component '{}'", file, identity));
        }
        return ReadEntry(identity, component);
    }

    std::map<std::string, ComponentEntry> ListComponents() override {
        std::map<std::string, ComponentEntry> entries;
        for (const auto& component : Load()) {
            const std::string identity = component.first.as<std::string>();
            // One malformed component makes the whole listing throw.
            entries.emplace(identity, ReadEntry(identity, component.second));
        }
        return entries;
    }

    // A file does not change under a running component: its components are reported once, before
    // this returns.
    std::unique_ptr<ComponentWatch> WatchComponents(const std::vector<std::string>& identities,
                                                    WatchCallback callback) override {
        // An empty list stands for every component in the file.
        if (identities.empty()) {
            for (const auto& [identity, entry] : ListComponents()) {
                callback(identity, entry);
            }
        }
        for (const std::string& identity : identities) {
            // An unknown identity throws here, after the callbacks for those before it have
            // already run.
            callback(identity, ResolveComponent(identity));
        }
        return std::make_unique<ComponentWatch>();
    }

private:
    YAML::Node Load() const {
        YAML::Node components;
        try {
            // YAML::Exception covers both a file that cannot be opened and one that does not
            // parse.
            components = YAML::LoadFile(file);
        } catch (const YAML::Exception& error) {
            ZORIX_THROW(fmt::format("cannot read the service discovery file {}: {}", file, error.what()));
        }
        // An empty file loads as a null node, so it is refused here too.
        if (!components.IsMap()) {
            ZORIX_THROW(fmt::format("the service discovery file {} is not a mapping of component identities", file));
        }
        return components;
    }

    // "commands" and "state" are required; further scalar members become attributes.
    ComponentEntry ReadEntry(const std::string& identity, const YAML::Node& component) const {
        if (!component.IsMap()) {
            ZORIX_THROW(fmt::format("{}: component '{}' is not a mapping with 'commands' and 'state'", file, identity));
        }
        const auto uri = [&](const char* key) {
            const YAML::Node value = component[key];
            if (!value || !value.IsScalar()) {
                ZORIX_THROW(fmt::format("{}: component '{}' has no '{}' URI", file, identity, key));
            }
            return network::uri(value.as<std::string>());
        };
        ComponentEntry entry{uri("commands"), uri("state"), {}};
        for (const auto& member : component) {
            const std::string name = member.first.as<std::string>();
            // With a further member host: lab1 the attributes become {host: lab1}; nested maps and
            // lists are skipped.
            if (name != "commands" && name != "state" && member.second.IsScalar()) {
                entry.attributes.emplace(name, member.second.as<std::string>());
            }
        }
        return entry;
    }

    network::uri endpoint;
    std::string file;
};

}  // namespace

std::unique_ptr<ServiceDiscovery> OpenFileRegistry(const network::uri& endpoint) {
    return std::make_unique<FileRegistry>(endpoint);
}

}  // namespace zorix::componentFramework::detail
