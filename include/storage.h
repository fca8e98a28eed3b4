/* The record codec: the one binary form of every value kept in a Tokyo
 * Cabinet file or a LevelDB database (message entries, delivery-report
 * records, reply-address bindings, keyword sessions, route-log info,
 * connector states, keyword-store entry lists). Files of earlier
 * installations hold exactly these bytes.
 *
 * A value is a sequence of fields, each introduced by a field key (one
 * byte for keys 0 to 254; 0xFF and the key as 4 bytes big-endian for 255
 * and above), after a fixed header for some kinds. Numbers and the lengths
 * of long texts are little-endian, the lengths of short texts (at most
 * 65,535 bytes) big-endian. Empty texts are never written.
 *
 * Writers append to the caller's vbuf_t and never clear it; they allocate
 * nothing of their own, so a record packed into a buffer with inline
 * storage of its size needs no heap. Readers take a byte range and never
 * read outside it: every length is checked against the end of the record
 * before any byte of the value is used. The functions are pure (no shared
 * state, no lock) and may be called from any thread.
 *
 * The code maps are declared in tcdriver.h (included here for the callers
 * that find them through this header). */
#ifndef ZORV_STORAGE_H
#define ZORV_STORAGE_H

#include "dlrtype.h"
#include "kwsession.h"
#include "kwstoretype.h"
#include "pbuf.h"
#include "qeinfo.h"
#include "queuetypedefs.h"
#include "sat.h"
#include "tcdriver.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorstate_t;

/* the back end of a kind of stored data (BACKEND_ keys) */
typedef enum backend_t {
    BACKEND_NONE = 0,
    BACKEND_MYSQL = 1,
    BACKEND_FILE = 2,
    BACKEND_TC = 3,
    BACKEND_LEVELDB = 4,
    BACKEND_SERVICE = 5,
} backend_t;

/* the longest text a short text field holds; a longer one is cut to it
 * with a WARNING naming the field key */
#define STORAGE_SHORTTEXT_MAX 65535

/* header sizes of the kinds that have one */
#define STORAGE_DLR_HEADER 48
#define STORAGE_SAT_HEADER 12
#define STORAGE_KWSESSION_HEADER 16

/* delivery-report record field keys */
enum {
    DC_SOURCEADDR = 0,
    DC_SOURCEADDRIN = 1,
    DC_DESTADDR = 2,
    DC_DESTADDRIN = 3,
    DC_KEYWORD = 4,
    DC_KEYWORDIN = 5,
    DC_CONNECTORNAME = 6,
    DC_ROUTE = 7,
    DC_XUSERNAME = 8,
    DC_DLRADDRESS = 9,
    DC_DLRPID = 10,
    DC_SOURCEADDRTON = 11,
    DC_SOURCEADDRNPI = 12,
    DC_DESTADDRTON = 13,
    DC_DESTADDRNPI = 14,
    DC_DELAY_SECS = 15,
    DC_DELAY_USECS = 16,
    DC_PART = 17,
    DC_OPTION = 18,
    DC_REMOTEIP = 19,
    /* who accepted the message on the next hop: written after every field
     * above, so that a reader that stops at key 19 has read the rest */
    DC_ACCEPTED_CONNECTOR = 20,
    DC_ACCEPTED_ACCOUNT = 21,
    DC_ACCEPTED_VIA = 22,
};

/* reply-address binding field keys */
enum {
    SAT_KEY_DESTADDR = 0,
    SAT_KEY_DESTFULLNAME = 1,
    SAT_KEY_MESSAGEID = 2,
    SAT_KEY_ORIGDESTADDR = 3,
    SAT_KEY_ORIGMESSAGE = 4,
    SAT_KEY_POOLNAME = 5,
    SAT_KEY_REFERENCE = 6,
    SAT_KEY_REFERENCES = 7,
    SAT_KEY_ROUTE = 8,
    SAT_KEY_SAT_SOURCEADDR = 9,
    SAT_KEY_SOURCEADDR = 10,
    SAT_KEY_SOURCEFULLNAME = 11,
    SAT_KEY_SUBJECT = 12,
    SAT_KEY_USERNAME = 13,
};

