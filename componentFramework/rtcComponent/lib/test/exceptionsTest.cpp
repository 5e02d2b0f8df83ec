/*
 * The tests pin what a raised exception records about its origin and how a cause is nested beneath
 * it. The first ones build the exception object directly, the next go through the throwing macros,
 * and later ones turn an exception in flight into a nested, captured or logged failure. The nested
 * cause is the exception being handled at that moment, so those conversions run inside a catch
 * block.
 */
#include <zorix/componentFramework/exceptions.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

using zorix::componentFramework::ZorixException;
using zorix::componentFramework::error::orka::details::CreateExceptionObject;
using Failure = zorix::componentFramework::detail::UnspecifiedNested<ZorixException>;

constexpr auto kZorixExceptionName = "zorix::componentFramework::ZorixException";

// The outer message comes first and its cause follows on the next line, indented by two spaces, as
// in "Activity failed\n  activity broke\n".
std::string Printed(const std::exception& exception) {
    std::ostringstream out;
    zorix::componentFramework::PrintNestedExceptions(out, exception);
    return out.str();
}

TEST(CreateExceptionObject, RecordsTheFileNameWithoutItsDirectories) {
    const std::pair<const char*, const char*> cases[] = {
        {"componentFramework/rtcComponent/lib/src/commandRequestor.cpp", "commandRequestor.cpp"},
        {"../src/modelExport.cpp", "modelExport.cpp"},
        {"./modelManipulator.cpp", "modelManipulator.cpp"},
        {"/abs/path/statePublisher.cpp", "statePublisher.cpp"},
        {"commandReplier.cpp", "commandReplier.cpp"},
    };
    for (const auto& [file, expected] : cases) {
        // The last case has no separator at all, so the whole argument has to survive as the file
        // name.
        EXPECT_EQ(CreateExceptionObject<ZorixException>(file, 1, "F", "m").getPaxFileName(), expected);
    }
}

TEST(CreateExceptionObject, RecordsMessageFunctionLineClassAndAOneEntryStack) {
    const auto error = CreateExceptionObject<ZorixException>("src/a.cpp", 17, "FindState", "state 'X' not found");
    EXPECT_STREQ(error.what(), "state 'X' not found");
    EXPECT_EQ(error.getPaxMethodName(), "FindState");
    EXPECT_EQ(error.GetLineNumber(), 17u);
    EXPECT_EQ(error.getPaxClassName(), kZorixExceptionName);
    EXPECT_THAT(error.getPaxExceptionStack(), testing::ElementsAre(kZorixExceptionName));
}

void RaisePlainly(int& raisedOnLine) {
    // The addition only holds while the throwing statement stands on the very next line; anything
    // put between the two makes the line check in the test below fail.
    raisedOnLine = __LINE__ + 1;
    ZORIX_THROW("plain failure");
}

TEST(ZorixThrow, RaisesWithThePlaceOfTheStatementAndNoNestedCause) {
    int line = 0;
    try {
        RaisePlainly(line);
        FAIL() << "nothing was raised";
    } catch (const ZorixException& error) {
        EXPECT_STREQ(error.what(), "plain failure");
        EXPECT_EQ(error.getPaxFileName(), "exceptionsTest.cpp");
        EXPECT_EQ(error.getPaxMethodName(), "RaisePlainly");
        EXPECT_EQ(error.GetLineNumber(), static_cast<unsigned>(line));
        // The cast gives null unless the thrown object also derives from std::nested_exception, so
        // this shows that no cause was attached.
        EXPECT_EQ(dynamic_cast<const std::nested_exception*>(&error), nullptr);
    }
}

class FailingComponent {
public:
    // The function try block covers the whole constructor. Its handler replaces a standard
    // exception by the macro's failure, while anything not derived from std::exception passes the
    // handler by.
    explicit FailingComponent(const std::function<void()>& body) try {
        body();
    } catch (const std::exception&) {
        ZORIX_THROW_CONSTRUCTION_FAILED(FailingComponent);
    }
};

TEST(ZorixThrowConstructionFailed, NestsTheStandardExceptionThatEndedTheConstructor) {
    try {
        FailingComponent([] { throw std::runtime_error("port in use"); });
        FAIL() << "nothing was raised";
    } catch (const ZorixException& error) {
        EXPECT_STREQ(error.what(), "FailingComponent construction failed");
        EXPECT_EQ(error.getPaxMethodName(), "FailingComponent");
        EXPECT_EQ(error.getPaxFileName(), "exceptionsTest.cpp");
        try {
            // This call does nothing when no cause is nested, in which case the FAIL below it is
            // reached.
            std::rethrow_if_nested(error);
            FAIL() << "no cause is nested";
        } catch (const std::runtime_error& cause) {
            EXPECT_STREQ(cause.what(), "port in use");
        }
    }
}

TEST(ZorixThrowConstructionFailed, LetsANonStandardExceptionThroughUnchanged) {
    EXPECT_THROW(FailingComponent([] { throw 7; }), int);
}

TEST(UnspecifiedNested, KeepsItsOwnMessageAndNestsAThrownInt) {
    try {
        throw 5;
    } catch (...) {
        // It must be built inside the handler, because the nested cause is taken from the
        // exception currently being handled, here the int 5.
        const Failure failure(ZorixException("callback failed"));
        EXPECT_STREQ(failure.what(), "callback failed");
        EXPECT_EQ(Printed(failure), "callback failed\n  unknown exception (not derived from std::exception)\n");
        EXPECT_THROW(failure.rethrow_nested(), int);
    }
}

TEST(CaptureFailure, KeepsTheFailureWithTheExceptionInFlight) {
    std::exception_ptr captured;
    try {
        throw std::logic_error("activity broke");
    } catch (...) {
        captured = zorix::componentFramework::CaptureFailure("Activity failed");
    }
    // The first handler has ended here, so the cause can only come from what the captured pointer
    // kept.
    try {
        std::rethrow_exception(captured);
    } catch (const ZorixException& failure) {
        EXPECT_EQ(Printed(failure), "Activity failed\n  activity broke\n");
    }
}

TEST(LogFailure, WritesTheFailureAndItsCauseAsOneErrorRecord) {
    testing::internal::CaptureStderr();
    try {
        throw std::runtime_error("guard broke");
    } catch (...) {
        zorix::componentFramework::LogFailure("Guard 'isReady' failed");
    }
    // The pattern has to match the whole captured text; only what precedes ERROR is left open, and
    // nothing may follow the cause line.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::MatchesRegex(".* ERROR zorix - Guard 'isReady' failed\n  guard broke\n"));
}

TEST(StdOkReply, IsOk) {
    EXPECT_EQ(zorix::componentFramework::STD_OK_REPLY, "OK");
}

}  // namespace
