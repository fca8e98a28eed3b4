/*
 * Runs the daemon as a child process in a temporary base directory and judges its state from its
 * log files, exit status and control segment. The constructor writes the configuration, which
 * start then points the program to through ZORVDIR. A stop or crash leaves the directory in place,
 * so a new start finds the same stores and logs. Reload bypasses the client program and sets the
 * request in shared memory itself.
 */
#include "gateway.h"

#include <chrono>
#include <csignal>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <gtest/gtest.h>

#include "logtest.h"
#include "shm.h"

namespace zorvtest {

namespace {
const std::string kZorvd = ZORV_BINARY_DIR "/zorvd";
}

Gateway::Gateway(int key, const std::string &connectors, const std::optional<std::string> &users,
                 bool debug_logs)
    : key_(key), program_(kZorvd)
{
    // DEBUG: a password must stay out of the lines written at any level
    std::string config = "SHMKEY=" + std::to_string(key_) + "\n" +
                         (debug_logs ? "LOGLEVEL=DEBUG\nCONNECTOR_LOGLEVEL=DEBUG\nPDULOG=1\n" : "") +
                         connectors;
    EXPECT_TRUE(write_file(dir_.file("server.cfg"), config));
    if (users) {
        EXPECT_TRUE(write_file(dir_.file("users"), *users));
    }
}

// The daemon must be dead before its segment is marked for removal. SIGKILL gives it no chance to
// remove the segment itself; shmget without IPC_CREAT only looks one up, and -1 means there is
// none.
Gateway::~Gateway()
{
    crash();
    int id = shmget((key_t)key_, 0, 0);
    if (id != -1)
        shmctl(id, IPC_RMID, nullptr);
}

namespace {
int starts_in(const std::string &log)
{
    int n = 0;
    for (size_t at = 0; (at = log.find("zorvd started", at)) != std::string::npos; at++)
        n++;
    return n;
}
} // namespace

bool Gateway::start()
{
    // a run before this one on the same base directory logged its start
    // already
    const int before = starts_in(log("general"));
    // env replaces itself with the program, and --fg keeps that in the foreground, so pid() is the
    // daemon's own and signals reach it. An inherited ZORVLOGDIR is dropped because log() reads
    // below dir_.
    if (!child_.start({"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + dir_.path(), program_, "--fg"},
                      dir_.file("out")))
        return false;
    // Compares counts because the log outlives a run: after a crash it already holds one start, so
    // the second must appear. A daemon that dies early ends the wait, and the last check turns
    // that into false.
    auto up = [&] { return starts_in(log("general")) > before || !child_.running(); };
    return eventually(up, std::chrono::seconds(60)) && child_.running();
}

int Gateway::stop()
{
    // The pid must be positive: kill with 0 or -1 would signal a whole group or every process it
    // may.
    if (child_.running() && child_.pid() > 0)
        kill(child_.pid(), SIGTERM);
    return child_.wait(120000);
}

int Gateway::refresh()
{
    int status = -1;
    run_command("env -u ZORVLOGDIR ZORVDIR='" + dir_.path() + "' " + program_ +
                    " --refresh >/dev/null 2>&1",
                &status);
    return status;
}

int Gateway::reload()
{
    char *p = shm_create(key_, SHM_SIZE, 0);
    if (!p)
        return -1;
    for (;;) {
        const int s = zorvd_status_get(p);
        if (s != ZORVD_STATUS_RUNNING) {
            // (a stop, or another request, under way)
            shm_detach(p);
            return -1;
        }
        // Set before the request is published, so that neither an older result is taken for this
        // one's nor the daemon's answer overwritten. If the status changed since it was read, the
        // swap fails and the loop looks again.
        zorvd_refresh_result_set(p, ZORVD_REFRESH_PENDING);
        if (zorvd_status_cas(p, s, ZORVD_STATUS_RELOAD))
            break;
    }
    const bool served = eventually([&] { return zorvd_status_get(p) != ZORVD_STATUS_RELOAD; },
                                   std::chrono::seconds(60));
    const int result = zorvd_refresh_result_get(p);
    shm_detach(p);
    return served && result == ZORVD_REFRESH_APPLIED ? 0 : -1;
}

void Gateway::crash()
{
    if (child_.running() && child_.pid() > 0)
        kill(child_.pid(), SIGKILL);
    child_.wait(60000);
}

std::string Gateway::log(const std::string &name) const
{
    return read_file(dir_.file("log/" + name));
}

std::string Gateway::all_logs() const
{
    return run_command("cat '" + dir_.path() + "'/log/* 2>/dev/null");
}

std::vector<std::string> Gateway::pdulines(const std::string &connector) const
{
    std::vector<std::string> out;
    for (const std::string &l : split_lines(log("pdu." + connector))) {
        // The blank, bracket and comma make the name match whole: "out" finds " (out," but not "
        // (out2,". The result starts at the bracket.
        size_t p = l.find(" (" + connector + ",");
        if (p != std::string::npos)
            out.push_back(l.substr(p + 1));
    }
    return out;
}

} // namespace zorvtest
