/*
 * The tests edit small state models through the manipulator and check the tree, the flat state
 * list and the transitions afterwards. A state is reachable both through its parent's substates
 * and through the model's list, and transitions point straight at states, so an edit has to keep
 * all three in step. Dump writes the whole model as text, and tests of refused or ignored edits
 * require it to be equal before and after. Expected results rely on the fixture's creation order
 * and transition indexes, so an addition to the fixture shifts many of them.
 */
#include <zorix/componentFramework/modelManipulator.hpp>

#include <zorix/commonServices/zorixException.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

using namespace zorix::componentFramework;
using testing::ElementsAre;

// Every field of the model, so that a comparison shows any change.
std::string Dump(const StateMachine& model) {
    std::ostringstream out;
    // A std::function is used because the lambda calls itself for the substates; the root is
    // written at depth 0 and each level adds two spaces.
    const std::function<void(const State*, int)> dumpTree = [&](const State* state, int depth) {
        // The parent is printed from the state's own pointer, apart from the indentation that
        // comes from the substates lists, so a disagreement between the two shows up in the text.
        out << std::string(depth * 2, ' ') << state->id << " type=" << static_cast<int>(state->type)
            << " parent=" << (state->parent ? state->parent->id : "-") << " do=" << state->doActivity
            << " entry=" << state->entryAction << " exit=" << state->exitAction << '\n';
        for (const State* substate : state->substates) {
            dumpTree(substate, depth + 1);
        }
    };
    dumpTree(&model, 0);
    // The flat list is written separately, as it can differ from the tree in content and order.
    out << "states:";
    for (const State* state : model.states) {
        out << ' ' << state->id;
    }
    out << "\ntransitions:\n";
    for (const Transition* t : model.transitions) {
        out << t->source->id << " -> " << (t->target ? t->target->id : "-") << " event=" << t->event
            << " guard=" << t->guard << " action=" << t->action << '\n';
    }
    return out.str();
}

std::vector<std::string> Ids(const std::vector<State*>& states) {
    std::vector<std::string> ids;
    for (const State* state : states) {
        ids.push_back(state->id);
    }
    return ids;
}

// A transition becomes "Working>Done:finish/log", with "-" for a missing target. The guard is left
// out, so a test that depends on guards needs Dump or FindTransition.
std::vector<std::string> TransitionTexts(const StateMachine& model) {
    std::vector<std::string> texts;
    for (const Transition* t : model.transitions) {
        texts.push_back(t->source->id + ">" + (t->target ? t->target->id : "-") + ":" + t->event + "/" + t->action);
    }
    return texts;
}

// Root
//   Idle [S]    Busy [C] { Busy.init [I], Working [S], Done [F] }
//   Split [P] { Left [C] { A [S] }, Right [C] { B [S] } }
class ModelManipulatorTest : public testing::Test {
protected:
    ModelManipulatorTest() {
        // The root can be given as parent by an empty id or, as in the next line, by its own name.
        edit.AddState(StateType::Simple, "Idle", "", "", "resetAll", "");
        edit.AddState(StateType::Compound, "Busy", "Root", "spin", "", "");
        edit.AddState(StateType::Initial, "Busy.init", "Busy");
        edit.AddState(StateType::Simple, "Working", "Busy");
        edit.AddState(StateType::Final, "Done", "Busy");
        edit.AddState(StateType::Parallel, "Split", "");
        edit.AddState(StateType::Compound, "Left", "Split");
        edit.AddState(StateType::Simple, "A", "Left");
        edit.AddState(StateType::Compound, "Right", "Split");
        edit.AddState(StateType::Simple, "B", "Right");
        // This transition has index 0 and the last one below index 4, so one that a test adds
        // first gets index 5.
        edit.AddTrans("Idle", "Busy", "start", "", "");
        edit.AddTrans("Busy.init", "Working", "", "", "");
        edit.AddTrans("Working", "Done", "finish", "ok", "log");
        edit.AddTrans("Busy", "Idle", "stop", "", "");
        edit.AddTrans("Working", "", "tick", "", "count");
    }

    // The manipulator is built on the model, so the model has to be declared first.
    StateMachine model{"Root"};
    ModelManipulator edit{model};
};

