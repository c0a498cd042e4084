/*
 * Fills the options by position: address, name, then the session.
 */
#include "startup.hpp"

client_core::net::client::ConnectOptions connect_options(const std::string& url, const std::string& name) {
    return {url, name, "main"};
}
