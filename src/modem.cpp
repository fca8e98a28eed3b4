// Modem control: opening and locking the line, dialling, answering, hanging
// up, and the wait for a text in the modem's output. See modem.h.
#include "modem.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "connector.h"
#include "lock.h"
#include "log.h"
#include "connectorlog-internal.h"

namespace {

// Both limits are in tenths of a second, as deadline_init takes them. They are atomic so that
// modem_set_limits can run beside a dialling or answering thread; a call reads its limit once, so
// a change counts from the next call.
std::atomic<int> g_dial_limit{MODEM_DIAL_TIMEOUT};
std::atomic<int> g_answer_limit{MODEM_ANSWER_TIMEOUT};

// one reply within tenths of a second
int read_reply(FaxData *fd, int tenths)
{
    deadline_t d;
    deadline_init(tenths, &d);
    return mread_message(fd, &d);
}

// The handle is held just for the write. -1 means there was no handle; what the modem thinks of
// the command is known only from a later read_reply.
int send_command(FaxData *fd, const char *line)
{
    BUFF *fb = fd_fb_get(fd);
    if (!fb)
        return -1;
    send_line(fb, line);
    fd_fb_release(fd, fb);
    return 0;
}

// Polled between messages by the dial and answer loops; a read already waiting is not cut short by
// it.
bool must_stop(connectorchild_t *cc)
{
    return (cc_getflags(cc) & CC_F_TERMINATE) ||
           (cc->connector && (connector_getflags(cc->connector, 1) & CONN_F2_CLOSING));
}

// The instance's handle closed: no new operation starts on it, and its
// descriptor goes with the last reference.
void close_line(FaxData *fd)
{
    fd_abort(fd);
    BUFF *fb = fd_fb_get_for_close(fd);
    if (fb) {
        // The first release pairs with the get above. The second drops one reference more, so that
        // the descriptor can close once other holders are done.
        fd_fb_release(fd, fb);
        fd_fb_release(fd, fb);
    }
}

bool line_open(FaxData *fd)
{
    BUFF *fb = fd_fb_get(fd);
    bool open = fb && fb->fd >= 0;
    fd_fb_release(fd, fb);
    return open;
}

// "AT", then the init string; false when the modem refused the init string
bool init_modem(connectorchild_t *cc, const connconf_t *conf)
{
    static const char fn[] = "modem_open";
    FaxData *fd = cc->FD;
    send_command(fd, "AT");
    read_reply(fd, MODEM_AT_TIMEOUT);
    // Without an OK one more reply is read, but its outcome is not checked: the init string is
    // sent either way.
    if (fd->message != MODEM_RC_OK)
        read_reply(fd, MODEM_RETRY_TIMEOUT);
    const char *init = conf && conf->initstring ? conf->initstring : MODEM_DEFAULT_INITSTRING;
    send_command(fd, init);
    read_reply(fd, MODEM_AT_TIMEOUT);
    // Just an ERROR in this first reply counts as a refusal. A modem that stays silent gets one
    // more read and still passes.
    if (fd->message == MODEM_RC_ERROR) {
        CCLOG(cc, XLOG_ERROR, "%s: %s Modem init failed\n", fn, cc_name(cc));
        return false;
    }
    if (fd->message != MODEM_RC_OK)
        read_reply(fd, MODEM_RETRY_TIMEOUT);
    return true;
}

} // namespace

