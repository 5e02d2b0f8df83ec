/*
 * Draws and erases one status line on a terminal, and formats the sizes and times for its text.
 * Show draws the line and sets when it is due again; Clear and Print erase it only if it is
 * standing there, all under one mutex so that output from two threads does not mix.
 */
#include "progressLine.hpp"

#include <fmt/format.h>

namespace zorix::extractor {
namespace {

// Back to the start of the line, and the rest of it erased.
constexpr const char* eraseLine = "\r\x1b[K";

}  // namespace

ProgressLine::ProgressLine(std::ostream& out, bool terminal)
    : out(out), terminal(terminal), next(CoarseClock::now() + interval) {}

void ProgressLine::Show(const std::string& text) {
    const std::lock_guard lock(mutex);
    out << eraseLine << text << std::flush;
    shown = true;
    next = CoarseClock::now() + interval;
}

void ProgressLine::Clear() {
    const std::lock_guard lock(mutex);
    ClearLocked();
}

// The caller must hold the mutex; it is not recursive, so Print calls this rather than Clear.
void ProgressLine::ClearLocked() {
    if (shown) {
        out << eraseLine << std::flush;
        shown = false;
    }
}

void ProgressLine::Print(const std::string& line) {
    const std::lock_guard lock(mutex);
    ClearLocked();
    out << line << '\n';
}

std::string FormatBytes(std::uint64_t bytes) {
    return bytes < 1'000'000'000 ? fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6)
                                 : fmt::format("{:.2f} GB", static_cast<double>(bytes) / 1e9);
}

std::string FormatDuration(std::chrono::seconds duration) {
    const long long seconds = duration.count();
    // For 3723 seconds: 3723 / 3600 = 1, 62 % 60 = 2 and 3723 % 60 = 3, giving "1:02:03".
    return seconds < 3600 ? fmt::format("{}:{:02}", seconds / 60, seconds % 60)
                          : fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

}  // namespace zorix::extractor
