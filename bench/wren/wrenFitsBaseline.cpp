// wrenFitsBaseline: writes wren-sized images with the plain cfitsio calls and nothing else, the yardstick
// for the extractor's wren camera. The pixels follow the capture writer's formula; no capture is read.
//
// Usage: wrenFitsBaseline single|split OUTPUT_DIRECTORY SAMPLES
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fitsio.h>

namespace {

constexpr long width = 840;
constexpr long height = 800;

// Ends the process with cfitsio's text for a nonzero status. cfitsio calls do nothing once the
// status they are given is nonzero, so a caller can chain several calls and check once: the first
// error survives.
void Check(int status, const char* what) {
    if (status != 0) {
        char text[FLEN_STATUS] = {};
        fits_get_errstatus(status, text);
        std::fprintf(stderr, "Error: %s: %s\n", what, text);
        std::exit(1);
    }
}

void WriteImage(fitsfile* file, std::vector<std::int16_t>& pixels, const std::string& extensionName) {
    // cfitsio takes the fastest-varying axis first, so a row is 840 pixels long.
    long axes[] = {width, height};
    int status = 0;
    fits_create_img(file, SHORT_IMG, 2, axes, &status);
    if (!extensionName.empty()) {
        fits_write_key_str(file, "EXTNAME", extensionName.c_str(), nullptr, &status);
    }
    // Element numbers in cfitsio start at 1, not 0.
    fits_write_img(file, TSHORT, 1, static_cast<LONGLONG>(pixels.size()), pixels.data(), &status);
    // Comes last because the checksums cover the header keywords and pixels written before it.
    fits_write_chksum(file, &status);
    Check(status, "writing an image");
}

fitsfile* Create(const std::string& name) {
    fitsfile* file = nullptr;
    int status = 0;
    // The leading "!" makes cfitsio overwrite an existing file; without it a second run into the
    // same directory would fail.
    fits_create_file(&file, ("!" + name).c_str(), &status);
    Check(status, name.c_str());
    return file;
}

// Closing flushes what cfitsio still buffers, so a write error may surface only here.
void Close(fitsfile* file) {
    int status = 0;
    fits_close_file(file, &status);
    Check(status, "closing a file");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[1]) != "single" && std::string(argv[1]) != "split")) {
        std::fprintf(stderr, "Usage: %s single|split OUTPUT_DIRECTORY SAMPLES\n", argv[0]);
        return 2;
    }
    const bool split = std::string(argv[1]) == "split";
    const std::string directory = argv[2];
    const long samples = std::atol(argv[3]);

    std::vector<std::int16_t> pixels(width * height);
    fitsfile* single = split ? nullptr : Create(directory + "/data.fits");
    if (single != nullptr) {
        // An empty primary header makes each sample an extension, which can carry an EXTNAME. In
        // split mode the image is itself the primary one and gets no name.
        long noAxes[] = {0};
        int status = 0;
        fits_create_img(single, SHORT_IMG, 0, noAxes, &status);
        Check(status, "writing the primary header");
    }
    for (long sample = 0; sample < samples; ++sample) {
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // The sum wraps modulo 65536 and is then taken as signed: sample 1, pixel 1000 gives
            // 7919 + 31000 = 38919, stored as -26617.
            pixels[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(sample * 7919 + i * 31));
        }
        if (split) {
            fitsfile* file = Create(directory + "/sample_" + std::to_string(sample) + ".fits");
            WriteImage(file, pixels, "");
            Close(file);
        } else {
            WriteImage(single, pixels, "SAMPLE " + std::to_string(sample));
        }
    }
    if (single != nullptr) {
        Close(single);
    }
    return 0;
}
