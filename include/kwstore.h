/* The keyword store: for each message sent on, the cross reference between
 * the id the client was given (its MESSAGEIDIN, the keyword), the gateway's
 * message id and the id the SMS centre gave it, kept under the addresses
 * the message was received with, so that a client's later enquiry,
 * cancellation or modification can be answered from the queues or
 * forwarded to the SMS centre.
 *
 * This module builds and interprets the entries; the back end chosen at
 * start-up (kwstore-db.h) stores them as one record of packed entries per
 * key.
 *
 * Threads: add, get, query and remove run on any connector thread (the
 * back ends serialise their store access); init, refresh and shut-down on
 * the main thread. The module has no lock of its own. */
#ifndef ZORV_KWSTORE_H
#define ZORV_KWSTORE_H

#include "kwstoretype.h"
#include "pbuf.h"
#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct connector_t;
typedef struct dynconf3_t dynconf3_t;

/* the store key: source_in "-" dest_in with use_source, else dest_in alone
 * (key is reset first) */
void kwstore_build_key(vbuf_t *key, const char *source_in, const char *dest_in, int use_source);
/* 0 when the message came in on a CIMD2 connector (whose enquiries name no
 * source address), else 1. Without kw_out the connector given is the
 * receiving one; with kw_out the message's CONNECTOR option names it. */
int kwstore_use_source(struct connector_t *connector, QE *qe, const char *kw_out);

/* open, close and reconfigure the store through its back end; the refresh
 * also takes KWSTORE_EXPIRES and KWSTORE_MAXENTRIES */
int kwstore_init(void);
void kwstore_shutdown(void);
void kwstore_refresh(dynconf3_t *snapshot);

/* Records a message: a new entry (cc the receiving instance, no out
 * values), or with remoteid the SMS centre's id and the addresses as sent
 * (cc NULL), replacing the entry of the message's keyword. -1 when the
 * message lacks the received addresses, an earlier recording of it failed
 * (QE_FLAG_KWSTORED) or the back end refused it; a refusal marks the
 * message so that later recordings are skipped. */
int kwstore_add(struct connectorchild_t *cc, QE *qe, const char *source, const char *destination,
                const char *remoteid);
/* The entries (kwentry_t copies, freed with the list) under the key of the
 * addresses, only those of keyword kw_in when it is given; NULL when none,
 * without destination, or without source when the session's connector
 * keys by source. */
pbuf_t *kwstore_get(struct connectorchild_t *cc, const char *source_in, const char *dest_in,
                    const char *kw_in);
/* For enquiries and cancellations: the keywords (owned texts, freed with
 * the list) of the matching messages still held here, NULL when none;
 * entries already forwarded to an SMS centre go, when forwarded is given,
 * to *forwarded as message references (dlr_messageinfo_t, created on
 * demand, freed with the list). With deleteit the held messages are
 * deleted, those the session's user may delete only (any with the
 * permission to delete any message). */
pbuf_t *kwstore_query(struct connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *kw, pbuf_t **forwarded, int deleteit);
/* removes the entries of keyword kw_in under the key of the addresses */
void kwstore_remove(struct connector_t *connector, const char *source_in, const char *dest_in,
                    const char *kw_in);
/* One operation (kwstore_process_op_t) on the entry list of key in the
 * back end's store handle db: with kw_in the entries of that keyword are
 * removed, copied to *kwentries_found (created on demand) or replaced by
 * kwentry_in; without it a removal empties the key and a get copies every
 * entry. 1 when an entry with kw_in was met, else 0. */
int kwstore_process_record(void *db, int cmd, const char *key, const char *kw_in,
                           kwentry_t *kwentry_in, pbuf_t **kwentries_found);

ZORV_END_DECLS

#endif
