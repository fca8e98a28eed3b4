// Submission parameters: form-encoded texts and JSON objects filed by
// option keyword, the fields a submission reads directly and the entries
// kept for the message's options.
// zorv-real: http
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httputil.h"
#include "qap.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

// Checks how form texts, JSON objects and single parameters end up in a postdata_t. Each test
// fills one, has it flattened into text lines and compares the whole list, so an entry too many
// fails just as a missing one does. The order of the lines comes from the flattening and not from
// the input. The parse tests walk tables of cases, and the last test files its parameters one by
// one into a single object.
std::string text(const vbuf_t &v)
{
    return std::string(v.ptr ? v.ptr : "", v.len);
}

// Everything a postdata_t holds, as lines: the fields that are set, each
// destination, each entry by keyword or by name.
std::vector<std::string> lines(const postdata_t *pd)
{
    std::vector<std::string> out;
    // A msgtype of 0 counts as not set and gives no line.
    if (pd->msgtype)
        out.push_back("msgtype " + std::to_string((int)pd->msgtype));
    // The order here is the order the expected lists must follow: in the first form case USERNAME
    // comes before ID, yet "id 7" is expected before "username u".
    const std::pair<const char *, const vbuf_t *> fields[] = {
        {"id", &pd->id},           {"sourceaddr", &pd->sourceaddr}, {"username", &pd->username},
        {"password", &pd->password}, {"message", &pd->message},
        {"impersonated", &pd->impersonated}};
    // A field that was set to an empty value can't be told from one never set; both give no line.
    for (const auto &[name, v] : fields)
        if (v->len)
            out.push_back(std::string(name) + " " + text(*v));
    for (int i = 0; i < pbuf_size(pd->dests); i++)
        out.push_back("dest " + text(*(const vbuf_t *)pbuf_getat(pd->dests, i)));
    for (int i = 0; i < pbuf_size(pd->entries); i++) {
        const pdentry_t *e = (const pdentry_t *)pbuf_getat(pd->entries, i);
        // An entry tied to an option shows that option's keyword, however the parameter was
        // spelled: one filed as "0x13" reads "key DLR 2".
        out.push_back((e->key ? std::string("key ") + e->key->keyword
                              : std::string("name ") + e->keyname) +
                      " " + text(e->value));
    }
    return out;
}

class PostdataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
};

using L = std::vector<std::string>;

