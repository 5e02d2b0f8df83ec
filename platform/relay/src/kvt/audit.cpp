#include "kvt/audit.hpp"

#include "kvt/logger.hpp"
#include "kvt/properties.hpp"

#include <orka/relay/audit.hpp>
#include <orka/relay/relayException.hpp>

#include <zorix/commonServices/escape.hpp>

#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace orka::relay::kvt::audit {

namespace {

// log4cplus rolls no file smaller than this.
constexpr std::size_t smallestFileBytes = 200 * 1024;

struct Settings {
    std::string file;
    std::size_t maxFileBytes = 0;
    std::size_t backupFiles = 0;

    bool operator==(const Settings&) const = default;
};

Settings settingsOf(const Properties& properties) {
    Settings settings{property::text(properties, property::auditFile),
                      property::count(properties, property::auditMaxFileBytes),
                      property::count(properties, property::auditBackupFiles)};
    if (settings.file.empty()) {
        throw RelayException(std::string("The property '") + property::auditFile +
                             "' must name the file of the audit trail");
    }
    if (settings.maxFileBytes < smallestFileBytes ||
        settings.maxFileBytes > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
        throw RelayException(fmt::format("The property '{}' must be at least {} bytes, not {}",
                                         property::auditMaxFileBytes, smallestFileBytes, settings.maxFileBytes));
    }
    if (settings.backupFiles > 1000) {
        throw RelayException(fmt::format("The property '{}' must be at most 1000, not {}", property::auditBackupFiles,
                                         settings.backupFiles));
    }
    return settings;
}

// Made here first, so that an audit file that cannot be written stops the listener with a clear error
// instead of losing the trail, and so that a new one is readable by its owner and group only.
void checkWritable(const std::string& file) {
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (descriptor < 0) {
        throw RelayException(fmt::format("Cannot write the audit file '{}' ({}): set {} to a file this process may "
                                         "write, for every program of the process with {}=\"{}=...\"",
                                         file, std::strerror(errno), property::auditFile,
                                         property::environmentVariable, property::auditFile));
    }
    ::close(descriptor);
}

void attachRollingFile(const Settings& settings) {
    checkWritable(settings.file);
    log4cplus::SharedAppenderPtr files(new log4cplus::RollingFileAppender(
        settings.file, static_cast<long>(settings.maxFileBytes), static_cast<int>(settings.backupFiles)));
    files->setName("orka.relay.audit");
    files->setLayout(std::make_unique<log4cplus::PatternLayout>("%d{%Y-%m-%dT%H:%M:%S.%qZ} %-5p %m%n"));
    logger().addAppender(files);
}

}  // namespace

void open(const Properties& properties) {
    static std::mutex mutex;
    static std::optional<Settings> inForce;
    const Settings settings = settingsOf(properties);
    const std::lock_guard lock(mutex);
    if (!inForce) {
        log4cplus::Logger& audit = logger();
        // A program whose log configuration names the audit's appenders keeps them.
        if (audit.getAllAppenders().empty()) {
            attachRollingFile(settings);
            audit.setAdditivity(false);
        }
        audit.setLogLevel(log4cplus::INFO_LOG_LEVEL);
        inForce = settings;
    } else if (settings != *inForce) {
        LOG4CPLUS_WARN(kvt::logger(), fmt::format("The audit of this process goes to '{}' already ({} bytes, {} "
                                                  "older files), as its first listener set; the settings of a later "
                                                  "one are ignored",
                                                  inForce->file, inForce->maxFileBytes, inForce->backupFiles));
    }
}

log4cplus::Logger& logger() { return zorix::componentFramework::GetLogger(auditLoggerName); }

void record(log4cplus::LogLevel level, const std::string& line) { logger().forcedLog(level, line, __FILE__, __LINE__); }

std::string escaped(std::string_view text) { return zorix::componentFramework::EscapeControlCharacters(text); }

std::string client(std::string_view keyName, std::string_view address) {
    return keyName.empty() ? fmt::format("a client without key from {}", escaped(address))
                           : fmt::format("'{}' from {}", escaped(keyName), escaped(address));
}

}  // namespace orka::relay::kvt::audit
