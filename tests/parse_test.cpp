#include "parse.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "charset.h"
#include "qap.h"

namespace {

class Parse : public testing::Test {
protected:
    static void SetUpTestSuite() { qap_init_options(); }
};

// The options of a set as (keyword, value) pairs in order.
std::vector<std::pair<std::string, std::string>> options_of(const qap_oh_t *oh)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < oh->noptions; i++) {
        const qap_option_t *o = oh->options[i];
        if (!o)
            continue;
        int len = 0;
        const char *v = qap_option_get2(o, &len);
        out.emplace_back(qap_getkeyword(o->key), std::string(v ? v : "", (size_t)len));
    }
    return out;
}

struct parse_case_t {
    const char *model;
    std::string message;
    int kwmaxlen;
    int charcode;
    std::vector<std::pair<std::string, std::string>> expected;
};

TEST_F(Parse, Models)
{
    const parse_case_t cases[] = {
        {"KEYWORD MESSAGE", "INFO weather today", 10, CHARCODE_LATIN1,
         {{"KEYWORD", "INFO"}, {"MESSAGE", "INFO weather today"}}},
        {"KEYWORD MESSAGE", "INFO weather today", 2, CHARCODE_LATIN1,
         {{"KEYWORD", "IN"}, {"MESSAGE", "IN weather today"}}},
        {"KEYWORD DESTADDR MESSAGE", "VOTE 4711 yes", 10, CHARCODE_LATIN1,
         {{"KEYWORD", "VOTE"}, {"DESTADDR", "4711"}, {"MESSAGE", "VOTE yes"}}},
        // a line feed ends the keyword field of ISO-8859-1 text
        {"KEYWORD MESSAGE", "INFO\nmore", 10, CHARCODE_LATIN1,
         {{"KEYWORD", "INFO"}, {"MESSAGE", "INFO\nmore"}}},
        // and of GSM text when the separator is a space
        {"KEYWORD MESSAGE", "INFO\nmore", 10, CHARCODE_GSM7,
         {{"KEYWORD", "INFO"}, {"MESSAGE", "INFO\nmore"}}},
        // other charsets end the field at the separator only
        {"KEYWORD MESSAGE", "INFO\nmore text", 20, CHARCODE_UTF8,
         {{"KEYWORD", "INFO\nmore"}, {"MESSAGE", "INFO\nmore text"}}},
        // nothing after the keyword: no MESSAGE option
        {"KEYWORD MESSAGE", "HELLO ", 10, CHARCODE_LATIN1, {{"KEYWORD", "HELLO"}}},
        // an unknown keyword is skipped without moving in the message
        {"NOSUCHKEY KEYWORD MESSAGE", "STOP now", 10, CHARCODE_LATIN1,
         {{"KEYWORD", "STOP"}, {"MESSAGE", "STOP now"}}},
        {"ORIGIN,MESSAGE", "abc,def", 10, CHARCODE_LATIN1, {{"MESSAGE", "def"}}},
        // option numbers name keys too (8 is DESTADDR)
        {"8:MESSAGE", "4930:hello", 10, CHARCODE_LATIN1,
         {{"DESTADDR", "4930"}, {"MESSAGE", "hello"}}},
        // fields of other keys are converted to ISO-8859-1
        {"SOURCEADDR MESSAGE", "J\xC3\xBCrgen hi", 10, CHARCODE_UTF8,
         {{"SOURCEADDR", "J\xFCrgen"}, {"MESSAGE", "hi"}}},
        // the model ends before the message: the last field runs to its end
        {"KEYWORD DESTADDR", "VOTE 4711 yes", 10, CHARCODE_LATIN1,
         {{"KEYWORD", "VOTE"}, {"DESTADDR", "4711 yes"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " / " + c.message);
        qap_oh_t oh;
        qap_oh_init(&oh, 8);
        parse_message(&oh, c.model, c.message.data(), (int)c.message.size(), c.kwmaxlen,
                      c.charcode);
        EXPECT_EQ(options_of(&oh), c.expected);
        qap_oh_destroy(&oh);
    }
}

TEST_F(Parse, NothingForMissingInput)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 8);
    parse_message(&oh, nullptr, "x", 1, 10, CHARCODE_LATIN1);
    parse_message(&oh, "MESSAGE", nullptr, 1, 10, CHARCODE_LATIN1);
    EXPECT_EQ(oh.noptions, 0);
    qap_oh_destroy(&oh);
}

TEST_F(Parse, GetKeyword)
{
    char kw[PARSE_KEYWORD_BUFSIZE];
    char sep = 'x';
    const char *next = parse_getkeyword("KEYWORD DESTADDR", kw, &sep);
    EXPECT_STREQ(kw, "KEYWORD");
    EXPECT_EQ(sep, ' ');
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(parse_getkeyword(next, kw, &sep), nullptr);
    EXPECT_STREQ(kw, "DESTADDR");
    EXPECT_EQ(sep, '\0');
    EXPECT_EQ(parse_getkeyword("", kw, &sep), nullptr);
    EXPECT_STREQ(kw, "");
    // names are cut after 256 characters
    std::string longname(300, 'A');
    EXPECT_EQ(parse_getkeyword((longname + ",X").c_str(), kw, &sep) != nullptr, true);
    EXPECT_EQ(std::string(kw), std::string(PARSE_KEYWORD_MAX, 'A'));
    EXPECT_EQ(sep, ',');
}

} // namespace
