/*
 * Reads configuration files row by row and hands the meaningful text of each row to a caller's
 * callback, stopping at the first non-zero result. A row quoted in a failure message first has its
 * secrets masked, then goes to stderr, the log and a per-thread string. That string is emptied
 * when a read begins, so a caller that wants it has to take it on the same thread before reading
 * again. The row splitter works on the caller's stream and buffer alone and leaves it to its
 * caller to tell a read error from the end of the file.
 */
#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "log.h"
#include "memory.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"

namespace {

bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A key whose name holds PASSWORD (or the provisioning USERPIN) hides its
// whole value; this catches the malformed lines too ("PASSWORD =x", a
// misspelt key), which the store rejects without knowing them as secret.
bool secret_key(std::string_view key)
{
    std::string upper;
    for (char c : key)
        upper += (char)toupper((unsigned char)c);
    return upper.find("PASSWORD") != std::string::npos ||
           upper.find("USERPIN") != std::string::npos;
}

// why the calling thread's last read failed, for callers that tell the
// operator more than the log does (see config_reader_take_failure)
thread_local std::string last_failure;

bool is_trailing_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The file's path: configname itself when absolute, else under the base
// directory. A name that does not fit is refused rather than cut, since a
// cut name would read some other file.
bool build_path(char *path, size_t size, const char *configname)
{
    int n;
    if (configname[0] == '/')
        n = snprintf(path, size, "%s", configname);
    else
        n = snprintf(path, size, "%s/%s", zorv_basedir(), configname);
    // snprintf returns the length it wanted without the terminator, so n equal to size already
    // means a cut name: 4095 bytes fit in a 4096-byte buffer, 4096 do not.
    return n >= 0 && (size_t)n < size;
}

} // namespace

