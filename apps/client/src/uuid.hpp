#pragma once

#include <string>

// A fresh version 4 UUID, lower-case and hyphenated: the form of every command and entity id we make.
std::string new_uuid();
