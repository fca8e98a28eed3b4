// The scripted test-protocol peer of tests/support: each scripted answer
// over a real loopback connection.
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "scriptpeer.h"

namespace {

using zorvtest::ScriptPeer;
using zorvtest::TestOp;
using zorvtest::Verb;

// reads one line (without its line feed); "" when the connection ended
std::string read_line(int fd)
{
    std::string line;
    char c;
    // Taking one byte at a time leaves whatever follows the line feed in the socket, so answers
    // that arrive together are still read one per call.
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n')
            return line;
        line.push_back(c);
    }
    return line;
}

void write_op(int fd, int trn, Verb v)
{
    TestOp op;
    op.trn = trn;
    op.verb = v;
    if (v == Verb::SUBMIT) {
        op.dest = "123";
        op.text = "hi";
    }
    std::string line = zorvtest::testproto_format(op);
    // With MSG_NOSIGNAL a closed connection makes send return -1 and fails this check, instead of
    // SIGPIPE ending the test process. A failed ASSERT leaves only this helper; the calling test
    // goes on.
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), (ssize_t)line.size());
}

TEST(ScriptPeer, AnswersAsScriptedInOrderThenByDefault)
{
    ScriptPeer peer;
    ASSERT_GT(peer.port(), 0);
    peer.script(Verb::SUBMIT, {ScriptPeer::answer(0, "id1"), ScriptPeer::answer(45),
                               ScriptPeer::silent(), ScriptPeer::delay(200, 7)});
    int fd = peer.connect_client();
    ASSERT_GE(fd, 0);
    write_op(fd, 1, Verb::SUBMIT);
    EXPECT_EQ(read_line(fd), "1 RESP 0 id1");
    write_op(fd, 2, Verb::SUBMIT);
    EXPECT_EQ(read_line(fd), "2 RESP 45");
    write_op(fd, 3, Verb::SUBMIT); // silent
    write_op(fd, 4, Verb::SUBMIT); // delayed: the next one is answered first
    write_op(fd, 5, Verb::LOGIN);
    // Had operation 3 been answered, its line would be read here first. The LOGIN takes nothing
    // from the SUBMIT script and gets the default 0.
    EXPECT_EQ(read_line(fd), "5 RESP 0");
    EXPECT_EQ(read_line(fd), "4 RESP 7");
    write_op(fd, 6, Verb::SUBMIT); // script used up: the default
    EXPECT_EQ(read_line(fd), "6 RESP 0");
    ASSERT_TRUE(peer.wait_received(6));
    std::vector<int> trns;
    for (const TestOp &op : peer.received())
        trns.push_back(op.trn);
    // Operations are listed as they arrived, so 3 appears although it got no answer, and 4 stands
    // before 5 although it was answered later.
    EXPECT_EQ(trns, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    close(fd);
}

TEST(ScriptPeer, DropsOnCommandOrByScriptAndPushesOperations)
{
    ScriptPeer peer;
    peer.script(Verb::ALIVE, {ScriptPeer::hang_up()});
    int fd = peer.connect_client();
    ASSERT_GE(fd, 0);
    TestOp deliver;
    deliver.trn = 9;
    deliver.verb = Verb::DELIVER;
    deliver.dest = "1";
    deliver.source = "2";
    deliver.text = "x";
    ASSERT_TRUE(peer.send(deliver));
    // The text travels as hex: "x" is byte 0x78.
    EXPECT_EQ(read_line(fd), "9 DELIVER 1 2 78 0");
    write_op(fd, 1, Verb::ALIVE);
    EXPECT_EQ(read_line(fd), ""); // dropped
    close(fd);

    int fd2 = peer.connect_client();
    ASSERT_GE(fd2, 0);
    write_op(fd2, 2, Verb::ALIVE);
    // The single hang_up was used up on the first connection, and the script does not start again
    // for the second.
    EXPECT_EQ(read_line(fd2), "2 RESP 0");
    peer.drop();
    EXPECT_EQ(read_line(fd2), "");
    EXPECT_EQ(peer.connections(), 2);
    close(fd2);
}

} // namespace
