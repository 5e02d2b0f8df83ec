// The audit's file: whole lines with their time and level, rolled over into numbered backups as
// log4cplus rolls its files.
#include "kvt/auditFile.hpp"

#include <zorix/testSupport/files.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <log4cplus/logger.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using orka::relay::kvt::audit::AuditFile;
using testing::ElementsAre;
using zorix::testSupport::ReadFile;
using zorix::testSupport::ScratchDirectory;
using zorix::testSupport::WriteFile;

// A logger of its own that writes through an AuditFile.
log4cplus::Logger auditTo(const std::filesystem::path& file, std::size_t maxFileBytes, std::size_t backupFiles) {
    // log4cplus hands out the same logger for the same name, so the running number gives each call
    // a logger without appenders left by an earlier test.
    static int loggers = 0;
    log4cplus::Logger logger = log4cplus::Logger::getInstance("auditFileTest." + std::to_string(++loggers));
    // The logger shares ownership of the appender, which therefore lives on after this function
    // returns.
    logger.addAppender(log4cplus::SharedAppenderPtr(new AuditFile(file.string(), maxFileBytes, backupFiles)));
    // Otherwise the events would also go to the appenders of the parent loggers.
    logger.setAdditivity(false);
    return logger;
}

// Writes "line FIRST" to "line LAST"; with its time and level each line takes 39 bytes.
void writeLines(log4cplus::Logger& logger, int first, int last) {
    for (int number = first; number <= last; ++number) {
        // forcedLog skips the logger's level check, so the configured level cannot swallow a line.
        logger.forcedLog(log4cplus::INFO_LOG_LEVEL, "line " + std::to_string(number));
    }
}

// The lines of `file` with the time and level checked and taken off; other lines as they are.
std::vector<std::string> messagesIn(const std::filesystem::path& file) {
    // The level is padded to five characters and followed by a space, hence the two spaces after
    // INFO.
    static const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  (.*))");
    std::vector<std::string> messages;
    std::istringstream in(ReadFile(file));
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        // A line that does not match is kept whole, so that a torn or unstamped line fails the
        // comparison instead of vanishing.
        messages.push_back(std::regex_match(line, match, stamped) ? match[1].str() : line);
    }
    return messages;
}

TEST(AuditFile, AppendsAndRollsOverIntoNumberedBackupsDroppingTheOldest) {
    ScratchDirectory directory;
    const std::filesystem::path file = directory / "audit.log";
    WriteFile(file, "kept\n");
    log4cplus::Logger logger = auditTo(file, 100, 2);
    // A file rolls over once a line has taken it past 100 bytes: "kept" and 3 lines make 122, 3 lines 117.
    writeLines(logger, 10, 29);
    EXPECT_THAT(messagesIn(file), ElementsAre("line 28", "line 29"));
    EXPECT_THAT(messagesIn(file.string() + ".1"), ElementsAre("line 25", "line 26", "line 27"));
    EXPECT_THAT(messagesIn(file.string() + ".2"), ElementsAre("line 22", "line 23", "line 24"));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".3"));
}

TEST(AuditFile, WithoutBackupsStartsTheFileAnew) {
    ScratchDirectory directory;
    const std::filesystem::path file = directory / "audit.log";
    log4cplus::Logger logger = auditTo(file, 100, 0);
    writeLines(logger, 10, 14);
    EXPECT_THAT(messagesIn(file), ElementsAre("line 13", "line 14"));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".1"));
}

TEST(AuditFile, RollsOverAFileFoundTooLargeAndMakesNewOnesForOwnerAndGroup) {
    ScratchDirectory directory;
    const std::filesystem::path file = directory / "audit.log";
    const std::string large(150, 'x');
    // 151 bytes with the newline, so the file is past the limit before the first line is logged.
    WriteFile(file, large + "\n");
    log4cplus::Logger logger = auditTo(file, 100, 1);
    writeLines(logger, 10, 10);
    EXPECT_THAT(messagesIn(file), ElementsAre("line 10"));
    EXPECT_THAT(messagesIn(file.string() + ".1"), ElementsAre(large));
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask leaves only the permission bits. The file checked is the one made by the rollover,
    // not the one WriteFile made.
    EXPECT_EQ(status.st_mode & 0777, 0640);
}

TEST(AuditFile, AFifoIsNeverRolledOverAndAReaderThatLeftCostsItsLinesNotTheProgram) {
    ScratchDirectory directory;
    const std::filesystem::path fifo = directory / "audit.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A non-blocking open for reading succeeds without a writer, and with this reader in place the
    // appender's open does not have to wait for one.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Two lines of 38 bytes already exceed 50, so a regular file would have rolled over here.
    log4cplus::Logger logger = auditTo(fifo, 50, 1);
    writeLines(logger, 1, 3);
    std::array<char, 256> read{};
    const ssize_t bytes = ::read(reader, read.data(), read.size());
    ASSERT_GT(bytes, 0);
    EXPECT_THAT(std::string(read.data(), static_cast<std::size_t>(bytes)), testing::HasSubstr("line 3"));
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_FALSE(std::filesystem::exists(fifo.string() + ".1"));

    ::close(reader);
    // Without the reader every write fails with EPIPE, which by default would end this process.
    writeLines(logger, 4, 5);
    // An unblocked SIGPIPE would have ended the process before this point; a blocked one would
    // still be pending and could strike later. Neither may happen.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(AuditFile, HeldLinesWaitUntilWrittenAndGoOutWithTheLineOfAThreadThatHoldsNone) {
    ScratchDirectory directory;
    const std::filesystem::path file = directory / "audit.log";
    log4cplus::Logger logger = auditTo(file, 1'000'000, 1);
    auto& audit = dynamic_cast<AuditFile&>(*logger.getAllAppenders().front());
    AuditFile::holdOnThisThread(true);
    writeLines(logger, 1, 2);
    EXPECT_THAT(messagesIn(file), ElementsAre());
    // The new thread has not asked to hold, so its line is written at once, and the two held lines
    // go out before it, in the order they were logged.
    std::thread([&] { writeLines(logger, 3, 3); }).join();
    EXPECT_THAT(messagesIn(file), ElementsAre("line 1", "line 2", "line 3"));

    writeLines(logger, 4, 4);
    audit.writeHeld();
    EXPECT_EQ(messagesIn(file).size(), 4);
    // This holds heldLines - 1 lines, one short of the limit, so the file still has its four. The
    // next line reaches the limit and all of them go out together.
    writeLines(logger, 5, 4 + AuditFile::heldLines - 1);
    EXPECT_EQ(messagesIn(file).size(), 4);
    writeLines(logger, 4 + AuditFile::heldLines, 4 + AuditFile::heldLines);
    EXPECT_EQ(messagesIn(file).size(), 4 + AuditFile::heldLines);

    writeLines(logger, 100, 100);
    // The hold belongs to the thread, not to the appender: left on, it would also hold the lines
    // of later tests on this thread.
    AuditFile::holdOnThisThread(false);
    // The logger gives up its appenders here, so `audit` must not be used any more.
    logger.removeAllAppenders();
    EXPECT_EQ(messagesIn(file).back(), "line 100");
}

TEST(AuditFile, AFileThatCannotBeOpenedIsAnError) {
    ScratchDirectory directory;
    // The parent directory does not exist, and the constructor itself has to report that, not the
    // first line logged.
    EXPECT_THROW(AuditFile((directory / "missing" / "audit.log").string(), 100, 1), std::system_error);
}

}  // namespace
