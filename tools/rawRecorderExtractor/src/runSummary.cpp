/*
 * Turns the figures of a finished run into the lines of text that close it. WriteSummary writes
 * the headline, then passes the same stream on to the writers for skipped packets, for IPv4
 * reassembly and, if the output has sample statistics, for images. The order of those calls is the
 * order of the lines. The helpers keep no state between calls: their numbers come from RunFacts,
 * and most lines are left out when their count is zero.
 */
#include "runSummary.hpp"

#include <fmt/format.h>

#include "interruption.hpp"

namespace zorix::extractor {
namespace {

// Zero takes the plural too: "0 packets", "1 packet", "2 packets". It suits only nouns that form
// their plural with a final s.
std::string_view Plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

std::string Counted(std::uint64_t count, std::string_view noun) {
    return fmt::format("{} {}{}", count, noun, Plural(count));
}

// The signal is read only for an interrupted run. RunEnd::complete leaves the switch for the
// return below it, so every path returns a text.
std::string Ending(const RunFacts& facts) {
    switch (facts.end) {
    case RunEnd::interrupted:
        return fmt::format("interrupted by {}", SignalName(facts.signal));
    case RunEnd::failed:
        return "ended by an error";
    case RunEnd::complete:
        break;
    }
    return "complete";
}

void WriteSkipped(std::ostream& out, const DecodeStats& decode) {
    const std::pair<std::uint64_t, const char*> reasons[] = {
        {decode.notIpv4, "not IPv4"},
        {decode.notUdp, "not UDP"},
        {decode.outsideSampleIds, "outside the sample id range"},
        {decode.outsideTimestamps, "outside the time range"},
    };
    // The total is the sum of the reasons, not a counter of its own. With 3 not IPv4, 0 not UDP
    // and 2 outside the sample ids, the line reads "Skipped 5 packets: 3 not IPv4, 2 outside the
    // sample id range".
    std::uint64_t skipped = 0;
    std::vector<std::string> parts;
    for (const auto& [count, reason] : reasons) {
        if (count != 0) {
            skipped += count;
            parts.push_back(fmt::format("{} {}", count, reason));
        }
    }
    if (skipped != 0) {
        out << fmt::format("Skipped {}: {}\n", Counted(skipped, "packet"), fmt::join(parts, ", "));
    }
}

// What each line of the dropped datagrams says of the datagrams it counts.
std::string DropText(DropReason reason, const ReassemblyLimits& limits) {
    switch (reason) {
    case DropReason::overlapping:
        return "whose fragments overlap, not decoded";
    case DropReason::malformed:
        return "whose fragments do not fit together (misaligned, beyond 65535 bytes, or of two lengths), "
               "not decoded";
    case DropReason::expired:
        return fmt::format("still incomplete {} packets after their first fragment", limits.pendingPackets);
    case DropReason::evicted:
        // The shift divides by 1048576 and rounds down: 67108864 bytes read as 64 MiB, and a limit
        // below 1 MiB would read as 0.
        return fmt::format("to keep pending fragments within {} MiB", limits.pendingBytes >> 20);
    case DropReason::incomplete:
        return "never completed";
    }
    // Reached only by a value that is none of the enumerators, as each case above returns.
    return {};
}

void WriteReassembly(std::ostream& out, const RunFacts& facts) {
    // Without fragments this line is left out. With 12 received, 9 of them joined into 3 datagrams
    // and 3 dropped, it reads "Received 12 IPv4 fragments: 9 joined into 3 datagrams, 3 dropped".
    if (facts.decode.udpFragments != 0) {
        const ReassemblyStats& reassembly = facts.reassembly;
        const std::string joined =
            reassembly.reassembled == 0
                ? "none completed a datagram"
                : fmt::format("{} joined into {}", reassembly.joinedFragments, Counted(reassembly.reassembled, "datagram"));
        const std::string dropped =
            reassembly.droppedFragments == 0 ? "" : fmt::format(", {} dropped", reassembly.droppedFragments);
        out << fmt::format("Received {}: {}{}\n", Counted(facts.decode.udpFragments, "IPv4 fragment"), joined,
                           dropped);
    }
    // The index into the drops is the numeric value of a DropReason and is cast back to one for
    // the text, so the enumerators have to run from 0 without gaps.
    for (std::size_t reason = 0; reason < dropReasonCount; ++reason) {
        const ReassemblyStats::Drops& drops = facts.reassembly.dropped[reason];
        if (drops.datagrams == 0) {
            continue;
        }
        std::string positions;
        for (const PacketPosition& position : drops.firstFragments) {
            // The input's name is added only if there are several, as a packet number alone is
            // then ambiguous. The position's input is an index into inputNames and has to lie
            // within it.
            positions += fmt::format("{}{}packet {}", positions.empty() ? "" : ", ",
                                     facts.inputNames.size() > 1 ? facts.inputNames[position.input] + " " : "",
                                     position.number);
        }
        // The positions may cover only some of the datagrams. The comparison also guards the
        // unsigned subtraction: 7 datagrams with 5 positions give " and 2 more".
        if (drops.datagrams > drops.firstFragments.size()) {
            positions += fmt::format(" and {} more", drops.datagrams - drops.firstFragments.size());
        }
        out << fmt::format("Dropped {} {}; first fragment{}: {}\n", Counted(drops.datagrams, "IPv4 datagram"),
                           DropText(static_cast<DropReason>(reason), facts.reassemblyLimits), Plural(drops.datagrams),
                           positions);
    }
}

// "Dropped 12 incomplete samples; sample ids: 9, 19, 29, 39, 49 and 7 more", and in the verbose form
// one line per sample with its stream and its frames.
void WriteSamples(std::ostream& out, std::uint64_t count, std::string_view one, std::string_view many,
                  const std::vector<SampleReport>& listed, bool verbose) {
    if (count == 0) {
        return;
    }
    // Both forms of the noun are passed in, because Plural could not turn "sample without data
    // frames" into "samples without data frames".
    const std::string what = fmt::format("{} {}", count, count == 1 ? one : many);
    if (verbose) {
        out << fmt::format("Dropped {}:\n", what);
        // The heading takes its number from count but the lines come from listed, so the two agree
        // only when every dropped sample was recorded there.
        for (const SampleReport& report : listed) {
            out << fmt::format("  sample {} (topic {}, component {}, application tag {}): {} of {} frame{}\n",
                               report.sample.sampleId, report.sample.topic, report.sample.component,
                               report.sample.applicationTag, report.framesReceived, report.frameCount,
                               Plural(report.frameCount));
        }
        return;
    }
    std::vector<std::uint32_t> ids;
    for (const SampleReport& report : listed) {
        // The list can be longer than the short form shows, so the ids are cut off here as well,
        // whatever the caller collected.
        if (ids.size() == SampleStats::samplesListed) {
            break;
        }
        ids.push_back(report.sample.sampleId);
    }
    // Measured against the ids really shown, not the length of listed, so that ids cut off above
    // are counted among the rest.
    const std::string more = count > ids.size() ? fmt::format(" and {} more", count - ids.size()) : "";
    out << fmt::format("Dropped {}; sample id{}: {}{}\n", what, Plural(count), fmt::join(ids, ", "), more);
}

void WriteImages(std::ostream& out, const OutputStats& output, bool verbose) {
    // Needs sample statistics to be present; WriteSummary checks that before the call.
    const SampleStats& samples = *output.samples;
    out << fmt::format("Wrote {}\n", Counted(output.images, "image"));
    WriteSamples(out, samples.incomplete, "incomplete sample", "incomplete samples", samples.incompleteSamples,
                 verbose);
    WriteSamples(out, output.samplesWithoutData, "sample without data frames", "samples without data frames",
                 output.samplesWithoutDataListed, verbose);
    if (samples.duplicateFrames != 0) {
        out << fmt::format("Ignored {} (the same frame again, with the same bytes)\n",
                           Counted(samples.duplicateFrames, "duplicate frame"));
    }
    if (samples.conflictingFrames != 0) {
        out << fmt::format("Replaced {} by a later copy with other bytes\n",
                           Counted(samples.conflictingFrames, "frame"));
    }
}

}  // namespace

void WriteSummary(std::ostream& out, const RunFacts& facts, bool verbose) {
    // Read, decoded and written are separate counters and may differ. The time is rounded to one
    // decimal, so 12.34 seconds read as "12.3 s".
    out << fmt::format("Extraction {}: {} read, {} decoded, {} written in {:.1f} s\n", Ending(facts),
                       Counted(facts.decode.packetsRead, "packet"), facts.decode.decoded, facts.output.packetsWritten,
                       facts.elapsed.count());
    WriteSkipped(out, facts.decode);
    WriteReassembly(out, facts);
    if (facts.output.samples) {
        WriteImages(out, facts.output, verbose);
    }
}

}  // namespace zorix::extractor
