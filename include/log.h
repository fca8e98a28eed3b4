/* Logging: a flags word carries the level (bits 0-3) and the facility
 * (bits 4-7); the facility chooses the file, the level decides whether the
 * message is written. */
#ifndef ZORV_LOG_H
#define ZORV_LOG_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

#define XLOG_FATAL 0
#define XLOG_CRITICAL 1
#define XLOG_ERROR 2
#define XLOG_WARNING 3
#define XLOG_INFO 4
#define XLOG_DEBUG 5
#define XLOG_DEBUG2 6
#define XLOG_LEVELMASK 0x0F

#define LOGFAC_GENERAL 0x00
#define LOGFAC_CONNECTOR 0x10
#define LOGFAC_VRP 0x20
#define LOGFAC_ORPHANS 0x30
#define LOGFAC_PLUGIN 0x40
#define LOGFAC_PDU 0x50
#define LOGFAC_DLR 0x60
#define LOGFAC_PROFILING 0x70
#define LOGFAC_SAT 0x80
#define LOGFAC_DB 0x90
#define LOGFAC_SERVICE 0xA0
#define LOGFAC_CORVANE 0xB0
#define LOGFAC_GROUP 0xC0
#define LOGFAC_MASK 0xF0

typedef struct rotate_params_t rotate_params_t;

/* 1: write the message; anything else: drop it */
typedef int (*xlog_callback_t)(const void *obj, int flags);

extern int xloglevel;
extern int cc_loglevel;
extern int dlr_loglevel;
extern int sat_loglevel;

void xlog(int flags, const char *fmt, ...) ZORV_PRINTF(2, 3);
void xlog_cb(xlog_callback_t callback, const void *obj, const rotate_params_t *rotate_params,
             int flags, const char *fmt, ...) ZORV_PRINTF(5, 6);

ZORV_END_DECLS

#endif
