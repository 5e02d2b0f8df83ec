/*
 * Queues rows and their variable-length payloads in memory and writes them to two regions of one
 * file: rows from the start of the data, payloads from heapStart. Append fills the queues, flushes
 * them in batches, calls Grow when the space below heapStart would run out and Checkpoint when one
 * is due. Each header is rebuilt from the cards read at construction, with a few of them replaced.
 * Finish closes the gap between the two regions. An exception in any of these steps sets a flag
 * that turns later Checkpoint and Finish calls into no-ops, so they leave the header alone.
 */
#include "checkpointedTable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <boost/endian/conversion.hpp>
#include <fitsio.h>
#include <fmt/format.h>

namespace zorix::extractor {
namespace {

constexpr std::size_t cardWidth = 80;
// FITS files are built of blocks of this size, which hold 36 header cards each, so the data is
// padded to a multiple of it.
constexpr std::uint64_t blockBytes = 2880;
constexpr std::size_t descriptorWidth = 8;  // element count and heap offset, 32 bits each
constexpr std::size_t rowsPerWrite = 1024;
constexpr std::size_t payloadBytesPerWrite = 1 << 20;
constexpr std::size_t copyChunk = 1 << 20;

// 0 stays 0, 2880 stays 2880 and 2881 becomes 5760.
std::uint64_t RoundUpToBlock(std::uint64_t bytes) { return (bytes + blockBytes - 1) / blockBytes * blockBytes; }

std::string KeywordOf(const std::string& card) {
    // A card with neither a blank nor an equals sign gives npos here, which the limit of 8, the
    // length of the longest standard keyword, cuts down.
    const std::size_t end = card.find_first_of(" =");
    return card.substr(0, std::min<std::size_t>(end, 8));
}

std::size_t FindCard(const std::vector<std::string>& cards, const std::string& keyword, const std::string& path) {
    const auto card = std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return KeywordOf(c) == keyword; });
    if (card == cards.end()) {
        throw std::runtime_error(fmt::format("the table header in {} has no {} keyword", path, keyword));
    }
    return static_cast<std::size_t>(card - cards.begin());
}

// The value (as written, quotes included) and the comment of a card.
std::pair<std::string, std::string> ValueAndComment(std::string card) {
    char value[FLEN_VALUE] = {};
    char comment[FLEN_COMMENT] = {};
    int status = 0;
    fits_parse_value(card.data(), value, comment, &status);
    return {value, comment};
}

// A card as cfitsio makes it, padded to its full width.
std::string MakeCard(const std::string& keyword, const std::string& value, const std::string& comment) {
    char card[FLEN_CARD] = {};
    int status = 0;
    ffmkky(keyword.c_str(), const_cast<char*>(value.c_str()), comment.c_str(), card, &status);
    std::string padded(card);
    padded.resize(cardWidth, ' ');
    return padded;
}

// The keyword and the comment are carried over from the old card; a string value must come with
// its quotes.
std::string WithValue(const std::string& card, const std::string& value) {
    return MakeCard(KeywordOf(card), value, ValueAndComment(card).second);
}

}  // namespace

CheckpointedTable::CheckpointedTable(const std::string& path, const TableLocation& location,
                                     std::uint64_t expectedBytes, const CheckpointPolicy& policy)
    : path(path), location(location), policy(policy) {
    descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        Fail("open");
    }
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    try {
        ReadHeader();
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    // The table has no rows yet, so the file is taken to end where its data will begin.
    fileEnd = location.dataStart;
    Reserve(expectedBytes);
    nextCheckpoint = CoarseClock::now() + policy.interval;
}

// Writes nothing: rows still queued are dropped unless Checkpoint or Finish has run before.
CheckpointedTable::~CheckpointedTable() { ::close(descriptor); }