extern "C" {

int config_append_shown_line(vbuf_t *v, const char *line, int flags)
{
    if (!v)
        return 0;
    if (!line)
        return vbuf_length(v);
    std::string_view l(line);
    // For "DB_PASSWORD=abc" eq is 11: the 12 bytes up to and including "=" are shown and the mask
    // stands for the rest.
    size_t eq = l.find('=');
    if (eq != std::string_view::npos && secret_key(l.substr(0, eq))) {
        vbuf_append2(v, line, (int)eq + 1);
        return vbuf_append(v, zorv_mask_secret(line + eq + 1));
    }
    // the same key written with a blank for "="
    size_t a = 0;
    while (a < l.size() && is_blank(l[a]))
        a++;
    size_t b = a;
    while (b < l.size() && !is_blank(l[b]))
        b++;
    // In " PASSWORD abc" the word runs from 1 to 9; skipping the blank moves b to 10, so
    // everything from "abc" on is masked, further words included.
    if (secret_key(l.substr(a, b - a))) {
        while (b < l.size() && is_blank(l[b]))
            b++;
        vbuf_append2(v, line, (int)b);
        return vbuf_append(v, zorv_mask_secret(line + b));
    }
    std::string text(l);
    if (flags & CONFIG_READER_SECRET_WORD2) {
        a = b;
        while (a < text.size() && is_blank(text[a]))
            a++;
        b = a;
        while (b < text.size() && !is_blank(text[b]))
            b++;
        // The mask is made from a fixed text, so it cannot tell anything about the word, not even
        // its length. A row with one word has b equal to a and keeps its text.
        if (b > a)
            text.replace(a, b - a, zorv_mask_secret("x"));
    }
    return url_append_masked_text(v, text.c_str());
}

void config_reader_init(config_reader_t *reader, config_linereader_t linereader, int flags)
{
    if (!reader)
        return;
    reader->flags = flags;
    reader->linereader = linereader;
    reader->linereader_with_row = nullptr;
}

void config_reader_init_with_row(config_reader_t *reader,
                                 config_linereader_with_row_t linereader_with_row, int flags)
{
    if (!reader)
        return;
    reader->flags = flags;
    reader->linereader = nullptr;
    reader->linereader_with_row = linereader_with_row;
}

int config_reader_read(const config_reader_t *reader, const char *configname, void *config)
{
    if (!reader || !configname)
        return 0;
    last_failure.clear();
    char path[4096];
    FILE *f = nullptr;
    // This value stands when build_path refuses the name, because fopen then never runs to set
    // errno.
    int open_error = ENAMETOOLONG;
    if (build_path(path, sizeof path, configname)) {
        f = fopen(path, "re");
        // Saved at once, since the logging call below may change errno before strerror needs it.
        open_error = errno;
    } else {
        snprintf(path, sizeof path, "%s", configname);
    }
    if (!f) {
        if (reader->flags & CONFIG_READER_MISSINGOK)
            return 0;
        xlog(XLOG_DEBUG, "%s: Could not load config file '%s'\n", "config_reader_read", path);
        last_failure = std::string("config_reader_read: Could not load config file '") + path +
                       "': " + strerror(open_error);
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: Reading `%s'\n", "config_reader_read", path);

    std::string buf;
    int row = 0;
    int rc = 0;
    vbuf_t line;
    vbuf_init0(&line);
    for (;;) {
        config_line_t got = config_read_line(f, buf);
        if (got == config_line_t::end)
            break;
        // Counted before comments and blank rows are skipped, so the number matches the row in the
        // file.
        row++;
        if (got == config_line_t::too_long) {
            last_failure = "config_reader_read: Line too long on row " + std::to_string(row) +
                           " in file " + path + ": more than " + std::to_string(CONFIG_LINE_MAX) +
                           " bytes";
            fprintf(stderr, "%s\n", last_failure.c_str());
            xlog(XLOG_WARNING, "%s\n", last_failure.c_str());
            // Reading cannot go on: the rest of the long row is still in the stream and would come
            // back as rows of its own.
            rc = -1;
            break;
        }
        // a NUL byte ends the line's text
        size_t len = strnlen(buf.data(), buf.size());
        if (!(reader->flags & CONFIG_READER_KEEPCOMMENTS)) {
            const char *hash = (const char *)memchr(buf.data(), '#', len);
            if (hash)
                len = (size_t)(hash - buf.data());
        }
        // Trimming follows the comment cut, so "KEY=a # note" becomes "KEY=a"; leading blanks stay
        // for the callback.
        while (len > 0 && is_trailing_space(buf[len - 1]))
            len--;
        if (len == 0)
            continue;
        // buf is cut to the same text as line, so the failure message quotes what was parsed even
        // if the callback changed line.
        buf.resize(len);
        // One vbuf serves all rows and is freed after the loop, so a callback must copy what it
        // wants to keep.
        vbuf_init(&line);
        vbuf_append2(&line, buf.data(), (int)len);
        if (reader->linereader_with_row)
            rc = reader->linereader_with_row(config, &line, row);
        else if (reader->linereader)
            rc = reader->linereader(config, &line);
        if (rc != 0) {
            vbuf_t shown;
            vbuf_init0(&shown);
            config_append_shown_line(&shown, buf.c_str(), reader->flags);
            last_failure = "config_reader_read: Parse failed on row " + std::to_string(row) +
                           " in file " + path + ": `" + vbuf_tostring(&shown) + "'";
            vbuf_freeptr(&shown);
            fprintf(stderr, "%s\n", last_failure.c_str());
            xlog(XLOG_WARNING, "%s\n", last_failure.c_str());
            break;
        }
    }
    // a read error is no end of file: the rest of the file was never seen
    if (rc == 0 && ferror(f)) {
        xlog(XLOG_DEBUG, "%s: Could not load config file '%s'\n", "config_reader_read", path);
        last_failure = std::string("config_reader_read: Could not load config file '") + path +
                       "': read error after row " + std::to_string(row);
        rc = -1;
    }
    vbuf_freeptr(&line);
    fclose(f);
    return rc;
}

char *config_reader_take_failure(void)
{
    // The caller owns the returned copy; a second call without a new failure gives null.
    if (last_failure.empty())
        return nullptr;
    char *text = xstrdup(last_failure.c_str());
    last_failure.clear();
    return text;
}

int config_read(const char *configname, void *config, config_linereader_t linereader)
{
    config_reader_t reader;
    config_reader_init(&reader, linereader, 0);
    return config_reader_read(&reader, configname, config);
}

int config_read_with_row(const char *configname, void *config,
                         config_linereader_with_row_t linereader)
{
    config_reader_t reader;
    config_reader_init_with_row(&reader, linereader, 0);
    return config_reader_read(&reader, configname, config);
}

} // extern "C"

config_line_t config_read_line(FILE *f, std::string &buf)
{
    buf.clear();
    bool any = false;
    int c;
    while ((c = getc_unlocked(f)) != EOF) {
        any = true;
        // Tested before the length, so a row of exactly CONFIG_LINE_MAX bytes still passes when
        // its newline follows.
        if (c == '\n')
            return config_line_t::line;
        if (buf.size() >= CONFIG_LINE_MAX)
            return config_line_t::too_long;
        buf.push_back((char)c);
    }
    // A last row without a newline still counts as a row, while a file ending in a newline gives
    // no extra empty one.
    return any ? config_line_t::line : config_line_t::end;
}
