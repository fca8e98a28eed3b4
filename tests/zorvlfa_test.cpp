// zorvlfa over PDU logs the tests write: pairing of requests and responses
// by transaction number, the latency buckets and tables, the filter and
// split keys, slow periods and slow hours, and the choice and order of the
// input files. The tool runs with TZ=UTC, so that the hours printed are
// those written.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

#include "average.h"
#include "testutil.h"

using zorvtest::TempDir;

namespace {

const std::string kTool = ZORV_BINARY_DIR "/zorvlfa";
// 2026-01-02 09:00:00 UTC in microseconds
const long long kT0 = 1767344400LL * 1000000;

// Lines of a PDU log as the daemon writes them.
class Log {
public:
    // t: microseconds since the epoch (UTC)
    void line(long long t, int instance, const std::string &text, const std::string &conn = "C")
    {
        time_t s = (time_t)(t / 1000000);
        struct tm tm;
        gmtime_r(&s, &tm);
        char stamp[64];
        snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t % 1000000);
        text_ += std::string(stamp) + " INFO     (" + conn + "," + std::to_string(instance) +
                 ") " + text + "\n";
    }
    // a request written and its response read after rt microseconds
    // (direction outgoing)
    void pair(long long t, int trn, long long rt, const std::string &extra = "",
              const std::string &op = "SUBMIT_SM")
    {
        line(t, 0, "Write op:00000004 (" + op + ") trn:" + std::to_string(trn) + " status:0" + extra);
        line(t + rt, 0, "Read op:80000004 (" + op + "_RESP) trn:" + std::to_string(trn) +
                            " status:0");
    }
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

struct Result {
    std::string out, err;
    int status = -1;
};

class ZorvlfaTest : public ::testing::Test {
protected:
    Result run(const std::string &args, const std::string &env = "")
    {
        Result r;
        std::string errfile = dir_.file("stderr");
        r.out = zorvtest::run_command("env TZ=UTC ZORVDIR=" + dir_.path() + " " + env + " " + kTool +
                                          " " + args + " 2>" + errfile,
                                      &r.status);
        r.err = zorvtest::read_file(errfile);
        return r;
    }
    std::string write(const std::string &name, const Log &log)
    {
        std::string path = dir_.file(name);
        EXPECT_TRUE(zorvtest::write_file(path, log.text()));
        return path;
    }
    static bool has(const std::string &out, const std::string &text)
    {
        return out.find(text) != std::string::npos;
    }
    static int count(const std::string &out, const std::string &text)
    {
        int n = 0;
        for (size_t p = 0; (p = out.find(text, p)) != std::string::npos; p += text.size())
            n++;
        return n;
    }
    TempDir dir_;
};

TEST_F(ZorvlfaTest, PairsByTransactionNumberIntoBuckets)
{
    Log log;
    long long t = kT0;
    // round trips of 0, 1, 3, 4 and 1,000,000 microseconds
    int trn = 1;
    for (long long rt : {0LL, 1LL, 3LL, 4LL, 1000000LL}) {
        log.pair(t, trn++, rt);
        t += 2000000;
    }
    // a keep-alive never reaches the statistics
    log.line(t, 0, "Write op:00000015 (ENQUIRE_LINK) trn:20 status:0");
    log.line(t + 50, 0, "Read op:80000015 (ENQUIRE_LINK_RESP) trn:20 status:0");
    // a second request with the same number replaces the first
    log.line(t + 100, 0, "Write op:00000004 (SUBMIT_SM) trn:30 status:0");
    log.line(t + 200, 0, "Write op:00000004 (SUBMIT_SM) trn:30 status:0");
    log.line(t + 250, 0, "Read op:80000004 (SUBMIT_SM_RESP) trn:30 status:0");
    // a response nobody waits for is dropped, a line without trn is passed
    log.line(t + 300, 0, "Read op:80000004 (SUBMIT_SM_RESP) trn:31 status:0");
    log.line(t + 400, 0, "Read op:80000004 (SUBMIT_SM_RESP) status:0");
    // a request read and its response written: incoming
    log.line(t + 500, 0, "Read op:00000005 (DELIVER_SM) trn:40 status:0");
    log.line(t + 517, 0, "Write op:80000005 (DELIVER_SM_RESP) trn:40 status:0");
    // nor is one that runs backwards (the clock was set back between the
    // two lines)
    log.line(t + 560, 0, "Write op:00000004 (SUBMIT_SM) trn:45 status:0");
    log.line(t + 540, 0, "Read op:80000004 (SUBMIT_SM_RESP) trn:45 status:0");
    // a round trip of more than 32 bits of microseconds is no measurement
    log.line(t + 600, 0, "Write op:00000004 (SUBMIT_SM) trn:50 status:0");
    log.line(t + 600 + 3600LL * 1000000, 0, "Read op:80000004 (SUBMIT_SM_RESP) trn:50 status:0");
    Result r = run(write("pdu.C", log));
    EXPECT_EQ(r.status, 0);
    for (const char *x : {"trn 1 x_n 0 ", "trn 2 x_n 1 ", "trn 3 x_n 3 ", "trn 4 x_n 4 ",
                          "trn 5 x_n 1000000 ", "trn 30 x_n 50 ", "trn 40 x_n 17 "})
        EXPECT_EQ(count(r.out, x), 1) << x << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "trn 20 x_n"));
    EXPECT_FALSE(has(r.out, "trn 31 x_n"));
    EXPECT_FALSE(has(r.out, "trn 45 x_n"));
    EXPECT_FALSE(has(r.out, "trn 50 x_n"));
    EXPECT_EQ(count(r.out, "session_update_pdu: at 2026-01-02_09:00:00 trn 1 x_n 0 medians 0 0 0 0 "
                           "0 0\n"),
              1);
    // the round trip of 0 is in no bucket; 1, 3 and 4 have buckets of their
    // own, 1,000,000 goes to the half octave up to 2^20
    const std::string table = "   Limit    Count    Ratio\n"
                              "       1        1  0.200000\n"
                              "       2        0  0.200000\n"
                              "       3        1  0.400000\n"
                              "       4        1  0.600000\n"
                              "       6        0  0.600000\n";
    EXPECT_TRUE(has(r.out, table)) << r.out;
    EXPECT_TRUE(has(r.out, "      64        1  0.800000\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  741455        0  0.800000\n 1048576        1  1.000000\n")) << r.out;
    EXPECT_TRUE(has(r.out, "statistics_report_throughput: For all hours, a total of 5 outgoing "
                           "roundtrips, slow 0.000000 really slow 0.000000 left "))
        << r.out;
    EXPECT_TRUE(has(r.out, "statistics_report_throughput: For all hours, a total of 1 incoming "
                           "roundtrips"));
    EXPECT_TRUE(has(r.out, "session_close: connector C instance 0\n"));
    EXPECT_TRUE(has(r.out, "session_close: connector `C' clears instance 0\n"));
    EXPECT_TRUE(has(r.out, "main: closing sessions on 1 connectors\n"));
    EXPECT_TRUE(has(r.out, "main: Total stats for connector `C'\nRoundtrip count for hour 09: 5\n"));
    // the hour's window in microseconds
    EXPECT_TRUE(has(r.out, "Latency window between 1 and 1048576 at hour 09\n")) << r.out;
    EXPECT_TRUE(has(r.out, "report_connector: Total outgoing roundtrips on connector C: 5, slow "
                           "0.000000 really slow 0.000000 left "));
    EXPECT_TRUE(has(r.out, "report_connector: Total incoming roundtrips on connector C: 1, "));
}

