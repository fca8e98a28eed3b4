#include "deadline.h"

#include <cstdint>

#include "cond.h"

namespace {

constexpr int64_t NSEC = 1000000000;

int64_t to_ns(const struct timespec &ts)
{
    return (int64_t)ts.tv_sec * NSEC + ts.tv_nsec;
}

void set_from_now(deadline_t *deadline, long secs, long usecs)
{
    clock_gettime(CLOCK_MONOTONIC, &deadline->ts);
    timespec_add(&deadline->ts, secs, usecs);
}

} // namespace

extern "C" {

void deadline_init(int timeout, deadline_t *deadline)
{
    if (!deadline)
        return;
    set_from_now(deadline, timeout / 10, (long)(timeout % 10) * 100000);
}

void deadline_init_usecs(long secs, long usecs, deadline_t *deadline)
{
    if (!deadline)
        return;
    set_from_now(deadline, secs, usecs);
}

int deadline_remains(const deadline_t *deadline, struct timeval *tvremain)
{
    if (!deadline) {
        if (tvremain) {
            tvremain->tv_sec = 0;
            tvremain->tv_usec = 1;
        }
        return 0;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t left_ns = to_ns(deadline->ts) - to_ns(now);
    if (tvremain) {
        // Time left is rounded up to whole microseconds, so a caller that
        // polls for the remaining time never gets 0 while the deadline is
        // still ahead (which would make it spin).
        int64_t us = left_ns > 0 ? (left_ns + 999) / 1000 : -((-left_ns) / 1000);
        int64_t sec = us / 1000000;
        int64_t usec = us % 1000000;
        if (usec < 0) {
            usec += 1000000;
            sec--;
        }
        tvremain->tv_sec = (time_t)sec;
        tvremain->tv_usec = (suseconds_t)usec;
    }
    return left_ns > 0 ? 0 : -1;
}

long long deadline_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // extern "C"
