#include "captureStream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "decompressor.hpp"
#include "interruption.hpp"

namespace zorix::extractor {
namespace {

// The capture library's own reads are small; a large buffer makes them cheap.
constexpr std::size_t bufferSize = 1 << 20;

[[noreturn]] void ThrowFileError(const std::string& path) {
    throw std::runtime_error(fmt::format("{}: {}", path, std::strerror(errno)));
}

// Waits until the descriptor can be read; throws Interrupted when a signal asks the run to stop first,
// so that a run reading from a pipe or a terminal that stays silent still stops.
void AwaitInput(int descriptor) {
    std::array<pollfd, 2> watched{{{descriptor, POLLIN, 0}, {InterruptRequests::WakeDescriptor(), POLLIN, 0}}};
    while (::poll(watched.data(), watched.size(), -1) < 0 && errno == EINTR) {
    }
    if (watched[1].revents != 0) {
        throw Interrupted();
    }
}

// Reads up to `count` bytes, fewer only at the end of the file.
std::size_t ReadFully(int descriptor, unsigned char* bytes, std::size_t count, const std::string& path) {
    std::size_t got = 0;
    while (got < count) {
        AwaitInput(descriptor);
        const ssize_t read = ::read(descriptor, bytes + got, count - got);
        if (read < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (read < 0) {
            ThrowFileError(path);
        }
        if (read == 0) {
            break;
        }
        got += static_cast<std::size_t>(read);
    }
    return got;
}

}  // namespace

// What the decoding stream reads from: a file descriptor, the bytes already read from it to look at the
// first bytes, and the decompressor when the data is compressed (none for a pipe of plain data).
class CaptureStream::Source {
public:
    Source(int descriptor, std::string path, std::unique_ptr<Decompressor> decompressor,
           std::span<const unsigned char> firstBytes)
        : descriptor(descriptor), path(std::move(path)), decompressor(std::move(decompressor)), input(bufferSize) {
        std::copy(firstBytes.begin(), firstBytes.end(), input.begin());
        inputEnd = firstBytes.size();
        bytesTaken = inputEnd;
    }
    ~Source() { ::close(descriptor); }

    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const std::string& Error() const { return error; }
    std::uint64_t BytesTaken() const { return bytesTaken; }

    static ssize_t ReadCookie(void* cookie, char* bytes, std::size_t count) {
        return static_cast<Source*>(cookie)->Read(reinterpret_cast<unsigned char*>(bytes), count);
    }
    // The descriptor is closed with the source, which outlives the stream.
    static int CloseCookie(void*) { return 0; }

private:
    ssize_t Read(unsigned char* bytes, std::size_t count) {
        try {
            for (;;) {
                if (inputBegin == inputEnd && !inputEnded) {
                    Fill();
                }
                const std::span<const unsigned char> available(input.data() + inputBegin, inputEnd - inputBegin);
                if (!decompressor) {
                    const std::size_t copied = std::min(count, available.size());
                    std::copy_n(available.begin(), copied, bytes);
                    inputBegin += copied;
                    return static_cast<ssize_t>(copied);
                }
                const Decompressor::Progress progress =
                    decompressor->Decode(available, inputEnded, std::span(bytes, count));
                inputBegin += progress.consumed;
                if (progress.produced > 0) {
                    return static_cast<ssize_t>(progress.produced);
                }
                if (inputEnded && inputBegin == inputEnd) {
                    if (!decompressor->AtStreamEnd()) {
                        throw std::runtime_error(fmt::format(
                            "the {} data of the capture ends before its compressed stream does: the file is cut short",
                            decompressor->Name()));
                    }
                    return 0;
                }
                if (progress.consumed == 0 && inputBegin != inputEnd) {
                    throw std::runtime_error(
                        fmt::format("the {} data of the capture is damaged", decompressor->Name()));
                }
            }
        } catch (const std::exception& failure) {
            error = failure.what();
            errno = EIO;
            return -1;
        }
    }

    void Fill() {
        inputBegin = 0;
        inputEnd = ReadFully(descriptor, input.data(), 1, path);
        if (inputEnd == 0) {
            inputEnded = true;
            return;
        }
        // Whatever else is there already, without waiting for a pipe to fill the buffer.
        const ssize_t more = ::read(descriptor, input.data() + 1, input.size() - 1);
        if (more < 0 && errno != EINTR && errno != EAGAIN) {
            ThrowFileError(path);
        }
        inputEnd += static_cast<std::size_t>(std::max<ssize_t>(more, 0));
        bytesTaken += inputEnd;
    }

    int descriptor;
    std::string path;
    std::unique_ptr<Decompressor> decompressor;
    std::vector<unsigned char> input;
    std::size_t inputBegin = 0;
    std::size_t inputEnd = 0;
    bool inputEnded = false;
    std::uint64_t bytesTaken = 0;
    std::string error;
};

CaptureStream::CaptureStream(const std::string& path) : buffer(new char[bufferSize]) {
    const bool standardInput = path == "-";
    const std::string name = standardInput ? "standard input" : path;
    // Standard input through a descriptor of its own, so that closing the capture leaves it alone. A
    // named pipe opens at once without blocking, so that the wait for its writer is one a signal ends.
    const int descriptor = standardInput ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                         : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        ThrowFileError(name);
    }
    unsigned char firstBytes[magicBytes];
    std::size_t got = 0;
    // Where the capture starts: 0 for a file opened here, wherever standard input stands otherwise; -1
    // for a pipe, which cannot go back.
    const off_t start = ::lseek(descriptor, 0, SEEK_CUR);
    try {
        got = ReadFully(descriptor, firstBytes, magicBytes, name);
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    std::unique_ptr<Decompressor> decompressor = DecompressorFor({firstBytes, got});
    if (!decompressor && start >= 0 && ::lseek(descriptor, start, SEEK_SET) == start) {
        // The stdio stream reads it directly, and must not see a read that would block as an error.
        ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
        plainDescriptor = descriptor;
        plainStart = start;
        file.reset(::fdopen(descriptor, "rb"));
        if (!file) {
            ::close(descriptor);
            ThrowFileError(name);
        }
    } else {
        source = std::make_unique<Source>(descriptor, name, std::move(decompressor), std::span(firstBytes, got));
        file.reset(::fopencookie(source.get(), "rb",
                                 {.read = &Source::ReadCookie, .write = nullptr, .seek = nullptr,
                                  .close = &Source::CloseCookie}));
        if (!file) {
            ThrowFileError(name);
        }
    }
    std::setvbuf(file.get(), buffer.get(), _IOFBF, bufferSize);
}

CaptureStream::~CaptureStream() = default;
CaptureStream::CaptureStream(CaptureStream&&) noexcept = default;

std::string CaptureStream::ReadError() const { return source ? source->Error() : std::string(); }

std::uint64_t CaptureStream::BytesRead() const {
    if (source) {
        return source->BytesTaken();
    }
    const off_t position = ::lseek(plainDescriptor, 0, SEEK_CUR);
    return position > plainStart ? static_cast<std::uint64_t>(position - plainStart) : 0;
}

}  // namespace zorix::extractor
