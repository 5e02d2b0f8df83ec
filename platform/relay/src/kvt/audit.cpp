/*
 * Sets up one audit logger for the process from the settings of its first listener, and lets a
 * thread batch the lines it records. open() checks the settings and, under a lock, attaches a
 * rolling file to the logger unless that has appenders already. The file's appender carries a
 * fixed name, by which HeldLines finds it again; without an AuditFile of that name, holding and
 * writing do nothing.
 */
#include "kvt/audit.hpp"

#include "kvt/auditFile.hpp"

#include "kvt/logger.hpp"
#include "kvt/properties.hpp"

#include <orka/relay/audit.hpp>
#include <orka/relay/relayException.hpp>

#include <zorix/commonServices/escape.hpp>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <system_error>

namespace orka::relay::kvt::audit {

namespace {

// Set on the appender in attachRollingFile() and looked up by HeldLines, so both must use the same
// name.
constexpr const char* ownFileName = "orka.relay.audit";

// Smaller files would roll over every few hundred commands.
constexpr std::size_t smallestFileBytes = 200 * 1024;

struct Settings {
    std::string file;
    std::size_t maxFileBytes = 0;
    std::size_t backupFiles = 0;

    // Compares all three fields, so a later listener that differs just in its number of backup
    // files still gets the warning in open().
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
    // The bound itself passes: 204800 bytes are accepted, 204799 are refused.
    if (settings.maxFileBytes < smallestFileBytes) {
        throw RelayException(fmt::format("The property '{}' must be at least {} bytes, not {}",
                                         property::auditMaxFileBytes, smallestFileBytes, settings.maxFileBytes));
    }
    if (settings.backupFiles > 1000) {
        throw RelayException(fmt::format("The property '{}' must be at most 1000, not {}", property::auditBackupFiles,
                                         settings.backupFiles));
    }
    return settings;
}

// Opened here, so that an audit file that cannot be written stops the listener with a clear error
// instead of losing the trail.
void attachRollingFile(const Settings& settings) {
    log4cplus::SharedAppenderPtr files;
    try {
        files = log4cplus::SharedAppenderPtr(new AuditFile(settings.file, settings.maxFileBytes, settings.backupFiles));
    } catch (const std::system_error& error) {
        throw RelayException(fmt::format("Cannot write the audit file '{}' ({}): set {} to a file this process may "
                                         "write, for every program of the process with {}=\"{}=...\"",
                                         settings.file, error.code().message(), property::auditFile,
                                         property::environmentVariable, property::auditFile));
    }
    files->setName(ownFileName);
    logger().addAppender(files);
}

}  // namespace

void open(const Properties& properties) {
    static std::mutex mutex;
    static std::optional<Settings> inForce;
    // Checked before the lock and on every call, so a later listener with invalid settings fails
    // too, although valid ones would merely be ignored.
    const Settings settings = settingsOf(properties);
    const std::lock_guard lock(mutex);
    if (!inForce) {
        log4cplus::Logger& audit = logger();
        // A program whose log configuration names the audit's appenders keeps them.
        if (audit.getAllAppenders().empty()) {
            attachRollingFile(settings);
            // Keeps audit lines out of the appenders of the parent loggers, which would otherwise
            // receive them as well.
            audit.setAdditivity(false);
        }
        audit.setLogLevel(log4cplus::INFO_LOG_LEVEL);
        // Set last: if attaching the file throws, nothing is in force yet and the next listener
        // tries again with its own settings.
        inForce = settings;
    } else if (settings != *inForce) {
        LOG4CPLUS_WARN(kvt::logger(), fmt::format("The audit of this process goes to '{}' already ({} bytes, {} "
                                                  "older files), as its first listener set; the settings of a later "
                                                  "one are ignored",
                                                  inForce->file, inForce->maxFileBytes, inForce->backupFiles));
    }
}

log4cplus::Logger& logger() {
    static log4cplus::Logger& audit = zorix::componentFramework::GetLogger(auditLoggerName);
    return audit;
}

// Without the caller's file, which log4cplus copies into each event and no audit line shows.
void record(log4cplus::LogLevel level, const std::string& line) { logger().forcedLog(level, line, nullptr, -1); }

// The cast also yields null when no appender has the name. Holding is switched on per thread, so
// the object must be destroyed on the thread that made it.
HeldLines::HeldLines() : file_(logger().getAppender(ownFileName)) {
    if (dynamic_cast<AuditFile*>(file_.get()) == nullptr) {
        file_ = nullptr;
        return;
    }
    AuditFile::holdOnThisThread(true);
}

// Ends the holding first, then writes what still waits.
HeldLines::~HeldLines() {
    if (file_) {
        AuditFile::holdOnThisThread(false);
        write();
    }
}

void HeldLines::write() {
    if (file_) {
        // The static cast relies on the constructor, which keeps file_ only if it is an AuditFile.
        static_cast<AuditFile&>(*file_).writeHeld();
    }
}

std::string escaped(std::string_view text) { return zorix::componentFramework::EscapeControlCharacters(text); }

}  // namespace orka::relay::kvt::audit
