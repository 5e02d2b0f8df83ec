// A component's command line: identity, service discovery endpoint, logging and model export settings.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <CLI/Error.hpp>
#include <network/uri.hpp>

#include "zorix/componentFramework/export.hpp"

namespace zorix::componentFramework {

class ZORIX_API Args {
public:
    // Keeps argv without copying it: it must outlive the object. Nothing is parsed yet.
    Args(int argc, char** argv);
    ~Args();

    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    // Parses the stored arguments. Throws CLI::Error for help requests and command-line errors (hand it to
    // PrintHelpOrErrMsg), and network::uri_syntax_error for a value of -s or -e that is not a URI.
    void Parse();

    // Prints what the error asks for; returns true for a real error, false for a help or version request.
    bool PrintHelpOrErrMsg(const CLI::Error& error) const;

    const std::string& GetComponentName() const;
    network::uri GetServiceDiscEndpoint() const;
    // No value when the path is empty.
    std::optional<std::filesystem::path> GetLogPropsFile() const;
    bool GetDebugMode() const;
    // No value when no URI was given.
    std::optional<network::uri> GetModelExportFile() const;

private:
    // The arguments, the parser and the settings it fills in.
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace zorix::componentFramework
