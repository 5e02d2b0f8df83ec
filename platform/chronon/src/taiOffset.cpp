/*
 * Finds the seconds to add to CLOCK_TAI so that it reads TAI. The kernel is asked first, and the
 * leap-second file is read only when the kernel reports 0. Sources, time and warning stream are
 * passed in, except in ProcessTaiCorrection, which applies the machine's own and keeps the result
 * for the process.
 */
#include <chronon/taiOffset.hpp>

#include <sys/timex.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

namespace chronon {
namespace {

// Seconds from the NTP epoch (1900-01-01) to the Unix epoch (1970-01-01).
constexpr std::int64_t ntpToUnix = 2'208'988'800;

// For example 2'272'060'800 becomes 63'072'000 s after the Unix epoch, which is 1972-01-01.
std::chrono::system_clock::time_point FromNtp(std::int64_t ntpSeconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(ntpSeconds - ntpToUnix));
}

std::string DateOf(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

}  // namespace

long TaiOffsetSources::KernelTaiOffset() {
    // Zeroed, so modes is 0 and adjtimex only reads, which needs no privilege.
    timex kernelTime{};
    // Positive results are clock states, not errors. A failure gives 0 like an unset offset, so
    // the caller turns to the list.
    return ::adjtimex(&kernelTime) < 0 ? 0 : kernelTime.tai;
}

std::optional<LeapSecondOffset> ReadLeapSecondList(const std::string& path,
                                                   std::chrono::system_clock::time_point utc) {
    std::ifstream list(path);
    std::optional<LeapSecondOffset> found;
    std::optional<std::chrono::system_clock::time_point> expires;
    std::string line;
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        std::int64_t ntpSeconds = 0;
        // Must come before the test for '#', which would skip the expiry line as a comment.
        if (line.starts_with("#@")) {
            fields.ignore(2);
            if (fields >> ntpSeconds) {
                expires = FromNtp(ntpSeconds);
            }
            continue;
        }
        long offset = 0;
        if (line.starts_with('#') || !(fields >> ntpSeconds >> offset)) {
            continue;
        }
        // The entries run in time order: the last one that has begun is in force.
        if (FromNtp(ntpSeconds) <= utc) {
            found = LeapSecondOffset{std::chrono::seconds(offset), std::nullopt};
        }
    }
    // Attached at the end, so the expiry line may stand before or after the entries.
    if (found) {
        found->expires = expires;
    }
    return found;
}

std::chrono::seconds TaiCorrection(const TaiOffsetSources& sources, std::chrono::system_clock::time_point utc,
                                   std::ostream& warnings) {
    // CLOCK_TAI already contains a nonzero kernel offset; adding the list's would count it twice.
    if (sources.kernelOffset() != 0) {
        return std::chrono::seconds(0);
    }
    const std::optional<LeapSecondOffset> listed = ReadLeapSecondList(sources.leapSecondsList, utc);
    if (!listed) {
        warnings << "Warning: the kernel's TAI offset is not set and " << sources.leapSecondsList
                 << " holds no leap-second offset: TAI times are UTC times, some 37 s early. Install tzdata, or "
                    "let a time service (chrony, ntpd, ptp4l) set the kernel's offset.\n";
        return std::chrono::seconds(0);
    }
    warnings << "Warning: the kernel's TAI offset is not set; TAI times add the " << listed->offset.count()
             << " s of " << sources.leapSecondsList << " to the system clock.";
    // An expired list is still used, with the warning extended.
    if (listed->expires && *listed->expires < utc) {
        warnings << " The list expired on " << DateOf(*listed->expires)
                 << ": update tzdata, as a leap second since then would be missing.";
    }
    warnings << '\n';
    return listed->offset;
}

namespace detail {

std::chrono::seconds ProcessTaiCorrection() {
    // Initialised by the first call, once even when threads race, so the warning is not repeated.
    static const std::chrono::seconds correction =
        TaiCorrection(TaiOffsetSources{}, std::chrono::system_clock::now(), std::cerr);
    return correction;
}

}  // namespace detail
}  // namespace chronon
