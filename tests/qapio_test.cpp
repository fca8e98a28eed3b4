// ctest-labels: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "io.h"
#include "log.h"
#include "logcapture.h"
#include "qap.h"
#include "qapio.h"
#include "childproc.h"
#include "tcp.h"
#include "vbuf.h"

namespace {

using Options = std::vector<std::pair<int, std::string>>;

const std::string STX("\x02", 1), ETX("\x03", 1);

std::string text(const vbuf_t &v)
{
    return std::string(v.ptr, v.len);
}

Options options_of(const qap_oh_t *oh)
{
    Options out;
    for (int i = 0; i < oh->noptions; i++)
        out.emplace_back(oh->options[i]->key, text(oh->options[i]->vbuf));
    return out;
}

std::string encode(int op, const qap_oh_t *oh, int *rc = nullptr)
{
    vbuf_t v;
    vbuf_init0(&v);
    int r = qap_encode(op, oh, &v);
    if (rc)
        *rc = r;
    std::string s = text(v);
    vbuf_freeptr(&v);
    return s;
}

bool write_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t k = write(fd, bytes.data() + done, bytes.size() - done);
        if (k <= 0)
            return false;
        done += (size_t)k;
    }
    return true;
}

class QapIo : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qap_init_options(); }
    static void TearDownTestSuite() { qap_options_shutdown(); }

    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer_ = sv[0];
        ours_ = sv[1];
        qap_fdconn_init(&conn_, ours_);
        qap_oh_init(&oh_, 0);
    }
    void TearDown() override
    {
        if (writer_.joinable())
            writer_.join();
        qap_oh_destroy(&oh_);
        close_peer();
        if (ours_ >= 0)
            close(ours_);
    }
    void close_peer()
    {
        if (peer_ >= 0)
            close(peer_);
        peer_ = -1;
    }
    // a new connection in place of one left in the middle of a frame
    void reconnect()
    {
        if (writer_.joinable())
            writer_.join();
        close_peer();
        close(ours_);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer_ = sv[0];
        ours_ = sv[1];
        qap_fdconn_init(&conn_, ours_);
    }
    // The peer writes from its own thread, for frames larger than the
    // socket buffer or arriving in pieces.
    void write_async(std::string bytes, int piece = 0, int pause_ms = 0)
    {
        writer_ = std::thread([this, bytes = std::move(bytes), piece, pause_ms] {
            size_t step = piece > 0 ? (size_t)piece : bytes.size();
            for (size_t i = 0; i < bytes.size(); i += step) {
                std::string part = bytes.substr(i, step);
                if (!write_all(peer_, part))
                    return; // the reader gave up and closed
                if (pause_ms)
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            }
        });
    }
    int read_frame(int tenths = 50)
    {
        deadline_t d;
        deadline_init(tenths, &d);
        return qap_conn_read_operation_with_deadline(&conn_.conn, &oh_, &d);
    }
    std::string peer_bytes()
    {
        std::string out;
        char buf[4096];
        struct pollfd p = {peer_, POLLIN, 0};
        while (poll(&p, 1, 100) > 0) {
            ssize_t k = read(peer_, buf, sizeof buf);
            if (k <= 0)
                break;
            out.append(buf, (size_t)k);
        }
        return out;
    }

    int peer_ = -1, ours_ = -1;
    qap_fdconn_t conn_;
    qap_oh_t oh_;
    std::thread writer_;
};

// ---- encoding ---------------------------------------------------------------------

TEST_F(QapIo, EncodedBytes)
{
    qap_option_add(&oh_, QAP_OPTION_DESTADDR, "4670123456");
    qap_option_add(&oh_, QAP_OPTION_MESSAGE, "Hi");
    EXPECT_EQ(encode(QAP_OP_SENDMESSAGE, &oh_), STX + "002\n008:4670123456\n016:4869\n" + ETX);

    EXPECT_EQ(encode(QAP_OP_REFRESH, nullptr), STX + "007\n" + ETX);
    qap_oh_t empty;
    qap_oh_init(&empty, 0);
    EXPECT_EQ(encode(QAP_OP_REFRESH, &empty), STX + "007\n" + ETX);
    qap_oh_destroy(&empty);

    qap_oh_t set;
    qap_oh_init(&set, 0);
    qap_option_add(&set, QAP_OPTION_SOURCEADDR, "gone");
    qap_option_setdeleted(set.options[0], 1);
    qap_oh_add0(&set, qap_option_create_string(0, "zero", 4));
    qap_option_add2(&set, QAP_OPTION_MESSAGE, "\x00\x41\x0A", 3);
    qap_option_add2(&set, QAP_OPTION_UDH, "\x05\x00\x03\xFF\x03\x02", 6);
    qap_option_add2(&set, QAP_OPTION_ORIGINAL_UDH, "\x0A", 1);
    qap_option_addint(&set, QAP_OPTION_DLR, 1);
    qap_option_addint64(&set, QAP_OPTION_ID, -9000000000LL);
    qap_option_add(&set, QAP_OPTION_PLUGINARG, "a:b c\r");
    qap_option_add(&set, QAP_OPTION_PLUGINARG, "");
    qap_option_add(&set, 1000, "k");
    EXPECT_EQ(encode(102, &set), STX + "102\n016:00410A\n014:050003FF0302\n210:0A\n019:1\n"
                                       "001:-9000000000\n144:a:b c\r\n144:\n1000:k\n" + ETX);
    qap_oh_destroy(&set);

    // appends behind what the buffer holds
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "x");
    EXPECT_EQ(qap_encode(13, nullptr, &v), 0);
    EXPECT_EQ(text(v), "x" + STX + "013\n" + ETX);
    vbuf_freeptr(&v);
}

