// The test protocol of tests/support: its lines, read and written over a
// loopback TCP connection, and the slots its set-up fills.
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "connector.h"
#include "deadline.h"
#include "io.h"
#include "testproto.h"

namespace {

using zorvtest::TestOp;
using zorvtest::Verb;

// Both ends of a loopback TCP connection, each as a connection object.
class Loopback {
public:
    Loopback()
    {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
        EXPECT_EQ(listen(l, 1), 0);
        EXPECT_EQ(getsockname(l, (sockaddr *)&a, &len), 0);
        client_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(client_fd_, (sockaddr *)&a, sizeof a), 0);
        int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        close(l);
        client = fd_create();
        server = fd_create();
        fd_fb_create(client, client_fd_);
        fd_fb_create(server, s);
    }
    ~Loopback()
    {
        for (FaxData *FD : {client, server}) {
            BUFF *fb = fd_fb_get_for_close(FD);
            fd_fb_release(FD, fb);
            fd_fb_release(FD, fb);
            fd_free(FD);
        }
    }
    Loopback(const Loopback &) = delete;
    Loopback &operator=(const Loopback &) = delete;
    // raw bytes from the client end
    void send_raw(const std::string &bytes) { ASSERT_EQ(fd_write(client, bytes.data(), (int)bytes.size()), 0); }
    void close_client() { shutdown(client_fd_, SHUT_WR); }

    FaxData *client = nullptr;
    FaxData *server = nullptr;

private:
    int client_fd_ = -1;
};

TestOp op(int trn, Verb v)
{
    TestOp o;
    o.trn = trn;
    o.verb = v;
    return o;
}

TEST(TestProto, EveryVerbGoesOverTheWireAndBack)
{
    TestOp login = op(1, Verb::LOGIN);
    login.user = "alice";
    login.password = "p/w@:%";
    TestOp submit = op(2, Verb::SUBMIT);
    submit.dest = "+4912345";
    submit.source = "ACME";
    submit.text = std::string("hi\0\n\xff", 5);
    submit.dlr = 7;
    TestOp deliver = op(3, Verb::DELIVER);
    deliver.dest = "100";
    deliver.source = "+4911";
    deliver.dlr = 0; // empty text
    TestOp resp = op(2, Verb::RESP);
    resp.id = "ID-42";
    TestOp refused = op(99999999, Verb::RESP);
    refused.code = 9999;
    TestOp emptylogin = op(0, Verb::LOGIN);
    const TestOp ops[] = {login, submit, deliver, resp, refused, op(4, Verb::ALIVE),
                          op(5, Verb::LOGOUT), emptylogin};

    Loopback net;
    zorvtest::TestReader reader;
    for (const TestOp &o : ops)
        ASSERT_EQ(zorvtest::testproto_write(net.client, o), 0);
    for (const TestOp &want : ops) {
        deadline_t d;
        deadline_init(5, &d);
        TestOp got;
        std::string error;
        ASSERT_EQ(zorvtest::testproto_read(net.server, &reader, &got, &d, &error), 0) << error;
        EXPECT_TRUE(got == want) << zorvtest::testproto_format(want);
    }
    EXPECT_EQ(zorvtest::testproto_format(submit), "2 SUBMIT +4912345 ACME 6869000AFF 7\n");
    EXPECT_EQ(zorvtest::testproto_format(deliver), "3 DELIVER 100 +4911 - 0\n");
    EXPECT_EQ(zorvtest::testproto_format(resp), "2 RESP 0 ID-42\n");
    EXPECT_EQ(zorvtest::testproto_format(emptylogin), "0 LOGIN - -\n");
}

