/*
 * Checks what a reader sees in a FITS file while a CheckpointedTable is still appending to it. The
 * fixture makes a small file and records where its table lies; the tests append rows through the
 * class under test and read them back through a separate cfitsio handle. Number and payload follow
 * from the row's index alone, so the expected contents can be worked out again at any point. One
 * test follows the rows through moves of the payloads, the other through the checkpoint policy.
 */
#include "checkpointedTable.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/endian/conversion.hpp>
#include <CCfits/CCfits>
#include <fitsio.h>

#include <zorix/testSupport/files.hpp>

namespace {

using namespace zorix::extractor;
using Bytes = std::vector<unsigned char>;

// A file holding an image and, after it, an empty table of a 32-bit column and a variable-length byte
// column, handed to a CheckpointedTable as the generic camera hands its table.
class CheckpointedTableTest : public testing::Test {
protected:
    void SetUp() override { MakeFile(); }

    void MakeFile() {
        // The policy test calls this once for each case, and each needs a table without rows.
        std::filesystem::remove(path());
        {
            // The block ends the life of this object, which closes the file before a
            // CheckpointedTable opens it.
            CCfits::FITS file(path(), CCfits::Write);
            std::vector<long> axes{3};
            file.addImage("BEFORE", BYTE_IMG, axes);
            file.addTable("ROWS", 0, {"Number", "Payload"}, {"1J", "1PB"}, {"", ""}, CCfits::BinaryTbl, 1)
                ->makeThisCurrent();
            int status = 0;
            LONGLONG headerStart = 0;
            LONGLONG dataStart = 0;
            LONGLONG dataEnd = 0;
            // Gives the byte addresses of the current HDU, which is why the new table is made
            // current first.
            fits_get_hduaddrll(file.fitsPointer(), &headerStart, &dataStart, &dataEnd, &status);
            ASSERT_EQ(status, 0);
            location.headerStart = headerStart;
            location.dataStart = dataStart;
        }
        // The 4 bytes of the 1J number and the 8 bytes of the 1PB descriptor, which is two 32-bit
        // integers: length and offset.
        location.rowWidth = 12;
    }

    std::string path() const { return (directory / "table.fits").string(); }

    // Lengths run through 0, 50 and so on up to 300, so every seventh row, from row 0 on, is
    // empty. Row 10 has 3 * 50 = 150 bytes of value 10. Neighbouring rows differ in length and
    // content, so a payload read from the wrong place shows up.
    static Bytes Payload(std::uint32_t row) { return Bytes(row % 7 * 50, static_cast<unsigned char>(row)); }

    static void Append(CheckpointedTable& table, std::uint32_t row) {
        // FITS stores integers with the high byte first. Only the number is passed as fixed bytes;
        // the payload's descriptor is not the caller's concern.
        unsigned char number[4];
        boost::endian::store_big_u32(number, row);
        table.Append(number, Payload(row));
    }

    // What a reader finds in the file now: every row's number and payload.
    std::vector<std::pair<std::int32_t, Bytes>> ReadBack() const {
        std::vector<std::pair<std::int32_t, Bytes>> rows;
        // The cfitsio calls that read do nothing once status is set, so a single check at the end
        // covers them.
        int status = 0;
        fitsfile* file = nullptr;
        // The suffix opens the file at the extension named ROWS. A new handle for each call reads
        // what the file holds at that moment.
        fits_open_file(&file, (path() + "[ROWS]").c_str(), READONLY, &status);
        long count = 0;
        fits_get_num_rows(file, &count, &status);
        for (long row = 1; row <= count && status == 0; ++row) {
            std::int32_t number = 0;
            long length = 0;
            long offset = 0;
            fits_read_col(file, TINT, 1, row, 1, 1, nullptr, &number, nullptr, &status);
            fits_read_descript(file, 2, row, &length, &offset, &status);
            Bytes payload(static_cast<std::size_t>(length));
            if (length > 0) {
                fits_read_col(file, TBYTE, 2, row, 1, length, nullptr, payload.data(), nullptr, &status);
            }
            rows.emplace_back(number, payload);
        }
        fits_close_file(file, &status);
        // EXPECT, as gtest's ASSERT macros return without a value and do not compile in a function
        // that returns one.
        EXPECT_EQ(status, 0);
        return rows;
    }

