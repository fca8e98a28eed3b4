// Internal helper of the text converters and appenders (not a module): an
// output cursor over a vbuf, so that hot loops write bytes without a call
// per byte.
//
// Without a maximum length the bytes go straight into the vbuf's storage.
// With one they are gathered aside and appended in one vbuf_append2 at the
// end: the cut then falls on the same byte as if every piece had been
// appended on its own, and a caller-supplied buffer is not outgrown by
// bytes that the cut would drop anyway. The same gathering serves a
// caller-supplied buffer that the output may not fill, and a source that
// lies in the vbuf's own storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memory.h"
#include "vbuf.h"

namespace zorv_internal {

// Whether p points into the vbuf's storage, which moves when it grows.
inline bool in_storage(const vbuf_t *v, const void *p)
{
    const char *c = (const char *)p;
    return v->ptr && c >= v->ptr && c < v->ptr + v->size;
}

class VbufSink {
public:
    // source: the input the caller reads while writing, when it may be the
    // vbuf's own contents; the output is then gathered aside, so that growth
    // never moves the bytes still to be read.
    VbufSink(vbuf_t *v, size_t expect, const void *source = nullptr) : v_(v)
    {
        if (!v->ptr)
            vbuf_ensure(v, 0); // a zero-filled vbuf gets its inline buffer
        // A caller's buffer is left only when the output outgrows it, not
        // when a worst-case estimate would.
        bool callerbuf = (v->flags & VBUF_FLAG_CALLERBUF) != 0;
        direct_ = v->maxlen == 0 && !in_storage(v, source) &&
                  (!callerbuf || expect <= (size_t)(v->size - 1 - v->len));
        if (direct_) {
            p = v->ptr + v->len;
            end = v->ptr + v->size - 1; // the NUL's byte stays free
        }
        reserve(expect);
    }
    ~VbufSink()
    {
        if (!direct_)
            zorv_free(scratch_);
    }
    VbufSink(const VbufSink &) = delete;
    VbufSink &operator=(const VbufSink &) = delete;

    // Room for n more bytes at p.
    inline void reserve(size_t n)
    {
        if ((size_t)(end - p) < n)
            grow(n);
    }
    inline void put(unsigned char c) { *p++ = (char)c; }
    inline void put2(unsigned char a, unsigned char b)
    {
        p[0] = (char)a;
        p[1] = (char)b;
        p += 2;
    }

    // Ends the output and returns the vbuf's length.
    int finish()
    {
        if (direct_) {
            v_->len = (uint32_t)(p - v_->ptr);
            v_->ptr[v_->len] = '\0';
            return (int)v_->len;
        }
        return vbuf_append2(v_, scratch_, (int)(p - scratch_));
    }

    char *p = nullptr;
    char *end = nullptr;

private:
    void grow(size_t n)
    {
        if (direct_) {
            size_t used = (size_t)(p - v_->ptr);
            v_->len = (uint32_t)used; // the bytes written so far are kept by the move
            // past 4 GiB vbuf_ensure ends the process rather than give less
            vbuf_ensure(v_, n > UINT32_MAX ? (unsigned)UINT32_MAX : (unsigned)n);
            p = v_->ptr + used;
            end = v_->ptr + v_->size - 1;
        } else {
            size_t used = (size_t)(p - scratch_);
            size_t cap = (size_t)(end - scratch_);
            size_t want = used + n;
            if (want < cap * 2)
                want = cap * 2;
            if (want < 64)
                want = 64;
            scratch_ = (char *)zorv_realloc(scratch_, want);
            p = scratch_ + used;
            end = scratch_ + want;
        }
    }

    vbuf_t *v_;
    bool direct_;
    char *scratch_ = nullptr;
};

} // namespace zorv_internal
