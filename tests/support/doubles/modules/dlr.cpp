// Double of the delivery-report records, the receipts set aside for them
// among them (a test that names "dlr" on its "// zorv-real:" line links the
// module instead): every call is recorded, but for the notes of filed
// remote ids and handled responses, which every response makes and no
// test asks about; dlr_allow_new and dlr_allow_load answer 1 unless the
// test answers, the look-ups NULL, the rest 0.
#include "dlr.h"
#include "dlrpending.h"
#include "queue.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

int dlr_init(void) { return (int)rec(__func__, 0); }
void dlr_refresh(struct dynconf3_t *dc3) { rec(__func__, 0, dc3); }
// Answers 3600 rather than 0 when the test sets nothing.
int dlr_getvp(void) { return (int)rec(__func__, 3600); }
// The recorder's answer is dropped here, so a test cannot change the delay: it is one second on
// every call.
struct timeval dlr_getdelay(void) { rec(__func__, 0); return {1, 0}; }
int dlr_flush(int f) { return (int)rec(__func__, 0, f); }
void dlr_shutdown(void) { rec(__func__, 0); }
void dlr_checkexpire(void) { rec(__func__, 0); }
void dlr_checkexpire_at(time_t now) { rec(__func__, 0, (long long)now); }
// Nothing is stored behind this count, so it stays 0 after any number of dlr_add calls unless the
// test sets an answer.
int dlr_count(void) { return (int)rec(__func__, 0); }
int dlr_allow_new(void) { return (int)rec(__func__, 1); }
int dlr_allow_load(dlr_t *d, time_t now) { return (int)rec(__func__, 1, d, (long long)now); }
// Takes ownership as the last holder of d: the call is recorded first, then the record is freed,
// so the caller must not touch d afterwards.
void dlr_cache_from_load(dlr_t *d) { rec(__func__, 0, d); dlr_free(d); }
void dlr_add(struct connectorchild_t *cc, QE *qe, int r) { rec(__func__, 0, cc, qe, r); }
void dlr_forget_unaccepted(const char *id) { rec(__func__, 0, id); }
void dlr_defer_writes(void) { rec(__func__, 0); }
// No deferral state is kept, so this answers 0 whether or not dlr_defer_writes came before; the
// order of the calls shows only in the record.
int dlr_commit_deferred(void) { return (int)rec(__func__, 0); }
void dlr_defer_end(void) { rec(__func__, 0); }
int dlr_commit_owed(void) { return (int)rec(__func__, 0); }
void dlr_setsubmitted_or_fake(struct connectorchild_t *cc, QE *qe, const char *s, const char *d) { rec(__func__, 0, cc, qe, s, d); }
void dlr_update(struct connectorchild_t *cc, QE *qe, const char *r) { rec(__func__, 0, cc, qe, r); }
void dlr_update_keyword(struct connectorchild_t *cc, QE *qe, const char *r) { rec(__func__, 0, cc, qe, r); }
// Unlike dlr_cache_from_load, this and dlr_release only note the pointer; d stays allocated after
// both.
int dlr_save(dlr_t *d) { return (int)rec(__func__, 0, d); }
void dlr_release(dlr_t *d) { rec(__func__, 0, d); }
// Answers 1 by default, as dlr_keep_or_remove does; a test of the other branch has to set 0.
int dlr_keepifneeded(dlr_t *d, int s) { return (int)rec(__func__, 1, d, s); }
dlr_t *dlr_extractbyid(const char *id) { return recp<dlr_t>(__func__, id); }
dlr_t *dlr_extractbyqe(QE *qe) { return recp<dlr_t>(__func__, qe); }
void dlr_removeforqe(QE *qe) { rec(__func__, 0, qe); }
// The answer is a bare pointer set by the test, so the string behind it must outlive the caller's
// use of it.
const char *dlr_get_zorv_id(QE *qe) { return recp<const char>(__func__, qe); }
void dlr_clear_unmatched(struct connectorchild_t *cc) { rec(__func__, 0, cc); }
void dlr_send(struct connectorchild_t *cc, QE *qe, int s, int e, vbuf_t *b) { rec(__func__, 0, cc, qe, s, e, b); }
int dlr_send2(struct connectorchild_t *cc, dlr_t *d, const char *s, const char *t, dlrinfo_t *info, qeid_t *id)
{
    // The default follows the argument: 1 for a record, 0 for NULL. Both info and id are only
    // recorded, so info is not freed and *id keeps what the caller put there.
    return (int)rec(__func__, d ? 1 : 0, cc, d, s, t, info, id);
}
QE *dlr_createqe(struct connector_t *c, dlr_t *d, int s) { return recp<QE>(__func__, c, d, s); }
int dlr_keep_or_remove(QE *qe, dlr_t *d, int s) { return (int)rec(__func__, 1, qe, d, s); }
void dlr_post_response(struct connectorchild_t *cc, QE *qe, int s) { rec(__func__, 0, cc, qe, s); }
void dlr_proxydata_unreported(QE *qe) { rec(__func__, 0, qe); }
void dlr_report_loaded(QE *qe) { rec(__func__, 0, qe); }
pbuf_t *dlr_delete_qe(struct connectorchild_t *cc, const char *s, const char *d, const char *k, pbuf_t **f)
{
    // Cleared before the answer is given, so a caller that passes f always finds an empty list
    // there, even when the test answers a list as the return value.
    if (f)
        *f = nullptr;
    // f is left out of the recorded arguments: a test sees cc, s, d and k only.
    return recp<pbuf_t>(__func__, cc, s, d, k);
}
void dlr_forward_cancel(struct connectorchild_t *cc, pbuf_t *f, int t, int n) { rec(__func__, 0, cc, f, t, n); }
void dlr_delete_for_user(struct connectorthread_t *ct) { rec(__func__, 0, ct); }
void dlr_modify(struct connectorchild_t *cc, const char *s, const char *d, const char *k, int v) { rec(__func__, 0, cc, s, d, k, v); }
void dlr_modify_status(struct connectorchild_t *cc, QE *qe, int w) { rec(__func__, 0, cc, qe, w); }
void dlr_fileinfo_free(dlr_fileinfo_t *info) { rec(__func__, 0, info); }
void dlrs_load(void) { rec(__func__, 0); }
int dlr_load(const char *path, const char *name, struct dirinfo_t *dir) { return (int)rec(__func__, 0, path, name, dir); }
int dlr_import(int convert) { return (int)rec(__func__, 0, convert); }
int dlr_import_files(int convert) { return (int)rec(__func__, 0, convert); }
int dlr_export(FILE *fp) { return (int)rec(__func__, 0, fp); }
// Consumes info together with the entry it carries, so callers must not use either afterwards.
int dlr_extract_and_send(struct connectorchild_t *cc, const char *s, const char *d, dlrinfo_t *info, qeid_t *id)
{
    // Recorded before anything is freed, while the pointers among the arguments are still valid.
    rec(__func__, 0, cc, s, d, info, id);
    // The entry is freed on its own, ahead of the info that points to it; both info and its qe may
    // be NULL.
    if (info && info->qe)
        qe_free(info->qe);
    dlrinfo_free(info);
    // Fixed result: an answer the test sets for this function has no effect.
    return 0;
}
// Same ownership and same fixed 0 as dlr_extract_and_send; only the recorded function name
// differs.
int dlr_inject_and_send(struct connectorchild_t *cc, const char *s, const char *d, dlrinfo_t *info, qeid_t *id)
{
    rec(__func__, 0, cc, s, d, info, id);
    if (info && info->qe)
        qe_free(info->qe);
    dlrinfo_free(info);
    return 0;
}
// A pure look-up here: info stays with the caller, unlike in the two functions above.
dlr_t *dlr_extract(struct connectorchild_t *cc, const char *k, dlrinfo_t *info, int injected) { return recp<dlr_t>(__func__, cc, k, info, injected); }
dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *a, const char *k, int l) { return recp<dlr_t>(__func__, a, k, l); }
int dlr_isnode(dlrfindarg_t *a, dlr_t *d) { return (int)rec(__func__, 0, a, d); }
int dlr_isnode_nokeyword(dlrfindarg_t *a, dlr_t *d) { return (int)rec(__func__, 0, a, d); }
// The strings are not compared, so even two equal ones give 0 unless the test answers otherwise.
int dlr_matchend(const char *a, const char *b) { return (int)rec(__func__, 0, a, b); }
int inject_dlr(struct connectorchild_t *cc, QE *qe, int b, qeid_t *id) { return (int)rec(__func__, 0, cc, qe, b, id); }
void merge_report_rejected(struct connectorchild_t *cc, const char *p, int code) { rec(__func__, 0, cc, p, code); }
// This and the next leave no trace in the record, so a test cannot count them or wait for them.
void dlr_pending_note_key(const char *) {}
void dlr_pending_owed_left(unsigned long long) {}
void dlr_pending_session_end(struct connectorchild_t *cc) { rec(__func__, 0, cc); }
// Not tied to the other calls: dlr_pending_session_end does not lower it, and dlr_pending_total
// does not add it up. A test that needs consistent numbers sets both.
int dlr_pending_count(struct connectorchild_t *cc) { return (int)rec(__func__, 0, cc); }
int dlr_pending_total(void) { return (int)rec(__func__, 0); }
void dlr_pending_set_floor(int n) { rec(__func__, 0, n); }
void dlr_pending_shutdown(void) { rec(__func__, 0); }

} // extern "C"
