// The audit trail: one line per command a server receives and per client refused, each text from
// outside escaped so that no input can start a line of its own. It goes to rolling files of its
// own, bounded in size, unless the program's log configuration gives the audit logger appenders.
#pragma once

#include <orka/relay/properties.hpp>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace orka::relay::kvt::audit {

// Sets up the audit's appender the first time a listener of the process is made, from its
// properties (kvt.audit.*); throws RelayException for a file that cannot be written or sizes that are
// not numbers. Later listeners with other settings are told in a warning that the first ones hold.
void open(const Properties& properties);

log4cplus::Logger& logger();

// Writes a line of the audit whatever level its logger was given: no command, SetLogLevel included,
// can hide the commands that follow it.
void record(log4cplus::LogLevel level, const std::string& line);

// While it lives, the lines its thread records wait in memory for the audit's own file until write(), a
// few dozen at most, and go to it in one system call: a server holds the lines of the requests it takes
// in one go and writes them before it sends their replies. The appenders that a program's log
// configuration gives the audit write each line at once.
class HeldLines {
public:
    HeldLines();
    // Writes the lines that wait.
    ~HeldLines();
    HeldLines(const HeldLines&) = delete;
    HeldLines& operator=(const HeldLines&) = delete;

    void write();

private:
    log4cplus::SharedAppenderPtr file_;
};

// `text` with its control, invisible and reordering characters escaped, as the audit writes it.
std::string escaped(std::string_view text);

// The client as the audit names it, formatted by fmt: "'NAME' from ADDRESS", or "a client without key from
// ADDRESS".
struct Client {
    std::string_view keyName;
    std::string_view address;
};

}  // namespace orka::relay::kvt::audit

template <>
struct fmt::formatter<orka::relay::kvt::audit::Client> {
    constexpr fmt::format_parse_context::iterator parse(fmt::format_parse_context& context) { return context.begin(); }

    template <class Context>
    typename Context::iterator format(const orka::relay::kvt::audit::Client& client, Context& context) const {
        using orka::relay::kvt::audit::escaped;
        return client.keyName.empty()
                   ? fmt::format_to(context.out(), FMT_COMPILE("a client without key from {}"), escaped(client.address))
                   : fmt::format_to(context.out(), FMT_COMPILE("'{}' from {}"), escaped(client.keyName),
                                            escaped(client.address));
    }
};
