// Stand-ins for the neighbours of message entries that later modules
// provide (the message store's removal, the mail-domain release, the queue
// bookkeeping, the after-send handling, and the release of URLs, MMS and
// relay records). Installed into the entry module's hooks; every call is
// recorded, safely from any thread.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "queue.h"

namespace zorvtest {

struct AfterSendCall {
    struct connectorthread_t *ct;
    std::string id;
    int operation, status, flags;
    bool has_text;
};

struct QueueFakes {
    std::atomic<int> db_removed{0};
    std::atomic<int> domains_released{0};
    std::atomic<int> queue_deleted{0};
    std::atomic<int> after_sends{0};
    std::atomic<int> urls_freed{0};
    std::atomic<int> mms_freed{0};
    std::atomic<int> entryinfos_freed{0};
    // the real after-send handling terminates and frees the entry
    std::atomic<bool> free_after_send{true};

    std::mutex lock; // guards the lists below
    std::vector<std::string> removed_ids;
    std::vector<std::string> deleted_ids;
    std::vector<struct connectorthread_t *> deleted_cts;
    std::vector<AfterSendCall> after_send_calls;
};

// Resets the records and installs the fakes as the entry hooks.
QueueFakes &install_queue_fakes();
// Takes the fakes out again (every hook empty).
void remove_queue_fakes();

// Objects of the neighbours that an entry owns, released by the fakes.
struct url_t *fake_url();
struct mms_t *fake_mms();
struct proxyentryinfo_t *fake_entryinfo();
struct domaininfo_t *fake_domain();

} // namespace zorvtest
