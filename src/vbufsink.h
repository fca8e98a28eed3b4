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
//
// Output that would take the vbuf past its 4 GiB limit is dropped whole:
// the vbuf keeps its contents as they were and finish() returns -1.
#pragma once

#include <climits>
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
        start_ = v->len;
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

    // Ends the output and returns the vbuf's length; -1 when the output
    // was dropped at the 4 GiB limit.
    int finish()
    {
        if (failed_)
            return -1;
        if (direct_) {
            v_->len = (uint32_t)(p - v_->ptr);
            v_->ptr[v_->len] = '\0';
            return (int)v_->len;
        }
        // in pieces that an int length can carry; a maximum length cuts
        // the first piece already
        size_t n = (size_t)(p - scratch_);
        int r = (int)v_->len;
        for (size_t done = 0; done < n;) {
            size_t piece = n - done < (size_t)INT_MAX ? n - done : (size_t)INT_MAX;
            r = vbuf_append2(v_, scratch_ + done, (int)piece);
            if (r == -1) {
                drop();
                return -1;
            }
            done += piece;
        }
        return r;
    }

    char *p = nullptr;
    char *end = nullptr;

private:
    void grow(size_t n)
    {
        if (failed_) {
            // the rest of the output goes nowhere: one area as large as the
            // largest piece asked for, written over and over
            size_t cap = (size_t)(end - scratch_);
            if (cap < n) {
                scratch_ = (char *)zorv_realloc(scratch_, n);
                cap = n;
            }
            p = scratch_;
            end = scratch_ + cap;
        } else if (direct_) {
            size_t used = (size_t)(p - v_->ptr);
            v_->len = (uint32_t)used; // the bytes written so far are kept by the move
            if (n > UINT32_MAX || vbuf_ensure(v_, (unsigned)n) == -1) {
                drop();
                grow(n);
                return;
            }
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

    // Gives up at the limit: the vbuf is as it was before the sink.
    void drop()
    {
        if (direct_) {
            if (v_->len != start_) // written over the NUL
                v_->ptr[start_] = '\0';
            direct_ = false;
            scratch_ = nullptr;
        }
        v_->len = start_;
        p = end = scratch_;
        failed_ = true;
    }

    vbuf_t *v_;
    bool direct_;
    bool failed_ = false;
    uint32_t start_ = 0;
    char *scratch_ = nullptr;
};

} // namespace zorv_internal
