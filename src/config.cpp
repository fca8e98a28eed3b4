#include "config.h"

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>

#include "log.h"
#include "util.h"
#include "vbuf.h"

namespace {

// A line that failed to parse is shown to the operator, but a malformed
// password line ("PASSWORD =x", a misspelt "PASSWROD=x" is not caught and
// that is accepted) must not put the secret into the log: the value of a key
// whose name holds PASSWORD (or the provisioning USERPIN) is masked.
std::string shown_line(const char *line)
{
    const char *eq = strchr(line, '=');
    if (!eq)
        return line;
    std::string key(line, (size_t)(eq - line));
    std::string upper;
    for (char c : key)
        upper += (char)toupper((unsigned char)c);
    if (upper.find("PASSWORD") == std::string::npos && upper.find("USERPIN") == std::string::npos)
        return line;
    return key + "=" + zorv_mask_secret(eq + 1);
}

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
    return n >= 0 && (size_t)n < size;
}

} // namespace

extern "C" {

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
    char path[4096];
    FILE *f = nullptr;
    if (build_path(path, sizeof path, configname))
        f = fopen(path, "r");
    else
        snprintf(path, sizeof path, "%s", configname);
    if (!f) {
        if (reader->flags & CONFIG_READER_MISSINGOK)
            return 0;
        xlog(XLOG_DEBUG, "%s: Could not load config file '%s'\n", "config_reader_read", path);
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: Reading `%s'\n", "config_reader_read", path);

    char *buf = nullptr;
    size_t cap = 0;
    ssize_t got;
    int row = 0;
    int rc = 0;
    vbuf_t line;
    vbuf_init0(&line);
    while ((got = getline(&buf, &cap, f)) >= 0) {
        row++;
        // a NUL byte ends the line's text
        size_t len = strnlen(buf, (size_t)got);
        if (!(reader->flags & CONFIG_READER_KEEPCOMMENTS)) {
            char *hash = (char *)memchr(buf, '#', len);
            if (hash)
                len = (size_t)(hash - buf);
        }
        while (len > 0 && is_trailing_space(buf[len - 1]))
            len--;
        if (len == 0)
            continue;
        buf[len] = '\0';
        vbuf_init(&line);
        vbuf_append2(&line, buf, (int)len);
        if (reader->linereader_with_row)
            rc = reader->linereader_with_row(config, &line, row);
        else if (reader->linereader)
            rc = reader->linereader(config, &line);
        if (rc != 0) {
            std::string shown = shown_line(buf);
            fprintf(stderr, "%s: Parse failed on row %d in file %s: `%s'\n", "config_reader_read",
                    row, path, shown.c_str());
            xlog(XLOG_WARNING, "%s: Parse failed on row %d in file %s: `%s'\n",
                 "config_reader_read", row, path, shown.c_str());
            break;
        }
    }
    // a read error is no end of file: the rest of the file was never seen
    if (rc == 0 && ferror(f)) {
        xlog(XLOG_DEBUG, "%s: Could not load config file '%s'\n", "config_reader_read", path);
        rc = -1;
    }
    vbuf_freeptr(&line);
    free(buf);
    fclose(f);
    return rc;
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
