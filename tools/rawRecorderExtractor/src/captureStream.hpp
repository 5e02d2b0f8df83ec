// A capture opened for reading as a stdio stream, whatever form it comes in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace zorix::extractor {

// A plain capture file is read straight through a large buffer. Standard input ("-"), pipes, devices and files
// compressed with gzip, zstd or xz (told apart by their first bytes, not by their names) are read
// through a stream that decodes them as it goes, without a temporary copy.
class CaptureStream {
public:
    // Throws std::runtime_error naming the path and the reason when it cannot be opened or read.
    explicit CaptureStream(const std::string& path);
    ~CaptureStream();

    CaptureStream(CaptureStream&&) noexcept;
    CaptureStream& operator=(CaptureStream&&) = delete;

    std::FILE* File() const { return file.get(); }
    // Hands the stream to the one who closes it from now on (the capture library); this object still
    // serves its reads until it is destroyed, so it must outlive the stream.
    void Release() { file.release(); }
    // Why a read failed when the stream's own decoding failed (data damaged or cut short); empty otherwise.
    std::string ReadError() const;
    // The bytes taken from the file or pipe so far (before decompression), a buffer's worth ahead of what
    // the capture library has read.
    std::uint64_t BytesRead() const;

private:
    class Source;
    struct FileClose {
        void operator()(std::FILE* stream) const { std::fclose(stream); }
    };

    // Destroyed in reverse order: the stream is closed before the buffer and the source it reads from.
    std::unique_ptr<char[]> buffer;
    std::unique_ptr<Source> source;
    std::unique_ptr<std::FILE, FileClose> file;
    // A plain file read straight through the stream: its descriptor, and where the capture starts in it.
    int plainDescriptor = -1;
    off_t plainStart = 0;
};

}  // namespace zorix::extractor
