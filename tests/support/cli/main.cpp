// test-space-server [--fixture FILE] [--script FILE] [--media DIR] [--media-mode normal|chunked|cut]
//                   [--echo] [--pong]
// Prints the port on the first line of standard output, then serves until interrupted.
#include "test_support/space_server.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

// Turns the command line into a SpaceServerOptions, starts one server with it and sleeps until
// SIGINT or SIGTERM. Fixture and script files are loaded while the arguments are parsed, so a bad
// file ends the program before a port is opened. Bad usage exits with 2, a file or start failure
// with 1, and a signalled stop with 0.
int main(int argc, char** argv) {
    test_support::SpaceServerOptions options;
    auto usage = [] {
        std::cerr << "usage: test-space-server [--fixture FILE] [--script FILE] [--media DIR]"
                     " [--media-mode normal|chunked|cut] [--echo] [--pong]\n";
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // False for the last argument, so a trailing "--script" matches no branch below and ends
        // in usage(). When a value is there, the branch's ++i consumes it: with "--media d
        // --echo", i moves from 1 to 2 and the loop goes on at 3.
        const bool has_value = i + 1 < argc;
        if (arg == "--echo") {
            options.echo_mutations = true;
        } else if (arg == "--pong") {
            options.answer_pings = true;
        } else if (arg == "--fixture" && has_value) {
            auto fixture = test_support::load_fixture(argv[++i]);
            if (!fixture) {
                std::cerr << fixture.error() << '\n';
                return 1;
            }
            options.fixture = std::move(*fixture);
        } else if (arg == "--script" && has_value) {
            std::ifstream in(argv[++i], std::ios::binary);
            if (!in) {
                std::cerr << "cannot read script " << argv[i] << '\n';
                return 1;
            }
            std::stringstream text;
            // An empty file sets failbit on `text` here, yet str() still returns an empty string
            // for the parser.
            text << in.rdbuf();
            auto script = test_support::parse_script(text.str());
            if (!script) {
                std::cerr << script.error() << '\n';
                return 1;
            }
            options.after_join = std::move(*script);
        } else if (arg == "--media" && has_value) {
            options.media_dir = argv[++i];
        } else if (arg == "--media-mode" && has_value) {
            const std::string mode = argv[++i];
            if (mode == "normal") options.media_mode = test_support::MediaMode::Normal;
            else if (mode == "chunked") options.media_mode = test_support::MediaMode::Chunked;
            else if (mode == "cut") options.media_mode = test_support::MediaMode::CutBody;
            else return usage();
        } else {
            return usage();
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // New threads inherit this mask, so neither signal can kill the process by default action and
    // both stay pending for sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server thread starts
    auto server = test_support::SpaceServer::start(std::move(options));
    if (!server) {
        std::cerr << server.error() << '\n';
        return 1;
    }
    // The flush matters: output to a pipe is buffered, and a parent waiting for the port would
    // otherwise see nothing while sigwait blocks.
    std::cout << (*server)->port() << std::endl;
    int received = 0;
    // Returning normally afterwards lets `server` be destroyed, which stops its thread and closes
    // the sockets.
    sigwait(&signals, &received);
    return 0;
}
