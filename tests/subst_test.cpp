// ctest-labels: tsan
// zorv-real: subst
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "logcapture.h"
#include "periodiclog.h"
#include "subst.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

struct Buf {
    vbuf_t v;
    Buf() { vbuf_init0(&v); }
    explicit Buf(const std::string &s)
    {
        vbuf_init0(&v);
        vbuf_append2(&v, s.data(), (int)s.size());
    }
    ~Buf() { vbuf_freeptr(&v); }
    std::string str() const { return std::string(v.ptr ? v.ptr : "", v.len); }
};

// What the library's own test program makes of one command on one subject:
// the output text, or nullopt when it fails (a pattern that does not
// compile, a bad replacement).
struct Reference {
    bool ok;
    std::string text;
};

Reference pcre2test(const std::string &pattern, const std::string &replacement,
                    const std::string &flags, const std::string &subject)
{
    zorvtest::TempDir dir;
    char delim = '/';
    for (char c : std::string("/!#%|"))
        if (pattern.find(c) == std::string::npos) {
            delim = c;
            break;
        }
    std::string mods;
    for (char f : flags)
        if (f == 'g' || f == 'i')
            mods += f;
    if (!mods.empty())
        mods += ",";
    // an empty replace= is no replacement to pcre2test; this one inserts nothing
    mods += replacement.empty() ? "substitute_extended,replace=${0:+}" : "replace=" + replacement;
    std::string input = delim + pattern + delim + mods + "\n" + subject + "\n";
    zorvtest::write_file(dir.file("in"), input);
    int status = 0;
    std::string out = zorvtest::run_command("pcre2test -q " + dir.file("in") + " 2>&1", &status);
    std::smatch m;
    if (out.find("Failed: error") != std::string::npos)
        return {false, ""};
    static const std::regex result("\n *[0-9]+: ([^\n]*)\n");
    if (std::regex_search(out, m, result))
        return {true, m[1].str()};
    ADD_FAILURE() << "unexpected pcre2test output: " << out;
    return {false, ""};
}

// Splits a command the way the syntax does, for the reference run.
void split(const std::string &cmd, std::string *pattern, std::string *replacement,
           std::string *flags)
{
    char d = cmd[1];
    size_t a = cmd.find(d, 2);
    size_t b = cmd.find(d, a + 1);
    *pattern = cmd.substr(2, a - 2);
    *replacement = cmd.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    *flags = b == std::string::npos ? "" : cmd.substr(b + 1);
}

TEST(Subst, CommandsAgreeWithTheLibrarysTestProgram)
{
    if (zorvtest::run_command("command -v pcre2test").empty())
        GTEST_SKIP() << "pcre2test (pcre2-utils) is not installed";
    struct Case {
        const char *cmd, *subject;
        bool ok;
        const char *out;
    } cases[] = {
        // two leading zeros become a plus sign; without them the text stays
        {"s/^00/+/", "0049301234567", true, "+49301234567"},
        {"s/^00/+/", "49301234567", true, "49301234567"},
        // comma delimiter: the first match only, every match with 'g'
        {"s,a,X,", "banana", true, "bXnana"},
        {"s,a,X", "banana", true, "bXnana"},
        {"s,a,X,g", "banana", true, "bXnXnX"},
        // 'i': an upper-case pattern letter matches its lower-case form
        {"s/A/x/i", "banana", true, "bxnana"},
        {"s/A/x/", "banana", true, "banana"},
        {"s/N/-/gi", "banana", true, "ba-a-a"},
        // colon delimiter and an empty replacement
        {"s:-::g", "030-1234-56", true, "030123456"},
        // groups, a doubled dollar, other flag characters ignored
        {"s/([0-9]+)-([0-9]+)/$2-$1/", "030-1234", true, "1234-030"},
        {"s/a/$$/xg", "banana", true, "b$n$n$"},
        // more groups than the commands before it had, the last one named
        {"s/(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)/$12$1/", "xabcdefghijkly", true, "xlay"},
        // output much longer than the input
        {"s/a/0123456789012345678901234567890123456789/g", "aaaa", true,
         "0123456789012345678901234567890123456789" "0123456789012345678901234567890123456789"
         "0123456789012345678901234567890123456789" "0123456789012345678901234567890123456789"},
        // a pattern that does not compile, a reference to a missing group
        {"s/(/x/", "abc", false, ""},
        {"s/b/$1/", "abc", false, ""},
        // the default of incoming SMTP connectors cuts an address at its '@'
        {"s/@.*//", "4711@example.com", true, "4711"},
        {"s/@.*//", "4711", true, "4711"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " on " + c.subject);
        subst_t *s = subst_create(c.cmd, -1);
        ASSERT_NE(s, nullptr);
        Buf in(c.subject), out;
        int rc = subst_exec(s, &in.v, &out.v);
        EXPECT_EQ(rc == 0, c.ok);
        if (c.ok) {
            EXPECT_EQ(out.str(), c.out);
        }
        std::string pattern, replacement, flags;
        split(c.cmd, &pattern, &replacement, &flags);
        Reference ref = pcre2test(pattern, replacement, flags, c.subject);
        EXPECT_EQ(ref.ok, c.ok);
        if (ref.ok && c.ok) {
            EXPECT_EQ(out.str(), ref.text);
        }
        subst_free(s);
    }
}