/* keyword-session field keys */
enum {
    KWS_KEY_DESTADDR = 0,
    KWS_KEY_OPTION = 1,
    KWS_KEY_SOURCEADDR = 2,
    KWS_KEY_TARGET = 3,
    KWS_KEY_USERNAME = 4,
};

/* connector-state field key */
#define CSKEY_FLAGS 0

/* Message entry: appends the reserved word (4 zero bytes) and one option
 * field per live option of the entry in the order of its option walk,
 * without ID (1) and MESSAGE_NOT_PERSISTED (212). The caller writes the
 * queue's connector name and a 0x00 before it. */
void storage_pack_qe(vbuf_t *buf, QE *qe);
/* Reads option fields (the bytes after the reserved word) onto the entry:
 * a stored MESSAGEIDIN replaces the entry's. 0, or -1 at the first field
 * that cannot be decoded (options set before it stay; the caller discards
 * the entry). */
int qe_unpack_options(QE *qe, const char *bytes, int length);

/* Delivery-report record: a 48-byte header, then its fields. */
void storage_pack_dlr(vbuf_t *buf, const dlr_t *dlr);
/* Into a record made by dlr_create. A field key above 22 ends the reading
 * with success. 0, or -1 for a short header, an unreadable key or a value
 * that runs past the end. */
int storage_unpack_dlr(dlr_t *dlr, const char *bytes, int length);

/* Reply-address binding: a 12-byte header, then its texts; destkey is the
 * destination key of the entry's list, poolname the pool's name. */
void storage_pack_sat(vbuf_t *buf, const satentry_t *entry, const char *destkey,
                      const char *poolname);
/* A new entry (the caller frees it) with poolname and destkey (either may
 * be NULL) given the stored pool name and destination key, or NULL for a
 * value of 11 bytes or less and for a corrupt one (logged at WARNING). */
satentry_t *storage_unpack_sat(const char *bytes, int length, vbuf_t *poolname, vbuf_t *destkey);

/* Keyword session: a 16-byte header, the addresses, the user name, one
 * field per connector of the target and one per target option. */
void storage_pack_kwsession(vbuf_t *buf, const kwsession_t *session);
/* A new session with a new target, or NULL for a value of 15 bytes or less
 * and for a field whose value cannot be read. Connectors are added by name
 * with rle_addout. */
kwsession_t *storage_unpack_kwsession(const char *bytes, int length);

/* Route-log info: STARTSECS, STATUS and USERNAME fields; NULL writes
 * nothing. */
void storage_pack_qeinfo(vbuf_t *buf, const qeinfo_t *qeinfo);
/* 0, or -1 for a NULL record or an unreadable key or value */
int storage_unpack_qeinfo(qeinfo_t *qeinfo, const char *bytes, int length);

/* appends the packed state: nothing when its flags are 0, else one integer
 * field with field key 0 */
void storage_pack_connectorstate(vbuf_t *text, const struct connectorstate_t *state);
/* reads that field into the flags; 0, or -1 for a malformed record */
int storage_unpack_connectorstate(const char *text, int length, struct connectorstate_t *state);

/* Keyword-store entry: appends one entry of an entry list (its texts, the
 * DLR request and the sending time as decimal texts, and the terminating
 * field). */
void storage_pack_kwentry(vbuf_t *buf, const kwentry_t *entry);
/* The complete entries of a list, each carrying a copy of key, in writing
 * order (a new pbuf_t whose elements kwentry_free releases); an entry not
 * closed by its terminator is left out. NULL for length 0. */
pbuf_t *storage_unpack_kwstore_entries(const char *bytes, int length, const char *key);

ZORV_END_DECLS

#endif
