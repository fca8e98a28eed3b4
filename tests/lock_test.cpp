#include "lock.h"
#include "log.h"
#include "logcapture.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "io.h"
#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

// Two pseudo-terminals joined by socat: the line under test ("modem"
// side, opened as a serial device would be) and the scripted responder's
// end ("peer"), both raw.
class PtyPair {
public:
    // Starts socat and returns true only when both ends are open. The two links exist only once
    // socat has set up its terminals, so its message about the transfer loop has to appear before
    // they are opened.
    bool start(const std::string &dir)
    {
        line_path_ = dir + "/ttyZ0";
        std::string peer_path = dir + "/peer";
        if (!proc_.start({"socat", "-d", "-d", "pty,raw,echo=0,link=" + line_path_,
                          "pty,raw,echo=0,link=" + peer_path},
                         dir + "/socat.out"))
            return false;
        if (!proc_.wait_for_output("starting data transfer loop", 5000))
            return false;
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process,
        // and O_CLOEXEC keeps both descriptors out of programs it executes later.
        line_ = open(line_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        peer_ = open(peer_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        return line_ >= 0 && peer_ >= 0;
    }
    ~PtyPair()
    {
        // Both descriptors stay -1 when start() gave up early. This body runs before proc_ is
        // destroyed, so the terminals are closed before the object that owns socat goes.
        if (line_ >= 0)
            close(line_);
        if (peer_ >= 0)
            close(peer_);
    }
    int line() const { return line_; }
    const std::string &line_path() const { return line_path_; }
    void peer_write(const std::string &bytes) const
    {
        // A short write counts as a failure too. ASSERT_EQ only leaves this function, so the
        // calling test carries on after it.
        ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    // Bytes arriving at the peer with the time each came, until count
    // bytes came or nothing came for timeout_ms.
    struct Byte {
        char c;
        Clock::time_point at;
    };
    // The timeout starts afresh with each poll, so it limits the silence between bytes and not the
    // whole call. Fewer than count bytes come back when the line goes quiet, hangs up or fails.
    std::vector<Byte> peer_read(size_t count, int timeout_ms) const
    {
        std::vector<Byte> got;
        while (got.size() < count) {
            pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0)
                break;
            char buf[256];
            // Capping the read at what is still wanted leaves later bytes in the terminal for the
            // next call.
            ssize_t n = read(peer_, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0)
                break;
            // Bytes fetched by one read share one time, so differences between times mean
            // something only for bytes sent apart.
            auto now = Clock::now();
            for (ssize_t i = 0; i < n; i++)
                got.push_back({buf[i], now});
        }
        return got;
    }

private:
    zorvtest::ChildProcess proc_;
    std::string line_path_;
    int line_ = -1, peer_ = -1;
};

std::string bytes_of(const std::vector<PtyPair::Byte> &v)
{
    std::string s;
    for (auto &b : v)
        s += b.c;
    return s;
}

class Serial : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, and socat's own output is printed as the
        // reason.
        ASSERT_TRUE(pty_.start(dir_.path())) << zorvtest::read_file(dir_.file("socat.out"));
        FaxData fd{};
        fd.baud = 9600;
        fd.databits = 8;
        fd.parity = 'N';
        // raw mode first: the pty's default output processing would turn
        // LF into CR LF
        ASSERT_EQ(set_termio(pty_.line(), &fd), 0);
        fb_ = fb_create(pty_.line());
    }
    void TearDown() override
    {
        // gtest calls TearDown even after SetUp failed, and fb_ is still null then.
        if (fb_)
            fb_destroy(fb_);
    }
    termios current() const
    {
        termios t{};
        // An ASSERT cannot be used in a function that returns a value, so after a failure the
        // caller gets settings that are all zero.
        EXPECT_EQ(tcgetattr(pty_.line(), &t), 0);
        return t;
    }
    // Members are destroyed in reverse order, so the terminals go before the directory that holds
    // their links and socat's output.
    zorvtest::TempDir dir_;
    PtyPair pty_;
    BUFF *fb_ = nullptr;
};

