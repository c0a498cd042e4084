#pragma once
// The client's application state. `connect_options` lives in startup.hpp.

#include <cstdint>

enum class AppState : std::uint8_t { Lobby, Connecting, InWorld };
