/* A compiled regular expression (PCRE2, 8-bit) that splits one line of a
 * configuration-style file into numbered groups, and the fixed line
 * patterns shared by the readers of access lists, mapping tables, prefix
 * files, route lists, user lists and key-value files.
 *
 * A matcher keeps the groups of its last match, so one matcher serves one
 * thread at a time. */
#ifndef ZORV_MATCHER_H
#define ZORV_MATCHER_H

#include "pbuf.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct pcre2_real_code_8;

typedef enum regexp_matcher_pattern_t {
    REGEXP_MATCHER_ACLENTRY = 0,
    REGEXP_MATCHER_HOST_PORT = 1,
    REGEXP_MATCHER_MAPPING_ENTRY = 2,
    REGEXP_MATCHER_ROUTE_PREFIX = 3,
    REGEXP_MATCHER_ROUTE_LIST = 4,
    REGEXP_MATCHER_USERLIST = 5,
    REGEXP_MATCHER_WORD_WORD = 6,
    REGEXP_MATCHER_WORD_REST = 7,
    REGEXP_MATCHER_KEY_EQ_VALUE = 8,
    REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST = 9,
    REGEXP_MATCHER_LIST_HEAD = 10,
    REGEXP_MATCHER_VALUE_SEMI_REST = 11
} regexp_matcher_pattern_t;

#define REGEXP_MATCHER_PATTERNS 12

/* regexp_matcher_t.flags: a line's second word is a secret (the password
 * of a user-list line), masked in the debug line of matcher_match */
#define REGEXP_MATCHER_FLAG_SECRET_WORD2 0x1

typedef struct regexp_matcher_t {
    struct pcre2_real_code_8 *regexp; /* NULL until compiled */
    pbuf_t results; /* slot i: text of group i of the last match (owned vbuf_t) */
    int flags;      /* REGEXP_MATCHER_FLAG_SECRET_WORD2 for REGEXP_MATCHER_USERLIST */
} regexp_matcher_t;

/* The regular expression of a fixed pattern, NULL for an unknown number. */
const char *matcher_pattern_text(int pattern);

int matcher_init_regexp(regexp_matcher_t *matcher, const char *regexp);
int matcher_init(regexp_matcher_t *matcher, int pattern);
void matcher_destroy(regexp_matcher_t *matcher);
/* PCRE2's count (1 + the highest group that took part), negative when the
 * line does not match; -1 for a NULL matcher or line. The DEBUG2 line that
 * shows the text masks its secrets as a failing configuration line is
 * masked (config_append_shown_line), user-list passwords included. */
int matcher_match(regexp_matcher_t *matcher, const char *line);
/* The same without the DEBUG2 line that shows the matched text: for lines
 * that may carry secrets (configuration lines), whose callers log what
 * they found with the secrets masked. */
int matcher_match_quiet(regexp_matcher_t *matcher, const char *line);
/* "" when the group is empty or absent; NULL for a NULL matcher */
const char *matcher_result(const regexp_matcher_t *matcher, int index);
const char *matcher_result_host(const regexp_matcher_t *matcher);
/* NULL when the port is empty */
const char *matcher_result_port(const regexp_matcher_t *matcher);

ZORV_END_DECLS

#endif
