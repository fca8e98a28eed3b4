#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "config.h"
#include "log.h"
#include "logcapture.h"
#include "logtest.h"
#include "memory.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

struct Seen {
    std::vector<std::string> lines;
    std::vector<int> rows;
    int fail_on_row = 0; // handler returns 7 on this row
};

int with_row(void *arg, vbuf_t *line, int row)
{
    auto *s = (Seen *)arg;
    s->lines.emplace_back(line->ptr, line->len);
    s->rows.push_back(row);
    return row == s->fail_on_row ? 7 : 0;
}

int without_row(void *arg, vbuf_t *line)
{
    auto *s = (Seen *)arg;
    s->lines.emplace_back(line->ptr, line->len);
    return 0;
}

class LineReader : public ::testing::Test {
protected:
    void SetUp() override { zorvdir = xstrdup(tmp.path().c_str()); }
    void TearDown() override
    {
        zorv_free(zorvdir);
        zorvdir = nullptr;
    }
    zorvtest::TempDir tmp;
};

TEST_F(LineReader, CutsCommentsTrailingSpaceAndEmptyLines)
{
    zorvtest::write_file(tmp.file("a.cfg"), "alpha beta # note\r\n"
                                            "\r\n"
                                            "   # only a comment\n"
                                            "  indented\t \n"
                                            "key=\"x#y\"\v\f\n"
                                            "last line without newline");
    struct Case {
        int flags;
        std::vector<std::string> want;
        std::vector<int> rows;
    } cases[] = {
        {0,
         {"alpha beta", "  indented", "key=\"x", "last line without newline"},
         {1, 4, 5, 6}},
        {CONFIG_READER_KEEPCOMMENTS,
         {"alpha beta # note", "   # only a comment", "  indented", "key=\"x#y\"",
          "last line without newline"},
         {1, 3, 4, 5, 6}},
    };
    for (const auto &c : cases) {
        Seen seen;
        config_reader_t reader;
        config_reader_init_with_row(&reader, with_row, c.flags);
        EXPECT_EQ(config_reader_read(&reader, "a.cfg", &seen), 0);
        EXPECT_EQ(seen.lines, c.want) << c.flags;
        EXPECT_EQ(seen.rows, c.rows) << c.flags;
    }
    Seen plain;
    EXPECT_EQ(config_read(tmp.file("a.cfg").c_str(), &plain, without_row), 0);
    EXPECT_EQ(plain.lines.size(), 4u);
}

TEST_F(LineReader, FailingLineStopsTheFileWithItsRow)
{
    zorvtest::write_file(tmp.file("b.cfg"), "one\n\n# comment\n  \nbad line   # why\nnever\n");
    Seen seen;
    seen.fail_on_row = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_read_with_row("b.cfg", &seen, with_row), 7);
    std::string err = testing::internal::GetCapturedStderr();
    std::string want =
        "config_reader_read: Parse failed on row 5 in file " + tmp.file("b.cfg") + ": `bad line'\n";
    EXPECT_EQ(err, want);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"one", "bad line"}));
}

TEST_F(LineReader, FailingPasswordLineIsShownMasked)
{
    zorvtest::write_file(tmp.file("p.cfg"), "SSL_PASSWORD =s3cret\n");
    Seen seen;
    seen.fail_on_row = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_read_with_row("p.cfg", &seen, with_row), 7);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    EXPECT_NE(err.find("`SSL_PASSWORD =***'"), std::string::npos) << err;

    zorvtest::write_file(tmp.file("q.cfg"), "WAP_PROV_USERPIN =9876\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_read_with_row("q.cfg", &seen, with_row), 7);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("9876"), std::string::npos) << err;
}

// A failing line on standard error and in the log hides the user
// information of every address in it whatever its key, and with the
// user-list flag the password word of "name password rest".
TEST_F(LineReader, FailingLinesHideEveryPassword)
{
    const std::string pw = "Zq1/Wv2@Xk3:Yj4%Ut5";
    const char *const pieces[] = {"Zq1", "Wv2", "Xk3", "Yj4", "Ut5"};
    const struct {
        int flags;
        std::string line, shown;
    } cases[] = {
        {0, "ADDRESS=http://alice:" + pw + "@gw.example.com/x", "ADDRESS=http://***@gw.example.com/x"},
        {CONFIG_READER_KEEPCOMMENTS, "CORVANE_PEER=mysql://zorv:" + pw + "@db1/zorvdb # spare",
         "CORVANE_PEER=mysql://***@db1/zorvdb # spare"},
        {0, "https://al[ice:" + pw + "@[::1]:8443/x", "https://***@[::1]:8443/x"},
        {0, "ROUTE 49* http://u:" + pw + "@h/p@th", "ROUTE 49* http://***@h/p@th"},
        {0, "XAUTHPASSWORD " + pw, "XAUTHPASSWORD ***"},
        {0, "  PASSWORD = " + pw, "  PASSWORD =***"},
        {CONFIG_READER_SECRET_WORD2, "alice " + pw + " 100 http://bob:" + pw + "@h/",
         "alice *** 100 http://***@h/"},
        {CONFIG_READER_SECRET_WORD2, "  alice\t" + pw, "  alice\t***"},
        // two addresses joined by "|" without a leading "|"
        {0, "BAR=http://a:" + pw + "@h1.example/|https://b:" + pw + "@h2.example/",
         "BAR=http://***@h1.example/|https://***@h2.example/"},
        // an "@" without a ":" before it is no password
        {0, "SENDERADDRESS=gw@example.com", "SENDERADDRESS=gw@example.com"},
    };
    zorvtest::LogCapture logs(XLOG_WARNING);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        zorvtest::write_file(tmp.file("f.cfg"), "# first\n" + c.line + "\n");
        Seen seen;
        seen.fail_on_row = 2;
        config_reader_t reader;
        config_reader_init_with_row(&reader, with_row, c.flags);
        testing::internal::CaptureStderr();
        logs.begin();
        EXPECT_EQ(config_reader_read(&reader, "f.cfg", &seen), 7);
        std::string log = logs.end();
        std::string err = testing::internal::GetCapturedStderr();
        std::string want = "config_reader_read: Parse failed on row 2 in file " +
                           tmp.file("f.cfg") + ": `" + c.shown + "'\n";
        EXPECT_EQ(err, want);
        // (the general log writes a control byte as \xNN)
        std::string logged = want;
        for (size_t tab; (tab = logged.find('\t')) != std::string::npos;)
            logged.replace(tab, 1, "\\x09");
        EXPECT_EQ(log, logged);
        for (const char *piece : pieces)
            EXPECT_EQ((err + log).find(piece), std::string::npos) << piece;
    }
}

