/*
 * Gives tests whole-file reading and writing, and a scratch folder that is emptied when created
 * and removed when destroyed. The folder's name comes from the running test and the process id, so
 * that tests running in parallel processes stay apart.
 */
#include <zorix/testSupport/files.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace zorix::testSupport {
namespace {

std::filesystem::path FolderOfTheRunningTest() {
    std::string name = "zorix-test";
    if (const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info()) {
        name = std::string(test->test_suite_name()) + "-" + test->name();
    }
    for (char& c : name) {
        // Parameterized tests have '/' in their names, which would otherwise create nested
        // folders.
        if (c == '/') {
            c = '_';
        }
    }
    return std::filesystem::path(testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
}

}  // namespace

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing here brings out write errors that the stream's destructor would swallow.
    if (!out.flush()) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
}

ScratchDirectory::ScratchDirectory() : path(FolderOfTheRunningTest()) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
}

ScratchDirectory::~ScratchDirectory() {
    // A destructor must not throw, so a failed removal is ignored.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::filesystem::path ScratchDirectory::Write(const std::filesystem::path& name, std::string_view content) const {
    WriteFile(path / name, content);
    return path / name;
}

}  // namespace zorix::testSupport
