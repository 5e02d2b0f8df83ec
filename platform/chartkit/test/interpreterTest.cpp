/*
 * Runs small SCXML charts through the interpreter and compares what it did, written as one line of
 * text, with the line expected. A table of charts feeds one parameterised test, which starts a
 * chart and sends it a row's events one after another, so an expected trace depends on the
 * configuration the step before has left. The tests after the table call the interpreter directly
 * for what a row cannot express: stopping, status text, candidate transitions, appended documents,
 * replace rules and calls in the wrong order. Reading the trace empties it of the actions run so
 * far but still reports the current configuration.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "chartHarness.hpp"
#include "chartkit/loadError.hpp"

namespace chartkit::test {
namespace {

// One row of the table, filled by position. A row that needs a later field must therefore write {}
// for those it skips: the rows with a throwing action give {} for trueGuards, and also {} for
// steps when the failure happens during the start. Rows without guards or failures can end after
// steps.
struct ChartCase {
    std::string title;
    // The complete document as Chart returns it. Where Chart gets a second argument, as in
    // initial="S", it supplies attributes for the root element, which decide the start state in
    // place of document order.
    std::string chart;
    // What the start itself causes. No event is being processed then, so entry actions carry no
    // "(event)" suffix, as in "inA inA1 [A1]". An error raised on entry is handled within the
    // start too, and from there on the suffix is (error.execution).
    std::string afterStart;
    // One step covers all that follows from the event sent, including eventless transitions and
    // events the chart raises itself: "finish" gives inFinished(finish) and then
    // jobDone(done.state.Job). Actions of an eventless transition keep the name of the event
    // before it, as in toD(go). The word "rejected" speaks of the sent event alone: in the
    // broken-guard row the chart still moves to C through error.execution.
    std::vector<std::pair<std::string, std::string>> steps;  // event, expected trace
    // Guards that answer true. A guard named in a chart but listed neither here nor in throwing
    // has to answer false: in the eventless row "ready" is unlisted, so B passes over C and goes
    // to D, where the same guard holds the chart.
    std::set<std::string> trueGuards = {};
    // A throwing action still shows up in the trace, because its name is recorded before the
    // failure: "boom(go)" appears while "skipped", next in the same block, does not. A throwing
    // guard leaves no name, and its transition is not taken.
    std::set<std::string> throwing = {};  // actions and guards

    // GoogleTest finds this function by argument-dependent lookup and prints the title when it
    // shows the parameter. Without it the struct has no printer and would appear as a dump of its
    // bytes.
    friend void PrintTo(const ChartCase& c, std::ostream* out) { *out << c.title; }
};

// Traces list the actions run, "(event)" being the event under processing, then the atomic
// configuration in brackets.
const ChartCase chartCases[] = {
    {"compound states: exits deepest first, entries outermost first",
     Chart(R"(<state id="A"><onentry><x:a name="inA"/></onentry><onexit><x:a name="outA"/></onexit>
                <state id="A1"><onentry><x:a name="inA1"/></onentry><onexit><x:a name="outA1"/></onexit>
                  <transition event="go" target="B2"><x:a name="t"/></transition></state>
                <state id="A2"/></state>
              <state id="B"><onentry><x:a name="inB"/></onentry>
                <state id="B1"/><state id="B2"><onentry><x:a name="inB2"/></onentry></state></state>)"),
     "inA inA1 [A1]",
     {{"unknown", "rejected [A1]"}, {"go", "outA1(go) outA(go) t(go) inB(go) inB2(go) [B2]"}}},

    {"initial attributes and the initial element with its content",
     Chart(R"(<state id="Z"/>
              <state id="S" initial="S2"><state id="S1"/><state id="S2"><transition event="next" target="T"/></state></state>
              <state id="T"><onentry><x:a name="inT"/></onentry>
                <initial><transition target="T2"><x:a name="initT"/></transition></initial>
                <state id="T1"/><state id="T2"/></state>)",
           R"(initial="S")"),
     "[S2]",
     {{"next", "inT(next) initT(next) [T2]"}}},

    {"parallel regions enter in document order and exit in reverse",
     Chart(R"(<parallel id="P"><onentry><x:a name="inP"/></onentry><onexit><x:a name="outP"/></onexit>
                <state id="R1"><onentry><x:a name="inR1"/></onentry><onexit><x:a name="outR1"/></onexit></state>
                <state id="R2"><onentry><x:a name="inR2"/></onentry><onexit><x:a name="outR2"/></onexit></state>
                <transition event="leave" target="Out"/></parallel>
              <state id="Out"/>)"),
     "inP inR1 inR2 [R1 R2]",
     {{"leave", "outR2(leave) outR1(leave) outP(leave) [Out]"}}},

    {"a final child raises done.state of its compound parent",
     Chart(R"(<state id="Job"><state id="Working"><transition event="finish" target="Finished"/></state>
                <final id="Finished"><onentry><x:a name="inFinished"/></onentry></final>
                <transition event="done.state.Job" target="Idle"><x:a name="jobDone"/></transition></state>
              <state id="Idle"/>)"),
     "[Working]",
     {{"finish", "inFinished(finish) jobDone(done.state.Job) [Idle]"}}},

    {"a parallel state is done when every region is",
     Chart(R"(<parallel id="Both">
                <state id="Left"><state id="L"><transition event="l" target="LDone"/></state><final id="LDone"/>
                  <transition event="done.state.Left"><x:a name="leftDone"/></transition></state>
                <state id="Right"><state id="R"><transition event="r" target="RDone"/></state><final id="RDone"/></state>
                <transition event="done.state.Both" target="After"><x:a name="bothDone"/></transition></parallel>
              <state id="After"/>)"),
     "[L R]",
     {{"l", "leftDone(done.state.Left) [LDone R]"}, {"r", "bothDone(done.state.Both) [After]"}}},

    {"eventless transitions run after the event, guarded ones in document order",
     Chart(R"(<state id="A"><transition event="go" target="B"/></state>
              <state id="B"><transition cond="ready" target="C"/><transition target="D"><x:a name="toD"/></transition></state>
              <state id="C"/><state id="D"><transition cond="ready" target="C"/></state>)"),
     "[A]",
     {{"go", "toD(go) [D]"}}},

    {"guards select among transitions of one event",
     Chart(R"(<state id="S"><transition event="go" cond="no" target="A"/><transition event="go" cond="yes" target="B"/>
                <transition event="go" target="C"/></state>
              <state id="A"/><state id="B"/><state id="C"/>)"),
     "[S]",
     {{"go", "[B]"}},
     {"yes"}},

    {"conflicts between parallel regions: the first in document order wins",
     Chart(R"(<parallel id="P">
                <state id="R1"><state id="A1"><transition event="e" target="B1"><x:a name="first"/></transition></state>
                  <state id="B1"/><transition event="x" target="Out"><x:a name="leave1"/></transition></state>
                <state id="R2"><state id="A2"><transition event="e" target="B2"><x:a name="second"/></transition></state>
                  <state id="B2"/><transition event="x" target="Out"><x:a name="leave2"/></transition></state></parallel>
              <state id="Out"/>)"),
     "[A1 A2]",
     {{"e", "first(e) second(e) [B1 B2]"}, {"x", "leave1(x) [Out]"}}},

    {"a child's transition preempts its parent's",
     Chart(R"(<state id="P"><state id="C"><transition event="e"><x:a name="child"/></transition></state>
                <transition event="e"><x:a name="parent"/></transition>
                <transition event="f"><x:a name="parentOnly"/></transition></state>)"),
     "[C]",
     {{"e", "child(e) [C]"}, {"f", "parentOnly(f) [C]"}}},

    {"event descriptors match by prefix token and by wildcard",
     Chart(R"(<state id="S"><transition event="error"><x:a name="prefix"/></transition>
                <transition event="user.* other"><x:a name="listed"/></transition>
                <transition event="*"><x:a name="any"/></transition></state>)"),
     "[S]",
     {{"error", "prefix(error) [S]"},
      {"error.send.failed", "prefix(error.send.failed) [S]"},
      {"errors", "any(errors) [S]"},
      {"user", "listed(user) [S]"},
      {"user.login", "listed(user.login) [S]"},
      {"other", "listed(other) [S]"},
      {"users", "any(users) [S]"}}},

    {"internal transitions keep their source, external ones leave it",
     Chart(R"(<state id="S"><onentry><x:a name="inS"/></onentry><onexit><x:a name="outS"/></onexit>
                <state id="S1"/><state id="S2"/>
                <transition event="internal" type="internal" target="S2"/>
                <transition event="external" target="S1"/></state>)"),
     "inS [S1]",
     {{"internal", "[S2]"}, {"external", "outS(external) inS(external) [S1]"}}},

    {"several targets, and regions without a target enter their default",
     Chart(R"(<state id="A"><transition event="both" target="Y2 X2"/><transition event="one" target="X2"/></state>
              <parallel id="P"><state id="X"><state id="X1"/><state id="X2"/></state>
                <state id="Y"><state id="Y1"/><state id="Y2"/></state>
                <transition event="back" target="A"/></parallel>)"),
     "[A]",
     {{"both", "[X2 Y2]"}, {"back", "[A]"}, {"one", "[X2 Y1]"}}},

    {"activities start after the entry actions and stop after the exit actions",
     Chart(R"(<state id="Busy"><onentry><x:a name="inBusy"/></onentry><onexit><x:a name="outBusy"/></onexit>
                <invoke id="work"/><transition event="stop" target="Idle"/></state>
              <state id="Idle"/>)"),
     "inBusy start:work [Busy]",
     {{"stop", "outBusy(stop) stop:work [Idle]"}}},

    {"a throwing action ends its block and raises error.execution",
     Chart(R"(<state id="S"><transition event="go" target="T"><x:a name="boom"/><x:a name="skipped"/></transition></state>
              <state id="T"><onentry><x:a name="inT"/></onentry>
                <transition event="error.execution" target="Failed"/></state>
              <state id="Failed"/>)"),
     "[S]",
     {{"go", "boom(go) inT(go) [Failed]"}},
     {},
     {"boom"}},

    {"each onentry is a block of its own: a failure in the first leaves the second to run",
     Chart(R"(<state id="S"><onentry><x:a name="boom"/><x:a name="skipped"/></onentry>
                <onentry><x:a name="second"/></onentry>
                <onexit><x:a name="outS"/></onexit>
                <transition event="error.execution" target="T"><x:a name="handled"/></transition></state>
              <state id="T"><onentry><x:a name="inT"/></onentry></state>)"),
     "boom second outS(error.execution) handled(error.execution) inT(error.execution) [T]",
     {},
     {},
     {"boom"}},

    {"each onexit is a block of its own: a failure in the first leaves the second to run",
     Chart(R"(<state id="A"><onexit><x:a name="boom"/><x:a name="skipped"/></onexit><onexit><x:a name="outA"/></onexit>
                <transition event="go" target="B"><x:a name="t"/></transition></state>
              <state id="B"><onentry><x:a name="inB"/></onentry>
                <transition event="error.execution" target="Failed"/></state>
              <state id="Failed"/>)"),
     "[A]",
     {{"go", "boom(go) outA(go) t(go) inB(go) [Failed]"}},
     {},
     {"boom"}},

    {"a failure in the last onentry skips the rest of that block only: the entry goes on",
     Chart(R"(<state id="S"><onentry><x:a name="first"/></onentry>
                <onentry><x:a name="boom"/><x:a name="skipped"/></onentry>
                <invoke id="work"/><transition event="error.execution" target="Failed"/></state>
              <state id="Failed"/>)"),
     "first boom start:work stop:work [Failed]",
     {},
     {},
     {"boom"}},

    {"a throwing guard on an event that enables nothing: its error.execution is handled at once",
     Chart(R"(<state id="A"><onexit><x:a name="outA"/></onexit><transition event="go" cond="broken" target="B"/>
                <transition event="error.execution" target="C"><x:a name="handled"/></transition></state>
              <state id="B"/><state id="C"><onentry><x:a name="inC"/></onentry></state>)"),
     "[A]",
     {{"go", "outA(error.execution) handled(error.execution) inC(error.execution) rejected [C]"}},
     {},
     {"broken"}},

    {"a top-level final state ends the chart",
     Chart(R"(<state id="On"><transition event="exit" target="Off"/></state>
              <final id="Off"><onentry><x:a name="bye"/></onentry></final>)"),
     "[On]",
     {{"exit", "bye(exit) [Off]"}, {"exit", "rejected [Off]"}}},

    {"a transition taken again from another configuration exits what is active then",
     Chart(R"(<state id="P"><onexit><x:a name="outP"/></onexit>
                <state id="P1"><onexit><x:a name="outP1"/></onexit><transition event="next" target="P2"/></state>
                <state id="P2"><onexit><x:a name="outP2"/></onexit></state>
                <transition event="leave" target="Q"/></state>
              <state id="Q"><transition event="back" target="P"/></state>)"),
     "[P1]",
     {{"leave", "outP1(leave) outP(leave) [Q]"},
      {"back", "[P1]"},
      {"next", "outP1(next) [P2]"},
      {"leave", "outP2(leave) outP(leave) [Q]"},
      {"back", "[P1]"},
      {"leave", "outP1(leave) outP(leave) [Q]"}}},
};

// Has no members of its own: the harness needs the row's data for its constructor, so the test
// body builds it.
class ChartTest : public ::testing::TestWithParam<ChartCase> {};

// Uses EXPECT rather than ASSERT, so the remaining steps still run after a mismatch. Since they
// continue from whatever configuration the chart is in, one wrong step can make later ones fail as
// well; the first failure is the one to look at.
TEST_P(ChartTest, RunsTheExpectedSteps) {
    const ChartCase& c = GetParam();
    // Guard answers and throwing names are fixed for the whole row, so a different outcome for the
    // same event can come only from the configuration.
    ChartHarness harness(c.chart, c.trueGuards, c.throwing);
    EXPECT_EQ(harness.Start(c.chart), c.afterStart);
    // The steps share one interpreter on purpose. In the last row "leave" is sent three times and
    // must exit P1 and P, then P2 and P, then P1 and P again; an exit set worked out at the first
    // use and kept would fail at the second.
    for (const auto& [event, expected] : c.steps) {
        // The event is added to the message because the steps of a row fail on the same source
        // line.
        EXPECT_EQ(harness.Send(event), expected) << "event " << event;
    }
}

// The titles contain spaces and punctuation, which GoogleTest does not accept in test names, so
// the index is used. It counts from 0 in table order: case0 is the compound states row, and a row
// inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Charts, ChartTest, ::testing::ValuesIn(chartCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(InterpreterTest, StopExitsEveryActiveStateDeepestFirst) {
    // R1 has both an exit action and an activity, so the trace also fixes their order within one
    // state: outR1 comes before stop:work, and the parent P goes last.
    const std::string chart = Chart(R"(<parallel id="P"><onexit><x:a name="outP"/></onexit>
        <state id="R1"><invoke id="work"/><onexit><x:a name="outR1"/></onexit></state>
        <state id="R2"><onexit><x:a name="outR2"/></onexit></state></parallel>)");
    ChartHarness harness(chart);
    // The returned trace is dropped, but the call also empties it: start:work belongs to the start
    // and must not show up in what is read after Stop.
    harness.Start(chart);
    harness.interpreter.Stop();
    // R2 comes after R1 in the document and so leaves first. The names have no "(event)" because
    // Stop is not an event, and the empty brackets show that no state is left active.
    EXPECT_EQ(harness.TakeTrace(), "outR2 outR1 stop:work outP []");
    EXPECT_FALSE(harness.interpreter.IsRunning());
}

TEST(InterpreterTest, FinishesOnATopLevelFinalState) {
    const std::string chart = Chart(R"(<state id="On"><transition event="exit" target="Off"/></state><final id="Off"/>)");
    ChartHarness harness(chart);
    harness.Start(chart);
    // Checked before the event as well, so that the false below is known to come from reaching Off
    // and not from a chart that never ran.
    EXPECT_TRUE(harness.interpreter.IsRunning());
    harness.Send("exit");
    EXPECT_FALSE(harness.interpreter.IsRunning());
    // IsRunning alone does not tell how a chart ended, as it is false after Stop too; IsFinished
    // is what reports the final state.
    EXPECT_TRUE(harness.interpreter.IsFinished());
}

TEST(InterpreterTest, StatusListsAllActiveStatesWhenAskedTo) {
    const std::string chart = Chart(R"(<state id="A"><parallel id="P"><state id="X"/><state id="Y"/></parallel></state>)");
    ChartHarness harness(chart);
    harness.Start(chart);
    // With false the ancestors are listed as well, outermost first and siblings in document order.
    // With true only the atomic states remain, as in the brackets of a trace.
    EXPECT_EQ(harness.interpreter.GetStatus(false), "A P X Y");
    EXPECT_EQ(harness.interpreter.GetStatus(true), "X Y");
}

// A parallel state with guarded and unguarded transitions at several depths, and descriptors that
// match by prefix and by "*".
TEST(InterpreterTest, CandidatesAreTheTransitionsAnEventMayTakeWithoutEvaluatingGuards) {
    // On has no initial attribute, so it starts in P, its first child state, with R1 and R2 active
    // and Busy inactive. The transitions sit on R1, R2 and On so that the search has to climb from
    // a region to the shared ancestor.
    const std::string chart = Chart(R"(<state id="On">
          <transition event="cmd.Exit" target="Off"/><transition event="ping"/><transition event="*" cond="any"/>
          <parallel id="P">
            <state id="R1"><transition event="cmd.Run" cond="ready" target="Busy"/>
              <transition event="cmd" target="R1"/></state>
            <state id="R2"><transition event="cmd.Run" type="internal"/>
              <transition event="cmd.Run.fast" target="Busy"/></state></parallel>
          <state id="Busy"/></state>
        <final id="Off"/>)");
    ChartHarness harness(chart);
    // Holds the harness by reference and asks the interpreter afresh at each call, so the same
    // lambda serves before the start, while running and after the stop.
    const auto candidates = [&harness](const char* event) { return harness.interpreter.CandidatesFor(event); };
    EXPECT_TRUE(candidates("cmd.Run").empty()) << "nothing before the chart starts";
    harness.Start(chart);
    using C = CandidateTransition;
    // A candidate is its source state, its targets and its guard, empty when there is none. A
    // guarded transition does not end the search, since it may fail, but an unguarded one does.
    // For cmd.Run.fast R1 gives the guarded cmd.Run and then cmd, and R2 stops at its unguarded
    // cmd.Run, before cmd.Run.fast. For cmd.Exit R2 has no match, so On is searched, and its
    // unguarded cmd.Exit hides the "*". On is reached from both regions for ping but is listed
    // once.
    const std::pair<const char*, std::vector<C>> cases[] = {
        {"cmd.Run", {{"R1", {"Busy"}, "ready"}, {"R1", {"R1"}, ""}, {"R2", {}, ""}}},
        {"cmd.Run.fast", {{"R1", {"Busy"}, "ready"}, {"R1", {"R1"}, ""}, {"R2", {}, ""}}},
        {"cmd.Exit", {{"R1", {"R1"}, ""}, {"On", {"Off"}, ""}}},
        {"ping", {{"On", {}, ""}}},
        {"cmdRun", {{"On", {}, "any"}}},
        {"other", {{"On", {}, "any"}}},
    };
    // Asking takes no transition, so one started chart serves all the events.
    for (const auto& [event, expected] : cases) {
        EXPECT_EQ(candidates(event), expected) << event;
    }
    EXPECT_EQ(harness.TakeTrace(), "[R1 R2]") << "no guard was evaluated";
    harness.interpreter.Stop();
    // ping had a candidate in the loop above; with no state active there is no source left to
    // offer one.
    EXPECT_TRUE(candidates("ping").empty()) << "nothing once stopped";
}

// Event names are looked up by their address first: an address that holds another name later must
// match by the name it holds now.
TEST(InterpreterTest, AnEventNameMatchesByItsTextWhateverItsAddress) {
    const std::string chart = Chart(R"(<state id="A"><transition event="go" target="B"/></state>
                                       <state id="B"><transition event="back" target="A"/></state>)");
    ChartHarness harness(chart);
    harness.Start(chart);
    // The extra zeros make the array five bytes long, the size of "back" with its terminator, so
    // the longer name fits into the same storage later.
    char name[] = "go\0\0";
    EXPECT_TRUE(harness.interpreter.Process(Event(name)));
    // Same address and same text as before, but the chart is now in B. A match remembered for the
    // name must not carry over from state A.
    EXPECT_FALSE(harness.interpreter.Process(Event(name))) << "B takes no go";
    // Changes the text and keeps the address. If the address alone decided, the next call would
    // still look for "go" and be refused in B.
    std::strcpy(name, "back");
    EXPECT_TRUE(harness.interpreter.Process(Event(name)));
    // The chart has no actions, so the trace is the configuration alone: A to B and back to A,
    // with the refused event leaving no mark.
    EXPECT_EQ(harness.TakeTrace(), "[A]");
}

TEST(InterpreterTest, AppendedDocumentsAddStatesAndExtendExistingOnes) {
    const std::string first = Chart(R"(<state id="A"/>)");
    const std::string second = Chart(R"(<state id="A"><transition event="go" target="B"/></state>
                                        <state id="B"><onentry><x:a name="inB"/></onentry></state>)");
    // Differs from the accepted document in giving the existing state A a child state. A new
    // transition on A and a new top-level state occur in both.
    const std::string refused = Chart(R"(<state id="A"><transition event="go" target="C"/><state id="A1"/></state>
                                         <state id="C"/>)");
    ChartHarness harness(first);
    // Makes inB known before the document that names it is appended; an action without an object
    // is a load error.
    harness.AddObjectsFor(second);
    harness.interpreter.Load(first, "first", harness.actions_, harness.activities_, {});
    // A refused document must leave nothing behind. Had its transition from A to C stayed, it
    // would come before the one appended next, and "go" would not end in B.
    EXPECT_THROW(harness.interpreter.Append(refused, "refused", harness.actions_, harness.activities_, {}),
                 LoadError);
    harness.interpreter.Append(second, "second", harness.actions_, harness.activities_, {});
    harness.interpreter.Start();
    EXPECT_EQ(harness.TakeTrace(), "[A]");
    EXPECT_EQ(harness.Send("go"), "inB(go) [B]");
}

TEST(InterpreterTest, ReplaceRulesApplyBeforeParsing) {
    ReplaceRules rules;
    rules.Add("$START", "Ready");
    ChartHarness harness("");
    // The placeholder stands in the initial attribute and in a state id, and both must be replaced
    // for the reference to resolve. Off comes first in the document, so a start that ignored the
    // attribute would end there and not in Ready.
    harness.interpreter.Load(Chart(R"(<state id="Off"/><state id="$START"/>)", R"(initial="$START")"), "rules",
                             harness.actions_, harness.activities_, rules);
    harness.interpreter.Start();
    EXPECT_EQ(harness.interpreter.GetStatus(true), "Ready");
}

// The documents here are valid, so what is refused is the order of the calls: Start and Append
// need an earlier Load, and neither Start nor Load is accepted while the chart runs. These are
// std::logic_error, whereas a bad document gives a LoadError.
TEST(InterpreterTest, RefusesMisuseOfItsLifeCycle) {
    ChartHarness harness("");
    EXPECT_THROW(harness.interpreter.Start(), std::logic_error);
    EXPECT_THROW(harness.interpreter.Append(Chart(R"(<state id="A"/>)"), "a", {}, {}, {}), std::logic_error);
    // The empty arguments are enough because this chart names no action, guard or activity.
    harness.interpreter.Load(Chart(R"(<state id="A"/>)"), "a", {}, {}, {});
    harness.interpreter.Start();
    EXPECT_THROW(harness.interpreter.Start(), std::logic_error);
    EXPECT_THROW(harness.interpreter.Load(Chart(R"(<state id="A"/>)"), "a", {}, {}, {}), std::logic_error);
}

}  // namespace
}  // namespace chartkit::test