TEST(SerialSpeed, RatesMapToTheSystemConstants)
{
    // 150, 200 and 1800 are refused although termios has constants for them. 0 must give -1 and
    // not B0, which would ask the terminal to hang up.
    const struct {
        int baud;
        int speed;
    } cases[] = {
        {110, B110},         {300, B300},         {1200, B1200},       {9600, B9600},
        {19200, B19200},     {57600, B57600},     {115200, B115200},   {230400, B230400},
        {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
        {1000000, B1000000}, {1152000, B1152000}, {2000000, B2000000}, {4000000, B4000000},
        {14400, -1},         {150, -1},           {200, -1},           {1800, -1},
        {0, -1},             {-9600, -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(get_speed(c.baud), c.speed) << c.baud;
}

TEST_F(Serial, RawModeWithSpeedDataBitsAndParity)
{
    // The parity letter works in either case. Stripping to seven bits goes with parity and not
    // with the data size: 57600 with 8 bits and 'O' still expects ISTRIP.
    const struct {
        int baud, databits, parity;
        speed_t speed;
        tcflag_t csize, parity_flags;
        bool strip;
    } cases[] = {
        {9600, 8, 'N', B9600, CS8, 0, false},
        {115200, 7, 'e', B115200, CS7, PARENB, true},
        {19200, 7, 'E', B19200, CS7, PARENB, true},
        {57600, 8, 'O', B57600, CS8, PARENB | PARODD, true},
        {4000000, 8, 'o', B4000000, CS8, PARENB | PARODD, true},
    };
    int skipped = 0;
    for (auto &c : cases) {
        FaxData fd{};
        fd.baud = c.baud;
        fd.databits = c.databits;
        fd.parity = c.parity;
        ASSERT_EQ(set_termio(pty_.line(), &fd), 0) << c.baud;
        termios t = current();
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.baud;
        // The whole word is compared, so an input flag left over from before, such as ICRNL or
        // IXON, fails the test as well.
        EXPECT_EQ(t.c_iflag, IGNBRK | IGNPAR | (c.strip ? ISTRIP : 0)) << c.baud;
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        // With VMIN 1 and VTIME 0 a read blocks until at least one byte is there, with no timer of
        // its own.
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_TRUE(t.c_cflag & CREAD);
        EXPECT_TRUE(t.c_cflag & HUPCL);
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_FALSE(t.c_cflag & CSTOPB);
        // a pseudo-terminal may force 8 bits without parity
        if ((t.c_cflag & CSIZE) == c.csize &&
            (t.c_cflag & (PARENB | PARODD)) == c.parity_flags) {
            SUCCEED();
        } else {
            // Asking for 7 bits with even parity on a terminal that reports CS8 without PARENB
            // ends here. It is counted as not checked, and a size other than CS8 still fails.
            skipped++;
            EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8) << "neither asked for nor forced";
        }
    }
    if (skipped)
        std::printf("note: this pseudo-terminal does not carry character size or parity "
                    "(%d cases not checked there)\n",
                    skipped);

    // an unknown speed changes nothing
    termios before = current();
    FaxData bad{};
    bad.baud = 14400;
    bad.databits = 7;
    bad.parity = 'e';
    EXPECT_EQ(set_termio(pty_.line(), &bad), -1);
    termios after = current();
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(set_termio(-1, &bad), -1);
    // With a speed that is known, the -1 now has to come from the bad descriptor and not from the
    // speed check.
    bad.baud = 9600;
    EXPECT_EQ(set_termio(-1, &bad), -1);
}

TEST_F(Serial, FlowControlModes)
{
    // Bit 1 of the mode stands for IXON and bit 2 for IXOFF. Starting with 3 makes the later modes
    // prove that flags are cleared too: going from 3 to 1 must drop IXOFF.
    const struct {
        int mode;
        bool ixon, ixoff;
    } cases[] = {
        {3, true, true}, {1, true, false}, {2, false, true}, {0, false, false},
    };
    for (auto &c : cases) {
        ASSERT_EQ(set_flow(pty_.line(), c.mode), 0);
        termios t = current();
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.ixon) << c.mode;
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.ixoff) << c.mode;
    }
    ASSERT_EQ(set_flow(pty_.line(), 3), 0);
    termios before = current();
    // Modes without a meaning for these flags return 0 and leave them alone. Both flags were
    // switched on just before, so an accidental reset would show.
    for (int mode : {4, 7, -1}) {
        ASSERT_EQ(set_flow(pty_.line(), mode), 0);
        termios t = current();
        EXPECT_EQ(t.c_iflag, before.c_iflag) << mode;
        EXPECT_EQ(t.c_cflag, before.c_cflag) << mode;
    }
    // Mode 5 clears CLOCAL, so the line heeds the modem's carrier signal, and mode 6 sets it
    // again. set_termio left it set, which makes both steps visible changes.
    ASSERT_EQ(set_flow(pty_.line(), 5), 0);
    EXPECT_FALSE(current().c_cflag & CLOCAL);
    ASSERT_EQ(set_flow(pty_.line(), 6), 0);
    EXPECT_TRUE(current().c_cflag & CLOCAL);
    EXPECT_EQ(set_flow(-1, 3), -1);
}

