// The modem response reader: one result line of a Hayes modem turned into
// its result code. See modem.h.
#include "modem.h"

#include <cctype>
#include <cstring>

#include "log.h"

namespace {

constexpr char XON = 0x11;
constexpr char XOFF = 0x13;
constexpr char DLE = 0x10;
constexpr size_t kMaxText = sizeof(((FaxData *)nullptr)->msgtxt) - 1;
constexpr size_t kMaxId = sizeof(((FaxData *)nullptr)->remote_id) - 1;

// Characters come from the caller's buffer first, then from the line; the
// handle is taken once for the whole read.
struct Source {
    FaxData *fd;
    const char *buf;
    int left;
    const deadline_t *deadline;
    BUFF *fb = nullptr;
    bool taken = false;

    ~Source()
    {
        if (fb)
            fd_fb_release(fd, fb);
    }

    bool next(char *c)
    {
        if (left > 0) {
            *c = *buf++;
            left--;
            return true;
        }
        if (!taken) {
            taken = true;
            fb = fd_fb_get(fd);
        }
        return fb && xbreadt(fb, c, 1, deadline) == 1;
    }
};

bool starts(const char *line, const char *prefix)
{
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

// The id between the first pair of quotes after the "+FTI:" or "+FTSI:"
// tag, blanks trimmed, cut to what remote_id holds; false when there is no
// quoted text.
bool station_id(const char *rest, char *out)
{
    while (isspace((unsigned char)*rest))
        rest++;
    if (*rest != '"')
        return false;
    const char *start = rest + 1;
    const char *end = strchr(start, '"');
    if (!end)
        end = start + strlen(start);
    if (end == start)
        return false;
    while (start < end && *start == ' ')
        start++;
    while (end > start && end[-1] == ' ')
        end--;
    size_t n = (size_t)(end - start);
    if (n > kMaxId)
        n = kMaxId;
    memcpy(out, start, n);
    out[n] = '\0';
    return true;
}

int line_code(FaxData *fd, const char *line)
{
    static const struct {
        const char *text;
        bool prefix;
        int code;
    } table[] = {
        {"OK", false, MODEM_RC_OK},
        {"CONNECT", true, MODEM_RC_CONNECT},
        {"VCON", false, MODEM_RC_CONNECT},
        {"+FCO", true, MODEM_RC_CONNECT},
        {"RING", false, MODEM_RC_RING},
        {"NO CARRIER", false, MODEM_RC_NOCARRIER},
        {"ERROR", false, MODEM_RC_ERROR},
        {"NO DIAL TONE", false, MODEM_RC_NODIALTONE},
        {"NO DIALTONE", false, MODEM_RC_NODIALTONE},
        {"BUSY", false, MODEM_RC_BUSY},
        {"NO ANSWER", false, MODEM_RC_NOANSWER},
    };
    for (const auto &e : table)
        if (e.prefix ? starts(line, e.text) : strcmp(line, e.text) == 0)
            return e.code;
    if (line[0] == XON)
        return MODEM_RC_XON;
    if (strcmp(line, "CED") == 0)
        return MODEM_RC_CED;
    if (isdigit((unsigned char)line[0]))
        return line[0] - '0';
    if (starts(line, "+FTI:"))
        station_id(line + 5, fd->remote_id);
    else if (starts(line, "+FTSI:"))
        station_id(line + 6, fd->remote_id);
    return MODEM_RC_NONE;
}

} // namespace

extern "C" {

void msg_parse(FaxData *fd, const char *line)
{
    if (!fd)
        return;
    if (!line)
        line = "";
    size_t len = strlen(line);
    xlog(XLOG_DEBUG, "parse: `%s'\n", line);
    xlog(XLOG_DEBUG, "msg_parse: length %d\n", (int)len);
    if (len == 1)
        fd->message = line[0] == XON ? MODEM_RC_XON : line[0] == XOFF ? MODEM_RC_XOFF : MODEM_RC_NONE;
    else
        fd->message = len == 0 ? MODEM_RC_NONE : line_code(fd, line);
}

int mread_message_buf(FaxData *fd, const char *buf, int size, const deadline_t *deadline)
{
    static const char fn[] = "mread_message";
    if (!fd)
        return -1;
    fd->message = MODEM_RC_NONE;
    fd->msgtxt[0] = '\0';
    Source src{fd, buf, buf && size > 0 ? size : 0, deadline};
    char c;
    // the start of a line: blank lines, XON, numeric results, DLE
    for (;;) {
        if (!src.next(&c)) {
            xlog(XLOG_DEBUG, "%s: read timeout\n", fn);
            return -1;
        }
        if (c == '\r' || c == '\n')
            continue;
        if (c == XON) {
            xlog(XLOG_DEBUG, "Got XON\n");
            fd->message = MODEM_RC_XON;
            return 0;
        }
        if (isdigit((unsigned char)c)) {
            fd->message = c - '0';
            xlog(XLOG_DEBUG, "%s: Numeric message=%d\n", fn, fd->message);
            char d;
            while (src.next(&d) && d != '\r' && d != '\n')
                ;
            return 0;
        }
        if (c == DLE) {
            src.next(&c);
            xlog(XLOG_DEBUG, "%s: This should never happen!\n", fn);
            return -1;
        }
        break;
    }
    // A text line: the first character and the printable ones after it.
    // Beyond what msgtxt holds the line is read on and the rest dropped.
    char text[kMaxText + 1];
    size_t n = 0;
    text[n++] = c;
    char end = '\0';
    bool ended = false;
    while (src.next(&c)) {
        if (!isprint((unsigned char)c)) {
            end = c;
            ended = true;
            break;
        }
        if (n < kMaxText)
            text[n++] = c;
    }
    text[n] = '\0';
    if (!ended) {
        // a line that never ended (a prompt): its text is kept for the
        // log, but it is no result
        memcpy(fd->msgtxt, text, n + 1);
        xlog(XLOG_DEBUG, "%s: read timeout\n", fn);
        return -1;
    }
    // the LF of a CR LF pair; a line ended by LF alone leaves the next
    // line's first character where it is
    if (end == '\r')
        src.next(&c);
    memcpy(fd->msgtxt, text, n + 1);
    msg_parse(fd, fd->msgtxt);
    return 0;
}

int mread_message(FaxData *fd, const deadline_t *deadline)
{
    return mread_message_buf(fd, nullptr, 0, deadline);
}

} // extern "C"
