/* Reading the daemon's PDU logs (the files "pdu." followed by a connector
 * name in the log directory, one line per connection event and per
 * operation read or written): where they are, the layout of their lines,
 * and a fast reader of lines. Shared by zorvpdu and zorvlfa. */
#ifndef ZORV_PDULINES_H
#define ZORV_PDULINES_H

#include <stddef.h>

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* The PDU-log line, searched in a line. Groups: 1 time stamp (with six
 * digits of microseconds), 2 session (connector) name, 3 session index,
 * 4 and 5 host and port of "Connected to", 6 to 8 address, port and rest of
 * "Incoming connection from", 9 the rest of "Disconnected from", 10 "Read"
 * or "Write", 11 the operation code, 12 the operation name, 13 the rest of
 * a "Read" or "Write" line. */
#define PDULINES_PATTERN                                                                        \
    "([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}.[0-9]{6}) [^ ]+ +\\(([^,]+),([0-9]+)\\) " \
    "(?:(?:Connected to ([^:]+):(.+))|(?:Incoming connection from ([^:]+):([^ ]+) (.*))|"        \
    "(?:Disconnected from (.*))|(?:(Read|Write)(?: op: ?([^ ]+))?(?: \\(([^\\)]+)\\))?(?: (.*))?))"
/* The key:value pairs of a line's rest, found from left to right. */
#define PDULINES_PAIR_PATTERN "([^ :]+):([^ ]+) *"
/* The next pair at or after *offset in text (len bytes, NULs included):
 * exactly what a search for PDULINES_PAIR_PATTERN from *offset finds, key
 * and value being its two groups and *offset moved to the end of the match
 * (past the blanks after the value). 0 when the search finds nothing. */
int pdulines_next_pair(const char *text, size_t len, size_t *offset, const char **key,
                       size_t *keylen, const char **value, size_t *valuelen);
/* The start every line of a PDU log has, whatever follows: time stamp,
 * level and "(" session "," index ") ". */
#define PDULINES_PREFIX_PATTERN                                                                 \
    "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}.[0-9]{6} [^ ]+ +\\([^,]+,[0-9]+\\) "

/* A pattern of the tools' line loops: compiled once, on first use, to
 * machine code where the platform allows, with the match data its searches
 * fill. Zero-initialised before the first use. */
struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
typedef struct pdulines_regex_t {
    struct pcre2_real_code_8 *code;       /* NULL until compiled or when it does not compile */
    struct pcre2_real_match_data_8 *md;   /* the groups of the last search */
    int tried;                            /* compiled, or the one try failed */
    int jit;                              /* compiled to machine code */
} pdulines_regex_t;
/* The compiled pattern, compiling text on the first call. *err is set to
 * PCRE2's error number and *errpos to the offset in text only by the call
 * whose compile fails, so that a failure is reported once; later calls
 * give NULL with *err untouched. */
struct pcre2_real_code_8 *pdulines_regex_compiled(pdulines_regex_t *re, const char *text,
                                                   int *err, size_t *errpos);
/* PCRE2's result of a search of text[0..len) from offset (the groups in
 * re->md): without the interpreter's checks when compiled to machine code.
 * Only for a compiled pattern. */
int pdulines_regex_match(pdulines_regex_t *re, const char *text, size_t len, size_t offset);
/* frees the pattern and zeroes it, ready to be compiled again */
void pdulines_regex_free(pdulines_regex_t *re);

/* The directory the daemon writes its logs to, as a new string (zorv_free):
 * ZORVLOGDIR when set (absolute, or below basedir), else "log" below
 * basedir. No "/" at the end. */
char *pdulines_logdir(const char *basedir);

/* Lines of one file, read in large blocks. A line is handed out without its
 * line feed and NUL-terminated in the reader's buffer, valid until the next
 * call. A line longer than PDULINES_MAX_LINE bytes is handed out cut to
 * that length; the rest of it is skipped. */
#define PDULINES_MAX_LINE (16 * 1024 * 1024)
typedef struct linereader_t linereader_t;
/* NULL when the file cannot be opened (errno tells why) */
linereader_t *linereader_open(const char *path);
/* 1 with the next line in *line and *len; 0 at the end of the file or on a
 * read error */
int linereader_next(linereader_t *reader, char **line, size_t *len);
void linereader_close(linereader_t *reader);

ZORV_END_DECLS

#endif