// No value can end a line or the frame early and so forge another option
// (a RETCODE, say) or cut the frame.
TEST_F(QapIo, EncoderRefusesValuesThatWouldBreakTheFrame)
{
    struct Case {
        int key;
        std::string value;
    } cases[] = {
        {QAP_OPTION_DESTADDR, "123\n040:0"},
        {QAP_OPTION_SUBJECT, std::string("a\0" "040:0", 7)},
        {QAP_OPTION_SOURCEADDR, "a\x02" "002"},
        {QAP_OPTION_USERNAME, "a\x03"},
        {QAP_OPTION_REASON, "\n"},
        {QAP_OPTION_CUSTOM_OPTION, "\x03" "abc"},
    };
    for (const auto &c : cases) {
        qap_oh_t set;
        qap_oh_init(&set, 0);
        qap_option_add(&set, QAP_OPTION_DESTADDR, "4670123456");
        qap_option_add2(&set, c.key, c.value.data(), (int)c.value.size());
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, "kept");
        EXPECT_EQ(qap_encode(QAP_OP_SENDMESSAGE, &set, &v), -1) << c.key;
        EXPECT_EQ(text(v), "kept") << c.key;
        vbuf_freeptr(&v);
        // nothing reaches the peer
        EXPECT_EQ(qap_conn_send_operation(&conn_.conn, QAP_OP_SENDMESSAGE, &set), -1);
        qap_oh_destroy(&set);
    }
    EXPECT_EQ(peer_bytes(), "");

    // the hex-encoded values carry any byte
    qap_option_add(&oh_, QAP_OPTION_MESSAGE, "a\n\x02\x03");
    int rc = -5;
    EXPECT_EQ(encode(2, &oh_, &rc), STX + "002\n016:610A0203\n" + ETX);
    EXPECT_EQ(rc, 0);
    // an operation code must fit three digits
    EXPECT_EQ(encode(1000, &oh_, &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(encode(-1, &oh_, &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(encode(999, nullptr, &rc), STX + "999\n" + ETX);
    EXPECT_EQ(qap_encode(2, &oh_, nullptr), -1);
}

// ---- reading ---------------------------------------------------------------------

TEST_F(QapIo, FrameWrittenAndReadBack)
{
    qap_oh_t out;
    qap_oh_init(&out, 0);
    qap_option_add(&out, QAP_OPTION_DESTADDR, "4670123456");
    qap_option_add(&out, QAP_OPTION_MESSAGE, "Hi");
    qap_option_add(&out, QAP_OPTION_SOURCEADDR, "ZORV");
    qap_option_addint(&out, QAP_OPTION_DLR, 1);
    qap_option_add2(&out, QAP_OPTION_UDH, "\x05\x00\x03\x07\x02\x01", 6);
    qap_option_add(&out, QAP_OPTION_PLUGINARG, "x=1");
    qap_option_add(&out, QAP_OPTION_PLUGINARG, "y=2:3");
    qap_option_add(&out, QAP_OPTION_SUBJECT, "\xC3\xA9t\xC3\xA9 \t!");
    ASSERT_EQ(qap_conn_send_operation(&conn_.conn, QAP_OP_SENDMESSAGE, &out), 0);
    qap_oh_destroy(&out);

    qap_fdconn_t peer;
    qap_fdconn_init(&peer, peer_);
    deadline_t d;
    deadline_init(50, &d);
    qap_oh_t in;
    qap_oh_init(&in, 0);
    ASSERT_EQ(qap_conn_read_operation_with_deadline(&peer.conn, &in, &d), QAP_OP_SENDMESSAGE);
    Options want = {{8, "4670123456"}, {16, "4869"}, {2, "ZORV"}, {19, "1"},
                    {14, "05000307" "0201"}, {144, "x=1"}, {144, "y=2:3"},
                    {111, "\xC3\xA9t\xC3\xA9 \t!"}};
    EXPECT_EQ(options_of(&in), want);
    for (int i = 0; i < in.noptions; i++) {
        EXPECT_EQ(in.options[i]->valuetype, QAP_TYPE_STRING);
        EXPECT_EQ(in.options[i]->state, QAP_STATE_NEW);
    }
    qap_oh_destroy(&in);
}

TEST_F(QapIo, ExampleBytesReadAsOptions)
{
    ASSERT_TRUE(write_all(peer_, STX + "002\n008:4670123456\n016:4869\n" + ETX));
    EXPECT_EQ(read_frame(), 2);
    EXPECT_EQ(options_of(&oh_), (Options{{8, "4670123456"}, {16, "4869"}}));
}

TEST_F(QapIo, LineRules)
{
    std::string frame = STX + "101\n" +
                        "012:ab:cd\n"     // text after the first colon
                        "12\n"            // no colon: nothing
                        "000:zero\n"      // key 0: nothing
                        "040:\r0\r\n"     // carriage returns dropped
                        "  +19:1\n"       // blanks and a sign before the number
                        "008:ab" + std::string("\0", 1) + "009:1\n" // a zero byte ends a line
                        "144:\n" + ETX;
    ASSERT_TRUE(write_all(peer_, frame));
    EXPECT_EQ(read_frame(), 101);
    EXPECT_EQ(options_of(&oh_),
              (Options{{12, "ab:cd"}, {40, "0"}, {19, "1"}, {8, "ab"}, {9, "1"}, {144, ""}}));
}

// A connection that shows no buffer is read one byte per call, with the
// same result.
TEST_F(QapIo, ConnectionWithoutBufferView)
{
    qap_conn_t plain = conn_.conn;
    plain.peek = nullptr;
    plain.consume = nullptr;
    ASSERT_TRUE(write_all(peer_, STX + "101\n012:ab:cd\n040:\r0\n" + ETX + STX + "013\n" + ETX));
    deadline_t d;
    deadline_init(50, &d);
    EXPECT_EQ(qap_conn_read_operation_with_deadline(&plain, &oh_, &d), 101);
    EXPECT_EQ(options_of(&oh_), (Options{{12, "ab:cd"}, {40, "0"}}));
    EXPECT_EQ(qap_conn_read_operation_with_deadline(&plain, &oh_, &d), 13);
}

TEST_F(QapIo, FramesFollowEachOtherAndArriveInPieces)
{
    std::string two = STX + "013\n" + ETX + STX + "113\n040:0\n" + ETX;
    write_async(two + STX + "002\n008:123\n016:4869\n" + ETX, 3, 5);
    EXPECT_EQ(read_frame(), 13);
    EXPECT_EQ(oh_.noptions, 0);
    EXPECT_EQ(read_frame(), 113);
    EXPECT_EQ(options_of(&oh_), (Options{{40, "0"}}));
    qap_oh_clear(&oh_);
    EXPECT_EQ(read_frame(), 2);
    EXPECT_EQ(options_of(&oh_), (Options{{8, "123"}, {16, "4869"}}));
}

TEST_F(QapIo, OperationDigits)
{
    ASSERT_TRUE(write_all(peer_, STX + "0a2\n" + ETX + STX + "999\n" + ETX));
    EXPECT_EQ(read_frame(), 0); // a non-digit ends the number
    EXPECT_EQ(read_frame(), 999);
}

TEST_F(QapIo, BadFirstByteReadsNoFurther)
{
    ASSERT_TRUE(write_all(peer_, "A" + STX + "013\n" + ETX));
    EXPECT_EQ(read_frame(), -2);
    // the frame behind it is still there to read
    EXPECT_EQ(read_frame(), 13);
}

TEST_F(QapIo, BrokenLinesFailTheFrameAndKeepWhatWasRead)
{
    for (const char *line : {"abc", "-5:x", ":x", "99999999999:x"}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_TRUE(write_all(sv[0], STX + "002\n008:123\n" + line + "\n016:41\n" + ETX));
        qap_fdconn_t c;
        qap_fdconn_init(&c, sv[1]);
        qap_oh_t oh;
        qap_oh_init(&oh, 0);
        deadline_t d;
        deadline_init(50, &d);
        EXPECT_EQ(qap_conn_read_operation_with_deadline(&c.conn, &oh, &d), -2) << line;
        EXPECT_EQ(options_of(&oh), (Options{{8, "123"}})) << line;
        qap_oh_destroy(&oh);
        close(sv[0]);
        close(sv[1]);
    }
}

TEST_F(QapIo, ShortDeadline)
{
    ASSERT_TRUE(write_all(peer_, STX)); // and then nothing
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read_frame(3), -1);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(s, 0.25);
    EXPECT_LT(s, 5.0);

    // nothing at all: the reader's own time-out, passed on
    qap_fdconn_init(&conn_, ours_);
    EXPECT_EQ(read_frame(1), -1);

    // a frame that stops in the middle of its options
    ASSERT_TRUE(write_all(peer_, STX + "002\n008:12"));
    EXPECT_EQ(read_frame(2), -1);
}

TEST_F(QapIo, PeerClosing)
{
    ASSERT_TRUE(write_all(peer_, STX + "002\n008:123\n"));
    close_peer();
    EXPECT_EQ(read_frame(), -1); // closed within the frame
    EXPECT_EQ(options_of(&oh_), (Options{{8, "123"}}));
    EXPECT_EQ(read_frame(), -2); // closed before a frame: passed on
}

TEST_F(QapIo, OversizedFramesAreRefused)
{
    // one line beyond the bound
    write_async(STX + "002\n016:" + std::string(QAP_MAX_LINE + 10, 'A') + "\n" + ETX);
    EXPECT_EQ(read_frame(100), -2);
    EXPECT_EQ(oh_.noptions, 0);
    close(ours_); // the writer gets EPIPE and ends
    ours_ = -1;
}

TEST_F(QapIo, ManyLinesBeyondTheBoundAreRefused)
{
    std::string lines;
    while (lines.size() < (size_t)QAP_MAX_FRAME)
        lines += "144:" + std::string(60, 'x') + "\n";
    write_async(STX + "002\n" + lines + ETX);
    EXPECT_EQ(read_frame(100), -2);
    EXPECT_LE(oh_.noptions, QAP_MAX_FRAME / 65);
    close(ours_);
    ours_ = -1;
}

TEST_F(QapIo, LargestFrameWithinTheBoundIsRead)
{
    std::string value(QAP_MAX_FRAME - 5 - 5 - 1, 'B'); // header, "016:", LF and ETX
    write_async(STX + "002\n016:" + value + "\n" + ETX);
    EXPECT_EQ(read_frame(100), 2);
    ASSERT_EQ(oh_.noptions, 1);
    EXPECT_EQ(oh_.options[0]->vbuf.len, value.size());
}

TEST_F(QapIo, ClientCalls)
{
    EXPECT_EQ(qap_conn_logon(&conn_.conn, "alice", "s3cret"), 0);
    EXPECT_EQ(qap_conn_logoff(&conn_.conn), 0);
    EXPECT_EQ(peer_bytes(),
              STX + "001\n022:alice\n023:s3cret\n" + ETX + STX + "003\n" + ETX);

    ASSERT_TRUE(write_all(peer_, STX + "101\n035:ZORV1.0\n040:3\n" + ETX));
    EXPECT_EQ(qap_conn_read_response(&conn_.conn), 3);
    ASSERT_TRUE(write_all(peer_, STX + "136\n100:plugin\n" + ETX)); // complete, no RETCODE
    EXPECT_EQ(qap_conn_read_response(&conn_.conn), -1);
    ASSERT_TRUE(write_all(peer_, STX + "107\n040:0\n" + ETX));
    EXPECT_EQ(qap_conn_read_response(&conn_.conn), 0);
    close_peer();
    EXPECT_EQ(qap_conn_read_response(&conn_.conn), -1);
    // a write to a closed peer fails
    EXPECT_EQ(qap_conn_logoff(&conn_.conn), -1);
}

TEST_F(QapIo, DebugLinesHidePasswords)
{
    zorvtest::LogCapture logs(XLOG_DEBUG2);
    logs.begin();
    ASSERT_TRUE(write_all(peer_, STX + "001\n022:alice\n023:s3cret\n024:n3wpass\n" + ETX));
    int op = read_frame();
    std::string log = logs.end();
    EXPECT_EQ(op, 1);
    EXPECT_EQ(options_of(&oh_), (Options{{22, "alice"}, {23, "s3cret"}, {24, "n3wpass"}}));
    EXPECT_NE(log.find("read `022:alice'"), std::string::npos) << log;
    EXPECT_NE(log.find("read `023:***'"), std::string::npos) << log;
    EXPECT_NE(log.find("read `024:***'"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("n3wpass"), std::string::npos) << log;
}

// A line that does not parse reaches the log only in part: at most its
// first 32 bytes, nothing after the first ':' or '=', other bytes than
// printable ASCII (and the backslash) as \xNN; of the rest of a value cut
// at a zero byte (a password holding one) only its length.
TEST_F(QapIo, UnparsableLinesShowLittle)
{
    zorvtest::LogCapture logs(XLOG_DEBUG2);
    struct Case {
        std::string line, shown, secret;
    } cases[] = {
        {"PASSWORD:hunter2-secret", "PASSWORD:", "hunter2"},
        {"pw=hunter2-secret", "pw=", "hunter2"},
        {std::string(40, 'a'), std::string(32, 'a'), std::string(33, 'a')},
        {"\x01\xff\\x y", "\\x01\\xFF\\x5Cx y", "\xff"},
        {"023:ab" + std::string("\0", 1) + "hunter2-secret", "(14 bytes after a zero byte)",
         "hunter2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        qap_oh_clear(&oh_);
        logs.begin();
        ASSERT_TRUE(write_all(peer_, STX + "001\n022:alice\n" + c.line + "\n" + ETX));
        int op = read_frame();
        std::string log = logs.end();
        EXPECT_EQ(op, -2);
        EXPECT_NE(log.find("qap_parse_line: read unparsable data: " + c.shown + "\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
        reconnect(); // the rest of the refused frame is not read
    }
}

// A server's read of a request: the wait for the first byte may end with
// nothing read (-1) and be taken up again; once a frame began, it has time
// of its own between its pieces, and one that stalls, is cut short or
// outlasts the limit ends with -2, never leaving the reader inside it.
TEST_F(QapIo, RequestsReadWholeOrNotAtAll)
{
    auto request = [&](int first_tenths, int piece_tenths, const deadline_t *limit) {
        deadline_t first;
        deadline_init(first_tenths, &first);
        return qap_conn_read_request(&conn_.conn, &oh_, &first, piece_tenths, limit, 0);
    };
    // nothing yet: -1, and the frame that follows is read whole
    EXPECT_EQ(request(2, 10, nullptr), -1);
    write_async(STX + "001\n022:alice\n023:secret\n" + ETX, 7, 400);
    EXPECT_EQ(request(2, 10, nullptr), 1);
    EXPECT_EQ(options_of(&oh_), (Options{{22, "alice"}, {23, "secret"}}));
    writer_.join();
    qap_oh_clear(&oh_);

    // a frame that stalls longer than its pieces may: the session's end
    ASSERT_TRUE(write_all(peer_, STX + "013\n"));
    EXPECT_EQ(request(2, 3, nullptr), -2);
    reconnect();
    // the limit ends a frame that keeps coming
    deadline_t limit;
    deadline_init(5, &limit);
    write_async(STX + "013\n" + std::string(100, '\n') + ETX, 1, 20);
    EXPECT_EQ(request(50, 10, &limit), -2);
    reconnect();
    // and the wait for a first byte
    deadline_init(2, &limit);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(request(100, 10, &limit), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // a frame the peer cuts short
    ASSERT_TRUE(write_all(peer_, STX + "001\n022:al"));
    close_peer();
    EXPECT_EQ(request(20, 10, nullptr), -2);
}

TEST(QapChunk, BufferedFrames)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    struct Case {
        std::string chunk;
        int rc;
        Options want;
    } cases[] = {
        {"002\n008:123\n016:4869\n" + ETX, 0, {{8, "123"}, {16, "4869"}}},
        {"002\n008:123\nabc\n016:41\n" + ETX, -2, {{8, "123"}}},
        {"002\n008:123\n016:41", 0, {{8, "123"}}}, // no line feed: ignored
        {"002\n008:1" + ETX + "\n009:2\n", 0, {}}, // 0x03 ends
        {"002\n" + ETX, 0, {}},
        {"002", -1, {}},
    };
    for (const auto &c : cases) {
        qap_oh_clear(&oh);
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append2(&v, c.chunk.data(), (int)c.chunk.size());
        EXPECT_EQ(qap_process_chunk(&v, &oh), c.rc) << c.chunk;
        EXPECT_EQ(options_of(&oh), c.want) << c.chunk;
        vbuf_freeptr(&v);
    }
    EXPECT_EQ(qap_process_chunk(nullptr, &oh), -1);
    qap_oh_destroy(&oh);
}

// The same exchange over a real TCP connection on loopback.
TEST(QapTcp, RoundTripOverLoopback)
{
    qap_init_options();
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    socklen_t alen = sizeof a;
    ASSERT_EQ(getsockname(ls, (struct sockaddr *)&a, &alen), 0);

    std::thread server([ls] {
        int s = accept(ls, nullptr, nullptr);
        qap_fdconn_t c;
        qap_fdconn_init(&c, s);
        qap_oh_t req;
        qap_oh_init(&req, 0);
        int op = qap_conn_read_operation(&c.conn, &req);
        qap_oh_t reply;
        qap_oh_init(&reply, 0);
        qap_option_addint(&reply, QAP_OPTION_RETCODE, op == QAP_OP_LOGON &&
                                                          qap_oh_get(&req, QAP_OPTION_PASSWORD)
                                                      ? 0
                                                      : 3);
        qap_conn_send_operation(&c.conn, op + QAP_OP_RESPONSE, &reply);
        qap_oh_destroy(&reply);
        qap_oh_destroy(&req);
        close(s);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, (struct sockaddr *)&a, sizeof a), 0);
    qap_fdconn_t c;
    qap_fdconn_init(&c, fd);
    EXPECT_EQ(qap_conn_logon(&c.conn, "alice", "pw"), 0);
    EXPECT_EQ(qap_conn_read_response(&c.conn), 0);
    server.join();
    close(fd);
    close(ls);
    qap_options_shutdown();
}

// ---- over connection handles on loopback TCP ----------------------------------------

// A management connection on loopback: the client's handle from qap_connect
// and the server's handle on the socket accepted from a listener.
class Link {
public:
    Link()
    {
        vbuf_t port;
        vbuf_init0(&port);
        vbuf_append(&port, "0");
        int rc = tcp_make_listener("127.0.0.1", &port, &listener_);
        vbuf_freeptr(&port);
        struct sockaddr_in a = {};
        socklen_t alen = sizeof a;
        if (rc != 0 || listener_.nfd < 1 ||
            getsockname(listener_.fds[0], (struct sockaddr *)&a, &alen) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~Link()
    {
        close_client();
        close_server();
        for (int i = 0; i < listener_.nfd; i++)
            close(listener_.fds[i]);
        fdinfo_clear(&listener_);
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    int port() const { return port_; }
    bool connect() { return port_ > 0 && (client = qap_connect("127.0.0.1", port_)) != nullptr; }
    bool accept()
    {
        char ip[64];
        int fd = fd_accept(listener_.fds[0], ip, sizeof ip, nullptr, nullptr, 0);
        if (fd >= 0)
            server = fb_create(fd);
        return server != nullptr;
    }
    bool open() { return connect() && accept(); }
    void close_client()
    {
        qap_close(client);
        client = nullptr;
    }
    void close_server()
    {
        qap_close(server);
        server = nullptr;
    }
    static bool send(BUFF *fb, const std::string &bytes)
    {
        return xbwrite(fb, bytes.data(), (int)bytes.size()) == (int)bytes.size();
    }

    BUFF *client = nullptr, *server = nullptr;

private:
    fdinfo_t listener_ = {};
    int port_ = 0;
};

int read_within(BUFF *fb, qap_oh_t *oh, int tenths)
{
    deadline_t d;
    deadline_init(tenths, &d);
    return qap_read_operation_with_deadline(fb, oh, &d);
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class QapBuff : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qap_init_options(); }
    static void TearDownTestSuite() { qap_options_shutdown(); }
};

// A client logs on, sends a message and logs off; the server thread accepts
// the connection and answers each operation with its code plus 100 and a
// RETCODE, as the management server does.
TEST_F(QapBuff, ClientTalksToScriptedServer)
{
    Link link;
    ASSERT_GT(link.port(), 0);
    std::vector<std::pair<int, Options>> seen;
    int last = 0;
    std::thread server([&] {
        if (!link.accept())
            return;
        for (;;) {
            qap_oh_t req;
            qap_oh_init(&req, 0);
            deadline_t d;
            deadline_init(50, &d);
            int op = -9;
            if (seen.empty()) {
                // the first frame in its two halves
                int r = qap_read_header(link.server, &op, &d);
                if (r == 0)
                    r = qap_read_data(link.server, &req, &d);
                if (r < 0)
                    op = r;
            } else {
                op = qap_read_operation_with_deadline(link.server, &req, &d);
            }
            if (op < 0) {
                qap_oh_destroy(&req);
                last = op;
                return;
            }
            seen.emplace_back(op, options_of(&req));
            if (op != QAP_OP_LOGOFF) {
                qap_oh_t reply;
                qap_oh_init(&reply, 0);
                qap_option_add(&reply, QAP_OPTION_SYSTEMTYPE, "ZORV");
                qap_option_addint(&reply, QAP_OPTION_RETCODE, op == QAP_OP_LOGON ? 0 : 20);
                qap_send_operation(link.server, op + QAP_OP_RESPONSE, &reply);
                qap_oh_destroy(&reply);
            }
            qap_oh_destroy(&req);
        }
    });
    ASSERT_TRUE(link.connect());
    EXPECT_EQ(qap_logon(link.client, "alice", "s3cret"), 0);
    EXPECT_EQ(qap_read_response(link.client), 0);
    qap_oh_t msg;
    qap_oh_init(&msg, 0);
    qap_option_add(&msg, QAP_OPTION_DESTADDR, "4670123456");
    qap_option_add(&msg, QAP_OPTION_MESSAGE, "Hi\n");
    EXPECT_EQ(qap_send_operation(link.client, QAP_OP_SENDMESSAGE, &msg), 0);
    qap_oh_destroy(&msg);
    EXPECT_EQ(qap_read_response(link.client), 20);
    EXPECT_EQ(qap_logoff(link.client), 0);
    link.close_client();
    server.join();

    std::vector<std::pair<int, Options>> want = {
        {QAP_OP_LOGON, {{22, "alice"}, {23, "s3cret"}}},
        {QAP_OP_SENDMESSAGE, {{8, "4670123456"}, {16, "48690A"}}},
        {QAP_OP_LOGOFF, {}},
    };
    EXPECT_EQ(seen, want);
    EXPECT_EQ(last, -2); // the client closed between frames
}

// The server side reading what a misbehaving client sends; then the next
// read on the same connection.
TEST_F(QapBuff, ReadFailures)
{
    struct Case {
        const char *what;
        std::string bytes;
        bool close; // the client closes after sending
        int tenths;
        int want;
        Options kept;
        int then;
    } cases[] = {
        {"closed within the options", STX + "002\n008:123\n", true, 50, -1, {{8, "123"}}, -2},
        {"closed within a line", STX + "002\n008:12", true, 50, -1, {}, -2},
        {"closed within the header", STX + "00", true, 50, -1, {}, -2},
        {"closed before a frame", "", true, 50, -2, {}, -2},
        {"silent after the start byte", STX, false, 3, -1, {}, -1},
        {"silent within the options", STX + "002\n008:12", false, 3, -1, {}, -1},
        {"silent", "", false, 3, -1, {}, -1},
        {"first byte not 0x02", "A" + STX + "013\n" + ETX, false, 50, -2, {}, 13},
        // what follows the broken line is no frame either
        {"line without a number", STX + "002\n008:1\nabc\n016:41\n" + ETX, false, 50, -2,
         {{8, "1"}}, -2},
    };
    for (const auto &c : cases) {
        Link link;
        ASSERT_TRUE(link.open()) << c.what;
        if (!c.bytes.empty()) {
            ASSERT_TRUE(Link::send(link.client, c.bytes)) << c.what;
        }
        if (c.close)
            link.close_client();
        qap_oh_t oh;
        qap_oh_init(&oh, 0);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(read_within(link.server, &oh, c.tenths), c.want) << c.what;
        double s = seconds_since(t0);
        if (!c.close && c.want == -1) {
            EXPECT_GE(s, c.tenths / 10.0 - 0.05) << c.what;
        }
        EXPECT_LT(s, 4.0) << c.what;
        EXPECT_EQ(options_of(&oh), c.kept) << c.what;
        qap_oh_clear(&oh);
        EXPECT_EQ(read_within(link.server, &oh, 3), c.then) << c.what;
        qap_oh_destroy(&oh);
    }
}

// The bounds of a frame hold over a connection handle: a reader stops at
// the bound instead of collecting what a peer sends without end.
TEST_F(QapBuff, FrameBounds)
{
    std::string many;
    while (many.size() < (size_t)QAP_MAX_FRAME)
        many += "144:" + std::string(60, 'x') + "\n";
    const std::string largest(QAP_MAX_FRAME - 5 - 5 - 1, 'B'); // header, "016:", LF, ETX
    struct Case {
        const char *what;
        std::string frame;
        int want;
        size_t value_len; // of the first option, when the frame is read
    } cases[] = {
        {"line beyond the bound", STX + "002\n016:" + std::string(QAP_MAX_LINE + 10, 'A') + "\n" + ETX,
         -2, 0},
        {"lines beyond the frame bound", STX + "002\n" + many + ETX, -2, 0},
        {"largest frame within the bound", STX + "002\n016:" + largest + "\n" + ETX, 2,
         largest.size()},
    };
    for (const auto &c : cases) {
        Link link;
        ASSERT_TRUE(link.open()) << c.what;
        // larger than the socket buffers: written while the server reads
        BUFF *client = link.client;
        std::thread writer([client, &c] { Link::send(client, c.frame); });
        qap_oh_t oh;
        qap_oh_init(&oh, 0);
        EXPECT_EQ(read_within(link.server, &oh, 100), c.want) << c.what;
        if (c.want >= 0) {
            ASSERT_EQ(oh.noptions, 1) << c.what;
            EXPECT_EQ(oh.options[0]->vbuf.len, c.value_len) << c.what;
        } else {
            EXPECT_LE(oh.noptions, QAP_MAX_FRAME / 65) << c.what;
        }
        qap_oh_destroy(&oh);
        link.close_server(); // a writer still sending gets an error and ends
        writer.join();
    }

    // a client's own MESSAGE too long for a line once hex-encoded
    Link link;
    ASSERT_TRUE(link.open());
    BUFF *client = link.client;
    std::thread writer([client] {
        qap_oh_t big;
        qap_oh_init(&big, 0);
        std::string text(QAP_MAX_LINE / 2 + 10, 'M');
        qap_option_add2(&big, QAP_OPTION_MESSAGE, text.data(), (int)text.size());
        qap_send_operation(client, QAP_OP_SENDMESSAGE, &big);
        qap_oh_destroy(&big);
    });
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    EXPECT_EQ(read_within(link.server, &oh, 100), -2);
    EXPECT_EQ(oh.noptions, 0);
    qap_oh_destroy(&oh);
    link.close_server();
    writer.join();
}

// Before log-on the server reads with a cap on the option lines of a frame:
// a megabyte of empty options is refused like an over-long frame instead of
// growing into a set many times its size. Without the cap (after log-on)
// only the general bounds hold.
TEST_F(QapBuff, OptionCapBeforeLogOn)
{
    auto repeat = [](const std::string &line, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; i++)
            out += line;
        return out;
    };
    std::string empties; // empty options up to the frame bound
    while (empties.size() + 3 < (size_t)QAP_MAX_FRAME - 6)
        empties += "1:\n";
    const int cap = QAP_LOGON_MAX_OPTIONS;
    struct Case {
        const char *what;
        std::string frame;
        int cap;
        int want;
        int options; // in the set afterwards
    } cases[] = {
        {"a megabyte of empty options", STX + "001\n" + empties + ETX, cap, -2, cap},
        {"one line beyond the cap", STX + "001\n" + repeat("144:x\n", cap + 1) + ETX, cap, -2, cap},
        {"lines without an option count", STX + "001\n" + repeat("144\n", cap + 1) + ETX, cap, -2, 0},
        {"a cap of one", STX + "001\n022:alice\n023:s3cret\n" + ETX, 1, -2, 1},
        {"exactly the cap", STX + "001\n" + repeat("144:x\n", cap) + ETX, cap, 1, cap},
        {"a log-on within the cap", STX + "001\n022:alice\n023:s3cret\n" + ETX, cap, 1, 2},
        {"no cap: the general bounds", STX + "002\n" + repeat("1:\n", 5 * cap) + ETX,
         QAP_NO_OPTION_CAP, 2, 5 * cap},
        {"a negative cap is no cap", STX + "002\n" + repeat("1:\n", 5 * cap) + ETX, -1, 2, 5 * cap},
    };
    for (const auto &c : cases) {
        Link link;
        ASSERT_TRUE(link.open()) << c.what;
        BUFF *client = link.client;
        std::thread writer([client, &c] { Link::send(client, c.frame); });
        qap_oh_t oh;
        qap_oh_init(&oh, 0);
        deadline_t d;
        deadline_init(100, &d);
        EXPECT_EQ(qap_read_operation_capped(link.server, &oh, &d, c.cap), c.want) << c.what;
        EXPECT_EQ(oh.noptions, c.options) << c.what;
        qap_oh_destroy(&oh);
        link.close_server(); // a writer still sending gets an error and ends
        writer.join();
    }

    // One session: the server reads the log-on under the cap, lifts it, and
    // then reads a request beyond the cap; the tool reads a reply of as many
    // options as the general bounds allow.
    Link link;
    ASSERT_GT(link.port(), 0);
    std::vector<int> results;
    std::thread server([&] {
        if (!link.accept())
            return;
        int max_options = QAP_LOGON_MAX_OPTIONS;
        for (int i = 0; i < 2; i++) {
            qap_oh_t req;
            qap_oh_init(&req, 0);
            deadline_t d;
            deadline_init(100, &d);
            int op = 0;
            int r = qap_read_header(link.server, &op, &d);
            if (r == 0)
                r = qap_read_data_capped(link.server, &req, &d, max_options);
            results.push_back(r < 0 ? r : req.noptions);
            if (r == 0 && op == QAP_OP_LOGON)
                max_options = QAP_NO_OPTION_CAP;
            qap_oh_t reply;
            qap_oh_init(&reply, 0);
            for (int k = 0; k < 3 * cap; k++)
                qap_option_add(&reply, QAP_OPTION_NOTE, "n");
            qap_option_addint(&reply, QAP_OPTION_RETCODE, r < 0 ? 11 : 0);
            qap_send_operation(link.server, op + QAP_OP_RESPONSE, &reply);
            qap_oh_destroy(&reply);
            qap_oh_destroy(&req);
        }
    });
    ASSERT_TRUE(link.connect());
    EXPECT_EQ(qap_logon(link.client, "alice", "s3cret"), 0);
    EXPECT_EQ(qap_read_response(link.client), 0);
    qap_oh_t big;
    qap_oh_init(&big, 0);
    for (int k = 0; k < 2 * cap; k++)
        qap_option_add(&big, QAP_OPTION_DESTADDR, "4670123456");
    EXPECT_EQ(qap_send_operation(link.client, QAP_OP_SENDMESSAGE, &big), 0);
    qap_oh_destroy(&big);
    EXPECT_EQ(qap_read_response(link.client), 0);
    server.join();
    EXPECT_EQ(results, (std::vector<int>{2, 2 * cap}));
}

// Frames that arrive a few bytes at a time, and frames that arrive together
// in one read, come out whole and in order.
TEST_F(QapBuff, FramesInPiecesAndTogether)
{
    Link link;
    ASSERT_TRUE(link.open());
    const std::string bytes = STX + "013\n" + ETX + STX + "113\n040:0\n" + ETX + STX +
                              "002\n008:123\n016:4869\n" + ETX;
    BUFF *client = link.client;
    std::thread writer([client, &bytes] {
        for (size_t i = 0; i < bytes.size(); i += 3) {
            if (!Link::send(client, bytes.substr(i, 3)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        Link::send(client, bytes); // all three at once
    });
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(read_within(link.server, &oh, 50), 13) << round;
        EXPECT_EQ(oh.noptions, 0) << round;
        EXPECT_EQ(read_within(link.server, &oh, 50), 113) << round;
        EXPECT_EQ(options_of(&oh), (Options{{40, "0"}})) << round;
        qap_oh_clear(&oh);
        EXPECT_EQ(read_within(link.server, &oh, 50), 2) << round;
        EXPECT_EQ(options_of(&oh), (Options{{8, "123"}, {16, "4869"}})) << round;
        qap_oh_clear(&oh);
    }
    writer.join();
    qap_oh_destroy(&oh);
}

TEST_F(QapBuff, Responses)
{
    Link link;
    ASSERT_TRUE(link.open());
    ASSERT_TRUE(Link::send(link.server, STX + "101\n035:ZORV1.0\n040:3\n" + ETX));
    EXPECT_EQ(qap_read_response(link.client), 3);
    ASSERT_TRUE(Link::send(link.server, STX + "136\n100:plugin\n" + ETX)); // no RETCODE
    EXPECT_EQ(qap_read_response(link.client), -1);
    ASSERT_TRUE(Link::send(link.server, STX + "007\n040:0\n" + ETX)); // code not checked
    EXPECT_EQ(qap_read_response(link.client), 0);
    link.close_server();
    EXPECT_EQ(qap_read_response(link.client), -1);
}

// Secrets never reach the debug lines, and a value that would forge a line
// of its own is refused before anything is written.
TEST_F(QapBuff, SecretsAndForgedLines)
{
    Link link;
    ASSERT_TRUE(link.open());
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    std::string log;
    {
        zorvtest::LogCapture logs(XLOG_DEBUG2);
        logs.begin();
        EXPECT_EQ(qap_logon(link.client, "alice", "s3cret"), 0);
        qap_oh_t change;
        qap_oh_init(&change, 0);
        qap_option_add(&change, QAP_OPTION_NEWPASSWORD, "n3wpass");
        EXPECT_EQ(qap_send_operation(link.client, QAP_OP_LOGON, &change), 0);
        qap_oh_destroy(&change);
        EXPECT_EQ(read_within(link.server, &oh, 50), QAP_OP_LOGON);
        EXPECT_EQ(read_within(link.server, &oh, 50), QAP_OP_LOGON);
        log = logs.end();
    }
    EXPECT_EQ(options_of(&oh), (Options{{22, "alice"}, {23, "s3cret"}, {24, "n3wpass"}}));
    EXPECT_NE(log.find("read `023:***'"), std::string::npos) << log;
    EXPECT_NE(log.find("read `024:***'"), std::string::npos) << log;
    EXPECT_NE(log.find("qap_read_header: got operation 1 ("), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("n3wpass"), std::string::npos) << log;

    qap_oh_t forged;
    qap_oh_init(&forged, 0);
    qap_option_add(&forged, QAP_OPTION_DESTADDR, "123\n040:0");
    EXPECT_EQ(qap_send_operation(link.client, QAP_OP_SENDMESSAGE, &forged), -1);
    qap_oh_destroy(&forged);
    qap_oh_clear(&oh);
    EXPECT_EQ(read_within(link.server, &oh, 2), -1); // nothing was sent
    qap_oh_destroy(&oh);
}

TEST_F(QapBuff, NoConnection)
{
    int port = zorvtest::free_tcp_port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(qap_connect("127.0.0.1", port), nullptr); // nobody listens
    EXPECT_EQ(qap_connect("no-such-host.invalid", 4000), nullptr);
    // ports the resolver would wrap round to another one
    for (int bad : {0, -1, 65536, 65536 + port})
        EXPECT_EQ(qap_connect("127.0.0.1", bad), nullptr) << bad;

    qap_close(nullptr);
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    EXPECT_EQ(qap_send_operation(nullptr, QAP_OP_LOGOFF, nullptr), -1);
    EXPECT_EQ(qap_logoff(nullptr), -1);
    EXPECT_EQ(read_within(nullptr, &oh, 1), -2);
    EXPECT_EQ(qap_read_response(nullptr), -1);
    qap_oh_destroy(&oh);
}

// A client waits 30 seconds for a frame that has begun.
TEST_F(QapBuff, ClientWaitsThirtySeconds)
{
    Link link;
    ASSERT_TRUE(link.open());
    ASSERT_TRUE(Link::send(link.server, STX));
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qap_read_operation(link.client, &oh), -1);
    double s = seconds_since(t0);
    EXPECT_GE(s, 29.9);
    EXPECT_LT(s, 40.0);
    qap_oh_destroy(&oh);
}

} // namespace
