/*
 * Closes sockets on helper threads with a ten-second limit and finalises the library at tear-down
 * only when no close was left blocked.
 */
#include "nngclose.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "corvane.h"

namespace zorvtest {

namespace {
std::atomic<int> left_open{0};
}

void nng_close_bounded(nng_socket s)
{
    // Shared with the closer thread, which may still set the promise after this function has
    // returned.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    std::thread closer([s, closed] {
        nng_close(s);
        closed->set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        closer.join();
    else {
        closer.detach();
        left_open++;
    }
}

void NngEnvironment::TearDown()
{
    if (left_open.load() == 0 && cvn_closes_left_open() == 0)
        nng_fini();
}

} // namespace zorvtest
