// The pieces of the codecs' PDU-log lines (see pdudump.h).
#include "pdudump.h"

#include "connector.h"
#include "connectorlog-internal.h"
#include "connectorutil.h"
#include "log.h"
#include "qap.h"
#include "util.h"

extern "C" {

// Writes a blank, the name and a colon, and returns 1 when the codec has no name for the key, 0
// otherwise. Key 300 without a name comes out as " ?300:". The functions below use the result to
// switch the value that follows to hexadecimal.
int pdudump_name(vbuf_t *out, const pdudump_codec_t *codec, int key)
{
    vbuf_appendbyte(out, ' ');
    const char *name = codec->fieldname(key);
    if (name) {
        vbuf_append(out, name);
    } else {
        vbuf_appendbyte(out, '?');
        vbuf_appendint(out, key);
    }
    vbuf_appendbyte(out, ':');
    return name == nullptr;
}

void pdudump_value(vbuf_t *out, const pdudump_codec_t *codec, int key, const char *p, int len,
                   int hex)
{
    // only whether a secret is set is shown, never the secret itself
    if (codec->is_secret(key))
        vbuf_append(out, zorv_mask_secret(len > 0 ? "set" : nullptr));
    else if (hex)
        vbuf_appendhex2(out, p, len);
    else
        vbuf_append2(out, p, len);
}

void pdudump_int(vbuf_t *out, const pdudump_codec_t *codec, int value, int key, int minimum)
{
    // minimum is the largest value left out: with 0, a value of 0 is dropped and 1 is written;
    // with -1, 0 is written too.
    if (!out || value <= minimum)
        return;
    pdudump_name(out, codec, key);
    vbuf_appendint(out, value);
}

int pdudump_text(vbuf_t *out, const pdudump_codec_t *codec, const vbuf_t *value, int key, int hex)
{
    if (!out || !value || value->len == 0)
        return 0;
    // a value whose key has no name may be anything: hexadecimal keeps the
    // line one line
    int unnamed = pdudump_name(out, codec, key);
    pdudump_value(out, codec, key, value->ptr, (int)value->len, unnamed || hex);
    return 1;
}

// binaryfields is a list of keys ended by -1, or null for none.
void pdudump_options(vbuf_t *out, const pdudump_codec_t *codec, const qap_oh_t *oh,
                     const int *binaryfields, int drop_nul)
{
    if (!out || !oh)
        return;
    for (int i = 0; i < oh->noptions; i++) {
        const qap_option_t *o = oh->options[i];
        if (!o || o->key <= 0 || qap_option_isdeleted(o))
            continue;
        int hex = pdudump_name(out, codec, o->key);
        // An unnamed key is already hexadecimal and skips the search; otherwise the loop stops at
        // the first hit.
        for (const int *b = binaryfields; !hex && b && *b != -1; b++)
            hex = *b == o->key;
        pdudump_value(out, codec, o->key, o->vbuf.ptr, (int)o->vbuf.len, hex);
        if (drop_nul)
            vbuf_chop(out, '\0');
    }
}

// The two bits of where are tested separately, so one PDU can go to both places. The file line
// leaves out trn and status, and the database call gets no head.
void pdudump_write(connectorchild_t *cc, int where, int incoming, int trn, int status,
                   const vbuf_t *op, const vbuf_t *head, const vbuf_t *fields)
{
    if (where & LOGPDU_FILE) {
        const connconf_t *conf = connector_conf(cc->connector);
        xlog_cb3(cc_logcb, cc, cc->connector->name, conf ? &conf->rotate_params : nullptr,
                 LOGFAC_PDU | XLOG_INFO, "%s %s op:%s %s%s%s\n", cc_name(cc),
                 incoming ? "Read" : "Write", vbuf_notnull(op), vbuf_notnull(head),
                 fields && fields->len > 0 ? " " : "", vbuf_notnull(fields));
    }
    if (where & LOGPDU_DB)
        connector_logpdu_db(cc, incoming, trn, status, op, fields);
}

} // extern "C"
