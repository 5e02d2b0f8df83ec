#include "zorix/componentFramework/rtcComponentArgs.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using zorix::componentFramework::Args;

// Owns the argument vector that Args keeps a pointer to.
class CommandLine {
public:
    CommandLine(std::initializer_list<std::string> arguments) : texts{"/opt/zorix/bin/myComponent"} {
        texts.insert(texts.end(), arguments);
        for (auto& text : texts) {
            pointers.push_back(text.data());
        }
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(texts.size()); }
    char** argv() { return pointers.data(); }

private:
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

TEST(Args, ReadsEverySetting) {
    struct Case {
        std::initializer_list<std::string> arguments;
        std::function<void(const Args&)> check;
    };
    const Case cases[] = {
        {{"-i", "cam1"}, [](const Args& args) { EXPECT_EQ(args.GetComponentName(), "cam1"); }},
        {{"--cid", "cam1"}, [](const Args& args) { EXPECT_EQ(args.GetComponentName(), "cam1"); }},
        {{"cam1"}, [](const Args& args) { EXPECT_EQ(args.GetComponentName(), "cam1"); }},
        {{"cam1"},
         [](const Args& args) {
             EXPECT_EQ(args.GetServiceDiscEndpoint().string(), "consul://localhost:8500");
             EXPECT_EQ(args.GetLogPropsFile(), std::nullopt);
             EXPECT_FALSE(args.GetDebugMode());
             EXPECT_EQ(args.GetModelExportFile(), std::nullopt);
         }},
        {{"cam1", "-s", "file:/etc/zorix/service_disc.yaml", "-d", "-l", "/etc/log.properties", "-e",
          "file:/tmp/model.scxml"},
         [](const Args& args) {
             EXPECT_EQ(args.GetServiceDiscEndpoint().string(), "file:/etc/zorix/service_disc.yaml");
             EXPECT_TRUE(args.GetDebugMode());
             EXPECT_EQ(args.GetLogPropsFile(), std::filesystem::path("/etc/log.properties"));
             ASSERT_TRUE(args.GetModelExportFile());
             EXPECT_EQ(args.GetModelExportFile()->string(), "file:/tmp/model.scxml");
         }},
        {{"cam1", "-l", ""}, [](const Args& args) { EXPECT_EQ(args.GetLogPropsFile(), std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.arguments)));
        CommandLine line(c.arguments);
        Args args(line.argc(), line.argv());
        ASSERT_NO_THROW(args.Parse());
        c.check(args);
    }
}

TEST(Args, ParserErrorsAreReportedOrAnswered) {
    struct Case {
        std::initializer_list<std::string> arguments;
        bool realError;
        std::string out;  // contained in standard output
        std::string err;  // contained in standard error
    };
    const Case cases[] = {
        {{}, true, "", "--cid is required\nRun with --help or --help-all for more information.\n"},
        {{"-h"}, false, "-s,--sde TEXT=consul://localhost:8500", ""},
        {{"cam1", "-d", "--help"}, false, "service discovery endpoint (URI): use file:/<path>/service_disc.yaml to "
                                          "select local file or consul://localhost:8500 to select consul as backend", ""},
        {{"--help-all"}, false, "Expand all help", ""},
        {{"cam1", "--unknown"}, true, "", "--unknown"},
        {{"cam1", "-l"}, true, "", "-l"},
        {{"cam1", "surplus"}, true, "", "surplus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.arguments)));
        CommandLine line(c.arguments);
        Args args(line.argc(), line.argv());
        try {
            args.Parse();
            ADD_FAILURE() << "Parse accepted the command line";
        } catch (const CLI::Error& error) {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const bool realError = args.PrintHelpOrErrMsg(error);
            const std::string out = testing::internal::GetCapturedStdout();
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(realError, c.realError);
            EXPECT_NE(out.find(c.out), std::string::npos) << out;
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
            EXPECT_TRUE(c.realError ? out.empty() : err.empty());
        }
    }
}

TEST(Args, RuntimeErrorsPrintNothing) {
    CommandLine line({});
    Args args(line.argc(), line.argv());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(args.PrintHelpOrErrMsg(CLI::RuntimeError(3)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Args, InvalidUrisRaiseTheSyntaxError) {
    for (const char* option : {"-s", "-e"}) {
        SCOPED_TRACE(option);
        CommandLine line({"cam1", option, "not a uri"});
        Args args(line.argc(), line.argv());
        EXPECT_THROW(args.Parse(), network::uri_syntax_error);
    }
}

}  // namespace
