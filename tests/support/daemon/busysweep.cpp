// A test build of the daemon whose expiry sweep is kept busy
// (tests/CMakeLists.txt, zorvtest_zorvd_busysweep): every connector that
// the sweep's queue walk visits and every batch of the report records'
// walk costs it 100 ms, as on a gateway with long queues under load, so
// that the main loop spends most of each pass inside the sweep. Control
// requests must still be served at once.
#include <chrono>
#include <thread>

#include "sweep.h"

namespace {

void busy_slice(const char *)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

struct Install {
    Install() { sweep_slice_hook = busy_slice; }
} install;

} // namespace
