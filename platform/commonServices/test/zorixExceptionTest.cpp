/*
 * Checks the type name of ZorixException and the exact text printed for single, located and nested
 * exceptions. Chains are built as exception pointers by NestedInFlight and printed by
 * PrintedChain.
 */
#include <zorix/commonServices/zorixException.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using zorix::componentFramework::PrintNestedExceptions;
using zorix::componentFramework::ZorixException;

std::string Printed(const std::exception& exception) {
    std::ostringstream out;
    PrintNestedExceptions(out, exception);
    return out.str();
}

// Throws `outer` with whatever is in flight nested, and returns what escapes.
template <typename Outer>
std::exception_ptr NestedInFlight(const Outer& outer) {
    // Has to be called from inside a handler, since std::throw_with_nested captures the exception
    // being handled at that moment. Taking the concrete type as a template parameter keeps `outer`
    // from being sliced.
    try {
        std::throw_with_nested(outer);
    } catch (...) {
        return std::current_exception();
    }
}

std::string PrintedChain(const std::exception_ptr& chain) {
    // An exception_ptr cannot be dereferenced, so rethrowing is the way to get a reference to the
    // exception.
    try {
        std::rethrow_exception(chain);
    } catch (const std::exception& exception) {
        return Printed(exception);
    }
}

TEST(ZorixException, IsAPaxBaseExceptionNamedByItsType) {
    const ZorixException error("broken");
    const orka::error::PaxBaseException& base = error;
    EXPECT_STREQ(base.what(), "broken");
    // Asked through a base reference, so the name has to come from the dynamic type.
    EXPECT_EQ(base.GetTypeName(), "zorix::componentFramework::ZorixException");
}

TEST(PrintNestedExceptions, WritesASingleExceptionOnOneLine) {
    EXPECT_EQ(Printed(std::runtime_error("plain")), "plain\n");
}

TEST(PrintNestedExceptions, NamesTheRaiseSiteWhenRecorded) {
    ZorixException error("located");
    error.SetFileName("engine.cpp");
    error.SetLineNumber(7);
    error.SetFunctionName("Work");
    EXPECT_EQ(Printed(error), "located (engine.cpp:7, Work)\n");
}

TEST(PrintNestedExceptions, IndentsEachNestedCauseUnderItsParent) {
    std::exception_ptr chain;
    try {
        try {
            throw std::invalid_argument("root cause");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("middle"));
        }
    } catch (...) {
        // The exception in flight here is "middle", which already carries "root cause", so the
        // chain has three levels.
        chain = NestedInFlight(ZorixException("outer"));
    }
    EXPECT_EQ(PrintedChain(chain), "outer\n  middle\n    root cause\n");
}

TEST(PrintNestedExceptions, ReportsANestedNonStandardExceptionAsUnknown) {
    std::exception_ptr chain;
    try {
        // An int has no what(), so this reaches the printer's catch-all branch.
        throw 42;
    } catch (...) {
        chain = NestedInFlight(ZorixException("outer"));
    }
    EXPECT_EQ(PrintedChain(chain), "outer\n  unknown exception (not derived from std::exception)\n");
}

}  // namespace
