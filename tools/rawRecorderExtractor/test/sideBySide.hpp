// A fixture for tests that compare the files of two writers: each test gets a folder of its own holding
// the empty output folders "a" and "b".
#pragma once

#include <gtest/gtest.h>

#include <zorix/testSupport/files.hpp>

#include <filesystem>

class SideBySideTest : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(directory / "a");
        std::filesystem::create_directories(directory / "b");
    }

    zorix::testSupport::ScratchDirectory directory;
};
