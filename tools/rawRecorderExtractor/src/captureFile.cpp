/*
 * Opens captures through libpcap on top of a stream that may decompress them, and manages the list
 * of captures of a run. CaptureInputs first adds up the sizes, then opens every capture once as a
 * check. Those that can be read only once stay open from that check until Open hands them out;
 * regular files are closed and opened again. Errors pass through RethrowNaming, which adds the
 * input's name when there are several.
 */
#include "captureFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <CCfits/FitsError.h>
#include <fmt/format.h>

namespace zorix::extractor {

CaptureFile::CaptureFile(const std::string& path) : stream(path) {
    char errorBuffer[PCAP_ERRBUF_SIZE] = {};
    pcap_init(PCAP_CHAR_ENC_UTF_8, errorBuffer);
    // Nanoseconds whatever the file holds: the library scales microseconds up, and keeps nanoseconds.
    handle.reset(pcap_fopen_offline_with_tstamp_precision(stream.File(), PCAP_TSTAMP_PRECISION_NANO, errorBuffer));
    if (!handle) {
        // The stream's own text comes first, because libpcap sees a failed decompression only as a
        // general read error.
        const std::string streamError = stream.ReadError();
        throw std::runtime_error(streamError.empty() ? errorBuffer : streamError);
    }
    // pcap_close also closes the stdio stream, so `stream` has to give it up once the handle
    // exists.
    stream.Release();
    const int dataLinkType = pcap_datalink(handle.get());
    const std::optional<LinkLayer> decoded = LinkLayerOf(dataLinkType);
    if (!decoded) {
        throw std::runtime_error(fmt::format(
            "the capture's link type {} is not supported; the extractor reads captures of the link types {}: "
            "record on an Ethernet interface, or with tcpdump -i any",
            DescribeLinkType(dataLinkType), SupportedLinkTypes()));
    }
    link = *decoded;
}

bool CaptureFile::NanosecondPrecision() const {
    return pcap_get_tstamp_precision(handle.get()) == PCAP_TSTAMP_PRECISION_NANO;
}

std::string CaptureFile::ReadError() const {
    const std::string streamError = stream.ReadError();
    return streamError.empty() ? pcap_geterr(handle.get()) : streamError;
}

namespace {

// A regular file can be opened again from its start; anything else (a pipe, a named pipe, a terminal,
// /dev/stdin) gives its bytes once.
bool CanBeReopened(const std::string& path) {
    struct stat status {};
    return path != "-" && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The bytes of a capture still to be read: a file's from where standard input stands in it; nothing for
// a pipe.
std::optional<std::uint64_t> SizeOf(const std::string& path) {
    struct stat status {};
    if (path == "-") {
        // Fails with -1 on a pipe. For a redirected file of 1000 bytes already read up to 200, the
        // size returned is 800.
        const off_t position = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
        if (::fstat(STDIN_FILENO, &status) != 0 || !S_ISREG(status.st_mode) || position < 0) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(status.st_size - position);
    }
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

// The parameter has been moved from, so the body uses this->paths. `keptOpen` gets its size from
// the member, which is declared, and so initialized, before it.
CaptureInputs::CaptureInputs(std::vector<std::string> paths) : paths(std::move(paths)), keptOpen(this->paths.size()) {
    totalBytes = 0;
    // Runs before any capture is opened, since opening standard input reads from it and moves the
    // position that SizeOf looks at.
    for (const std::string& path : this->paths) {
        const std::optional<std::uint64_t> size = SizeOf(path);
        // Once empty, the total stays empty: sizes of 100, unknown and 50 give 100, nothing,
        // nothing.
        totalBytes = size && totalBytes ? std::optional(*totalBytes + *size) : std::nullopt;
    }
    for (std::size_t input = 0; input < Count(); ++input) {
        try {
            CaptureFile capture(this->paths[input]);
            if (!CanBeReopened(this->paths[input])) {
                // The check has already consumed the first bytes, which could not be read again
                // from a new open.
                keptOpen[input].emplace(std::move(capture));
            }
        } catch (...) {
            RethrowNaming(input);
        }
    }
}

std::string CaptureInputs::Name(std::size_t input) const {
    return paths[input] == "-" ? "standard input" : paths[input];
}

CaptureFile CaptureInputs::Open(std::size_t input) {
    if (keptOpen[input]) {
        CaptureFile capture = std::move(*keptOpen[input]);
        // Moving the capture out leaves the optional engaged, so it is emptied explicitly and not
        // handed out twice.
        keptOpen[input].reset();
        return capture;
    }
    return CaptureFile(paths[input]);
}

void CaptureInputs::RethrowNaming(std::size_t input, std::uint64_t packetNumber) const {
    if (Count() == 1) {
        // Rethrows the original object with its type intact; with several inputs the two handlers
        // below turn it into a std::runtime_error.
        throw;
    }
    const std::string where =
        packetNumber == 0 ? Name(input) : fmt::format("{}, packet {}", Name(input), packetNumber);
    try {
        throw;
    } catch (const CCfits::FitsException& error) {
        throw std::runtime_error(fmt::format("{}: {}", where, error.message()));
    } catch (const std::exception& error) {
        throw std::runtime_error(fmt::format("{}: {}", where, error.what()));
    }
}

}  // namespace zorix::extractor
