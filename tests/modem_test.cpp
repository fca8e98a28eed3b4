// The modem response reader, and modem control against a scripted modem on
// a pty pair (socat, with the script on Debian's python3-serial).
// zorv-real: modem
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <memory>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "connector.h"
#include "fakemodem.h"
#include "io.h"
#include "lock.h"
#include "memory.h"
#include "modem.h"
#include "neighbours.h"
#include "testutil.h"

namespace {

// ---- the reader -------------------------------------------------------------------------

// A connection object over one end of a socket pair; the test writes the
// modem's side.
struct Wire {
    FaxData *fd = fd_create();
    int peer = -1;
    Wire()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            fd_fb_create(fd, sv[0]);
            peer = sv[1];
        }
    }
    ~Wire()
    {
        BUFF *fb = fd_fb_get_for_close(fd);
        fd_fb_release(fd, fb);
        fd_fb_release(fd, fb);
        fd_free(fd);
        if (peer >= 0)
            close(peer);
    }
    void put(const std::string &bytes) { ASSERT_EQ(write(peer, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    int read(int tenths = 5)
    {
        deadline_t d;
        deadline_init(tenths, &d);
        return mread_message(fd, &d);
    }
};

TEST(ModemReader, ResultLines)
{
    struct Case {
        std::string bytes;
        int rc;
        int code;
        const char *text; // msgtxt, or nullptr when not checked
    };
    const std::string overlong(300, 'A');
    const std::vector<Case> cases = {
        {"\r\nOK\r\n", 0, 0, "OK"},
        {"\r\nCONNECT 9600\r\n", 0, 1, "CONNECT 9600"},
        {"NO DIALTONE\r\n", 0, 6, "NO DIALTONE"},
        {"NO DIAL TONE\r\n", 0, 6, nullptr},
        {"BUSY\r\n", 0, 7, nullptr},
        {"NO ANSWER\r\n", 0, 8, nullptr},
        {"NO CARRIER\r\n", 0, 3, nullptr},
        {"ERROR\r\n", 0, 4, nullptr},
        {"\r\n\r\nRING\r\n", 0, 2, "RING"},
        {"VCON\r\n", 0, 1, nullptr},
        {"+FCON\r\n", 0, 1, nullptr},
        {"CED\r\n", 0, 18, nullptr},
        {"3\r", 0, 3, nullptr},
        {"OKAY\r\n", 0, -1, "OKAY"},
        {"+CMS ERROR: 500\r\n", 0, -1, "+CMS ERROR: 500"},
        {"\x13\r\n", 0, 19, nullptr},
        {"\x11", 0, 17, nullptr},
        {"\x10x", -1, -1, nullptr},
        {"> ", -1, -1, "> "},
        {"", -1, -1, ""},
        {overlong + "\r\n", 0, -1, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.bytes);
        Wire w;
        w.put(k.bytes);
        EXPECT_EQ(w.read(), k.rc);
        EXPECT_EQ(w.fd->message, k.code);
        if (k.text) {
            EXPECT_STREQ(w.fd->msgtxt, k.text);
        }
    }
}

// The line after an overlong one, and after one ended by LF alone, is read
// whole: the cut drops only the rest of its own line.
TEST(ModemReader, CutLineAndBareLineFeedLeaveTheNextLine)
{
    Wire w;
    w.put(std::string(300, 'A') + "\r\nOK\nBUSY\r\n");
    ASSERT_EQ(w.read(), 0);
    EXPECT_EQ(strlen(w.fd->msgtxt), 255u);
    EXPECT_EQ(std::string(w.fd->msgtxt), std::string(255, 'A'));
    ASSERT_EQ(w.read(), 0);
    EXPECT_STREQ(w.fd->msgtxt, "OK");
    ASSERT_EQ(w.read(), 0);
    EXPECT_STREQ(w.fd->msgtxt, "BUSY");
    EXPECT_EQ(w.fd->message, 7);
}

// Characters handed in come before the line's.
TEST(ModemReader, BufferBeforeTheLine)
{
    Wire w;
    w.put("NNECT 2400\r\n");
    deadline_t d;
    deadline_init(5, &d);
    ASSERT_EQ(mread_message_buf(w.fd, "CO", 2, &d), 0);
    EXPECT_EQ(w.fd->message, 1);
    EXPECT_STREQ(w.fd->msgtxt, "CONNECT 2400");
}

TEST(ModemReader, StationIds)
{
    struct Case {
        const char *line;
        const char *id;
    };
    const std::string longid(80, 'x');
    const std::string longline = "+FTI: \"" + longid + "\"";
    const std::vector<Case> cases = {
        {"+FTSI: \"  123 \"", "123"},
        {"+FTI: \"4711\"", "4711"},
        {longline.c_str(), nullptr},
    };
    for (const Case &k : cases) {
        FaxData *fd = fd_create();
        fd->message = 0;
        msg_parse(fd, k.line);
        EXPECT_EQ(fd->message, -1) << k.line;
        if (k.id) {
            EXPECT_STREQ(fd->remote_id, k.id) << k.line;
        } else {
            EXPECT_EQ(std::string(fd->remote_id), longid.substr(0, 63));
        }
        fd_free(fd);
    }
}

// ---- modem control on a pty -------------------------------------------------------------

class ModemLine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        std::string why = zorvtest::FakeModem::missing();
        if (!why.empty())
            GTEST_SKIP() << why;
        zorvtest::neighbours().reset();
        lockdir_ = dir_.file("lock");
        ASSERT_EQ(mkdir(lockdir_.c_str(), 0755), 0);
        lock_set_dir(lockdir_.c_str());
        // tenths of a second: 5 s to dial, 2 s to answer
        modem_set_limits(50, 20);
    }

    void TearDown() override
    {
        release();
        lock_set_dir(nullptr);
        modem_set_limits(0, 0);
    }

    void release()
    {
        if (cc_)
            modem_disconnect(cc_, 0);
        cc_ = nullptr;
        connector_pins_drop();
        zorvtest::release_connectors();
        modem_.reset();
    }

    // A fresh fake modem with this script, and an instance whose line it
    // is (what a case before it made is released first).
    void start(const std::string &script, const char *initstring = nullptr)
    {
        release();
        connector_init();
        modem_ = std::make_unique<zorvtest::FakeModem>();
        ASSERT_TRUE(modem_->start_pty(script));
        connector_t *c = connector_create("M");
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->protocol = PROTOCOL_GSM;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        d->conntype = CONNECTOR_CONNTYPE_MODEM;
        d->instances = 1;
        d->modem_bps = 9600;
        if (initstring)
            d->initstring = xstrdup(initstring);
        connector_conf_publish(c);
        cc_ = connector_createchild(c);
        cc_->FD->line = xstrdup(modem_->device().c_str());
    }

    // a pty's lock file is "LCK..pts_<n>", beside the others
    std::string lockfile() const
    {
        std::string name = modem_->device().substr(5);
        std::replace(name.begin(), name.end(), '/', '_');
        return lockdir_ + "/LCK.." + name;
    }
    bool locked() const { return access(lockfile().c_str(), F_OK) == 0; }
    bool line_open() const
    {
        BUFF *fb = fd_fb_get(cc_->FD);
        fd_fb_release(cc_->FD, fb);
        return fb != nullptr;
    }

    zorvtest::TempDir dir_;
    std::string lockdir_;
    std::unique_ptr<zorvtest::FakeModem> modem_;
    connectorchild_t *cc_ = nullptr;
};

