/* Regular-expression substitution lists: ordered edit commands of the form
 * s/pattern/replacement/flags (delimiter '/', ',' or ':'; flags 'g' for
 * every match, 'i' for a caseless pattern) that the connectors run on
 * addresses, message texts and keywords (REGEXP_SOURCEADDR and the other
 * REGEXP_ keys).
 *
 * A list is built while a connector's configuration is read and is read
 * only afterwards: any number of threads may run sublist_exec and
 * subst_exec on one list at the same time.
 *
 * Every match runs with the match, depth and heap limits that every
 * expression of routing shares (filter_regexp_limits, filter.h), far below
 * the library's defaults, so that no text can hold
 * a thread in a runaway backtrack: a command that reaches a limit fails,
 * is passed over by sublist_exec, and is reported through the repeated
 * message summaries. The match limit counts per start position within the
 * text. */
#ifndef ZORV_SUBST_H
#define ZORV_SUBST_H

#include <stdint.h>

#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct pcre2_real_code_8;

/* option bit of subst_t.options: replace every match, not the first only */
#define SUBST_OPTION_GLOBAL 0x100

/* One command. */
typedef struct subst_t {
    struct pcre2_real_code_8 *code; /* NULL: the pattern did not compile (never applies) */
    uint32_t options;               /* substitution options: SUBST_OPTION_GLOBAL */
    vbuf_t cmd;                     /* the command as written */
    vbuf_t replacement;             /* in the library's syntax: $1, ${name}, $$ */
} subst_t;

typedef struct sublist_t {
    pbuf_t *subs; /* subst_t, owned, in the order appended */
} sublist_t;

/* Appends one command (length -1: strlen) to list and returns the list; a
 * NULL list is created with its first command. A command that does not fit
 * the syntax is dropped without a message (list returned as it was, NULL
 * included). */
sublist_t *sublist_append(sublist_t *list, const char *text, int length);
void sublist_free(sublist_t *list);
/* Runs every command in order, each on the text the commands before it
 * produced; a command that fails is passed over. Returns how many
 * succeeded (a command that matches nothing succeeds and leaves the text
 * as it was); 0 for a NULL list. When the result is above 0, outbuf holds
 * the rewritten text (the whole subject is read, NUL bytes included).
 * subject and outbuf may be the same vbuf. */
int sublist_exec(const sublist_t *list, const vbuf_t *subject, vbuf_t *outbuf);

/* One command; NULL when text does not fit the syntax. */
subst_t *subst_create(const char *text, int length);
/* Applies the command to the whole of input into outbuf (emptied first):
 * 0 on success (the number of replacements may be 0), non-zero on failure
 * (no command, a pattern that did not compile, a bad replacement, a limit
 * reached), outbuf then unusable. */
int subst_exec(const subst_t *subst, const vbuf_t *input, vbuf_t *outbuf);
void subst_free(subst_t *subst);

ZORV_END_DECLS

#endif
