// Connector groups and the choice of a member (see connectorgroup.h).
#include "connectorgroup.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "connectorqueue.h"
#include "dynconf3.h"
#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// The registry: every group ever configured, in order of first appearance,
// and an index by name for the look-ups of every routing decision. Groups
// are never removed before shut-down, so a pointer found stays valid.
std::shared_mutex groups_lock;
// Owns the groups through connectorgroup_free. The list itself is walked or changed only with
// groups_lock held.
pbuf_t *groups = nullptr;
// The index by name is read without a lock by every routing decision: a
// configuration run that adds a group publishes a new index and keeps the
// old one until shut-down (runs are rare, readers never wait).
typedef std::unordered_map<std::string, connectorgroup_t *> group_index_t;
// Stored with release order and loaded with acquire order, so a reader that sees a new index also
// sees its filled entries.
std::atomic<const group_index_t *> groups_by_name{nullptr};
// Guarded by groups_lock. A replaced index lands here because a reader may still be searching it.
std::vector<const group_index_t *> retired_indexes;

// Gives an empty string for a missing name, so the result can go straight into a log format.
const char *gname(const connectorgroup_t *g)
{
    return g && g->name && g->name->ptr ? g->name->ptr : "";
}

// A null connector counts as closing. The selection loops test this first, which keeps null away
// from the later checks on the same member.
bool is_closing(connector_t *c)
{
    return !c || (connector_getflags(c, 1) & CONN_F2_CLOSING);
}

// Has no null test of its own; the loops here call it after is_closing has let the member through.
bool is_blocked(connector_t *c)
{
    return connector_getflags(c, 1) & CONN_F2_BLOCKED;
}

// ERROR or DEAD exactly: a state with the HOLD or BLOCKED marker added does
// not count as such
bool is_down(connector_t *c)
{
    int state = connector_getstate(c);
    return state == ZORVTHREADSTATE_ERROR || state == ZORVTHREADSTATE_DEAD;
}

// Keeps a copy of the section's name but only a bare pointer to the section, so the list must not
// outlive the configuration it was collected from.
struct SectionRef {
    std::string name;
    conf_section_t *section;
};

// Callback of the section walk; arg must be the vector of SectionRef passed by
// connectorgroup_create_all.
void collect(const char *name, conf_section_t *section, void *arg)
{
    ((std::vector<SectionRef> *)arg)->push_back({name ? name : "", section});
}

// Sleeps the calling thread for 0.1 second. The group choice calls it after releasing the group's
// lock, so that other routing threads do not wait as well.
void pause_soft_limit()
{
    usleep(100 * 1000);
}

} // namespace

