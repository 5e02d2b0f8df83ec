// Files for tests: a scratch folder of one test, and reading and writing whole files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zorix::testSupport {

// The whole content of a file, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Replaces the file's content; throws std::system_error when it cannot be written.
void WriteFile(const std::filesystem::path& path, std::string_view content);

// A folder of its own for the running test, named after it and the process, created empty and removed
// with everything in it at the end.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();

    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& Path() const { return path; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path / name; }

    // Writes `content` to the file `name` in the folder and returns its path.
    std::filesystem::path Write(const std::filesystem::path& name, std::string_view content) const;

private:
    std::filesystem::path path;
};

}  // namespace zorix::testSupport
