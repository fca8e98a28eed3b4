// zorvpdu over the checked-in PDU logs of tests/fixtures/zorvpdu: a
// connector SMSC whose log was rotated twice (two sessions, alice's and
// bob's, then a session with index 1000), a log with a line of another log
// in it (OTHER) and one with a failed connect and a bare "Disconnected"
// (FAIL). Each line worth printing carries a tag (tag:L01 ...), so that
// the tests compare the tags printed in their order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

#include "testutil.h"

using zorvtest::TempDir;

namespace {

const std::string kTool = ZORV_BINARY_DIR "/zorvpdu";
const std::string kFixtures = ZORV_SOURCE_DIR "/tests/fixtures/zorvpdu";

struct Result {
    std::string out, err;
    int status = -1;
};

// A base directory with the fixtures copied into its log directory (or
// into dir, below the base, when given), the rotated copies made older
// than the current files.
class ZorvpduTest : public ::testing::Test {
protected:
    void SetUp() override { install(dir_.path() + "/log"); }

    void install(const std::string &logdir)
    {
        ASSERT_EQ(mkdir(logdir.c_str(), 0700), 0);
        for (const char *f : {"pdu.SMSC.2", "pdu.SMSC.1", "pdu.SMSC", "pdu.OTHER", "pdu.FAIL"}) {
            std::string data = zorvtest::read_file(kFixtures + "/" + f);
            ASSERT_FALSE(data.empty()) << f;
            ASSERT_TRUE(zorvtest::write_file(logdir + "/" + f, data));
        }
        // the current file is the newest
        set_mtime(logdir + "/pdu.SMSC.2", 1000);
        set_mtime(logdir + "/pdu.SMSC.1", 2000);
        set_mtime(logdir + "/pdu.SMSC", 3000);
    }

    static void set_mtime(const std::string &path, time_t t)
    {
        struct timeval tv[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimes(path.c_str(), tv), 0);
    }

    Result run(const std::string &args, const std::string &env = "")
    {
        Result r;
        std::string errfile = dir_.file("stderr");
        r.out = zorvtest::run_command("env ZORVDIR=" + dir_.path() + " " + env + " " + kTool +
                                          " " + args + " 2>" + errfile,
                                      &r.status);
        r.err = zorvtest::read_file(errfile);
        return r;
    }

    // the tags of the printed lines, in order
    static std::vector<std::string> tags(const std::string &out)
    {
        std::vector<std::string> t;
        for (size_t pos = 0; (pos = out.find("tag:", pos)) != std::string::npos; pos += 4)
            t.push_back(out.substr(pos + 4, 3));
        return t;
    }

    static std::vector<std::string> lines(const std::string &out)
    {
        std::vector<std::string> l;
        size_t start = 0;
        for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
            l.push_back(out.substr(start, nl - start));
        return l;
    }

    TempDir dir_;
};

using Tags = std::vector<std::string>;

TEST_F(ZorvpduTest, RotatedCopiesAreReadOldestFirstAndTrafficWithoutIncomingLines)
{
    Result r = run("SMSC");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tags(r.out), (Tags{"L01", "L02", "L03", "L04", "L05", "L06", "L07", "L08", "L09",
                                 "L10", "L11", "L12"}));
    // neither connection lines nor an operation without text
    EXPECT_EQ(r.out.find("Incoming connection"), std::string::npos);
    EXPECT_EQ(r.out.find("Connected to"), std::string::npos);
    EXPECT_EQ(r.out.find("ENQUIRE_LINK"), std::string::npos);
    EXPECT_EQ(lines(r.out).size(), 12u);
    // lines are printed as they were read
    EXPECT_NE(r.out.find("2026-01-02 09:00:00.000100 INFO     (SMSC,0) Read op:00000009 "
                         "(BIND_TRANSCEIVER) trn:1 status:0 SYSTEMID:alice PASSWORD:*** "
                         "SYSTEMTYPE:x tag:L01\n"),
              std::string::npos);
}