extern "C" {

// Zero or less restores the default, for each limit on its own: (300, 0) gives 30 seconds to dial
// and the default time to answer.
void modem_set_limits(int dial, int answer)
{
    g_dial_limit = dial > 0 ? dial : MODEM_DIAL_TIMEOUT;
    g_answer_limit = answer > 0 ? answer : MODEM_ANSWER_TIMEOUT;
}

int modem_open(connectorchild_t *cc)
{
    static const char fn[] = "modem_open";
    if (!cc || !cc->FD)
        return -1;
    FaxData *fd = cc->FD;
    const char *device = fd->line ? fd->line : "";
    fd->message = MODEM_RC_NONE;
    CCLOG(cc, XLOG_DEBUG, "%s: %s line=%s\n", fn, cc_name(cc), device);
    const connconf_t *conf = connector_conf(cc->connector);
    // A line hung up and kept open is ours already (its lock too): it is
    // only initialised again.
    if (line_open(fd))
        return init_modem(cc, conf) ? 0 : -1;
    int locked = is_locked(device);
    if (locked < 0) {
        CCLOG(cc, XLOG_ERROR, "%s: %s device %s does not exist\n", fn, cc_name(cc), device);
        return -1;
    }
    if (locked != 0) {
        CCLOG(cc, XLOG_ERROR, "%s: %s device %s already locked\n", fn, cc_name(cc), device);
        return -1;
    }
    // The lock comes before the open, so the device is not touched while another process owns it.
    // It can still fail after the check above if someone else locks in between. From here on, each
    // failing return must remove the lock.
    if (create_lock(device) != 0) {
        CCLOG(cc, XLOG_ERROR, "%s: %s could not lock %s\n", fn, cc_name(cc), device);
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting for carrier, O_NOCTTY keeps the line from becoming
    // the controlling terminal, and O_CLOEXEC keeps it out of executed programs.
    int fdes = open(device, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fdes < 0) {
        // Saved because logging and removing the lock may change errno before the caller reads it.
        int e = errno;
        CCLOG(cc, XLOG_ERROR, "%s: %s can't open %s errno=%d\n", fn, cc_name(cc), device, e);
        remove_lock(device);
        errno = e;
        return -1;
    }
    fd_fb_create(fd, fdes);
    // The line settings are stored in fd first, since set_termio is handed fd along with the
    // descriptor.
    fd->baud = conf && conf->modem_bps > 0 ? conf->modem_bps : 9600;
    fd->databits = 8;
    fd->parity = 'N';
    if (set_termio(fdes, fd) != 0)
        CCLOG(cc, XLOG_WARNING, "%s: %s could not set the line settings of %s\n", fn, cc_name(cc),
              device);
    set_flow(fdes, 3);
    if (!init_modem(cc, conf)) {
        close_line(fd);
        remove_lock(device);
        // The modem's ERROR must not remain as the message of a line that is closed again.
        fd->message = MODEM_RC_NONE;
        return -1;
    }
    return 0;
}

// Returns the last message code, not 0 or -1: success is MODEM_RC_CONNECT alone, and other results
// set errno.
int modem_connect(connectorchild_t *cc, const char *phone)
{
    static const char fn[] = "modem_connect";
    if (!cc || !cc->FD)
        return MODEM_RC_NONE;
    FaxData *fd = cc->FD;
    CCLOG(cc, XLOG_DEBUG, "%s: enter\n", fn);
    fd->message = MODEM_RC_NONE;
    if (!phone || !*phone) {
        CCLOG(cc, XLOG_ERROR, "%s: %s no number to dial\n", fn, cc_name(cc));
        errno = EINVAL;
        return MODEM_RC_NONE;
    }
    if (modem_open(cc) != 0) {
        fd->message = MODEM_RC_NONE;
        errno = EIO;
        return MODEM_RC_NONE;
    }
    char command[256];
    snprintf(command, sizeof command, "ATDT%s", phone);
    send_command(fd, command);
    // A starting value other than CONNECT, so the loop is entered. If nothing arrives before the
    // deadline, this OK is what gets returned, with errno EIO.
    fd->message = MODEM_RC_OK;
    deadline_t d;
    deadline_init(g_dial_limit, &d);
    while (fd->message != MODEM_RC_CONNECT && mread_message(fd, &d) == 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: message=%d\n", fn, fd->message);
        // These replies end the call at once; other messages are passed over and the wait goes on
        // under the same deadline.
        if (fd->message == MODEM_RC_NOCARRIER || fd->message == MODEM_RC_BUSY ||
            fd->message == MODEM_RC_NOANSWER || must_stop(cc))
            break;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: return %d\n", fn, fd->message);
    if (fd->message != MODEM_RC_CONNECT)
        errno = EIO;
    return fd->message;
}

// Does not open the line itself: it must have been opened by modem_open before.
int modem_answer(connectorchild_t *cc)
{
    static const char fn[] = "modem_answer";
    if (!cc || !cc->FD)
        return -1;
    FaxData *fd = cc->FD;
    CCLOG(cc, XLOG_DEBUG, "%s:\n", fn);
    fd->message = MODEM_RC_NONE;
    deadline_t d;
    deadline_init(g_answer_limit, &d);
    while (fd->message == MODEM_RC_NONE && !must_stop(cc) && deadline_remains(&d, nullptr) == 0) {
        if (mread_message(fd, &d) != 0)
            break;
        // A RING is turned back into "nothing yet" so the loop keeps waiting, without extending
        // the deadline. Any other message ends the loop, and only CONNECT is a success.
        if (fd->message == MODEM_RC_RING)
            fd->message = MODEM_RC_NONE;
    }
    if (fd->message == MODEM_RC_CONNECT) {
        CCLOG(cc, XLOG_DEBUG, "%s: Got CONNECT\n", fn);
        return 0;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: Failed %d\n", fn, fd->message);
    return -1;
}

void modem_disconnect(connectorchild_t *cc, int keepopen)
{
    if (!cc || !cc->FD)
        return;
    FaxData *fd = cc->FD;
    CCLOG(cc, XLOG_DEBUG, "modem_disconnect: keepopen %d\n", keepopen);
    BUFF *fb = fd_fb_get(fd);
    if (!fb || fb->fd < 0) {
        fd_fb_release(fd, fb);
        return;
    }
    // Done while the reference is held, so the descriptor cannot be closed and its number reused
    // meanwhile.
    toggle_dtr(fb->fd);
    fd_fb_release(fd, fb);
    // A line kept open also keeps its lock; the next modem_open finds it open and only initialises
    // it.
    if (keepopen) {
        read_reply(fd, MODEM_HANGUP_TIMEOUT);
        return;
    }
    // The handle is closed before the lock is given up, the reverse of the order in modem_open.
    close_line(fd);
    if (fd->line)
        remove_lock(fd->line);
}

// Returns 0 once the text was read and -1 on a missing handle or when reading ends first. An empty
// text counts as found, even without fd.
int mwait_for_message(FaxData *fd, const char *text, const deadline_t *deadline)
{
    if (!text || !*text)
        return 0;
    if (!fd)
        return -1;
    // The failure table of the text: after a mismatch the search goes on
    // from the longest part of what matched that is also a start of the
    // text, so a match that begins inside a failed one is still found.
    const size_t n = strlen(text);
    std::vector<size_t> fail(n, 0);
    // fail[i] is the length of the longest proper start of the text that also ends at i; for "aab"
    // the table is 0, 1, 0.
    for (size_t i = 1, k = 0; i < n; i++) {
        while (k > 0 && text[i] != text[k])
            k = fail[k - 1];
        if (text[i] == text[k])
            k++;
        fail[i] = k;
    }
    BUFF *fb = fd_fb_get(fd);
    if (!fb)
        return -1;
    int rc = -1;
    size_t matched = 0;
    char c;
    // one byte at a time: nothing after the text is consumed
    while (xbreadt(fb, &c, 1, deadline) == 1) {
        // With "aab" and input "aaab", the third a fails against b at matched 2, falls back to
        // fail[1] = 1, matches there and makes it 2 again; the b then completes the text.
        while (matched > 0 && c != text[matched])
            matched = fail[matched - 1];
        if (c == text[matched])
            matched++;
        if (matched == n) {
            xlog(XLOG_DEBUG, "mwait_for_message: got `%s'\n", text);
            rc = 0;
            break;
        }
    }
    fd_fb_release(fd, fb);
    return rc;
}

} // extern "C"
