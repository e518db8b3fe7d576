#include <cstdio>
#include <gtest/gtest.h>

#include "support/netns.h"

// Every integration test process gets a network namespace of its own where possible, so the
// fixed dashboard port never meets another test or a dashboard the developer is running.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!parvel::test::enterPrivateNetwork())
        std::fprintf(stderr, "note: no private network namespace; using the machine's loopback\n");
    return RUN_ALL_TESTS();
}
