// Collects the records of a logger ("zorix" unless named) and its children while it exists, instead of
// printing them.
#pragma once

#include <zorix/logging/logging.hpp>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

#include <mutex>
#include <string>
#include <vector>

namespace zorix::testSupport {

class LogCapture {
public:
    // The members are initialised in their declared order, so logger must stay before
    // previousLevel, which reads it before the level is changed.
    explicit LogCapture(log4cplus::LogLevel level = log4cplus::TRACE_LOG_LEVEL, const std::string& name = "zorix")
        : logger(componentFramework::GetLogger(name)), previousLevel(logger.getLogLevel()), appender(new Recorder) {
        logger.setLogLevel(level);
        // Keeps records from travelling on to the appenders of parent loggers, which could print
        // them.
        logger.setAdditivity(false);
        logger.addAppender(appender);
    }

    ~LogCapture() {
        logger.removeAppender(appender);
        logger.setAdditivity(true);
        logger.setLogLevel(previousLevel);
    }

    // Each record as "LEVEL message".
    std::vector<std::string> Records() const { return static_cast<Recorder&>(*appender).Records(); }

private:
    class Recorder : public log4cplus::Appender {
    public:
        // log4cplus needs this call in the derived destructor: it closes the appender through the
        // virtual close(), which the base destructor could no longer reach.
        ~Recorder() override { destructorImpl(); }
        void close() override {}

        std::vector<std::string> Records() {
            // Records() is called directly by the test, outside log4cplus's own locking, so the
            // list has its own mutex. The caller gets a copy and can read it while other threads
            // log.
            std::lock_guard lock(mutex);
            return records;
        }

    protected:
        void append(const log4cplus::spi::InternalLoggingEvent& event) override {
            std::lock_guard lock(mutex);
            records.push_back(log4cplus::getLogLevelManager().toString(event.getLogLevel()) + " " +
                              event.getMessage());
        }

    private:
        std::mutex mutex;
        std::vector<std::string> records;
    };

    log4cplus::Logger& logger;
    log4cplus::LogLevel previousLevel;
    log4cplus::SharedAppenderPtr appender;
};

}  // namespace zorix::testSupport
