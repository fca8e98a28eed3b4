// Fakes of the calls the record stores make into the routing and
// delivery-report modules (storehooks.h), and readers of store files with
// the libraries' own tools.
#pragma once
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dlrtype.h"
#include "kwsession.h"
#include "kwstoretype.h"
#include "pbuf.h"
#include "vbuftype.h"

namespace zorvtest {

// Installs itself in the hook table while it lives (one at a time) and
// owns what the stores hand it.
class StoreHookFake {
public:
    StoreHookFake();
    ~StoreHookFake();
    StoreHookFake(const StoreHookFake &) = delete;
    StoreHookFake &operator=(const StoreHookFake &) = delete;

    // delivery reports: a record may stay while it expired less than a day
    // ago and fewer than dlr_limit are held (no limit below 0)
    int dlr_limit = -1;
    std::vector<dlr_t *> dlrs;             // handed over by loads
    std::function<int(dlr_t *)> dlr_save;  // what dlr_flush writes with
    int dlr_flushes = 0;
    // keyword sessions: refused when refuse_sessions is set
    bool refuse_sessions = false;
    std::vector<kwsession_t *> sessions;
    std::function<int(kwsession_t *)> kwsession_save; // what save_all writes with
    int kwsession_save_alls = 0;
    // keyword store: the one operation on a key, done as the keyword store
    // does it, through the back end's reader and writer given here
    std::function<pbuf_t *(void *, const char *)> kw_get_entries;
    std::function<int(void *, const char *, const vbuf_t *)> kw_update_record;

    // ids of the held records, sorted
    std::set<std::string> dlr_ids() const;
    void clear();
};

// Keys of a Tokyo Cabinet hash file, listed by tchmgr without taking the
// file lock (the store may hold it), sorted; "<error>"
// when the tool fails.
std::set<std::string> tc_keys(const std::string &path);
// Breaks the header of the record of key in a closed hash file: its first
// byte, the record magic 0xc8, becomes 0, so that a walk through the file
// stops there.
// false when no such record was found or the file could not be written.
bool break_tc_record_header(const std::string &path, const std::string &key);
// Keys of a closed LevelDB database, listed by plyvel as hex (sorted).
std::set<std::string> ldb_hex_keys(const std::string &dir);
std::string hex(const std::string &bytes);

} // namespace zorvtest
