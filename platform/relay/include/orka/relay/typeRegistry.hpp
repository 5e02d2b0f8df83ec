// The types the interface modules make known to the middleware, found by library and type name.
#pragma once

#include <orka/relay/export.hpp>

#include <orka/relay/properties.hpp>
#include <orka/relay/relayException.hpp>
#include <orka/relay/rr/qos.hpp>

#include <network/uri.hpp>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace orka::relay {

class Relay;

namespace rr {
class Service;
}

// Specialised by each interface module for its interfaces and data types:
//   static const char* const name;         the type's name in its library
//   static const char* const libraryName;  the interface module that registers it
template <class T>
struct RelayTypeTraits;

// Declares RelayTypeTraits<Type> at global scope; the interface library defines the two names, so
// that a program using the type links that library, whose registrations then run at load time.
#define ORKA_RELAY_TYPE_TRAITS(API, Type)                    \
    template <>                                              \
    struct API orka::relay::RelayTypeTraits<Type> {          \
        static const char* const name;                       \
        static const char* const libraryName;                \
    }

// Defines the two names of RelayTypeTraits<Type> in the interface library: the type's own name and
// the library's.
#define ORKA_RELAY_TYPE_NAMES(Type, library)                           \
    const char* const orka::relay::RelayTypeTraits<Type>::name = #Type; \
    const char* const orka::relay::RelayTypeTraits<Type>::libraryName = library

// Makes a client of interface I talking to the service at a URI.
template <class I>
using ClientMaker = std::function<std::unique_ptr<I>(Relay&, const network::uri&, const rr::qos::QoSList&, const Properties&)>;

// Wraps an implementation of interface I as a service.
template <class I>
using ServiceMaker = std::function<std::shared_ptr<rr::Service>(std::shared_ptr<I>)>;

// Creates, encodes and decodes the samples of data type T.
template <class T>
struct DataCodec {
    std::function<std::shared_ptr<T>()> create;
    // Replaces the content of the string with the encoded sample, reusing its memory.
    std::function<void(const T&, std::string&)> encode;
    // Throws on bytes that do not hold a whole sample.
    std::function<std::shared_ptr<T>(const std::string&)> decode;
};

class ORKA_RELAY_API TypeRegistry {
public:
    static TypeRegistry& instance();

    // Registers `entry` (a ClientMaker, ServiceMaker or DataCodec) under the two names; false when
    // they are taken already, and the first entry stays.
    template <class Entry>
    bool add(const std::string& libraryName, const std::string& name, Entry entry) {
        const std::lock_guard lock(mutex_);
        return entries_.try_emplace({libraryName, name}, std::move(entry)).second;
    }

    // Throws RelayException when nothing of that kind is registered under the two names.
    template <class Entry>
    const Entry& find(const std::string& libraryName, const std::string& name) const {
        const std::lock_guard lock(mutex_);
        auto found = entries_.find({libraryName, name});
        const Entry* entry = found == entries_.end() ? nullptr : std::any_cast<Entry>(&found->second);
        if (entry == nullptr) {
            throw RelayException("The type '" + name + "' is not registered by the interface library '" +
                                 libraryName + "'; link that library into the program");
        }
        return *entry;
    }

private:
    TypeRegistry() = default;

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::any> entries_;
};

}  // namespace orka::relay
