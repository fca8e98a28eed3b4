/*
 * Sets up a serial line, exchanges text lines with the device on it, and keeps other programs off
 * it with lock files that hold the owner's process id. create_lock first asks is_locked, which
 * clears away a stale file, and then creates its own; fget_int reads back the id that create_lock
 * wrote. The lock directory is the only changeable state shared between calls and is guarded by
 * g_dirlock. set_termio replaces the input and control flags whole, so set_flow has to come after
 * it.
 */
#include "lock.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "deadline.h"
#include "log.h"
#include "mutex.h"
#include "util.h"

namespace {

struct speed_entry_t {
    int baud;
    speed_t speed;
};

const speed_entry_t speeds[] = {
    {110, B110},         {300, B300},         {600, B600},         {1200, B1200},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// The lock directory; set at start-up, read whenever a line is locked.
mutex_t g_dirlock = {PTHREAD_MUTEX_INITIALIZER};
char g_lockdir[PATH_MAX] = LOCK_DEFAULT_DIR;

std::string lock_path(const char *device)
{
    // A line named through a link (/dev/serial/by-id/usb-...) is locked
    // under the device the link leads to (LCK..ttyUSB0): the name other
    // programs lock it under, and one lock for every name of the line.
    char resolved[PATH_MAX];
    // When the path cannot be resolved, the name is used as given.
    if (realpath(device, resolved))
        device = resolved;
    std::string name = device;
    if (strncmp(device, "/dev/", 5) == 0) {
        // a device in a directory of /dev (pts/3) has its lock beside the
        // others, as LCK..pts_3: no directory is made for it
        name = device + 5;
        for (char &c : name)
            if (c == '/')
                c = '_';
    } else {
        // Outside /dev only the last component counts: /tmp/x/line is locked as LCK..line.
        const char *slash = strrchr(device, '/');
        if (slash)
            name = slash + 1;
    }
    mutex_lock(&g_dirlock);
    // Copied under the lock, so that a concurrent lock_set_dir cannot change the text halfway
    // through.
    std::string path = g_lockdir;
    mutex_unlock(&g_dirlock);
    path += "/LCK..";
    path += name;
    return path;
}

bool process_alive(int pid)
{
    // To kill(), zero and negative numbers mean process groups, not one process.
    if (pid <= 0)
        return false;
    // Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but
    // belongs to another user.
    return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}

void write_byte(BUFF *fb, char c)
{
    xbwrite(fb, &c, 1);
}

} // namespace

extern "C" {

// Translates a plain rate into the termios constant, whose value need not be the rate itself. A
// rate not in the table, such as 14400, gives -1, and set_termio then leaves the line untouched.
int get_speed(int baud)
{
    for (const speed_entry_t &s : speeds)
        if (s.baud == baud)
            return (int)s.speed;
    return -1;
}

int set_termio(int fd, const FaxData *FD)
{
    if (!FD)
        return -1;
    int speed = get_speed(FD->baud);
    if (speed < 0)
        return -1;
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return -1;
    t.c_cflag = CREAD | HUPCL | CLOCAL | (FD->databits == 7 ? CS7 : CS8);
    t.c_iflag = IGNBRK | IGNPAR;
    switch (FD->parity) {
    case 'E':
    case 'e':
        t.c_iflag |= ISTRIP;
        t.c_cflag |= PARENB;
        break;
    case 'O':
    case 'o':
        t.c_iflag |= ISTRIP;
        t.c_cflag |= PARENB | PARODD;
        break;
    default:
        break;
    }
    t.c_oflag = 0;
    t.c_lflag = 0;
    // A read blocks until at least one byte is there, with no timer of its own.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // The speeds are set after c_cflag is assigned: on Linux they are kept in bits of that field,
    // and the assignment would wipe them.
    cfsetispeed(&t, (speed_t)speed);
    cfsetospeed(&t, (speed_t)speed);
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}

// Modes 0 to 3 choose software flow control: none, output only (IXON), input only (IXOFF) or both.
// Modes 5 and 6 make the line obey or ignore the modem's carrier signal. Any other mode writes the
// current settings back unchanged.
int set_flow(int fd, int mode)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return -1;
    switch (mode) {
    case 0:
        t.c_iflag &= ~(tcflag_t)(IXON | IXOFF);
        break;
    case 1:
        t.c_iflag |= IXON;
        t.c_iflag &= ~(tcflag_t)IXOFF;
        break;
    case 2:
        t.c_iflag |= IXOFF;
        t.c_iflag &= ~(tcflag_t)IXON;
        break;
    case 3:
        t.c_iflag |= IXON | IXOFF;
        break;
    case 5:
        t.c_cflag &= ~(tcflag_t)CLOCAL;
        break;
    case 6:
        t.c_cflag |= CLOCAL;
        break;
    default:
        break;
    }
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}

// Drops DTR, pauses and raises it again. If raising fails, the result is -1 and DTR stays low.
int toggle_dtr(int fd)
{
    int dtr = TIOCM_DTR;
    if (ioctl(fd, TIOCMBIC, &dtr) != 0)
        return -1;
    xpause(1000);
    return ioctl(fd, TIOCMBIS, &dtr) == 0 ? 0 : -1;
}

// Writes the message with its backslash escapes carried out, then a carriage return, so callers
// don't add one. \d and \p pause, \c sends nothing, and bytes of 128 and above are dropped.
int send_line(BUFF *fb, const char *message)
{
    if (!message)
        message = "";
    // A SIM PIN or PUK sent with AT+CPIN must not reach the debug log.
    const char *cpin = strcasestr(message, "+CPIN=");
    if (cpin)
        xlog(XLOG_DEBUG, "send_line: <%.*s%s>\n", (int)(cpin + 6 - message), message,
             zorv_mask_secret(cpin + 6));
    else
        xlog(XLOG_DEBUG, "send_line: <%s>\n", message);
    for (const char *p = message; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c != '\\') {
            if (c < 128)
                write_byte(fb, (char)c);
            continue;
        }
        char next = p[1];
        if (next == '\0') {
            write_byte(fb, '\\');
            break;
        }
        p++;
        switch (next) {
        case '0':
            // Two decimal digits give the byte's value: \026 sends 2 * 10 + 6 = 26, which is
            // Ctrl-Z. p[2] is looked at only when p[1] is a digit, so the test cannot run past the
            // end of the string.
            if (isdigit((unsigned char)p[1]) && isdigit((unsigned char)p[2])) {
                write_byte(fb, (char)((p[1] - '0') * 10 + (p[2] - '0')));
                p += 2;
            } else {
                write_byte(fb, '\\');
            }
            break;
        case 'd':
            xpause(2000);
            break;
        case 'p':
            xpause(1000);
            break;
        case 'c':
            break;
        case 'n':
            write_byte(fb, '\n');
            break;
        case 'r':
            write_byte(fb, '\r');
            break;
        default:
            // This also covers a doubled backslash, which sends a single one.
            write_byte(fb, '\\');
            break;
        }
    }
    write_byte(fb, '\r');
    return 0;
}

