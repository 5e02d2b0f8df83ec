// The "generic" camera: one row of the binary table RAW_PACKET_DATA per packet.
#pragma once

#include <cstdint>
#include <memory>

#include "checkpointedTable.hpp"
#include "fitsConverterIf.hpp"

namespace zorix::extractor {

class GenericCamera : public FitsConverterIf {
public:
    // Always writes "<outputDirectory>/data.fits"; an existing file keeps its extensions and gets a new
    // table after them.
    GenericCamera(const std::string& outputDirectory, bool splitOutput, const OutputOptions& extras = {});
    ~GenericCamera() override;

    void WriteData(const PacketData& packet) override;
    void Finish() override;
    void ExpectInputBytes(std::uint64_t bytes) override { table->Reserve(bytes); }

private:
    // cfitsio writes the table's header; its rows go straight into the file from then on.
    std::unique_ptr<CheckpointedTable> table;
    std::string extensionName;
    const bool timeColumn;
};

}  // namespace zorix::extractor
