/*
 * Hands out log4cplus loggers by name from one map for the process, after a one-time setup that
 * gives the root logger a console appender if it has none.
 */
#include <zorix/logging/logging.hpp>

#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>

#include <map>
#include <memory>
#include <mutex>

namespace zorix::componentFramework {
namespace {

void LogToStandardErrorUnlessConfigured() {
    log4cplus::initialize();
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    if (!root.getAllAppenders().empty()) {
        return;
    }
    // The two flags select standard error and a flush after each record.
    log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true, true));
    console->setLayout(std::make_unique<log4cplus::PatternLayout>("%D{%Y-%m-%d %H:%M:%S.%q} %-5p %c - %m%n"));
    root.addAppender(console);
}

}  // namespace

log4cplus::Logger& GetLogger(const std::string& name) {
    static std::once_flag initialized;
    std::call_once(initialized, LogToStandardErrorUnlessConfigured);

    // Never destroyed, so that code running during static destruction can still log.
    static auto* const loggers = new std::map<std::string, log4cplus::Logger>();
    static std::mutex loggersMutex;
    // Covers lookup and insertion together. The returned reference outlives the lock because a
    // std::map does not move its elements and none is erased here.
    const std::lock_guard lock(loggersMutex);
    auto found = loggers->find(name);
    if (found == loggers->end()) {
        found = loggers->emplace(name, log4cplus::Logger::getInstance(name)).first;
    }
    return found->second;
}

}  // namespace zorix::componentFramework
