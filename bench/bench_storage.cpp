// The record codec: encoding and decoding a message entry of 20 typical
// options and a delivery-report record, each against memcpy of the same
// bytes in the same run (the floor any store pays to move a value), and
// the heap allocations of packing into a buffer with inline storage, as
// the stores pack (counted by wrapping the allocator of this program).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "benchutil.h"
#include "dlrtype.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "storage.h"
#include "vbuf.h"

using namespace zorvbench;

// Every allocation of the program passes here; counting is switched on
// only around the code measured.
extern "C" {
// These are glibc's own allocator entry points, declared by hand so the wrappers below can reach
// the real heap. Calling malloc from inside the replacement malloc would recurse without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
}
namespace {
// Both start as compile-time constants, so allocations made during start-up, before main runs,
// already find the switch off.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
} // namespace
// Defining malloc here replaces the library's for the whole program. free is left alone, which
// works because each block still comes from glibc's own heap.
extern "C" void *malloc(size_t n)
{
    if (counting.load(std::memory_order_relaxed))
        allocations++;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m)
{
    if (counting.load(std::memory_order_relaxed))
        allocations++;
    return __libc_calloc(n, m);
}
// One call counts as one allocation, even when the block is resized in place.
extern "C" void *realloc(void *p, size_t n)
{
    if (counting.load(std::memory_order_relaxed))
        allocations++;
    return __libc_realloc(p, n);
}

namespace {

const char kText[] = "Your verification code is 482913. It expires in 10 minutes.";

// Builds the entry that main packs. It adds exactly 20 options, a number repeated in the label
// main reports, so change both together.
QE *typical_entry()
{
    QE *qe = qe_create_at(1700000000);
    qe_option_add(qe, QAP_OPTION_ID, "1000000000000042");
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "Zorv");
    qe_option_addint(qe, QAP_OPTION_SOURCEADDRTON, 5);
    qe_option_addint(qe, QAP_OPTION_SOURCEADDRNPI, 0);
    qe_option_add(qe, QAP_OPTION_DESTADDR, "46701234567");
    qe_option_addint(qe, QAP_OPTION_DESTADDRTON, 1);
    qe_option_addint(qe, QAP_OPTION_DESTADDRNPI, 1);
    // sizeof includes the terminating NUL, so one is taken off: the array has 60 bytes and 59 are
    // stored as the message.
    qe_option_add2(qe, QAP_OPTION_MESSAGE, kText, (int)sizeof kText - 1);
    qe_option_addint(qe, QAP_OPTION_DLR, 1);
    qe_option_addint(qe, QAP_OPTION_VP, 86400);
    qe_option_addint(qe, QAP_OPTION_CHARCODE, 3);
    qe_option_add(qe, QAP_OPTION_USERNAME, "webshop");
    qe_option_add(qe, QAP_OPTION_CONNECTOR, "smpp-in");
    qe_option_add(qe, QAP_OPTION_REMOTEIP, "192.0.2.17");
    qe_option_addtime(qe, QAP_OPTION_STARTSECS, 1700000000);
    qe_option_addint(qe, QAP_OPTION_STARTMSECS, 250);
    qe_option_add(qe, QAP_OPTION_ROUTE, "default");
    qe_option_addint(qe, QAP_OPTION_DCS, 0);
    qe_option_add(qe, QAP_OPTION_ORIGIN, "api");
    qe_option_add(qe, QAP_OPTION_SERVICETYPE, "OTP");
    return qe;
}

// Fills the record with fixed values, so the run doesn't depend on the clock. The address buffers
// are written without being allocated here, so they rely on dlr_create having set them up.
dlr_t *typical_dlr()
{
    dlr_t *d = dlr_create();
    d->status = 1;
    d->flags = 0x2200;
    d->created = 1700000000;
    d->expires = 1700262800;
    d->submitted = 1700000001;
    d->sourceaddr = xstrdup("Zorv");
    vbuf_append(&d->sourceaddrin->address, "Zorv");
    d->sourceaddrin->ton = 5;
    d->sourceaddrin->npi = 0;
    d->destaddr = xstrdup("46701234567");
    vbuf_append(&d->destaddrin->address, "46701234567");
    d->destaddrin->ton = 1;
    d->destaddrin->npi = 1;
    dlr_set_keyword(d, "0A1B2C3D4E");
    d->keywordin = xstrdup("1000000000000042");
    d->connectorname = xstrdup("smpp-in");
    d->xusername = xstrdup("webshop");
    d->dlraddress = xstrdup("https://example.test/dlr");
    qap_option_add(&d->options, QAP_OPTION_IMSI, "240011234567890");
    return d;
}

// Returns the encoded bytes as a string of explicit length, so zero bytes inside the record
// survive. The copy is made before the buffer is released.
std::string pack_qe(QE *qe)
{
    vbuf_t v;
    vbuf_init0(&v);
    storage_pack_qe(&v, qe);
    std::string s(v.ptr, v.len);
    vbuf_freeptr(&v);
    return s;
}

