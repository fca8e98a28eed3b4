/* The program clock, the time texts of the SMS-centre protocols, timevals,
 * the base and spool directories and small utilities of the programs.
 *
 * The program clock is the wall clock shifted by TIME_OFFSET, so that a
 * gateway can run on a host whose clock differs from the network's;
 * durations are measured on the monotonic clock instead. */
#ifndef ZORV_UTIL_H
#define ZORV_UTIL_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct dynconf3_t dynconf3_t;

/* calc_prototime flags */
#define PROTOTIME_RELATIVE 0x1    /* a period, not a point in time (SMPP) */
#define PROTOTIME_WITHSECONDS 0x2 /* UCP: DDMMYYhhmmss instead of DDMMYYhhmm */

/* The base directory, set once at start-up (zorvd and the tools that read
 * files): relative file names of the configuration resolve under it. */
extern char *zorvdir;
/* The spool directory, set once at start-up from spooldir_init (the daemon
 * owns the string): every store file, LevelDB directory and spool tree lies
 * below it. NULL until then. */
extern char *spooldir;

/* clock */
void set_time_offset(int offset);
time_t xgetsecs2(const char *name);
void xgettime2(time_t *secs, int *usecs);
void xgettime(time_t *secs, int *msecs);
time_t get_timing_secs(void);
void xpause(unsigned msecs);

/* protocol times; protocol numbers are those of the connectors (UCP 4,
 * CIMD2 6, SMPP 8, GSM 10; any other gives the plain format) */
int calc_prototime(vbuf_t *v, time_t secs, int protocol, const char *tz, int flags);
time_t calc_parsetime(const char *text, int protocol);
int gettimestamp(vbuf_t *v, time_t secs);
int gsm340_parsevp(int octet);
int gsm340_calcvp(int secs);

/* timevals */
void tv_assign2(struct timeval *tv, long secs, int usecs);
void tv_assign(struct timeval *tv, long secs, int msecs);
int tv_compare(const struct timeval *a, const struct timeval *b);
void tv_diff(const struct timeval *from, const struct timeval *to, struct timeval *diff);
void tv_add(struct timeval *tv, const struct timeval *extra);
int tv_parse(struct timeval *tv, const char *text);

/* directories */
char *zorvdir_init(void);
/* Creates the directory (mode 0700) when missing and proves that files can
 * be made in it: 0 usable, -1 cannot be created, -2 no file can be made in
 * it. Logs nothing, so the log service can use it under its lock. */
int zorv_prepare_dir(const char *path);
/* zorvdir when it is set, else what zorvdir_init would give */
const char *zorv_basedir(void);
char *spooldir_init(dynconf3_t *dc3);
int zorv_unlink(const char *path);

/* small utilities */
int calc_checksum(const char *bytes, int len);
int append_checksum(vbuf_t *v, int offset);
int unescape_url(char *text, int length);
void xpdudump(const char *label, const char *bytes, int len);
void fail_invalidoption(const char *progname, const char *option);
/* Prints "Option %s requires an argument.\n" and returns 1 when no argument
 * follows the option at index; 0 otherwise. The program's main ends with
 * status 1 on a non-zero result (library code does not exit). */
__attribute__((warn_unused_result)) int checkarg(const char *option, int index, int argc);
int stty_getwinsize(int *rows, int *cols);
void swap_2bytes(void *p);
void swap_4bytes(void *p);

/* The text that stands for a secret (password, pass phrase, key, token) in
 * anything printed: "***" for a non-empty secret, "" for an empty or NULL
 * one, so that a missing password can still be told from a set one. Every
 * place that prints an option set, a URL, a frame or a configuration line
 * masks through this. */
const char *zorv_mask_secret(const char *secret);

ZORV_END_DECLS

#endif
