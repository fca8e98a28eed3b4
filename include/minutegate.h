/* A peer that repeats one mistake would have its line written at the rate
 * of its tries: such a line is said at most once a minute per name (a
 * connector's), the others at a lower level or not at all. C++ only; any
 * thread. */
#ifndef ZORV_MINUTEGATE_H
#define ZORV_MINUTEGATE_H

#include <map>
#include <mutex>
#include <string>

#include "deadline.h"

namespace zorv {

class MinuteGate {
public:
    // true for the first call of name's minute (NULL counts as "")
    bool open(const char *name)
    {
        const long long now = deadline_now_ms();
        std::lock_guard<std::mutex> g(lock_);
        auto [at, added] = last_.emplace(name ? name : "", now);
        if (added)
            return true;
        if (now - at->second < 60000)
            return false;
        at->second = now;
        return true;
    }

private:
    std::mutex lock_;
    std::map<std::string, long long> last_; // name -> its last line (ms)
};

} // namespace zorv

#endif
