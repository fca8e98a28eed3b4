// Compiles line patterns, built-in or supplied by the caller, and matches single lines against
// them. Init compiles the pattern and sets up the results array; each match then refills that
// array with copies of the captured groups, which the result functions read by group number.
// Groups must therefore be read before the next match or destroy.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "matcher.h"

#include <pcre2.h>

#include "config.h"
#include "log.h"
#include "vbuf.h"

namespace {

// Each matched from the start of the line; the first one's character
// class holds one tab character.
const char *const patterns[REGEXP_MATCHER_PATTERNS] = {
    "([^\t]+)(\\s+(OK|LOG|REJECT)(\\s+([^\\s]+))?)?|\\s*$",
    "(\\[([^]]+)\\]|([^:]+))(:([0-9a-z-+]+))?",
    "([^\\s]+)\\s+([^\\s]+)\\s*|^>\\s*|\\s*$",
    "([%><])?\\s*([^\\s]+)|\\s*$",
    "((!)([^\\s]+)\\s*(.*))|(([%><@?])?\\s*([^\\s!]+)\\s+([^\\s]+)\\s*(.*))|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)\\s*(.*)|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)|\\s*$",
    "([^\\s]+)\\s+(.+)|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*(.*\\S)\\s*|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*([^;\\s]+)\\s*(;\\s*(.+)?)?",
    "\\s*([^,\\s]+)[,\\s]*",
    "([^;\\s]+)\\s*(;\\s*(.+)?)?",
};

// Counts offset pairs, pair 0 being the whole match. The largest table pattern has 9 groups and
// needs 10 pairs; a match that sets a group past 29 returns 0 and stores nothing.
constexpr int max_groups = 30;

void release_vbuf(void *v)
{
    vbuf_destroy((vbuf_t *)v);
}

int do_match(regexp_matcher_t *m, const char *line, bool show)
{
    if (!m || !line || !m->regexp)
        return -1;
    // Cleared first, so a failed match or an unset group cannot show text from an earlier line.
    pbuf_clear(&m->results);
    pcre2_match_data *md = pcre2_match_data_create(max_groups, nullptr);
    int rc = pcre2_match(m->regexp, (PCRE2_SPTR)line, PCRE2_ZERO_TERMINATED, 0, PCRE2_ANCHORED,
                         md, nullptr);
    // rc is one more than the highest group set: with the first pattern, abc, a tab and OK give 4,
    // with abc in group 1 and OK in group 3. An empty line gives 1 and stores nothing, while a
    // line that does not match gives a negative rc.
    if (rc > 0) {
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        for (int i = 0; i < rc; i++) {
            PCRE2_SIZE b = ov[2 * i], e = ov[2 * i + 1];
            if (b == PCRE2_UNSET || e <= b)
                continue;
            pbuf_putat(&m->results, i, vbuf_createbuf2(line + b, (int)(e - b)));
        }
    }
    pcre2_match_data_free(md);
    if (show && xloglevel >= XLOG_DEBUG2) {
        vbuf_t shown;
        vbuf_init0(&shown);
        config_append_shown_line(&shown, line,
                                 (m->flags & REGEXP_MATCHER_FLAG_SECRET_WORD2)
                                     ? CONFIG_READER_SECRET_WORD2
                                     : 0);
        xlog(XLOG_DEBUG2, "%s: pcre2_match returned %d for `%s'\n", "matcher_match", rc,
             vbuf_tostring(&shown));
        vbuf_freeptr(&shown);
    }
    return rc;
}

} // namespace

extern "C" {

const char *matcher_pattern_text(int pattern)
{
    if (pattern < 0 || pattern >= REGEXP_MATCHER_PATTERNS)
        return nullptr;
    return patterns[pattern];
}

int matcher_init_regexp(regexp_matcher_t *m, const char *regexp)
{
    if (!m || !regexp)
        return -1;
    int errorcode = 0;
    PCRE2_SIZE erroroffset = 0;
    m->regexp = pcre2_compile((PCRE2_SPTR)regexp, PCRE2_ZERO_TERMINATED, 0, &errorcode,
                              &erroroffset, nullptr);
    if (!m->regexp) {
        PCRE2_UCHAR msg[1025];
        if (pcre2_get_error_message(errorcode, msg, sizeof msg) < 0)
            msg[0] = 0;
        xlog(XLOG_ERROR, "%s: regexp at %p errorpos %ld: `%s'\n", "matcher_init_regexp",
             (void *)m->regexp, (long)erroroffset, (const char *)msg);
        return -1;
    }
    // Reached only after a successful compile; otherwise regexp stays null, which tells
    // matcher_destroy to leave results alone.
    pbuf_init(&m->results, 10, 0, release_vbuf);
    m->flags = 0;
    return 0;
}

int matcher_init(regexp_matcher_t *m, int pattern)
{
    const char *text = matcher_pattern_text(pattern);
    if (!text)
        return -1;
    int rc = matcher_init_regexp(m, text);
    // Must follow the compile step, which resets flags to 0.
    if (rc == 0 && pattern == REGEXP_MATCHER_USERLIST)
        m->flags |= REGEXP_MATCHER_FLAG_SECRET_WORD2;
    return rc;
}

void matcher_destroy(regexp_matcher_t *m)
{
    if (!m || !m->regexp)
        return;
    pcre2_code_free(m->regexp);
    m->regexp = nullptr;
    pbuf_destroy(&m->results);
}

int matcher_match(regexp_matcher_t *m, const char *line)
{
    return do_match(m, line, true);
}

int matcher_match_quiet(regexp_matcher_t *m, const char *line)
{
    return do_match(m, line, false);
}

const char *matcher_result(const regexp_matcher_t *m, int index)
{
    if (!m)
        return nullptr;
    const vbuf_t *v = (const vbuf_t *)pbuf_getat(&m->results, index);
    return v ? vbuf_tostring(v) : "";
}

const char *matcher_result_host(const regexp_matcher_t *m)
{
    if (!m)
        return nullptr;
    // Relies on the group numbers of the host and port pattern: "[::1]:25" puts ::1 in group 2,
    // while "mx:25" leaves that empty and puts mx in group 3.
    const char *h = matcher_result(m, 2);
    return *h ? h : matcher_result(m, 3);
}

const char *matcher_result_port(const regexp_matcher_t *m)
{
    if (!m)
        return nullptr;
    const char *p = matcher_result(m, 5);
    // A missing port gives null, not the empty string matcher_result returns.
    return *p ? p : nullptr;
}

} // extern "C"
