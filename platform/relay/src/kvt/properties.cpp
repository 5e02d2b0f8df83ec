/*
 * Builds the property set of a kvt object in layers and turns its texts into typed values.
 * defaults() lays the environment variable's entries over the built-in table, and merge() lays an
 * object's own properties over that, both refusing unknown kvt names through checkKnown. Values
 * stay unparsed text until milliseconds(), count() or one of the thread policy functions reads
 * them, so a bad number is reported at that point and not by merge().
 */
#include "kvt/properties.hpp"

#include <orka/relay/relayException.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace orka::relay::kvt::property {

namespace {

// Every kvt property with its built-in default; an empty default means "not set".
const Properties& builtIn() {
    // checkKnown accepts just the kvt names listed here, so a new property needs an entry even
    // when its default is empty.
    static const Properties properties{
        {replyTime, "30000"},
        {clientQueueLength, "1000"},
        {clientRequestsInService, "16"},
        {queueBytes, "67108864"},
        {serverCpus, ""},
        {serverPriority, ""},
        {ioCpus, ""},
        {ioPriority, ""},
        {deliveryCpus, ""},
        {deliveryPriority, ""},
        {slowJoinerDelay, "0"},
        {subscriberQueueLength, "100000"},
        {publisherQueueBytes, "67108864"},
        {maxSubscribers, "1024"},
        {heartbeat, "1000"},
        {maxMessageBytes, "1048576"},
        {handshakeTimeout, "10000"},
        {connectionsPerSecond, "50"},
        {warningInterval, "10000"},
        {security, "auto"},
        {secretKeyFile, ""},
        {allowedClientsFile, ""},
        {serverKey, ""},
        {serverKeyFile, ""},
        {auditFile, "orka-relay-audit.log"},
        {auditMaxFileBytes, "10485760"},
        {auditBackupFiles, "4"},
    };
    return properties;
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

void checkKnown(const std::string& name, const std::string& source) {
    // Names without the "kvt." prefix pass unchecked and stay in the result.
    if (name.starts_with("kvt.") && !builtIn().contains(name)) {
        std::string known;
        for (const auto& [knownName, value] : builtIn()) {
            known += (known.empty() ? "" : ", ") + knownName;
        }
        throw RelayException("Unknown property '" + name + "'" + source + "; kvt knows " + known);
    }
}

Properties fromEnvironment() {
    Properties properties;
    const char* value = std::getenv(environmentVariable);
    std::string_view rest = value == nullptr ? "" : value;
    while (!rest.empty()) {
        // For the last entry find gives npos, which min turns into the length of the rest; the min
        // below keeps the step past ';' within the text. With "a=1;b=2", end is 3 and "b=2"
        // remains; then end is 3 again, and min(4, 3) leaves nothing, which ends the loop.
        const std::size_t end = std::min(rest.find(';'), rest.size());
        const std::string_view entry = trimmed(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (entry.empty()) {
            continue;
        }
        // The first '=' divides the entry, so a value may itself contain '='.
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            throw RelayException(std::string(environmentVariable) + " must hold name=value entries separated by ';', not '" +
                                 std::string(entry) + "'");
        }
        const std::string name(trimmed(entry.substr(0, equals)));
        checkKnown(name, std::string(" in ") + environmentVariable);
        // A name given twice keeps its last value, and an empty value after '=' replaces a default
        // too.
        properties[name] = std::string(trimmed(entry.substr(equals + 1)));
    }
    return properties;
}

template <class Number>
Number number(const Properties& properties, const std::string& name, Number minimum, const char* what) {
    const std::string value = text(properties, name);
    Number result{};
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
    // from_chars stops at the first character it cannot use, so "10ms" parses as 10 with `end`
    // short of the text's end, which is refused here, as are an empty value and one too large for
    // the type. Blanks around the number are refused as well.
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || result < minimum) {
        throw RelayException("The property '" + name + "' must be " + what + ", not '" + value + "'");
    }
    return result;
}

}  // namespace

Properties defaults() {
    Properties properties = builtIn();
    for (auto& [name, value] : fromEnvironment()) {
        properties[name] = std::move(value);
    }
    return properties;
}

Properties merge(const Properties& defaults, const Properties& given) {
    Properties merged = defaults;
    for (const auto& [name, value] : given) {
        checkKnown(name, "");
        // An object may repeat the value already in force, for instance when it passes a full set
        // from defaults(), but not change it.
        if ((name == ioCpus || name == ioPriority) && value != text(defaults, name)) {
            throw RelayException("The property '" + name + "' places the ZeroMQ I/O threads of the whole process: set " +
                                 "it in " + environmentVariable + " before the process first uses the middleware");
        }
        merged[name] = value;
    }
    return merged;
}

std::chrono::milliseconds milliseconds(const Properties& properties, const std::string& name) {
    return std::chrono::milliseconds(
        number<std::chrono::milliseconds::rep>(properties, name, 0, "a count of milliseconds"));
}

std::size_t count(const Properties& properties, const std::string& name) {
    return number<std::size_t>(properties, name, 1, "a whole number of at least 1");
}

std::string text(const Properties& properties, const std::string& name) {
    auto found = properties.find(name);
    // An absent name and an empty value look the same to callers; threadPolicies takes both as
    // unset, and number() refuses both.
    return found == properties.end() ? std::string() : found->second;
}

namespace {

affine::NumaPolicies threadPolicies(const Properties& properties, const std::string& cpusName,
                                    const std::string& priorityName) {
    // Each member is set only if its property has a value, which is how checkPlacement sees that
    // there is nothing to try.
    affine::NumaPolicies policies;
    if (const std::string cpus = text(properties, cpusName); !cpus.empty()) {
        try {
            policies.cpuAffinity = affine::ParseCpuList(cpus);
        } catch (const std::invalid_argument& error) {
            throw RelayException("The property '" + cpusName + "' must name CPUs: " + error.what());
        }
    }
    if (const std::string priority = text(properties, priorityName); !priority.empty()) {
        try {
            policies.schedulingPriority = affine::ParsePriority(priority);
        } catch (const std::invalid_argument&) {
            throw RelayException("The property '" + priorityName + "' must be a real-time priority from 1 to 99, not '" +
                                 priority + "'");
        }
    }
    return policies;
}

}  // namespace

affine::NumaPolicies servingThreadPolicies(const Properties& properties) {
    return threadPolicies(properties, serverCpus, serverPriority);
}

affine::NumaPolicies deliveryThreadPolicies(const Properties& properties) {
    return threadPolicies(properties, deliveryCpus, deliveryPriority);
}

affine::NumaPolicies ioThreadPolicies(const Properties& properties) {
    return threadPolicies(properties, ioCpus, ioPriority);
}

void checkPlacement(const affine::NumaPolicies& policies, const std::string& what) {
    if (!policies.cpuAffinity && !policies.schedulingPriority) {
        return;
    }
    try {
        // The task is empty: creating the thread is the test, and a std::system_error thrown for a
        // refused placement becomes the RelayException. join() waits for the thread, so none is
        // left running.
        affine::MakeThread("kvt placement", policies, std::packaged_task<void()>([] {})).join();
    } catch (const std::system_error& error) {
        throw RelayException(what + ": " + error.what());
    }
}

}  // namespace orka::relay::kvt::property
