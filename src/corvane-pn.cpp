// The cluster's PN counters: per node two sums that only grow, merged by
// taking the larger value, with per-peer send states so that an entry
// travels again only when it changed, was not acknowledged, or the peer
// showed an older view.
#include <cmath>
#include <cstring>

#include "corvane-internal.h"
#include "log.h"

namespace {

// Linear search by name; with create set, a missing counter is appended without entries. The
// result points into gn->pns and holds only until the next append moves the list, so use it under
// pn_lock and never keep it.
cvn_pn_t *find_pn(corvane_t *gn, const std::string &name, bool create)
{
    for (cvn_pn_t &pn : gn->pns)
        if (pn.name == name)
            return &pn;
    if (!create)
        return nullptr;
    gn->pns.push_back(cvn_pn_t{name, {}});
    return &gn->pns.back();
}

cvn_pn_entry_t *find_entry(cvn_pn_t *pn, int32_t nodeid, bool create)
{
    for (cvn_pn_entry_t &e : pn->entries)
        if (e.nodeid == nodeid)
            return &e;
    if (!create)
        return nullptr;
    cvn_pn_entry_t e;
    e.nodeid = nodeid;
    pn->entries.push_back(e);
    return &pn->entries.back();
}

// Unlike the two look-ups above it creates without being asked. A new record starts with flags 0
// and sent_at 0, neither confirmed nor forced, so peer_add_credit sends the entry to a peer it has
// no record of. The append may move earlier records of the same entry.
cvn_pn_flag_t *find_flag(cvn_pn_entry_t *e, int32_t nodeid)
{
    for (cvn_pn_flag_t &f : e->flags)
        if (f.nodeid == nodeid)
            return &f;
    cvn_pn_flag_t f;
    f.nodeid = nodeid;
    e->flags.push_back(f);
    return &e->flags.back();
}

// The two sums are judged apart, so both bits can come back at once: stored p 10, n 5 and incoming
// p 12, n 3 raise p to 12, keep n at 5 and return GREW with LOWER. Differences within
// CVN_PN_TOLERANCE count as equal and store nothing.
int merge_values(const char *fn, cvn_pn_entry_t *e, double p, double n)
{
    int result = 0;
    if (p - e->p > CVN_PN_TOLERANCE) {
        xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: incoming p %.6f for node %d > current %.6f\n", fn, p,
             e->nodeid, e->p);
        e->p = p;
        result |= CVN_MERGE_GREW;
    } else if (p - e->p < -CVN_PN_TOLERANCE) {
        result |= CVN_MERGE_LOWER;
    }
    if (n - e->n > CVN_PN_TOLERANCE) {
        xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: incoming n %.6f for node %d > current %.6f\n", fn, n,
             e->nodeid, e->n);
        e->n = n;
        result |= CVN_MERGE_GREW;
    } else if (n - e->n < -CVN_PN_TOLERANCE) {
        result |= CVN_MERGE_LOWER;
    }
    return result;
}

// Sums are totals of amounts moved: a negative, infinite or NaN sum is no
// value any node can have made, and NaN would defeat every later comparison.
bool sane(double v)
{
    return std::isfinite(v) && v >= 0;
}

void append_entry_text(std::string &s, int32_t nodeid, double p, double n)
{
    char buf[128];
    snprintf(buf, sizeof buf, "%d:{ p:%.4f, n:%.4f }", nodeid, p, n);
    if (!s.empty())
        s += ", ";
    s += buf;
}

} // namespace