std::string pack_dlr(const dlr_t *d)
{
    vbuf_t v;
    vbuf_init0(&v);
    storage_pack_dlr(&v, d);
    std::string s(v.ptr, v.len);
    vbuf_freeptr(&v);
    return s;
}

// Heap allocations of one pack into a 4 KB buffer with inline storage.
template <class F> long allocations_of(F pack)
{
    // The buffer borrows this array, so it must outlive v.
    char store[4096];
    vbuf_t v;
    vbuf_initbuf(&v, store, sizeof store);
    // The count is cleared before the switch goes on, and the switch goes off before the buffer is
    // released, so only the pack itself is measured.
    allocations = 0;
    counting = true;
    pack(&v);
    counting = false;
    vbuf_freeptr(&v);
    return allocations.load();
}

} // namespace

int main()
{
    vbuf_init_cache();
    qap_init_options();

    QE *qe = typical_entry();
    dlr_t *dlr = typical_dlr();
    // Encoded once before any timing, so the baselines copy exactly as many bytes as the codec
    // produces.
    const std::string qe_bytes = pack_qe(qe);
    const std::string dlr_bytes = pack_dlr(dlr);

    double ours = best_of(3, [&](long n) {
        // The array is shared by all rounds; only the small buffer header is set up again each
        // time.
        char store[4096];
        for (long i = 0; i < n; i++) {
            vbuf_t v;
            vbuf_initbuf(&v, store, sizeof store);
            storage_pack_qe(&v, qe);
            QE *back = qe_create_at(1700000000);
            // Decoding starts 4 bytes into the packed entry and the length shrinks to match: 300
            // packed bytes would give 296 from offset 4. The delivery report below is decoded from
            // its first byte instead.
            qe_unpack_options(back, v.ptr + 4, (int)v.len - 4);
            keep(back);
            qe_free(back);
            vbuf_freeptr(&v);
        }
    });
    double base = best_of(3, [&](long n) {
        // Both arrays are fixed, so the encoded record must not exceed 4096 bytes.
        char a[4096], b[4096];
        for (long i = 0; i < n; i++) {
            memcpy(a, qe_bytes.data(), qe_bytes.size());
            keep(a[0]);
            // Copies from a rather than from the source, so a round moves the record twice, once
            // for encoding and once for decoding.
            memcpy(b, a, qe_bytes.size());
            keep(b[qe_bytes.size() - 1]);
        }
    });
    report("message entry, 20 options (" + std::to_string(qe_bytes.size()) +
               " B): encode + decode",
           ours, base, "memcpy there and back");

    ours = best_of(3, [&](long n) {
        char store[4096];
        for (long i = 0; i < n; i++) {
            vbuf_t v;
            vbuf_initbuf(&v, store, sizeof store);
            storage_pack_dlr(&v, dlr);
            // Creating and freeing the record is inside the timed loop, so its cost counts as part
            // of decoding.
            dlr_t *back = dlr_create();
            storage_unpack_dlr(back, v.ptr, (int)v.len);
            keep(back);
            dlr_free(back);
            vbuf_freeptr(&v);
        }
    });
    base = best_of(3, [&](long n) {
        char a[4096], b[4096];
        for (long i = 0; i < n; i++) {
            memcpy(a, dlr_bytes.data(), dlr_bytes.size());
            keep(a[0]);
            memcpy(b, a, dlr_bytes.size());
            keep(b[dlr_bytes.size() - 1]);
        }
    });
    report("delivery report (" + std::to_string(dlr_bytes.size()) + " B): encode + decode", ours,
           base, "memcpy there and back");

    // encoding alone, the stores' hot path on every save
    ours = best_of(3, [&](long n) {
        char store[4096];
        for (long i = 0; i < n; i++) {
            vbuf_t v;
            vbuf_initbuf(&v, store, sizeof store);
            storage_pack_dlr(&v, dlr);
            keep(v.len);
        }
    });
    base = best_of(3, [&](long n) {
        // One copy is enough here, since nothing is decoded.
        char a[4096];
        for (long i = 0; i < n; i++) {
            memcpy(a, dlr_bytes.data(), dlr_bytes.size());
            keep(a[dlr_bytes.size() - 1]);
        }
    });
    report("delivery report: encode alone", ours, base, "memcpy");

    // The two arguments may be evaluated in either order; each call resets the counter and returns
    // its own total. Both finish before printf starts, so its allocations aren't counted.
    printf("heap allocations per pack into a 4 KB inline buffer: message entry %ld, "
           "delivery report %ld\n",
           allocations_of([&](vbuf_t *v) { storage_pack_qe(v, qe); }),
           allocations_of([&](vbuf_t *v) { storage_pack_dlr(v, dlr); }));

    // Teardown runs opposite to setup: the records go first, then the option tables, and the
    // buffer cache last.
    qe_free(qe);
    dlr_free(dlr);
    qap_options_shutdown();
    vbuf_cleanup();
    return 0;
}
