// Management-protocol frames from a peer (read before any login): option
// lines, whole frames already read, and frames read from a connection one
// byte at a time or from its buffer. Every option set that comes out is
// printed as the log prints it, and one that can be encoded again must
// decode to the same options, as the encoder documents their writing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "deadline.h"
#include "fuzzutil.h"
#include "qap.h"
#include "qapio.h"
#include "vbuf.h"

namespace {

// A connection over the input: the end of the bytes is a closed peer.
struct Mem {
    const char *p;
    int n;
    int pos = 0;
};

int mem_read(void *handle, char *ptr, int size, const deadline_t *)
{
    auto *m = static_cast<Mem *>(handle);
    if (m->pos >= m->n)
        return -2;
    int k = m->n - m->pos < size ? m->n - m->pos : size;
    memcpy(ptr, m->p + m->pos, (size_t)k);
    m->pos += k;
    return k;
}

int mem_write(void *, const char *, int size)
{
    return size;
}

// the buffer a connection shows: at most 4096 bytes at a time, as a
// connection handle's read buffer
int mem_peek(void *handle, const char **ptr)
{
    auto *m = static_cast<Mem *>(handle);
    *ptr = m->p + m->pos;
    int k = m->n - m->pos;
    return k > 4096 ? 4096 : k;
}

void mem_consume(void *handle, int n)
{
    static_cast<Mem *>(handle)->pos += n;
}

bool hex_encoded(int key)
{
    return key == QAP_OPTION_UDH || key == QAP_OPTION_MESSAGE || key == QAP_OPTION_ORIGINAL_UDH;
}

// The value as qap_encode writes it (qapio.h): a stored MMS header field
// (HEADER: a field code, then its value) whose value is a text string, ended
// by its terminator, goes without the terminator. A text string begins
// with a byte from 0x20 to 0x7f (quoted or not), or is empty; value
// lengths are below 0x20 and tokens from 0x80.
std::string as_written(const qap_option_t *o)
{
    std::string v(o->vbuf.ptr ? o->vbuf.ptr : "", o->vbuf.len);
    if (o->key == QAP_OPTION_HEADER && v.size() >= 2 && v.back() == '\0') {
        unsigned char first = (unsigned char)v[1];
        if (first == 0 || (first >= 0x20 && first < 0x80))
            v.pop_back();
    }
    return v;
}

std::string hex(const vbuf_t *v)
{
    static const char d[] = "0123456789ABCDEF";
    std::string h;
    for (uint32_t i = 0; i < v->len; i++) {
        unsigned char c = (unsigned char)v->ptr[i];
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

[[noreturn]] void fail(const char *what, int i)
{
    fprintf(stderr, "option set changed by encoding and decoding: %s at option %d\n", what, i);
    abort();
}

void check(const qap_oh_t *oh)
{
    vbuf_t v;
    vbuf_init0(&v);
    qap_print(oh, &v, qap_getkeyword, nullptr);
    vbuf_freeptr(&v);

    vbuf_t frame;
    vbuf_init0(&frame);
    if (qap_encode(42, oh, &frame) == 0) {
        // from the byte after 0x02, as a reader hands a frame over
        vbuf_t chunk;
        vbuf_init0(&chunk);
        vbuf_append2(&chunk, frame.ptr + 1, (int)frame.len - 1);
        qap_oh_t back;
        qap_oh_init(&back, 0);
        if (qap_process_chunk(&chunk, &back) != 0)
            fail("frame refused", -1);
        int j = 0;
        for (int i = 0; i < oh->noptions; i++) {
            const qap_option_t *o = oh->options[i];
            if (!o || o->key <= 0 || qap_option_isdeleted(o))
                continue; // never encoded
            if (j >= back.noptions)
                fail("missing", i);
            const qap_option_t *b = back.options[j++];
            if (b->key != o->key)
                fail("key", i);
            std::string want = hex_encoded(o->key) ? hex(&o->vbuf) : as_written(o);
            if (std::string(b->vbuf.ptr, b->vbuf.len) != want)
                fail("value", i);
        }
        if (j != back.noptions)
            fail("extra", j);
        qap_oh_destroy(&back);
        vbuf_freeptr(&chunk);
    }
    vbuf_freeptr(&frame);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    qap_init_options();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    unsigned mode = in.byte();
    const char *p = in.rest();
    int n = (int)in.left();
    qap_oh_t oh;
    qap_oh_init(&oh, 0);

    switch (mode % 4) {
    case 0: { // one option line at a time
        vbuf_t line;
        vbuf_init0(&line);
        const char *end = p + n;
        while (p < end) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
            const char *stop = nl ? nl : end;
            vbuf_init(&line);
            vbuf_append2(&line, p, (int)(stop - p));
            qap_parse_line(&line, &oh);
            p = nl ? nl + 1 : end;
        }
        vbuf_freeptr(&line);
        check(&oh);
        break;
    }
    case 1: { // a frame already read
        vbuf_t chunk;
        vbuf_init0(&chunk);
        vbuf_append2(&chunk, p, n);
        qap_process_chunk(&chunk, &oh);
        vbuf_freeptr(&chunk);
        check(&oh);
        break;
    }
    default: { // frames from a connection, with or without a buffer to scan
        Mem m{p, n};
        qap_conn_t c{mem_read, mem_write, &m, -1, nullptr, nullptr};
        if (mode % 4 == 3) {
            c.peek = mem_peek;
            c.consume = mem_consume;
        }
        for (int frames = 0; frames < 64; frames++) {
            deadline_t d;
            deadline_init(10, &d);
            int r = qap_conn_read_operation_with_deadline(&c, &oh, &d);
            if (r >= 0)
                check(&oh);
            qap_oh_clear(&oh);
            if (r < 0)
                break;
        }
        break;
    }
    }
    qap_oh_destroy(&oh);
    return 0;
}
