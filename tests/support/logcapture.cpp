/*
 * Collects standard output between begin() and end() and strips the line prefixes with log_texts.
 * The constructor's levels and stdout copy are process-wide and are reset when the LogService
 * goes.
 */
#include "logcapture.h"

#include <gtest/gtest.h>

#include "log.h"

namespace zorvtest {

LogCapture::LogCapture(int level) : service_(std::make_unique<LogService>(dir_.path()))
{
    xloglevel = cc_loglevel = dlr_loglevel = sat_loglevel = level;
    logstdout = 1;
}

LogCapture::~LogCapture()
{
    // Ends a capture left open and drops its text, so that standard output is restored.
    if (active_)
        testing::internal::GetCapturedStdout();
    service_.reset();
}

void LogCapture::begin()
{
    if (active_)
        return;
    // Text still buffered from before would otherwise land in the capture.
    fflush(stdout);
    testing::internal::CaptureStdout();
    active_ = true;
}

std::string LogCapture::end()
{
    if (!active_)
        return "";
    active_ = false;
    return log_texts(testing::internal::GetCapturedStdout());
}

std::string log_texts(const std::string &lines)
{
    static const char *const levels[] = {"FATAL    ", "CRITICAL ", "ERROR    ", "WARNING  ",
                                         "INFO     ", "DEBUG    ", "DEBUG2   "};
    std::string out;
    for (const std::string &line : split_lines(lines)) {
        // "<stamp> |<thread>| <LEVEL    ><text>"
        size_t bar = line.find('|');
        size_t tag_end = bar == std::string::npos ? bar : line.find("| ", bar + 1);
        // For "t |0A| INFO     up" pos is 7, and the 9-character level name moves it to 16,
        // leaving "up". A line without a tag is read from 0.
        size_t pos = tag_end == std::string::npos ? 0 : tag_end + 2;
        for (const char *lv : levels)
            if (line.compare(pos, 9, lv) == 0) {
                pos += 9;
                break;
            }
        out += line.substr(pos) + "\n";
    }
    return out;
}

} // namespace zorvtest
