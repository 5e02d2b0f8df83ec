// The "generic" camera: one row of the binary table RAW_PACKET_DATA per packet.
#pragma once

#include <cstdint>
#include <vector>

#include <CCfits/Table.h>

#include "fitsConverterIf.hpp"

namespace zorix::extractor {

class GenericCamera : public FitsConverterIf {
public:
    // Always writes "<outputDirectory>/data.fits"; an existing file keeps its extensions and gets a new
    // table after them.
    GenericCamera(const std::string& outputDirectory, bool splitOutput);
    ~GenericCamera() override;

    void WriteData(const PacketData& packet) override;
    void Finish() override;

private:
    // Rows are collected and handed to cfitsio in blocks: a row at a time would move the table's heap
    // of payload bytes for every packet.
    struct RowBlock {
        std::vector<std::int32_t> topic, sampleId, status;
        std::vector<std::int16_t> component, applicationTag, frameId, frameCount;
        std::vector<char> simulated, littleEndian;
        std::vector<unsigned char> payloadBytes;
        std::vector<std::size_t> payloadEnds;

        void Append(const PacketData& packet);
        std::size_t Size() const { return topic.size(); }
        void Clear();
    };

    void WriteBlock();
    void ReserveRows(std::int64_t rows);
    void TrimReservedRows();
    void FinishTable();

    CCfits::Table* table = nullptr;
    std::int64_t rowCount = 0;
    std::int64_t rowsOnDisk = 0;
    std::int64_t reservedRows = 0;
    RowBlock block;
};

}  // namespace zorix::extractor
