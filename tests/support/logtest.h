// Test helpers around the log service: a log directory under a temporary
// directory, a stand-in for the configuration snapshot, the time zone and
// the program clock.
#pragma once
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace zorvtest {

// Sets TZ for a scope and restores the previous zone afterwards.
class ZoneGuard {
public:
    explicit ZoneGuard(const char *tz);
    ~ZoneGuard();
    ZoneGuard(const ZoneGuard &) = delete;
    ZoneGuard &operator=(const ZoneGuard &) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// General keys of a configuration snapshot, served to the base library
// through its configuration hook while the object lives. Integer keys are
// read with strtol.
class FakeConfig {
public:
    FakeConfig();
    ~FakeConfig();
    FakeConfig(const FakeConfig &) = delete;
    FakeConfig &operator=(const FakeConfig &) = delete;
    void set(const std::string &key, const std::string &value);
    void unset(const std::string &key);
};

// The log service writing under dir (ZORVLOGDIR) while the object lives.
// Levels, the copy to standard output and the program clock offset are
// restored at the end.
class LogService {
public:
    explicit LogService(const std::string &dir);
    ~LogService();
    LogService(const LogService &) = delete;
    LogService &operator=(const LogService &) = delete;
    std::string path(const std::string &file) const { return dir_ + "/" + file; }
    // the lines of a log file without their line feeds
    std::vector<std::string> lines(const std::string &file) const;
    // the texts of a log file's lines, after the stamp and the INFO level
    // (lines without that level whole)
    std::vector<std::string> texts(const std::string &file) const;

private:
    std::string dir_;
};

std::vector<std::string> split_lines(const std::string &text);
// how many of the text's lines hold what
int count_matching(const std::string &text, const std::string &what);
time_t utc_time(int y, int mon, int d, int h, int mi, int s);
// Moves the program clock so that it reads target now.
void set_program_clock(time_t target);
// The thread tag of the calling thread as the log writes it ("|...| ").
std::string thread_tag();

} // namespace zorvtest
