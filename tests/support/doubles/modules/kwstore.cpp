// Double of the keyword store (a test that names "kwstore" on its
// "// zorv-real:" line links the module instead): the framework's tests see
// the records made; look-ups answer NULL unless set.
#include "kwstore.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

void kwstore_build_key(vbuf_t *k, const char *s, const char *d, int u) { rec(__func__, 0, k, s, d, u); }
int kwstore_use_source(struct connector_t *c, QE *qe, const char *k) { return (int)rec(__func__, 1, c, qe, k); }
int kwstore_init(void) { return (int)rec(__func__, 0); }
void kwstore_shutdown(void) { rec(__func__, 0); }
void kwstore_refresh(dynconf3_t *c) { rec(__func__, 0, c); }
int kwstore_add(struct connectorchild_t *cc, QE *qe, const char *s, const char *d, const char *r) { return (int)rec(__func__, 0, cc, qe, s, d, r); }
pbuf_t *kwstore_get(struct connectorchild_t *cc, const char *s, const char *d, const char *k) { return recp<pbuf_t>(__func__, cc, s, d, k); }
pbuf_t *kwstore_query(struct connectorchild_t *cc, const char *s, const char *d, const char *k, pbuf_t **f, int del) { return recp<pbuf_t>(__func__, cc, s, d, k, f, del); }
void kwstore_remove(struct connector_t *c, const char *s, const char *d, const char *k) { rec(__func__, 0, c, s, d, k); }
int kwstore_process_record(void *db, int cmd, const char *key, const char *kw, kwentry_t *e, pbuf_t **found) { return (int)rec(__func__, 0, db, cmd, key, kw, e, found); }

} // extern "C"