// Values are decoded before they can turn into names: in "MESSAGE=2+2=4" the plus becomes a space,
// the second "=" makes "2 2" the name, and 4 is its value.
TEST_F(PostdataTest, FormTexts)
{
    const struct {
        const char *what, *form;
        L want;
    } cases[] = {
        {"the fields and an option entry",
         "USERNAME=u&PASSWORD=p&ID=7&MESSAGE=Hello+world%21&IMPERSONATED=x&MSGTYPE=3&DLR=1",
         {"msgtype 3", "id 7", "username u", "password p", "message Hello world!",
          "impersonated x", "key DLR 1"}},
        {"a second number without \"=\" is a second destination",
         "DESTADDR=4670111&4670222&MESSAGE=hi", {"message hi", "dest 4670111", "dest 4670222"}},
        {"SOURCEADDR in UTF-8 becomes ISO-8859-1", "SOURCEADDR=Caf%C3%A9",
         {"sourceaddr Caf\xE9"}},
        {"the option key 2 is SOURCEADDR without the conversion", "2=Caf%C3%A9",
         {"sourceaddr Caf\xC3\xA9"}},
        {"names are compared exactly: a lower-case one is no keyword", "sourceaddr=x&dlr=1",
         {"name sourceaddr x", "name dlr 1"}},
        {"a name of 64 characters drops the value after it",
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=x&DLR=1", {"key DLR 1"}},
        {"a name of 63 characters is a name",
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=x",
         {"name AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA x"}},
        {"an empty text", "", {}},
        {"a name with \"=\" and nothing files nothing", "MESSAGE=&DLR=", {}},
        {"a later value replaces, DESTADDR adds", "MESSAGE=a&MESSAGE=b&DESTADDR=1&DESTADDR=2",
         {"message b", "dest 1", "dest 2"}},
        {"CR and LF are skipped everywhere", "MESS\r\nAGE=a\r\nb&DLR=1\n", {"message ab", "key DLR 1"}},
        {"every \"=\" names what came before it", "MESSAGE=a=b", {"name a b"}},
        // read as their leading numbers these would be SOURCEADDR (2) and
        // DESTADDR (8): a text would set the source and add a destination
        {"a name that only begins with digits is no option key",
         "DESTADDR=1&MESSAGE=2+2=4&MESSAGE=8+8=16", {"dest 1", "name 2 2 4", "name 8 8 16"}},
        {"no piece of a password holding \"=\" is a name",
         "PASSWORD=se=cr=et&DLR=1&PASSWORD=pw", {"password pw", "key DLR 1"}},
        {"a percent sign among the last two characters ends the value", "MESSAGE=ab%4",
         {"message ab"}},
        {"a segment before any name is dropped", "loose&MESSAGE=m", {"message m"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        postdata_t *pd = postdata_parse(k.form);
        // Leaves the test on null, as lines() would dereference it; the EXPECT below goes on, so
        // the object is still freed.
        ASSERT_NE(pd, nullptr);
        EXPECT_EQ(lines(pd), k.want);
        postdata_free(pd);
    }
    // No text at all gives no object, unlike the empty text above, which gives an empty one.
    EXPECT_EQ(postdata_parse(nullptr), nullptr);
}

TEST_F(PostdataTest, JsonObjects)
{
    const struct {
        const char *what, *json;
        L want;
    } cases[] = {
        {"member names in any case; integers written in decimal",
         R"({"username":"u","Password":"p","msgtype":2,"DLR":1,"destaddr":"4670"})",
         {"msgtype 2", "username u", "password p", "dest 4670", "key DLR 1"}},
        {"SOURCEADDR in lower case is converted too", R"({"sourceaddr":"Caf\u00e9"})",
         {"sourceaddr Caf\xE9"}},
        {"MESSAGE stays UTF-8", R"({"message":"Caf\u00e9 \u20ac"})",
         {"message Caf\xC3\xA9 \xE2\x82\xAC"}},
        {"other strings become ISO-8859-1", R"({"SUBJECT":"\u00e9t\u00e9"})",
         {"key SUBJECT \xE9t\xE9"}},
        {"UDH is written in hexadecimal after the conversion",
         R"({"UDH":"\u0005\u0000\u0003\u00ff"})", {"key UDH 050003FF"}},
        {"booleans, reals, null, arrays and objects are ignored",
         R"({"DLR":true,"VP":1.5,"ID":null,"DESTADDR":["1"],"X":{"a":1}})", {}},
        {"a name that is no keyword is kept by name", R"({"colour":"red"})",
         {"name COLOUR red"}},
        {"an empty string files nothing", R"({"MESSAGE":""})", {}},
        {"an empty object", "{}", {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        postdata_t *pd = postdata_parse_json(k.json, (int)strlen(k.json));
        ASSERT_NE(pd, nullptr);
        EXPECT_EQ(lines(pd), k.want);
        postdata_free(pd);
    }
    // Valid JSON that isn't an object is refused like broken JSON, and one brace too many after a
    // complete object refuses the whole text.
    for (const char *bad : {"[1,2]", "\"text\"", "42", "{\"a\":", "", "{\"a\":1}}"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(postdata_parse_json(bad, (int)strlen(bad)), nullptr);
    }
    EXPECT_EQ(postdata_parse_json(nullptr, 0), nullptr);
    // the length given is what is read
    const char *two = R"({"DLR":1}{"x")";
    // {"DLR":1} is 9 bytes long, so parsing ends just before the unfinished second object.
    postdata_t *pd = postdata_parse_json(two, 9);
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(lines(pd), L{"key DLR 1"});
    postdata_free(pd);
}

TEST_F(PostdataTest, FilingOneParameter)
{
    postdata_t *pd = postdata_create();
    postdata_add(pd, "DLR", "1", 1);
    postdata_add(pd, "0x13", "2", -1); // 19 is DLR, in hexadecimal
    // The leading zero decides: 023 is 2*8+3 = 19, while the plain 23 below is decimal and sets
    // the password.
    postdata_add(pd, "023", "secret", 6); // and in octal
    postdata_add(pd, "23", "pw", 2);
    // A length of 0 files nothing even though the pointer holds text; the calls with a null name,
    // value or object have no effect either.
    postdata_add(pd, "MESSAGE", "ignored", 0);
    postdata_add(pd, nullptr, "x", 1);
    postdata_add(pd, "MESSAGE", nullptr, 1);
    postdata_add(nullptr, "MESSAGE", "x", 1);
    postdata_add_sourceaddr(pd, "\xC3\xA9", 2);
    // Repeated DLR entries pile up in the order of the calls, where a repeated field would be
    // replaced. The absence of a message line proves that the calls for MESSAGE were ignored.
    EXPECT_EQ(lines(pd), (L{"sourceaddr \xE9", "password pw", "key DLR 1", "key DLR 2",
                            "key DLR secret"}));
    postdata_free(pd);
    postdata_free(nullptr);
}

} // namespace
