/*
 * Starts a Node script as a child and speaks to it in lines over its standard input and output.
 * The constructor blocks until the script prints a JSON greeting, from which the peer id and
 * addresses are kept. After that a command is one line written and one JSON line read back, so
 * commands must not overlap. The destructor asks the script to quit.
 */
#include "test_support/js_peer.hpp"

#include <stdexcept>

namespace test_support {

namespace {

std::vector<std::string> command_line(const std::vector<std::string>& flags, const std::string& script) {
    std::vector<std::string> argv{"node", (source_dir() / "tests/interop" / script).string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
}

}  // namespace

JsPeer::JsPeer(Security security)
    : JsPeer(security == Security::tls_only ? std::vector<std::string>{"--tls-only"} : std::vector<std::string>{}) {}

JsPeer::JsPeer(const std::vector<std::string>& flags, const std::string& script)
    : node_(command_line(flags, script), std::nullopt, {}, PipedChild::Errors::shown) {
    if (!node_.started()) throw std::runtime_error("cannot start node for the JS peer " + script);
    const auto hello = node_.read_line();
    if (!hello)
        throw std::runtime_error("the JS peer " + script +
                                 " ended before it listened (are the npm packages of tests/interop installed?)");
    // With exceptions off, text that is not JSON gives a discarded value, which fails the object
    // test below like a greeting of another shape.
    const auto j = nlohmann::json::parse(*hello, nullptr, false);
    if (!j.is_object() || !j.contains("peerId") || !j.contains("addrs"))
        throw std::runtime_error("the JS peer " + script + " started with " + *hello);
    peer_id_ = j.at("peerId").get<std::string>();
    addrs_ = j.at("addrs").get<std::vector<std::string>>();
}

JsPeer::~JsPeer() {
    node_.write_line("quit");
    node_.close_input();
    // The script gets one second to end by itself; after that finish kills it.
    node_.finish(std::chrono::seconds(1));
}

std::string JsPeer::address(bool websocket) const {
    // Comparing with the flag serves both kinds: false takes the first TCP address without "/ws/",
    // true the first with it.
    for (const auto& a : addrs_)
        if ((a.find("/ws/") != std::string::npos) == websocket && a.find("/udp/") == std::string::npos) return a;
    throw std::runtime_error("the JS peer has no such address");
}

std::string JsPeer::address_with(const std::string& marker) const {
    for (const auto& a : addrs_)
        if (a.find(marker) != std::string::npos) return a;
    throw std::runtime_error("the JS peer has no such address");
}

nlohmann::json JsPeer::command(const std::string& line) {
    if (!node_.write_line(line)) throw std::runtime_error("write to the JS peer");
    const auto answer = node_.read_line();
    if (!answer) throw std::runtime_error("the JS peer ended");
    return nlohmann::json::parse(*answer);
}

}  // namespace test_support
