/*
 * Writes header cards through CFITSIO that record how a file was made and when its data was taken.
 * Each writer passes one status through all its calls and checks it at the end, because CFITSIO
 * calls do nothing once the status holds an error, so the first error is the one reported.
 */
#include "provenance.hpp"

#include <chrono>

#include <fmt/format.h>

#include "fitsConverterIf.hpp"

namespace zorix::extractor {

void WriteProvenance(fitsfile* file, const Provenance& provenance) {
    int status = 0;
    fits_write_date(file, &status);
    fits_update_key_str(file, "CREATOR", provenance.creator.c_str(), "Program that wrote this file", &status);
    for (const std::string& input : provenance.inputs) {
        fits_write_history(file, fmt::format("Input capture: {}", input).c_str(), &status);
    }
    fits_write_history(file, fmt::format("Options: {}", provenance.options).c_str(), &status);
    ThrowOnFitsError(status);
}

void WriteObservationTime(fitsfile* file, std::int64_t taiNanoseconds) {
    int status = 0;
    fits_update_key_str(file, "DATE-OBS", TaiCalendarDate(taiNanoseconds).c_str(), "Time of the sample's first frame",
                        &status);
    fits_update_key_str(file, "TIMESYS", "TAI", "Time scale of DATE-OBS", &status);
    ThrowOnFitsError(status);
}

std::string TaiCalendarDate(std::int64_t taiNanoseconds) {
    using namespace std::chrono;
    const nanoseconds since(taiNanoseconds);
    // Rounding down, not towards zero, keeps the time of day from going negative before 1970: -1
    // ns falls on 1969-12-31, and the remainder is 23:59:59.999999999. The system clock type only
    // lends its calendar here; no leap seconds are applied.
    const sys_days day = floor<days>(sys_time<nanoseconds>(since));
    const year_month_day date(day);
    const hh_mm_ss<nanoseconds> time(since - day.time_since_epoch());
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

}  // namespace zorix::extractor
