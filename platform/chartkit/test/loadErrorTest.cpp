/*
 * Gives the loader faulty charts and checks how it refuses them. The table rows are wrapped into a
 * document and compared with the complete message, so line number, element, state and wording are
 * all fixed by the expected text. Documents that are not usable SCXML as a whole are checked for
 * the exception type alone.
 */
#include <gtest/gtest.h>

#include "chartHarness.hpp"
#include "chartkit/loadError.hpp"

namespace chartkit::test {
namespace {

struct LoadErrorCase {
    // Markup placed inside the root element that Chart supplies. It may be malformed itself, as in
    // the row with the unclosed state.
    std::string body;
    std::string expectedMessage;

    // Shows the expected message as the parameter in GoogleTest's output, in place of the bytes of
    // the struct.
    friend void PrintTo(const LoadErrorCase& c, std::ostream* out) { *out << c.expectedMessage; }
};

// The body starts on line 2 of the document; actions a, guard g and activity w exist.
const LoadErrorCase loadErrorCases[] = {
    {R"(<state id="A">)", "test.scxml:2: malformed XML: Start-end tags mismatch"},
    {R"(<state id="A"><datamodel/></state>)", "test.scxml:2: <datamodel> in state 'A': not allowed in <state>"},
    {R"(<state id="A"><transition target="B"/></state>)",
     "test.scxml:2: <transition> in state 'A': unknown target 'B'"},
    {R"(<state id="A"><onentry><x:a name="missing"/></onentry></state>)",
     "test.scxml:2: <x:a> in state 'A': unknown action 'missing'"},
    {R"(<state id="A"><onentry><x:a name="g"/></onentry></state>)",
     "test.scxml:2: <x:a> in state 'A': 'g' is a guard, not an action"},
    {R"(<state id="A"><transition event="e" cond="missing"/></state>)",
     "test.scxml:2: <transition> in state 'A': unknown guard 'missing'"},
    {R"(<state id="A"><transition event="e" cond="a"/></state>)",
     "test.scxml:2: <transition> in state 'A': 'a' is an action, not a guard"},
    {R"(<state id="A"><invoke id="missing"/></state>)",
     "test.scxml:2: <invoke> 'missing' in state 'A': unknown activity 'missing'"},
    {R"(<state/>)", "test.scxml:2: <state>: the attribute 'id' is missing"},
    {R"(<state id="A"/>
        <state id="A"/>)",
     "test.scxml:3: <state> 'A': a state with this id already exists"},
    {R"(<state id="A" src="x.scxml"/>)", "test.scxml:2: <state> 'A': unsupported attribute 'src'"},
    {R"(<state id="A"><transition event="e" type="sideways"/></state>)",
     "test.scxml:2: <transition> in state 'A': the type must be internal or external, not 'sideways'"},
    {R"(<state id="A"><x:a name="a"/></state>)", "test.scxml:2: <x:a> in state 'A': not allowed in <state>"},
    {R"(<state id="A"><onentry><y:a name="a"/></onentry></state>)",
     "test.scxml:2: <y:a> in state 'A': the namespace prefix 'y' is not declared"},
    {R"(<state id="A"><onentry><log expr="1"/></onentry></state>)",
     "test.scxml:2: <log> in state 'A': executable content other than custom actions is not supported"},
    {R"(<state id="A" initial="B"><state id="A1"/></state><state id="B"/>)",
     "test.scxml:2: <state> 'A': the initial state 'B' is not inside 'A'"},
    {R"(<state id="A"><transition event="e" target="A1 A2"/><state id="A1"/><state id="A2"/></state>)",
     "test.scxml:2: <transition> in state 'A': the targets 'A1' and 'A2' cannot be active at the same time"},
    {R"(<state id="A">text</state>)", "test.scxml:2: <state> 'A': unexpected text 'text'"},
    {R"(<final id="F"><transition event="e"/></final>)",
     "test.scxml:2: <transition> in state 'F': not allowed in <final>"},
};

class LoadErrorTest : public ::testing::TestWithParam<LoadErrorCase> {};

TEST_P(LoadErrorTest, NamesTheLineTheElementAndTheProblem) {
    const std::string chart = Chart("\n" + GetParam().body);
    ChartHarness harness("");
    // This is not a well-formed document: it only has to mention the names in the forms a chart
    // uses. Names outside these three are unknown to the loader, which the "missing" rows rely on.
    harness.AddObjectsFor(R"(name="a" cond="g" <invoke id="w")");
    try {
        harness.Start(chart);
        // Reached only when the faulty chart loads. An exception of another type is not caught
        // below, and GoogleTest reports it as a failure.
        FAIL() << "loaded: " << chart;
    } catch (const LoadError& error) {
        EXPECT_EQ(error.what(), GetParam().expectedMessage);
    }
}

INSTANTIATE_TEST_SUITE_P(Charts, LoadErrorTest, ::testing::ValuesIn(loadErrorCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The four documents fail for different reasons: a foreign namespace, a root that is not scxml, a
// root without states, and no text at all. One harness can serve them because a refused load
// leaves the interpreter not running; loading into a running one would throw std::logic_error.
TEST(LoadErrorTest, RefusesADocumentThatIsNotScxml) {
    ChartHarness harness("");
    EXPECT_THROW(harness.Start(R"(<scxml xmlns="urn:other"><state id="A"/></scxml>)"), LoadError);
    EXPECT_THROW(harness.Start(R"(<chart><state id="A"/></chart>)"), LoadError);
    EXPECT_THROW(harness.Start(Chart("")), LoadError);
    EXPECT_THROW(harness.Start(""), LoadError);
}

}  // namespace
}  // namespace chartkit::test