namespace corvane {

void set_counter_locked(corvane_t *gn, const cvn_counter_value_t *value)
{
    static const char *fn = "cvn_set_counter_locked";
    if (!sane(value->p) || !sane(value->n))
        return;
    nng_mtx_lock(gn->pn_lock);
    cvn_pn_t *pn = find_pn(gn, value->name, true);
    cvn_pn_entry_t *e = find_entry(pn, value->nodeid, true);
    if (merge_values(fn, e, value->p, value->n) & CVN_MERGE_GREW)
        xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: name %s nodeid %d p %.4f n %.4f\n", fn,
             value->name, gn->url_info.nodeid, e->p, e->n);
    // Every peer's confirmation is dropped, even when the merge changed nothing, so
    // peer_add_credit sends the entry to each of them again until it is acknowledged.
    for (cvn_pn_flag_t &f : e->flags)
        f.flags &= ~CVN_PN_CONFIRMED;
    nng_mtx_unlock(gn->pn_lock);
}

void peer_add_credit(cvn_peer_t *peer, corvane_t *gn, time_t now, std::string &msg)
{
    static const char *fn = "cvn_peer_add_credit";
    int32_t peer_id = peer->url_info.nodeid;
    // cvn_contact creates peers with node id 0 until a message brings the real one. The send
    // records are keyed by node id, so nothing could be tracked for such a peer.
    if (peer_id == 0)
        return;
    nng_mtx_lock(gn->pn_lock);
    for (cvn_pn_t &pn : gn->pns) {
        // Layout of a CREDIT field: name, NUL, then per entry node id, flags, p and n.
        // handle_field_credit reads the same order, so the two change together.
        std::string payload = pn.name;
        payload.push_back('\0');
        std::string text;
        for (cvn_pn_entry_t &e : pn.entries) {
            cvn_pn_flag_t *f = find_flag(&e, peer_id);
            bool force = f->flags & CVN_PN_FORCE;
            bool confirmed = f->flags & CVN_PN_CONFIRMED;
            xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: pn entry nodeid %d confirmed? %s force? %s\n",
                 fn, e.nodeid, confirmed ? "yes" : "no", force ? "yes" : "no");
            // A forced entry goes at once. An unconfirmed one goes at most once per second: sent
            // at 100, it is skipped while now is 100 and sent again at 101.
            if (!force && (confirmed || f->sent_at == now))
                continue;
            xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: will send nodeid %d p %.4f n %.4f to nodeid %d\n",
                 fn, e.nodeid, e.p, e.n, peer_id);
            append_i32(payload, e.nodeid);
            // The flag marks an answer. The receiver does not force a reply to it, otherwise two
            // nodes would go on answering each other.
            append_i32(payload, force ? CVN_VALUE_CONFIRMATION : 0);
            append_f64(payload, e.p);
            append_f64(payload, e.n);
            f->sent_at = now;
            f->flags &= ~CVN_PN_FORCE;
            append_entry_text(text, e.nodeid, e.p, e.n);
        }
        if (!text.empty()) {
            append_field(msg, CVN_FIELD_CREDIT, payload.data(), payload.size());
            xlog(LOGFAC_CORVANE | XLOG_INFO, "Send credits to node %d: %s:{ %s }\n", peer_id,
                 pn.name.c_str(), text.c_str());
        }
    }
    nng_mtx_unlock(gn->pn_lock);
}

