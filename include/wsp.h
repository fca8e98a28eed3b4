/* WBXML token tables, the reader of SI, SL, provisioning and
 * browser-settings XML documents, their WBXML compiler, and the writer of
 * the WSP push PDU that carries them. */
#ifndef ZORV_WSP_H
#define ZORV_WSP_H

#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* Well-known WSP content types */
typedef enum wsp_ct_t {
    WSP_CT_ANY = 0,
    WSP_CT_TEXT_HTML = 2,
    WSP_CT_TEXT_PLAIN = 3,
    WSP_CT_MULTIPART_MIXED = 12,
    WSP_CT_IMAGE_GIF = 29,
    WSP_CT_IMAGE_JPG = 30,
    WSP_CT_IMAGE_TIFF = 31,
    WSP_CT_IMAGE_PNG = 32,
    WSP_CT_APPL_XML = 39,
    WSP_CT_TEXT_XML = 40,
    WSP_CT_TEXT_SI = 45,
    WSP_CT_APPL_SIC = 46,
    WSP_CT_TEXT_SL = 47,
    WSP_CT_APPL_SLC = 48,
    WSP_CT_APPL_MULTIPART_RELATED = 51,
    WSP_CT_APPL_WAP_WBXML = 54,
    WSP_CT_APPL_MMS = 62,
    WSP_LAST,
    /* content types registered beyond 127 travel as long integers; this
     * keeps every number a peer can send a value of the type */
    WSP_CT_NUMBER_MAX = 0x7FFFFFFF
} wsp_ct_t;

/* the number that stands for the browser-settings content type */
#define WSP_CT_BROWSER_SETTINGS 1
#define WSP_BROWSER_SETTINGS_TYPE "application/x-wap-prov.browser-settings"

/* The user PIN that keys the MAC of connectivity documents, when no
 * setting gives another (general key WAP_PROV_USERPIN). */
#define WSP_DEFAULT_USERPIN "1234"

typedef struct node_t {
    vbuf_t name;         /* empty for a text node */
    pbuf_t *attributes; /* attribute_t, owning; NULL when none */
    pbuf_t *children;   /* node_t, owning; NULL when none */
    vbuf_t body;         /* the text of a text node */
} node_t;

typedef struct attribute_t {
    vbuf_t name;
    vbuf_t value;
} attribute_t;

/* token: the token byte in bits 0-7, the code page in bits 16 and up */
typedef struct wbxml_token_t {
    int token;
    vbuf_t name; /* tag name, or the text of an attribute value token */
} wbxml_token_t;

#define WBXML_ATTR_OPAQUE 0x1 /* the value is a date written as OPAQUE */

typedef struct wbxml_attribute_token_t {
    int token;
    int flags;
    vbuf_t name;   /* attribute name */
    vbuf_t prefix; /* the start of the value the token stands for; empty for a plain start */
} wbxml_attribute_token_t;

typedef struct wbxml_symboltable_t {
    int publicid;      /* WBXML public id number */
    vbuf_t name;       /* public identifier, or the content type of the browser settings */
    pbuf_t *tagnames;   /* wbxml_token_t */
    pbuf_t *attributes; /* wbxml_attribute_token_t */
    pbuf_t *values;     /* wbxml_token_t */
} wbxml_symboltable_t;

typedef struct wsp_t {
    unsigned char transactionid;
    unsigned char pdutype;
    wsp_ct_t wellknown_contenttype;
    vbuf_t contenttype;        /* the content type text */
    vbuf_t contenttype_params; /* encoded parameters */
    vbuf_t headers;            /* encoded WSP headers */
    vbuf_t publicid;           /* public identifier text */
    int publicid_token;        /* public id number to write instead of the table's; 0 none */
    int charset;
    node_t *tree; /* owned */
} wsp_t;

typedef struct wsp_parseinfo_t {
    int charset;
    int tagspace;    /* current tag code page */
    int attribspace; /* current attribute code page */
    wsp_t *wsp;
    const wbxml_symboltable_t *table;
    vbuf_t *stringtable;
} wsp_parseinfo_t;

node_t *node_create(const char *name);
void node_free(void *node);
void node_addattribute(node_t *node, const char *name, const char *value);
void node_addchild(node_t *node, node_t *child);
attribute_t *attribute_create(const char *name, const char *value);
void attribute_free(void *attribute);

/* Token tables: built before the connector threads start, freed after they
 * stopped; read without locking in between. */
void wsp_init(void);
void wsp_shutdown(void);
/* The user PIN of the connectivity MAC (setting WAP_PROV_USERPIN, default
 * WSP_DEFAULT_USERPIN). NULL or empty restores the default. May be called
 * while documents are compiled. */
void wsp_set_userpin(const char *pin);

wsp_t *wsp_create(void);
void wsp_free(wsp_t *wsp);
/* NULL when the XML does not parse or has no root element. */
wsp_t *wsp_parsexml(const vbuf_t *xml);
void wsp_compile(wsp_t *wsp, vbuf_t *out);
void wbxml_compile(wsp_t *wsp, vbuf_t *out);
const wbxml_symboltable_t *wbxml_findtable(const char *name);
const char *wap_publicid_find(int id);
const char *wsp_getcontenttype(int ct);

/* Reads a WSP push PDU with a WBXML body back into a new wsp_t (freed by
 * the caller with wsp_free). The PDU is outside data: anything malformed,
 * cut short or beyond the reader (entities, processing instructions,
 * extensions, string-table references in the body, elements nested deeper
 * than 256) gives NULL and a WARNING, never part of a tree. Texts keep the
 * document's bytes; OPAQUE data becomes two digits per byte; charset is 0
 * for a WBXML 1.0 document, which names none. */
wsp_t *wsp_parse(const vbuf_t *pdu);
/* Appends the tree as an XML document: the XML declaration, a document
 * type line, then the elements. Texts of an ISO-8859-1 (charset 4)
 * document are written as character references; other texts are taken as
 * UTF-8. Nothing for a missing tree. */
void wsp_dump(const wsp_t *wsp, vbuf_t *out);

ZORV_END_DECLS

#endif