void CheckpointedTable::ReadHeader() {
    std::string bytes(static_cast<std::size_t>(location.dataStart - location.headerStart), ' ');
    if (::pread(descriptor, bytes.data(), bytes.size(), location.headerStart) != static_cast<ssize_t>(bytes.size())) {
        Fail("read the table header of");
    }
    for (std::size_t at = 0; at + cardWidth <= bytes.size(); at += cardWidth) {
        header.push_back(bytes.substr(at, cardWidth));
    }
    // The card indexes stay valid for the object's whole life, because both header builders change
    // copies and leave `header` as it was read.
    naxis2Card = FindCard(header, "NAXIS2", path);
    pcountCard = FindCard(header, "PCOUNT", path);
    // The payload column is the last one, so the column count is also its number: a TFIELDS of 5
    // leads to TFORM5.
    const std::string fields = ValueAndComment(header[FindCard(header, "TFIELDS", path)]).first;
    payloadFormCard = FindCard(header, "TFORM" + fields, path);
    endCard = FindCard(header, "END", path);
    // A checkpoint puts THEAP in the place of END and moves END one card on. The header cannot get
    // longer for that, since the data follows directly after it.
    if (endCard + 1 >= header.size()) {
        throw std::runtime_error(fmt::format("the table header in {} has no room for the THEAP keyword", path));
    }
}

void CheckpointedTable::Reserve(std::uint64_t expectedBytes) {
    // Only while there are no rows can heapStart change without moving payloads; after that, Grow
    // has to do it. An estimate of 10000 bytes gives 11520, and 0 still gives one block.
    if (rows == 0) {
        heapStart = RoundUpToBlock(std::max<std::uint64_t>(expectedBytes, blockBytes));
    }
}

template <typename Step>
void CheckpointedTable::Guarded(Step step) {
    try {
        step();
    } catch (...) {
        // Set before the exception travels on, so that a caller who catches it and then calls
        // Finish does not replace the last checkpoint's header.
        failed = true;
        throw;
    }
}

void CheckpointedTable::Append(std::span<const unsigned char> columns, std::span<const unsigned char> payload) {
    Guarded([&] {
        // Offsets into the heap are stored in 32 bits, so the heap may reach 4294967295 bytes at
        // most. The test comes before the row is queued or counted.
        if (heapBytes + payload.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw std::runtime_error(fmt::format(
                "the payloads of the table in {} exceed the 4 GiB its variable-length column can address: convert "
                "the capture in parts (editcap -c splits it) into separate output directories",
                path));
        }
        // The heap size counts here although the payloads lie beyond heapStart, because Finish
        // needs rows and payloads together to fit below it. With 99 rows of 40 bytes, 5000 heap
        // bytes and a new payload of 100, 9100 bytes are needed; a heapStart of 8640 is then too
        // low.
        const std::uint64_t needed = (rows + 1) * location.rowWidth + heapBytes + payload.size();
        if (needed > heapStart) {
            Grow(needed);
        }
        // `columns` must be rowWidth - 8 bytes long: with the descriptor added it makes one full
        // row, and FlushRows counts rows by dividing by that width.
        pendingRows.insert(pendingRows.end(), columns.begin(), columns.end());
        unsigned char arrayDescriptor[descriptorWidth];
        // FITS numbers are big-endian. The offset counts from the start of the heap, not of the
        // file, so Grow and Finish can move the heap without touching any row.
        boost::endian::store_big_u32(arrayDescriptor, static_cast<std::uint32_t>(payload.size()));
        boost::endian::store_big_u32(arrayDescriptor + 4, payload.empty() ? 0 : static_cast<std::uint32_t>(heapBytes));
        pendingRows.insert(pendingRows.end(), std::begin(arrayDescriptor), std::end(arrayDescriptor));
        pendingPayloads.insert(pendingPayloads.end(), payload.begin(), payload.end());
        // Counts queued payloads too, and is raised only now because the descriptor above needed
        // the old value as its offset.
        heapBytes += payload.size();
        largestPayload = std::max<std::uint64_t>(largestPayload, payload.size());
        ++rows;

        if (pendingRows.size() >= rowsPerWrite * location.rowWidth) {
            FlushRows();
        }
        if (pendingPayloads.size() >= payloadBytesPerWrite) {
            FlushPayloads();
        }
        if (rows - rowsAtCheckpoint >= policy.rows || CoarseClock::now() >= nextCheckpoint) {
            Checkpoint();
        }
    });
}

