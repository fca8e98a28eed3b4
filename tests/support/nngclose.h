// Closing a socket of the messaging library in a test without hanging it.
#pragma once

#include <gtest/gtest.h>
#include <nng/nng.h>

namespace zorvtest {

// The library's close can stay blocked after traffic (the daemon's own
// shut-down bounds it the same way): the close runs on a thread of its own
// and is waited for ten seconds at most; a close still blocked then is left
// behind so that the test goes on.
void nng_close_bounded(nng_socket s);

// The library keeps messages of closed sockets until it is finalised, as
// the daemon does at its end. Its finalisation waits for every close, so
// while a close is left blocked (above, or by the cluster's shut-down) it
// is skipped rather than hanging the test program.
class NngEnvironment : public ::testing::Environment {
public:
    void TearDown() override;
};

} // namespace zorvtest
