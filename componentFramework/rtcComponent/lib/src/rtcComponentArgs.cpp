#include "zorix/componentFramework/rtcComponentArgs.hpp"

#include <iostream>

namespace zorix::componentFramework {
namespace {

const char* const defaultServiceDiscEndpoint = "consul://localhost:8500";

}  // namespace

Args::Args(int argc, char** argv)
    : argc(argc), argv(argv), parser(argv[0], ""), serviceDiscEndpoint(defaultServiceDiscEndpoint) {}

void Args::Parse() {
    parser.set_help_all_flag("--help-all", "Expand all help");
    parser.add_option("-i,--cid,cid", componentName, "component identity")->type_name("TEXT")->required();
    parser
        .add_option_function<std::string>(
            "-s,--sde", [this](const std::string& text) { serviceDiscEndpoint = network::uri(text); },
            std::string("service discovery endpoint (URI): use file:/<path>/service_disc.yaml to select local file or ") +
                defaultServiceDiscEndpoint + " to select consul as backend")
        ->type_name("TEXT")
        ->default_str(serviceDiscEndpoint.string());
    parser.add_flag("-d,--debug", debugMode, "Debug messages");
    parser.add_option("-l,--lpf", logPropsFile, "log4cplus properties file (Path)")->type_name("TEXT");
    parser
        .add_option_function<std::string>(
            "-e,--emf", [this](const std::string& text) { modelExportFile = network::uri(text); },
            "export state machine model to file (URI)")
        ->type_name("TEXT");
    parser.parse(argc, argv);
}

bool Args::PrintHelpOrErrMsg(const CLI::Error& error) const {
    // CLI11's own exit routine prints exactly what each kind of error calls for.
    parser.exit(error, std::cout, std::cerr);
    const std::string name = error.get_name();
    return name != "CallForHelp" && name != "CallForAllHelp" && name != "CallForVersion";
}

std::optional<std::filesystem::path> Args::GetLogPropsFile() const {
    if (logPropsFile.empty()) {
        return std::nullopt;
    }
    return logPropsFile;
}

}  // namespace zorix::componentFramework
