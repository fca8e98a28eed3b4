// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "filter.h"
#include "log.h"
#include "logcapture.h"
#include "memory.h"
#include "pbuf.h"
#include "periodiclog.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

using zorvtest::LogCapture;
using zorvtest::TempDir;

namespace {

struct Entry {
    QE *qe = qe_create_at(1000);
    ~Entry() { qe_free0(qe); }
    operator QE *() const { return qe; }
};

// A message with an integer, a time, a string and two custom fields; no
// KEYWORD.
void fill(QE *qe)
{
    qe_option_add(qe, QAP_OPTION_DESTADDR, "4912345");
    qe_option_addint(qe, QAP_OPTION_DCS, 8);
    qe_option_addtime(qe, QAP_OPTION_SCTS, 1700000000);
    qe_option_addint64(qe, QAP_OPTION_CREDITS, 5000000000LL);
    qe_option_add(qe, QAP_OPTION_SMPPOPTION, "abc");    // no number: passed over
    qe_option_add(qe, QAP_OPTION_SMPPOPTION, "0:abc");  // number 0: passed over
    qe_option_add(qe, QAP_OPTION_SMPPOPTION, "0x1401"); // no ':': passed over
    qe_option_add(qe, QAP_OPTION_SMPPOPTION, "5122:zz");
    qe_option_add(qe, QAP_OPTION_SMPPOPTION, "0x1401:abc");
    qe_option_add(qe, QAP_OPTION_PASSWORD, "pw/@:%x");
}

// 1 or 0 as the line matches qe; -1 when it does not parse.
int match(const char *line, QE *qe)
{
    pbuf_t *c = conditions_parse(line);
    if (!c)
        return -1;
    int r = conditions_match(c, qe, nullptr);
    pbuf_free(c);
    return r;
}

class Conditions : public ::testing::Test {
protected:
    void SetUp() override
    {
        qap_init_options();
        fill(qe_);
    }
    Entry qe_;
};

TEST_F(Conditions, OperatorsOnEachKindOfOption)
{
    struct {
        const char *line;
        int want;
        const char *warning; // a WARNING text the line must log, or nullptr
    } cases[] = {
        // integer (DCS 8): numbers, not texts, for = < >
        {"DCS=8", 1, nullptr},
        {"DCS=9", 0, nullptr},
        {"DCS<10", 1, nullptr},
        {"DCS<8", 0, nullptr},
        {"DCS>7", 1, nullptr},
        {"DCS>10", 0, nullptr},
        {"DCS^8", 1, nullptr},
        {"DCS$9", 0, nullptr},
        {"DCS~8", 0, "condition_match: unsupported value type for regexp matching of key 113"},
        // time (SCTS 1700000000)
        {"SCTS=1700000000", 1, nullptr},
        {"SCTS<1700000001", 1, nullptr},
        {"SCTS>1700000001", 0, nullptr},
        {"SCTS^17", 1, nullptr},
        {"SCTS$000", 1, nullptr},
        {"SCTS$001", 0, nullptr},
        {"SCTS~1", 0, "condition_match: unsupported value type for regexp matching of key 21"},
        // string (DESTADDR 4912345): byte-wise
        {"DESTADDR=4912345", 1, nullptr},
        {"DESTADDR=491234", 0, nullptr},
        {"DESTADDR<5", 1, nullptr},
        {"DESTADDR<49123450", 1, nullptr},
        {"DESTADDR<4912345", 0, nullptr},
        {"DESTADDR>49", 1, nullptr},
        {"DESTADDR>5", 0, nullptr},
        {"DESTADDR^491", 1, nullptr},
        {"DESTADDR^49123456", 0, nullptr},
        {"DESTADDR$345", 1, nullptr},
        {"DESTADDR$x45", 0, nullptr},
        {"DESTADDR~23", 1, nullptr},
        {"DESTADDR~^23", 0, nullptr},
        {"DESTADDR~^49[0-9]+$", 1, nullptr},
        // absent (KEYWORD): the empty text against the empty text
        {"KEYWORD=abc", 1, nullptr},
        {"KEYWORD^abc", 1, nullptr},
        {"KEYWORD$abc", 1, nullptr},
        {"KEYWORD<abc", 0, nullptr},
        {"KEYWORD>abc", 0, nullptr},
        {"KEYWORD~^$", 1, nullptr},
        {"KEYWORD~x", 0, nullptr},
        // 64-bit integer
        {"CREDITS=5000000000", 0, "condition_match: ignoring key 127 with unknown value type"},
        // custom fields from SMPPOPTION
        {"0x1401=abc", 1, nullptr},
        {"5121=abc", 1, nullptr},
        {"0x1401=ab", 0, nullptr},
        {"0x1401^ab", 1, nullptr},
        {"0x1401<abd", 1, nullptr},
        {"0x1401~b", 1, nullptr},
        {"0x1402=zz", 1, nullptr},
        {"0x1402=abc", 0, nullptr},
        {"0x1403=abc", 0, nullptr},
        // a lower-case word is no keyword: key 0, which no message has
        {"destaddr=whatever", 1, "parse_condition_line: key `destaddr' at pos 8 names no option"},
        {"destaddr<x", 0, "parse_condition_line: key `destaddr' at pos 8 names no option"},
        // lists: every condition must hold; blanks around the operator
        {"DESTADDR^49, DCS=8", 1, nullptr},
        {"DESTADDR^49,DCS=9", 0, nullptr},
        {"DESTADDR =4912345", 1, nullptr},
        {"DESTADDR= 4912345", 1, nullptr},
        {"DESTADDR=4912345 ", 0, nullptr}, // trailing blanks belong to the value
        {"DCS=8,DESTADDR=", 1, nullptr},   // "KEY=" at the end: no condition
        {"DCS=9,DESTADDR=", 0, nullptr},
        {"DCS=8,", 1, nullptr},
        {"PASSWORD=pw/@:%x", 1, nullptr},
        // not parsing
        {"", -1, nullptr},
        {" DCS=8", -1, nullptr},
        {"DCS", -1, nullptr},
        {"DCS!8", -1, nullptr},
        {"DCS=8,x", -1, nullptr},
        {"DCS=8,-5=1", -1, nullptr},
        {"99999999999=1", -1, nullptr},
        {"DESTADDR~(", -1, nullptr},
    };
    LogCapture log(XLOG_WARNING);
    for (const auto &c : cases) {
        log.begin();
        int got = match(c.line, qe_);
        std::string lines = log.end();
        EXPECT_EQ(got, c.want) << c.line;
        if (c.warning) {
            EXPECT_NE(lines.find(c.warning), std::string::npos) << c.line << "\n" << lines;
        } else if (c.want >= 0) {
            EXPECT_EQ(lines, "") << c.line;
        }
    }
}

TEST_F(Conditions, ParsedShape)
{
    pbuf_t *c = conditions_parse("DESTADDR^49 , KEYWORD~a,DCS=");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(pbuf_size(c), 2);
    auto *first = (condition_t *)pbuf_getat(c, 0);
    auto *second = (condition_t *)pbuf_getat(c, 1);
    EXPECT_EQ(first->op, CONDITION_OP_BEGINS);
    EXPECT_EQ(first->key, QAP_OPTION_DESTADDR);
    EXPECT_STREQ(qap_option_get(first->value), "49 "); // blanks inside and at the end stay
    EXPECT_EQ(second->op, CONDITION_OP_REGEXP);
    EXPECT_EQ(second->key, QAP_OPTION_KEYWORD);
    EXPECT_EQ(second->value, nullptr);
    EXPECT_NE(second->re, nullptr);
    pbuf_free(c);
    // after a comma, a blank run starts the next key with its first character
    EXPECT_EQ(match("DCS=8,   DESTADDR^4", qe_), 1);

    EXPECT_EQ(conditions_match(nullptr, qe_, nullptr), 1);
    EXPECT_EQ(conditions_parse(nullptr), nullptr);
}

TEST_F(Conditions, ErrorsNamePositionAndMaskSecrets)
{
    struct {
        const char *line, *text;
    } cases[] = {
        {" DCS=8", "parse_condition_line: parse error at pos 0:  DCS=8"},
        {"DCS=8,-5=1", "parse_condition_line: unknown key at pos 8: DCS=8,-5=1"},
        {"DCS", "parse_condition_line: unknown operator at pos 3: DCS"},
        {"DESTADDR~a(", "parse_condition_line: regexp `a(' error at 2: `missing closing parenthesis'"},
        {"PASSWORD=pw/@:%x,DCS", "parse_condition_line: unknown operator at pos 20: PASSWORD=***,DCS"},
    };
    LogCapture log(XLOG_ERROR);
    for (const auto &c : cases) {
        log.begin();
        EXPECT_EQ(conditions_parse(c.line), nullptr) << c.line;
        std::string lines = log.end();
        EXPECT_NE(lines.find(c.text), std::string::npos) << lines;
    }

    // the password is nowhere in the detailed lines of a parse and match
    LogCapture debug(XLOG_DEBUG2);
    debug.begin();
    EXPECT_EQ(match("PASSWORD=pw/@:%x", qe_), 1);
    EXPECT_EQ(match("PASSWORD~pw/@:%x", qe_), 1);
    std::string lines = debug.end();
    EXPECT_NE(lines.find("using value (len=7) ***"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("pw/@"), std::string::npos) << lines;
}

// A crafted expression against a long text: the search stops at its limit,
// counts as no match and is reported once through the repeat-suppressed
// log.
TEST_F(Conditions, RegexpLimitsStopRunawayMatches)
{
    periodic_init();
    qe_option_replace(qe_, QAP_OPTION_MESSAGE, (std::string(40, 'a') + "!").c_str());
    LogCapture log(XLOG_DEBUG);
    log.begin();
    EXPECT_EQ(match("MESSAGE~^(a+)+$", qe_), 0);
    EXPECT_EQ(match("MESSAGE~^(a+)+$", qe_), 0);
    std::string lines = log.end();
    std::string report = "condition_match: regexp of a condition on key 16: match stopped "
                         "(match limit exceeded), taken as no match";
    size_t at = lines.find(report);
    EXPECT_NE(at, std::string::npos) << lines;
    EXPECT_EQ(lines.find(report, at + 1), std::string::npos) << "reported once: " << lines;

    // backtracking deeper than the limit: a group repeated 200,000 times
    qe_option_replace(qe_, QAP_OPTION_MESSAGE, (std::string(200000, 'a') + "!").c_str());
    log.begin();
    EXPECT_EQ(match("MESSAGE~^(a|b)*$", qe_), 0);
    lines = log.end();
    EXPECT_NE(lines.find("condition_match: regexp of a condition on key 16: match stopped ("),
              std::string::npos)
        << lines.substr(0, 2000);
    // a plain search over the same long text is no trouble
    EXPECT_EQ(match("MESSAGE~a{1000}", qe_), 1);
    EXPECT_EQ(match("MESSAGE~^a*!$", qe_), 1);
    periodic_clear();
}

// ---- filter lists ---------------------------------------------------------------

class FilterLists : public ::testing::Test {
protected:
    void SetUp() override
    {
        qap_init_options();
        fill(qe_);
        saved_ = zorvdir;
        zorvdir = xstrdup(dir_.path().c_str());
        charge_ = vbuf_create(0, 0);
    }
    void TearDown() override
    {
        filterlists_cleanup();
        vbuf_destroy(charge_);
        zorv_free(zorvdir);
        zorvdir = saved_;
    }
    // Replaces the file as a whole: a load sees the old or the new one.
    void put(const std::string &name, const std::string &text)
    {
        std::string tmp = dir_.file(name + ".tmp");
        ASSERT_TRUE(zorvtest::write_file(tmp, text));
        ASSERT_EQ(rename(tmp.c_str(), dir_.file(name).c_str()), 0);
    }
    // the result text, "<none>" when the list gives none
    std::string result(filterlist_t *list)
    {
        vbuf_init(charge_);
        vbuf_append(charge_, "old");
        if (!filterlist_match(list, qe_, charge_))
            return "<none>";
        return std::string(charge_->ptr, charge_->len);
    }

    TempDir dir_;
    Entry qe_;
    char *saved_ = nullptr;
    vbuf_t *charge_ = nullptr;
};

TEST_F(FilterLists, FirstHoldingLineGivesItsExactText)
{
    put("charges", "# charges per destination\n"
                   "\n"
                   " 1.5 EUR \tDESTADDR^31\n"
                   "0.25\tDESTADDR^49#the rest is a comment\n"
                   "  0.75  \tDESTADDR^4\n");
    filterlist_t *list = filterlist_findbyname("charges");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(filterlist_findbyname("charges"), list);
    EXPECT_NE(filterlist_findbyname("other"), list);
    EXPECT_EQ(result(list), "0.25");

    qe_option_replace(qe_, QAP_OPTION_DESTADDR, "31612345678");
    EXPECT_EQ(result(list), " 1.5 EUR ");
    qe_option_replace(qe_, QAP_OPTION_DESTADDR, "4500");
    EXPECT_EQ(result(list), "  0.75  ");
    qe_option_replace(qe_, QAP_OPTION_DESTADDR, "1800");
    EXPECT_EQ(result(list), "<none>");
    EXPECT_EQ(std::string(charge_->ptr, charge_->len), "old"); // untouched without a match

    // an absolute name is used as it is; a NULL charge only answers
    put("abs", "x\tDCS=8\n");
    filterlist_t *abs = filterlist_findbyname(dir_.file("abs").c_str());
    EXPECT_EQ(filterlist_match(abs, qe_, nullptr), 1);
    EXPECT_EQ(filterlist_match(nullptr, qe_, charge_), 0);
    EXPECT_EQ(filterlist_match(abs, nullptr, charge_), 0);
    EXPECT_EQ(filterlist_findbyname(nullptr), nullptr);
}

TEST_F(FilterLists, BadFileMatchesNothingUntilRead)
{
    struct {
        const char *text, *error;
    } cases[] = {
        {"1\tDCS=8\n2 DCS=8\n", "filterlist_load: missing Tab on line 2 in "},
        {"1\t\n", "parse_condition_line: parse error at pos 0: "},
        {"1\t DCS=8\n", "parse_condition_line: parse error at pos 0:  DCS=8"},
        {"1\tDCS=8,DCS\n", "parse_condition_line: unknown operator at pos 9: DCS=8,DCS"},
    };
    LogCapture log(XLOG_ERROR);
    for (const auto &c : cases) {
        filterlists_cleanup();
        put("bad", c.text);
        filterlist_t *list = filterlist_findbyname("bad");
        log.begin();
        // the line before the fault is never used, and each use tries again
        EXPECT_EQ(result(list), "<none>") << c.text;
        EXPECT_EQ(result(list), "<none>") << c.text;
        std::string lines = log.end();
        size_t at = lines.find(c.error);
        EXPECT_NE(at, std::string::npos) << lines;
        EXPECT_NE(lines.find(c.error, at + 1), std::string::npos) << "logged at every use: " << lines;
        // corrected: read at the next use, without a refresh
        put("bad", "good\tDCS=8\n");
        EXPECT_EQ(result(list), "good") << c.text;
    }

    filterlist_t *missing = filterlist_findbyname("missing");
    log.begin();
    EXPECT_EQ(result(missing), "<none>");
    EXPECT_NE(log.end().find("filterlist_load: can't open " + dir_.file("missing")),
              std::string::npos);
    put("missing", "here\tDCS=8\n");
    EXPECT_EQ(result(missing), "here");
}

TEST_F(FilterLists, RefreshReadsTheFileAgainAtTheNextMatch)
{
    put("list", "first\tDCS=8\n");
    filterlist_t *list = filterlist_findbyname("list");
    EXPECT_EQ(result(list), "first");
    put("list", "second\tDCS=8\n");
    EXPECT_EQ(result(list), "first"); // loaded: the file is not read again
    filterlists_refresh();
    EXPECT_EQ(result(list), "second");

    // a refresh onto a broken file: nothing matches until it is fixed
    put("list", "no tab here\n");
    filterlists_refresh();
    EXPECT_EQ(result(list), "<none>");
    put("list", "third\tDCS=8\n");
    EXPECT_EQ(result(list), "third");
}

// Eight threads match while another rewrites the file and refreshes the
// lists: every answer is the old or the new text, and no thread reads
// freed lines.
TEST_F(FilterLists, MatchesWhileRefreshed)
{
    put("shared", "v0\tDCS=8\n");
    filterlist_t *list = filterlist_findbyname("shared");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, matched{0}, seen[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            QE *qe = qe_create_at(1000);
            qe_option_addint(qe, QAP_OPTION_DCS, 8);
            vbuf_t *charge = vbuf_create(0, 0);
            while (!stop.load()) {
                filterlist_t *same = filterlist_findbyname("shared");
                if (same != list || filterlist_match(same, qe, charge) != 1)
                    wrong++;
                else if (charge->len != 2 || charge->ptr[0] != 'v' || charge->ptr[1] < '0' ||
                         charge->ptr[1] > '1')
                    wrong++;
                else {
                    seen[charge->ptr[1] - '0']++;
                    matched++;
                }
            }
            vbuf_destroy(charge);
            qe_free0(qe);
        });
    for (int i = 1; i <= 300; i++) {
        put("shared", std::string("v") + (char)('0' + (i & 1)) + "\tDCS=8\n");
        filterlists_refresh();
        // let the matchers reload and use each version
        int before = matched.load();
        while (matched.load() < before + 16 && wrong.load() == 0)
            std::this_thread::yield();
    }
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(seen[0].load(), 0);
    EXPECT_GT(seen[1].load(), 0);
}

} // namespace
