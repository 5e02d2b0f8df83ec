/*
 * Checks that the context given to an error at its raise site can be read back through the
 * serializable interface, and survives being thrown and caught as a standard error.
 * RaisedWithContext supplies the same filled-in error to both of those tests.
 */
#include <orka/error/paxException.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace {

orka::error::PaxBaseException RaisedWithContext() {
    orka::error::PaxBaseException error("disk full");
    error.SetFileName("writer.cpp");
    error.SetFunctionName("Flush");
    error.SetLineNumber(42);
    error.SetClassName("orka::error::PaxBaseException");
    error.SetPaxExceptionStack({"first", "second"});
    error.SetDetails("while flushing");
    return error;
}

TEST(PaxException, ContextIsReadThroughTheSerializableInterface) {
    const auto raised = RaisedWithContext();
    // The interface has no line number, which is why that value is checked on `raised` itself.
    const orka::error::icd::PaxSerializableException& error = raised;

    EXPECT_STREQ(error.what(), "disk full");
    EXPECT_EQ(error.getPaxMessage(), "disk full");
    EXPECT_EQ(error.getPaxType(), "orka::error::PaxBaseException");
    EXPECT_EQ(error.getPaxMethodName(), "Flush");
    EXPECT_EQ(error.getPaxClassName(), "orka::error::PaxBaseException");
    EXPECT_EQ(error.getPaxFileName(), "writer.cpp");
    EXPECT_EQ(error.getPaxExceptionStack(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(error.getPaxStackTrace(), "first\nsecond\n");
    EXPECT_EQ(error.getPaxDetails(), "while flushing");
    EXPECT_FALSE(error.getPaxHostName().empty());
    // Host and date vary from run to run, so only a non-empty name and the date's shape are
    // checked.
    EXPECT_TRUE(std::regex_match(error.getPaxCreationDate(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(raised.GetLineNumber(), 42u);
}

TEST(PaxException, CopiesKeepTheContextAndAreCaughtAsStandardErrors) {
    try {
        // Catching by reference keeps the whole object, so the cast below can recover the
        // PaxException part from a std::runtime_error.
        throw RaisedWithContext();
    } catch (const std::runtime_error& caught) {
        const auto* error = dynamic_cast<const orka::error::PaxException*>(&caught);
        // Stops the test here on a failed cast, before the pointer is used.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->getPaxFileName(), "writer.cpp");
        EXPECT_EQ(error->GetLineNumber(), 42u);
    }
}

TEST(DemangledTypeName, GivesTheQualifiedName) {
    EXPECT_EQ(orka::error::DemangledTypeName(typeid(orka::relay::RelayException)),
              "orka::relay::RelayException");
}

}  // namespace
