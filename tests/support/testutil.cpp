/*
 * Covers what a test needs around the code it exercises: scratch files, shell commands, a memory
 * estimate, and the setting up and clearing of connector state. A file that cannot be opened gives
 * an empty or false result, while a scratch directory that cannot be made aborts the process. List
 * registrars are added behind a process-wide flag, and draining a connector's queues leaves the
 * caller holding the entries.
 */
#include "testutil.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "avl-pellan.h"
#include "connector.h"
#include "connectorqueue.h"
#include "list.h"
#include "ll.h"
#include "pbuf.h"
#include "qap.h"

namespace zorvtest {

TempDir::TempDir()
{
    const char *base = getenv("ZORV_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string templ = root + "/zorvtest.XXXXXX";
    // mkdtemp overwrites the six X in templ's own buffer and returns a pointer into it, so path_
    // has to copy the name before templ goes away.
    char *p = mkdtemp(templ.data());
    if (!p) {
        perror("mkdtemp");
        abort();
    }
    path_ = p;
}

TempDir::~TempDir()
{
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(data.data(), (std::streamsize)data.size());
    return (bool)out;
}

std::string run_command(const std::string &cmd, int *status)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    // Reads to the end of the output before pclose waits, so a command that writes more than the
    // pipe holds cannot block for ever.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    int st = pclose(f);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

namespace {

// A number from the first line of a file; false when there is none.
bool read_number(const std::string &path, unsigned long long *out)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return false;
    char *end = nullptr;
    // strtoull reports overflow only through errno and does not reset it, so an old value would
    // make a good number look bad.
    errno = 0;
    unsigned long long v = strtoull(line.c_str(), &end, 10);
    if (end == line.c_str() || errno)
        return false; // "max" and the like: no limit
    *out = v;
    return true;
}

} // namespace

unsigned long long memory_headroom()
{
    unsigned long long avail = 0;
    std::ifstream info("/proc/meminfo");
    std::string key;
    unsigned long long kb;
    while (info >> key >> kb) {
        if (key == "MemAvailable:") {
            avail = kb * 1024;
            break;
        }
        // Drops the rest of the line, such as " kB", so that the next pair starts at a key. A
        // value of 2048 gives 2097152 bytes.
        info.ignore(256, '\n');
    }
    unsigned long long limit, usage;
    // Both files of a pair must hold a number, otherwise the next pair is tried and finally
    // MemAvailable stands alone. Usage above the limit counts as 0, since the unsigned difference
    // would wrap to a huge value.
    if (read_number("/sys/fs/cgroup/memory.max", &limit) &&
        read_number("/sys/fs/cgroup/memory.current", &usage))
        avail = std::min(avail, limit > usage ? limit - usage : 0);
    else if (read_number("/sys/fs/cgroup/memory/memory.limit_in_bytes", &limit) &&
             read_number("/sys/fs/cgroup/memory/memory.usage_in_bytes", &usage))
        avail = std::min(avail, limit > usage ? limit - usage : 0);
    return avail;
}

void register_lists_and_options()
{
    // the list types once per process; the option table every time (a
    // test may have replaced it)
    static std::once_flag once;
    std::call_once(once, [] {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    });
    qap_init_options();
}

std::vector<QE *> take_queued(connector_t *c)
{
    std::vector<QE *> out;
    pbuf_t *lists = connector_queues_lists(c);
    for (int i = 0; i < pbuf_size(lists); i++) {
        list_t *l = (list_t *)pbuf_getat(lists, i);
        list_lock(l);
        while (QE *qe = (QE *)list_extractfirst(l))
            out.push_back(qe);
        list_unlock(l);
    }
    pbuf_free(lists);
    return out;
}

void release_connectors()
{
    connector_pins_drop();
    connectors_clear();
    connectors_release_all();
}

} // namespace zorvtest
