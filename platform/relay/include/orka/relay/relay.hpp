// The middleware: loading an implementation by name, and the factory of clients and topics.
#pragma once

#include <orka/relay/export.hpp>

#include <orka/relay/properties.hpp>
#include <orka/relay/ps/publisher.hpp>
#include <orka/relay/ps/qos.hpp>
#include <orka/relay/ps/subscriber.hpp>
#include <orka/relay/rr/qos.hpp>
#include <orka/relay/rr/requestChannel.hpp>
#include <orka/relay/rr/server.hpp>
#include <orka/relay/typeRegistry.hpp>

#include <network/uri.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace orka::relay {

// One middleware implementation. Every operation throws RelayException (or
// network::uri_syntax_error) for a URI or a property it cannot use.
class ORKA_RELAY_API Relay {
public:
    virtual ~Relay();

    virtual std::string getName() const = 0;

    // The properties every object starts from; given properties overwrite these entries.
    virtual Properties getDefaultProperties() const = 0;

    virtual std::unique_ptr<rr::Server> createServer(const network::uri& uri, const rr::qos::QoSList& qos,
                                                     const Properties& properties) = 0;

    // `makeInterfaceError` turns the description of a failed operation into the interface's error.
    virtual std::unique_ptr<rr::RequestChannel> createRequestChannel(const network::uri& serviceUri,
                                                                     const rr::qos::QoSList& qos,
                                                                     const Properties& properties,
                                                                     rr::ErrorFactory makeInterfaceError) = 0;

    virtual std::unique_ptr<ps::PublicationChannel> createPublicationChannel(const network::uri& topicUri,
                                                                             const ps::qos::QoSList& qos,
                                                                             const Properties& properties) = 0;

    virtual std::unique_ptr<ps::TopicSource> createTopicSource(const network::uri& topicUri,
                                                               const ps::qos::QoSList& qos,
                                                               const Properties& properties) = 0;
};

// A new instance of the implementation called `name` ("kvt"). Throws RelayException for a name
// that no implementation has.
ORKA_RELAY_API std::shared_ptr<Relay> loadRelay(const std::string& name, const Properties& properties);

// Creates clients, publishers and subscribers with the implementation that a URI's scheme names:
// the scheme's text before its first "." ("kvt" for "kvt.rr://...").
class ORKA_RELAY_API PaxFactory {
public:
    // The process's implementation for the URI's scheme, loaded on first use.
    std::shared_ptr<Relay> getRelay(const std::string& uri);

    template <class I>
    std::unique_ptr<I> getClient(const std::string& uri, const rr::qos::QoSList& qos, const Properties& properties) {
        auto relay = getRelay(uri);
        const auto& makeClient = findType<ClientMaker<I>, I>();
        return makeClient(*relay, network::uri(uri), qos, withDefaults(*relay, properties));
    }

    template <class T>
    std::unique_ptr<ps::Publisher<T>> getPublisher(const std::string& uri, const ps::qos::QoSList& qos,
                                                   const Properties& properties) {
        auto relay = getRelay(uri);
        const auto& codec = findType<DataCodec<T>, T>();
        return std::make_unique<ps::Publisher<T>>(
            relay->createPublicationChannel(network::uri(uri), qos, withDefaults(*relay, properties)), codec);
    }

    template <class T>
    std::unique_ptr<ps::Subscriber<T>> getSubscriber(const std::string& uri, const ps::qos::QoSList& qos,
                                                     const Properties& properties) {
        auto relay = getRelay(uri);
        const auto& codec = findType<DataCodec<T>, T>();
        return std::make_unique<ps::Subscriber<T>>(
            relay->createTopicSource(network::uri(uri), qos, withDefaults(*relay, properties)), codec);
    }

private:
    template <class Entry, class T>
    static const Entry& findType() {
        return TypeRegistry::instance().find<Entry>(RelayTypeTraits<T>::libraryName, RelayTypeTraits<T>::name);
    }
    static Properties withDefaults(const Relay& relay, const Properties& properties);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Relay>> relays_;
};

// Loads the implementation that the URI's scheme names and returns the process's factory, which
// stays valid while the process runs. Throws network::uri_syntax_error for a malformed URI and
// RelayException for a scheme that names no implementation.
ORKA_RELAY_API PaxFactory& loadRelayForUri(const std::string& uri, const Properties& properties);

}  // namespace orka::relay