void handle_field_credit(corvane_t *gn, cvn_peer_t *sender, const unsigned char *payload,
                         size_t len)
{
    static const char *fn = "cvn_handle_field_credit";
    if (!sender)
        return;
    const void *nul = memchr(payload, '\0', len);
    if (!nul)
        return;
    size_t namelen = (size_t)((const unsigned char *)nul - payload);
    std::string name((const char *)payload, namelen);
    int32_t s = sender->url_info.nodeid;
    nng_mtx_lock(gn->pn_lock);
    cvn_pn_t *pn = find_pn(gn, name, true);
    std::string text;
    // The NUL lies inside the payload, so off starts at len at most and len - off cannot wrap. A
    // tail shorter than one entry is ignored.
    for (size_t off = namelen + 1; len - off >= CVN_CREDIT_ENTRY_LEN;
         off += CVN_CREDIT_ENTRY_LEN) {
        const unsigned char *q = payload + off;
        cvn_counter_value_t v{name.c_str(), get_i32(q), (uint32_t)get_i32(q + 4), get_f64(q + 8),
                              get_f64(q + 16)};
        xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: %s nodeid %d flags %u p %.4f n %.4f from %d\n", fn,
             name.c_str(), v.nodeid, v.flags, v.p, v.n, s);
        if (!sane(v.p) || !sane(v.n)) {
            xlog(LOGFAC_CORVANE | XLOG_WARNING,
                 "%s: dropping an entry for node %d of `%s' from node %d: p or n is not a "
                 "non-negative number\n",
                 fn, v.nodeid, name.c_str(), s);
            continue;
        }
        // the entry may move when the list grows: look it up each time
        cvn_pn_entry_t *e = find_entry(pn, v.nodeid, true);
        int merged = merge_values(fn, e, v.p, v.n);
        cvn_pn_flag_t *f = find_flag(e, s);
        // This peer had confirmed the entry, yet sends it unmarked: it still waits for our
        // acknowledgement, so the next step answers.
        if ((f->flags & CVN_PN_CONFIRMED) && !(v.flags & CVN_VALUE_CONFIRMATION))
            f->flags |= CVN_PN_FORCE;
        // Growth makes every earlier confirmation stale. With stored 10/5 and incoming 12/3 the
        // sender is forced an answer and stays unconfirmed, because its n of 3 shows an older
        // view.
        if (merged & CVN_MERGE_GREW) {
            for (cvn_pn_flag_t &g : e->flags)
                g.flags &= ~CVN_PN_CONFIRMED;
            f->flags |= CVN_PN_FORCE;
        }
        if (!(merged & CVN_MERGE_LOWER))
            f->flags |= CVN_PN_CONFIRMED;
        append_entry_text(text, v.nodeid, v.p, v.n);
        if (f->flags & CVN_PN_CONFIRMED)
            text += " /confirmed";
        if (f->flags & CVN_PN_FORCE)
            text += " /force";
        // The callback runs with state_lock and pn_lock held, and nng mutexes are not recursive:
        // it must not call cvn_get_counter or cvn_set_counter. It gets the received sums, not the
        // merged ones, and v.name lives only during the call.
        if ((merged & CVN_MERGE_GREW) && gn->counter_cb)
            gn->counter_cb(gn, &v);
    }
    if (!text.empty())
        xlog(LOGFAC_CORVANE | XLOG_INFO, "Merge credits from node %d: %s:{ %s }\n", s, name.c_str(),
             text.c_str());
    nng_mtx_unlock(gn->pn_lock);
}

void free_counters(corvane_t *gn)
{
    gn->pns.clear();
}

} // namespace corvane

extern "C" {

void cvn_set_counter(corvane_t *gn, const cvn_counter_value_t *value)
{
    if (!gn || !value || !value->name)
        return;
    nng_mtx_lock(gn->state_lock);
    corvane::set_counter_locked(gn, value);
    nng_mtx_unlock(gn->state_lock);
}

void cvn_set_counter_cb(corvane_t *gn, cvn_counter_cb_t func)
{
    if (!gn)
        return;
    nng_mtx_lock(gn->state_lock);
    gn->counter_cb = func;
    nng_mtx_unlock(gn->state_lock);
}

// Returns -1 for an unknown counter or node and leaves p and n untouched; either pointer may be
// null. Nothing is created by asking.
int cvn_get_counter(corvane_t *gn, const char *name, int32_t nodeid, double *p, double *n)
{
    if (!gn || !name)
        return -1;
    nng_mtx_lock(gn->state_lock);
    nng_mtx_lock(gn->pn_lock);
    int rc = -1;
    cvn_pn_t *pn = find_pn(gn, name, false);
    cvn_pn_entry_t *e = pn ? find_entry(pn, nodeid, false) : nullptr;
    if (e) {
        if (p)
            *p = e->p;
        if (n)
            *n = e->n;
        rc = 0;
    }
    nng_mtx_unlock(gn->pn_lock);
    nng_mtx_unlock(gn->state_lock);
    return rc;
}

} // extern "C"
