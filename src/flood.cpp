/*
 * Limits how many messages a destination address may get within an interval, using a ring of send
 * times per destination. A hash map leads from the address to its entry, and a circular list
 * around a dummy head holds the same entries by last use, oldest right after the head, newest
 * right before it. flood_isok stamps an entry, moves it to the newest end, judges the message and
 * trims stale entries from the oldest end. Map, list and rings are shared between threads, so
 * checking, trimming and counting run under the filter's lock.
 */
#include "flood.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <string>

#include "access.h"
#include "connector.h"
#include "dynconf.h"
#include "log.h"
#include "memory.h"
#include "notifier.h"
#include "profiling.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"
#include "thread.h"
#include "connectorlog-internal.h"

namespace {

// The filter's lock is held across log writes, which are cancellation
// points: a cancelled thread must not leave the lock behind.
using zorv::NoCancel;

// Clears e's own links as well, so that e can be linked again or freed. The map still holds e
// afterwards.
void unlink_entry(flood_entry_t *e)
{
    if (e->prev)
        e->prev->next = e->next;
    if (e->next)
        e->next->prev = e->prev;
    e->prev = e->next = nullptr;
}

// Puts e at the newest end of the list (just before the head).
void link_newest(flood_t *f, flood_entry_t *e)
{
    flood_entry_t *head = f->list;
    e->prev = head->prev;
    e->next = head;
    head->prev->next = e;
    head->prev = e;
}

time_t newest_time(const flood_t *f, const flood_entry_t *e)
{
    // next_ix is the slot to be written next, so the newest time sits one before it. Adding count
    // first keeps the sum from going negative: with count 3 and next_ix 0 the slot is 2.
    return e->times[(e->next_ix + f->count - 1) % f->count];
}

void trim_locked(flood_t *f, time_t now)
{
    if (now == f->last_trim)
        return;
    long before = (long)tcmaprnum(f->map);
    xlog(XLOG_DEBUG, "%s: examing flood filter with %ld entries\n", "flood_trim", before);
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    long removed = 0;
    flood_entry_t *head = f->list;
    while (head->next != head) {
        flood_entry_t *e = head->next;
        time_t newest = newest_time(f, e);
        // The list is in order of last use, so the first fresh entry ends the walk. With an
        // interval of 60, an entry last stamped at 100 goes from 162 on, when its times can no
        // longer cause a refusal.
        if (newest == 0 || now - newest <= (time_t)f->interval + 1)
            break;
        unlink_entry(e);
        // The key belongs to the entry, so the map must let go of it before the entry is freed.
        tcmapout(f->map, e->key.ptr, (int)e->key.len);
        flood_entry_free(e);
        removed++;
    }
    f->last_trim = now;
    std::string text = "trimming flood filter, removed " + std::to_string(removed) + " of " +
                       std::to_string(before) + " entries";
    profiling_complete(&prof, text.c_str());
    profiling_release(&prof);
}

} // namespace

