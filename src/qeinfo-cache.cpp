// The route-log info records this run wrote lately: a set-associative
// table of fixed slots, so that keeping a record allocates nothing. Each
// set has a head of one cache line with its ways' tags and ages: a look
// for a record, or for the way a new one pushes out, reads that line and
// touches no slot but the one it finds.
#include "qeinfo-cache.h"

#include <cstring>
#include <sys/mman.h>

#include "vbuf.h"

namespace zorv {

// Read only when its tag matches; written before its tag is set.
struct alignas(64) QeinfoCache::Slot {
    enum State : uint8_t { kSettled = 1, kHeld };
    int64_t startsecs;
    int32_t status;
    uint8_t idlen;
    uint8_t userlen;
    State state;
    char id[kIdMax];
    char user[kUserMax];
};
static_assert(QeinfoCache::kIdMax < 256 && QeinfoCache::kUserMax < 256, "lengths in a byte");

// tag 0: the way is empty; age: the low half of the stamp of the write
// the way holds
struct alignas(64) QeinfoCache::Head {
    uint32_t tag[kWays];
    uint32_t age[kWays];
};

// where an id's copy may be: its set, its tag, the lock of its set
struct QeinfoCache::Place {
    Head *head;
    Slot *slots;
    uint32_t tag;
    std::mutex *lock;
};

QeinfoCache::QeinfoCache()
{
    static_assert(sizeof(Slot) == kSlotSize, "a slot's size is part of the bound");
    static_assert(sizeof(Head) == 64, "a set's head is one line");
    static_assert((kSets & (kSets - 1)) == 0 && kSets % kShards == 0);
}

QeinfoCache::~QeinfoCache()
{
    stop();
}

namespace {

constexpr size_t kHeadBytes = QeinfoCache::kSets * 64;
constexpr size_t kSlotBytes = QeinfoCache::kSets * QeinfoCache::kWays * QeinfoCache::kSlotSize;

// zeroed pages, mapped in now rather than by the first writes under the
// store's lock
void *map_zeroed(size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

} // namespace

void QeinfoCache::start()
{
    stop();
    heads_ = (Head *)map_zeroed(kHeadBytes);
    slots_ = (Slot *)map_zeroed(kSlotBytes);
    if (!heads_ || !slots_)
        stop();
    forgotten_.store(settled_.load());
}

void QeinfoCache::stop()
{
    if (heads_)
        munmap(heads_, kHeadBytes);
    if (slots_)
        munmap(slots_, kSlotBytes);
    heads_ = nullptr;
    slots_ = nullptr;
    forgotten_.store(settled_.load());
}

QeinfoCache::Place QeinfoCache::place_of(const Key &id)
{
    const size_t h = id.hash;
    const size_t set = h & (kSets - 1);
    // the bits above those of the set, never 0
    const uint32_t tag = (uint32_t)(h >> 32) | 1u;
    return Place{heads_ + set, slots_ + set * kWays, tag, &locks_[set % kShards].m};
}

// the way holding the id's copy, or -1
int QeinfoCache::way_of(const Place &p, std::string_view id)
{
    for (size_t w = 0; w < kWays; w++) {
        if (p.head->tag[w] != p.tag)
            continue;
        const Slot &s = p.slots[w];
        if (s.idlen == id.size() && memcmp(s.id, id.data(), id.size()) == 0)
            return (int)w;
    }
    return -1;
}

void QeinfoCache::forget(uint64_t stamp)
{
    if (stamp > forgotten_.load())
        forgotten_.store(stamp);
}

bool QeinfoCache::find(Key key, qeinfo_t *record)
{
    const std::string_view id = key.id;
    if (!heads_ || id.size() > kIdMax)
        return false;
    const Place p = place_of(key);
    int status;
    int64_t startsecs;
    size_t userlen;
    char user[kUserMax];
    {
        std::lock_guard<std::mutex> g(*p.lock);
        const int w = way_of(p, id);
        if (w < 0 || p.slots[w].state != Slot::kSettled)
            return false;
        if (!record)
            return true;
        const Slot &s = p.slots[w];
        status = s.status;
        startsecs = s.startsecs;
        userlen = s.userlen;
        memcpy(user, s.user, userlen);
    }
    record->status = status;
    record->startsecs = (time_t)startsecs;
    if (userlen > 0) {
        vbuf_init(&record->username);
        vbuf_append2(&record->username, user, (int)userlen);
    }
    return true;
}

bool QeinfoCache::hold(Key key)
{
    if (!heads_ || key.id.size() > kIdMax)
        return false;
    const Place p = place_of(key);
    std::lock_guard<std::mutex> g(*p.lock);
    const int w = way_of(p, key.id);
    if (w < 0)
        return false;
    p.slots[w].state = Slot::kHeld;
    return true;
}

void QeinfoCache::wrote(Key id, const qeinfo_t *record)
{
    wrote(id, record->status, record->startsecs,
          std::string_view(record->username.ptr ? record->username.ptr : "",
                           record->username.len));
}

void QeinfoCache::wrote(Key key, int status, time_t startsecs, std::string_view user)
{
    const std::string_view id = key.id;
    // taken after the store's write: a reader whose mark is below it
    // looked for the record before the write was made
    const uint64_t stamp = settled_.load() + 1;
    if (!heads_)
        return;
    settled_.store(stamp);
    if (id.size() > kIdMax || user.size() > kUserMax) {
        // not kept: what an older copy said, and that the record was
        // absent, is no longer known
        if (id.size() <= kIdMax)
            removed(key);
        forget(stamp);
        return;
    }
    const Place p = place_of(key);
    std::lock_guard<std::mutex> g(*p.lock);
    int w = way_of(p, id);
    if (w < 0) {
        // an empty way, else the one written longest ago
        w = 0;
        for (size_t i = 0; i < kWays; i++) {
            if (p.head->tag[i] == 0) {
                w = (int)i;
                break;
            }
            if ((uint32_t)(stamp - p.head->age[i]) > (uint32_t)(stamp - p.head->age[w]))
                w = (int)i;
        }
        if (p.head->tag[w] != 0) {
            // The copy pushed out is a record that may be in the store.
            // Its stamp from its low half: at worst (a copy older than
            // 2^32 writes) a later one, which only costs reads.
            forget(stamp - (uint32_t)(stamp - p.head->age[w]));
        }
        Slot &s = p.slots[w];
        s.idlen = (uint8_t)id.size();
        memcpy(s.id, id.data(), id.size());
        p.head->tag[w] = p.tag;
    }
    Slot &s = p.slots[w];
    s.status = status;
    s.startsecs = (int64_t)startsecs;
    s.userlen = (uint8_t)user.size();
    memcpy(s.user, user.data(), user.size());
    s.state = Slot::kSettled;
    p.head->age[w] = (uint32_t)stamp;
}

void QeinfoCache::failed(Key key)
{
    const uint64_t stamp = settled_.load() + 1;
    if (!heads_)
        return;
    settled_.store(stamp);
    if (key.id.size() <= kIdMax)
        removed(key);
    forget(stamp);
}

void QeinfoCache::removed(Key key)
{
    if (!heads_ || key.id.size() > kIdMax)
        return;
    const Place p = place_of(key);
    std::lock_guard<std::mutex> g(*p.lock);
    if (const int w = way_of(p, key.id); w >= 0)
        p.head->tag[w] = 0;
}

void QeinfoCache::kept(Key key)
{
    if (!heads_ || key.id.size() > kIdMax)
        return;
    const Place p = place_of(key);
    std::lock_guard<std::mutex> g(*p.lock);
    if (const int w = way_of(p, key.id); w >= 0 && p.slots[w].state == Slot::kHeld)
        p.slots[w].state = Slot::kSettled;
}

bool QeinfoCache::still_absent(Key key, uint64_t mark)
{
    const std::string_view id = key.id;
    // Every record written since the mark has its copy here, unless a copy
    // younger than the mark was forgotten; a copy that is here, settled or
    // held, is a record that may be in the store.
    if (!heads_ || id.size() > kIdMax || forgotten_.load() > mark)
        return false;
    const Place p = place_of(key);
    std::lock_guard<std::mutex> g(*p.lock);
    return way_of(p, id) < 0;
}

} // namespace zorv
