// One line on a terminal that shows how far a run is, rewritten in place a few times a second; nothing
// at all when the stream is not a terminal, so that logs and pipes never see it. A writer's thread may
// print its lines while the reading thread shows the progress.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>

#include "coarseClock.hpp"

namespace zorix::extractor {

class ProgressLine {
public:
    static constexpr std::chrono::milliseconds interval{250};

    ProgressLine(std::ostream& out, bool terminal);

    bool Enabled() const { return terminal; }
    // Whether the line is due to be shown again; cheap enough to ask for every packet.
    bool Due() const { return terminal && CoarseClock::now() >= next; }
    void Show(const std::string& text);
    // Takes the line away, so that other text can be written where it stood.
    void Clear();
    // Writes a line of its own where the progress line stands; the progress line comes back below it.
    void Print(const std::string& line);

private:
    void ClearLocked();

    std::ostream& out;
    const bool terminal;
    std::mutex mutex;
    bool shown = false;
    CoarseClock::time_point next;
};

// "12.3 MB", "1.24 GB".
std::string FormatBytes(std::uint64_t bytes);
// "0:07", "12:03", "1:02:03".
std::string FormatDuration(std::chrono::seconds duration);

}  // namespace zorix::extractor
