// An unnamed scratch file that keeps payloads in order until they are read back once.
#pragma once

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zorix::extractor {

class PayloadSpool {
public:
    // Creates the file in `directory`, where there is room for the output anyway; it disappears when
    // the spool is released. Throws std::runtime_error when it cannot be created.
    explicit PayloadSpool(const std::string& directory);

    // Throws std::runtime_error when the bytes cannot be written.
    void Append(std::span<const unsigned char> payload);
    // Starts reading from the first payload; Append may not be called afterwards.
    void Rewind();
    // Reads the next payload into `payload`; throws std::runtime_error when the file ends too soon.
    void ReadNext(std::vector<unsigned char>& payload);

private:
    struct FileClose {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    std::unique_ptr<char[]> buffer;
    std::unique_ptr<std::FILE, FileClose> file;
};

}  // namespace zorix::extractor
