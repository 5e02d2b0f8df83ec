// TAI - UTC: the kernel's when a time service has set it, else the one tzdata's leap-second list gives.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <chronon/export.hpp>

namespace chronon {

// Where the offset comes from; the defaults are the machine's own.
struct TaiOffsetSources {
    // The kernel's TAI - UTC in seconds (adjtimex); 0 where no time service set it.
    std::function<long()> kernelOffset = KernelTaiOffset;
    // The IERS list as tzdata ships it: NTP-epoch seconds and TAI - UTC, an "#@" line with its expiry.
    std::string leapSecondsList = "/usr/share/zoneinfo/leap-seconds.list";

    CHRONON_API static long KernelTaiOffset();
};

// The leap-second list's offset in force at `utc`, and when the list expires (NTP-epoch seconds, none
// when it has no expiry line). Nothing when the file cannot be read or holds no offset.
struct LeapSecondOffset {
    std::chrono::seconds offset;
    std::optional<std::chrono::system_clock::time_point> expires;
};
CHRONON_API std::optional<LeapSecondOffset> ReadLeapSecondList(const std::string& path,
                                                               std::chrono::system_clock::time_point utc);

// What CLOCK_TAI lacks at `utc`: nothing when the kernel's offset is set (CLOCK_TAI is then TAI), the
// list's offset when it is not (CLOCK_TAI then reads UTC). Anything short of a kernel offset and a
// current list is told to `warnings`.
CHRONON_API std::chrono::seconds TaiCorrection(const TaiOffsetSources& sources,
                                               std::chrono::system_clock::time_point utc, std::ostream& warnings);

namespace detail {
// The machine's correction, found (and warned about on standard error) once per process.
CHRONON_API std::chrono::seconds ProcessTaiCorrection();
}  // namespace detail

}  // namespace chronon