TEST_F(ModemLine, OpenSendsAtThenTheInitString)
{
    struct Case {
        const char *initstring;
        const char *sent;
    };
    for (const Case &k : {Case{nullptr, "AT&F&C1&D2Q0E0"}, Case{"ATZ&FE0", "ATZ&FE0"}}) {
        SCOPED_TRACE(k.sent);
        start("{}", k.initstring);
        ASSERT_EQ(modem_open(cc_), 0);
        EXPECT_TRUE(locked());
        ASSERT_TRUE(modem_->wait_received(2));
        EXPECT_EQ(modem_->received(), (std::vector<std::string>{"AT", k.sent}));
        modem_disconnect(cc_, 0);
        EXPECT_FALSE(locked()) << "the release removes the lock";
        EXPECT_FALSE(line_open()) << "the release closes the line";
    }
}

TEST_F(ModemLine, Dialling)
{
    struct Case {
        const char *replies; // to ATDT
        int code;
    };
    const Case cases[] = {
        {R"(["BUSY", "@sleep 3", "CONNECT"])", 7},
        {R"(["NO DIALTONE", "CONNECT 9600"])", 1},
        {R"(["RING", "OK", "ERROR", "CONNECT"])", 1},
        {R"(["NO CARRIER"])", 3},
        {R"(["NO ANSWER"])", 8},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.replies);
        start(std::string(R"({"replies": {"ATDT*": )") + k.replies + "}}");
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(modem_connect(cc_, "5551234"), k.code);
        EXPECT_EQ(cc_->FD->message, k.code);
        // BUSY ends the dial at once, not with the CONNECT 3 s later
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
        std::vector<std::string> got = modem_->received();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[2], "ATDT5551234");
    }
}

