// Writes the generic camera's table for N synthetic packets with plain cfitsio calls in column blocks,
// without reading any capture: the floor the extractor is measured against.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fitsio.h>

namespace {

// Also the length of every column buffer, so the count passed to a column write must not exceed
// it.
constexpr long rowsPerBlock = 1024;
constexpr long payloadBytes = 64;

// cfitsio calls return at once when status is already positive, so one check after a run of calls
// still reports the first failure.
void Check(int status) {
    if (status != 0) {
        fits_report_error(stderr, status);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.fits PACKETS\n", argv[0]);
        return 2;
    }
    // The leading "!" makes cfitsio overwrite an existing file instead of failing.
    const std::string output = std::string("!") + argv[1];
    const long rows = std::atol(argv[2]);

    int status = 0;
    fitsfile* file = nullptr;
    fits_create_file(&file, output.c_str(), &status);
    // A binary table can only be an extension, so an empty primary array with no axes comes first.
    fits_create_img(file, BYTE_IMG, 0, nullptr, &status);
    const char* names[] = {"TORVA Topic", "TORVA Component", "TORVA Application Tag", "Sample ID", "Frame ID",
                           "Frame Count", "Simulated",       "Little endian",         "Status",    "Payload"};
    // Matched by position with names and units, ten entries each; "1PB" is a variable-length byte
    // array, stored in the table's heap.
    const char* forms[] = {"1J", "1I", "1I", "1J", "1I", "1I", "1L", "1L", "1J", "1PB"};
    const char* units[] = {"", "", "", "", "", "", "", "", "", ""};
    fits_create_tbl(file, BINARY_TBL, rows, 10, const_cast<char**>(names), const_cast<char**>(forms),
                    const_cast<char**>(units), "RAW_PACKET_DATA", &status);
    Check(status);

    // Constant columns are filled once here; only sampleId and frameId change per block.
    std::vector<int> topic(rowsPerBlock, 1), sampleId(rowsPerBlock), packetStatus(rowsPerBlock, 0);
    std::vector<short> component(rowsPerBlock, 2), tag(rowsPerBlock, 3), frameId(rowsPerBlock), frameCount(rowsPerBlock, 1);
    std::vector<char> flags(rowsPerBlock, 0);
    std::vector<unsigned char> payload(payloadBytes);
    for (long first = 0; first < rows; first += rowsPerBlock) {
        // The last block may be short: 2500 rows give 1024, 1024 and 452.
        const long count = std::min(rowsPerBlock, rows - first);
        for (long i = 0; i < count; ++i) {
            sampleId[i] = static_cast<int>(first + i);
            // Narrowed to 16 bits, so row 32768 is stored as -32768.
            frameId[i] = static_cast<short>(first + i);
        }
        // cfitsio counts rows from 1, hence first + 1.
        fits_write_col(file, TINT, 1, first + 1, 1, count, topic.data(), &status);
        fits_write_col(file, TSHORT, 2, first + 1, 1, count, component.data(), &status);
        fits_write_col(file, TSHORT, 3, first + 1, 1, count, tag.data(), &status);
        fits_write_col(file, TINT, 4, first + 1, 1, count, sampleId.data(), &status);
        fits_write_col(file, TSHORT, 5, first + 1, 1, count, frameId.data(), &status);
        fits_write_col(file, TSHORT, 6, first + 1, 1, count, frameCount.data(), &status);
        fits_write_col(file, TLOGICAL, 7, first + 1, 1, count, flags.data(), &status);
        fits_write_col(file, TLOGICAL, 8, first + 1, 1, count, flags.data(), &status);
        fits_write_col(file, TINT, 9, first + 1, 1, count, packetStatus.data(), &status);
        for (long i = 0; i < count; ++i) {
            for (long j = 0; j < payloadBytes; ++j) {
                // Keeps the low eight bits: row 40, byte 5 gives 285, stored as 29.
                payload[j] = static_cast<unsigned char>((first + i) * 7 + j);
            }
            // A variable-length column takes one row per call, so the payload cannot be written as
            // a block.
            fits_write_col(file, TBYTE, 10, first + i + 1, 1, payloadBytes, payload.data(), &status);
        }
        Check(status);
    }
    fits_close_file(file, &status);
    // Closing flushes buffered data, so a write error may first appear here.
    Check(status);
    return 0;
}
