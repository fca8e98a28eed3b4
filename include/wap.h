/* WSP value encoders (WAP-230) shared by the MMS and WBXML writers, the
 * small WBXML helpers, and the builder of a WSP push PDU that carries a
 * Service Indication or Service Loading. */
#ifndef ZORV_WAP_H
#define ZORV_WAP_H

#include <stdint.h>
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* WBXML global tokens */
#define WBXML_SWITCH_PAGE 0x00
#define WBXML_END 0x01
#define WBXML_STR_I 0x03
#define WBXML_OPAQUE 0xC3

/* WSP PDU type of a push */
#define WSP_PDU_PUSH 6

/* Push types of wapdata_t */
#define WAP_PUSHTYPE_SI 5
#define WAP_PUSHTYPE_SL 6
#define WAP_PUSHTYPE_MMS 39321

/* The input of the push builder. */
typedef struct wapdata_t {
    int id;          /* WSP transaction id */
    int pushtype;    /* 5 Service Indication, 6 Service Loading */
    int action;      /* WBXML action attribute token, -1 for none */
    int charset;     /* IANA MIBenum of the document */
    char *si_desc;   /* SI text; owned, may be NULL */
    char *si_created; /* ISO 8601 date; owned, may be NULL */
    char *si_expires; /* ISO 8601 date; owned, may be NULL */
    char *si_id;     /* owned, may be NULL */
    vbuf_t href;     /* the address the push points to */
} wapdata_t;

/* charset 4 (ISO-8859-1) */
wapdata_t *wapdata_create(void);
/* charset 106 (UTF-8) for the charset code 32, else as wapdata_create */
wapdata_t *wapdata_create2(int charcode);
void wapdata_free(wapdata_t *wapdata);

/* Value encoders; each appends to vbuf. */
void wap_encode_short_integer(vbuf_t *vbuf, unsigned int v);
void wap_encode_short_length(vbuf_t *vbuf, unsigned int v);
void wap_encode_long_integer(vbuf_t *vbuf, uint64_t v);
void wap_encode_uintvar_integer(vbuf_t *vbuf, uint32_t v);
void wap_encode_value_length(vbuf_t *vbuf, uint32_t v);
/* len < 0: up to the NUL */
void wap_encode_text_string(vbuf_t *vbuf, const char *s, int len);
void wap_encode_quoted_string(vbuf_t *vbuf, const char *s, int len);
void wap_encode_parameter_value_text_value(vbuf_t *vbuf, const char *s, int len);
void wap_encode_parameter_value_integer_value(vbuf_t *vbuf, uint64_t v);
void wap_encode_parameter_value_empty(vbuf_t *vbuf);
/* v most significant byte first in as few bytes as needed (at least one);
 * buf must hold 8 bytes; returns the count */
int wap_encode_multibyte(uint64_t v, unsigned char *buf);
/* Reads a uintvar and advances *ptr. A uintvar has at most five bytes: the
 * read stops after the fifth even when its continuation bit is set, so a
 * run of continuation bytes cannot walk on through memory. */
uint32_t wap_decode_varint(const unsigned char **ptr);

/* WBXML pieces */
void wap_append_inlinestr(vbuf_t *vbuf, const char *s);
void wap_addopaque(vbuf_t *vbuf, const char *text);
void wap_addopaque2(vbuf_t *vbuf, const char *data, int len);
void wap_appendhref(vbuf_t *vbuf, const char *href, int base);

/* Push builder */
void wsp_buildheader_push(vbuf_t *vbuf, int id, int contentType, const char *contentName,
                          int ctparamno, const unsigned char *ctparams, int headerno,
                          const unsigned char *headers);
void wap_builddata_push(vbuf_t *vbuf, int wapversion, int publicid, const wapdata_t *wapdata);
void wap_composepush(vbuf_t *vbuf, const wapdata_t *wapdata);

ZORV_END_DECLS

#endif
