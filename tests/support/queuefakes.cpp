/*
 * Puts recording functions into the entry module's hooks, so that a test can see which of them ran
 * for an entry and with what. Each hook raises an atomic counter in one shared record; the
 * removal, queue and after-send hooks also append details under its lock. A test installs them,
 * which empties the record first, works on its entries, reads the record and then takes the hooks
 * out again.
 */
#include "queuefakes.h"

#include "memory.h"

namespace zorvtest {

namespace {

QueueFakes fakes;

void fake_db_remove(QE *qe, void *)
{
    fakes.db_removed++;
    std::lock_guard<std::mutex> g(fakes.lock);
    fakes.removed_ids.emplace_back(qe_id_s(qe));
}

void fake_domain_release(struct domaininfo_t *)
{
    fakes.domains_released++;
}

void fake_queue_delete(struct connectorthread_t *ct, QE *qe)
{
    fakes.queue_deleted++;
    std::lock_guard<std::mutex> g(fakes.lock);
    fakes.deleted_ids.emplace_back(qe_id_s(qe));
    fakes.deleted_cts.push_back(ct);
}

int fake_after_send(struct connectorthread_t *ct, QE *qe, int operation, int status,
                    const char *text, int flags)
{
    fakes.after_sends++;
    {
        std::lock_guard<std::mutex> g(fakes.lock);
        // Copies the id and keeps only whether a text came, so the record holds nothing of the
        // entry that qe_free releases below.
        fakes.after_send_calls.push_back({ct, qe_id_s(qe), operation, status, flags, text != nullptr});
    }
    // The lock is already let go here: it is not recursive, so a hook that takes it, such as
    // fake_db_remove, could not run from within qe_free otherwise.
    if (fakes.free_after_send)
        qe_free(qe);
    return 0;
}

void fake_url_free(struct url_t *url)
{
    fakes.urls_freed++;
    zorv_free(url);
}

void fake_mms_free(struct mms_t *mms)
{
    fakes.mms_freed++;
    zorv_free(mms);
}

void fake_entryinfo_free(struct proxyentryinfo_t *info)
{
    fakes.entryinfos_freed++;
    zorv_free(info);
}

} // namespace

QueueFakes &install_queue_fakes()
{
    fakes.db_removed = 0;
    fakes.domains_released = 0;
    fakes.queue_deleted = 0;
    fakes.after_sends = 0;
    fakes.urls_freed = 0;
    fakes.mms_freed = 0;
    fakes.entryinfos_freed = 0;
    fakes.free_after_send = true;
    {
        std::lock_guard<std::mutex> g(fakes.lock);
        fakes.removed_ids.clear();
        fakes.deleted_ids.clear();
        fakes.deleted_cts.clear();
        fakes.after_send_calls.clear();
    }
    // Zeroed first, so a hook without a fake stays null.
    qe_hooks_t h{};
    h.db_remove = fake_db_remove;
    h.domain_release = fake_domain_release;
    h.queue_delete = fake_queue_delete;
    h.after_send = fake_after_send;
    h.url_free = fake_url_free;
    h.mms_free = fake_mms_free;
    h.entryinfo_free = fake_entryinfo_free;
    qe_set_hooks(&h);
    return fakes;
}

void remove_queue_fakes()
{
    qe_set_hooks(nullptr);
}

// Distinct heap blocks: a release through the wrong function, a double
// release or a leak shows under the address sanitizer.
struct url_t *fake_url()
{
    return (struct url_t *)zorv_malloc(24);
}

struct mms_t *fake_mms()
{
    return (struct mms_t *)zorv_malloc(40);
}

struct proxyentryinfo_t *fake_entryinfo()
{
    return (struct proxyentryinfo_t *)zorv_malloc(16);
}

// Gives the same static block at each call; it must not reach zorv_free.
struct domaininfo_t *fake_domain()
{
    // not owned by the entry: only its reference is given up
    static char domain[8];
    return (struct domaininfo_t *)domain;
}

} // namespace zorvtest
