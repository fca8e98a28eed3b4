/* The batch of one read: the stores' writes of every request a reader
 * took from one read of its connection, committed together, and what may
 * happen only once they are in the stores (the answers, the entries
 * joining their queues), done after the commit in the order it was asked.
 *
 * A reader thread opens its batch (readbatch_open) and makes it current
 * only while it processes requests (readbatch_resume / readbatch_pause);
 * readbatch_commit writes what the batch holds before the reader answers
 * or waits for anything. Code that may run on such a thread asks
 * readbatch_current(): NULL means no batch, and the write is made at once
 * as anywhere else.
 *
 * A store joins a batch: with readbatch_join it names a commit function,
 * called once at the batch's commit (in the order the stores joined, the
 * batch no longer current, so that its writes are made at once), which
 * writes everything the store gathered for this batch on the calling
 * thread and returns 0, or -1 when the write failed (nothing of it is
 * stored). readbatch_joined tells a store whether it joined the current
 * batch already. readbatch_after queues an action run after the commit:
 * committed is 1 when every store's write succeeded, else 0 (the action
 * then releases what it holds: nothing it stands for was stored).
 *
 * A read's answers are not held across a wait: the session thread's wait
 * hook commits the batch while it is current and holds anything
 * (zorv::ReadGroup, connectorserve.h), in the middle of a request, never
 * inside the batch's own commit (the batch is not current there). A
 * commit made so that fails is remembered (readbatch_fail): the rest of
 * the read fails with it at the next readbatch_commit, which returns -1,
 * so that the session ends as after any failed commit.
 *
 * Everything here is of the calling thread: no lock, no other thread
 * sees a batch. */
#ifndef ZORV_READBATCH_H
#define ZORV_READBATCH_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct readbatch_t readbatch_t;
typedef int (*readbatch_commit_t)(void *arg);
typedef void (*readbatch_after_t)(void *a, void *b, int committed);
typedef void (*readbatch_drop_t)(void *arg);

/* the calling thread's batch while it processes requests, else NULL */
readbatch_t *readbatch_current(void);
/* opens the calling thread's batch, not yet current (an open one stays) */
void readbatch_open(void);
void readbatch_resume(void);
void readbatch_pause(void);
/* whether the open batch holds anything to commit or do */
int readbatch_pending(void);
/* Commits the open batch: every joined store's commit, phase by phase,
 * then every action; the batch stays open, empty. Once a phase's write
 * failed, the later phases are not committed (each of their joins that
 * named a drop function has it called instead): what they stand for
 * (the messages of the read, the report records they finish) must stay
 * as it was before the read. 0, or -1 when a store's write failed or the
 * read failed before (readbatch_fail; the actions were told so). 0 without
 * an open batch. */
int readbatch_commit(void);
/* commits what the batch holds and closes it */
int readbatch_close(void);
/* The open read failed part of the way (a commit made before a wait, or
 * the answers it handed on then): the next readbatch_commit tells its
 * actions they failed and returns -1. */
void readbatch_fail(void);
/* 1 while the open read has failed and no commit has reported it */
int readbatch_failed(void);
/* milliseconds since the oldest action the open batch holds was queued,
 * or -1 when it holds none */
long readbatch_held_ms(void);
/* commit(arg) at the batch's commit, once per join */
void readbatch_join(readbatch_t *batch, readbatch_commit_t commit, void *arg);
/* The same, committed before (early) or after (late) every store joined
 * with readbatch_join, as the report records need: a record learns its
 * next hop's id before the message it stands for is ended, and goes only
 * once the report it made is stored. */
void readbatch_join_early(readbatch_t *batch, readbatch_commit_t commit, void *arg);
void readbatch_join_late(readbatch_t *batch, readbatch_commit_t commit, void *arg);
/* What the store joined with commit and arg does with what it gathered
 * when its commit is not made (an earlier phase failed): drop(arg),
 * called in its place. Without one, nothing is called. */
void readbatch_on_drop(readbatch_t *batch, readbatch_commit_t commit, void *arg,
                       readbatch_drop_t drop);
/* whether commit with arg has joined the batch since its last commit */
int readbatch_joined(readbatch_t *batch, readbatch_commit_t commit, void *arg);
void readbatch_after(readbatch_t *batch, readbatch_after_t action, void *a, void *b);

ZORV_END_DECLS

#endif
