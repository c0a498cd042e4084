// GoogleTest's main, ending the process with _Exit once the results are written. The service
// handles under test detach their threads, which may still be shutting down (an IPFS node
// stopping, sockets closing) when main returns; static destructors running beside them can
// crash a binary whose tests all passed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(status);
}