TEST_F(ModelManipulatorTest, AddStateBuildsTheTreeInCreationOrder) {
    // The flat list holds every descendant in creation order, whatever its depth, but not the
    // root; each substates list holds direct children only.
    EXPECT_THAT(Ids(model.states),
                ElementsAre("Idle", "Busy", "Busy.init", "Working", "Done", "Split", "Left", "A", "Right", "B"));
    EXPECT_THAT(Ids(model.substates), ElementsAre("Idle", "Busy", "Split"));
    EXPECT_THAT(Ids(edit.FindState("Busy")->substates), ElementsAre("Busy.init", "Working", "Done"));
    EXPECT_EQ(edit.FindState("Idle")->parent, &model);
    EXPECT_EQ(edit.FindState("Busy")->parent, &model);
    EXPECT_EQ(edit.FindState("Idle")->entryAction, "resetAll");
    EXPECT_EQ(edit.FindState("Busy")->doActivity, "spin");
    EXPECT_EQ(model.parent, nullptr);
    EXPECT_EQ(model.type, StateType::Machine);
}

// A child can be added below a state of each type tried here. Only the simple parent "Idle"
// changes its type, to compound; the initial, final and parallel ones keep theirs although they
// now have a child.
TEST_F(ModelManipulatorTest, AddStateTurnsOnlyASimpleParentIntoACompound) {
    const std::pair<const char*, StateType> parents[] = {
        {"Idle", StateType::Compound},   {"Busy", StateType::Compound}, {"Busy.init", StateType::Initial},
        {"Done", StateType::Final},      {"Split", StateType::Parallel},
    };
    for (const auto& [parentId, expectedType] : parents) {
        edit.AddState(StateType::Simple, std::string(parentId) + ".child", parentId);
        EXPECT_EQ(edit.FindState(parentId)->type, expectedType) << parentId;
        EXPECT_EQ(edit.GetParentId(std::string(parentId) + ".child"), parentId);
    }
}

TEST_F(ModelManipulatorTest, AddStateIgnoresAnIdThatIsAlreadyListed) {
    const std::string before = Dump(model);
    testing::internal::CaptureStdout();
    // The id alone decides: the call names another type, parent and actions, yet nothing of the
    // listed "Working" is changed. The only effect is the printed line.
    edit.AddState(StateType::Parallel, "Working", "Idle", "other", "other", "other");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "IGNORE: State 'Working' already exists, nothing to do\n");
    EXPECT_EQ(Dump(model), before);
}

TEST_F(ModelManipulatorTest, LookupsFindTheFirstStateOfAnIdAndNeverTheRoot) {
    // GetStatePtr answers null for an unknown id, where FindState raises. The root counts as
    // unknown because it is not in the state list.
    EXPECT_EQ(edit.GetStatePtr("Missing"), nullptr);
    EXPECT_EQ(edit.GetStatePtr("Root"), nullptr);
    EXPECT_EQ(edit.GetParentId("Idle"), "Root");
    EXPECT_EQ(edit.GetParentId("A"), "Left");

    // Renaming does not refuse an id already in use, so two states are now called "A". The older
    // one, below "Left", comes first in the list and is the one found.
    edit.ModStateId("B", "A");
    EXPECT_EQ(edit.FindState("A")->parent->id, "Left");
}

TEST_F(ModelManipulatorTest, SettersChangeOnlyTheirField) {
    edit.ModStateId("Idle", "Waiting");
    edit.ModStateDoActivity("Waiting", "poll");
    // An empty text clears the entry action "resetAll" that the fixture had set.
    edit.ModStateEntryAction("Waiting", "");
    edit.ModStateExitAction("Waiting", "leave");
    const State* waiting = edit.FindState("Waiting");
    EXPECT_EQ(waiting->doActivity, "poll");
    EXPECT_EQ(waiting->entryAction, "");
    EXPECT_EQ(waiting->exitAction, "leave");
    EXPECT_EQ(waiting->type, StateType::Simple);
    // Transitions refer to the state itself and not to its id, so renaming needs no change to
    // them.
    EXPECT_EQ(model.transitions[0]->source, waiting);
}

TEST_F(ModelManipulatorTest, DeletingACompoundRemovesItsSubtreeAndEveryTouchingTransition) {
    // The five transitions of the fixture all touch "Busy" or one of its substates; this added one
    // does not and is the only one to survive.
    edit.AddTrans("Idle", "A", "jump", "", "");
    edit.DelState("Busy");
    EXPECT_THAT(Ids(model.states), ElementsAre("Idle", "Split", "Left", "A", "Right", "B"));
    EXPECT_THAT(Ids(model.substates), ElementsAre("Idle", "Split"));
    EXPECT_THAT(TransitionTexts(model), ElementsAre("Idle>A:jump/"));

    const std::string before = Dump(model);
    // Deleting a state that is already gone is accepted silently, unlike most other calls with an
    // unknown id.
    edit.DelState("Busy");
    EXPECT_EQ(Dump(model), before);
}

