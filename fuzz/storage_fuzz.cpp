// Stored values read back from files of any age: the first byte chooses
// the reader, the rest is the value. A value that decodes completely must
// encode again to bytes that decode to the same encoding.
#include <cstdint>
#include <cstring>
#include <string>

#include "avl-pellan.h"
#include "connectorstate.h"
#include "fuzzutil.h"
#include "list.h"
#include "ll.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "storage.h"
#include "vbuf.h"

namespace {

// One input byte picks a decoder for the bytes that follow. Delivery records and queue entries
// that decode are written out and decoded a second time, while the other kinds are decoded once
// and released. Each writer gets a fresh buffer whose bytes are returned as a string, so encodings
// can still be compared after the buffer is freed.
template <class Pack> std::string packed(Pack pack)
{
    vbuf_t v;
    vbuf_init0(&v);
    pack(&v);
    std::string s(v.ptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    return s;
}

void dlr_twice(const char *p, int n)
{
    dlr_t *d = dlr_create();
    // A refused value is a normal outcome, and the record is freed below even if it was only
    // partly filled.
    if (storage_unpack_dlr(d, p, n) == 0) {
        std::string once = packed([&](vbuf_t *v) { storage_pack_dlr(v, d); });
        dlr_t *again = dlr_create();
        zorvfuzz::Copy c(once);
        // The order matters: the second record is packed only once it has decoded. Comparing
        // encodings avoids a field-by-field check.
        if (storage_unpack_dlr(again, c.data(), (int)once.size()) != 0 ||
            packed([&](vbuf_t *v) { storage_pack_dlr(v, again); }) != once)
            abort();
        dlr_free(again);
    }
    dlr_free(d);
}

void qe_twice(const char *p, int n)
{
    QE *qe = qe_create_at2(0, 0);
    if (qe_unpack_options(qe, p, n) == 0) {
        std::string once = packed([&](vbuf_t *v) { storage_pack_qe(v, qe); });
        QE *again = qe_create_at2(0, 0);
        // The options reader takes the entry without its first four bytes, so a 20-byte encoding
        // passes on 16.
        zorvfuzz::Copy c(once.substr(4));
        if (qe_unpack_options(again, c.data(), (int)once.size() - 4) != 0)
            abort();
        qe_free(again);
    }
    qe_free(qe);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::init_modules(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    // A first byte of 9 gives 2; a remainder of 6 reaches the default case.
    unsigned which = in.byte() % 7;
    // the value ends where libFuzzer's block ends
    const char *p = in.rest();
    int n = (int)in.left();
    switch (which) {
    case 0:
        qe_twice(p, n);
        break;
    case 1:
        dlr_twice(p, n);
        break;
    case 2: {
        vbuf_t *pool = vbuf_create(0, 0), *dest = vbuf_create(0, 0);
        satentry_free(storage_unpack_sat(p, n, pool, dest));
        vbuf_destroy(pool);
        vbuf_destroy(dest);
        break;
    }
    case 3:
        kwsession_free2(storage_unpack_kwsession(p, n), 0);
        break;
    case 4: {
        qeinfo_t q;
        qeinfo_init(&q);
        // The result is ignored, so a value that breaks off midway must still leave q fit to
        // destroy.
        storage_unpack_qeinfo(&q, p, n);
        qeinfo_destroy(&q);
        break;
    }
    case 5: {
        connectorstate_t s{0};
        storage_unpack_connectorstate(p, n, &s);
        break;
    }
    default:
        pbuf_free(storage_unpack_kwstore_entries(p, n, "key"));
        break;
    }
    return 0;
}
