// Interfaces declared from one table each, so that the service class, its client class and their type
// traits come from a single list of operations.
//
// A module lists the operations of each interface as OPERATION(name, argument kind) and its
// interfaces as INTERFACE(module, name, operations), then expands ORKA_RELAY_DECLARE_INTERFACE in its
// namespace and ORKA_RELAY_DECLARE_TYPE_TRAITS at global scope:
//
//   #define ZORIXIF_FUNC_CMDS(OPERATION) OPERATION(Run, None) OPERATION(Idle, None)
//   #define ZORIXIF_INTERFACES(INTERFACE) INTERFACE(zorixif, FuncCmds, ZORIXIF_FUNC_CMDS)
//
// The argument kinds are None (no parameter) and Text (const std::string& argument); a module adds a
// kind of its own by defining ORKA_RELAY_PARAMETERS_<kind> and ORKA_RELAY_ARGUMENTS_<kind> in its
// header, as coreif does for LogInfo.
#pragma once

#include <orka/relay/interfacesExport.hpp>

#include <orka/relay/typeRegistry.hpp>

#include <boost/thread/future.hpp>

#include <string>

// The parameter list of an operation of each kind, and the arguments that pass those parameters on.
#define ORKA_RELAY_PARAMETERS_None
#define ORKA_RELAY_PARAMETERS_Text const std::string& argument
#define ORKA_RELAY_ARGUMENTS_None
#define ORKA_RELAY_ARGUMENTS_Text argument

#define ORKA_RELAY_DECLARE_OPERATION(Operation, Kind) \
    virtual boost::future<std::string> Operation(ORKA_RELAY_PARAMETERS_##Kind) = 0;

// The service class `Interface`, which a component implements: each operation returns the future of
// its reply text. Its client class InterfaceAsync is what PaxFactory::getClient makes; a failed
// operation leaves the module's ExceptionErr in the client's future.
#define ORKA_RELAY_DECLARE_INTERFACE(Module, Interface, Operations) \
    class RELAY_INTERFACES_API Interface {                          \
    public:                                                         \
        virtual ~Interface();                                       \
        Operations(ORKA_RELAY_DECLARE_OPERATION)                    \
    };                                                              \
    class RELAY_INTERFACES_API Interface##Async : public Interface {};

#define ORKA_RELAY_DECLARE_TYPE_TRAITS(Module, Interface, Operations) \
    ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, Module::Interface);  \
    ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, Module::Interface##Async);
