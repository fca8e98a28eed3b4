// Reading the daemon's PDU logs (see pdulines.h).
#define PCRE2_CODE_UNIT_WIDTH 8
#include "pdulines.h"

#include <errno.h>
#include <fcntl.h>
#include <pcre2.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "memory.h"

namespace {

const size_t block_size = 1 << 20;

} // namespace

struct linereader_t {
    int fd;
    char *buf;
    size_t size;  // capacity
    size_t start; // first byte not yet handed out
    size_t end;   // end of the bytes read
    bool eof;
    bool skipping; // inside the rest of an over-long line
};

extern "C" {

pcre2_code *pdulines_regex_compiled(pdulines_regex_t *re, const char *text, int *err,
                                    size_t *errpos)
{
    if (!re->tried) {
        re->tried = 1;
        int code = 0;
        PCRE2_SIZE pos = 0;
        re->code = pcre2_compile((PCRE2_SPTR)text, PCRE2_ZERO_TERMINATED, 0, &code, &pos, nullptr);
        if (!re->code) {
            *err = code;
            *errpos = pos;
        } else {
            re->jit = pcre2_jit_compile(re->code, PCRE2_JIT_COMPLETE) == 0;
            re->md = pcre2_match_data_create_from_pattern(re->code, nullptr);
        }
    }
    return re->code;
}

int pdulines_regex_match(pdulines_regex_t *re, const char *text, size_t len, size_t offset)
{
    if (re->jit)
        return pcre2_jit_match(re->code, (PCRE2_SPTR)text, len, offset, 0, re->md, nullptr);
    return pcre2_match(re->code, (PCRE2_SPTR)text, len, offset, 0, re->md, nullptr);
}

void pdulines_regex_free(pdulines_regex_t *re)
{
    pcre2_match_data_free(re->md);
    pcre2_code_free(re->code);
    *re = pdulines_regex_t{};
}

char *pdulines_logdir(const char *basedir)
{
    const char *env = getenv("ZORVLOGDIR");
    std::string dir;
    if (env && env[0] == '/')
        dir = env;
    else if (env)
        dir = std::string(basedir) + "/" + env;
    else
        dir = std::string(basedir) + "/log";
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return xstrdup(dir.c_str());
}

// A match can only start on a byte that is neither blank nor colon, and
// the key then runs greedily to the next blank or colon: backing off would
// leave a key byte where the colon must stand. So the match from a start
// exists when a colon ends that run and a non-blank follows it; when it
// does not, no later start inside the same run can match either, and the
// search goes on after the run. The value takes every non-blank, colons
// included, and the blanks after it end the match.
int pdulines_next_pair(const char *text, size_t len, size_t *offset, const char **key,
                       size_t *keylen, const char **value, size_t *valuelen)
{
    size_t i = *offset;
    while (i < len) {
        if (text[i] == ' ' || text[i] == ':') {
            i++;
            continue;
        }
        size_t j = i;
        while (j < len && text[j] != ' ' && text[j] != ':')
            j++;
        if (j + 1 < len && text[j] == ':' && text[j + 1] != ' ') {
            size_t v = j + 1, e = v;
            while (e < len && text[e] != ' ')
                e++;
            *key = text + i;
            *keylen = j - i;
            *value = text + v;
            *valuelen = e - v;
            while (e < len && text[e] == ' ')
                e++;
            *offset = e;
            return 1;
        }
        i = j + 1;
    }
    return 0;
}

linereader_t *linereader_open(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    linereader_t *r = (linereader_t *)zorv_calloc(1, sizeof *r);
    r->fd = fd;
    r->size = block_size + 1;
    r->buf = (char *)zorv_malloc(r->size);
    return r;
}

// Reads more after the bytes kept; false when nothing more came.
static bool fill(linereader_t *r)
{
    if (r->eof)
        return false;
    if (r->start > 0) {
        memmove(r->buf, r->buf + r->start, r->end - r->start);
        r->end -= r->start;
        r->start = 0;
    }
    if (r->size - 1 - r->end < block_size / 2 && r->size - 1 < PDULINES_MAX_LINE + block_size) {
        r->size = (r->size - 1) * 2 + 1;
        r->buf = (char *)zorv_realloc(r->buf, r->size);
    }
    for (;;) {
        ssize_t n = read(r->fd, r->buf + r->end, r->size - 1 - r->end);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            r->eof = true;
            return false;
        }
        r->end += (size_t)n;
        return true;
    }
}

int linereader_next(linereader_t *r, char **line, size_t *len)
{
    if (!r)
        return 0;
    for (;;) {
        char *p = r->buf + r->start;
        size_t avail = r->end - r->start;
        char *nl = avail ? (char *)memchr(p, '\n', avail) : nullptr;
        if (nl) {
            size_t n = (size_t)(nl - p);
            r->start += n + 1;
            if (r->skipping) {
                r->skipping = false;
                continue;
            }
            *nl = '\0';
            *line = p;
            *len = n;
            return 1;
        }
        if (avail >= PDULINES_MAX_LINE && !r->skipping) {
            // hand out the first part; the rest of the line is dropped
            r->skipping = true;
            r->start += avail;
            p[PDULINES_MAX_LINE] = '\0';
            *line = p;
            *len = PDULINES_MAX_LINE;
            return 1;
        }
        if (r->skipping)
            r->start = r->end;
        if (!fill(r)) {
            // the last line may lack its line feed
            size_t rest = r->end - r->start;
            if (rest == 0 || r->skipping)
                return 0;
            p = r->buf + r->start;
            p[rest] = '\0';
            r->start = r->end;
            *line = p;
            *len = rest;
            return 1;
        }
    }
}

void linereader_close(linereader_t *r)
{
    if (!r)
        return;
    close(r->fd);
    zorv_free(r->buf);
    zorv_free(r);
}

} // extern "C"
