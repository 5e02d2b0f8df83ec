// The lines with which a run ends on standard error: what it read, what it skipped and why, and what it
// wrote or left out.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "fitsConverterIf.hpp"
#include "ipv4Reassembler.hpp"
#include "packetDecoder.hpp"

namespace zorix::extractor {

enum class RunEnd { complete, interrupted, failed };

// The figures of a run, each taken from the unit that counted it.
struct RunFacts {
    RunEnd end = RunEnd::complete;
    int signal = 0;  // the one that interrupted the run
    std::chrono::duration<double> elapsed{};
    DecodeStats decode;
    ReassemblyStats reassembly;
    ReassemblyLimits reassemblyLimits;
    OutputStats output;
    // Several inputs: a packet is named by its input as well as its number.
    std::vector<std::string> inputNames;
};

// The short form lists the first few samples left out; the verbose one lists every one of them.
void WriteSummary(std::ostream& out, const RunFacts& facts, bool verbose);

}  // namespace zorix::extractor
