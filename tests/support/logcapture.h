// The texts of the log lines that a piece of code writes: the log service
// runs in a temporary directory with its copy of every line to standard
// output, and the copy is collected around the code under test.
#pragma once
#include <memory>
#include <string>

#include "logtest.h"
#include "testutil.h"

namespace zorvtest {

class LogCapture {
public:
    // level: the general log level while the object lives
    explicit LogCapture(int level);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    // Collecting is process-wide: begin and end must pair up, without
    // another capture of standard output in between.
    void begin();
    // The texts of the lines written since begin(), each without its time
    // stamp, thread tag and level name and ending in its line feed.
    std::string end();

private:
    TempDir dir_;
    std::unique_ptr<LogService> service_;
    bool active_ = false;
};

// Each line's text after the stamp, thread tag and level name.
std::string log_texts(const std::string &lines);

} // namespace zorvtest
