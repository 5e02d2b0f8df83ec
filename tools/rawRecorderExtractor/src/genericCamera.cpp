/*
 * Stores each packet as one row of a binary table, with the work split between cfitsio and
 * CheckpointedTable. The constructor has cfitsio create an empty table in data.fits, notes where
 * its header and data begin, closes the file and hands the path and offsets on. From then on
 * WriteData encodes the fixed columns by hand and appends them with the payload, so the column
 * forms, the byte counts and FixedColumns must agree.
 */
#include "genericCamera.hpp"

#include <array>
#include <exception>
#include <span>

#include <boost/endian/conversion.hpp>
#include <CCfits/CCfits>
#include <fitsio.h>
#include <fmt/format.h>

namespace zorix::extractor {
namespace {

const char* const tableName = "RAW_PACKET_DATA";

const std::vector<std::string> columnNames{
    "TORVA Topic", "TORVA Component", "TORVA Application Tag", "Sample ID", "Frame ID",
    "Frame Count", "Simulated",       "Little endian",         "Status",    "Payload",
};
const std::vector<std::string> columnForms{"1J", "1I", "1I", "1J", "1I", "1I", "1L", "1L", "1J", "1PB"};
// The time column, before the payload's, which stays the last one.
const char* const timeColumnName = "TAI Time";
const char* const timeColumnForm = "1K";
// The widths of the nine columns before the payload: 4 + 2 + 2 + 4 + 2 + 2 + 1 + 1 + 4, where J
// takes 4 bytes, I 2 and L 1. A change to columnForms must be matched here and in the offsets of
// FixedColumns.
constexpr std::size_t fixedBytes = 22;
constexpr std::size_t timeBytes = 8;

// Used for names and forms alike, which keeps both lists in step: of ten entries the payload moves
// from index 9 to 10 and the new entry takes 9.
template <typename List>
List WithTimeColumn(List list, const char* entry) {
    list.insert(list.end() - 1, entry);
    return list;
}

// Room for the rows and payloads of a capture whose size is not known up front.
constexpr std::uint64_t unknownInputBytes = 64 << 20;

// The columns before "Payload" as FITS stores them: big-endian, the flags as 'T' or 'F', then room for
// the time column. The 16-bit and the sample id columns are signed in FITS; the values keep their bits.
std::array<unsigned char, fixedBytes + timeBytes> FixedColumns(const PacketData& packet) {
    std::array<unsigned char, fixedBytes + timeBytes> row{};
    unsigned char* at = row.data();
    boost::endian::store_big_s32(at, packet.Topic());
    boost::endian::store_big_u16(at + 4, packet.Component());
    boost::endian::store_big_u16(at + 6, packet.ApplicationTag());
    boost::endian::store_big_u32(at + 8, packet.SampleId());
    boost::endian::store_big_u16(at + 12, packet.FrameId());
    boost::endian::store_big_u16(at + 14, packet.FrameCount());
    at[16] = packet.Simulated() ? 'T' : 'F';
    at[17] = packet.LittleEndian() ? 'T' : 'F';
    boost::endian::store_big_s32(at + 18, packet.Status());
    return row;
}

}  // namespace

GenericCamera::GenericCamera(const std::string& outputDirectory, bool splitOutput, const OutputOptions& extras)
    : FitsConverterIf(outputDirectory, splitOutput, extras), timeColumn(extras.timeColumn) {
    // In split mode the base class opens nothing, yet the table still goes into data.fits.
    if (!HasFitsHandle()) {
        Open(outputDirectory + "/data.fits");
    }
    const std::vector<std::string> names = timeColumn ? WithTimeColumn(columnNames, timeColumnName) : columnNames;
    const std::vector<std::string> forms = timeColumn ? WithTimeColumn(columnForms, timeColumnForm) : columnForms;
    std::vector<std::string> units(names.size());
    if (timeColumn) {
        units[names.size() - 2] = "ns";
    }
    const int version = NextFreeVersion(tableName);
    CCfits::Table* created = GetFitsHandle().addTable(tableName, 0, names, forms, units, CCfits::BinaryTbl, version);
    created->makeThisCurrent();
    int status = 0;
    LONGLONG headerStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    long rowWidth = 0;
    // cfitsio calls do nothing once status holds an error, so one check after both is enough.
    fits_get_hduaddrll(GetFitsHandle().fitsPointer(), &headerStart, &dataStart, &dataEnd, &status);
    fits_read_key(GetFitsHandle().fitsPointer(), TLONG, "NAXIS1", &rowWidth, nullptr, &status);
    ThrowOnFitsError(status);
    // Flushes the new header and gives up the handle before CheckpointedTable takes over the same
    // path.
    Close();
    extensionName = version > 1 ? fmt::format("{} (EXTVER {})", tableName, version) : tableName;
    table = std::make_unique<CheckpointedTable>(
        outputDirectory + "/data.fits",
        TableLocation{.headerStart = headerStart, .dataStart = dataStart, .rowWidth = static_cast<std::size_t>(rowWidth)},
        unknownInputBytes);
}

GenericCamera::~GenericCamera() {
    try {
        table->Finish();
    } catch (const std::exception& error) {
        ReportReleaseError(error.what());
    }
}

void GenericCamera::WriteData(const PacketData& packet) {
    std::array<unsigned char, fixedBytes + timeBytes> row = FixedColumns(packet);
    if (timeColumn) {
        boost::endian::store_big_s64(row.data() + fixedBytes, packet.TaiTime());
    }
    // The row is 22 bytes long, or 30 with the time column. The counters follow the append, so a
    // packet whose append throws is not counted.
    table->Append(std::span(row.data(), timeColumn ? row.size() : fixedBytes), packet.payload);
    ++stats.rows;
    ++stats.packetsWritten;
}

void GenericCamera::Finish() {
    table->Finish();
    if (outputLog) {
        outputLog(fmt::format("Wrote extension {} of {}: {} rows", extensionName, table->Path(), table->Rows()));
    }
    // Finds no file to close, since the constructor closed it already.
    FitsConverterIf::Finish();
}

}  // namespace zorix::extractor
