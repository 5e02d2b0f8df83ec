/*
 * The tests compare whole exported documents with literal texts, so each space, blank line and
 * ordering of the four formats is fixed here. A fixture builds one lamp model that covers the
 * state types and kinds of transition, while small models cover the empty root, refused format
 * names, an overlong table cell and an unknown state type. The last tests hand the lamp exports to
 * an XML parser, PlantUML and state-machine-cat, which catches text that equals its literal but
 * that a reader rejects. A change to the lamp model has to be carried through the literals and the
 * counts together.
 */
#include <zorix/componentFramework/modelExport.hpp>

#include <zorix/commonServices/zorixException.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <zorix/testSupport/childProcess.hpp>
#include <zorix/testSupport/files.hpp>

#include <set>

namespace {

using namespace zorix::componentFramework;
using zorix::testSupport::ReadFile;
using zorix::testSupport::RunProgram;
using zorix::testSupport::ScratchDirectory;

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"us-ascii\"?>\n";
// The trailing space is needed, because the tests append the name attribute and the closing
// bracket directly.
const std::string kScxmlOpening =
    "<scxml xmlns=\"http://www.w3.org/2005/07/scxml\" "
    "xmlns:customActionDomain=\"urn:zorix:componentFramework:customActionDomain\" version=\"1.0\" ";

// The event, guard and action cells are padded to 35 characters, after one leading space. The
// table rows in the tests below have to keep the same widths.
const std::string kTableHead =
    "Transition Table\n\n"
    "| Source State                            | Event                              | Guard                              "
    "| Target State                            | Action                             |\n"
    "+-----------------------------------------+------------------------------------+------------------------------------"
    "+-----------------------------------------+------------------------------------+\n";

// lamp
//   init [I] -> off
//   off [S] (entry enterOff)
//   on [C] (entry enterOn, do glow, exit leaveOn) { on.init [I] -> on:dim, on:dim [S] }
//   monitor [P] { power [C] { watching [S] }, heat [C] { cooling [S] (do fan) } }
//   done [F]
// with targetless transitions of every kind and ":" in a state id and an action.
class LampModel : public testing::Test {
protected:
    // A parent has to be added before its substates, as AddState looks it up; an empty parent id
    // means the root. The order of the AddTrans calls is the order of the rows in the debug table,
    // while the other formats group or split the transitions by state.
    LampModel() {
        edit.AddState(StateType::Initial, "init", "");
        edit.AddState(StateType::Simple, "off", "", "", "enterOff", "");
        edit.AddState(StateType::Compound, "on", "", "glow", "enterOn", "leaveOn");
        edit.AddState(StateType::Initial, "on.init", "on");
        edit.AddState(StateType::Simple, "on:dim", "on");
        edit.AddState(StateType::Parallel, "monitor", "");
        edit.AddState(StateType::Compound, "power", "monitor");
        edit.AddState(StateType::Compound, "heat", "monitor");
        edit.AddState(StateType::Simple, "watching", "power");
        edit.AddState(StateType::Simple, "cooling", "heat", "fan");
        edit.AddState(StateType::Final, "done", "");
        edit.AddTrans("init", "off", "", "", "");
        edit.AddTrans("off", "on", "switch", "hasPower", "");
        edit.AddTrans("on.init", "on:dim", "", "", "");
        edit.AddTrans("on", "off", "switch", "", "log:switch");
        // An empty target makes an internal transition, which stays inside its state. The tick
        // transition is written within "on" by puml and smcat and without a target attribute by
        // scxml.
        edit.AddTrans("on", "", "tick", "", "count");
        // Nothing but a source is given here. The scxml document shows a bare transition element,
        // puml a blank line inside "off", smcat nothing, and the debug table a row with only its
        // first cell filled.
        edit.AddTrans("off", "", "", "", "");
        // Its target is a final state, which puml does not declare; there the transition is
        // written after the states as "off --> [*] : unplug".
        edit.AddTrans("off", "done", "unplug", "", "");
        edit.AddTrans("on:dim", "", "", "isHot", "");
    }

