#pragma once
// Start-up helpers shared by main and the lobby.

#include <client_core/net/client.hpp>

#include <string>

// The options of a connection to `url` as `name` in the default session "main"; nothing is trimmed
// or checked.
client_core::net::client::ConnectOptions connect_options(const std::string& url, const std::string& name);
