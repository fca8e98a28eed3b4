// The route-log info records this run wrote lately: a set-associative
// table of fixed slots, so that keeping a record allocates nothing, with
// the slots' tags apart so that a look touches one line of them and the
// slot it finds.
#include "qeinfo-cache.h"

#include <cstdlib>
#include <cstring>
#include <functional>

#include "vbuf.h"

namespace zorv {

// Zeroed memory is a slot that is empty.
struct QeinfoCache::Slot {
    enum State : uint8_t { kEmpty = 0, kSettled, kHeld };
    uint64_t stamp; // the settled write it holds
    int64_t startsecs;
    int32_t status;
    uint8_t idlen;
    uint8_t userlen;
    State state;
    char id[kIdMax];
    char user[kUserMax];
};
static_assert(QeinfoCache::kIdMax < 256 && QeinfoCache::kUserMax < 256, "lengths in a byte");

// where an id's copy may be: its set's first slot and tag, its tag, the
// lock of its set
struct QeinfoCache::Place {
    Slot *slots;
    uint32_t *tags;
    uint32_t tag;
    std::mutex *lock;
};

QeinfoCache::QeinfoCache()
{
    static_assert(sizeof(Slot) == kSlotSize, "a slot's size is part of the bound");
    static_assert((kSets & (kSets - 1)) == 0 && kSets % kShards == 0);
}

QeinfoCache::~QeinfoCache()
{
    stop();
}

void QeinfoCache::start()
{
    stop();
    // calloc of this size maps fresh pages: nothing is touched until used
    slots_ = (Slot *)calloc(kSets * kWays, sizeof(Slot));
    tags_ = (uint32_t *)calloc(kSets * kWays, sizeof(uint32_t));
    if (!slots_ || !tags_)
        stop();
    forgotten_.store(settled_.load());
}

void QeinfoCache::stop()
{
    free(slots_);
    free(tags_);
    slots_ = nullptr;
    tags_ = nullptr;
    forgotten_.store(settled_.load());
}

QeinfoCache::Place QeinfoCache::place_of(std::string_view id)
{
    const size_t h = std::hash<std::string_view>{}(id);
    const size_t set = h & (kSets - 1);
    // the bits above those of the set, never 0
    const uint32_t tag = (uint32_t)(h >> 32) | 1u;
    return Place{slots_ + set * kWays, tags_ + set * kWays, tag, &locks_[set % kShards]};
}

QeinfoCache::Slot *QeinfoCache::find_locked(const Place &p, std::string_view id)
{
    for (size_t w = 0; w < kWays; w++) {
        if (p.tags[w] != p.tag)
            continue;
        Slot *s = &p.slots[w];
        if (s->idlen == id.size() && memcmp(s->id, id.data(), id.size()) == 0)
            return s;
    }
    return nullptr;
}

void QeinfoCache::forget(uint64_t stamp)
{
    if (stamp > forgotten_.load())
        forgotten_.store(stamp);
}

bool QeinfoCache::find(std::string_view id, qeinfo_t *record)
{
    if (!slots_ || id.size() > kIdMax)
        return false;
    const Place p = place_of(id);
    int status;
    int64_t startsecs;
    size_t userlen;
    char user[kUserMax];
    {
        std::lock_guard<std::mutex> g(*p.lock);
        const Slot *s = find_locked(p, id);
        if (!s || s->state != Slot::kSettled)
            return false;
        if (!record)
            return true;
        status = s->status;
        startsecs = s->startsecs;
        userlen = s->userlen;
        memcpy(user, s->user, userlen);
    }
    record->status = status;
    record->startsecs = (time_t)startsecs;
    if (userlen > 0) {
        vbuf_init(&record->username);
        vbuf_append2(&record->username, user, (int)userlen);
    }
    return true;
}

void QeinfoCache::hold(std::string_view id)
{
    if (!slots_ || id.size() > kIdMax)
        return;
    const Place p = place_of(id);
    std::lock_guard<std::mutex> g(*p.lock);
    if (Slot *s = find_locked(p, id))
        s->state = Slot::kHeld;
}

void QeinfoCache::wrote(std::string_view id, const qeinfo_t *record)
{
    wrote(id, record->status, record->startsecs,
          std::string_view(record->username.ptr ? record->username.ptr : "",
                           record->username.len));
}

void QeinfoCache::wrote(std::string_view id, int status, time_t startsecs, std::string_view user)
{
    // taken after the store's write: a reader whose mark is below it
    // looked for the record before the write was made
    const uint64_t stamp = settled_.load() + 1;
    if (!slots_)
        return;
    if (id.size() > kIdMax || user.size() > kUserMax) {
        // not kept: what an older copy said, and that the record was
        // absent, is no longer known
        if (id.size() <= kIdMax)
            removed(id);
        settled_.store(stamp);
        forget(stamp);
        return;
    }
    const Place p = place_of(id);
    std::lock_guard<std::mutex> g(*p.lock);
    Slot *slot = find_locked(p, id);
    if (!slot) {
        // an empty way, else the oldest settled copy
        size_t way = kWays;
        for (size_t w = 0; w < kWays; w++) {
            if (p.tags[w] == 0) {
                way = w;
                break;
            }
            if (p.slots[w].state == Slot::kSettled &&
                (way == kWays || p.slots[w].stamp < p.slots[way].stamp))
                way = w;
        }
        if (way == kWays) {
            // every way is held by the write under way: not kept
            settled_.store(stamp);
            forget(stamp);
            return;
        }
        slot = &p.slots[way];
        if (p.tags[way] != 0)
            forget(slot->stamp);
        p.tags[way] = p.tag;
        slot->idlen = (uint8_t)id.size();
        memcpy(slot->id, id.data(), id.size());
    }
    slot->status = status;
    slot->startsecs = (int64_t)startsecs;
    slot->userlen = (uint8_t)user.size();
    memcpy(slot->user, user.data(), user.size());
    slot->stamp = stamp;
    slot->state = Slot::kSettled;
    settled_.store(stamp);
}

void QeinfoCache::failed(std::string_view id)
{
    const uint64_t stamp = settled_.load() + 1;
    if (!slots_)
        return;
    if (id.size() <= kIdMax)
        removed(id);
    settled_.store(stamp);
    forget(stamp);
}

void QeinfoCache::removed(std::string_view id)
{
    if (!slots_ || id.size() > kIdMax)
        return;
    const Place p = place_of(id);
    std::lock_guard<std::mutex> g(*p.lock);
    if (Slot *s = find_locked(p, id)) {
        s->state = Slot::kEmpty;
        p.tags[s - p.slots] = 0;
    }
}

void QeinfoCache::kept(std::string_view id)
{
    if (!slots_ || id.size() > kIdMax)
        return;
    const Place p = place_of(id);
    std::lock_guard<std::mutex> g(*p.lock);
    if (Slot *s = find_locked(p, id); s && s->state == Slot::kHeld)
        s->state = Slot::kSettled;
}

bool QeinfoCache::still_absent(std::string_view id, uint64_t mark)
{
    // Every record written since the mark has its copy here, unless a copy
    // younger than the mark was forgotten; a copy that is here, settled or
    // held, is a record that may be in the store.
    if (!slots_ || id.size() > kIdMax || forgotten_.load() > mark)
        return false;
    const Place p = place_of(id);
    std::lock_guard<std::mutex> g(*p.lock);
    return find_locked(p, id) == nullptr;
}

} // namespace zorv