    // The file holds the first `rows` rows, each with its own payload.
    void ExpectRows(std::size_t rows) const {
        const auto read = ReadBack();
        // Has to come first: it leaves the function on a mismatch, before the loop could index
        // beyond the rows read.
        ASSERT_EQ(read.size(), rows);
        for (std::uint32_t row = 0; row < rows; ++row) {
            ASSERT_EQ(read[row].first, static_cast<std::int32_t>(row));
            // Compared inside ASSERT_TRUE so that a failure names the row instead of printing up
            // to 300 bytes of each payload.
            ASSERT_TRUE(read[row].second == Payload(row)) << "payload of row " << row;
        }
    }

    zorix::testSupport::ScratchDirectory directory;
    TableLocation location;
};

TEST_F(CheckpointedTableTest, ReadersFindTheRowsOfTheLastCheckpointWhileThePayloadsMove) {
    // Room for a few rows only: the payloads move further off several times, each time with a checkpoint.
    CheckpointedTable table(path(), location, 600, {.interval = std::chrono::hours(1), .rows = 1'000'000});
    ExpectRows(0);
    for (std::uint32_t row = 0; row < 10; ++row) {
        Append(table, row);
    }
    // Neither an hour nor a million rows is reached in this test, so the appended rows stay unseen
    // until the explicit checkpoint.
    ExpectRows(0);
    table.Checkpoint();
    ExpectRows(10);
    std::size_t readable = 10;
    for (std::uint32_t row = 10; row < 500; ++row) {
        Append(table, row);
        // The number of readable rows may stand still or jump ahead, but must not fall. Checking
        // the contents after every append also covers the moments just after a move.
        const std::size_t now = ReadBack().size();
        EXPECT_GE(now, readable);
        readable = now;
        ExpectRows(readable);
    }
    // With the policy never due, only a move can have made more rows readable. Without one, the
    // loop would have tested nothing of interest.
    EXPECT_GT(readable, 10u) << "the payloads never moved";
    table.Checkpoint();
    ExpectRows(500);
    table.Finish();
    ExpectRows(500);
    // A FITS file consists of whole blocks of 2880 bytes, so Finish has to leave the last one
    // filled up.
    EXPECT_EQ(std::filesystem::file_size(path()) % 2880, 0u);

    CCfits::FITS file(path(), CCfits::Read);
    EXPECT_EQ(file.extension().size(), 2u) << "the image before the table is kept";
}

TEST_F(CheckpointedTableTest, ACheckpointIsMadeWhenItsTimeOrItsRowsAreDue) {
    struct Case {
        const char* name;
        CheckpointPolicy policy;
        std::size_t rowsReadable;  // after 25 rows
    };
    // With a checkpoint every 10 rows, the 10th and the 20th row bring one and the last 5 stay
    // unseen. An interval of 0 is due at every append, so all 25 are readable.
    const Case cases[] = {
        {"every 10 rows", {.interval = std::chrono::hours(1), .rows = 10}, 20},
        {"at once", {.interval = std::chrono::milliseconds(0), .rows = 1'000'000}, 25},
        {"neither due", {.interval = std::chrono::hours(1), .rows = 1'000'000}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFile();
        // The 25 payloads come to 3450 bytes, far below this room, so no move adds a checkpoint of
        // its own. The rows are counted while the table is still open, before its end could change
        // the file.
        CheckpointedTable table(path(), location, 1 << 20, c.policy);
        for (std::uint32_t row = 0; row < 25; ++row) {
            Append(table, row);
        }
        ExpectRows(c.rowsReadable);
    }
}

}  // namespace