TEST_F(ZorvlfaTest, FilterKeyAndSplitKey)
{
    Log log;
    long long t = kT0;
    log.pair(t, 1, 100, " SERVICETYPE:a");
    log.pair(t + 1000, 2, 200, " SERVICETYPE:b");
    log.pair(t + 2000, 3, 300);
    log.pair(t + 3000, 4, 400, " SERVICETYPE:a", "DATA_SM");
    std::string f = write("pdu.C", log);
    Result k = run("-k SERVICETYPE=a " + f);
    EXPECT_TRUE(has(k.out, "will only examine entries where key `SERVICETYPE' is `a'\n"));
    // measured: the one with a, the one without; not the one with b
    EXPECT_TRUE(has(k.out, "trn 1 x_n 100 "));
    EXPECT_FALSE(has(k.out, "trn 2 x_n"));
    EXPECT_TRUE(has(k.out, "trn 3 x_n 300 "));
    EXPECT_TRUE(has(k.out, "trn 4 x_n 400 "));
    Result bad = run("-k SERVICETYPE " + f);
    EXPECT_TRUE(has(bad.out, kTool + ": the -k parameter must be 'key=value'\n")) << bad.out;
    EXPECT_TRUE(has(bad.out, "trn 2 x_n 200 "));

    Result op = run("-s op " + f);
    EXPECT_TRUE(has(op.out, "will split on key `op'\n"));
    EXPECT_TRUE(has(op.out, "session_close: key value `DATA_SM'\n")) << op.out;
    EXPECT_TRUE(has(op.out, "session_close: key value `SUBMIT_SM'\n"));
    EXPECT_TRUE(has(op.out, "main: key value `DATA_SM'\n"));
    EXPECT_TRUE(has(op.out, "report_connector: Total outgoing roundtrips on connector C: 3,"));
    EXPECT_TRUE(has(op.out, "report_connector: Total outgoing roundtrips on connector C: 1,"));
    Result key = run("-s SERVICETYPE " + f);
    EXPECT_TRUE(has(key.out, "session_close: key value `a'\n"));
    EXPECT_TRUE(has(key.out, "session_close: key value `b'\n"));
    EXPECT_TRUE(has(key.out, "session_close: key value `'\n"));
}

