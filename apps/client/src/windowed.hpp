#pragma once
// The windowed client: services, engine, resources, plug-ins, then the frame loop.

#include <client_core/config.hpp>

#include <filesystem>
#include <optional>
#include <string>

struct WindowedOptions {
    std::optional<std::string> name;  // given on the command line: connect at once
    bool mirror = false;
    std::optional<std::filesystem::path> screenshot;
};

// Runs until the window is closed; the process exit status. A window or renderer that cannot be
// made prints one line on standard error and gives 1.
int run_windowed(const client_core::config::ClientConfig& config, const WindowedOptions& options);