TEST_F(Serial, DtrOnALineWithoutModemControl)
{
    // a pipe has no modem lines: refused at once rather than waiting
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(toggle_dtr(p[0]), -1);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    close(p[0]);
    close(p[1]);
    // a pseudo-terminal may or may not have them; when it does, DTR is
    // down for a second
    t0 = Clock::now();
    // The limit of 950 ms leaves a little slack below the second. Nothing is checked when the
    // terminal refuses.
    if (toggle_dtr(pty_.line()) == 0) {
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(950));
    }
}

TEST_F(Serial, ChatStringEscapes)
{
    // Three digits after a backslash are a decimal byte value: \026 is 0x1A and \099 is 0x63. An
    // unknown letter such as \q leaves just the backslash, \c sends nothing, and bytes outside
    // ASCII are dropped. A CR ends each string, even an empty one. The case with \000 gives its
    // length because a NUL would otherwise end the expected text.
    const struct {
        const char *chat;
        std::string wire;
    } cases[] = {
        {"ATZ", "ATZ\r"},
        {"\\026", std::string("\x1A\r")},
        {"A\\nB\\cC\\rD", "A\nBC\rD\r"},
        {"X\\qY", "X\\Y\r"},
        {"end\\", "end\\\r"},
        {"\\0a1", "\\a1\r"},
        {"\\099\\000", std::string("\x63\x00\r", 3)},
        {"\xC3\xA9t\xE9", "t\r"},
        {"", "\r"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(send_line(fb_, c.chat), 0);
        // Asking for one byte more than expected makes the read wait out its 300 ms, so a surplus
        // byte is caught: "ATZ" asks for 5 and must get 4.
        EXPECT_EQ(bytes_of(pty_.peer_read(c.wire.size() + 1, 300)), c.wire) << c.chat;
    }
}

TEST_F(Serial, SimPinIsMaskedInTheDebugLog)
{
    zorvtest::LogCapture logs(XLOG_DEBUG);
    logs.begin();
    EXPECT_EQ(send_line(fb_, "AT+CPIN=4711"), 0);
    EXPECT_EQ(send_line(fb_, "AT+CMGF=0"), 0);
    std::string text = logs.end();
    EXPECT_EQ(text, "send_line: <AT+CPIN=***>\nsend_line: <AT+CMGF=0>\n");
    // 13 is the length of the first command with its CR, so the second command stays unread.
    EXPECT_EQ(bytes_of(pty_.peer_read(13, 300)), "AT+CPIN=4711\r") << "the modem gets the PIN";
}

TEST_F(Serial, ChatStringPauses)
{
    std::vector<PtyPair::Byte> got;
    // send_line blocks during its pauses, so the peer has to be read in a second thread for the
    // arrival times to be true. The 3000 ms of allowed silence is longer than the longest pause of
    // two seconds.
    std::thread reader([&] { got = pty_.peer_read(6, 3000); });
    auto t0 = Clock::now();
    // AT, CR, a second, Z, two seconds, E, final CR
    EXPECT_EQ(send_line(fb_, "AT\\r\\pZ\\dE"), 0);
    auto spent = Clock::now() - t0;
    // The reader fills got, so it may be looked at only after the join.
    reader.join();
    ASSERT_EQ(bytes_of(got), "AT\rZE\r");
    // Indexes 0 to 5 are A, T, CR, Z, E and the final CR. Gap 2 to 3 is the one-second pause and
    // gap 3 to 4 the two-second one, each with 100 ms of slack.
    EXPECT_GE(spent, std::chrono::milliseconds(2900));
    EXPECT_GE(got[3].at - got[2].at, std::chrono::milliseconds(900));
    EXPECT_GE(got[4].at - got[3].at, std::chrono::milliseconds(1900));
    EXPECT_LT(got[2].at - got[0].at, std::chrono::milliseconds(500));
}

TEST_F(Serial, ResponseLines)
{
    pty_.peer_write("OK\r\n\r\nRING\r\n+CMGS: 12345\r\nNEXT\n");
    char buf[64];
    // The result counts the bytes taken from the line, its end included, while the buffer gets the
    // text without the end: "OK" with CR LF gives 4. An empty line therefore gives 2 and cannot be
    // mistaken for a failure.
    EXPECT_EQ(get_line(fb_, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "OK");
    EXPECT_EQ(get_line(fb_, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(get_line(fb_, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "RING");
    // a line longer than the buffer: cut, the rest of it read and dropped
    char small[5];
    // The count covers the dropped part too: 12 characters and CR LF make 14, though only four
    // characters and the terminating NUL fit.
    EXPECT_EQ(get_line(fb_, small, sizeof small), 14);
    EXPECT_STREQ(small, "+CMG");
    // A bare LF ends a line as well, and reading it intact shows that nothing of the cut line was
    // left behind.
    EXPECT_EQ(get_line(fb_, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "NEXT");
    EXPECT_EQ(get_line(fb_, nullptr, 10), -1);
    EXPECT_EQ(get_line(fb_, buf, 0), -1);
}

TEST_F(Serial, ResponseLineDeadline)
{
    char buf[64];
    // bytes that trickle in well within the five seconds make a line
    std::thread slow([&] {
        // Four bytes 300 ms apart take about 1.2 seconds, so get_line has to keep collecting
        // across several waits.
        for (char c : std::string("OK\r\n")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            pty_.peer_write(std::string(1, c));
        }
    });
    EXPECT_EQ(get_line(fb_, buf, sizeof buf), 4);
    slow.join();
    EXPECT_STREQ(buf, "OK");

    // a line that never ends is lost after five seconds
    pty_.peer_write("NO CARR");
    auto t0 = Clock::now();
    // The seven bytes are already there, so the call must not return them as a line when time runs
    // out. The upper bound shows that the wait does end.
    EXPECT_EQ(get_line(fb_, buf, sizeof buf), -1);
    auto spent = Clock::now() - t0;
    EXPECT_GE(spent, std::chrono::milliseconds(4900));
    EXPECT_LT(spent, std::chrono::milliseconds(6500));
}

// Lock files in a directory of the test's own.
class LockFiles : public testing::Test {
protected:
    void SetUp() override
    {
        // The lock calls take only a device name, so the directory has to be set before the first
        // of them. Otherwise they would work outside the test's own directory.
        lock_set_dir(locks_.path().c_str());
        device_ = dev_.file("ttyZ9");
        // An ordinary empty file will do as the device, since locking asks for a name that exists
        // and not for a terminal.
        ASSERT_TRUE(zorvtest::write_file(device_, ""));
        lockfile_ = locks_.file("LCK..ttyZ9");
    }
    void TearDown() override { lock_set_dir(nullptr); }
    static std::string pid_text(long pid)
    {
        char buf[32];
        // The number is padded to ten columns and ends in a newline, 11 bytes in all: 4711 becomes
        // six spaces, the four digits and the newline.
        snprintf(buf, sizeof buf, "%10ld\n", pid);
        return buf;
    }
    bool exists(const std::string &p) const { return access(p.c_str(), F_OK) == 0; }
    zorvtest::TempDir locks_, dev_;
    std::string device_, lockfile_;
};

TEST_F(LockFiles, CreatedWithOwnProcessId)
{
    EXPECT_EQ(is_locked(device_.c_str()), 0);
    ASSERT_EQ(create_lock(device_.c_str()), 0);
    EXPECT_EQ(zorvtest::read_file(lockfile_), pid_text(getpid()));
    EXPECT_EQ(zorvtest::read_file(lockfile_).size(), 11u);
    struct stat st;
    ASSERT_EQ(stat(lockfile_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // held by a live process (this one)
    EXPECT_EQ(is_locked(device_.c_str()), 1);
    // A second attempt is refused even to the process that holds the lock, so locks do not nest.
    EXPECT_EQ(create_lock(device_.c_str()), -1);
    EXPECT_EQ(remove_lock(device_.c_str()), 0);
    EXPECT_FALSE(exists(lockfile_));
    // Removing a lock that is no longer there is reported as a failure.
    EXPECT_EQ(remove_lock(device_.c_str()), -1);
    EXPECT_EQ(is_locked(device_.c_str()), 0);
}

TEST_F(LockFiles, DevicesUnderDevLoseTheirPrefix)
{
    ASSERT_EQ(create_lock("/dev/null"), 0);
    EXPECT_TRUE(exists(locks_.file("LCK..null")));
    EXPECT_EQ(remove_lock("/dev/null"), 0);
    // no such device
    EXPECT_EQ(is_locked(dev_.file("ttyNONE").c_str()), -1);
    // A missing device gives -1, distinct from 0 for free and 1 for held, and the failed attempt
    // must not leave a lock file.
    EXPECT_EQ(create_lock(dev_.file("ttyNONE").c_str()), -1);
    EXPECT_FALSE(exists(locks_.file("LCK..ttyNONE")));
}

// A device in a directory of /dev (a pty, /dev/pts/<n>) is locked as
// LCK..pts_<n> beside the others, as is a link that leads to it.
TEST_F(LockFiles, DevicesInDirectoriesOfDevKeepTheirLockBesideTheOthers)
{
    // The name under /dev/pts lasts only while the master is open, so it is closed after the last
    // lock call.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string pts = ptsname(master);
    ASSERT_EQ(pts.rfind("/dev/pts/", 0), 0u) << pts;
    // "/dev/pts/" has 9 characters, so /dev/pts/4 gives LCK..pts_4.
    const std::string lockfile = locks_.file("LCK..pts_" + pts.substr(9));
    ASSERT_EQ(symlink(pts.c_str(), dev_.file("ttyPTY").c_str()), 0);
    for (const std::string &name : {pts, dev_.file("ttyPTY")}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(create_lock(name.c_str()), 0);
        EXPECT_TRUE(exists(lockfile));
        EXPECT_EQ(is_locked(pts.c_str()), 1);
        EXPECT_EQ(remove_lock(name.c_str()), 0);
        EXPECT_FALSE(exists(lockfile));
    }
    close(master);
}

// A line named through a link, as /dev/serial/by-id/ names it, is locked
// under the device the link leads to, so that every name of the line and
// other programs that lock the device itself find the same lock.
TEST_F(LockFiles, LinksAreLockedUnderTheDeviceTheyLeadTo)
{
    ASSERT_EQ(mkdir(dev_.file("by-id").c_str(), 0755), 0);
    const std::string byid = dev_.file("by-id/usb-Zorv_Modem_0001-if00-port0");
    // A relative target counts from the directory of the link, here by-id, and not from the
    // working directory. The cases below add an absolute link, a link to a link and one that leads
    // into /dev.
    ASSERT_EQ(symlink("../ttyZ9", byid.c_str()), 0);
    ASSERT_EQ(symlink(device_.c_str(), dev_.file("modem").c_str()), 0);
    ASSERT_EQ(symlink(dev_.file("modem").c_str(), dev_.file("modem2").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", dev_.file("nullmodem").c_str()), 0);
    const struct {
        std::string link;
        std::string device; // where the link leads
        std::string lockfile;
    } cases[] = {
        {byid, device_, lockfile_},
        {dev_.file("modem"), device_, lockfile_},
        {dev_.file("modem2"), device_, lockfile_},
        {dev_.file("nullmodem"), "/dev/null", locks_.file("LCK..null")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_EQ(create_lock(c.link.c_str()), 0);
        EXPECT_TRUE(exists(c.lockfile));
        // This builds the name the lock would have if the link were not followed, such as
        // LCK..modem, which must not appear.
        EXPECT_FALSE(exists(locks_.file("LCK.." + c.link.substr(c.link.rfind('/') + 1))));
        EXPECT_EQ(is_locked(c.device.c_str()), 1);
        EXPECT_EQ(create_lock(c.device.c_str()), -1);
        // by-id leads to device_, so it is blocked only in the cases that lock this device and not
        // while /dev/null is locked.
        if (c.device == device_) {
            EXPECT_EQ(create_lock(byid.c_str()), -1);
        }
        EXPECT_EQ(remove_lock(c.link.c_str()), 0);
        EXPECT_FALSE(exists(c.lockfile));
    }
}

TEST_F(LockFiles, RefusedWhileAnotherLiveProcessHoldsIt)
{
    zorvtest::ChildProcess holder;
    ASSERT_TRUE(holder.start({"sleep", "30"}, dev_.file("sleep.out")));
    ASSERT_TRUE(zorvtest::write_file(lockfile_, pid_text(holder.pid())));
    EXPECT_EQ(is_locked(device_.c_str()), 1);
    EXPECT_EQ(create_lock(device_.c_str()), -1);
    // The refused attempt must leave the owner's file as it was.
    EXPECT_EQ(zorvtest::read_file(lockfile_), pid_text(holder.pid()));
    // the same owner written without padding by another program
    ASSERT_TRUE(zorvtest::write_file(lockfile_, std::to_string(holder.pid()) + "\n"));
    EXPECT_EQ(is_locked(device_.c_str()), 1);
}

TEST_F(LockFiles, StaleLocksAreRemoved)
{
    // the id of a process that has ended
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        _exit(0);
    // An ended child keeps its process id until it is waited for. Only after this call does the id
    // belong to no process.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);

    const struct {
        std::string content;
        int locked;
    } cases[] = {
        {pid_text(gone), 0},
        {pid_text(0), 0},
        {"# written by a test # " + std::to_string(gone) + "\n", 0},
        // no number, or a number with nothing after it: counts as held
        {"", 1},
        {std::to_string(gone), 1},
        {"   ", 1},
    };
    for (auto &c : cases) {
        ASSERT_TRUE(zorvtest::write_file(lockfile_, c.content));
        // The order matters: is_locked itself deletes a stale file, and the next line checks that
        // effect. A lock that counts as held must stay in place.
        EXPECT_EQ(is_locked(device_.c_str()), c.locked) << "[" << c.content << "]";
        EXPECT_EQ(exists(lockfile_), c.locked == 1) << "[" << c.content << "]";
    }
    ASSERT_TRUE(zorvtest::write_file(lockfile_, pid_text(gone)));
    // create_lock gets past a stale file by itself, without a call to is_locked first.
    EXPECT_EQ(create_lock(device_.c_str()), 0);
    EXPECT_EQ(zorvtest::read_file(lockfile_), pid_text(getpid()));
    remove_lock(device_.c_str());
}

// One round of racers: all start together, and each stays alive until all
// have tried, so the winner's lock is never stale while the others look.
// Returns the number of racers that got the lock.
int race_for_lock(const std::string &device, int racers)
{
    // go holds the racers back until the start, tried brings one byte from each that has made its
    // attempt, and release keeps them alive. go and release carry no data: closing their write
    // ends wakes all readers at once with end of file.
    int go[2], tried[2], release[2];
    if (pipe(go) != 0 || pipe(tried) != 0 || pipe(release) != 0)
        return -1;
    std::vector<pid_t> kids;
    for (int i = 0; i < racers; i++) {
        pid_t pid = fork();
        if (pid < 0)
            break;
        if (pid == 0) {
            // A child that kept its own copies of these write ends would never see end of file and
            // would wait forever.
            close(go[1]);
            close(release[1]);
            char b = 0;
            while (read(go[0], &b, 1) < 0 && errno == EINTR) {
            }
            int rc = create_lock(device.c_str());
            // Status 2 marks a racer that could not report, and it is not counted as a winner.
            if (write(tried[1], &b, 1) != 1)
                _exit(2);
            while (read(release[0], &b, 1) < 0 && errno == EINTR) {
            }
            // _exit skips the exit handlers and buffered output inherited from the test process.
            _exit(rc == 0 ? 0 : 1);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    // Without this the loop below could not notice racers that died before reporting, as the
    // parent's own write end would keep the pipe open.
    close(tried[1]);
    close(release[0]);
    close(go[1]); // start
    for (size_t i = 0; i < kids.size(); i++) {
        char b;
        if (read(tried[0], &b, 1) != 1)
            break;
    }
    close(release[1]);
    close(tried[0]);
    int winners = 0;
    for (pid_t pid : kids) {
        int st = 0;
        if (waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0)
            winners++;
    }
    return winners;
}

TEST_F(LockFiles, OnlyOneOfManyRacersGetsTheLine)
{
    // The outcome depends on timing, so the race is run ten times.
    for (int round = 0; round < 10; round++) {
        EXPECT_EQ(race_for_lock(device_, 16), 1) << "round " << round;
        // The winner exits without removing its lock, so the file is deleted here and each round
        // starts with none.
        unlink(lockfile_.c_str());
    }
}

TEST(StreamNumbers, SkipSpaceAndComments)
{
    // A number counts only when a character follows it: "42" at the end of the stream gives EOF
    // and stores nothing. Text without digits stores 0, and a value too large becomes INT_MAX. A
    // comment runs from one # to the next, so an unclosed one swallows the rest.
    const struct {
        std::string text;
        int result, value; // value -1: nothing stored
        int after;         // next character left in the stream
    } cases[] = {
        {"# a comment # 42\n", '\n', 42, '\n'},
        {"  \t\r\n7x", 'x', 7, 'x'},
        {"#one##two#13 ", ' ', 13, ' '},
        {"42", EOF, -1, EOF},
        {"#unterminated 5", EOF, -1, EOF},
        {"", EOF, -1, EOF},
        {"99999999999999\n", '\n', INT_MAX, '\n'},
        {"abc", 'a', 0, 'a'},
    };
    for (auto &c : cases) {
        FILE *fp = tmpfile();
        ASSERT_NE(fp, nullptr);
        fwrite(c.text.data(), 1, c.text.size(), fp);
        // A stream open for both needs repositioning between writing and reading.
        rewind(fp);
        int val = -1;
        EXPECT_EQ(fget_int(fp, &val), c.result) << c.text;
        EXPECT_EQ(val, c.value) << c.text;
        // The character returned as the result was only looked at and must still be next in the
        // stream.
        EXPECT_EQ(getc(fp), c.after) << c.text;
        fclose(fp);
    }
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    fputs(" \t\r\n# note #Z", fp);
    rewind(fp);
    EXPECT_EQ(fskip_space(fp), 'Z');
    EXPECT_EQ(getc(fp), 'Z');
    EXPECT_EQ(fskip_space(fp), EOF);
    fclose(fp);
}

} // namespace