void CheckpointedTable::Checkpoint() {
    if (failed || finished) {
        return;
    }
    Guarded([&] {
        FlushRows();
        FlushPayloads();
        // Readers expect the data unit the header describes to lie within the file, padding included.
        Extend(location.dataStart + static_cast<std::int64_t>(RoundUpToBlock(heapStart + heapBytes)));
        // The sync has to stand between data and header: otherwise the system could store the new
        // header first, and a crash would leave it describing rows that never reached the disk.
        Sync();
        WriteHeader(CheckpointHeader());
        rowsAtCheckpoint = rows;
        nextCheckpoint = CoarseClock::now() + policy.interval;
    });
}

// The rows and payloads fill [0, rows x width) and [heapStart, heapStart + heapBytes) of the data, and
// always fit in [0, heapStart). So the final place of the payloads, right after the rows, never overlaps
// the place the last checkpoint's header gives them, and a copy there destroys nothing it describes.
void CheckpointedTable::Finish() {
    if (failed || finished) {
        return;
    }
    Guarded([&] {
        FlushRows();
        FlushPayloads();
        const std::uint64_t rowBytes = rows * location.rowWidth;
        const std::uint64_t dataBytes = rowBytes + heapBytes;
        Copy(location.dataStart + static_cast<std::int64_t>(heapStart),
             location.dataStart + static_cast<std::int64_t>(rowBytes), heapBytes);
        // 9000 bytes of data get 2520 zeros to reach 11520; data that already ends on a block
        // boundary gets none.
        const std::vector<unsigned char> fill(RoundUpToBlock(dataBytes) - dataBytes, 0);
        WriteAt(location.dataStart + static_cast<std::int64_t>(dataBytes), fill);
        WriteHeader(FinalHeader());
        // The old payload area is cut off only after the header has stopped pointing to it.
        if (::ftruncate(descriptor, location.dataStart + static_cast<std::int64_t>(RoundUpToBlock(dataBytes))) != 0) {
            Fail("shorten");
        }
        finished = true;
    });
}

// Copies the payloads to a place beyond both their current one and the room the rows need, and makes
// the header point there. The old place becomes room for rows.
void CheckpointedTable::Grow(std::uint64_t needed) {
    // Copy works on the file, so payloads still in the queue must first be written to the old
    // place.
    FlushRows();
    FlushPayloads();
    // `needed` exceeds heapStart and is no smaller than heapBytes, so twice its value lies past
    // the end of the old heap. 9100 bytes needed give 18200, rounded up to 20160.
    const std::uint64_t newStart = RoundUpToBlock(2 * needed);
    Copy(location.dataStart + static_cast<std::int64_t>(heapStart), location.dataStart + static_cast<std::int64_t>(newStart),
         heapBytes);
    heapStart = newStart;
    // Must happen before any new row is written, since rows may now go where the previous header
    // still places the payloads.
    Checkpoint();
}

void CheckpointedTable::FlushRows() {
    WriteAt(location.dataStart + static_cast<std::int64_t>(rowsOnDisk * location.rowWidth), pendingRows);
    // The counter moves only after the write has succeeded, and is the position of the next batch.
    rowsOnDisk += pendingRows.size() / location.rowWidth;
    pendingRows.clear();
}

void CheckpointedTable::FlushPayloads() {
    WriteAt(location.dataStart + static_cast<std::int64_t>(heapStart + heapOnDisk), pendingPayloads);
    heapOnDisk += pendingPayloads.size();
    pendingPayloads.clear();
}

void CheckpointedTable::Sync() {
    if (::fdatasync(descriptor) != 0) {
        Fail("sync");
    }
}

