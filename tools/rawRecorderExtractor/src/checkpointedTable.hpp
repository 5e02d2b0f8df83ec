// A FITS binary table written straight into its file as its rows come, its header brought up to date at
// regular checkpoints, so that the rows written until the last one stay readable whatever becomes of
// the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "coarseClock.hpp"

namespace zorix::extractor {

// The table: the last HDU of its file, created with no rows, whose last column holds a variable-length
// array of bytes ("1PB").
struct TableLocation {
    std::int64_t headerStart = 0;  // byte offsets in the file
    std::int64_t dataStart = 0;
    std::size_t rowWidth = 0;  // NAXIS1
};

// When a checkpoint is due: after this much time or this many rows since the last one.
struct CheckpointPolicy {
    std::chrono::milliseconds interval{2000};
    std::uint64_t rows = 1 << 20;
};

// While rows come, the payloads (the heap) lie at a distance from the rows, and each checkpoint writes a
// header that says so (THEAP); the room between them grows when needed, the payloads being copied
// further first. Finish moves the payloads next to the rows and writes the header cfitsio would write
// for the same rows. At every moment the header on disk describes data that is on disk: a checkpoint
// syncs the data before it writes the header, and nothing a header describes is written over.
class CheckpointedTable {
public:
    // Takes the table over; `expectedBytes` is what its rows and payloads probably need at most, room
    // left for them up front. Throws std::runtime_error when the file cannot be opened or its header
    // has no room for THEAP.
    CheckpointedTable(const std::string& path, const TableLocation& location, std::uint64_t expectedBytes,
                      const CheckpointPolicy& policy = {});
    ~CheckpointedTable();

    CheckpointedTable(const CheckpointedTable&) = delete;
    CheckpointedTable& operator=(const CheckpointedTable&) = delete;

    // Adds a row: `columns` are its bytes up to the last column, `payload` that column's array. Makes
    // a checkpoint when one is due. Throws std::runtime_error when the file cannot be written, or when
    // the payloads grow beyond the 4 GiB that the column's descriptors can address.
    void Append(std::span<const unsigned char> columns, std::span<const unsigned char> payload);
    // Brings the header on disk up to date with every row appended.
    void Checkpoint();
    // Gives the table its final form. After a failure, here or before, the file keeps the last
    // checkpoint's header and this does nothing more.
    void Finish();

    // Before the first row: room for this many bytes of rows and payloads, in place of the constructor's.
    void Reserve(std::uint64_t expectedBytes);

    std::uint64_t Rows() const { return rows; }
    const std::string& Path() const { return path; }

private:
    using Card = std::string;  // 80 characters

    void ReadHeader();
    void Grow(std::uint64_t needed);
    void FlushRows();
    void FlushPayloads();
    void Sync();
    void WriteHeader(const std::vector<Card>& cards);
    std::vector<Card> CheckpointHeader() const;
    std::vector<Card> FinalHeader() const;
    void WriteAt(std::int64_t offset, std::span<const unsigned char> bytes);
    void Copy(std::int64_t from, std::int64_t to, std::uint64_t count);
    void Extend(std::int64_t size);
    [[noreturn]] void Fail(const std::string& what) const;
    template <typename Step>
    void Guarded(Step step);

    const std::string path;
    const TableLocation location;
    const CheckpointPolicy policy;
    int descriptor = -1;
    std::vector<Card> header;  // as created, END and the blank cards after it included
    std::size_t naxis2Card = 0, pcountCard = 0, payloadFormCard = 0, endCard = 0;

    std::uint64_t rows = 0;
    std::uint64_t rowsOnDisk = 0;
    std::uint64_t heapStart = 0;  // from the start of the data
    std::uint64_t heapBytes = 0;
    std::uint64_t heapOnDisk = 0;
    std::uint64_t largestPayload = 0;
    std::int64_t fileEnd = 0;
    std::vector<unsigned char> pendingRows;
    std::vector<unsigned char> pendingPayloads;

    std::uint64_t rowsAtCheckpoint = 0;
    CoarseClock::time_point nextCheckpoint;
    bool failed = false;
    bool finished = false;
};

}  // namespace zorix::extractor
