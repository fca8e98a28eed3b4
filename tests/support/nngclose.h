// Closing a socket of the messaging library in a test without hanging it.
#pragma once

#include <nng/nng.h>

namespace zorvtest {

// The library's close can stay blocked after traffic (the daemon's own
// shut-down bounds it the same way): the close runs on a thread of its own
// and is waited for ten seconds at most; a close still blocked then is left
// behind so that the test goes on.
void nng_close_bounded(nng_socket s);

} // namespace zorvtest
