/* Condition lists and filter lists.
 *
 * A condition list is one line of conditions ("KEY op value", separated by
 * commas) that holds when every condition holds for a message. Route lists
 * use them in '?' entries; filter lists (charge lists) are files of lines
 * "result TAB conditions", of which the first line whose conditions hold
 * gives its result text.
 *
 * The regular-expression matches of conditions and route lists go through
 * filter_regexp_search, which bounds the work a single text can cost. */
#ifndef ZORV_FILTER_H
#define ZORV_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include "pbuf.h"
#include "qap.h"
#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;
struct connectorchild_t;

/* condition_t.op */
#define CONDITION_OP_EQUAL 0   /* '=' */
#define CONDITION_OP_LESS 1    /* '<' */
#define CONDITION_OP_GREATER 2 /* '>' */
#define CONDITION_OP_BEGINS 3  /* '^' */
#define CONDITION_OP_ENDS 4    /* '$' */
#define CONDITION_OP_NEW 5     /* not parsed yet: always holds */
#define CONDITION_OP_REGEXP 6  /* '~' */

/* First and last key of the custom fields, read from the SMPPOPTION
 * options of a message ("number:text"). */
#define CONDITION_CUSTOM_FIRST 0x1400
#define CONDITION_CUSTOM_LAST 0xFFFF

typedef struct condition_t {
    int op;                     /* CONDITION_OP_ */
    int key;                    /* option key compared; -1 in a new condition */
    qap_option_t *value;        /* string option of key with the value text; NULL for '~' */
    struct pcre2_real_code_8 *re; /* the compiled value for '~'; NULL otherwise */
} condition_t;

/* A condition list is a pbuf_t of condition_t that owns them; it is not
 * changed after parsing, so any number of threads may match it at once.
 * Free it with pbuf_free. */

/* The list of the line, or NULL (logged at ERROR) when it does not parse.
 * A key that resolves to 0 (neither an option keyword nor a number) is
 * kept, and compares option 0, which no message carries, but is logged at
 * WARNING. */
pbuf_t *conditions_parse(const char *line);
/* 1 when every condition holds for qe (also for a NULL list), else 0. arg
 * is not used. */
int conditions_match(const pbuf_t *conditions, QE *qe, void *arg);
/* the release function of condition lists */
void condition_free(void *condition);

/* Searches text (len bytes) with re, with PCRE2 options (0, or
 * PCRE2_ANCHORED and the like), under match, depth and heap limits far
 * below the library's defaults, so that no text can stall a routing
 * thread. 1 when it matches; 0 when not, for a NULL expression, and when
 * the search hit a limit or failed: that is reported through periodic_entry
 * (for cc, may be NULL) as the text formatted from fmt followed by PCRE2's
 * reason. Safe from any thread. */
int filter_regexp_search(struct connectorchild_t *cc, const struct pcre2_real_code_8 *re,
                         const char *text, size_t len, uint32_t options, const char *fmt, ...)
    ZORV_PRINTF(6, 7);

/* The shared match context with those limits, for callers that need more
 * than a yes or no (match groups, substitution). Built once, never freed;
 * safe from any thread. */
struct pcre2_real_match_context_8 *filter_regexp_limits(void);
/* 1 when a PCRE2 result code says a limit stopped the match */
int filter_regexp_limit_hit(int rc);

/* ---- filter lists ------------------------------------------------------ */

typedef struct filterlist_t filterlist_t;

/* The filter list registered under file (exact text), registered empty and
 * not loaded when new; NULL for a NULL name. Lists live until
 * filterlists_cleanup. */
filterlist_t *filterlist_findbyname(const char *file);
/* 1 with the text of the first line whose conditions hold for qe in charge
 * (replaced; may be NULL); 0 when no line holds, when the file cannot be
 * loaded, or for a NULL list or message. A list not loaded is loaded
 * first; a failed load is tried again at the next match. Threads match a
 * list at once while another reloads or refreshes it: a match keeps the
 * lines it started with. */
int filterlist_match(filterlist_t *list, QE *qe, vbuf_t *charge);
/* Marks every registered list not loaded: each is read again at its next
 * match (configuration refresh). */
void filterlists_refresh(void);
/* Frees every list (shut-down): no thread may match one any more. */
void filterlists_cleanup(void);

ZORV_END_DECLS

#endif
