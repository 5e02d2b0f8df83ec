#include <zorixif/zorixif.hpp>

#include "interfaceRegistration.hpp"

ORKA_RELAY_TYPE_NAMES(zorixif::RecoverCmds, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::RecoverCmdsAsync, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::AlertCmds, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::AlertCmdsAsync, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::UpdateCmds, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::UpdateCmdsAsync, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::FuncCmds, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::FuncCmdsAsync, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::MeasCmds, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::MeasCmdsAsync, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::OptCmds, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::OptCmdsAsync, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::LoopCmds, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::LoopCmdsAsync, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::SuspCmds, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::SuspCmdsAsync, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::ModeCmds, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::ModeCmdsAsync, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::WriteBackCmds, "zorixif");
ORKA_RELAY_TYPE_NAMES(zorixif::WriteBackCmdsAsync, "zorixif");

namespace zorixif {

using namespace orka::relay;

ExceptionErr::ExceptionErr(const std::string& description) : RelayException(description) {}
ExceptionErr::~ExceptionErr() = default;
RecoverCmds::~RecoverCmds() = default;
AlertCmds::~AlertCmds() = default;
UpdateCmds::~UpdateCmds() = default;
FuncCmds::~FuncCmds() = default;
MeasCmds::~MeasCmds() = default;
OptCmds::~OptCmds() = default;
LoopCmds::~LoopCmds() = default;
SuspCmds::~SuspCmds() = default;
ModeCmds::~ModeCmds() = default;
WriteBackCmds::~WriteBackCmds() = default;

namespace {

boost::exception_ptr makeError(const std::string& description) { return boost::copy_exception(ExceptionErr(description)); }

class RecoverCmdsClient final : public interfaces::ClientOf<RecoverCmdsAsync> {
public:
    using ClientOf::ClientOf;

    boost::future<std::string> Recover() override { return call("Recover"); }
};

const rr::OperationTable<RecoverCmds> recoverCmdsOperations{
    {"Recover", rr::withoutArgument(&RecoverCmds::Recover)},
};

class AlertCmdsClient final : public interfaces::ClientOf<AlertCmdsAsync> {
public:
    using ClientOf::ClientOf;

    boost::future<std::string> ClearAlerts() override { return call("ClearAlerts"); }
};

const rr::OperationTable<AlertCmds> alertCmdsOperations{
    {"ClearAlerts", rr::withoutArgument(&AlertCmds::ClearAlerts)},
};

class UpdateCmdsClient final : public interfaces::ClientOf<UpdateCmdsAsync> {
public:
    using ClientOf::ClientOf;

    boost::future<std::string> Update(const std::string& argument) override { return call("Update", argument); }
};

const rr::OperationTable<UpdateCmds> updateCmdsOperations{
    {"Update", rr::withText(&UpdateCmds::Update)},
};

class FuncCmdsClient final : public interfaces::ClientOf<FuncCmdsAsync> {
public:
    using ClientOf::ClientOf;

    boost::future<std::string> Run() override { return call("Run"); }
    boost::future<std::string> Idle() override { return call("Idle"); }
};

const rr::OperationTable<FuncCmds> funcCmdsOperations{
    {"Run", rr::withoutArgument(&FuncCmds::Run)},
    {"Idle", rr::withoutArgument(&FuncCmds::Idle)},
};

class MeasCmdsClient final : public interfaces::ClientOf<MeasCmdsAsync> {
public:
    using ClientOf::ClientOf;

    boost::future<std::string> Measure(const std::string& argument) override { return call("Measure", argument); }
};

const rr::OperationTable<MeasCmds> measCmdsOperations{
    {"Measure", rr::withText(&MeasCmds::Measure)},
};

class OptCmdsClient final : public interfaces::ClientOf<OptCmdsAsync> {
public:
    using ClientOf::ClientOf;

    boost::future<std::string> Optimise(const std::string& argument) override { return call("Optimise", argument); }
};

const rr::OperationTable<OptCmds> optCmdsOperations{
    {"Optimise", rr::withText(&OptCmds::Optimise)},
};

class LoopCmdsClient final : public interfaces::ClientOf<LoopCmdsAsync> {
public:
    using ClientOf::ClientOf;