TEST_F(ModelManipulatorTest, DeletingKeepsTheOrderOfTheRemainingTransitions) {
    edit.AddTrans("Idle", "B", "second", "", "");
    edit.AddTrans("A", "Idle", "third", "", "");
    // The three transitions touching "Working" lie between ones that stay, so filling a gap with
    // the last element instead of closing it would change the order checked here.
    edit.DelStateRecursive(edit.FindState("Working"));
    EXPECT_THAT(TransitionTexts(model), ElementsAre("Idle>Busy:start/", "Busy>Idle:stop/", "Idle>B:second/",
                                                    "A>Idle:third/"));
    EXPECT_THAT(Ids(edit.FindState("Busy")->substates), ElementsAre("Busy.init", "Done"));
}

// The former substates move into a new compound region named after the state with ".RegionMain"
// added, and the state keeps its own activity. Transitions that began or ended at the state are
// redirected to the region, so "Idle>Busy" becomes "Idle>Busy.RegionMain", while those between
// substates stay the same.
TEST_F(ModelManipulatorTest, ExtStateToParallelMovesSubstatesAndTransitionsIntoOneRegion) {
    edit.ExtStateToParallel("Busy");
    State* busy = edit.FindState("Busy");
    State* region = edit.FindState("Busy.RegionMain");
    EXPECT_EQ(busy->type, StateType::Parallel);
    EXPECT_EQ(busy->doActivity, "spin");
    EXPECT_THAT(busy->substates, ElementsAre(region));
    EXPECT_EQ(region->type, StateType::Compound);
    EXPECT_EQ(region->parent, busy);
    EXPECT_THAT(Ids(region->substates), ElementsAre("Busy.init", "Working", "Done"));
    for (const State* substate : region->substates) {
        EXPECT_EQ(substate->parent, region);
    }
    // The region is the newest state and therefore stands last in the flat list, although it lies
    // above older states in the tree.
    EXPECT_EQ(model.states.back(), region);
    EXPECT_THAT(TransitionTexts(model), ElementsAre("Idle>Busy.RegionMain:start/", "Busy.init>Working:/",
                                                    "Working>Done:finish/log", "Busy.RegionMain>Idle:stop/",
                                                    "Working>-:tick/count"));

    const std::string before = Dump(model);
    // A state that is already parallel is left alone, so a second call does not nest another
    // region.
    edit.ExtStateToParallel("Busy");
    EXPECT_EQ(Dump(model), before);
}

TEST_F(ModelManipulatorTest, ExtStateToParallelGivesAStateWithoutSubstatesAnEmptyRegion) {
    edit.ExtStateToParallel("Idle");
    const State* region = edit.FindState("Idle.RegionMain");
    EXPECT_EQ(region->type, StateType::Compound);
    EXPECT_TRUE(region->substates.empty());
}

// Each case changes the type of one state, with or without a substate, and says whether that is
// allowed. Asking for the present type is accepted. An empty compound may become anything tried
// here except simple, whereas one with a substate is refused the final type; a parallel state
// cannot be turned back into a compound.
TEST(ModStateType, FollowsTheTypeRules) {
    struct Case {
        StateType from;
        bool withSubstate;
        StateType to;
        bool allowed;
    };
    const Case cases[] = {
        {StateType::Simple, false, StateType::Simple, true},       {StateType::Simple, false, StateType::Final, true},
        {StateType::Simple, false, StateType::Compound, true},     {StateType::Final, false, StateType::Simple, false},
        {StateType::Initial, true, StateType::Compound, true},     {StateType::Parallel, false, StateType::Compound, false},
        {StateType::Parallel, true, StateType::Parallel, true},    {StateType::Compound, true, StateType::Final, false},
        {StateType::Compound, false, StateType::Parallel, true},   {StateType::Compound, false, StateType::Initial, true},
        {StateType::Compound, false, StateType::Final, true},      {StateType::Compound, false, StateType::Machine, true},
        {StateType::Compound, false, StateType::Simple, false},
    };
    for (const auto& c : cases) {
        // A fresh model per case keeps an accepted change from influencing the cases after it.
        StateMachine model("Root");
        ModelManipulator edit(model);
        edit.AddState(c.from, "S", "");
        if (c.withSubstate) {
            // Adding a child turns a simple parent into a compound, so a case that combined Simple
            // with a substate would really test a change from Compound.
            edit.AddState(StateType::Simple, "Child", "S");
        }
        const std::string before = Dump(model);
        // The state id is the same in all cases, so the type numbers are what tells a failing case
        // apart.
        const auto trace = testing::Message() << "from " << static_cast<int>(c.from) << " to " << static_cast<int>(c.to);
        if (c.allowed) {
            edit.ModStateType("S", c.to);
            EXPECT_EQ(edit.FindState("S")->type, c.to) << trace;
            EXPECT_EQ(edit.FindState("S")->substates.size(), c.withSubstate ? 1u : 0u) << trace;
        } else {
            EXPECT_THROW(edit.ModStateType("S", c.to), ZorixException) << trace;
            EXPECT_EQ(Dump(model), before) << trace;
        }
    }
}

