#include <gtest/gtest.h>
#include <csignal>

int main(int argc, char **argv)
{
    // a peer that closes early must show as EPIPE in the test, not kill it
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
