#include "genericCamera.hpp"

#include <algorithm>
#include <exception>

#include <fitsio.h>

namespace zorix::extractor {
namespace {

constexpr std::size_t rowsPerBlock = 1024;
const char* const tableName = "RAW_PACKET_DATA";

const std::vector<std::string> columnNames{
    "TORVA Topic", "TORVA Component", "TORVA Application Tag", "Sample ID", "Frame ID",
    "Frame Count", "Simulated",       "Little endian",         "Status",    "Payload",
};
const std::vector<std::string> columnForms{"1J", "1I", "1I", "1J", "1I", "1I", "1L", "1L", "1J", "1PB"};

}  // namespace

GenericCamera::GenericCamera(const std::string& outputDirectory, bool splitOutput)
    : FitsConverterIf(outputDirectory, splitOutput), payloads(outputDirectory) {
    if (!HasFitsHandle()) {
        Open(outputDirectory + "/data.fits");
    }
    const std::vector<std::string> units(columnNames.size());
    table = GetFitsHandle().addTable(tableName, 0, columnNames, columnForms, units, CCfits::BinaryTbl,
                                     NextFreeVersion(tableName));
}

GenericCamera::~GenericCamera() {
    try {
        FinishTable();
    } catch (const CCfits::FitsException& error) {
        ReportReleaseError(error.message().c_str());
    } catch (const std::exception& error) {
        ReportReleaseError(error.what());
    }
}

void GenericCamera::WriteData(const PacketData& packet) {
    payloads.Append(packet.payload);
    block.Append(packet);
    if (block.Size() == rowsPerBlock) {
        WriteBlock();
    }
}

void GenericCamera::Finish() {
    FinishTable();
    FitsConverterIf::Finish();
}

// Runs once, even when it fails: a second attempt would write the payloads into the heap again.
void GenericCamera::FinishTable() {
    if (tableFinished) {
        return;
    }
    tableFinished = true;
    WriteBlock();
    WritePayloads();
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
}

void GenericCamera::RowBlock::Clear() {
    for (auto* column : {&topic, &sampleId, &status}) column->clear();
    for (auto* column : {&component, &applicationTag, &frameId, &frameCount}) column->clear();
    for (auto* column : {&simulated, &littleEndian}) column->clear();
}

void GenericCamera::WriteBlock() {
    const auto rows = static_cast<LONGLONG>(block.Size());
    if (rows == 0) {
        return;
    }
    table->makeThisCurrent();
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
    block.Clear();
    ThrowOnFitsError(status);
    rowsOnDisk += rows;
}

// An empty payload writes nothing, so that its cell stays an empty array.
void GenericCamera::WritePayloads() {
    table->makeThisCurrent();
    fitsfile* file = GetFitsHandle().fitsPointer();
    payloads.Rewind();
    std::vector<unsigned char> payload;
    int status = 0;
    for (LONGLONG row = 1; row <= rowsOnDisk && status == 0; ++row) {
        payloads.ReadNext(payload);
        if (!payload.empty()) {
            fits_write_col(file, TBYTE, 10, row, 1, static_cast<LONGLONG>(payload.size()), payload.data(), &status);
        }
    }
    ThrowOnFitsError(status);
}

}  // namespace zorix::extractor