// Moving differs from adding: the new parent "Idle" stays simple although it now has a substate.
TEST_F(ModelManipulatorTest, ModStateParentAppendsToTheNewParentAndKeepsBothTypes) {
    edit.ModStateParent("Working", "Idle");
    EXPECT_THAT(Ids(edit.FindState("Idle")->substates), ElementsAre("Working"));
    EXPECT_EQ(edit.FindState("Idle")->type, StateType::Simple);
    EXPECT_THAT(Ids(edit.FindState("Busy")->substates), ElementsAre("Busy.init", "Done"));
    EXPECT_EQ(edit.GetParentId("Working"), "Idle");

    // A move to the present parent is carried out as well: the state leaves its place and is
    // appended, which puts "Busy.init" behind "Done".
    edit.ModStateParent("Busy.init", "Busy");
    EXPECT_THAT(Ids(edit.FindState("Busy")->substates), ElementsAre("Done", "Busy.init"));
}

// Source, target, event and guard together select a transition, and the first match in list order
// is the one changed. The added transition differs from the first only in its action, so the calls
// reach it only once the first has another guard.
TEST_F(ModelManipulatorTest, TransitionOperationsActOnTheFirstMatchIgnoringTheAction) {
    edit.AddTrans("Idle", "Busy", "start", "", "second");
    edit.ModTransAction("Idle", "Busy", "start", "", "first");
    edit.ModTransGuard("Idle", "Busy", "start", "", "ready");
    EXPECT_EQ(edit.FindTransition("Idle", "Busy", "start", "ready"), model.transitions[0]);
    EXPECT_EQ(edit.FindTransition("Idle", "Busy", "start", ""), model.transitions[5]);
    // The first transition now has the guard "ready", so the empty guard selects the one at index
    // 5.
    edit.ModTransEvent("Idle", "Busy", "start", "", "go");
    edit.ModTransTarget("Idle", "Busy", "start", "ready", "A");
    // Each change alters the key, so this call has to name the new target "A" set just before. The
    // result is "B>A:start/first", still at index 0.
    edit.ModTransSource("Idle", "A", "start", "ready", "B");
    EXPECT_THAT(TransitionTexts(model), ElementsAre("B>A:start/first", "Busy.init>Working:/", "Working>Done:finish/log",
                                                    "Busy>Idle:stop/", "Working>-:tick/count", "Idle>Busy:go/second"));

    edit.DelTrans("Idle", "Busy", "go", "");
    // The second call finds no match and does nothing, so five of the six transitions remain.
    edit.DelTrans("Idle", "Busy", "go", "");
    EXPECT_EQ(model.transitions.size(), 5u);
}

// Equal transitions are not merged, and an empty target is stored as a null pointer, so code that
// walks the list has to check the target first.
TEST_F(ModelManipulatorTest, AddTransAppendsDuplicatesAndTargetlessTransitions) {
    edit.AddTrans("Idle", "Busy", "start", "", "");
    edit.AddTrans("Idle", "", "", "", "");
    ASSERT_EQ(model.transitions.size(), 7u);
    EXPECT_EQ(model.transitions[5]->target, edit.FindState("Busy"));
    EXPECT_EQ(model.transitions[6]->target, nullptr);
}

