#include "periodiclog.h"

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <string>
#include <tcutil.h>
#include <vector>

#include "memory.h"
#include "mutex.h"
#include "util.h"
#include "vbuf.h"
#include "thread.h"

namespace {

// Holds cancellation off while the record lock is held: the summaries are
// written under it, and a thread cancelled inside a write must not leave
// the lock behind.
using zorv::NoCancel;

// Guards the record map. Lock order: this lock, then the log locks (the
// summaries are written while it is held). Static, so that a late caller
// racing periodic_clear never touches a destroyed lock.
mutex_t records_lock = {PTHREAD_MUTEX_INITIALIZER};
TCMAP *records = nullptr; // text bytes -> periodic_entry_t *

std::atomic<periodic_instance_log_t> instance_log{nullptr};

// Progress counter state: one loading loop at a time, no lock.
const char *progress_title = nullptr;
int progress_counter = 0;
time_t progress_last = 0;

constexpr int max_delta = 86400;
constexpr int min_delta = 5;

void summary(const periodic_entry_t *e, const char *text)
{
    bool seconds = e->delta <= 120;
    xlog(e->facility | XLOG_INFO, "%s, %d more time%s during the past %d %s\n", text, e->count,
         "s", seconds ? e->delta : e->delta / 60, seconds ? "seconds" : "minutes");
}

periodic_entry_t *record_of(const void *kbuf, int ksiz)
{
    int vsiz = 0;
    const void *v = tcmapget(records, kbuf, ksiz, &vsiz);
    if (!v || vsiz != (int)sizeof(periodic_entry_t *))
        return nullptr;
    periodic_entry_t *e;
    memcpy(&e, v, sizeof e);
    return e;
}

// Calls f with the text (NUL-terminated by the map), its length and the
// record of every entry. Caller holds records_lock.
template <class F> void each_record(F f)
{
    tcmapiterinit(records);
    int ksiz;
    const void *kbuf;
    while ((kbuf = tcmapiternext(records, &ksiz)) != nullptr) {
        periodic_entry_t *e = record_of(kbuf, ksiz);
        if (e)
            f((const char *)kbuf, ksiz, e);
    }
}

} // namespace

extern "C" {

void periodic_init(void)
{
    mutex_lock(&records_lock);
    if (!records)
        records = tcmapnew();
    mutex_unlock(&records_lock);
}

void periodic_set_instance_log(periodic_instance_log_t hook)
{
    instance_log.store(hook);
}

void periodic_entry(connectorchild_t *cc, int level, const vbuf_t *text)
{
    if (!text)
        return;
    const char *s = vbuf_notnull(text);
    int len = vbuf_length(text);
    int facility = level & LOGFAC_MASK;
    NoCancel nc;
    mutex_lock(&records_lock);
    if (!records) {
        mutex_unlock(&records_lock);
        return;
    }
    periodic_entry_t *e = record_of(s, len);
    // Texts that carry a peer's address are endless: past the cap a new
    // text is written as it comes, without a record.
    bool full = !e && tcmaprnum(records) >= (uint64_t)PERIODIC_MAX_RECORDS;
    if (!e) {
        periodic_instance_log_t hook = instance_log.load();
        if (facility == LOGFAC_GENERAL && cc && hook) {
            // the instance's own level decides, with its connector's files
            xlog_callback_t callback = nullptr;
            const void *obj = nullptr;
            const rotate_params_t *params = nullptr;
            hook(cc, &callback, &obj, &params);
            xlog_cb(callback, obj, params, XLOG_DEBUG, "%s\n", s);
        } else {
            xlog(facility | XLOG_DEBUG, "%s\n", s);
        }
        if (full) {
            mutex_unlock(&records_lock);
            return;
        }
        e = (periodic_entry_t *)zorv_calloc(1, sizeof *e);
        e->delta = min_delta;
        e->facility = facility;
        tcmapput(records, s, len, &e, (int)sizeof e);
    }
    e->count++;
    time_t now = xgetsecs2("periodic_entry");
    if (now >= e->after) {
        if (e->count > 1)
            summary(e, s);
        e->count = 0;
        e->delta = e->delta * 2 > max_delta ? max_delta : e->delta * 2;
        e->after = now + e->delta;
    }
    mutex_unlock(&records_lock);
}

void periodic_flush(void)
{
    NoCancel nc;
    mutex_lock(&records_lock);
    if (records) {
        time_t now = xgetsecs2("periodic_flush");
        std::vector<std::string> idle;
        each_record([now, &idle](const char *text, int len, periodic_entry_t *e) {
            if (now < e->after)
                return;
            if (e->count >= 1) {
                if (e->count > 1)
                    summary(e, text);
                e->count = 0;
                e->after = now + e->delta;
            } else if (now - e->after >= PERIODIC_IDLE_SECS) {
                // nothing since the window ended a day ago: the text has
                // gone away (a peer that no longer calls)
                idle.emplace_back(text, (size_t)len);
            } else {
                // an idle window shrinks back towards 5 seconds
                e->delta = e->delta * 3 / 4 < min_delta ? min_delta : e->delta * 3 / 4;
            }
        });
        for (const std::string &text : idle) {
            zorv_free(record_of(text.data(), (int)text.size()));
            tcmapout(records, text.data(), (int)text.size());
        }
    }
    mutex_unlock(&records_lock);
}

void periodic_clear(void)
{
    NoCancel nc;
    mutex_lock(&records_lock);
    if (records) {
        each_record([](const char *text, int, periodic_entry_t *e) {
            if (e->count > 1)
                summary(e, text);
            zorv_free(e);
        });
        tcmapdel(records);
        records = nullptr;
    }
    mutex_unlock(&records_lock);
}

int periodic_count(void)
{
    mutex_lock(&records_lock);
    int n = records ? (int)tcmaprnum(records) : 0;
    mutex_unlock(&records_lock);
    return n;
}

void periodic_log(const char *title, const char *suffix)
{
    time_t now = xgetsecs2("periodic_log");
    const char *before = progress_title;
    if (!progress_title)
        progress_title = title;
    bool changed = !title || !progress_title || strcmp(title, progress_title) != 0;
    progress_counter++;
    if (!changed && now - progress_last < 5)
        return;
    if (progress_title) {
        if (suffix)
            xlog(XLOG_INFO, "%s%s, counter %d\n", progress_title, suffix, progress_counter);
        else
            xlog(XLOG_INFO, "%s, counter %d\n", progress_title, progress_counter);
    }
    progress_last = now;
    if (changed) {
        progress_title = title;
        progress_counter = 0;
    } else {
        progress_title = before;
    }
}

} // extern "C"
