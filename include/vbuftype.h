/* The byte-string type shared by every module. */
#ifndef ZORV_VBUFTYPE_H
#define ZORV_VBUFTYPE_H

#include <stdint.h>

/* flags bit 0: the storage was supplied by the caller and is never freed */
#define VBUF_FLAG_CALLERBUF 0x1

typedef struct vbuf_t {
    uint32_t flags;
    uint32_t len;       /* content bytes, the terminating NUL not counted */
    uint32_t maxlen;    /* 0: unlimited; else the longest appends may make */
    uint32_t size;      /* capacity of the storage, the NUL's byte included */
    uint32_t chunksize; /* growth granularity, never below 32 */
    char *ptr;          /* abuf, a caller buffer, or heap storage */
    char abuf[16];
} vbuf_t;

#endif
