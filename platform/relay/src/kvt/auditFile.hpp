// The audit's own file: each line, with its UTC time to the millisecond and its level, goes to the file
// with a single write, and the file is rolled over as log4cplus' RollingFileAppender rolls its files
// (FILE to FILE.1, FILE.1 to FILE.2, and so on; the oldest is removed). A named pipe, which a log
// shipper may read, is never rolled over.
#pragma once

#include <log4cplus/appender.h>

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <string_view>

namespace orka::relay::kvt::audit {

class AuditFile : public log4cplus::Appender {
public:
    // A thread that holds its lines has this many at most written in one system call.
    static constexpr std::size_t heldLines = 32;

    // Opens `file` for appending, made with mode 640 if new; throws std::system_error if it cannot be.
    AuditFile(std::string file, std::size_t maxFileBytes, std::size_t backupFiles);
    ~AuditFile() override;

    void close() override;

    // Whether the lines this thread appends wait in memory until writeHeld(), or until heldLines wait,
    // instead of being written one by one.
    static void holdOnThisThread(bool hold);
    // Writes the lines that wait, whichever thread appended them.
    void writeHeld();

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;

private:
    void format(const log4cplus::spi::InternalLoggingEvent& event);
    void writeWaiting();
    void openFile(int flags);
    void writeAll(std::string_view lines);
    void rollOver();
    void removeAside(const std::string& file);

    std::string file_;
    std::size_t maxFileBytes_;
    std::size_t backupFiles_;
    int descriptor_ = -1;
    // Kept here rather than asked of the file, which saves two system calls per line.
    std::size_t fileBytes_ = 0;
    // Not a pipe or a device, which a write may find without a reader.
    bool regularFile_ = true;
    // The lines not yet written, kept so that formatting allocates nothing.
    fmt::memory_buffer waiting_;
    // The date and time of the last line to the second, which most lines share.
    std::chrono::sys_seconds secondShown_{};
    std::string secondText_;
    std::size_t waitingLines_ = 0;
    // The closing of the file that the last roll-over removed.
    std::future<void> removal_;
};

}  // namespace orka::relay::kvt::audit
