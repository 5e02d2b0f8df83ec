#include "genericCamera.hpp"

#include <algorithm>
#include <exception>

#include <fitsio.h>

namespace zorix::extractor {
namespace {

constexpr std::size_t rowsPerBlock = 8192;
const char* const tableName = "RAW_PACKET_DATA";

const std::vector<std::string> columnNames{
    "TORVA Topic", "TORVA Component", "TORVA Application Tag", "Sample ID", "Frame ID",
    "Frame Count", "Simulated",       "Little endian",         "Status",    "Payload",
};
const std::vector<std::string> columnForms{"1J", "1I", "1I", "1J", "1I", "1I", "1L", "1L", "1J", "1PB"};

}  // namespace

GenericCamera::GenericCamera(const std::string& outputDirectory, bool splitOutput)
    : FitsConverterIf(outputDirectory, splitOutput) {
    if (!HasFitsHandle()) {
        Open(outputDirectory + "/data.fits");
    }
    const std::vector<std::string> units(columnNames.size());
    table = GetFitsHandle().addTable(tableName, 0, columnNames, columnForms, units, CCfits::BinaryTbl,
                                     NextFreeVersion(tableName));
}

GenericCamera::~GenericCamera() {
    if (!HasFitsHandle()) {
        return;
    }
    try {
        FinishTable();
    } catch (const CCfits::FitsException& error) {
        ReportReleaseError(error.message().c_str());
    } catch (const std::exception& error) {
        ReportReleaseError(error.what());
    }
}

void GenericCamera::WriteData(const PacketData& packet) {
    block.Append(packet);
    ++rowCount;
    if (block.Size() == rowsPerBlock) {
        WriteBlock();
    }
}

void GenericCamera::Finish() {
    if (HasFitsHandle()) {
        FinishTable();
    }
    FitsConverterIf::Finish();
}

void GenericCamera::FinishTable() {
    WriteBlock();
    TrimReservedRows();
}

void GenericCamera::RowBlock::Append(const PacketData& packet) {
    // The 16-bit and the sample id columns are signed in FITS; the values keep their bits.
    topic.push_back(packet.Topic());
    component.push_back(static_cast<std::int16_t>(packet.Component()));
    applicationTag.push_back(static_cast<std::int16_t>(packet.ApplicationTag()));
    sampleId.push_back(static_cast<std::int32_t>(packet.SampleId()));
    frameId.push_back(static_cast<std::int16_t>(packet.FrameId()));
    frameCount.push_back(static_cast<std::int16_t>(packet.FrameCount()));
    simulated.push_back(packet.Simulated());
    littleEndian.push_back(packet.LittleEndian());
    status.push_back(packet.Status());
    payloadBytes.insert(payloadBytes.end(), packet.payload.begin(), packet.payload.end());
    payloadEnds.push_back(payloadBytes.size());
}

void GenericCamera::RowBlock::Clear() {
    for (auto* column : {&topic, &sampleId, &status}) column->clear();
    for (auto* column : {&component, &applicationTag, &frameId, &frameCount}) column->clear();
    for (auto* column : {&simulated, &littleEndian}) column->clear();
    payloadBytes.clear();
    payloadEnds.clear();
}

void GenericCamera::WriteBlock() {
    const auto rows = static_cast<LONGLONG>(block.Size());
    if (rows == 0) {
        return;
    }
    table->makeThisCurrent();
    ReserveRows(rowsOnDisk + rows);
    fitsfile* file = GetFitsHandle().fitsPointer();
    const LONGLONG firstRow = rowsOnDisk + 1;
    int status = 0;
    fits_write_col(file, TINT, 1, firstRow, 1, rows, block.topic.data(), &status);
    fits_write_col(file, TSHORT, 2, firstRow, 1, rows, block.component.data(), &status);
    fits_write_col(file, TSHORT, 3, firstRow, 1, rows, block.applicationTag.data(), &status);
    fits_write_col(file, TINT, 4, firstRow, 1, rows, block.sampleId.data(), &status);
    fits_write_col(file, TSHORT, 5, firstRow, 1, rows, block.frameId.data(), &status);
    fits_write_col(file, TSHORT, 6, firstRow, 1, rows, block.frameCount.data(), &status);
    fits_write_col(file, TLOGICAL, 7, firstRow, 1, rows, block.simulated.data(), &status);
    fits_write_col(file, TLOGICAL, 8, firstRow, 1, rows, block.littleEndian.data(), &status);
    fits_write_col(file, TINT, 9, firstRow, 1, rows, block.status.data(), &status);
    std::size_t payloadStart = 0;
    for (LONGLONG row = 0; row < rows && status == 0; ++row) {
        const std::size_t payloadEnd = block.payloadEnds[row];
        if (payloadEnd > payloadStart) {
            fits_write_col(file, TBYTE, 10, firstRow + row, 1, static_cast<LONGLONG>(payloadEnd - payloadStart),
                           block.payloadBytes.data() + payloadStart, &status);
        }
        payloadStart = payloadEnd;
    }
    block.Clear();
    ThrowOnFitsError(status);
    rowsOnDisk += rows;
}

// Grows the table by doubling, so that the heap behind the rows moves a bounded number of times.
void GenericCamera::ReserveRows(std::int64_t rows) {
    if (rows <= reservedRows) {
        return;
    }
    const std::int64_t added = std::max(rows - reservedRows, reservedRows);
    int status = 0;
    fits_insert_rows(GetFitsHandle().fitsPointer(), reservedRows, added, &status);
    ThrowOnFitsError(status);
    reservedRows += added;
}

void GenericCamera::TrimReservedRows() {
    if (reservedRows == rowsOnDisk) {
        return;
    }
    table->makeThisCurrent();
    int status = 0;
    fits_delete_rows(GetFitsHandle().fitsPointer(), rowsOnDisk + 1, reservedRows - rowsOnDisk, &status);
    ThrowOnFitsError(status);
    reservedRows = rowsOnDisk;
}

}  // namespace zorix::extractor
