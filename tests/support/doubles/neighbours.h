// Doubles of the services of later subsystems that the connector framework
// calls (storage, routing and accounting, daemon control, the protocol
// modules, plugins). Every call is recorded with its arguments, safely from
// any thread; a call answers what the test set for its function (0 or NULL
// unless set). Release functions free what they are given, so that a
// release missed or made twice shows under the address sanitizer.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zorvtest {

struct NeighbourCall {
    std::string func;
    std::string args; // the arguments as text, separated by ", "
};

class Neighbours {
public:
    // Forgets the calls and the answers.
    void reset();
    // The calls so far in order; only those of func when it is given.
    std::vector<NeighbourCall> calls(const std::string &func = "") const;
    int count(const std::string &func) const;
    // What func answers from now on (an int, or a pointer cast to intptr_t).
    void answer(const std::string &func, intptr_t value);

    // used by the doubles
    intptr_t call(const char *func, std::string args);

private:
    mutable std::mutex lock_;
    std::vector<NeighbourCall> calls_;
    std::map<std::string, intptr_t> answers_;
};

Neighbours &neighbours();

// The stores are the real modules: ldb_open, ldb_close, ldb_read_vbuf,
// ldb_update_record, tc_init2, tc_close and tc_close_and_remove_empty (and
// rle_addout, which the record codec calls, and filterlist_findbyname, the
// charge-list registry) reach them through the linker's
// --wrap, so a test sees each call and may answer it instead (a write
// answered with a failure then writes nothing). set_spooldir sets
// the spool directory (util.h: spooldir) the stores use ("" clears it).
// The library loader acts for real unless answered: dll_open, dll_close
// use dlopen with a use count per library, dlclose at the last close;
// handles the double did not open are only recorded.
void set_spooldir(const std::string &dir);
std::string ldb_path(const std::string &name);
std::string tc_path(const std::string &name);
// uses of the library opened from that file (0 when not loaded)
int dll_uses(const std::string &file);

// The plugin host's URL-handler records act for real unless the test set an
// answer: http_pluginconfig_create makes a record with a worker queue of its
// own (named "urlhandler" and a number, with the instances set here,
// default 1); http_pluginconfig_open succeeds when the record's file can be
// read; the queues are held by count and freed with their last holder.
void set_urlhandler_instances(int instances);
struct HandlerCounts {
    int records = 0; // records alive
    int queues = 0;  // queues alive
    int opens = 0;   // records whose library is open
};
HandlerCounts urlhandler_counts();
// records with the library of that file open
int urlhandler_opens(const std::string &file);

} // namespace zorvtest
