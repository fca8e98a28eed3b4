// Appending short and long pieces to vbuf_t against std::string, and
// pointers to pbuf_t against std::vector<void *>, in the same run.
#include <cstdlib>
#include <string>
#include <vector>

#include "benchutil.h"
#include "pbuf.h"
#include "vbuf.h"

using namespace zorvbench;

namespace {

// Builds one string of `pieces` appends of `piece` and throws it away: the
// pattern of a protocol frame or a log line being assembled.
void vbuf_build(long n, const std::string &piece, int pieces)
{
    for (long i = 0; i < n; i++) {
        vbuf_t v;
        // Starting from an empty buffer each round keeps the cost of growing and releasing it
        // inside the measured time.
        vbuf_init0(&v);
        for (int k = 0; k < pieces; k++)
            vbuf_append2(&v, piece.data(), (int)piece.size());
        keep(v.len);
        vbuf_freeptr(&v);
    }
}

// The same with the buffer sized up front, as hot paths do.
void vbuf_build_presized(long n, const std::string &piece, int pieces)
{
    for (long i = 0; i < n; i++) {
        vbuf_t v;
        // Room for all pieces and one byte more, so 50 pieces of 20 bytes ask for 1001.
        vbuf_init3(&v, (int)piece.size() * pieces + 1, 0);
        for (int k = 0; k < pieces; k++)
            vbuf_append2(&v, piece.data(), (int)piece.size());
        keep(v.len);
        vbuf_freeptr(&v);
    }
}

// The counterpart of both vbuf builders: the string is new each round and its destructor runs at
// the end of the loop body, so growth and release are timed here too. It never reserves, even when
// its time is the base for a presized row.
void string_build(long n, const std::string &piece, int pieces)
{
    for (long i = 0; i < n; i++) {
        std::string s;
        for (int k = 0; k < pieces; k++)
            s.append(piece.data(), piece.size());
        keep(s.size());
    }
}

} // namespace

int main()
{
    // Comes before the first buffer is made; vbuf_cleanup() at the end pairs with it, after the
    // last buffer was freed.
    vbuf_init_cache();
    struct Case {
        const char *name;
        std::string piece;
        int pieces;
    } cases[] = {
        {"vbuf: 3-byte pieces x 4 (stays inline)", "abc", 4},
        {"vbuf: 3-byte pieces x 100", "abc", 100},
        {"vbuf: 20-byte pieces x 50", std::string(20, 'x'), 50},
        {"vbuf: 1000-byte pieces x 20", std::string(1000, 'y'), 20},
    };
    for (const auto &c : cases) {
        double ours = best_of(3, [&](long n) { vbuf_build(n, c.piece, c.pieces); });
        double base = best_of(3, [&](long n) { string_build(n, c.piece, c.pieces); });
        report(c.name, ours, base, "std::string");
        // The 4-piece case gets no presized row. The others reuse the std::string time already
        // taken as their base.
        if (c.pieces > 4) {
            double pre = best_of(3, [&](long n) { vbuf_build_presized(n, c.piece, c.pieces); });
            report(std::string(c.name) + " presized", pre, base, "std::string");
        }
    }

    double ours = best_of(3, [](long n) {
        // Only the address matters: the same pointer is appended 100 times. It does not come from
        // malloc, so the array is created with PBUF_NOFREE.
        static int x;
        for (long i = 0; i < n; i++) {
            pbuf_t *p = pbuf_create(0, 0, PBUF_NOFREE);
            for (int k = 0; k < 100; k++)
                pbuf_append(p, &x);
            keep(p->used);
            pbuf_free(p);
        }
    });
    double base = best_of(3, [](long n) {
        static int x;
        for (long i = 0; i < n; i++) {
            // The vector object itself comes from new, since pbuf_create() also hands out a
            // pointer that has to be freed.
            std::vector<void *> *v = new std::vector<void *>;
            for (int k = 0; k < 100; k++)
                v->push_back(&x);
            keep(v->size());
            delete v;
        }
    });
    report("pbuf: 100 appends to a new array", ours, base, "std::vector<void*>");
    // Asks for 128 up front, more than the 100 appends need; the result is set against the
    // unreserved vector timed above.
    double pre = best_of(3, [](long n) {
        static int x;
        for (long i = 0; i < n; i++) {
            pbuf_t *p = pbuf_create(128, 0, PBUF_NOFREE);
            for (int k = 0; k < 100; k++)
                pbuf_append(p, &x);
            keep(p->used);
            pbuf_free(p);
        }
    });
    report("pbuf: 100 appends, presized", pre, base, "std::vector<void*>");

    // An owning array freed with its elements, as an option set is at the
    // end of every message.
    static char *elements[20];
    // Allocated once, outside the timing, and shared by both sides. The array is static, so the
    // lambdas below can use it without a capture.
    for (auto &e : elements)
        e = (char *)malloc(16);
    ours = best_of(3, [](long n) {
        for (long i = 0; i < n; i++) {
            // The free callback does nothing, because the same 20 blocks are appended again in the
            // next round; they are really freed after both measurements.
            pbuf_t *p = pbuf_create(0, 0, [](void *) {});
            for (char *e : elements)
                pbuf_append(p, e);
            pbuf_free(p);
        }
    });
    base = best_of(3, [](long n) {
        for (long i = 0; i < n; i++) {
            std::vector<void *> *v = new std::vector<void *>;
            for (char *e : elements)
                v->push_back(e);
            // A vector of plain pointers does nothing with its elements when deleted, so this loop
            // visits each one to stand in for the callback.
            for (void *e : *v)
                keep(e);
            delete v;
        }
    });
    report("pbuf: 20 owned elements, filled and freed", ours, base, "std::vector<void*>");
    for (auto &e : elements)
        free(e);

    vbuf_t numbers;
    vbuf_init0(&numbers);
    ours = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            // One buffer serves all rounds and is reset here, just as the string below is cleared,
            // so neither side pays for a new object each round.
            vbuf_init(&numbers);
            vbuf_appendint0(&numbers, i % 1000, 3);
            vbuf_appendint(&numbers, i);
        }
    });
    base = best_of(3, [&](long n) {
        std::string s;
        for (long i = 0; i < n; i++) {
            s.clear();
            // i % 1000 has at most three digits here, so the text and its terminator fit. Round
            // 1007 gives "007", then "1007" is appended.
            char b[8];
            snprintf(b, sizeof b, "%03ld", i % 1000);
            s += b;
            s += std::to_string(i);
        }
        keep(s.size());
    });
    report("vbuf: decimal formatting", ours, base, "snprintf+to_string");
    vbuf_freeptr(&numbers);
    vbuf_cleanup();
    return 0;
}
