#pragma once
// Kept for the configuration reader until it includes the public header.
#include "client_core/url.hpp"
