/* Message entries: creation and release, the option accessors that route
 * each option key to its member, the user-data header or the open option
 * set, the option walk, the XML form, expiry and the entry lock.
 *
 * Every write function accepts a NULL entry and does nothing. Pointers
 * returned by the read functions belong to the entry and stay valid until
 * the key is changed or the entry freed. MESSAGELEN is computed from the
 * message text and is refused (with a warning) by every write. */
#ifndef ZORV_QUEUE_H
#define ZORV_QUEUE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "qap.h"
#include "queuetype.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* ---- neighbours --------------------------------------------------------- */

/* sendflags bits (see qe_hooks_t) */
#define QE_SEND_SUBUNIT 0x01          /* no message class; 8-bit data as scheme 4 */
#define QE_SEND_CDMA 0x02             /* 8-bit data as scheme 4 */
#define QE_SEND_DCS4_FOR_8BIT 0x04    /* 8-bit data as scheme 4 */
#define QE_SEND_SYSTEM_OPTIONS 0x08   /* the print carries the system options */
#define QE_SEND_CUSTOM_OPTIONS 0x10   /* the print carries SMPP and custom options */
#define QE_SEND_PRESERVESAR 0x20      /* a header is printed as a concatenation header */

/* A connector's coding-scheme settings (the dcsconf hook). */
typedef struct qe_dcsconf_t {
    int force_dcs;      /* the scheme of every entry, -1 for none */
    int force_dcs_text; /* the scheme of class-less text, -1 for none */
    /* the scheme of GSM (IA5) and of Latin-1 text where the protocol names
     * one, 0 elsewhere */
    int dcs_gsm7;
    int dcs_latin1;
} qe_dcsconf_t;

/* The modules an entry hands work to. Each module installs its own members
 * at start-up (qe_get_hooks, set them, qe_set_hooks), before other threads
 * handle entries; a missing one is skipped (the object it would release is
 * left alone). */
typedef struct qe_hooks_t {
    /* the message store's removal of an entry's stored copy; called only
     * for entries marked stored (QE_FLAGS_STORED) */
    void (*db_remove)(QE *qe, void *arg);
    /* gives up the entry's reference to its mail domain */
    void (*domain_release)(struct domaininfo_t *domain);
    /* takes an entry that leaves the sending path out of its connector's
     * queue bookkeeping (before a deferred free) */
    void (*queue_delete)(struct connectorthread_t *ct, QE *qe);
    /* settles a sent entry; the deferred finish passes operation 0, status
     * 0, no text and the all-acknowledged flag 0x1000000 */
    int (*after_send)(struct connectorthread_t *ct, QE *qe, int operation, int status,
                      const char *text, int flags);
    /* release the objects of other modules that an entry owns */
    void (*url_free)(struct url_t *url);
    void (*mms_free)(struct mms_t *mms);
    void (*entryinfo_free)(struct proxyentryinfo_t *info);
    /* a copy's own relay record and delivery-report proxy data (qe_duplicate);
     * without one a copy has none */
    struct proxyentryinfo_t *(*entryinfo_dup)(const struct proxyentryinfo_t *info);
    void *(*dlr_proxydata_dup)(const void *data);
    /* gives back what the delivery-report proxy data of an entry freed
     * before its answer still holds, and clears it; without one the data
     * is freed plainly */
    void (*dlr_proxydata_free)(QE *qe);
    /* a new entry received by an instance (the reception's entry); without
     * one a plain new entry */
    QE *(*createqe)(struct connectorchild_t *cc);
    /* the route decision for an entry from the connector it came from: the
     * target connector, or NULL for none */
    struct connector_t *(*route)(struct connector_t *from, QE *qe);
    /* queues the entry on the connector for its user, stored when saveit;
     * ownership passes */
    int (*add_to_user)(struct connector_t *connector, QE *qe, int saveit);
    /* the delivery-report request to send with the entry */
    int (*dlrvalue)(struct connectorchild_t *cc, QE *qe);

    /* What the coding scheme, the key-value print, the queue files and the
     * shut-down flush read of the connectors, installed by connector_init.
     * The connector passed may be NULL (an entry printed for no thread). */
    /* the instance a thread serves; without one none */
    struct connectorchild_t *(*thread_instance)(const struct connectorthread_t *ct);
    /* an instance's name for log lines and its connector; without them
     * none */
    const char *(*instance_name)(const struct connectorchild_t *cc);
    struct connector_t *(*instance_connector)(const struct connectorchild_t *cc);
    /* the QE_SEND_ bits of the connector's flags; without one 0 */
    int (*sendflags)(struct connector_t *connector);
    /* the connector's coding-scheme settings; without one the defaults of
     * qe_dcsconf_t */
    void (*dcsconf)(struct connector_t *connector, qe_dcsconf_t *conf);
    /* the keyword to send (a new string, zorv_free) and its length; without
     * one an empty keyword */
    char *(*keyword)(struct connector_t *connector, const QE *qe, int *len);
    /* TON and NPI of an outgoing source (source non-zero) or destination
     * address, -1 for none; without them -1 */
    int (*addr_ton)(struct connector_t *connector, const QE *qe, int source, const char *addr);
    int (*addr_npi)(struct connector_t *connector, const QE *qe, int source, const char *addr);
    /* the protocol identifier to send, defval for none; without one defval */
    int (*protocolid)(const struct connector_t *connector, const QE *qe, int defval);
    /* the validity period to send, INT_MIN for none; without one none */
    int (*validity)(struct connector_t *connector, const QE *qe);
    /* the charset of the entry's text; without one 0 */
    int (*charcode)(struct connector_t *connector, const QE *qe);
    /* the entry's text converted for sending on the instance into vbuf,
     * its charset into *dest_charcode; without one the text as it is, in
     * src_charcode */
    int (*format_message)(struct connectorchild_t *cc, QE *qe, int src_charcode,
                          int *dest_charcode, vbuf_t *vbuf);
    /* the configured connector of that name; without one none (an entry
     * of the queue file without its connector is routed from none) */
    struct connector_t *(*find_connector)(const char *name);
    /* empties (queue_clear) every queue of every connector that is not
     * closing, stored first with flush; without one nothing is emptied */
    void (*flush_queues)(int flush);
} qe_hooks_t;

