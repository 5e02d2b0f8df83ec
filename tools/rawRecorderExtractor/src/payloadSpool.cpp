/*
 * Stores payloads in a scratch file as records, each a 32-bit length in the machine's own byte
 * order followed by that many bytes, and reads them back in the same order. The calls run in two
 * phases: Append for each payload, then Rewind, then one ReadNext per Append. The file holds no
 * record count, so the caller has to know how many to read.
 */
#include "payloadSpool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace zorix::extractor {
namespace {

constexpr std::size_t bufferSize = 1 << 20;

[[noreturn]] void ThrowFileError(const std::string& what) {
    throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

int OpenUnnamedFile(const std::string& directory) {
    const int descriptor = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
        return descriptor;
    }
    // File systems without unnamed files get a named one that is unlinked at once.
    std::string path = directory + "/.payloads.XXXXXX";
    const int named = mkstemp(path.data());
    if (named < 0) {
        ThrowFileError(fmt::format("cannot create a scratch file in {}", directory));
    }
    // The open descriptor keeps the file alive without its name, so its space is freed once the
    // descriptor closes, even if the process is killed.
    unlink(path.c_str());
    return named;
}

}  // namespace

PayloadSpool::PayloadSpool(const std::string& directory) : buffer(new char[bufferSize]) {
    const int descriptor = OpenUnnamedFile(directory);
    file.reset(fdopen(descriptor, "w+b"));
    if (!file) {
        close(descriptor);
        ThrowFileError("cannot open the payload scratch file");
    }
    // This must come before any read or write on the stream. The stream uses the memory until it
    // is closed, so the buffer is declared before the file and released after it.
    std::setvbuf(file.get(), buffer.get(), _IOFBF, bufferSize);
}

void PayloadSpool::Append(std::span<const unsigned char> payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    // An empty payload still writes its zero length, so that records and ReadNext calls stay in
    // step.
    if (std::fwrite(&length, sizeof length, 1, file.get()) != 1 ||
        (!payload.empty() && std::fwrite(payload.data(), 1, payload.size(), file.get()) != payload.size())) {
        ThrowFileError("cannot write the payload scratch file");
    }
}

void PayloadSpool::Rewind() {
    if (std::fflush(file.get()) != 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
        ThrowFileError("cannot write the payload scratch file");
    }
}

void PayloadSpool::ReadNext(std::vector<unsigned char>& payload) {
    std::uint32_t length = 0;
    if (std::fread(&length, sizeof length, 1, file.get()) != 1) {
        throw std::runtime_error("the payload scratch file ended too soon");
    }
    payload.resize(length);
    if (length != 0 && std::fread(payload.data(), 1, length, file.get()) != length) {
        throw std::runtime_error("the payload scratch file ended too soon");
    }
}

}  // namespace zorix::extractor
