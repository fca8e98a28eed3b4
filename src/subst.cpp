#define PCRE2_CODE_UNIT_WIDTH 8
#include "subst.h"

#include <algorithm>
#include <cstring>
#include <pcre2.h>
#include <string>

#include "filter.h"
#include "log.h"
#include "memory.h"
#include "periodiclog.h"
#include "vbuf.h"

namespace {

// The command syntax: a branch-reset group, so that every alternative
// gives its pattern as group 1, its replacement as group 2 and its flags
// (when it has them) as group 3. Matched from the command's start.
const char *const syntax_text =
    "(?|(?:s/([^/]*)/([^/]*)/(.*))|(?:s,([^,]*),([^,]*),(.*))|(?:s:([^:]*):([^:]*):(.*))"
    "|(?:s/([^/]*)/([^/]*))|(?:s,([^,]*),([^,]*))|(?:s:([^:]*):([^:]*)))";

// Built once, read-only afterwards, so shared by every thread. Matches
// run under the limits every expression of routing shares.
struct Shared {
    pcre2_code *syntax = nullptr;

    Shared()
    {
        int errorcode = 0;
        PCRE2_SIZE erroroffset = 0;
        syntax = pcre2_compile((PCRE2_SPTR)syntax_text, PCRE2_ZERO_TERMINATED, 0, &errorcode,
                               &erroroffset, nullptr);
    }
    ~Shared()
    {
        pcre2_code_free(syntax);
    }
};

const Shared &shared()
{
    static const Shared s;
    return s;
}

// One match-data block per thread, kept from one command to the next: the
// matcher keeps its backtracking frames in the block, and a block made
// afresh for every address (as the library does when given none) costs an
// allocation of those frames each time, which the allocator then has to
// find fresh memory for. Grown when a command has more groups than it
// holds, since the replacement may name any of them.
struct ThreadMatchData {
    pcre2_match_data *md = nullptr;
    ~ThreadMatchData() { pcre2_match_data_free(md); }
};

pcre2_match_data *match_data_for(const pcre2_code *code)
{
    thread_local ThreadMatchData data;
    uint32_t groups = 0;
    if (pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups) != 0)
        groups = 0;
    if (!data.md || pcre2_get_ovector_count(data.md) < groups + 1) {
        pcre2_match_data_free(data.md);
        data.md = pcre2_match_data_create(std::max<uint32_t>(groups + 1, 10), nullptr);
    }
    return data.md;
}

void free_subst(void *s)
{
    subst_free((subst_t *)s);
}

bool limit_error(int rc)
{
    return filter_regexp_limit_hit(rc) != 0;
}

// A command stopped by a limit is worth an operator's eye, but the texts
// that stop it may come in floods: one summary per command.
void report_limit(const subst_t *subst, int rc)
{
    PCRE2_UCHAR msg[256];
    if (pcre2_get_error_message(rc, msg, sizeof msg) < 0)
        msg[0] = 0;
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "subst_exec: command `");
    vbuf_appendbuf(&text, &subst->cmd);
    vbuf_append(&text, "' skipped: ");
    vbuf_append(&text, (const char *)msg);
    periodic_entry(nullptr, LOGFAC_GENERAL, &text);
    vbuf_freeptr(&text);
}

} // namespace