// Returns the number of bytes read, counting the line feed, carriage returns and characters that
// did not fit. An empty line therefore gives at least 1, while -1 means bad arguments or a failed
// or timed-out read.
int get_line(BUFF *fb, char *buf, int bufsize)
{
    if (!fb || !buf || bufsize < 1)
        return -1;
    deadline_t deadline;
    // The deadline is set once, outside the loop, so it covers the whole line rather than each
    // byte.
    deadline_init(GET_LINE_TIMEOUT_SECS * 10, &deadline);
    int stored = 0, consumed = 0;
    for (;;) {
        char c;
        if (xbreadt(fb, &c, 1, &deadline) <= 0) {
            buf[0] = '\0';
            return -1;
        }
        consumed++;
        if (c == '\n')
            break;
        if (c == '\r')
            continue;
        // An overlong line is still read to its end, so its rest does not turn up as the next
        // line.
        if (stored < bufsize - 1)
            buf[stored++] = c;
    }
    buf[stored] = '\0';
    return consumed;
}

void lock_set_dir(const char *dir)
{
    mutex_lock(&g_dirlock);
    // A directory that does not fit with its terminator is replaced by the default rather than cut
    // short, since a cut path would name some other directory.
    if (dir && strlen(dir) < sizeof g_lockdir)
        strcpy(g_lockdir, dir);
    else
        strcpy(g_lockdir, LOCK_DEFAULT_DIR);
    mutex_unlock(&g_dirlock);
}