// A line longer than the bound fails the file with its row, without being
// shown; a line of exactly the bound is read.
TEST_F(LineReader, OverlongLineFailsWithItsRow)
{
    const struct {
        size_t length;
        int rc;
        size_t lines;
    } cases[] = {
        {CONFIG_LINE_MAX, 0, 3},
        {CONFIG_LINE_MAX + 1, -1, 1},
        {1 << 20, -1, 1},
    };
    zorvtest::LogCapture logs(XLOG_WARNING);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        std::string big = "A=" + std::string(c.length - 2, 'v');
        zorvtest::write_file(tmp.file("g.cfg"), "first\n\n" + big + "\nlast\n");
        Seen seen;
        testing::internal::CaptureStderr();
        logs.begin();
        EXPECT_EQ(config_read_with_row("g.cfg", &seen, with_row), c.rc);
        std::string log = logs.end();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(seen.lines.size(), c.lines);
        if (c.rc == 0) {
            EXPECT_EQ(seen.lines[1], big);
            EXPECT_EQ(err, "");
            continue;
        }
        std::string want = "config_reader_read: Line too long on row 3 in file " +
                           tmp.file("g.cfg") + ": more than " + std::to_string(CONFIG_LINE_MAX) +
                           " bytes\n";
        EXPECT_EQ(err, want);
        EXPECT_EQ(log, want);
    }
}

TEST_F(LineReader, MissingAndUnreadableFiles)
{
    Seen seen;
    config_reader_t reader;
    config_reader_init(&reader, without_row, 0);
    EXPECT_EQ(config_reader_read(&reader, "missing.cfg", &seen), -1);
    config_reader_init(&reader, without_row, CONFIG_READER_MISSINGOK);
    EXPECT_EQ(config_reader_read(&reader, "missing.cfg", &seen), 0);
    EXPECT_EQ(config_reader_read(&reader, nullptr, &seen), 0);
    EXPECT_EQ(config_reader_read(nullptr, "missing.cfg", &seen), 0);
    // a name that does not fit the path buffer is refused, not cut
    std::string longname = "/" + std::string(5000, 'x');
    EXPECT_EQ(config_read(longname.c_str(), &seen, without_row), -1);
    // a directory opens but cannot be read: not an empty file
    mkdir(tmp.file("dir.cfg").c_str(), 0700);
    EXPECT_EQ(config_read("dir.cfg", &seen, without_row), -1);
    config_reader_init(&reader, without_row, CONFIG_READER_MISSINGOK);
    EXPECT_EQ(config_reader_read(&reader, "dir.cfg", &seen), -1);
    EXPECT_TRUE(seen.lines.empty());
}

TEST_F(LineReader, NulByteEndsTheLine)
{
    std::string data = "abc";
    data += '\0';
    data += "hidden\nnext\n";
    zorvtest::write_file(tmp.file("c.cfg"), data);
    Seen seen;
    EXPECT_EQ(config_read("c.cfg", &seen, without_row), 0);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"abc", "next"}));
}

TEST_F(LineReader, LongLinesArriveWhole)
{
    std::string big(100000, 'z');
    zorvtest::write_file(tmp.file("d.cfg"), big + "\nshort\n");
    Seen seen;
    EXPECT_EQ(config_read("d.cfg", &seen, without_row), 0);
    ASSERT_EQ(seen.lines.size(), 2u);
    EXPECT_EQ(seen.lines[0], big);
}

// The reader's own lines in the log: what it read, what it could not, and
// the failing row at WARNING.
TEST_F(LineReader, LogLines)
{
    zorvtest::TempDir logdir;
    zorvtest::LogService log(logdir.path());
    xloglevel = XLOG_DEBUG;
    zorvtest::write_file(tmp.file("e.cfg"), "\n\nbad\n");
    Seen seen;
    seen.fail_on_row = 3;
    testing::internal::CaptureStderr();
    config_read_with_row("e.cfg", &seen, with_row);
    testing::internal::GetCapturedStderr();
    config_read("nope.cfg", &seen, without_row);
    std::vector<std::string> texts;
    for (const auto &l : log.lines("debug"))
        texts.push_back(l.substr(46));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "DEBUG    config_reader_read: Reading `" + tmp.file("e.cfg") + "'",
                         "WARNING  config_reader_read: Parse failed on row 3 in file " +
                             tmp.file("e.cfg") + ": `bad'",
                         "DEBUG    config_reader_read: Could not load config file '" +
                             tmp.file("nope.cfg") + "'",
                     }));
}

} // namespace
