// The captures of a run: each one opened through the capture library, with its link layer and time
// precision, and the list of them read one after the other as one stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pcap/pcap.h>

#include "captureStream.hpp"
#include "linkLayer.hpp"

namespace zorix::extractor {

class CaptureFile {
public:
    // Throws std::runtime_error with the capture library's text when the file cannot be read as a
    // capture, and when its link type is not one the extractor decodes.
    explicit CaptureFile(const std::string& path);

    pcap_t* Handle() const { return handle.get(); }
    LinkLayer Link() const { return link; }
    bool NanosecondPrecision() const;
    // The text of the error that ended a read: the decompressor's when it failed, else the capture library's.
    std::string ReadError() const;
    // How far the file or pipe has been read, in its bytes (compressed ones for a compressed capture).
    std::uint64_t BytesRead() const { return stream.BytesRead(); }

private:
    struct PcapClose {
        void operator()(pcap_t* capture) const { pcap_close(capture); }
    };

    // The capture library closes the stream with the handle; the stream's buffers outlive it.
    CaptureStream stream;
    std::unique_ptr<pcap_t, PcapClose> handle;
    LinkLayer link = LinkLayer::ethernet;
};

class CaptureInputs {
public:
    // Opens every capture once to check it, so that one that cannot be read, or whose link type is not
    // supported, stops the run before any output exists. Throws std::runtime_error, naming the file
    // when there are several.
    explicit CaptureInputs(std::vector<std::string> paths);

    std::size_t Count() const { return paths.size(); }
    // The bytes of all captures, when every one is a file; nothing when one is a pipe.
    std::optional<std::uint64_t> TotalBytes() const { return totalBytes; }
    // The path, or "standard input" for "-".
    std::string Name(std::size_t input) const;
    // Opens capture `input` for reading from its start. Throws std::runtime_error when it cannot be read
    // (any more), without naming it.
    CaptureFile Open(std::size_t input);

    // Inside a catch block: rethrows the error in flight. With several inputs its text then begins with
    // the name of the input and, when `packetNumber` is not 0, the number of the packet.
    [[noreturn]] void RethrowNaming(std::size_t input, std::uint64_t packetNumber = 0) const;

private:
    std::vector<std::string> paths;
    // Standard input, pipes and devices can be read once only: their captures stay open from the check on.
    std::vector<std::optional<CaptureFile>> keptOpen;
    std::optional<std::uint64_t> totalBytes;
};

}  // namespace zorix::extractor
