/*
 * Turns a component's command line into typed settings. The constructor only stores argc and argv
 * and puts the defaults in place; Parse() then declares the options and runs CLI11, which writes
 * into the shared Impl, and the getters read from there. Before Parse() has run they yield the
 * defaults. When it throws a CLI::Error, the caller can hand that to PrintHelpOrErrMsg(), which
 * prints it with the same parser.
 */
#include "zorix/componentFramework/rtcComponentArgs.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

namespace zorix::componentFramework {
namespace {

// Serves both as the initial endpoint and as the text quoted in the help of --sde, so the two
// agree.
const char* const defaultServiceDiscEndpoint = "consul://localhost:8500";

}  // namespace

struct Args::Impl {
    Impl(int argc, char** argv)
        : argc(argc), argv(argv), parser(argv[0], ""), serviceDiscEndpoint(defaultServiceDiscEndpoint) {}

    int argc;
    char** argv;
    CLI::App parser;
    std::string componentName;
    network::uri serviceDiscEndpoint;
    std::filesystem::path logPropsFile;
    bool debugMode = false;
    std::optional<network::uri> modelExportFile;
};

Args::Args(int argc, char** argv) : impl(std::make_unique<Impl>(argc, argv)) {}

Args::~Args() = default;

// Call it once per object: CLI11 refuses to add an option whose name is already taken.
void Args::Parse() {
    CLI::App& parser = impl->parser;
    parser.set_help_all_flag("--help-all", "Expand all help");
    parser.add_option("-i,--cid,cid", impl->componentName, "component identity")->type_name("TEXT")->required();
    parser
        .add_option_function<std::string>(
            "-s,--sde", [this](const std::string& text) { impl->serviceDiscEndpoint = network::uri(text); },
            std::string("service discovery endpoint (URI): use file:/<path>/service_disc.yaml to select local file or ") +
                defaultServiceDiscEndpoint + " to select consul as backend")
        ->type_name("TEXT")
        ->default_str(impl->serviceDiscEndpoint.string());
    parser.add_flag("-d,--debug", impl->debugMode, "Debug messages");
    parser.add_option("-l,--lpf", impl->logPropsFile, "log4cplus properties file (Path)")->type_name("TEXT");
    parser
        .add_option_function<std::string>(
            "-e,--emf", [this](const std::string& text) { impl->modelExportFile = network::uri(text); },
            "export state machine model to file (URI)")
        ->type_name("TEXT");
    parser.parse(impl->argc, impl->argv);
}

bool Args::PrintHelpOrErrMsg(const CLI::Error& error) const {
    // CLI11's own exit routine prints exactly what each kind of error calls for.
    impl->parser.exit(error, std::cout, std::cerr);
    // True means a genuine error, false a request for output: --help raises CallForHelp and gives
    // false, a missing cid raises RequiredError and gives true.
    const std::string name = error.get_name();
    return name != "CallForHelp" && name != "CallForAllHelp" && name != "CallForVersion";
}

const std::string& Args::GetComponentName() const { return impl->componentName; }

network::uri Args::GetServiceDiscEndpoint() const { return impl->serviceDiscEndpoint; }

std::optional<std::filesystem::path> Args::GetLogPropsFile() const {
    // An empty path stands for an option that was not given.
    if (impl->logPropsFile.empty()) {
        return std::nullopt;
    }
    return impl->logPropsFile;
}

bool Args::GetDebugMode() const { return impl->debugMode; }

std::optional<network::uri> Args::GetModelExportFile() const { return impl->modelExportFile; }

}  // namespace zorix::componentFramework
