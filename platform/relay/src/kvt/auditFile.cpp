#include "kvt/auditFile.hpp"

#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

#include <fmt/chrono.h>
#include <fmt/compile.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <future>
#include <system_error>

namespace orka::relay::kvt::audit {

namespace {

thread_local bool holding = false;

// A write to a pipe whose reader has gone raises SIGPIPE, which ends a program that does not handle it:
// the signal is blocked around the write, and one the write raised is taken before it is unblocked.
ssize_t writeWithoutSigpipe(int descriptor, const char* bytes, std::size_t size) {
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t wrote = ::write(descriptor, bytes, size);
    const int error = errno;
    if (wrote < 0 && error == EPIPE && !pendingBefore) {
        const timespec now{};
        sigtimedwait(&sigpipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return wrote;
}

}  // namespace

AuditFile::AuditFile(std::string file, std::size_t maxFileBytes, std::size_t backupFiles)
    : file_(std::move(file)), maxFileBytes_(maxFileBytes), backupFiles_(backupFiles) {
    try {
        openFile(O_APPEND);
    } catch (...) {
        closed = true;  // nothing for log4cplus' destructor to close
        throw;
    }
    if (regularFile_ && fileBytes_ > maxFileBytes_) {
        rollOver();
    }
}

// Has to be called here: destructorImpl calls the virtual close, which would no longer reach this
// class from the base destructor.
AuditFile::~AuditFile() { destructorImpl(); }

void AuditFile::close() {
    if (descriptor_ >= 0) {
        writeWaiting();
        ::close(descriptor_);
        descriptor_ = -1;
    }
    closed = true;
}

void AuditFile::append(const log4cplus::spi::InternalLoggingEvent& event) {
    if (descriptor_ < 0) {
        errorHandler->error("the audit file '" + file_ + "' is not open");
        return;
    }
    format(event);
    // A line of a thread that does not hold its lines takes those that wait with it, in their order.
    if (!holding || ++waitingLines_ >= heldLines) {
        writeWaiting();
    }
}

void AuditFile::holdOnThisThread(bool hold) { holding = hold; }

void AuditFile::writeHeld() {
    const log4cplus::thread::MutexGuard guard(access_mutex);
    if (descriptor_ >= 0) {
        writeWaiting();
    }
}

// As the layout "%d{%Y-%m-%dT%H:%M:%S.%qZ} %-5p %m%n" would, without its allocations.
void AuditFile::format(const log4cplus::spi::InternalLoggingEvent& event) {
    const auto time = std::chrono::time_point_cast<std::chrono::milliseconds>(event.getTimestamp());
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    if (seconds != secondShown_ || secondText_.empty()) {
        secondShown_ = seconds;
        secondText_ = fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)));
    }
    fmt::format_to(std::back_inserter(waiting_), FMT_COMPILE("{}.{:03}Z {:<5} {}\n"), secondText_,
                   (time - seconds).count(), log4cplus::getLogLevelManager().toString(event.getLogLevel()),
                   event.getMessage());
}

void AuditFile::writeWaiting() {
    if (waiting_.size() == 0) {
        return;
    }
    writeAll({waiting_.data(), waiting_.size()});
    waiting_.clear();
    waitingLines_ = 0;
    if (regularFile_ && fileBytes_ > maxFileBytes_) {
        rollOver();
    }
}

void AuditFile::openFile(int flags) {
    descriptor_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0640);
    if (descriptor_ < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open the audit file '" + file_ + "'");
    }
    struct stat status {};
    const bool known = ::fstat(descriptor_, &status) == 0;
    fileBytes_ = known ? static_cast<std::size_t>(status.st_size) : 0;
    regularFile_ = known && S_ISREG(status.st_mode);
}

void AuditFile::writeAll(std::string_view lines) {
    for (std::size_t written = 0; written < lines.size();) {
        const char* rest = lines.data() + written;
        const ssize_t wrote = regularFile_ ? ::write(descriptor_, rest, lines.size() - written)
                                           : writeWithoutSigpipe(descriptor_, rest, lines.size() - written);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            errorHandler->error(fmt::format("cannot write the audit file '{}': {}", file_, std::strerror(errno)));
            return;
        }
        written += static_cast<std::size_t>(wrote);
        fileBytes_ += static_cast<std::size_t>(wrote);
    }
}

void AuditFile::rollOver() {
    ::close(descriptor_);
    descriptor_ = -1;
    const auto backup = [this](std::size_t index) { return file_ + "." + std::to_string(index); };
    removeAside(backupFiles_ > 0 ? backup(backupFiles_) : file_);
    if (backupFiles_ > 0) {
        for (std::size_t index = backupFiles_ - 1; index >= 1; --index) {
            std::rename(backup(index).c_str(), backup(index + 1).c_str());
        }
        std::rename(file_.c_str(), backup(1).c_str());
    }
    try {
        openFile(O_APPEND | O_TRUNC);
    } catch (const std::system_error& error) {
        errorHandler->error(error.what());
    }
}

// Freeing the blocks of a full file takes milliseconds, which the serving thread that writes the line
// should not wait: the name goes at once, and the blocks when the last descriptor closes, on a thread of
// its own.
void AuditFile::removeAside(const std::string& file) {
    // Not blocking, should the name be a pipe.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    std::remove(file.c_str());
    if (descriptor < 0) {
        return;
    }
    if (removal_.valid()) {
        removal_.wait();
    }
    try {
        removal_ = std::async(std::launch::async, [descriptor] { ::close(descriptor); });
    } catch (const std::system_error&) {
        ::close(descriptor);
    }
}

}  // namespace orka::relay::kvt::audit
