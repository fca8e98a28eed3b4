/* The control segment: a System V shared-memory segment of SHM_SIZE bytes
 * through which zorvd --stop, --refresh and --reload talk to the running
 * daemon. Its layout is an interface between programs:
 *
 * - byte 0, the status: ZORVD_STATUS_NEW in a new segment, RUNNING once
 *   the daemon serves, STOP, REFRESH (connectors closed and rebuilt) or
 *   RELOAD (connectors stay open) as requested by a client or SIGTERM;
 * - byte 1, the result of the last refresh served through the segment:
 *   ZORVD_REFRESH_APPLIED or ZORVD_REFRESH_REFUSED, written before byte 0
 *   returns to RUNNING; a refresh client writes ZORVD_REFRESH_PENDING
 *   before its request, so that it never reads an older result;
 * - bytes 2 to 999, the notice of the last refresh served through the
 *   segment: a text of whole lines ended by a NUL (empty when there is
 *   nothing to tell), which the client prints below its verdict; written
 *   before byte 1, and emptied by a refresh client with its
 *   ZORVD_REFRESH_PENDING.
 *
 * Both bytes are read and written atomically, also by other processes and
 * by a signal handler. The daemon moves byte 0 back to RUNNING only by
 * compare-and-set from the value it served, so that a stop written
 * meanwhile is kept for its next look.
 *
 * shm_create, shm_detach and shm_destroy run on the main thread. */
#ifndef ZORV_SHM_H
#define ZORV_SHM_H

#include <stddef.h>

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* the key of SHMKEY 0 */
#define SHM_DEFAULT_KEY ((int)0x98548131u)
#define SHM_SIZE 1000

enum {
    ZORVD_STATUS_NEW = 0,
    ZORVD_STATUS_RUNNING = 1,
    ZORVD_STATUS_STOP = 2,
    ZORVD_STATUS_REFRESH = 3,
    ZORVD_STATUS_RELOAD = 4,
};

enum {
    ZORVD_REFRESH_APPLIED = 0,
    ZORVD_REFRESH_REFUSED = 1,
    ZORVD_REFRESH_PENDING = 2,
};

/* The daemon's attached segment; NULL in every mode but the server's. */
extern char *shmptr;

/* Gets the segment of the key (0: SHM_DEFAULT_KEY) with mode 0600, created
 * when missing with createflag, and attaches it; the segment's owner
 * becomes the caller's real user and group. With createflag a segment
 * that another process still has attached is refused. NULL on failure
 * (logged). */
char *shm_create(int key, size_t size, int createflag);
/* detaches ptr (a failure is logged); 0 */
int shm_detach(char *ptr);
/* Removes the segment of the last shm_create, detaching shmptr first: 0
 * when there is none, else the result of the removal. */
int shm_destroy(void);

/* byte 0 at ptr; 0 for NULL */
int zorvd_status_get(const char *ptr);
/* stores status in byte 0; nothing for NULL */
void zorvd_status_set(char *ptr, int status);
/* Stores desired in byte 0 when it holds expected: 1 when it did, 0 when
 * the byte held something else (or ptr is NULL). */
int zorvd_status_cas(char *ptr, int expected, int desired);
/* byte 1 (ZORVD_REFRESH_); ZORVD_REFRESH_PENDING for NULL */
int zorvd_refresh_result_get(const char *ptr);
void zorvd_refresh_result_set(char *ptr, int result);
/* The notice in bytes 2 to SHM_SIZE-1 (NULL text: empty). A text that does
 * not fit keeps its first whole lines and ends with the line
 * ZORVD_NOTICE_CUT. Nothing for a NULL ptr. */
void zorvd_refresh_notice_set(char *ptr, const char *text);
/* Copies the notice into buf (size bytes, NUL-terminated, cut to fit);
 * returns its length. "" for a NULL ptr. */
size_t zorvd_refresh_notice_get(const char *ptr, char *buf, size_t size);
#define ZORVD_NOTICE_CUT "(more in the general log)\n"

ZORV_END_DECLS

#endif
