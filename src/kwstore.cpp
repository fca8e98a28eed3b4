// The keyword store: building, recording and reading the cross references
// of messages; the stores behind it are the back ends of kwstore-db.h.
#include "kwstore.h"

#include <cstring>

#include "accesstype.h"
#include "confutils.h"
#include "connector.h"
#include "connectorqueue.h"
#include "dlr.h"
#include "dynconf3.h"
#include "kwstore-db.h"
#include "kwstore-tc.h"
#include "log.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "storage.h"
#include "util.h"
#include "vbuf.h"

namespace {

// Records which outgoing ids and addresses belong to an incoming message, and finds them again by
// a key made of its original addresses. kwstore_add builds an entry and hands it to the back end;
// a later call that has kw_out replaces the entry recorded before. kwstore_get looks entries up,
// and kwstore_query sorts them into queued and forwarded messages. kwstore_process_record does the
// matching on one database: it reads the entries of a key, picks or changes some, and writes the
// value back if needed. Adding and looking up must agree on whether the source is part of the key,
// which kwstore_use_source decides.
const char *or_empty(const char *s)
{
    return s ? s : "";
}

// Two null strings do not count as equal, so an entry without kw is never matched by one.
bool same_text(const char *a, const char *b)
{
    return a && b && strcmp(a, b) == 0;
}

char *dup_or_null(const char *s)
{
    return s ? xstrdup(s) : nullptr;
}

// A key made once and freed with its scope.
struct Key {
    vbuf_t v;
    Key(const char *source, const char *dest, int use_source)
    {
        vbuf_init0(&v);
        kwstore_build_key(&v, source, dest, use_source);
    }
    ~Key() { vbuf_freeptr(&v); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    const char *c_str() const { return vbuf_notnull(&v); }
};

int use_source_of(struct connectorchild_t *cc)
{
    return kwstore_use_source(cc ? cc->connector : nullptr, nullptr, nullptr);
}

} // namespace

extern "C" {

void kwstore_build_key(vbuf_t *key, const char *source_in, const char *dest_in, int use_source)
{
    if (key)
        kwstore_tc_build_key(key, source_in, dest_in, use_source);
}

// Returns 0, a key of the destination alone, for a CIMD2 connector and 1 otherwise, also when no
// connector is known. With kw_out the connector passed in is ignored and the one named in the
// message is used, so that the update finds the key under which the message was first recorded.
int kwstore_use_source(struct connector_t *connector, QE *qe, const char *kw_out)
{
    if (kw_out) {
        const char *name = qe ? qe_option_get(qe, QAP_OPTION_CONNECTOR) : nullptr;
        connector = name ? connector_getbyname(name) : nullptr;
    }
    return connector && connector->protocol == PROTOCOL_CIMD2 ? 0 : 1;
}

int kwstore_init(void)
{
    return kwstore_db_init();
}

void kwstore_shutdown(void)
{
    kwstore_db_shutdown();
}

// The defaults match the initial values: entries expire after 259200 seconds, three days, and -1
// sets no limit per key.
void kwstore_refresh(dynconf3_t *snapshot)
{
    kwstore_expires = (int)dynconf3_get_long_value(snapshot, CONF_KWSTORE_EXPIRES, 259200);
    kwstore_maxentries = (int)dynconf3_get_long_value(snapshot, CONF_KWSTORE_MAXENTRIES, -1);
    xlog(XLOG_DEBUG, "%s: expires %d\n", "kwstore_refresh", kwstore_expires);
    kwstore_db_refresh(snapshot);
}

int kwstore_add(struct connectorchild_t *cc, QE *qe, const char *source_out, const char *dest_out,
                const char *kw_out)
{
    static const char fn[] = "kwstore_add";
    if (!qe || (qe->flags & QE_FLAG_KWSTORED))
        return -1;
    const char *source_in = qe_option_get(qe, QAP_OPTION_ORIGSOURCEADDR);
    const char *dest_in = qe_option_get(qe, QAP_OPTION_ORIGDESTADDR);
    const char *kw = qe_option_get(qe, QAP_OPTION_MESSAGEIDIN);
    xlog(XLOG_DEBUG2, "%s: enter qe `%s' source `%s' => `%s', dest `%s' => `%s', kw `%s' => `%s'\n",
         fn, qe_id_s(qe), or_empty(source_in), or_empty(source_out), or_empty(dest_in),
         or_empty(dest_out), or_empty(kw), or_empty(kw_out));
    int use_source = kwstore_use_source(cc ? cc->connector : nullptr, qe, kw_out);
    // Without the addresses the key needs, nothing is recorded. The source may be missing when it
    // is not part of the key.
    if (!dest_in || (use_source && !source_in))
        return -1;
    // Lives until the function returns, so the key text stays valid for as long as the entry is in
    // use.
    Key key(source_in, dest_in, use_source);
    kwentry_t *e = kwentry_create_with_key(key.c_str());
    e->qeid_s = xstrdup(qe_id_s(qe));
    e->source_out = dup_or_null(source_out);
    e->dest_out = dup_or_null(dest_out);
    e->kw = dup_or_null(kw);
    // A null kw_out makes the back end add a new entry; a set one makes it replace the entry with
    // the same kw.
    e->kw_out = dup_or_null(kw_out);
    e->sent_at = xgetsecs2(fn);
    int dlr = qe_option_getint(qe, QAP_OPTION_DLR, 0);
    // A negative option value is stored as 0.
    e->dlr = dlr > 0 ? dlr : 0;
    int rc = kwstore_db_add(e, source_in, dest_in, kw, use_source);
    if (rc != 0)
        qe->flags |= QE_FLAG_KWSTORED;
    kwentry_free(e);
    xlog(XLOG_DEBUG2, "%s: exit with ret %d for qe %s source %s => %s, dest %s => %s, kw %s => %s\n",
         fn, rc, qe_id_s(qe), or_empty(source_in), or_empty(source_out), or_empty(dest_in),
         or_empty(dest_out), or_empty(kw), or_empty(kw_out));
    return rc;
}

// The caller owns the returned list and must free it. The source may be null if the connector's
// keys leave it out.
pbuf_t *kwstore_get(struct connectorchild_t *cc, const char *source_in, const char *dest_in,
                    const char *kw_in)
{
    static const char fn[] = "kwstore_get";
    xlog(XLOG_DEBUG2, "%s: enter source `%s' dest `%s' kw `%s'\n", fn, or_empty(source_in),
         or_empty(dest_in), or_empty(kw_in));
    int use_source = use_source_of(cc);
    if (!dest_in || (use_source && !source_in))
        return nullptr;
    pbuf_t *found = kwstore_db_get(source_in, dest_in, kw_in, use_source);
    xlog(XLOG_DEBUG, "%s: source `%s' dest `%s' kw `%s' found %d records\n", fn,
         or_empty(source_in), or_empty(dest_in), or_empty(kw_in), pbuf_size(found));
    // An empty list is turned into null, so that callers have one form of "nothing found" to test.
    if (found && pbuf_size(found) == 0) {
        pbuf_free(found);
        found = nullptr;
    }
    return found;
}

// Returns the kw of the entries not yet forwarded, or null if there are none. Forwarded entries go
// to *forwarded, which is created on first need and appended to if it already exists. The caller
// owns both lists.
pbuf_t *kwstore_query(struct connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *kw, pbuf_t **forwarded, int deleteit)
{
    static const char fn[] = "kwstore_query";
    xlog(XLOG_DEBUG, "%s: enter sourceaddr `%s' destaddr `%s' kw `%s'\n", fn, or_empty(sourceaddr),
         or_empty(destaddr), or_empty(kw));
    pbuf_t *entries = kwstore_get(cc, sourceaddr, destaddr, kw);
    pbuf_t *result = nullptr;
    int nforwarded = 0;
    // a cancellation deletes only what the session's user may delete
    vbuf_t user;
    vbuf_init0(&user);
    int isadmin = 0;
    if (deleteit && cc) {
        connector_get_username(cc, &user);
        isadmin = connector_havepermission(cc, ACCESS_PERM_DELETEANY);
    }
    for (int i = 0; i < pbuf_size(entries); i++) {
        kwentry_t *e = (kwentry_t *)pbuf_getat(entries, i);
        if (!e)
            continue;
        // If the caller passes no forwarded list, entries with kw_out are treated like queued ones
        // and end up in the result.
        if (e->kw_out && forwarded) {
            dlr_messageinfo_t *ref = dlr_messageinfo_create_from_kwentry(e);
            if (!ref)
                continue;
            if (!*forwarded)
                *forwarded = pbuf_create(4, 4, dlr_messageinfo_free);
            pbuf_append(*forwarded, ref);
            nforwarded++;
            continue;
        }
        // Forwarded messages put in the other list never get here, so a cancel deletes by queue id
        // just the remaining ones.
        if (deleteit && e->qeid_s)
            connector_delete_message(cc, e->qeid_s, vbuf_notnull(&user), isadmin);
        if (!result)
            result = pbuf_create(4, 4, zorv_free);
        pbuf_append(result, xstrdup(or_empty(e->kw)));
    }
    vbuf_freeptr(&user);
    pbuf_free(entries);
    xlog(XLOG_DEBUG2, "%s: found %d in queue, %d forwarded\n", fn, pbuf_size(result), nforwarded);
    return result;
}

void kwstore_remove(struct connector_t *connector, const char *source_in, const char *dest_in,
                    const char *kw_in)
{
    xlog(XLOG_DEBUG2, "%s: enter source `%s' dest `%s' messageid `%s'\n", "kwstore_remove",
         or_empty(source_in), or_empty(dest_in), or_empty(kw_in));
    int use_source = kwstore_use_source(connector, nullptr, nullptr);
    if (!dest_in || !kw_in || (use_source && !source_in))
        return;
    kwstore_db_remove(source_in, dest_in, kw_in, use_source);
}

// Returns 1 if an entry's kw equals kw_in, else 0. It takes no lock; a caller that updates must
// keep others from changing the key between the read and the write back.
int kwstore_process_record(void *db, int cmd, const char *key, const char *kw_in,
                           kwentry_t *kwentry_in, pbuf_t **kwentries_found)
{
    static const char fn[] = "kwstore_process_record";
    xlog(XLOG_DEBUG2, "%s: enter cmd=%d key=%s kw_in=%s db %p\n", fn, cmd, or_empty(key),
         or_empty(kw_in), db);
    if (!key)
        return 0;
    pbuf_t *list = kwstore_db_get_entries(db, key);
    if (!list) {
        xlog(XLOG_DEBUG, "%s: get failed, cmd=%d key `%s'\n", fn, cmd, key);
        return 0;
    }
    int n = pbuf_size(list);
    xlog(XLOG_DEBUG, "%s: get ok, cmd=%d key `%s' size=%d\n", fn, cmd, key, n);
    // Warns at 3000, 4000 and so on, not at 3001, so a growing key does not fill the log.
    if (n >= 3000 && n % 1000 == 0)
        xlog(XLOG_WARNING, "%s: large kwentries for key %s, size=%d\n", fn, key, n);
    // Collects the packed entries that are to stay; it replaces the whole value, so entries that
    // did not match must be packed too.
    vbuf_t out;
    vbuf_init0(&out);
    bool rewrite = false;
    // Stays 0 when kw_in is null, even if entries were found, so a search that stops at the first
    // match goes on to its next file.
    int matched = 0;
    auto found = [&](const kwentry_t *e) {
        if (!kwentries_found)
            return;
        if (!*kwentries_found)
            *kwentries_found = pbuf_create(4, 4, kwentry_free);
        // The caller gets copies, because list is freed before the return.
        pbuf_append(*kwentries_found, kwentry_clone(e));
    };
    for (int i = 0; i < n; i++) {
        kwentry_t *e = (kwentry_t *)pbuf_getat(list, i);
        if (!e)
            continue;
        if (!kw_in) {
            // Removing without kw_in packs nothing, so the value written is empty and the back
            // ends delete the key.
            if (cmd == PROCESS_REMOVE)
                rewrite = true;
            else if (cmd == PROCESS_GET)
                found(e);
            else
                storage_pack_kwentry(&out, e);
            // A get without kw_in leaves out incomplete, which does no harm since rewrite stays
            // false.
            continue;
        }
        if (!same_text(e->kw, kw_in)) {
            storage_pack_kwentry(&out, e);
            continue;
        }
        xlog(XLOG_DEBUG, "%s: kw match `%s'\n", fn, kw_in);
        matched = 1;
        switch (cmd) {
        case PROCESS_REMOVE:
            // The entry is dropped by not being packed. With kw "a", "b" and "c" stored, removing
            // "b" writes back "a" and "c".
            rewrite = true;
            break;
        case PROCESS_GET:
            found(e);
            storage_pack_kwentry(&out, e);
            break;
        case PROCESS_UPDATE:
            // The new entry takes the place of the old one, so the order is kept. Several entries
            // with the same kw are each replaced by it.
            storage_pack_kwentry(&out, kwentry_in ? kwentry_in : e);
            if (kwentry_in)
                rewrite = true;
            break;
        default:
            storage_pack_kwentry(&out, e);
            break;
        }
    }
    // Skipped for a get, and when nothing matched, which saves a write of an unchanged value.
    if (rewrite)
        kwstore_db_update_record(db, key, &out);
    vbuf_freeptr(&out);
    pbuf_free(list);
    return matched;
}

} // extern "C"
