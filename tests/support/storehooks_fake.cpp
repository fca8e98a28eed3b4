/*
 * Stands in for the caches behind store_hooks and offers helpers that look into the store files
 * from outside. The constructor installs plain functions that reach the fake through current, so
 * one instance at a time can be in use. Loaded dlrs and sessions collect in its lists, the save
 * hooks pass them to the test's callbacks, and clear() frees them. The helpers list keys with
 * external tools or damage one record on purpose.
 */
#include "storehooks_fake.h"

#include <cstring>
#include <sstream>
#include <unistd.h>

#include "storage.h"
#include "storehooks.h"
#include "vbuf.h"
#include "testutil.h"

namespace zorvtest {

namespace {

StoreHookFake *current = nullptr;

int allow_load(dlr_t *dlr, time_t now)
{
    // Refuses what expired a day or more ago: with now at 1000000, an expires of 913600 is refused
    // and 913601 goes on to the limit.
    if (dlr->expires <= now - 86400)
        return 0;
    // A negative limit means no limit; with a limit of 2, loading is allowed while 0 or 1 are
    // held.
    return current->dlr_limit < 0 || (int)current->dlrs.size() < current->dlr_limit;
}

void cache_from_load(dlr_t *dlr)
{
    current->dlrs.push_back(dlr);
}

int flush(int)
{
    current->dlr_flushes++;
    int rc = 0;
    // A failed save does not end the loop: the rest are still tried and the result is -1.
    for (dlr_t *d : current->dlrs)
        if (current->dlr_save && current->dlr_save(d) != 0)
            rc = -1;
    return rc;
}

int add_session(kwsession_t *s)
{
    if (current->refuse_sessions) {
        // The session is taken over in both cases: freed here when refused, otherwise kept until
        // clear().
        kwsession_free2(s, 0);
        return -1;
    }
    current->sessions.push_back(s);
    return 0;
}

int save_all_sessions(void)
{
    current->kwsession_save_alls++;
    int rc = 0;
    for (kwsession_t *s : current->sessions)
        if (current->kwsession_save && current->kwsession_save(s) != 0)
            rc = -1;
    return rc;
}

int process_record(void *db, int cmd, const char *key, const char *kw_in, kwentry_t *in,
                   pbuf_t **found)
{
    // Reads the key's entries, builds the new record in out and writes it back only if something
    // changes. With entries A and B, removing B packs A alone, updates the record and returns 1.
    // Without kw_in, a get collects every entry and a remove leaves out every entry, yet the
    // result is 0, as it only reports a keyword match.
    if (!current->kw_get_entries)
        return 0;
    pbuf_t *list = current->kw_get_entries(db, key);
    if (!list)
        return 0;
    vbuf_t out;
    vbuf_init0(&out);
    bool rewrite = false;
    int matched = 0;
    auto keep = [&](const kwentry_t *e) {
        if (found) {
            // Created at the first entry kept, so *found is left as it was when nothing is. The
            // clones outlive list, which is freed at the end.
            if (!*found)
                *found = pbuf_create(8, 8, kwentry_free);
            pbuf_append(*found, kwentry_clone(e));
        }
    };
    for (int i = 0; i < pbuf_size(list); i++) {
        kwentry_t *e = (kwentry_t *)pbuf_getat(list, i);
        bool match = kw_in && e->kw && strcmp(e->kw, kw_in) == 0;
        if (match) {
            matched = 1;
            if (cmd == PROCESS_REMOVE) {
                rewrite = true;
            } else if (cmd == PROCESS_GET) {
                keep(e);
                storage_pack_kwentry(&out, e);
            } else {
                // Commands other than remove and get put the caller's entry in the place of the
                // matching one.
                storage_pack_kwentry(&out, in);
                rewrite = true;
            }
        } else {
            if (!kw_in && cmd == PROCESS_GET)
                keep(e);
            if (!kw_in && cmd == PROCESS_REMOVE)
                rewrite = true;
            else
                storage_pack_kwentry(&out, e);
        }
    }
    if (rewrite && current->kw_update_record)
        current->kw_update_record(db, key, &out);
    vbuf_freeptr(&out);
    pbuf_free(list);
    return matched;
}

std::set<std::string> lines_of(const std::string &cmd)
{
    int status = -1;
    std::string out = run_command(cmd, &status);
    // A marker instead of an empty set, so a failed command cannot pass for a store without keys.
    if (status != 0)
        return {"<error>"};
    std::set<std::string> keys;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            keys.insert(line);
    return keys;
}

} // namespace

StoreHookFake::StoreHookFake()
{
    current = this;
    store_hooks.dlr_allow_load = allow_load;
    store_hooks.dlr_cache_from_load = cache_from_load;
    store_hooks.dlr_flush = flush;
    store_hooks.kwsessions_add_entry = add_session;
    store_hooks.kwsessions_save_all = save_all_sessions;
    store_hooks.kwstore_process_record = process_record;
}

StoreHookFake::~StoreHookFake()
{
    // Frees the held objects first, then empties the hooks, and drops current once no hook leads
    // to it.
    clear();
    store_hooks = store_hooks_t{};
    current = nullptr;
}

std::set<std::string> StoreHookFake::dlr_ids() const
{
    std::set<std::string> ids;
    for (dlr_t *d : dlrs)
        ids.insert(d->id ? d->id : "");
    return ids;
}

void StoreHookFake::clear()
{
    for (dlr_t *d : dlrs)
        dlr_free(d);
    dlrs.clear();
    for (kwsession_t *s : sessions)
        kwsession_free2(s, 0);
    sessions.clear();
}

std::set<std::string> tc_keys(const std::string &path)
{
    return lines_of("tchmgr list -nl " + path + " 2>/dev/null");
}

namespace {

// the library's variable-length number: bytes below 0 (as signed chars)
// carry 7 bits each and continue, the first one not below 0 ends it
bool read_vnum(const std::string &b, size_t *at, size_t *num)
{
    size_t n = 0, base = 1;
    while (*at < b.size()) {
        signed char c = (signed char)b[(*at)++];
        if (c >= 0) {
            *num = n + (size_t)c * base;
            return true;
        }
        // For 200 the bytes are -73 and 1: the first gives 72 and raises base to 128, the second
        // adds 128.
        n += base * (size_t)(-c - 1);
        base <<= 7;
    }
    return false;
}

} // namespace

bool break_tc_record_header(const std::string &path, const std::string &key)
{
    std::string bytes = read_file(path);
    // magic, hash, left and right links (8 bytes each in a file with 64-bit
    // offsets, else 4), padding size: 20 or 12 bytes, then the key and
    // value sizes and the key
    for (size_t p = bytes.find('\xc8'); p != std::string::npos; p = bytes.find('\xc8', p + 1)) {
        // The sizes are 1+1+8+8+2 and 1+1+4+4+2. The magic value can also occur inside data, so a
        // place counts only if the key's size and bytes match too.
        for (size_t fixed : {20, 12}) {
            size_t at = p + fixed, ksiz = 0, vsiz = 0;
            if (!read_vnum(bytes, &at, &ksiz) || !read_vnum(bytes, &at, &vsiz) ||
                ksiz != key.size() || bytes.compare(at, ksiz, key) != 0)
                continue;
            // Only the magic byte changes, so the file keeps its length and the other records
            // their offsets.
            bytes[p] = 0;
            return write_file(path, bytes);
        }
    }
    return false;
}

std::set<std::string> ldb_hex_keys(const std::string &dir)
{
    std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // The newline in the script is needed, as Python allows no for statement after a semicolon.
    // Printing hex keeps a key with a newline in it on one line.
    return lines_of(py + " -c 'import plyvel,sys\nfor k,v in plyvel.DB(sys.argv[1]): print(k.hex())' " +
                    dir + " 2>/dev/null");
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that the shift gives an index from 0 to 15 for bytes above 127 as well; 0xC8
    // becomes "c8".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace zorvtest