TEST(Subst, CommandsOutsideTheSyntaxAreDropped)
{
    const char *bad[] = {"", "s", "x/a/b/", "S/a/b/", "s/abc", "s/a", "s;a;b;", "s/a,b,",
                         " s/a/b/"};
    for (const char *cmd : bad) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(subst_create(cmd, -1), nullptr);
        EXPECT_EQ(sublist_append(nullptr, cmd, -1), nullptr);
    }
    // the length given bounds the command
    subst_t *s = subst_create("s/a/b/gXXXX", 3);
    EXPECT_EQ(s, nullptr);
    s = subst_create("s/a/b/gXXXX", 7);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->options, (uint32_t)SUBST_OPTION_GLOBAL);
    EXPECT_EQ(std::string(s->cmd.ptr, s->cmd.len), "s/a/b/g");
    subst_free(s);
}

TEST(Subst, ListAppliesEachCommandToThePreviousResult)
{
    sublist_t *list = nullptr;
    list = sublist_append(list, "s/^00/+/", -1);
    ASSERT_NE(list, nullptr);
    list = sublist_append(list, "not a command", -1); // dropped
    list = sublist_append(list, "s/(/x/", -1);        // never applies
    list = sublist_append(list, "s/^\\+49/0/", -1);
    ASSERT_EQ(pbuf_size(list->subs), 3);

    Buf in("0049301234"), out;
    EXPECT_EQ(sublist_exec(list, &in.v, &out.v), 2);
    EXPECT_EQ(out.str(), "0301234");
    // a command that matches nothing still counts
    Buf other("12345");
    EXPECT_EQ(sublist_exec(list, &other.v, &out.v), 2);
    EXPECT_EQ(out.str(), "12345");
    // subject and output may be one buffer
    EXPECT_EQ(sublist_exec(list, &in.v, &in.v), 2);
    EXPECT_EQ(in.str(), "0301234");
    EXPECT_EQ(sublist_exec(nullptr, &other.v, &out.v), 0);
    sublist_free(list);
}

TEST(Subst, TextsWithNulBytesAreRewrittenWhole)
{
    // UCS-2 "ab" and GSM codes ('@' is code 0): nothing after the first NUL
    // byte may be lost
    sublist_t *list = sublist_append(nullptr, "s/b/c/g", -1);
    std::string ucs2("\0a\0b\0b", 6);
    Buf in(ucs2), out;
    EXPECT_EQ(sublist_exec(list, &in.v, &out.v), 1);
    EXPECT_EQ(out.str(), std::string("\0a\0c\0c", 6));
    std::string gsm("x\0y", 3);
    Buf in2(gsm);
    EXPECT_EQ(sublist_exec(list, &in2.v, &out.v), 1);
    EXPECT_EQ(out.str(), gsm);
    sublist_free(list);
}

TEST(Subst, RunawayPatternsEndAtTheLimits)
{
    zorvtest::LogCapture logs(XLOG_DEBUG);
    periodic_init();
    struct Case {
        const char *cmd;
        std::string subject;
        int rc;
        const char *reported;
    } cases[] = {
        // exponential backtracking over 64 KiB
        {"s/(a+)+$/x/", std::string(65535, 'a') + "b!", PCRE2_ERROR_MATCHLIMIT,
         "subst_exec: command `s/(a+)+$/x/' skipped: match limit exceeded"},
        // a group repeated over the whole text nests too deep
        {"s/(a|b)*c/x/", [] {
             std::string s;
             for (int i = 0; i < 32768; i++)
                 s += "ab";
             return s + "c";
         }(),
         PCRE2_ERROR_DEPTHLIMIT, "subst_exec: command `s/(a|b)*c/x/' skipped: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        sublist_t *list = sublist_append(nullptr, c.cmd, -1);
        list = sublist_append(list, "s/^a/A/", -1);
        ASSERT_NE(list, nullptr);
        Buf in(c.subject), out, listout;
        // results are checked once the capture of standard output has ended
        logs.begin();
        int rc = subst_exec((const subst_t *)pbuf_getat(list->subs, 0), &in.v, &out.v);
        int applied = sublist_exec(list, &in.v, &listout.v);
        std::string log = logs.end();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out.v.len, 0u);
        // the command is passed over, the next one still applies to the text
        EXPECT_EQ(applied, 1);
        EXPECT_EQ(listout.str(), "A" + c.subject.substr(1));
        EXPECT_NE(log.find(c.reported), std::string::npos) << log.substr(0, 2000);
        sublist_free(list);
    }
    periodic_clear();
}

TEST(Subst, ManyThreadsRunOneList)
{
    sublist_t *list = nullptr;
    list = sublist_append(list, "s/^00/+/", -1);
    list = sublist_append(list, "s/[0-9]/#/g", -1);
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; i++) {
                Buf in("00" + std::to_string(t * 1000 + i)), out;
                if (sublist_exec(list, &in.v, &out.v) != 2 || out.str()[0] != '+' ||
                    out.str().find_first_of("0123456789") != std::string::npos)
                    bad[t]++;
            }
        });
    for (auto &t : threads)
        t.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(bad[t], 0);
    sublist_free(list);
}

} // namespace
