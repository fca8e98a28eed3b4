/* The route-log info records this run wrote lately, as its store holds
 * them. Nearly every status change of a message (the report's own record,
 * the status its final gives the original) comes seconds after the record
 * was written: its read-modify-write finds the record here instead of
 * reading the store, which is read only on a miss.
 *
 * A copy is the store's record, never an older one: the store's writer
 * (one at a time, under the store's write lock) holds the copy of every
 * record it is about to write or delete, so that no reader takes it while
 * the write is under way, and settles it once the write is made; a write
 * that failed drops it. Records of other runs, and records that do not
 * fit a slot, are not kept.
 *
 * What the store's writer learns besides: a record this run has not
 * written since a reader found it absent is still absent (still_absent).
 *
 * Memory: kSets x kWays slots of kSlotSize bytes and a 64-byte line per
 * set of their tags and ages (8.5 MiB), whatever the load or the store's
 * size, mapped in by start and given back by stop. A record is
 * kept until kWays newer ones landed in its set: about the last 65,000
 * records, half a minute of a gateway's rows at 1,000 messages a second,
 * several seconds at its peak, when the queues alone hold messages for a
 * second or more; most finals come within that time. A miss costs one
 * read of the store, as before.
 *
 * Lookups may come from any thread; the writer's calls are made under the
 * store's write lock, which is taken before the table's own locks. start
 * and stop run with no other caller, when the store opens and closes. */
#ifndef ZORV_QEINFO_CACHE_H
#define ZORV_QEINFO_CACHE_H

#ifdef __cplusplus
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "qeinfo.h"
#include "queuetypedefs.h"

namespace zorv {

class QeinfoCache {
public:
    static constexpr size_t kWays = 8;
    static constexpr size_t kSets = 8192;
    static constexpr size_t kIdMax = QEID_SIZE;
    static constexpr size_t kUserMax = 64;
    static constexpr size_t kSlotSize = 128;

    QeinfoCache();
    ~QeinfoCache();
    QeinfoCache(const QeinfoCache &) = delete;
    QeinfoCache &operator=(const QeinfoCache &) = delete;

    // an empty table; stop frees it (lookups then miss)
    void start();
    void stop();

    /* A record's id and its hash, which a writer may take before its lock
     * (hash_of) and hand in with the id. */
    struct Key {
        std::string_view id;
        size_t hash;
        Key(std::string_view i, size_t h) : id(i), hash(h) {}
        Key(std::string_view i) : id(i), hash(hash_of(i)) {}
        Key(const std::string &i) : Key(std::string_view(i)) {}
        Key(const char *i) : Key(std::string_view(i)) {}
    };
    static size_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }

    /* Readers. find fills a record made by qeinfo_init with the stored
     * fields (record NULL: only whether it is kept); false on a miss, and
     * while the record's write is under way. */
    bool find(Key id, qeinfo_t *record);
    /* The writes settled so far: taken before a reader learns that a
     * record is absent, handed to still_absent by the writer. */
    uint64_t mark() const { return settled_.load(); }

    /* The writer, under the store's write lock. */
    // before the record is written or deleted: no reader takes the copy;
    // false when there is none
    bool hold(Key id);
    // the record was written: its copy is this (made if missing)
    void wrote(Key id, const qeinfo_t *record);
    void wrote(Key id, int status, time_t startsecs, std::string_view user);
    // its write failed: the copy goes, and the record counts as written
    // (nothing tells which version the store holds)
    void failed(Key id);
    // the record was deleted
    void removed(Key id);
    // its deletion was not made: the held copy is the store's again
    void kept(Key id);
    /* True when a record that was absent from the store after mark was
     * taken is surely absent still: no write of it was made since (nor did
     * one fail). False when it may be there. */
    bool still_absent(Key id, uint64_t mark);

private:
    struct Slot;
    struct Head;
    struct Place;
    Place place_of(const Key &id);
    static int way_of(const Place &p, std::string_view id);
    void forget(uint64_t stamp);
    // a set's head; its slots
    Head *heads_ = nullptr;
    Slot *slots_ = nullptr;
    static constexpr size_t kShards = 64;
    // a line each, so that threads on different sets do not share one
    struct alignas(64) Lock {
        std::mutex m;
    };
    Lock locks_[kShards];
    // the stamp of the last write settled (or failed); a set's head keeps
    // the low half of its copies' stamps
    std::atomic<uint64_t> settled_{0};
    // the highest stamp of a copy that went while its record may still be
    // in the store (pushed out, failed, too long to keep)
    std::atomic<uint64_t> forgotten_{0};
};

} // namespace zorv
#endif

#endif