/* Installs the hooks (copied); NULL clears them all. */
void qe_set_hooks(const qe_hooks_t *hooks);
void qe_get_hooks(qe_hooks_t *hooks);

/* ---- creation and release ------------------------------------------------ */

QE *qe_create_at2(time_t secs, int usecs);
QE *qe_create_at(time_t secs);
QE *qe_create_at_timeval(const struct timeval *tv);
/* held until the program clock's now */
QE *qe_create(void);

/* memory only: the stored copy and the mail-domain reference stay */
void qe_free0(QE *qe);
/* dounlink 1: the stored copy is removed first; the mail-domain reference
 * is always released */
void qe_free2(QE *qe, int dounlink);
void qe_free(QE *qe);
/* the message store's removal of the entry's stored copy */
void qe_unlink(QE *qe);

/* ---- identity -------------------------------------------------------------- */

const char *qe_id_s(const QE *qe);
int64_t qe_id_i(const QE *qe);
int qe_gettries(const QE *qe);

/* ---- reading ------------------------------------------------------------------ */

/* qe_get_message result bit: the text is the MESSAGE_NOT_PERSISTED option */
#define QE_MESSAGE_NOT_PERSISTED 0x1

/* The message text (NULL when none) into *text, its length into *len
 * (either may be NULL); returns the QE_MESSAGE_ flags. */
int qe_get_message(const QE *qe, const char **text, int *len);

const char *qe_option_get2(const QE *qe, int key, int *len);
const char *qe_option_get(const QE *qe, int key);
int qe_option_getint(const QE *qe, int key, int defval);
int64_t qe_option_getint64(const QE *qe, int key, int64_t defval);
time_t qe_option_gettime(const QE *qe, int key, time_t defval);
qap_type_t qe_option_gettype(const QE *qe, int key);
/* empties vbuf and copies the value's text into it */
void qe_option_to_vbuf(const QE *qe, int key, vbuf_t *vbuf);

/* ---- writing ---------------------------------------------------------------------- */

void qe_option_addint(QE *qe, int key, int value);
void qe_option_addint64(QE *qe, int key, int64_t value);
void qe_option_addtime(QE *qe, int key, time_t value);
void qe_option_add(QE *qe, int key, const char *text);
void qe_option_add2(QE *qe, int key, const char *bytes, int len);
/* the option belongs to the entry afterwards, whatever happens to it */
void qe_option_add0(QE *qe, qap_option_t *option);
/* CUSTOM_OPTION: one byte holding the name's length (at most 255), the
 * name, then the value */
void qe_option_add_custom(QE *qe, const char *name, int namelen, const char *value, int len);
/* the same named "0x%x" of key; nothing when len is 0 or less */
void qe_option_add_int_custom(QE *qe, int key, const char *value, int len);
/* The message text from hexadecimal text; returns the number of bytes, or
 * -1 (message unchanged) for text of odd length or with a non-hex digit. */
int qe_set_message_from_hex(QE *qe, const char *hex, int hexlen);
/* Parses a header (the CDMA form with cdma non-zero) from buf over the
 * entry's; *xlen (when given) receives the bytes it took. 0 when the entry
 * has a header afterwards, -1 when not. */
int qe_update_udh(QE *qe, const char *buf, int *xlen, int maxlen, int cdma);

void qe_option_replace(QE *qe, int key, const char *text);
void qe_option_replace2(QE *qe, int key, const char *bytes, int len);
void qe_option_replace0(QE *qe, qap_option_t *option);
void qe_option_replaceint(QE *qe, int key, int value);
void qe_option_replaceint64(QE *qe, int key, int64_t value);
void qe_option_replacetime(QE *qe, int key, time_t value);
/* an empty or NULL vbuf leaves the key unchanged */
void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *vbuf);

