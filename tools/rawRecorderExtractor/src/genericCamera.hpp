// The "generic" camera: one row of the binary table RAW_PACKET_DATA per packet.
#pragma once

#include <cstdint>
#include <vector>

#include <CCfits/Table.h>

#include "fitsConverterIf.hpp"
#include "payloadSpool.hpp"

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
    // Rows reach cfitsio in blocks, and every payload only once all rows are in the table: a payload
    // written before the last row would make cfitsio move all payload bytes for each row added after it.
    struct RowBlock {
        std::vector<std::int32_t> topic, sampleId, status;
        std::vector<std::int16_t> component, applicationTag, frameId, frameCount;
        std::vector<char> simulated, littleEndian;

        void Append(const PacketData& packet);
        std::size_t Size() const { return topic.size(); }
        void Clear();
    };

    void WriteBlock();
    void WritePayloads();
    void FinishTable();

    CCfits::Table* table = nullptr;
    std::int64_t rowsOnDisk = 0;
    bool tableFinished = false;
    RowBlock block;
    PayloadSpool payloads;
};

}  // namespace zorix::extractor