// 20,000 round trips of 1 ms, 3,000 of 10 ms, 3,000 of 0.1 ms: the
// medians of the ladder see the slow period begin and end. The data codings
// vary, so that the slow period is the base level's and not one factor's.
TEST_F(ZorvlfaTest, SlowPeriodReportedAndEnded)
{
    Log log;
    long long t = kT0;
    int trn = 0;
    for (auto [n, rt] : {std::pair{20000, 1000}, {3000, 10000}, {3000, 100}})
        for (int i = 0; i < n; i++) {
            trn++;
            log.pair(t, trn, rt, " DATACODING:" + std::to_string(trn % 4));
            t += rt + 10;
        }
    Result r = run(write("pdu.C", log));
    size_t slow = r.out.find("session_update_pdu: slow outgoing at 2026-01-02_09:00:");
    size_t ok = r.out.find("session_update_pdu: slow no more - ok at 2026-01-02_09:00:");
    ASSERT_NE(slow, std::string::npos);
    ASSERT_NE(ok, std::string::npos);
    EXPECT_LT(slow, ok);
    EXPECT_TRUE(has(r.out.substr(slow), " with median quota "));
    EXPECT_TRUE(has(r.out.substr(ok), ", stable says "));
    EXPECT_EQ(count(r.out, "slow outgoing at"), 1);
    EXPECT_TRUE(has(r.out, "smooth_update: medians: "));
    EXPECT_TRUE(has(r.out, "smooth_report: adjustments for outgoing traffic, with base level "));
    EXPECT_TRUE(has(r.out, "smooth_report: adjustments for total outgoing traffic"));
    EXPECT_TRUE(has(r.out, "\ndata_coding   1: "));
}

// the "process_file" lines of an output
std::string files_read(const std::string &out)
{
    std::string r;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        if (out.compare(start, 14, "process_file: ") == 0)
            r += out.substr(start + 14, nl - start - 14) + "\n";
    return r;
}

// Hour 09 of 2 January at 1 ms and of 2 February at 10 ms: the second is
// a really slow hour (the day of month is the same, so no daily summary
// comes between); 3 February begins with a summary of the day before.
TEST_F(ZorvlfaTest, SlowHourAndDailySummary)
{
    Log log;
    int trn = 0;
    const long long feb2 = kT0 + 31 * 86400LL * 1000000;
    for (long long day : {kT0, feb2}) {
        long long t = day;
        for (int i = 0; i < 200; i++) {
            long long rt = day == kT0 ? 1000 + i % 7 : 10000 + i % 7;
            log.pair(t, ++trn, rt);
            t += 15000000;
        }
        // an answer in the next hour closes the hour's bucket
        log.pair(t + 3600LL * 1000000, ++trn, 500);
    }
    log.pair(feb2 + 86400LL * 1000000, ++trn, 500);
    Result r = run(write("pdu.C", log) + " -t 1.5");
    EXPECT_TRUE(has(r.out, "will use tolerance 1.50\n"));
    EXPECT_TRUE(has(r.out, "statistics_flush_bucket: Criteria 2, once per 200: hour 09 entries 200 "
                           "with outgoing traffic for split_value `'\n"))
        << r.out;
    EXPECT_EQ(count(r.out, "Criteria"), 1);
    size_t summary = r.out.find("session_update_pdu: stats before 2026-02-03\n");
    ASSERT_NE(summary, std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "stats before"), 1);
    // the summary reports without tables: one slow hour among 402 round trips
    const std::string line = "statistics_report_throughput: For all hours, a total of 401 outgoing "
                             "roundtrips, slow 0.000000 really slow 0.002494 left ";
    EXPECT_EQ(r.out.compare(summary + 44, line.size(), line), 0)
        << r.out.substr(summary, 300);
}

