// Where a FITS file came from, for the astronomers who read it later: the program, the captures and the
// options of the run that wrote it, and the TAI time of each image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fitsio.h>

namespace zorix::extractor {

struct Provenance {
    std::string creator;              // program and version
    std::vector<std::string> inputs;  // the capture names, as given
    std::string options;              // the run's command line, without the program's name
};

// Into the current header (a primary one): DATE (now, UTC), CREATOR, a HISTORY card per capture and the
// options as HISTORY; text longer than a card goes on in further HISTORY cards.
void WriteProvenance(fitsfile* file, const Provenance& provenance);

// DATE-OBS and TIMESYS = 'TAI' into the current header, for TAI nanoseconds since 1970-01-01T00:00:00 TAI.
void WriteObservationTime(fitsfile* file, std::int64_t taiNanoseconds);

// "1970-01-01T00:00:00.000000000" for 0: TAI counts no leap seconds, so the calendar is plain arithmetic.
std::string TaiCalendarDate(std::int64_t taiNanoseconds);

}  // namespace zorix::extractor