TEST(TestProto, MalformedLinesAreRefusedAndTheNextLineStillReads)
{
    const char *bad[] = {
        "",                               // no verb
        "1",                              // no verb
        "x ALIVE",                        // trn not a number
        "123456789 ALIVE",                // trn out of range
        "-1 ALIVE",                       // negative trn
        "1 HELLO",                        // unknown verb
        "1 ALIVE extra",                  // fields where none belong
        "1  ALIVE",                       // empty field
        "1 ALIVE ",                       // trailing blank
        "1 LOGIN alice",                  // password missing
        "1 SUBMIT 1 2 ABC 0",             // odd number of hex digits
        "1 SUBMIT 1 2 GG 0",              // not hex
        "1 SUBMIT 1 2 41 256",            // dlr out of range
        "1 SUBMIT 1 2 41",                // dlr missing
        "1 RESP",                         // code missing
        "1 RESP 10000",                   // code out of range
        "1 RESP 0 id more",               // too many fields
        "1 RESP 0 a\tb",                  // control character
    };
    for (const char *line : bad) {
        TestOp o;
        std::string error;
        EXPECT_FALSE(zorvtest::testproto_parse(line, &o, &error)) << "'" << line << "'";
        EXPECT_FALSE(error.empty()) << line;
    }
    std::string longtext(zorvtest::TESTPROTO_MAX_TEXT * 2 + 2, 'A');
    EXPECT_FALSE(zorvtest::testproto_parse("1 SUBMIT 1 2 " + longtext + " 0", nullptr));

    // over the wire: a bad line is consumed and reported, the next one reads
    Loopback net;
    zorvtest::TestReader reader;
    net.send_raw("1 HELLO\r\n2 ALIVE\r\n");
    deadline_t d;
    deadline_init(5, &d);
    TestOp got;
    EXPECT_EQ(zorvtest::testproto_read(net.server, &reader, &got, &d), -3);
    ASSERT_EQ(zorvtest::testproto_read(net.server, &reader, &got, &d), 0);
    EXPECT_TRUE(got == op(2, Verb::ALIVE));

    // values that cannot be written give no line
    TestOp blank = op(1, Verb::LOGIN);
    blank.user = "a b";
    EXPECT_EQ(zorvtest::testproto_format(blank), "");
    TestOp far = op(zorvtest::TESTPROTO_MAX_TRN + 1, Verb::ALIVE);
    EXPECT_EQ(zorvtest::testproto_format(far), "");
    EXPECT_EQ(zorvtest::testproto_write(net.client, far), -1);
}

TEST(TestProto, ReadsAreBoundedInLengthAndTime)
{
    Loopback net;
    zorvtest::TestReader reader;
    // a line in two pieces is read whole once its end arrives
    net.send_raw("7 RE");
    deadline_t soon;
    deadline_init_usecs(0, 200000, &soon);
    TestOp got;
    EXPECT_EQ(zorvtest::testproto_read(net.server, &reader, &got, &soon), -1);
    std::thread later([&] {
        usleep(50000);
        net.send_raw("SP 5\n");
    });
    deadline_t d;
    deadline_init(5, &d);
    std::string error;
    EXPECT_EQ(zorvtest::testproto_read(net.server, &reader, &got, &d, &error), 0) << error;
    later.join();
    TestOp want = op(7, Verb::RESP);
    want.code = 5;
    EXPECT_TRUE(got == want);

    // a peer that never ends its line is cut off at the maximum (and not
    // read to its end)
    net.send_raw(std::string(zorvtest::TESTPROTO_MAX_LINE + 10, '1'));
    zorvtest::TestReader fresh;
    deadline_init(5, &d);
    error.clear();
    EXPECT_EQ(zorvtest::testproto_read(net.server, &fresh, &got, &d, &error), -2);
    EXPECT_EQ(error, "line too long");

    // a closed connection
    Loopback gone;
    gone.close_client();
    deadline_init(5, &d);
    EXPECT_EQ(zorvtest::testproto_read(gone.server, nullptr, &got, &d), -2);
}

TEST(TestProto, SetUpFillsEverySlot)
{
    connector_t c{};
    testproto_func_setup(&c);
    EXPECT_TRUE(c.func_keepalive && c.func_login && c.func_logout && c.func_pollreceive &&
                c.func_readoperation && c.func_send && c.func_clear_trn && c.func_trninfo_free &&
                c.func_trninfo_init && c.func_update_id && c.func_update_retries);
    connectorchild_t cc{};
    c.func_trninfo_init(&cc);
    EXPECT_NE(cc.trndata, nullptr);
    c.func_clear_trn(&cc, 3);
    c.func_update_retries(&cc, 1, 2, 3);
    EXPECT_NE(cc.retryflags, 0);
    c.func_update_retries(&cc, 1, 2, 0);
    EXPECT_EQ(cc.retryflags, 0);
    c.func_trninfo_free(&cc);
    EXPECT_EQ(cc.trndata, nullptr);
    c.func_trninfo_free(&cc); // an instance without a table
}

} // namespace