    boost::future<std::string> Open() override { return call("Open"); }
    boost::future<std::string> Close() override { return call("Close"); }
};

const rr::OperationTable<LoopCmds> loopCmdsOperations{
    {"Open", rr::withoutArgument(&LoopCmds::Open)},
    {"Close", rr::withoutArgument(&LoopCmds::Close)},
};

class SuspCmdsClient final : public interfaces::ClientOf<SuspCmdsAsync> {
public:
    using ClientOf::ClientOf;

    boost::future<std::string> Suspend() override { return call("Suspend"); }
    boost::future<std::string> Resume() override { return call("Resume"); }
};

const rr::OperationTable<SuspCmds> suspCmdsOperations{
    {"Suspend", rr::withoutArgument(&SuspCmds::Suspend)},
    {"Resume", rr::withoutArgument(&SuspCmds::Resume)},
};

class ModeCmdsClient final : public interfaces::ClientOf<ModeCmdsAsync> {
public:
    using ClientOf::ClientOf;

    boost::future<std::string> GetAvailableModes() override { return call("GetAvailableModes"); }
    boost::future<std::string> GetActiveModes() override { return call("GetActiveModes"); }
    boost::future<std::string> SetModes(const std::string& argument) override { return call("SetModes", argument); }
    boost::future<std::string> SetDeferredModes(const std::string& argument) override { return call("SetDeferredModes", argument); }
    boost::future<std::string> GetDeferredModes() override { return call("GetDeferredModes"); }
};

const rr::OperationTable<ModeCmds> modeCmdsOperations{
    {"GetAvailableModes", rr::withoutArgument(&ModeCmds::GetAvailableModes)},
    {"GetActiveModes", rr::withoutArgument(&ModeCmds::GetActiveModes)},
    {"SetModes", rr::withText(&ModeCmds::SetModes)},
    {"SetDeferredModes", rr::withText(&ModeCmds::SetDeferredModes)},
    {"GetDeferredModes", rr::withoutArgument(&ModeCmds::GetDeferredModes)},
};

class WriteBackCmdsClient final : public interfaces::ClientOf<WriteBackCmdsAsync> {
public:
    using ClientOf::ClientOf;

    boost::future<std::string> WriteBack(const std::string& argument) override { return call("WriteBack", argument); }
};

const rr::OperationTable<WriteBackCmds> writeBackCmdsOperations{
    {"WriteBack", rr::withText(&WriteBackCmds::WriteBack)},
};

const bool registered =
    interfaces::registerInterface<RecoverCmds, RecoverCmdsAsync, RecoverCmdsClient>(recoverCmdsOperations, makeError) &&
    interfaces::registerInterface<AlertCmds, AlertCmdsAsync, AlertCmdsClient>(alertCmdsOperations, makeError) &&
    interfaces::registerInterface<UpdateCmds, UpdateCmdsAsync, UpdateCmdsClient>(updateCmdsOperations, makeError) &&
    interfaces::registerInterface<FuncCmds, FuncCmdsAsync, FuncCmdsClient>(funcCmdsOperations, makeError) &&
    interfaces::registerInterface<MeasCmds, MeasCmdsAsync, MeasCmdsClient>(measCmdsOperations, makeError) &&
    interfaces::registerInterface<OptCmds, OptCmdsAsync, OptCmdsClient>(optCmdsOperations, makeError) &&
    interfaces::registerInterface<LoopCmds, LoopCmdsAsync, LoopCmdsClient>(loopCmdsOperations, makeError) &&
    interfaces::registerInterface<SuspCmds, SuspCmdsAsync, SuspCmdsClient>(suspCmdsOperations, makeError) &&
    interfaces::registerInterface<ModeCmds, ModeCmdsAsync, ModeCmdsClient>(modeCmdsOperations, makeError) &&
    interfaces::registerInterface<WriteBackCmds, WriteBackCmdsAsync, WriteBackCmdsClient>(writeBackCmdsOperations, makeError);

}  // namespace
}  // namespace zorixif
