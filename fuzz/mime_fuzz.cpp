// A mail from a peer through the MIME parser, in every target character
// set, with the look-ups that callers make on the parsed tree, and the tree
// written out again by the MIME writer as each kind of connector writes it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "charset.h"
#include "connector.h"
#include "fuzzutil.h"
#include "mime.h"
#include "pbuf.h"
#include "qap.h"
#include "rfc822.h"
#include "vbuf.h"

namespace {

const int targets[] = {0, MIMEFLAG_GSM, MIMEFLAG_LATIN1, MIMEFLAG_UCS2, MIMEFLAG_NOCONVERT};
const char *const charsets[] = {nullptr,   "ISO-8859-1", "utf-8", "ucs-2",  "us-ascii",
                                "gsm-7",   "8bit",       "koi8-r", "IA5",   "ISO-10646-UCS-2"};

// The parts' own texts go through the converter a caller uses to add text.
void convert_parts(const mimemail_t *mail, pbuf_t *parts, unsigned pick, int depth)
{
    for (int i = 0; parts && i < pbuf_size(parts); i++) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(parts, i));
        if (p->parts && depth < MIME_MAX_DEPTH + 1)
            convert_parts(mail, p->parts, pick + 1, depth + 1);
        if (!p->body)
            continue;
        vbuf_t out;
        vbuf_init0(&out);
        int code = 0;
        mime_append_converted(&out, mail, p->body->ptr, (int)p->body->len,
                              charsets[(pick + i) % (sizeof charsets / sizeof *charsets)], &code);
        vbuf_freeptr(&out);
        rfc822_findheader(p->headers, "content-type");
    }
}

const mime_conninfo_t writers[] = {
    {"(mm7,0)", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, CHARCODE_UTF8},
    {"(mm7,1)", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, CHARCODE_LATIN1},
    {"(pap,0)", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, 0},
    {"(ppg,0)", PROTOCOL_PAP, SUBPROTOCOL_PPG, 0},
    {"(cmg,0)", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, CHARCODE_UTF8},
};

void write_parts(pbuf_t *parts, unsigned pick)
{
    size_t n = sizeof writers / sizeof *writers;
    vbuf_t headers, body, boundary;
    vbuf_init0(&headers);
    vbuf_init0(&body);
    vbuf_init0(&boundary);
    vbuf_append(&boundary, "=_fuzz");
    // one more than the writers: no instance
    const mime_conninfo_t *cc = pick % (n + 1) == n ? nullptr : &writers[pick % (n + 1)];
    for (int i = 0; parts && i < pbuf_size(parts); i++) {
        mimeinfo_t info{0, &headers, &body, &boundary, cc};
        mime_encodepart(static_cast<mimepart_t *>(pbuf_getat(parts, i)), &info);
    }
    vbuf_freeptr(&headers);
    vbuf_freeptr(&body);
    vbuf_freeptr(&boundary);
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
    unsigned maxsize = in.byte();
    int flags = targets[(mode & 7) % 5];
    if (mode & 0x08)
        flags |= MIMEFLAG_SUBJECT;
    if (mode & 0x10)
        flags |= MIMEFLAG_SENDER;
    if (mode & 0x20)
        flags |= MIMEFLAG_EMAIL;
    const char *boundary = (mode & 0x40) ? "sep" : nullptr;
    const char *msg = in.rest();
    int len = (int)in.left();

    mimemail_t *mail = (mode & 0x80)
                           ? mime_parse2(msg, len, (int)maxsize, mode & 0x20 ? QAP_MSGTYPE_EMAIL : 1,
                                         mode & 0x08, mode & 0x10, boundary, (int)(maxsize & 0x3F))
                           : mime_parse(msg, len, (int)maxsize, flags, boundary);
    if (mail) {
        // the body keeps at most maxsize bytes, whatever converter filled it
        if (maxsize > 0 && mail->body && mail->body->len > maxsize) {
            fprintf(stderr, "body of %u bytes beyond maxsize %u\n", mail->body->len, maxsize);
            abort();
        }
        mime_findsmil(mail->parts);
        mime_findpart(mail->parts, "<img1>");
        mime_findpart(mail->parts, "pres.smil");
        mime_countnamedleafs(mail->parts);
        convert_parts(mail, mail->parts, mode, 0);
        write_parts(mail->parts, maxsize);
        rfc822_findheader(mail->headers, "subject");
        mimemail_free(mail);
    }

    // the header decoder on its own, over the whole text as one value
    vbuf_t v;
    vbuf_init0(&v);
    zorvfuzz::Copy header(msg, (size_t)len);
    mime_decodeheader(header.c_str(), &v);
    vbuf_freeptr(&v);
    return 0;
}
