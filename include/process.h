/* The process title that process listings show (ps, /proc/<pid>/cmdline).
 *
 * The title is written over the memory of the argument strings and of the
 * environment strings that follow them directly. init_set_proc_title
 * therefore first copies the environment and points environ at the copy,
 * so that getenv and every program started later see the real environment
 * after the title has overwritten the original strings.
 *
 * Only single-threaded processes set a title (the helpers forked from the
 * daemon, right after the fork). */
#ifndef ZORV_PROCESS_H
#define ZORV_PROCESS_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* The first call of main: remembers the argument vector and the end of
 * the contiguous argument and environment strings; copies the environment
 * (envp) and makes the copy the process environment. */
void init_set_proc_title(char **argv, char **envp);
/* printf-style new title, cut to the area; the rest of the area is zeroed
 * and the second argument entry set to NULL. Nothing before
 * init_set_proc_title. */
void set_proc_title(const char *fmt, ...) ZORV_PRINTF(1, 2);
/* last call of the shut-down; nothing to undo */
void set_proc_cleanup(void);

ZORV_END_DECLS

#endif
