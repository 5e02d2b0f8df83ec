/*
 * Builds the life cycle chart in memory and hands its ownership to the caller. The states come
 * first, each parent before its children, then the transitions that refer to them by name. Action
 * and activity names are plain strings here, and have to match those registered with the engine.
 */
#include "lifeCycleModel.hpp"

namespace zorix::examples {

using componentFramework::ModelManipulator;
using componentFramework::StateMachine;
using componentFramework::StateType;

std::unique_ptr<StateMachine> BuildLifeCycleModel() {
    auto model = std::make_unique<StateMachine>("ExampleComponent");
    ModelManipulator edit(*model);

    edit.AddState(StateType::Compound, "On", "");
    edit.AddState(StateType::Initial, "On.Start", "On");
    edit.AddState(StateType::Simple, "NotReady", "On");
    edit.AddState(StateType::Compound, "Ready", "On");
    edit.AddState(StateType::Initial, "Ready.Start", "Ready");
    edit.AddState(StateType::Simple, "Idle", "Ready");
    edit.AddState(StateType::Simple, "Busy", "Ready", "Work");
    edit.AddState(StateType::Simple, "Disabled", "Ready");
    edit.AddState(StateType::Simple, "Off", "", "", "Shutdown");

    edit.AddTrans("On.Start", "NotReady", "", "", "");
    edit.AddTrans("NotReady", "Ready", "events.Init", "", "ReplyOk");
    // Starts at the compound state, so Reset applies in Idle, Busy and Disabled alike.
    edit.AddTrans("Ready", "NotReady", "events.Reset", "", "ReplyOk");
    edit.AddTrans("Ready.Start", "Idle", "", "", "");
    edit.AddTrans("Idle", "Busy", "events.Run", "", "ReplyOk");
    edit.AddTrans("Busy", "Idle", "events.Idle", "", "ReplyOk");
    edit.AddTrans("Busy", "Idle", "events.Stop", "", "ReplyOk");
    // Done and Error are posted by the activity itself, not by a client, so there is no request to
    // answer.
    edit.AddTrans("Busy", "Idle", "events.Done", "", "");
    edit.AddTrans("Busy", "Idle", "events.Error", "", "ReportWorkError");
    edit.AddTrans("Idle", "Disabled", "events.Disable", "", "ReplyOk");
    edit.AddTrans("Disabled", "Idle", "events.Enable", "", "ReplyOk");
    // With no target the state is kept, so a query during Busy does not interrupt the work.
    edit.AddTrans("On", "", "events.GetState", "", "ReplyState");
    edit.AddTrans("On", "", "events.GetStatus", "", "ReplyStatus");
    edit.AddTrans("On", "", "events.GetVersion", "", "ReplyVersion");
    edit.AddTrans("On", "", "events.SetLogLevel", "", "ApplyLogLevel");
    // SCXML runs a transition's action before the target's entry action, so the reply is set
    // before "Shutdown" stops the engine.
    edit.AddTrans("On", "Off", "events.Exit", "", "ReplyOk");
    return model;
}

}  // namespace zorix::examples