extern "C" {

flood_t *flood_create(void)
{
    // Interval and count stay 0 here. Count must be set before flood_isok runs, since it takes
    // ring positions modulo count.
    flood_t *f = (flood_t *)zorv_calloc(1, sizeof *f);
    f->lock = mutex_create2("flood_create");
    // Buckets for tens of thousands of destinations (512 KB): with the
    // default 4,093 every look-up under the lock walks a long chain.
    f->map = tcmapnew2(65521);
    flood_entry_t *head = flood_entry_create(0);
    vbuf_append(&head->key, "head");
    head->prev = head->next = head;
    f->list = head;
    return f;
}

flood_t *flood_from_string(const char *text)
{
    xlog(XLOG_DEBUG2, "%s: parse `%s'\n", "flood_from_string", text ? text : "");
    int64_t vals[2] = {0, 0};
    int nvals = 0;
    char unit = 0;
    if (dynconf_parse_rotate_values("FLOOD", text, vals, &nvals, &unit) != 0 || nvals < 2)
        return nullptr;
    int64_t interval = vals[0] * dynconf_time_unit(unit);
    // the ring holds the maximum plus one; neither may wrap an int
    if (vals[0] > INT_MAX || interval > INT_MAX || vals[1] >= INT_MAX) {
        xlog(XLOG_WARNING, "%s: value out of range in `%s'\n", "flood_from_string", text);
        return nullptr;
    }
    flood_t *f = flood_create();
    f->interval = (int)interval;
    f->count = (int)vals[1] + 1;
    xlog(XLOG_DEBUG, "%s: will allow max %ld messages per %d seconds\n", "flood_from_string",
         (long)vals[1], f->interval);
    return f;
}

flood_entry_t *flood_entry_create(int count)
{
    // the ring lives in the entry's own block: one allocation, and one
    // cache line fewer to fetch under the filter's lock
    size_t n = count > 0 ? (size_t)count : 0;
    // The zeroed memory matters: a time of 0 marks a slot not used yet.
    flood_entry_t *e = (flood_entry_t *)zorv_calloc(1, sizeof *e + n * sizeof(time_t));
    e->times = n ? (time_t *)(e + 1) : nullptr;
    vbuf_init0(&e->key);
    return e;
}

void flood_entry_free(flood_entry_t *entry)
{
    if (!entry)
        return;
    vbuf_freeptr(&entry->key);
    zorv_free(entry);
}

// Takes no lock itself. flood_isok calls it with the lock held, because a trim in another thread
// could free the entry returned.
flood_entry_t *flood_entry_for(flood_t *flood, const char *key)
{
    if (!flood || !key)
        return nullptr;
    int sz = 0;
    const void *v = tcmapget(flood->map, key, (int)strlen(key), &sz);
    if (!v || sz != (int)sizeof(flood_entry_t *))
        return nullptr;
    flood_entry_t *e;
    memcpy(&e, v, sizeof e);
    return e;
}

void flood_free(flood_t *flood)
{
    // No lock is taken, so no other thread may still be using the filter. The map holds only
    // pointers, so the entries are freed through the list.
    if (!flood)
        return;
    flood_entry_t *head = flood->list;
    for (flood_entry_t *e = head->next; e != head;) {
        flood_entry_t *next = e->next;
        flood_entry_free(e);
        e = next;
    }
    flood_entry_free(head);
    tcmapdel(flood->map);
    mutex_destroy(flood->lock);
    zorv_free(flood);
}

// Returns 0 when the message may go. Without a connector, configuration or filter there is no
// limit, but once a filter is set a message without a destination is refused.
int flood_isok(connectorchild_t *cc, QE *qe, time_t now)
{
    if (!cc || !cc->connector)
        return 0;
    const connconf_t *conf = connector_conf(cc->connector);
    flood_t *f = conf ? conf->flood_filter : nullptr;
    if (!f)
        return 0;
    const char *dest = qe ? qe_option_get(qe, QAP_OPTION_DESTADDR) : nullptr;
    if (!dest || !*dest)
        return FLOOD_REFUSED;
    xlog_cb(cc_logcb, cc, nullptr, XLOG_DEBUG2, "%s: %s ok to send qe `%s' to `%s'?\n",
            "flood_isok", cc->nameno ? cc->nameno : "(<unknown>,-1)", qe_id_s(qe), dest);
    time_t earlier;
    {
        NoCancel nc;
        mutex_lock(f->lock);
        flood_entry_t *e = flood_entry_for(f, dest);
        if (!e) {
            e = flood_entry_create(f->count);
            vbuf_append(&e->key, dest);
            tcmapput(f->map, e->key.ptr, (int)e->key.len, &e, (int)sizeof e);
            link_newest(f, e);
        } else if (e != f->list->prev) {
            unlink_entry(e);
            link_newest(f, e);
        }
        // The attempt is recorded before it is judged, so refused ones count too. For 2 messages
        // per 60 seconds the ring has 3 slots: stamps at 100, 110 and 120 bring next_ix back to
        // the slot holding 100, and 120 - 100 is below 60, so the third is refused.
        e->times[e->next_ix] = now;
        e->next_ix = (e->next_ix + 1) % f->count;
        earlier = e->times[e->next_ix];
        trim_locked(f, now);
        mutex_unlock(f->lock);
    }
    // 0: fewer messages than the ring holds
    if (earlier == 0 || now - earlier >= (time_t)f->interval)
        return 0;
    // The lock is already released here, so the notification and the user lock don't hold up
    // checks in other threads.
    notify_flood(cc, dest);
    cc_setflags(cc, CC_F_CLOSE_AFTER_REPLIES);
    access_lock_user(cc, FLOOD_LOCK_SECONDS);
    return FLOOD_REFUSED;
}

void flood_trim(flood_t *flood, time_t now)
{
    if (!flood)
        return;
    NoCancel nc;
    mutex_lock(flood->lock);
    trim_locked(flood, now);
    mutex_unlock(flood->lock);
}

// In an intact filter the three numbers agree, the head not being counted. A null filter gives
// zeros, and each result pointer may be null.
void flood_get_count(flood_t *flood, long *inmap, int *forward, int *backward)
{
    long n = 0;
    int fw = 0, bw = 0;
    if (flood) {
        NoCancel nc;
        mutex_lock(flood->lock);
        n = (long)tcmaprnum(flood->map);
        flood_entry_t *head = flood->list;
        for (flood_entry_t *e = head->next; e && e != head; e = e->next) {
            xlog(XLOG_DEBUG2, "%s: forward %d `%s'\n", "flood_get_count", fw,
                 vbuf_notnull(&e->key));
            fw++;
            // An entry linked to itself would keep this walk going for ever with the lock held.
            if (e->next == e) {
                xlog(XLOG_DEBUG2, "%s: pointing forward to myself!\n", "flood_get_count");
                break;
            }
        }
        for (flood_entry_t *e = head->prev; e && e != head; e = e->prev) {
            xlog(XLOG_DEBUG2, "%s: backward %d `%s'\n", "flood_get_count", bw,
                 vbuf_notnull(&e->key));
            bw++;
            if (e->prev == e) {
                xlog(XLOG_DEBUG2, "%s: pointing back to myself!\n", "flood_get_count");
                break;
            }
        }
        mutex_unlock(flood->lock);
    }
    xlog(XLOG_DEBUG2, "%s: %ld in map, %d counting forward, %d counting backwards\n",
         "flood_get_count", n, fw, bw);
    if (inmap)
        *inmap = n;
    if (forward)
        *forward = fw;
    if (backward)
        *backward = bw;
}

} // extern "C"