extern "C" {

subst_t *subst_create(const char *text, int length)
{
    const Shared &sh = shared();
    if (!text || !sh.syntax)
        return nullptr;
    size_t len = length < 0 ? strlen(text) : (size_t)length;
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(sh.syntax, nullptr);
    int rc = pcre2_match(sh.syntax, (PCRE2_SPTR)text, len, 0, PCRE2_ANCHORED, md, nullptr);
    xlog(XLOG_DEBUG2, "%s: pcre2_match returned %d for `%.*s'\n", "subst_create", rc, (int)len,
         text);
    if (rc < 3) { // no match, or no replacement part
        pcre2_match_data_free(md);
        return nullptr;
    }
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    auto group = [&](int i) {
        if (i >= rc || ov[2 * i] == PCRE2_UNSET)
            return std::string();
        return std::string(text + ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    };
    std::string pattern = group(1), replacement = group(2), flags = group(3);
    pcre2_match_data_free(md);

    subst_t *s = (subst_t *)zorv_calloc(1, sizeof *s);
    vbuf_init0(&s->cmd);
    vbuf_init0(&s->replacement);
    vbuf_append2(&s->cmd, text, (int)len);
    vbuf_append2(&s->replacement, replacement.data(), (int)replacement.size());
    uint32_t compile_options = 0;
    for (char f : flags) {
        if (f == 'g')
            s->options |= PCRE2_SUBSTITUTE_GLOBAL;
        else if (f == 'i')
            compile_options |= PCRE2_CASELESS;
    }
    int errorcode = 0;
    PCRE2_SIZE erroroffset = 0;
    s->code = pcre2_compile((PCRE2_SPTR)pattern.data(), pattern.size(), compile_options,
                            &errorcode, &erroroffset, nullptr);
    return s;
}

void subst_free(subst_t *s)
{
    if (!s)
        return;
    pcre2_code_free(s->code);
    vbuf_freeptr(&s->cmd);
    vbuf_freeptr(&s->replacement);
    zorv_free(s);
}

int subst_exec(const subst_t *s, const vbuf_t *input, vbuf_t *outbuf)
{
    if (!outbuf)
        return -1;
    vbuf_init(outbuf);
    if (!s)
        return -1;
    if (!s->code)
        return PCRE2_ERROR_NULL;
    const char *in = input ? vbuf_notnull(input) : "";
    size_t inlen = input ? input->len : 0;
    // The text is handed over with its length: texts in UCS-2 and GSM
    // codes hold NUL bytes, and a zero-terminated subject would lose all
    // that follows the first of them.
    PCRE2_SIZE room = inlen + 16;
    pcre2_match_data *md = match_data_for(s->code);
    if (!md)
        return PCRE2_ERROR_NOMEMORY;
    int rc = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (room > UINT32_MAX - 1 || vbuf_ensure(outbuf, (unsigned)room) < 0)
            return PCRE2_ERROR_NOMEMORY;
        PCRE2_SIZE outlen = room;
        rc = pcre2_substitute(s->code, (PCRE2_SPTR)in, inlen, 0,
                              s->options | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, md,
                              filter_regexp_limits(), (PCRE2_SPTR)vbuf_notnull(&s->replacement),
                              s->replacement.len, (PCRE2_UCHAR *)outbuf->ptr, &outlen);
        xlog(XLOG_DEBUG, "%s: pcre2_substitute returned %d on `%s' for command `%s'\n",
             "subst_exec", rc, in, vbuf_notnull(&s->cmd));
        if (rc >= 0) {
            outbuf->len = (uint32_t)outlen;
            outbuf->ptr[outlen] = 0;
            return 0;
        }
        if (rc != PCRE2_ERROR_NOMEMORY)
            break;
        // the library tells the size it needs, its terminating zero included
        room = outlen;
    }
    outbuf->len = 0;
    outbuf->ptr[0] = 0;
    if (limit_error(rc))
        report_limit(s, rc);
    return rc;
}

sublist_t *sublist_append(sublist_t *list, const char *text, int length)
{
    subst_t *s = subst_create(text, length);
    if (!s)
        return list;
    if (!list) {
        list = (sublist_t *)zorv_calloc(1, sizeof *list);
        list->subs = pbuf_create(4, 4, free_subst);
    }
    pbuf_append(list->subs, s);
    return list;
}

void sublist_free(sublist_t *list)
{
    if (!list)
        return;
    pbuf_free(list->subs);
    zorv_free(list);
}

int sublist_exec(const sublist_t *list, const vbuf_t *subject, vbuf_t *outbuf)
{
    if (!list)
        return 0;
    // two buffers take turns: the current text and the next command's output
    vbuf_t a, b;
    vbuf_init0(&a);
    vbuf_init0(&b);
    const vbuf_t *current = subject;
    vbuf_t *next = &a;
    int count = 0;
    for (int i = 0; i < pbuf_size(list->subs); i++) {
        const subst_t *s = (const subst_t *)pbuf_getat(list->subs, i);
        int rc = subst_exec(s, current, next);
        xlog(XLOG_DEBUG, "%s: subst_exec returned %d input `%s' output `%s' with len %d\n",
             "sublist_exec", rc, current ? vbuf_notnull(current) : "",
             rc == 0 ? vbuf_notnull(next) : "", rc == 0 ? (int)next->len : 0);
        if (rc != 0)
            continue;
        count++;
        current = next;
        next = next == &a ? &b : &a;
    }
    if (outbuf && current != outbuf) {
        vbuf_init(outbuf);
        if (current)
            vbuf_append2(outbuf, vbuf_notnull(current), (int)current->len);
    }
    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
    return count;
}

} // extern "C"
