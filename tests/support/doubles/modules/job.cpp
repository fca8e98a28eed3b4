// Double of the submission intake (a test that names "job" on its
// "// zorv-real:" line links the module instead): every call is recorded
// and answered 0 unless the test sets an answer.
#include "job.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

int job_to_queue(struct connectorchild_t *cc, qap_oh_t *oh, qeid_t *id, int h) { return (int)rec(__func__, 0, cc, oh, id, h); }

} // extern "C"