    // The model must be declared before the manipulator, because members are initialized in
    // declaration order and the manipulator is built on the model.
    StateMachine model{"lamp"};
    ModelManipulator edit{model};
};

TEST(Export, WritesAnEmptyRootInEveryFormat) {
    const StateMachine model("Empty");
    // The root's name shows up only in the scxml and debug documents; puml and smcat write just
    // their frame or an empty line.
    const std::pair<const char*, std::string> documents[] = {
        {"scxml", kDeclaration + kScxmlOpening + "name=\"Empty\">\n</scxml>\n"},
        {"puml", "@startuml\n\n\n@enduml\n"},
        {"smcat", "\n"},
        {"debug", "Events\n\n\nGuards\n\n\nActions\n\n\nActivities\n\n\n"
                  "State Hierarchy\n\n[M]  `-- Empty\n\n" + kTableHead + "\n"},
    };
    for (const auto& [format, document] : documents) {
        EXPECT_EQ(Export(model, format).str(), document) << format;
    }
}

TEST(Export, RefusesAnyOtherFormatNamingItUnchanged) {
    const StateMachine model("Empty");
    // Format names are matched exactly: other case, a longer name, an empty name and a leading
    // space are all refused.
    for (const std::string format : {"SCXML", "Debug", "plantuml", "", " smcat"}) {
        try {
            Export(model, format);
            // ADD_FAILURE records the problem without leaving the test, so the remaining format
            // names are still tried.
            ADD_FAILURE() << "'" << format << "' was accepted";
        } catch (const ZorixException& error) {
            // The two spaces before "not" belong to the message. An empty format gives "Format ''
            // not supported".
            EXPECT_EQ(error.what(), "Format '" + format + "'  not supported");
            EXPECT_EQ(error.getPaxMethodName(), "Export");
            EXPECT_EQ(error.getPaxFileName(), "modelExport.cpp");
        }
    }
}

TEST_F(LampModel, ScxmlWritesNamesUnchangedWithActionsAsCustomElements) {
    // An initial state is not written as a state of its own but as an initial element around its
    // transition, and the final state "done" is written as an ordinary state. Within a state the
    // order is entry, activity, exit, initial, substates and then its transitions. Colons stay as
    // they are, even in the element name made from "log:switch", so ids and targets keep matching.
    const std::string expected = kDeclaration + kScxmlOpening + R"(name="lamp">
    <initial>
        <transition target="off"/>
    </initial>
    <state id="off">
        <onentry>
            <customActionDomain:enterOff name="enterOff"/>
        </onentry>
        <transition event="switch" cond="hasPower" target="on"/>
        <transition />
        <transition event="unplug" target="done"/>
    </state>
    <state id="on">
        <onentry>
            <customActionDomain:enterOn name="enterOn"/>
        </onentry>
        <invoke id="glow"/>
        <onexit>
            <customActionDomain:leaveOn name="leaveOn"/>
        </onexit>
        <initial>
            <transition target="on:dim"/>
        </initial>
        <state id="on:dim">
            <transition cond="isHot" />
        </state>
        <transition event="switch" target="off">
            <customActionDomain:log:switch name="log:switch"/>
        </transition>
        <transition event="tick" >
            <customActionDomain:count name="count"/>
        </transition>
    </state>
    <parallel id="monitor">
        <state id="power">
            <state id="watching">
            </state>
        </state>
        <state id="heat">
            <state id="cooling">
                <invoke id="fan"/>
            </state>
        </state>
    </parallel>
    <state id="done">
    </state>
</scxml>
)";
    EXPECT_EQ(Export(model, "scxml").str(), expected);
}

TEST_F(LampModel, PlantUmlWritesRegionsFinalTransitionsAndFixedNames) {
    // Each colon in an id or action becomes a dot, as in "on.dim" and "log.switch". The regions
    // "power" and "heat" of the parallel state are not named; their contents stand directly in
    // "monitor", separated by "--". Initial states turn into "[*]" at the start of an arrow.
    const std::string expected = R"(@startuml

[*] --> off
state off {
    off : entry / enterOff
    off --> on : switch [hasPower]

}
state on {
    on : entry / enterOn
    on : do / glow
    on : exit / leaveOn
    [*] --> on.dim
    state on.dim {
        on.dim : [isHot]
    }
    on --> off : switch / log.switch
    on : tick / count
}
state monitor {
    state watching {
    }
    --
    state cooling {
        cooling : do / fan
    }
}
off --> [*] : unplug

@enduml
)";
    EXPECT_EQ(Export(model, "puml").str(), expected);
}

