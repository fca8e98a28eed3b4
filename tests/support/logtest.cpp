/*
 * Puts test values in place of process-wide state (time zone, configuration, log settings, program
 * clock) and takes them back in destructors. FakeConfig keeps its keys in one file-level map that
 * the hook functions read under a mutex, so two such objects must not overlap. set_program_clock
 * has no undo of its own: the offset lasts until a LogService is destroyed.
 */
#include "logtest.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "confhook.h"
#include "log.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace zorvtest {

ZoneGuard::ZoneGuard(const char *tz)
{
    // Copied before setenv, which may invalidate the pointer. had_ tells an unset TZ from an empty
    // one.
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    if (had_)
        old_ = old;
    setenv("TZ", tz, 1);
    tzset();
}

ZoneGuard::~ZoneGuard()
{
    if (had_)
        setenv("TZ", old_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

namespace {

std::mutex keys_lock;
std::map<std::string, std::string> keys;

long fake_long(dynconf3_t *, const char *key, long defval)
{
    std::lock_guard<std::mutex> g(keys_lock);
    auto it = keys.find(key);
    // The default serves only for a missing key; a value that is no number reads as 0.
    return it == keys.end() ? defval : strtol(it->second.c_str(), nullptr, 10);
}

void fake_string(dynconf3_t *, const char *key, vbuf_t **vp)
{
    // A buffer passed in is reused, otherwise one is created, so a missing key still leaves the
    // caller an empty buffer.
    if (*vp)
        vbuf_init(*vp);
    else
        *vp = vbuf_create(0, 0);
    std::lock_guard<std::mutex> g(keys_lock);
    auto it = keys.find(key);
    if (it != keys.end())
        vbuf_append(*vp, it->second.c_str());
}

} // namespace

FakeConfig::FakeConfig()
{
    {
        std::lock_guard<std::mutex> g(keys_lock);
        keys.clear();
    }
    confhook_t hook = {fake_long, fake_string};
    confhook_set(&hook);
}

FakeConfig::~FakeConfig()
{
    // The hook is removed before the keys, so that later reads do not find an emptied
    // configuration.
    confhook_set(nullptr);
    std::lock_guard<std::mutex> g(keys_lock);
    keys.clear();
}

void FakeConfig::set(const std::string &key, const std::string &value)
{
    std::lock_guard<std::mutex> g(keys_lock);
    keys[key] = value;
}

void FakeConfig::unset(const std::string &key)
{
    std::lock_guard<std::mutex> g(keys_lock);
    keys.erase(key);
}

LogService::LogService(const std::string &dir) : dir_(dir)
{
    // The variable is set just for the call that starts the log service.
    setenv("ZORVLOGDIR", dir.c_str(), 1);
    logserver_alloc();
    unsetenv("ZORVLOGDIR");
}

LogService::~LogService()
{
    logserver_free();
    xloglevel = cc_loglevel = dlr_loglevel = sat_loglevel = XLOG_INFO;
    logstdout = 0;
    set_time_offset(0);
    for (int i = 0; i < LOG_WALK_COUNT; i++)
        log_set_sweep_walk(i, nullptr);
    log_set_vrp_info(nullptr);
    pbuf_free(log_get_captured());
}

std::vector<std::string> LogService::lines(const std::string &file) const
{
    return split_lines(read_file(path(file)));
}

std::vector<std::string> LogService::texts(const std::string &file) const
{
    std::vector<std::string> out;
    for (const auto &l : lines(file)) {
        size_t p = l.find("INFO     ");
        out.push_back(p == std::string::npos ? l : l.substr(p + 9));
    }
    return out;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    // A last line without a line feed counts, while a closing line feed adds no empty line:
    // "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

int count_matching(const std::string &text, const std::string &what)
{
    int n = 0;
    // A line counts once, however often it holds the text.
    for (const std::string &l : split_lines(text))
        n += l.find(what) != std::string::npos ? 1 : 0;
    return n;
}

time_t utc_time(int y, int mon, int d, int h, int mi, int s)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm takes the fields as UTC, so a ZoneGuard in force does not change the result.
    return timegm(&tm);
}

void set_program_clock(time_t target)
{
    set_time_offset((int)(target - time(nullptr)));
}

std::string thread_tag()
{
    static const char hex[] = "0123456789ABCDEF";
    pthread_t self = pthread_self();
    // Bytes are taken in memory order, not as a number; an 8-byte pthread_t gives 16 hex digits.
    unsigned char bytes[sizeof self];
    memcpy(bytes, &self, sizeof self);
    std::string s = "|";
    for (unsigned char b : bytes) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s + "| ";
}

} // namespace zorvtest