extern "C" {

// Euclid's method: the pair is replaced by (b, a mod b) until b is 0. For 12 and 18 it goes (18,
// 12), (12, 6), (6, 0) and returns 6. If one argument is 0 the other is returned.
int gcd(int a, int b)
{
    a = std::abs(a);
    b = std::abs(b);
    while (b) {
        int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The record comes zeroed and is released with zorv_free, the release function of the lists it is
// put in.
connectoritem_t *connectoritem_create(void)
{
    return (connectoritem_t *)zorv_calloc(1, sizeof(connectoritem_t));
}

// The member list has to exist before connectorgroup_init, which clears it. Its release function
// frees the member records, not the connectors they point to.
connectorgroup_t *connectorgroup_create(void)
{
    connectorgroup_t *g = (connectorgroup_t *)zorv_calloc(1, sizeof *g);
    g->lock = mutex_create2("connectorgroup");
    g->items = pbuf_create(4, 4, zorv_free);
    g->name = vbuf_create(32, 32);
    connectorgroup_init(g);
    return g;
}

// Resets a group for a new configuration run, keeping its name and lock. For a group already
// published, the caller must hold g->lock, because routing reads these fields and the member list
// under it.
void connectorgroup_init(connectorgroup_t *g)
{
    if (!g)
        return;
    // One before the first member: the choice adds 1 first, so a load-balancing group starts at
    // index 0.
    g->current = -1;
    __atomic_store_n(&g->flags, 0, __ATOMIC_RELEASE); // also read without the lock
    g->gcd = 1;
    g->max_weight = 0;
    g->total_weight = 0;
    g->type = CONNECTORGROUP_TYPE_FAILOVER;
    pbuf_clear(g->items); // members are records of the group: released here
}

// Takes a void pointer because it serves as the release function of the groups list. The
// connectors themselves are left alone.
void connectorgroup_free(void *p)
{
    connectorgroup_t *g = (connectorgroup_t *)p;
    if (!g)
        return;
    pbuf_free(g->items);
    vbuf_destroy(g->name);
    mutex_destroy(g->lock);
    zorv_free(g);
}

// Finds the group by name or creates it, and returns it with g->lock held in both cases; the
// caller fills it and must unlock it. An existing group keeps its address, so pointers held by
// routing threads remain usable across configuration runs.
connectorgroup_t *connectorgroup_get_new(const char *name)
{
    static const char fn[] = "connectorgroup_get_new";
    // Exclusive for the whole call, so two runs cannot both copy the same index and lose one of
    // the new groups.
    std::unique_lock<std::shared_mutex> guard(groups_lock);
    if (!groups)
        groups = pbuf_create(8, 8, connectorgroup_free);
    const group_index_t *index = groups_by_name.load(std::memory_order_acquire);
    // Without an index the iterator is only a placeholder; the test below checks index first and
    // does not compare it.
    auto it = index ? index->find(name) : group_index_t::const_iterator{};
    if (index && it != index->end()) {
        connectorgroup_t *g = it->second;
        xlog(XLOG_DEBUG2, "%s: find existing group `%s' at %p\n", fn, name, (void *)g);
        // Lock order is groups_lock first, then the group's own lock, as in
        // connectorgroup_create_all and copy_groups. Taking them the other way round could
        // deadlock.
        mutex_lock(g->lock);
        connectorgroup_init(g);
        return g;
    }
    connectorgroup_t *g = connectorgroup_create();
    vbuf_setvbuf(&g->name, name, (int)strlen(name));
    xlog(XLOG_DEBUG2, "%s: creating new group `%s' at %p\n", fn, name, (void *)g);
    // Locked before it is published: a routing thread that finds the new group waits on this lock
    // until its members are filled in.
    mutex_lock(g->lock);
    pbuf_append(groups, g);
    // The published map is not changed in place, since readers search it without a lock. Creating
    // three groups on an empty registry builds maps of one, two and three entries and retires the
    // first two.
    group_index_t *next = index ? new group_index_t(*index) : new group_index_t;
    (*next)[name] = g;
    if (index)
        retired_indexes.push_back(index);
    // Must come after the new entry is in the map, because readers can use it from this moment.
    groups_by_name.store(next, std::memory_order_release);
    return g;
}

// Expects g->lock held and g->type already set, because the divisor is maintained only for load
// balancing. Adding the same connector twice gives two separate members.
void connectorgroup_add(connectorgroup_t *g, connector_t *connector, int weight)
{
    static const char fn[] = "connectorgroup_add";
    const char *cname = connector_name(connector);
    // A weight below 1 leaves the connector out of the group altogether, for failover groups too.
    if (weight < 1) {
        xlog(XLOG_INFO, "%s: group `%s' ignores connector %s as weight < 1\n", fn, gname(g),
             cname);
        return;
    }
    // The cap comes before the sums, so max_weight, total_weight and the divisor see the lowered
    // value: 5000 counts as 999.
    if (weight >= 1000) {
        xlog(XLOG_INFO, "%s: connector `%s' in group `%s' given weight %d, lowered to 999\n", fn,
             cname, gname(g), weight);
        weight = 999;
    }
    if (weight > g->max_weight)
        g->max_weight = weight;
    g->total_weight += weight;
    connectoritem_t *item = connectoritem_create();
    item->weight = weight;
    item->connector = connector;
    pbuf_append(g->items, item);
    xlog(XLOG_DEBUG, "%s: adding connector `%s' with weight %d to group `%s', total weight %d\n",
         fn, cname, weight, gname(g), g->total_weight);
    // The first member sets the divisor outright, because the initial 1 would otherwise hold it at
    // 1. Weights 4 and 6 give 4, then gcd(4, 6) = 2.
    if (g->type == CONNECTORGROUP_TYPE_LB)
        g->gcd = pbuf_size(g->items) == 1 ? weight : gcd(g->gcd, weight);
}

// Fills one group from its section while holding the lock that connectorgroup_get_new took. An
// unknown type means FAILOVER, and counts as a failure only in a test run; a connector that does
// not exist is only logged and skipped. The failed flag is set but not cleared here, so one flag
// can collect the outcome of many sections.
void connectorgroup_create_one(const char *name, conf_section_t *section, int test, int *failed)
{
    static const char fn[] = "connectorgroup_create_one";
    int bad = 0;
    connectorgroup_t *g = connectorgroup_get_new(name);
    xlog(XLOG_DEBUG2, "%s: create connector group `%s' at %p\n", fn, name, (void *)g);
    // Stays null when the section gives no type, which then reads as an empty string and takes the
    // unknown type branch.
    vbuf_t *type = nullptr;
    dynconf3_section_get_string_value(section, CONF_CONNECTORGROUP_TYPE, &type);
    const char *t = type && type->ptr ? type->ptr : "";
    if (strcmp(t, "LB") == 0) {
        g->type = CONNECTORGROUP_TYPE_LB;
    } else if (strcmp(t, "FAILOVER") == 0) {
        g->type = CONNECTORGROUP_TYPE_FAILOVER;
    } else {
        xlog(XLOG_DEBUG, "%s: connector group `%s' has unknown type `%s', default to FAILOVER\n",
             fn, name, t);
        g->type = CONNECTORGROUP_TYPE_FAILOVER;
        if (test)
            bad = 1;
    }
    vbuf_destroy(type);
    xlog(XLOG_DEBUG2, "%s: group `%s' has type %d\n", fn, name, (int)g->type);

    // The list owns the strings read from the section and releases them with pbuf_free below.
    pbuf_t *values = pbuf_create(4, 4, (pbuf_func_free_t)vbuf_destroy);
    dynconf3_section_append_pbuf(section, CONF_CONNECTORGROUP_CONNECTOR, CONF_TYPE_STRING, values);
    for (int i = 0; i < pbuf_size(values); i++) {
        const vbuf_t *v = (const vbuf_t *)pbuf_getat(values, i);
        std::string entry(v->ptr, v->len);
        xlog(XLOG_DEBUG2, "%s: connector entry `%s'\n", fn, entry.c_str());
        std::string cname = entry;
        int weight = 1;
        // An entry is a name with an optional weight after the first colon. "a:5" gives connector
        // a with weight 5, "a" gives weight 1, and "a:" or "a:x" parses as 0, which
        // connectorgroup_add ignores.
        size_t colon = entry.find(':');
        if (colon != std::string::npos) {
            cname = entry.substr(0, colon);
            // a decimal weight, clamped so that a long number cannot
            // overflow; anything not a number counts as 0 (ignored)
            long w = strtol(entry.c_str() + colon + 1, nullptr, 10);
            weight = w > INT_MAX ? INT_MAX : w < INT_MIN ? INT_MIN : (int)w;
        }
        // Looked up by name at this moment, so connectors have to exist before the groups that use
        // them are configured.
        connector_t *c = connector_getbyname(cname.c_str());
        if (c) {
            xlog(XLOG_DEBUG2, "%s: group `%s' uses connector `%s' with weight %d\n", fn, name,
                 cname.c_str(), weight);
            connectorgroup_add(g, c, weight);
        } else {
            xlog(XLOG_WARNING, "%s: group `%s' uses connector `%s' which does not exist\n", fn,
                 name, cname.c_str());
        }
    }
    pbuf_free(values);
    if (!bad)
        __atomic_fetch_and(&g->flags, ~CONNECTORGROUP_FLAG_GONE, __ATOMIC_RELEASE);
    // Ends the lock taken in connectorgroup_get_new; routing threads that waited now see the
    // finished member list.
    mutex_unlock(g->lock);
    if (bad && failed)
        *failed = 1;
}

// Works in two phases: every known group is marked as gone, then each configured section resets
// its group and so clears the mark. Groups dropped from the configuration keep the mark and are no
// longer found by name, while their memory stays valid for threads still using them.
int connectorgroup_create_all(dynconf3_t *dc3, int test)
{
    {
        // A shared lock is enough, as the list is only read. The block must end before the
        // sections are processed: connectorgroup_get_new takes the same lock exclusively and would
        // deadlock.
        std::shared_lock<std::shared_mutex> guard(groups_lock);
        for (int i = 0; groups && i < pbuf_size(groups); i++) {
            connectorgroup_t *g = (connectorgroup_t *)pbuf_getat(groups, i);
            mutex_lock(g->lock);
            // Atomic because connector_get_routing_target reads the flags without the group's
            // lock.
            __atomic_fetch_or(&g->flags, CONNECTORGROUP_FLAG_GONE, __ATOMIC_RELEASE);
            mutex_unlock(g->lock);
        }
    }
    std::vector<SectionRef> sections;
    // The walk only gathers the sections; the groups are made afterwards, outside the callback.
    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTORGROUP, collect, &sections);
    int failed = 0;
    for (auto &s : sections)
        connectorgroup_create_one(s.name.c_str(), s.section, test, &failed);
    return failed;
}

// Returns the group unlocked, or null for an unknown or dropped name. Taking the lock for the flag
// also waits out a configuration run that is refilling this very group.
connectorgroup_t *connectorgroup_get(const char *name)
{
    if (!name)
        return nullptr;
    const group_index_t *index = groups_by_name.load(std::memory_order_acquire);
    if (!index)
        return nullptr;
    auto it = index->find(name);
    if (it == index->end())
        return nullptr;
    connectorgroup_t *g = it->second;
    mutex_lock(g->lock);
    int gone = g->flags & CONNECTORGROUP_FLAG_GONE;
    mutex_unlock(g->lock);
    return gone ? nullptr : g;
}

// Answers 0 for room, 1 for the hard limit reached and 2 for the soft one. It does not pause by
// itself, so the group choice can call it under the group's lock and sleep later.
int connector_maxqueuesize_check(connector_t *connector, time_t *nowp)
{
    static const char fn[] = "connector_maxqueuesize_reached";
    // the limits as published with the current block: no pin, which cost
    // the routing threads the reference count of every member considered
    int maxqueuesize = -1, maxqueuesize_soft = -1;
    connector_queue_limits(connector, &maxqueuesize, &maxqueuesize_soft);
    // A negative limit means none is set. With neither set, the clock and the queue size are not
    // read at all.
    if (maxqueuesize < 0 && maxqueuesize_soft < 0)
        return 0;
    // A stored 0 means the time is not yet known. The group scan passes the same variable for
    // every member, so one clock reading serves the whole scan.
    time_t now = nowp ? *nowp : 0;
    if (now == 0) {
        now = xgetsecs2(fn);
        if (nowp)
            *nowp = now;
    }
    int size = connector_queuesize(connector, now, 1);
    // Reaching the limit is enough: with a maximum of 100, a queue of 100 refuses the next
    // message, and a maximum of 0 refuses everything. The hard limit is tested first, so it wins
    // when both are reached.
    if (maxqueuesize >= 0 && size >= maxqueuesize) {
        xlog_cb(connector_logcb, connector, nullptr, XLOG_DEBUG,
                "%s: %s current queue size %d >= max %d, message can't be routed here\n", fn,
                connector_name(connector), size, maxqueuesize);
        return 1;
    }
    if (maxqueuesize_soft >= 0 && size >= maxqueuesize_soft) {
        xlog_cb(connector_logcb, connector, nullptr, XLOG_DEBUG,
                "%s: %s current queue size %d >= soft max %d, pausing\n", fn,
                connector_name(connector), size, maxqueuesize_soft);
        return 2;
    }
    return 0;
}

// The sleeping form of the check: at the soft limit it pauses the caller and still answers 0, as
// only the hard limit counts as reached.
int connector_maxqueuesize_reached(connector_t *connector, time_t *nowp)
{
    int r = connector_maxqueuesize_check(connector, nowp);
    if (r == 2)
        pause_soft_limit();
    return r == 1;
}

// Must be entered with g->lock held and releases it itself, also when no member is found. It tries
// the weighted or ordered pass, then any usable member in order, then a fallback. With a target,
// err becomes 0; without one it is set to CONNECTOR_RC_LIMIT if a full member was met, and
// otherwise left as it was.
connector_t *connectorgroup_get_next_target_locked(connectorgroup_t *g, QE *qe, int *err)
{
    static const char fn[] = "connectorgroup_get_next_target_locked";
    // Removes what an earlier routing of the same entry left behind, so old targets and group
    // names do not mix with the new choice.
    if (qe) {
        if (qe->preferredroute) {
            qe->preferredroute->func_free = PBUF_NOFREE; // connectors are not the entry's
            pbuf_clear(qe->preferredroute);
        }
        qe_option_delete(qe, QAP_OPTION_GROUP);
    }
    int n = pbuf_size(g->items);
    // Load balancing goes on after the member where the last call stopped; failover starts at the
    // first member each time.
    int index = g->type == CONNECTORGROUP_TYPE_LB ? g->current : -1;
    time_t now = 0;
    int chosen = -1, fallback = -1, pause = 0;
    for (int k = 0; k < n; k++) {
        index = (index + 1) % n;
        if (index < 0)
            index = 0;
        connectoritem_t *item = (connectoritem_t *)pbuf_getat(g->items, index);
        connector_t *c = item->connector;
        if (g->type == CONNECTORGROUP_TYPE_LB) {
            if (index == 0) {
                // Each time the scan passes index 0 the threshold drops by the divisor, and
                // returns to the highest weight at 0 or below. Members A with 4 and B with 2 have
                // divisor 2: at threshold 4 only A qualifies, at 2 both do, so a new group yields
                // A, A, B and then repeats.
                g->current_weight -= g->gcd;
                if (g->current_weight <= 0)
                    g->current_weight = g->max_weight;
            }
            // Too light for the current threshold; its turn comes when the threshold has dropped
            // to its weight.
            if (item->weight < g->current_weight)
                continue;
        }
        if (is_closing(c))
            continue;
        if (is_blocked(c) || is_down(c))
            continue;
        int full = connector_maxqueuesize_check(c, &now);
        // Remembers why a member was passed over. The value matters only if no target is found at
        // all, since a target resets it to 0.
        if (full == 1) {
            if (err)
                *err = CONNECTOR_RC_LIMIT;
            continue;
        }
        pause = full == 2;
        chosen = index;
        break;
    }
    // Saved under the lock, also when nothing was chosen, so the next call goes on from the last
    // member looked at. The passes below do not move this position.
    if (g->type == CONNECTORGROUP_TYPE_LB && n > 0)
        g->current = index;
    // Nothing passed the weighted pass: a member that can take the message
    // in order before any fallback, so that a blocked, failed or full member
    // is never preferred to a usable one.
    for (int i = 0; chosen < 0 && i < n; i++) {
        // Weights no longer matter here. The weighted pass takes at most one turn of n steps and
        // can end with usable members skipped for their weight; this pass picks them up.
        connector_t *c = ((connectoritem_t *)pbuf_getat(g->items, i))->connector;
        if (is_closing(c) || is_blocked(c) || is_down(c))
            continue;
        int full = connector_maxqueuesize_check(c, &now);
        if (full == 1) {
            if (err)
                *err = CONNECTOR_RC_LIMIT;
            continue;
        }
        pause = full == 2;
        chosen = i;
    }
    // Last resort: the first member that is neither closing nor blocked, even if it is down or
    // full, and only without such a one the first blocked member. A group whose members are all
    // closing yields no target.
    int blocked_fallback = -1;
    for (int i = 0; chosen < 0 && fallback < 0 && i < n; i++) {
        connector_t *c = ((connectoritem_t *)pbuf_getat(g->items, i))->connector;
        if (is_closing(c))
            continue;
        if (!is_blocked(c))
            fallback = i;
        else if (blocked_fallback < 0)
            blocked_fallback = i;
    }
    if (fallback < 0)
        fallback = blocked_fallback;
    connector_t *target = nullptr;
    std::vector<connector_t *> preferred;
    if (chosen >= 0) {
        target = ((connectoritem_t *)pbuf_getat(g->items, chosen))->connector;
        // Lists the members ranked before the chosen one, in order and whatever the reason they
        // were skipped for: choosing index 2 records members 0 and 1. A fallback choice records
        // none.
        if (g->type == CONNECTORGROUP_TYPE_FAILOVER && qe)
            for (int i = 0; i < chosen; i++)
                preferred.push_back(((connectoritem_t *)pbuf_getat(g->items, i))->connector);
    } else if (fallback >= 0) {
        target = ((connectoritem_t *)pbuf_getat(g->items, fallback))->connector;
        chosen = fallback;
        pause = 0;
    }
    // The target and preferred pointers are local copies by now, so logging and the pause below
    // run without holding up other threads. The group's name may still be read, as it is set only
    // before the group is published.
    mutex_unlock(g->lock);

    // fallback stays -1 unless both passes above failed, so the two are equal only for a fallback
    // choice.
    if (chosen >= 0 && chosen == fallback)
        xlog(XLOG_DEBUG2, "%s: no perfect fit, will use `%s' as fallback\n", fn,
             connector_name(target));
    if (!preferred.empty()) {
        if (!qe->preferredroute)
            qe->preferredroute = pbuf_create((int)preferred.size(), 4, PBUF_NOFREE);
        for (connector_t *c : preferred) {
            xlog(XLOG_DEBUG2, "%s: adding `%s' to preferred list of targets\n", fn,
                 connector_name(c));
            pbuf_append(qe->preferredroute, c);
        }
    }
    if (pause)
        pause_soft_limit();
    if (target) {
        // Any earlier GROUP option was deleted at the start, so this add leaves a single value.
        if (qe)
            qe_option_add(qe, QAP_OPTION_GROUP, gname(g));
        if (err)
            *err = 0;
        xlog_group(g->name, "Routing message %s to %s\n", qe ? qe_id_s(qe) : "",
                   connector_name(target));
    } else {
        xlog_group(g->name, "Found no valid route for message %s\n", qe ? qe_id_s(qe) : "");
    }
    return target;
}

// Takes the lock that the _locked form releases. A null group returns at once and leaves err
// untouched.
connector_t *connectorgroup_get_next_target(connectorgroup_t *g, QE *qe, int *err)
{
    if (!g)
        return nullptr;
    mutex_lock(g->lock);
    return connectorgroup_get_next_target_locked(g, qe, err);
}

// A connector name wins over a group of the same name, but a closing connector gives way to the
// group. A connector named directly is returned without a look at its state or queue limits; those
// count only in the choice inside a group.
connector_t *connector_get_routing_target(const char *name, QE *qe, int *err)
{
    static const char fn[] = "connector_get_routing_target";
    // Repeated here because the returns for an unknown name or a direct connector do not reach the
    // same clearing in the group choice.
    if (qe) {
        if (qe->preferredroute) {
            qe->preferredroute->func_free = PBUF_NOFREE; // connectors are not the entry's
            pbuf_clear(qe->preferredroute);
        }
        qe_option_delete(qe, QAP_OPTION_GROUP);
    }
    if (!name)
        return nullptr;
    connector_t *c = connector_getbyname(name);
    if (c && !is_closing(c)) {
        xlog(XLOG_DEBUG2, "%s: found connector `%s'\n", fn, name);
        return c;
    }
    // The "gone" mark (written under the group's lock with atomic
    // operations) is read without the lock: the lock is taken once per
    // message, for the choice, where connectorgroup_get took it as well.
    const group_index_t *index = groups_by_name.load(std::memory_order_acquire);
    auto it = index ? index->find(name) : group_index_t::const_iterator{};
    if (!index || it == index->end())
        return nullptr;
    connectorgroup_t *g = it->second;
    if (__atomic_load_n(&g->flags, __ATOMIC_ACQUIRE) & CONNECTORGROUP_FLAG_GONE)
        return nullptr;
    xlog(XLOG_DEBUG2, "%s: found group `%s' at %p\n", fn, name, (void *)g);
    // Handed over locked: connectorgroup_get_next_target_locked does the unlocking.
    mutex_lock(g->lock);
    return connectorgroup_get_next_target_locked(g, qe, err);
}

} // extern "C"

namespace {

// A copy of every group's name, type and members taken under the locks,
// for the walks that call out with none held.
struct GroupCopy {
    std::string name;
    int type;
    // The records are copied by value, but their connector pointers still refer to the shared
    // connectors.
    std::vector<connectoritem_t> items;
};

// Each group is copied under its own lock, so its type and members belong together. Both kinds of
// lock are free again when the caller gets the list.
std::vector<GroupCopy> copy_groups()
{
    std::vector<GroupCopy> out;
    std::shared_lock<std::shared_mutex> guard(groups_lock);
    for (int i = 0; groups && i < pbuf_size(groups); i++) {
        connectorgroup_t *g = (connectorgroup_t *)pbuf_getat(groups, i);
        mutex_lock(g->lock);
        GroupCopy copy{gname(g), (int)g->type, {}};
        for (int k = 0; k < pbuf_size(g->items); k++)
            copy.items.push_back(*(connectoritem_t *)pbuf_getat(g->items, k));
        mutex_unlock(g->lock);
        out.push_back(std::move(copy));
    }
    return out;
}

} // namespace

extern "C" {

// Since no group lock is held during func, the callback may itself look up or route through
// groups. The list it receives is a temporary copy, freed right after the call, so it must not
// keep pointers to the list or its records.
void connectorgroup_foreach(connectorgroup_func_t func, void *arg)
{
    if (!func)
        return;
    for (auto &g : copy_groups()) {
        // The extra 1 keeps the requested size above zero for a group without members.
        pbuf_t *members = pbuf_create((int)g.items.size() + 1, 4, zorv_free);
        for (auto &item : g.items) {
            connectoritem_t *m = connectoritem_create();
            *m = item;
            pbuf_append(members, m);
        }
        func(g.name.c_str(), members, arg);
        pbuf_free(members);
    }
}

// Detaches everything under the lock and frees it afterwards. Routing has to be stopped before
// this call, because readers hold plain pointers to indexes and groups and nothing counts them.
void connectorgroups_cleanup(void)
{
    pbuf_t *all;
    const group_index_t *index;
    std::vector<const group_index_t *> retired;
    {
        std::unique_lock<std::shared_mutex> guard(groups_lock);
        all = groups;
        groups = nullptr;
        index = groups_by_name.exchange(nullptr);
        retired.swap(retired_indexes);
    }
    delete index;
    for (const group_index_t *old : retired)
        delete old;
    pbuf_free(all);
}

// Writes a flat list in which position gives the meaning: NAME and TYPE open a group, then
// INSTANCE, CONNECTORNAME and PRIORITY follow for each member. The options repeat, so a reader has
// to take them in order. INSTANCE is the member's index from 0 and PRIORITY its weight.
int qap_gengroupinfo(connectorthread_t *, qap_oh_t *options)
{
    for (auto &g : copy_groups()) {
        qap_option_add(options, QAP_OPTION_NAME, g.name.c_str());
        qap_option_addint(options, QAP_OPTION_TYPE, g.type);
        for (size_t k = 0; k < g.items.size(); k++) {
            qap_option_addint(options, QAP_OPTION_INSTANCE, (int)k);
            qap_option_add(options, QAP_OPTION_CONNECTORNAME, connector_name(g.items[k].connector));
            qap_option_addint(options, QAP_OPTION_PRIORITY, g.items[k].weight);
        }
    }
    return 0;
}

} // extern "C"