TEST_F(LampModel, SmCatWritesStateListThenTransitionsWithTypeSuffixes) {
    // Initial, parallel and final states carry their type as a name suffix, and the transitions
    // have to repeat it, as in "off -> done.final", or they would name another state. Targetless
    // transitions are listed inside their state; those with a target follow after the complete
    // state list. Siblings are separated by commas and the last one ends with a semicolon.
    const std::string expected = R"(init.initial,
off:
    entry/enterOff,
on:
    entry/enterOn
    do/glow
    exit/leaveOn
    tick / count {
    on.init.initial,
    on.dim:
         [isHot];
},
monitor.parallel {
    power {
        watching;
    },
    heat {
        cooling:
            do/fan;
    };
},
done.final;

init.initial -> off;
off -> on : switch [hasPower];
on.init.initial -> on.dim;
on -> off : switch / log.switch;
off -> done.final : unplug;
)";
    EXPECT_EQ(Export(model, "smcat").str(), expected);
}

TEST_F(LampModel, DebugListsSortedNamesOnceTheTreeAndTheTable) {
    // Events, guards, actions and activities are sorted and listed once: "switch" triggers two
    // transitions but appears a single time. Entry, exit and transition actions share one list,
    // while do activities have their own. The tree follows creation order with the type letter in
    // front, and the table follows the order in which transitions were added, so the rows of "off"
    // are not adjacent.
    const std::string expected = R"(Events

 - switch
 - tick
 - unplug

Guards

 - hasPower
 - isHot

Actions

 - count
 - enterOff
 - enterOn
 - leaveOn
 - log:switch

Activities

 - fan
 - glow

State Hierarchy

[M]  `-- lamp
[I]      |-- init
[S]      |-- off
[C]      |-- on
[I]      |   |-- on.init
[S]      |   `-- on:dim
[P]      |-- monitor
[C]      |   |-- power
[S]      |   |   `-- watching
[C]      |   `-- heat
[S]      |       `-- cooling
[F]      `-- done

)" + kTableHead + R"(| init                                    |                                    |                                    | off                                     |                                    |
| off                                     | switch                             | hasPower                           | on                                      |                                    |
| on.init                                 |                                    |                                    | on:dim                                  |                                    |
| on                                      | switch                             |                                    | off                                     | log:switch                         |
| on                                      | tick                               |                                    |                                         | count                              |
| off                                     |                                    |                                    |                                         |                                    |
| off                                     | unplug                             |                                    | done                                    |                                    |
| on:dim                                  |                                    | isHot                              |                                         |                                    |

)";
    EXPECT_EQ(Export(model, "debug").str(), expected);
}

TEST(Export, DebugWritesAValueLongerThanItsColumnWholeAndShiftsTheRow) {
    StateMachine model("m");
    ModelManipulator edit(model);
    edit.AddState(StateType::Simple, "s", "");
    edit.AddTrans("s", "s", std::string(38, 'e'), "", "a");
    // The event is 38 characters long in a cell of 35, so it is written without padding and the
    // rest of the row moves three places to the right. The empty guard still gets its full 35
    // spaces.
    const std::string row =
        "| s                                       | " + std::string(38, 'e') +
        "| " + std::string(35, ' ') + "| s                                       | a                                  |\n";
    // The additional newline is the blank line that closes the listing after its last row.
    EXPECT_THAT(Export(model, "debug").str(), testing::EndsWith(row + "\n"));
}

TEST(Export, OnlyTheDebugListingRefusesAnUnknownStateType) {
    StateMachine model("m");
    ModelManipulator edit(model);
    edit.AddState(StateType::Simple, "odd", "");
    // The cast puts a value into the model for which the debug listing has no text. It is written
    // through the pointer that FindState returns, after the state was added with a regular type.
    edit.FindState("odd")->type = static_cast<StateType>(6);
    try {
        Export(model, "debug");
        ADD_FAILURE() << "nothing was raised";
    } catch (const ZorixException& error) {
        EXPECT_STREQ(error.what(), "State type not supported");
        EXPECT_EQ(error.getPaxMethodName(), "GetTypeText");
    }
    // These three formats still write the state without raising, so a model with such a type can
    // be exported, just not listed.
    for (const char* format : {"scxml", "puml", "smcat"}) {
        EXPECT_NO_THROW(Export(model, format)) << format;
    }
}

TEST(FixName, ReplacesEveryColonByADot) {
    // Each colon is replaced on its own: two in a row give two dots, and a trailing one is kept as
    // a dot.
    EXPECT_EQ(FixName("a:b::c:"), "a.b..c.");
    EXPECT_EQ(FixName("plain"), "plain");
}