TEST_F(ModelManipulatorTest, RepStateMovesEveryTransitionToTheSiblingAndDeletesTheState) {
    edit.AddState(StateType::Simple, "Spare", "Busy");
    // A transition from the state to itself has to be redirected at both ends; it becomes
    // "Spare>Spare:again/". One end left behind would have it removed together with "Working".
    edit.AddTrans("Working", "Working", "again", "", "");
    edit.RepState("Working", "Spare");
    EXPECT_EQ(edit.GetStatePtr("Working"), nullptr);
    EXPECT_THAT(Ids(edit.FindState("Busy")->substates), ElementsAre("Busy.init", "Done", "Spare"));
    EXPECT_THAT(TransitionTexts(model), ElementsAre("Idle>Busy:start/", "Busy.init>Spare:/", "Spare>Done:finish/log",
                                                    "Busy>Idle:stop/", "Spare>-:tick/count", "Spare>Spare:again/"));
}

TEST_F(ModelManipulatorTest, RepStateByItselfChangesNothing) {
    const std::string before = Dump(model);
    // Redirecting and then deleting would destroy the state when both ids are equal, so this call
    // must leave the model alone.
    edit.RepState("Working", "Working");
    EXPECT_EQ(Dump(model), before);
}

// Deleting is silent when the state is unknown or when known states have no matching transition.
// An unknown source id in DelTrans does raise, as the failure cases below show.
TEST_F(ModelManipulatorTest, SilentOperationsLeaveTheModelAsItWas) {
    const std::string before = Dump(model);
    testing::internal::CaptureStdout();
    edit.DelState("Missing");
    edit.DelTrans("Idle", "Busy", "start", "other guard");
    edit.DelTrans("Working", "Idle", "", "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Dump(model), before);
}

// Each entry names a call, its message and the function that raises it. An unknown id is reported
// by FindState whichever operation was called, so the recorded function tells where the lookup
// failed. The root cannot be used as a new parent here, although AddState accepts its id. An empty
// target is looked up like any other id, so DelTrans and FindTransition raise for it and cannot
// select a targetless transition.
TEST_F(ModelManipulatorTest, FailuresRaiseTheirMessageAndLeaveTheModelAsItWas) {
    struct Case {
        const char* operation;
        std::function<void()> call;
        std::string message;
        std::string function;
    };
    const std::string notFound = "state 'Missing' not found";
    const Case cases[] = {
        {"FindState", [&] { edit.FindState("Missing"); }, notFound, "FindState"},
        {"GetParentId", [&] { edit.GetParentId("Missing"); }, notFound, "FindState"},
        {"AddState", [&] { edit.AddState(StateType::Simple, "New", "Missing"); }, notFound, "FindState"},
        {"ModStateId", [&] { edit.ModStateId("Missing", "X"); }, notFound, "FindState"},
        {"ModStateParent of a missing state", [&] { edit.ModStateParent("Missing", "Idle"); }, notFound, "FindState"},
        {"ModStateParent to a missing parent", [&] { edit.ModStateParent("Idle", "Missing"); }, notFound, "FindState"},
        {"ModStateParent to the root", [&] { edit.ModStateParent("Idle", "Root"); }, "state 'Root' not found",
         "FindState"},
        {"ModStateDoActivity", [&] { edit.ModStateDoActivity("Missing", "x"); }, notFound, "FindState"},
        {"ModStateEntryAction", [&] { edit.ModStateEntryAction("Missing", "x"); }, notFound, "FindState"},
        {"ModStateExitAction", [&] { edit.ModStateExitAction("Missing", "x"); }, notFound, "FindState"},
        {"ExtStateToParallel", [&] { edit.ExtStateToParallel("Missing"); }, notFound, "FindState"},
        {"ModStateType", [&] { edit.ModStateType("Busy", StateType::Simple); }, "Not allowed to change type of 'Busy",
         "ModStateType"},
        {"AddTrans from a missing source", [&] { edit.AddTrans("Missing", "Idle", "e", "", ""); }, notFound,
         "FindState"},
        {"AddTrans to a missing target", [&] { edit.AddTrans("Idle", "Missing", "e", "", ""); }, notFound,
         "FindState"},
        {"DelTrans from a missing source", [&] { edit.DelTrans("Missing", "Idle", "", ""); }, notFound, "FindState"},
        {"DelTrans with an empty target", [&] { edit.DelTrans("Working", "", "tick", ""); }, "state '' not found",
         "FindState"},
        {"FindTransition with an empty target", [&] { edit.FindTransition("Working", "", "tick", ""); },
         "state '' not found", "FindState"},
        {"FindTransition without a match", [&] { edit.FindTransition("Idle", "Busy", "stop", ""); },
         "transition not found", "FindTransition"},
        {"ModTransEvent", [&] { edit.ModTransEvent("Idle", "Busy", "", "", "x"); }, "transition not found",
         "FindTransition"},
        {"ModTransGuard", [&] { edit.ModTransGuard("Idle", "Busy", "", "", "x"); }, "transition not found",
         "FindTransition"},
        {"ModTransAction", [&] { edit.ModTransAction("Idle", "Busy", "", "", "x"); }, "transition not found",
         "FindTransition"},
        {"ModTransTarget to a missing state", [&] { edit.ModTransTarget("Idle", "Busy", "start", "", "Missing"); },
         notFound, "FindState"},
        {"ModTransSource from a missing state", [&] { edit.ModTransSource("Idle", "Busy", "start", "", "Missing"); },
         notFound, "FindState"},
        {"ModTransSource without a match", [&] { edit.ModTransSource("Idle", "Busy", "other", "", "A"); },
         "transition not found", "FindTransition"},
        {"RepState of a compound", [&] { edit.RepState("Busy", "Idle"); }, "Replace only works for simple states",
         "RepState"},
        {"RepState by a state of another parent", [&] { edit.RepState("Working", "Idle"); },
         "Replace only works for same parent state", "RepState"},
        {"RepState by a missing state", [&] { edit.RepState("Working", "Missing"); }, notFound, "FindState"},
    };
    for (const auto& c : cases) {
        // The cases share one model, and the text is taken anew for each, so a change is blamed on
        // the case that made it.
        const std::string before = Dump(model);
        try {
            c.call();
            // ADD_FAILURE lets the loop go on, so the model check below still runs for this case
            // and the later cases are tried.
            ADD_FAILURE() << c.operation << ": nothing was raised";
        } catch (const ZorixException& error) {
            EXPECT_EQ(error.what(), c.message) << c.operation;
            EXPECT_EQ(error.getPaxMethodName(), c.function) << c.operation;
            EXPECT_EQ(error.getPaxFileName(), "modelManipulator.cpp") << c.operation;
        }
        EXPECT_EQ(Dump(model), before) << c.operation;
    }
}

TEST_F(ModelManipulatorTest, RefusesAMoveThatWouldMakeTheTreeCyclic) {
    // The first attempt makes the state its own parent, the second puts it below its own substate.
    // Either would cut the subtree off from the root and make a recursive walk such as Dump
    // endless.
    for (const char* newParent : {"Busy", "Working"}) {
        const std::string before = Dump(model);
        try {
            edit.ModStateParent("Busy", newParent);
            ADD_FAILURE() << newParent << ": nothing was raised";
        } catch (const ZorixException& error) {
            EXPECT_THAT(error.what(), testing::HasSubstr("lies in its own subtree")) << newParent;
        }
        EXPECT_EQ(Dump(model), before) << newParent;
    }
}

TEST_F(ModelManipulatorTest, DelStateRecursiveRefusesTheRootAndStatesItDoesNotList) {
    // This state names the root as its parent, but the root does not list it. It lives on the
    // stack, so the refusal has to come before any attempt to delete it.
    State stranger("Stranger", StateType::Simple, &model);
    // The casts give the three elements the common type State*, which the list needs for its type
    // to be deduced.
    for (State* state : {static_cast<State*>(&model), &stranger, static_cast<State*>(nullptr)}) {
        const std::string before = Dump(model);
        EXPECT_THROW(edit.DelStateRecursive(state), ZorixException);
        EXPECT_EQ(Dump(model), before);
    }
}

// The model owns the states in its flat list and deletes them through the base type, so State
// needs a virtual destructor for a derived one to run. The states are added to the flat list only
// and not as substates, which shows that this list alone governs their deletion.
TEST(StateMachine, DeletesEveryListedStateThroughItsVirtualDestructor) {
    struct CountedState : State {
        CountedState(int& destroyed, State* parent) : State("Counted", StateType::Simple, parent), destroyed(destroyed) {}
        ~CountedState() override { ++destroyed; }
        int& destroyed;
    };
    // The counter is declared outside the inner block because the destructors write to it when the
    // model goes out of scope there.
    int destroyed = 0;
    {
        StateMachine model("Root");
        model.states.push_back(new CountedState(destroyed, &model));
        model.states.push_back(new CountedState(destroyed, &model));
    }
    EXPECT_EQ(destroyed, 2);
}

}  // namespace
