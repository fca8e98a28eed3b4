/*
 * Runs a Python script as the modem and reads back what it received through a file. Both start
 * functions first write the script and an empty record into the temporary directory, then launch
 * the process and wait for its line of output. The pty way needs socat running first, since the
 * modem opens one of the two ends it links. The received lines are parsed anew from the record
 * file on each call.
 */
#include "fakemodem.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace zorvtest {

namespace {

// An absolute path, so that the interpreter probed by missing() is the one start_script runs,
// whatever PATH holds.
const char kPython[] = "/usr/bin/python3";

std::string script_path()
{
    return std::string(ZORV_SOURCE_DIR) + "/tests/support/fakemodem.py";
}

} // namespace

FakeModem::~FakeModem()
{
    // The modem goes first, as it holds open a pty that socat serves.
    modem_.stop();
    socat_.stop();
}

std::string FakeModem::missing()
{
    int status = -1;
    run_command("command -v socat >/dev/null 2>&1", &status);
    if (status != 0)
        return "socat is not installed";
    if (access(kPython, X_OK) != 0)
        return "Debian's python3 is not installed";
    run_command(std::string(kPython) + " -c 'import serial' 2>/dev/null", &status);
    if (status != 0)
        return "python3-serial is not installed";
    return "";
}

bool FakeModem::start_script(const std::vector<std::string> &extra)
{
    std::vector<std::string> argv = {kPython, script_path(), "--script", dir_.file("script.json"),
                                     "--log", dir_.file("received"), "--limit", "120"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return modem_.start(argv, dir_.file("modem.out"));
}

bool FakeModem::start_pty(const std::string &script_json)
{
    // Emptying the record before the launch keeps lines of an earlier start on this object out of
    // received().
    if (!write_file(dir_.file("script.json"), script_json) ||
        !write_file(dir_.file("received"), ""))
        return false;
    std::string ours = dir_.file("ours"), theirs = dir_.file("theirs");
    if (!socat_.start({"socat", "pty,raw,echo=0,link=" + ours, "pty,raw,echo=0,link=" + theirs},
                      dir_.file("socat.out")))
        return false;
    // socat makes the links some time after it has been started, so both must be seen before
    // realpath or the modem uses them.
    if (!eventually([&] { return access(ours.c_str(), F_OK) == 0 && access(theirs.c_str(), F_OK) == 0; },
                    std::chrono::seconds(5)))
        return false;
    char real[PATH_MAX];
    if (!realpath(ours.c_str(), real))
        return false;
    device_ = real;
    // opening its end flushes what waits there: nothing may be sent before
    return start_script({"--serial", theirs}) && modem_.wait_for_output("READY", 10000);
}

bool FakeModem::start_tcp(const std::string &script_json)
{
    if (!write_file(dir_.file("script.json"), script_json) ||
        !write_file(dir_.file("received"), ""))
        return false;
    if (!start_script({"--tcp"}) || !modem_.wait_for_output("PORT ", 10000))
        return false;
    std::string out = modem_.output();
    // Skips the five characters of "PORT ": from "PORT 40123" atoi gets 40123. Text that is no
    // number gives 0, which the return refuses.
    port_ = atoi(out.c_str() + out.find("PORT ") + 5);
    return port_ > 0;
}

std::vector<std::string> FakeModem::received() const
{
    std::vector<std::string> out;
    std::string all = read_file(dir_.file("received"));
    size_t start = 0;
    // Takes whole lines only. With "AT\nAT+C" in the file the result is just "AT"; the rest
    // appears in a later call, once its line feed is written.
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            break;
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool FakeModem::wait_received(size_t n) const
{
    // The count runs from the start of the modem, not from this call, so n must include the lines
    // already seen.
    return eventually([&] { return received().size() >= n; }, std::chrono::seconds(5));
}

} // namespace zorvtest