TEST_F(ZorvlfaTest, InputFilesAndOptions)
{
    Log log;
    log.pair(kT0, 1, 10);
    std::string logdir = dir_.path() + "/log";
    ASSERT_EQ(mkdir(logdir.c_str(), 0700), 0);
    for (const char *f : {"pdu.A", "pdu.A.1", "pdu.A.2", "pdu.A.9", "pdu.B", "pdu.B.1", "other"})
        ASSERT_TRUE(zorvtest::write_file(logdir + "/" + f, log.text()));
    struct timeval older[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimes((logdir + "/pdu.B").c_str(), older), 0);
    // scanned: rotation sets oldest first, the sets by their current file
    Result scan = run("");
    const std::string L = logdir + "/";
    EXPECT_EQ(files_read(scan.out), L + "pdu.B.1\n" + L + "pdu.B\n" + L + "pdu.A.9\n" + L +
                                        "pdu.A.2\n" + L + "pdu.A.1\n" + L + "pdu.A\n");
    // -c: the current file, then .1, .2 while they exist
    Result c = run("-c A");
    EXPECT_EQ(c.out.rfind(kTool + ": will examine connector `A'\n", 0), 0u);
    EXPECT_EQ(files_read(c.out), L + "pdu.A\n" + L + "pdu.A.1\n" + L + "pdu.A.2\n");
    // -e takes a value that is no file; unknown letters are reported
    Result e = run("-e " + L + "pdu.B -x " + L + "other");
    EXPECT_EQ(e.err, kTool + ": unknown option key `e'\n" + kTool + ": unknown option key `x'\n");
    EXPECT_EQ(count(e.out, "process_file: "), 1);
    EXPECT_TRUE(has(e.out, "process_file: " + L + "other\n"));
    // ZORVLOGDIR, relative to the base directory
    ASSERT_EQ(mkdir((dir_.path() + "/logs2").c_str(), 0700), 0);
    ASSERT_TRUE(zorvtest::write_file(dir_.path() + "/logs2/pdu.Z", log.text()));
    Result z = run("", "ZORVLOGDIR=logs2");
    EXPECT_EQ(count(z.out, "process_file: "), 1);
    EXPECT_TRUE(has(z.out, "process_file: " + dir_.path() + "/logs2/pdu.Z\n"));
    Result none = run("", "ZORVLOGDIR=/nonexistent-zorvlfa");
    EXPECT_TRUE(has(none.out, "zorvlfa.cpp:scan: can not open directory `/nonexistent-zorvlfa/'\n"));
    EXPECT_EQ(none.status, 0);
}

TEST(Average, WelfordCombineAndSpread)
{
    average_t a, b, empty;
    average_init(&a);
    average_init(&b);
    average_init(&empty);
    for (double v : {1.0, 2.0, 3.0, 4.0})
        average_add(&a, v);
    EXPECT_EQ(a.n, 4);
    EXPECT_DOUBLE_EQ(a.mean, 2.5);
    EXPECT_DOUBLE_EQ(a.s, 5.0);
    EXPECT_DOUBLE_EQ(average_stddev(&a), sqrt(5.0 / 4));
    EXPECT_DOUBLE_EQ(average_logmean(&a), expm1(2.5));
    EXPECT_DOUBLE_EQ(average_left(&a), expm1(2.5 - sqrt(1.25)));
    EXPECT_DOUBLE_EQ(average_right(&a), expm1(2.5 + sqrt(1.25)));
    EXPECT_EQ(average_stddev(&empty), 0);
    // an empty source changes nothing, an empty target takes a copy
    average_t t = a;
    average_combine(&t, &empty);
    EXPECT_EQ(t.n, 4);
    average_combine(&empty, &a);
    EXPECT_EQ(empty.n, 4);
    EXPECT_DOUBLE_EQ(empty.s, 5.0);
    // count-weighted means of mean and s
    average_add(&b, 10.0);
    average_add(&b, 20.0);
    average_combine(&t, &b);
    EXPECT_EQ(t.n, 6);
    EXPECT_DOUBLE_EQ(t.mean, (2.5 * 4 + 15.0 * 2) / 6);
    EXPECT_DOUBLE_EQ(t.s, (5.0 * 4 + 50.0 * 2) / 6);
}

} // namespace
