#include "nngclose.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace zorvtest {

void nng_close_bounded(nng_socket s)
{
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    std::thread closer([s, closed] {
        nng_close(s);
        closed->set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        closer.join();
    else
        closer.detach();
}

} // namespace zorvtest
