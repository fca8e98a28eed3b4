// The key:value pairs of a PDU-log line's rest as zorvlfa reads them
// without a regex call per pair: every pair, its bytes and where the next
// search starts must be those of repeated PCRE2 searches of the pair
// pattern, on the awkward texts a log can hold and on every short text of
// blanks, colons, letters, NULs and line feeds.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <string>
#include <utility>
#include <vector>

#include "pdulines.h"

namespace {

struct Found {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<size_t> ends; // the offset after each pair
    bool operator==(const Found &o) const { return pairs == o.pairs && ends == o.ends; }
};

std::ostream &operator<<(std::ostream &os, const Found &f)
{
    for (size_t i = 0; i < f.pairs.size(); i++)
        os << "[" << f.pairs[i].first << "|" << f.pairs[i].second << "|" << f.ends[i] << "]";
    return os;
}

Found scan(const std::string &text, size_t from)
{
    Found f;
    size_t offset = from;
    const char *k, *v;
    size_t kl, vl;
    while (pdulines_next_pair(text.data(), text.size(), &offset, &k, &kl, &v, &vl)) {
        f.pairs.emplace_back(std::string(k, kl), std::string(v, vl));
        f.ends.push_back(offset);
    }
    return f;
}

class PcrePairs {
public:
    PcrePairs()
    {
        int err;
        PCRE2_SIZE pos;
        code_ = pcre2_compile((PCRE2_SPTR)PDULINES_PAIR_PATTERN, PCRE2_ZERO_TERMINATED, 0, &err,
                              &pos, nullptr);
        md_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~PcrePairs()
    {
        pcre2_match_data_free(md_);
        pcre2_code_free(code_);
    }
    // repeated searches from the end of the previous match, as the
    // analyser reads a line's rest
    Found scan(const std::string &text, size_t from) const
    {
        Found f;
        size_t offset = from;
        while (offset < text.size()) {
            int rc = pcre2_match(code_, (PCRE2_SPTR)text.data(), text.size(), offset, 0, md_,
                                 nullptr);
            if (rc < 3)
                break;
            const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md_);
            f.pairs.emplace_back(text.substr(ov[2], ov[3] - ov[2]),
                                 text.substr(ov[4], ov[5] - ov[4]));
            f.ends.push_back(ov[1]);
            offset = ov[1];
        }
        return f;
    }

private:
    pcre2_code *code_;
    pcre2_match_data *md_;
};

TEST(PdulinesPairs, AwkwardRestsAsThePatternReadsThem)
{
    using P = std::vector<std::pair<std::string, std::string>>;
    const struct {
        std::string text;
        P want;
    } cases[] = {
        {"trn:5 status:0 ESMCLASS:64", {{"trn", "5"}, {"status", "0"}, {"ESMCLASS", "64"}}},
        {"trn:5   status:0  ", {{"trn", "5"}, {"status", "0"}}},
        // a key without value is passed over, the next pair still found
        {"ESMCLASS: trn:7", {{"trn", "7"}}},
        // the value takes the colons after the first
        {"DESTADDR:a:b trn:7", {{"DESTADDR", "a:b"}, {"trn", "7"}}},
        {"x:trn:5", {{"x", "trn:5"}}},
        {"::a::b", {{"a", ":b"}}},
        {":x k: v :", {}},
        {"plain words only", {}},
        {"", {}},
        {"k:", {}},
        {std::string("a\0b:c\nd e:f", 11), {{std::string("a\0b", 3), "c\nd"}, {"e", "f"}}},
    };
    PcrePairs pcre;
    for (const auto &c : cases) {
        Found got = scan(c.text, 0);
        EXPECT_EQ(got.pairs, c.want) << "text: " << c.text;
        EXPECT_EQ(got, pcre.scan(c.text, 0)) << "text: " << c.text;
    }
}

// Every text of up to 7 bytes over an alphabet that holds each byte the
// matcher treats apart, from every start offset: equal to PCRE2.
TEST(PdulinesPairs, EveryShortTextEqualsThePattern)
{
    const char alphabet[] = {' ', ':', 'a', 'b', '\0', '\n'};
    const size_t na = sizeof alphabet;
    PcrePairs pcre;
    size_t compared = 0;
    for (size_t len = 0; len <= 7; len++) {
        size_t total = 1;
        for (size_t i = 0; i < len; i++)
            total *= na;
        for (size_t n = 0; n < total; n++) {
            std::string text(len, ' ');
            size_t m = n;
            for (size_t i = 0; i < len; i++, m /= na)
                text[i] = alphabet[m % na];
            for (size_t from = 0; from <= len; from++) {
                Found want = pcre.scan(text, from);
                Found got = scan(text, from);
                ASSERT_EQ(got, want) << "text of " << len << " bytes, number " << n << ", from "
                                     << from;
                compared++;
            }
        }
    }
    EXPECT_GT(compared, 300000u);
}

// The tools' patterns: compiled once, the groups of a search in the
// match data; a pattern that does not compile is told once, with PCRE2's
// error and offset, and is NULL from then on without being told again.
TEST(PdulinesRegex, CompiledOnceAndAFailureToldOnce)
{
    pdulines_regex_t re{};
    int err = 0;
    size_t pos = 0;
    pcre2_code *code = pdulines_regex_compiled(&re, PDULINES_PAIR_PATTERN, &err, &pos);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(pdulines_regex_compiled(&re, "(", &err, &pos), code) << "compiled once";
    const std::string text = "x SYSTEMID:esme ";
    for (size_t offset : {size_t(0), size_t(2)}) {
        SCOPED_TRACE(offset);
        ASSERT_EQ(pdulines_regex_match(&re, text.data(), text.size(), offset), 3);
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(re.md);
        EXPECT_EQ(text.substr(ov[2], ov[3] - ov[2]), "SYSTEMID");
        EXPECT_EQ(text.substr(ov[4], ov[5] - ov[4]), "esme");
    }
    EXPECT_EQ(pdulines_regex_match(&re, "a b", 3, 0), PCRE2_ERROR_NOMATCH);
    pdulines_regex_free(&re);
    EXPECT_EQ(re.code, nullptr);
    EXPECT_EQ(re.tried, 0);

    pdulines_regex_t bad{};
    EXPECT_EQ(pdulines_regex_compiled(&bad, "a(b", &err, &pos), nullptr);
    EXPECT_EQ(err, PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS);
    EXPECT_EQ(pos, 3u);
    err = 0;
    EXPECT_EQ(pdulines_regex_compiled(&bad, "a(b", &err, &pos), nullptr);
    EXPECT_EQ(err, 0) << "told only once";
    pdulines_regex_free(&bad);
}

} // namespace
