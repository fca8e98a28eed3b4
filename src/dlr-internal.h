// What the report messages (dlrsend.cpp) take from the records module
// (dlr.cpp): the flag bits, which only a record's busy lock guards, and the charge
// kept for the report.
#ifndef ZORV_DLR_INTERNAL_H
#define ZORV_DLR_INTERNAL_H

#include "dlrtype.h"
#include "queuetypedefs.h"

// sets bits of the record's flags under its busy lock
void dlr_set_flags(dlr_t *dlr, int bits);
// clears bits of the record's flags under its busy lock
void dlr_clear_flags(dlr_t *dlr, int bits);
// the record's flags, read under its busy lock
int dlr_get_flags(dlr_t *dlr);
// ORIGINAL_CHARGE of the record from the message's CHARGE and part count
// (removed when the message has none); the holder's write
void dlr_update_charge(dlr_t *dlr, QE *qe);
// a status after which the message changes no more
bool dlr_status_is_final(int status);
// the stripe the records of the id live in (tests choose ids that meet)
unsigned dlr_stripe_of_id(const char *id);


// ---- a receipt's search for its record (dlr.cpp), kept while it waits ----

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dlr.h"
#include "dlrpending.h"

struct connector_t;

// How long a receipt's search may wait for its record: held by another
// thread, or not yet filed by a response its connector still owes.
constexpr int kDlrSearchWaitMs = DLR_SEARCH_WAIT_MS;

// The connectors that share a connector's peer (dlrfindarg_t's peers).
struct DlrPeers {
    std::vector<std::string> names;
    std::vector<const char *> ptrs; // into names
};

// One receipt's search. The texts are its own (the search state's
// pointers are set from them at each look, so that it may move).
struct DlrSearch {
    struct connectorchild_t *cc = nullptr;
    struct connector_t *connector = nullptr;
    std::string cname, src, dst, account, keyword;
    dlrfindarg_t start{};
    int keylen = 0;
    // a next hop's final receipt: its record may still be filed by a
    // response its connector owes
    bool final_next_hop = false;
    // a next hop's receipt with DLRMINMATCHLENGTH 0: its own connector's
    // messages go first, then those of the connectors in peers (NULL: none)
    bool prefer_own = false;
    std::shared_ptr<const DlrPeers> peers;
    // with prefer_own, a centre that connects in: another connector's
    // message to the receipt's handset (its last four characters) is taken
    // at once; it waits by destination only when none is met
    bool alike_first = false;
    // a final's destination key (connector_dest_key): a message to it that
    // another connector still owes a response for may be its own
    bool keyed = false;
    unsigned dest_key = 0;
    // the operations written over every instance when it was read: a
    // response to a later one cannot be what it reports on
    unsigned long long mark = 0;
    std::chrono::steady_clock::time_point began, deadline;
    // the responses handled when the latest look began
    unsigned long long before = 0;
    // the one look made once nothing that could file the record was owed
    bool looked_once_more = false;
    // another connector's record may be taken (none of its own is owed)
    bool take_other = false;
};

// What one look found: the record (held), nothing, a matching record
// another thread holds, or only records another connector's responses
// filed while one of its own may come.
enum class DlrLook { Record, None, Held, OtherOnly };

// What the search does after its looks: its record was found, or it is
// unmatched, or it waits for a held record or for responses owed.
enum class DlrStep { Found, Unmatched, WaitHeld, WaitOwed, LookAgain };

// The search of a report over cc into *s; false when the remote id is all
// zeros (no search). keyword as trimmed by the caller.
bool dlr_search_make(DlrSearch *s, struct connectorchild_t *cc, const char *keyword,
                     dlrinfo_t *info, int injected);
// Whether a response that could file the search's record is still owed,
// besides those of its own connector: a final with a destination waits
// for any OUTGOING connector's response to a message to that destination,
// written before it was read (except: an instance left out).
bool dlr_search_owed_elsewhere(const DlrSearch &s, struct connectorchild_t *except);
// One look, waiting for nothing; *out the record (held) when Record, *arg
// the search state it ended with.
DlrLook dlr_search_look(DlrSearch &s, dlr_t **out, dlrfindarg_t *arg);
// Looks, waiting for nothing, as often as the search's steps say (a few
// times at most): Found with the record (held) in *out, else the step it
// stopped at (Unmatched, WaitHeld, WaitOwed), with the last look's finding
// in *look and its state in *arg. owed() says whether a response that
// could file the record is still owed, as the caller's kind of wait counts
// them; it is asked only where the look calls for it.
DlrStep dlr_search_run(DlrSearch &s, dlr_t **out, dlrfindarg_t *arg, DlrLook *look,
                       const std::function<bool()> &owed);
// The search's time is up with its record still out of reach (held, or
// its response still owed): logged at WARNING; again says the peer is
// asked to send the report again.
void dlr_search_gave_up(const DlrSearch &s, const dlrfindarg_t &arg, bool held, bool again,
                        const std::string &held_id);
// A search that ends with no record: the warning of a receipt refused
// only for its road.
void dlr_search_unmatched(const DlrSearch &s, const dlrfindarg_t &arg);
// The record the search took: logged, and a record another connector's
// response filed for a plainly other destination is said at WARNING.
void dlr_search_found(const DlrSearch &s, dlr_t *d);
// the id of a held record the search noted, read under its lock; "" when
// it is no longer held
std::string dlr_search_held_id(const dlrfindarg_t &arg);

// The rest of a report's handling once its search is over (dlrmatch.cpp):
// the record's dates, the failover connector of an unmatched one, the
// report message, the carried message; frees info. keyword: the remote id
// as searched (the failover tunnel carries it).
int dlr_report_finish(struct connectorchild_t *cc, dlr_t *d, const char *sourceaddr,
                      const char *destaddr, dlrinfo_t *info, qeid_t *id,
                      const std::string &keyword, const std::string &failover);
// The waits of a search on the thread that read the report, from its
// first look on: for a held record to be released, for the responses other
// instances owe; the record found (held) or NULL (given up: logged, and
// *info->held set when the peer is asked to send the report again).
dlr_t *dlr_search_on_reader(DlrSearch &s, dlrinfo_t *info);
// The reader's search of a report its protocol may answer later
// (dlrpending.cpp): the record found (held) or NULL; *set_aside says the
// report was set aside, and belongs (info and all) to the receipts aside.
dlr_t *dlr_pending_search(struct connectorchild_t *cc, const std::string &keyword,
                          const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
                          int injected, const std::string &failover, bool *set_aside);

#endif