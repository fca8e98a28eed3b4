/*
 * Splits the text of a message into options by walking a model, a string of keywords with one
 * separator character between them. Each known keyword takes the message text up to its separator,
 * while the message keyword takes all that is left and ends the walk. Keyword fields are also
 * gathered with the byte that ended them, so that the message option starts with them.
 */
#include "parse.h"

#include "charset.h"
#include "log.h"
#include "vbuf.h"

namespace {

bool is_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_cntrl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether the byte ends the field being scanned.
bool stops_field(unsigned char c, char sep, int charcode)
{
    if (c == (unsigned char)sep)
        return true;
    // In Latin-1 a control byte, line breaks included, ends a field whatever the separator is.
    if (charcode == CHARCODE_LATIN1)
        return is_cntrl(c) || (sep == ' ' && is_space(c));
    // Low byte values include letters in the GSM 7-bit alphabet, so besides the separator just the
    // line feed ends a field here.
    if (charcode == CHARCODE_GSM7)
        return sep == ' ' && c == '\n';
    return false;
}

} // namespace

extern "C" {

const char *parse_getkeyword(const char *model, char *kw, char *sep)
{
    int n = 0;
    const char *p = model;
    while (is_alnum((unsigned char)*p)) {
        // Characters past the limit are dropped but still read, so that the separator behind an
        // overlong keyword is found.
        if (n < PARSE_KEYWORD_MAX)
            kw[n++] = *p;
        p++;
    }
    kw[n] = '\0';
    *sep = *p;
    if (*p == '\0')
        return nullptr;
    return p + 1;
}

void parse_message(qap_oh_t *oh, const char *model, const char *message, int len, int kwmaxlen,
                   int charcode)
{
    if (!oh || !model || !message || len < 0)
        return;
    char kwbuf[1024], scratchbuf[1024];
    vbuf_t collected, scratch;
    vbuf_initbuf(&collected, kwbuf, sizeof kwbuf);
    vbuf_initbuf(&scratch, scratchbuf, sizeof scratchbuf);
    int p = 0;
    const char *m = model;
    for (;;) {
        char kw[PARSE_KEYWORD_BUFSIZE];
        char sep = 0;
        const char *next = parse_getkeyword(m, kw, &sep);
        xlog(XLOG_DEBUG, "parse_message: keyword=`%s'\n", kw);
        const qap_kwh_t *kwh = kw[0] ? qap_getkwh(kw) : nullptr;
        if (kwh && kwh->key == QAP_OPTION_MESSAGE) {
            if (p < len) {
                xlog(XLOG_DEBUG, "parse_message: message=<%.*s> len=%d\n", len - p, message + p,
                     len - p);
                // With space separators, "ab cd ef" and one keyword field before this one, "ab "
                // is collected, p is 3 and the message is "ab cd ef". With kwmaxlen 1 it is "a cd
                // ef", as p still passes the whole field.
                vbuf_append2(&collected, message + p, len - p);
                qap_option_add2(oh, QAP_OPTION_MESSAGE, vbuf_tostring(&collected),
                                vbuf_length(&collected));
            }
            break;
        }
        // An unknown or empty keyword uses up no message text.
        if (kwh) {
            int q = p;
            bool stopped = false;
            while (q < len) {
                if (stops_field((unsigned char)message[q], sep, charcode)) {
                    stopped = true;
                    break;
                }
                q++;
            }
            int vlen = q - p;
            if (kwh->key == QAP_OPTION_KEYWORD) {
                if (kwmaxlen >= 0 && vlen > kwmaxlen)
                    vlen = kwmaxlen;
                qap_option_add2(oh, QAP_OPTION_KEYWORD, message + p, vlen);
                vbuf_append2(&collected, message + p, vlen);
                if (stopped)
                    vbuf_appendbyte(&collected, message[q]);
                xlog(XLOG_DEBUG, "%s: kw=<%.*s> kwmaxlen=%d\n", "parse_message", vlen, message + p,
                     kwmaxlen);
            } else if (kwh->key != QAP_OPTION_ORIGIN) {
                vbuf_init(&scratch);
                xstrcharset2(message + p, vlen, charcode, CHARCODE_LATIN1, &scratch);
                qap_option_add2(oh, kwh->key, vbuf_tostring(&scratch), vbuf_length(&scratch));
            }
            // Steps over the stopping byte, also for an origin field, which is read but not
            // stored.
            p = stopped ? q + 1 : q;
        }
        if (!next)
            break;
        m = next;
    }
    vbuf_freeptr(&collected);
    vbuf_freeptr(&scratch);
}

} // extern "C"
