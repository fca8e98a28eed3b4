#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "config.h"
#include "log.h"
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
