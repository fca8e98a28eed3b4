/* Tokyo Cabinet's race-test yields, kept out of the hash files' locks.
 *
 * The distribution's Tokyo Cabinet is built with its micro-yield test
 * switch: every one of its internal checks (the asserts at the top of
 * tchdbput, tcbdbget, tcmapget and the rest) counts a global counter and
 * gives the processor away with sched_yield each time the counter passes
 * a multiple of 32. The yields find no race in production. Inside the
 * hash database and the B+ tree they are made while the file's lock is
 * held, so every other reader and writer of the store queues behind a
 * thread that is not running: under load, the settling of receipts on
 * hash files spent more time there than on a core.
 *
 * This module defines sched_yield for the process: a yield called from
 * the code of the hash database or the B+ tree is skipped; every other
 * caller's yield is made as the C library makes it. The in-memory maps'
 * yields stay (without them the customers' sessions, which read the
 * connector's session map at every look at their queue, took their
 * receipts in smaller passes at more processor time a message), and so
 * does tcsleep's, the library's real wait for another transaction. It
 * takes effect once tc_quiet_test_yields has found that code. */
#ifndef ZORV_TCYIELD_H
#define ZORV_TCYIELD_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* Finds the databases' code and from then on skips their test yields.
 * Called once at start, before any other thread runs. Returns 0, -1 when
 * that code was not found (every yield is then made). */
int tc_quiet_test_yields(void);

/* 1 when a yield called from addr would be skipped (addr: a return
 * address, as sched_yield sees its caller's). */
int tc_test_yield_skipped(const void *addr);

ZORV_END_DECLS

#endif