// Returns 1 for locked, 0 for free and -1 when the device is NULL or cannot be examined. It is
// more than a query: a stale lock file is removed on the way.
int is_locked(const char *device)
{
    struct stat st;
    if (!device || stat(device, &st) != 0)
        return -1;
    std::string path = lock_path(device);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        // a lock file that is there but cannot be read still counts
        return errno == ENOENT ? 0 : 1;
    FILE *fp = fdopen(fd, "r");
    if (!fp) {
        close(fd);
        return 1;
    }
    int pid = 0;
    // EOF also covers an empty file, such as one whose owner has created it but not yet written
    // its id, so it counts as locked.
    if (fget_int(fp, &pid) == EOF || process_alive(pid)) {
        fclose(fp);
        return 1;
    }
    // Stale: removed only while the name still leads to the file read,
    // so that a lock another process has just made in its place stays.
    struct stat read_st, now_st;
    // fstat needs the descriptor, which fclose below closes along with fp.
    if (fstat(fd, &read_st) == 0 && stat(path.c_str(), &now_st) == 0 &&
        read_st.st_dev == now_st.st_dev && read_st.st_ino == now_st.st_ino)
        unlink(path.c_str());
    fclose(fp);
    return 0;
}

int create_lock(const char *device)
{
    if (is_locked(device) != 0)
        return -1;
    std::string path = lock_path(device);
    // O_EXCL decides the race: if two processes both found the line free, only one of them can
    // create the file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // The umask may have taken read permission away at open, and other programs must be able to
    // read the id.
    fchmod(fd, 0644);
    char text[32];
    int len = snprintf(text, sizeof text, "%10ld\n", (long)getpid());
    int done = nwrite(fd, text, len);
    close(fd);
    // Ten columns and a line feed make 11 bytes: process 4321 is written as six spaces, 4321 and
    // the line feed. The line feed matters, because fget_int reports EOF for a number that ends
    // with the file.
    if (done != 11 || len != 11) {
        // a torn lock file would keep the line locked for good
        unlink(path.c_str());
        return -1;
    }
    return 0;
}

// Does not look at the id in the file, so call it only for a lock this process holds.
int remove_lock(const char *device)
{
    if (!device)
        return -1;
    return unlink(lock_path(device).c_str()) == 0 ? 0 : -1;
}

int fskip_space(FILE *fp)
{
    for (;;) {
        int c = getc(fp);
        if (c == EOF)
            return EOF;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c == '#') {
            do
                c = getc(fp);
            while (c != EOF && c != '#');
            if (c == EOF)
                return EOF;
            continue;
        }
        // Pushed back, so the caller's next getc returns this same character.
        ungetc(c, fp);
        return c;
    }
}

// Returns the character after the number, which stays in the stream. On EOF *val is left unset,
// even if digits were read.
int fget_int(FILE *fp, int *val)
{
    if (fskip_space(fp) == EOF)
        return EOF;
    long value = 0;
    int c;
    while ((c = getc(fp)) != EOF && isdigit(c)) {
        value = value * 10 + (c - '0');
        // Clamped after each digit, so an overlong number stays at INT_MAX: 99999999999 yields
        // 2147483647.
        if (value > INT_MAX)
            value = INT_MAX;
    }
    if (c == EOF)
        return EOF;
    ungetc(c, fp);
    if (val)
        *val = (int)value;
    return c;
}

} // extern "C"