// Without a number nothing is dialled; a failed open leaves no earlier
// CONNECT behind; another live process's lock refuses the line and stays.
TEST_F(ModemLine, NoNumberAndFailedOpenLeaveMinusOne)
{
    start("{}");
    cc_->FD->message = 1;
    EXPECT_EQ(modem_connect(cc_, nullptr), -1);
    EXPECT_EQ(cc_->FD->message, -1);
    EXPECT_FALSE(locked());
    char pid[16];
    snprintf(pid, sizeof pid, "%10ld\n", (long)getppid());
    ASSERT_TRUE(zorvtest::write_file(lockfile(), pid));
    cc_->FD->message = 1;
    EXPECT_EQ(modem_connect(cc_, "123"), -1);
    EXPECT_EQ(cc_->FD->message, -1);
    EXPECT_EQ(modem_open(cc_), -1);
    EXPECT_TRUE(locked()) << "another process's lock stays";
    EXPECT_FALSE(line_open());
    EXPECT_TRUE(modem_->received().empty());
    unlink(lockfile().c_str());
}

// An init string refused with ERROR fails the open, closes the line and
// removes the lock: the next open of the same line succeeds.
TEST_F(ModemLine, FailedInitRemovesTheLock)
{
    start(R"({"replies": {"ATZ": [["ERROR"], ["OK"]]}})", "ATZ");
    EXPECT_EQ(modem_open(cc_), -1);
    EXPECT_FALSE(locked());
    EXPECT_FALSE(line_open());
    EXPECT_EQ(modem_open(cc_), 0);
    EXPECT_TRUE(locked());
}

TEST_F(ModemLine, AnsweringSkipsRings)
{
    struct Case {
        const char *after_init; // what the modem sends after its OK to the init string
        int rc;
    };
    const Case cases[] = {
        {R"("RING", "@sleep 0.2", "RING", "CONNECT 9600")", 0},
        {R"("RING")", -1},
        {R"("NO CARRIER")", -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.after_init);
        start(std::string(R"({"replies": {"ATS0=0": ["OK", "@sleep 0.2", )") + k.after_init +
                  "]}}",
              "ATS0=0");
        ASSERT_EQ(modem_open(cc_), 0);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(modem_answer(cc_), k.rc);
        // the answer limit is 2 s here
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    }
}

// A hang-up that keeps the line reads the modem's reply and keeps the
// lock; the line is initialised again for the next call and dials.
TEST_F(ModemLine, HangUpKeepingTheLine)
{
    start(R"({"replies": {"ATDT*": ["CONNECT"]}})");
    ASSERT_EQ(modem_open(cc_), 0);
    modem_disconnect(cc_, 1);
    EXPECT_TRUE(locked());
    EXPECT_TRUE(line_open());
    EXPECT_EQ(modem_connect(cc_, "42"), 1);
    EXPECT_EQ(modem_->received(),
              (std::vector<std::string>{"AT", "AT&F&C1&D2Q0E0", "AT", "AT&F&C1&D2Q0E0", "ATDT42"}));
}

// The text is found wherever it ends in the stream, also where a partial
// match of it ran into it.
TEST_F(ModemLine, WaitForText)
{
    struct Case {
        const char *sent;
        int rc;
    };
    const Case cases[] = {
        {"xxCONNECT", 0},
        {"CCONNECT", 0},
        {"CONNECCONNECT", 0},
        {"CONNEC", -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.sent);
        start(std::string(R"({"replies": {"ATI": ["OK", "@sleep 0.2", "@raw )") + k.sent + "\"]}}",
              "ATI");
        ASSERT_EQ(modem_open(cc_), 0);
        deadline_t d;
        deadline_init(15, &d);
        EXPECT_EQ(mwait_for_message(cc_->FD, "CONNECT", &d), k.rc);
    }
}

} // namespace
