/* The line reader of every line-oriented file of the system (server.cfg,
 * route lists, user lists, access lists, mapping tables, retry schemes,
 * code maps): locates the file, cuts comments and trailing white space,
 * skips empty lines, counts rows and hands each line to a handler. */
#ifndef ZORV_CONFIG_H
#define ZORV_CONFIG_H

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* flags */
#define CONFIG_READER_KEEPCOMMENTS 0x1 /* "#" stays; the handler deals with it */
#define CONFIG_READER_MISSINGOK 0x2    /* a missing file is no error */
#define CONFIG_READER_SECRET_WORD2 0x4 /* a line's second word is a secret (user lists:
                                          name, password, rest) */

/* The longest line a file may hold (without its line feed): a longer line
 * fails the file with an error that names its row. */
#define CONFIG_LINE_MAX 262144

typedef int (*config_linereader_t)(void *config, vbuf_t *line);
typedef int (*config_linereader_with_row_t)(void *config, vbuf_t *line, int row);

typedef struct config_reader_t {
    int flags;
    config_linereader_t linereader;
    config_linereader_with_row_t linereader_with_row;
} config_reader_t;

void config_reader_init(config_reader_t *reader, config_linereader_t linereader, int flags);
void config_reader_init_with_row(config_reader_t *reader,
                                 config_linereader_with_row_t linereader_with_row, int flags);
/* 0 when the whole file was handled (or a missing file is allowed), -1 when
 * it cannot be opened, else the first non-zero result of the handler. */
int config_reader_read(const config_reader_t *reader, const char *configname, void *config);
/* Why config_reader_read last failed on the calling thread, in one line
 * without a line feed: the text it printed on standard error ("%s: Parse
 * failed on row %d in file %s: `%s'", the line shown masked as in the log),
 * or why the file could not be read. NULL when its last read succeeded or
 * the failure was taken already. A new string (zorv_free). */
char *config_reader_take_failure(void);
int config_read(const char *configname, void *config, config_linereader_t linereader);
int config_read_with_row(const char *configname, void *config,
                         config_linereader_with_row_t linereader);

/* Appends a line of a configuration-style file as it may be shown in a log
 * or an error: the value of a key whose name holds PASSWORD or USERPIN,
 * the second word with CONFIG_READER_SECRET_WORD2 in flags, and the user
 * information of every address in it are masked (zorv_mask_secret,
 * url_append_masked_text). Returns the vbuf's length. */
int config_append_shown_line(vbuf_t *v, const char *line, int flags);

ZORV_END_DECLS

#ifdef __cplusplus
#include <cstdio>
#include <string>

enum class config_line_t { line, too_long, end };

/* One line of f without its line feed (a last line without one counts),
 * read no further than CONFIG_LINE_MAX bytes: too_long leaves the rest of
 * the line unread. For readers that see lines raw, comments included. */
config_line_t config_read_line(FILE *f, std::string &buf);
#endif

#endif