void CheckpointedTable::WriteHeader(const std::vector<Card>& cards) {
    std::string bytes;
    for (const Card& card : cards) {
        bytes += card;
    }
    // The number of cards is that of the header as read, so this covers exactly the bytes up to
    // the data.
    WriteAt(location.headerStart, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

std::vector<CheckpointedTable::Card> CheckpointedTable::CheckpointHeader() const {
    std::vector<Card> cards = header;
    cards[naxis2Card] = WithValue(header[naxis2Card], std::to_string(rows));
    // PCOUNT covers the gap as well as the heap: 100 rows of 40 bytes, heapStart 20160 and 5100
    // heap bytes give 20160 - 4000 + 5100 = 21260.
    cards[pcountCard] = WithValue(header[pcountCard], std::to_string(heapStart - rows * location.rowWidth + heapBytes));
    cards[endCard] = MakeCard("THEAP", std::to_string(heapStart), "byte offset of the heap while rows are added");
    cards[endCard + 1] = header[endCard];
    return cards;
}

// NAXIS2, PCOUNT and the longest array in the variable-length column's TFORM, as cfitsio writes them when
// it closes the table.
std::vector<CheckpointedTable::Card> CheckpointedTable::FinalHeader() const {
    // Starting from the original cards also drops THEAP; without it, readers look for the heap
    // right after the rows.
    std::vector<Card> cards = header;
    cards[naxis2Card] = WithValue(header[naxis2Card], std::to_string(rows));
    cards[pcountCard] = WithValue(header[pcountCard], std::to_string(heapBytes));
    if (heapBytes > 0) {
        std::string form = ValueAndComment(header[payloadFormCard]).first;
        // Takes the bare format out of the quotes, without padding or an earlier length: '1PB
        // ' gives 1PB, and a longest payload of 1500 then makes it 1PB(1500).
        form = form.substr(1, form.find_first_of(" ('", 1) - 1);
        form = fmt::format("'{}({})", form, largestPayload);
        // Nine characters with the opening quote: FITS pads short strings to at least eight inside
        // the quotes.
        form.resize(std::max<std::size_t>(form.size(), 9), ' ');
        cards[payloadFormCard] = WithValue(header[payloadFormCard], form + "'");
    }
    return cards;
}

void CheckpointedTable::WriteAt(std::int64_t offset, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(descriptor, bytes.data(), bytes.size(), offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A short write just goes round again with the rest, while a write of zero bytes counts as
        // a failure, which keeps the loop from spinning.
        if (written <= 0) {
            Fail("write");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        offset += written;
    }
    fileEnd = std::max(fileEnd, offset);
}

// The two ranges never overlap.
void CheckpointedTable::Copy(std::int64_t from, std::int64_t to, std::uint64_t count) {
    if (from == to) {
        return;
    }
    while (count > 0) {
        // With explicit offsets the call neither uses nor moves the descriptor's own position.
        loff_t in = from;
        loff_t out = to;
        const ssize_t copied = ::copy_file_range(descriptor, &in, descriptor, &out, count, 0);
        if (copied > 0) {
            from += copied;
            to += copied;
            count -= static_cast<std::uint64_t>(copied);
            continue;
        }
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        // The listed errors, and a result of 0, fall through to the buffered copy, which moves one
        // chunk before the kernel copy is tried again.
        if (copied < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            Fail("copy within");
        }
        // File systems that cannot copy within a file in the kernel: through a buffer.
        std::vector<unsigned char> buffer(std::min<std::uint64_t>(count, copyChunk));
        const ssize_t got = ::pread(descriptor, buffer.data(), buffer.size(), from);
        if (got <= 0) {
            Fail("read back");
        }
        WriteAt(to, {buffer.data(), static_cast<std::size_t>(got)});
        from += got;
        to += got;
        count -= static_cast<std::uint64_t>(got);
    }
    // Kernel copies bypass WriteAt, so the new end is recorded here.
    fileEnd = std::max(fileEnd, to);
}

void CheckpointedTable::Extend(std::int64_t size) {
    // Never shortens the file; the bytes added read as zeros.
    if (size > fileEnd) {
        if (::ftruncate(descriptor, size) != 0) {
            Fail("extend");
        }
        fileEnd = size;
    }
}

// Reports errno, so it must be called before another call can change it.
void CheckpointedTable::Fail(const std::string& what) const {
    throw std::runtime_error(fmt::format("cannot {} {}: {}", what, path, std::strerror(errno)));
}

}  // namespace zorix::extractor