void qe_option_delete(QE *qe, int key);
/* removes every option a client may set */
void qe_delete_nonsystem(QE *qe);

/* ---- walking and copying --------------------------------------------------------------- */

typedef void (*qe_func_option_t)(qap_option_t *option, void *arg);

/* deleted 0: every present value; deleted 1: every absent one (marked
 * deleted). Values that are not options live only for the call. */
void qe_foreach_option2(QE *qe, qe_func_option_t func, void *arg, int deleted);
void qe_foreach_option(QE *qe, qe_func_option_t func, void *arg);
/* the live options of the open option set only */
void qe_foreach_oh_option(QE *qe, qe_func_option_t func, void *arg);
/* the live options of the open option set with the key, in order */
void qe_foreach_keyed_option(QE *qe, int key, qe_func_option_t func, void *arg);
/* appends a copy of every live value, members included */
void qe_copy_to_oh(QE *qe, qap_oh_t *oh);
/* Writes the entry as a <qe> element of the XML export. 0, or -1 when it
 * could not be written. */
int queue_printxml(FILE *fp, QE *qe);

/* ---- small helpers ---------------------------------------------------------------------- */

void qe_setmerging(QE *qe, int on);
int qe_ismerging(const QE *qe);
int qe_statusok(int status);
/* start time plus validity; 0 (never) without either */
time_t qe_expire_at(const QE *qe);
/* ENDSECS and ENDMSECS from the program clock */
void qe_addendtime(QE *qe);

/* ---- copy, coding scheme, key-value print ------------------------------------------------- */

/* A new entry owned by the caller that owns everything it will free: its
 * own options, header, lock and (through the duplicate functions) protocol
 * object, relay record and proxy data; no id, mail domain, MMS, URL,
 * preferred routes, store origin or part arrays. Either of the two may be
 * freed first. NULL for NULL. */
QE *qe_duplicate(const QE *qe);
/* The data coding scheme to send the entry with on the thread's instance
 * for a text of charset charcode; -1 without an entry. */
int qe_calculate_dcs(struct connectorthread_t *ct, const QE *qe, int charcode);
/* Sets MSGCLASS, CHARCODE, ORIGINAL_DCS and ORIGINAL_CHARCODE of a received
 * entry from its coding scheme; returns the charset (0 when it names none). */
int qe_parsedcs(QE *qe, int dcs);
/* The key-value text of the entry for the thread's instance into vbuf
 * (reset first): lines of a decimal key, a tab and the value, separated by
 * line feeds and ended by one. sourceaddr and destaddr are already
 * formatted for the connector (either may be NULL). A line feed or carriage
 * return inside a text value is written as a blank. The entry's option set
 * is left sorted by key. 0, or 11 when a text that was not empty came out
 * of its conversion as nothing: the entry is not to be sent. */
int qe_print(struct connectorthread_t *ct, QE *qe, vbuf_t *vbuf, const vbuf_t *sourceaddr,
              const vbuf_t *destaddr);
/* a line feed, the key, a tab and the value: for a non-empty text, and for
 * a value other than the default */
void qe_appendnotnull(vbuf_t *vbuf, int key, const char *text);
void qe_appendnotdefault(vbuf_t *vbuf, int key, int value, int defval);

/* ---- queue files and the shut-down flush ---------------------------------------------------- */

struct dirinfo_t;
/* Reads "queues.dat" of the base directory once and deletes it. */
void queues_load(void);
/* The entries of dirname/filename (filename alone without a directory)
 * queued; the file is deleted afterwards. The number queued, 0 when the
 * file does not open, -1 when its line matcher cannot be made. Hex values
 * of keys 5, 11, 14, 115, 116 and 171 that decode to more than 512 bytes
 * are refused (the line is skipped with a warning). */
int queues_loadfile(const char *dirname, const char *filename, struct dirinfo_t *dirinfo);
/* Routes the entry from its CONNECTOR and queues it (1), or orphans it
 * (0); ownership passes. */
int queues_insert(QE *qe);
/* Empties every queue of every connector that is not closing (stored first
 * with flush), then the orphans; runs once at shut-down. */
void queues_flush(int flush);
/* Extracts every entry of list and frees it keeping its stored copy,
 * stored first with flush. */
void queue_clear(struct connectorchild_t *cc, struct list_t *list, int flush);
/* queue_clear as a walk function over a trie of queues: arg points to a
 * queue_clear_arg_t. */
typedef struct queue_clear_arg_t {
    struct connectorchild_t *cc;
    int flush;
} queue_clear_arg_t;
void queue_clear_list(void *list, void *arg);

/* ---- lock ------------------------------------------------------------------------------------ */

void qe_lock(QE *qe);
/* Releases the lock, then runs the action left in op_after_unlock (reset
 * to QE_OP_NONE under the lock). With QE_OP_FREE the entry is gone. */
void qe_unlock(QE *qe, struct connectorthread_t *ct);

ZORV_END_DECLS

#endif
