#pragma once

#include <space_protocol/welcome.hpp>

#include "decode.hpp"

namespace space_protocol::detail {

// The welcome from the message object's members other than "type" (the root object of the tape).
Fault read_welcome(const Tape& tape, std::size_t object, messages::SpaceWelcome& out);

} // namespace space_protocol::detail