// The documents are accepted by the readers they are written for.

TEST_F(LampModel, ScxmlIsWellFormedXmlWhoseTargetsNameStates) {
    const std::string document = Export(model, "scxml").str();
    pugi::xml_document xml;
    const pugi::xml_parse_result parsed = xml.load_string(document.c_str());
    // A parse failure ends the test here with the position, since the queries below would make no
    // sense on a broken document.
    ASSERT_TRUE(parsed) << parsed.description() << " at offset " << parsed.offset;

    const pugi::xml_node scxml = xml.child("scxml");
    EXPECT_STREQ(scxml.attribute("name").value(), "lamp");
    EXPECT_STREQ(scxml.attribute("xmlns").value(), "http://www.w3.org/2005/07/scxml");
    std::set<std::string> ids;
    // Initial states have no element of their own name here, so of the eleven states "init" and
    // "on.init" are left out and nine ids remain. Collecting them in a set means that a duplicate
    // id would lower the count.
    for (const auto& node : scxml.select_nodes("//state | //parallel")) {
        ids.insert(node.node().attribute("id").value());
    }
    EXPECT_EQ(ids.size(), 9u);
    // The filter skips targetless transitions. Those inside initial elements are included, so a
    // wrong start state is found too.
    for (const auto& node : scxml.select_nodes("//transition[@target]")) {
        EXPECT_TRUE(ids.contains(node.node().attribute("target").value())) << node.node().attribute("target").value();
    }
    // One activity each comes from "on" (glow) and "cooling" (fan).
    EXPECT_EQ(scxml.select_nodes("//invoke").size(), 2u);
}

TEST_F(LampModel, PlantUmlRendersWithPlantUml) {
    const std::string plantUml = PLANTUML_EXECUTABLE;
    // Without a configured program the test is skipped, not failed, so the suite also runs on
    // machines that lack the tool.
    if (plantUml.empty()) {
        GTEST_SKIP() << "plantuml is not installed (Debian packages plantuml and graphviz)";
    }
    const ScratchDirectory scratch;
    const auto source = scratch.Write("lamp.puml", Export(model, "puml").str());
    // No output path is passed: PlantUML writes the drawing beside its source under the same base
    // name, which is why this path has to match "lamp.puml".
    const auto svg = scratch / "lamp.svg";
    ASSERT_EQ(RunProgram(plantUml, {"-tsvg", "-failfast2", source.string()}).exitCode, 0);
    const std::string rendered = ReadFile(svg);
    // The drawing is searched for this message too, because a zero exit code alone is not taken as
    // proof that the diagram was laid out.
    EXPECT_THAT(rendered, testing::Not(testing::HasSubstr("Cannot find Graphviz")));
    // The brackets around a text make it match a complete text element of the drawing. "watching"
    // and "cooling" lie in different regions, so both regions must have been drawn.
    for (const char* text : {">on.dim<", ">watching<", ">cooling<", ">switch / log.switch<", ">unplug<"}) {
        EXPECT_THAT(rendered, testing::HasSubstr(text));
    }
}

TEST_F(LampModel, SmCatRendersWithStateMachineCat) {
    const std::string smcat = SMCAT_EXECUTABLE;
    if (smcat.empty()) {
        GTEST_SKIP() << "smcat is not installed (npm package state-machine-cat)";
    }
    const ScratchDirectory scratch;
    const auto source = scratch.Write("lamp.smcat", Export(model, "smcat").str());
    const auto json = scratch / "lamp.json";
    const auto svg = scratch / "lamp.svg";
    // The tool runs twice on the same source: the JSON shows how the text was understood, the SVG
    // that it can be drawn.
    ASSERT_EQ(RunProgram(smcat, {"-T", "json", "-o", json.string(), source.string()}).exitCode, 0);
    ASSERT_EQ(RunProgram(smcat, {"-T", "svg", "-o", svg.string(), source.string()}).exitCode, 0);
    const std::string parsed = ReadFile(json);
    // These entries show that the suffixes such as ".initial" were read as state types and not
    // just as part of a name.
    for (const char* type : {R"("type": "initial")", R"("type": "parallel")", R"("type": "final")"}) {
        EXPECT_THAT(parsed, testing::HasSubstr(type));
    }
    EXPECT_THAT(ReadFile(svg), testing::HasSubstr(">switch [hasPower]"));
}

}  // namespace