TEST_F(ZorvpduTest, SuffixChoosesTheCopiesRead)
{
    struct Case {
        const char *args;
        Tags expected;
    } cases[] = {
        {"-n 0 SMSC", {"L09", "L10", "L11", "L12"}},
        {"--suffix 1 SMSC", {"L05", "L06", "L07", "L08", "L09", "L10", "L11", "L12"}},
        {"-n 5 SMSC",
         {"L01", "L02", "L03", "L04", "L05", "L06", "L07", "L08", "L09", "L10", "L11", "L12"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tags(run(c.args).out), c.expected) << c.args;
}

TEST_F(ZorvpduTest, ClientFilterPrintsItsSessionsWithTheirIncomingLines)
{
    for (const char *args : {"-c alice SMSC", "--client alice SMSC"}) {
        Result r = run(args);
        std::vector<std::string> l = lines(r.out);
        ASSERT_EQ(l.size(), 9u) << r.out;
        EXPECT_NE(l[0].find("(SMSC,0) Incoming connection from 127.0.0.1:40001"), std::string::npos);
        EXPECT_NE(l[6].find("(SMSC,1000) Incoming connection from 127.0.0.1:40003"),
                  std::string::npos);
        EXPECT_EQ(tags(r.out), (Tags{"L01", "L02", "L05", "L06", "L09", "L11", "L12"}));
    }
    // bob's bind names SYSTEMID only after a SYSTEMTYPE whose value is the
    // word SYSTEMID: the key decides
    EXPECT_EQ(tags(run("-c bob SMSC").out), (Tags{"L03", "L04", "L07", "L08", "L10"}));
    EXPECT_EQ(run("-c carol SMSC").out, "");
    // only the current file: alice's first session bound in a copy not read
    EXPECT_EQ(tags(run("-c alice -n 0 SMSC").out), (Tags{"L11", "L12"}));
}

TEST_F(ZorvpduTest, ForeignLineEndsTheFileButFailedConnectsDoNot)
{
    Result other = run("OTHER");
    EXPECT_EQ(lines(other.out).size(), 1u) << other.out;
    EXPECT_EQ(tags(other.out), (Tags{"F01"}));
    // "Connection to ... failed with errno" and a bare "Disconnected" are
    // lines of the log's own layout: passed over, not the end
    Result failed = run("FAIL");
    EXPECT_EQ(tags(failed.out), (Tags{"G01", "G02"}));
    EXPECT_EQ(lines(failed.out).size(), 2u) << failed.out;
}

TEST_F(ZorvpduTest, FilesNamedOnTheCommandLine)
{
    const std::string log = dir_.path() + "/log/";
    // -f and --file alike, with the rotated copies of each; the files in
    // the order of their modification times
    EXPECT_EQ(tags(run("--file " + log + "pdu.SMSC -n 0").out),
              (Tags{"L09", "L10", "L11", "L12"}));
    set_mtime(log + "pdu.FAIL", 500);
    EXPECT_EQ(tags(run("-f " + log + "pdu.SMSC -n 1 -f " + log + "pdu.FAIL").out),
              (Tags{"G01", "G02", "L05", "L06", "L07", "L08", "L09", "L10", "L11", "L12"}));
    // a connector name beside -f is not looked up
    EXPECT_EQ(tags(run("-f " + log + "pdu.FAIL SMSC").out), (Tags{"G01", "G02"}));
}

TEST_F(ZorvpduTest, AfterAndBeforeChangeNothing)
{
    std::string plain = run("SMSC").out;
    EXPECT_EQ(run("--after 2026-01-02 --before 2026-01-03 SMSC").out, plain);
    EXPECT_EQ(run("--after=x -c alice SMSC").out, run("-c alice SMSC").out);
}

TEST_F(ZorvpduTest, LogDirectoryFromZorvlogdir)
{
    // relative: below the base directory; absolute: as it stands. The
    // default directory is moved aside, so that only the named one can
    // give the lines.
    ASSERT_EQ(rename((dir_.path() + "/log").c_str(), (dir_.path() + "/log.aside").c_str()), 0);
    install(dir_.path() + "/elsewhere");
    TempDir abs;
    install(abs.path() + "/logs");
    EXPECT_EQ(tags(run("-n 0 SMSC", "ZORVLOGDIR=elsewhere").out),
              (Tags{"L09", "L10", "L11", "L12"}));
    EXPECT_EQ(tags(run("-n 0 SMSC", "ZORVLOGDIR=" + abs.path() + "/logs").out),
              (Tags{"L09", "L10", "L11", "L12"}));
    Result missing = run("SMSC", "ZORVLOGDIR=" + abs.path() + "/nothing");
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "zorvpdu.cpp:scan: can not open directory `" + abs.path() +
                               "/nothing/'\n");
}

TEST_F(ZorvpduTest, UsageText)
{
    const std::string usage = "usage: zorvpdu [-c/--client username] [-n/--suffix "
                              "max_suffix_no] { -f/--file pdu.file OR connector_name }\n";
    for (const char *args : {"", "-h", "--help SMSC", "-c alice"}) {
        Result r = run(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.err, usage) << args;
        EXPECT_EQ(r.out, "") << args;
    }
    // an unknown option is the option parser's complaint and is ignored
    Result r = run("-x -n 0 SMSC");
    EXPECT_NE(r.err.find("invalid option"), std::string::npos);
    EXPECT_EQ(tags(r.out), (Tags{"L09", "L10", "L11", "L12"}));
}

} // namespace
