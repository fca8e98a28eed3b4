// zorv-real: mapping
#include <gtest/gtest.h>

#include <string>

#include "log.h"
#include "logcapture.h"
#include "mapping.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

// Writes a mapping text to a file and loads it from there, since mapping_load takes a path. get()
// is null when the load was refused, and the destructor then passes that null to mapping_free.
// dir_ is still there during that call, because members are destroyed after the destructor body.
class MappingFile {
public:
    explicit MappingFile(const std::string &text)
    {
        zorvtest::write_file(dir_.file("map"), text);
        mapping_ = mapping_load(dir_.file("map").c_str());
    }
    ~MappingFile() { mapping_free(mapping_); }
    // A copy would hold the same mapping_ pointer, and both destructors would free it.
    MappingFile(const MappingFile &) = delete;
    MappingFile &operator=(const MappingFile &) = delete;
    const mapping_t *get() const { return mapping_; }
    std::string path() const { return dir_.file("map"); }

private:
    zorvtest::TempDir dir_;
    mapping_t *mapping_ = nullptr;
};

struct Applied {
    int rc;
    std::string dest;
};

// Runs mapping_apply on two fresh buffers and returns its code with the whole destination, not
// just the new part. The destination is filled with before first, so that a test can tell
// appending from overwriting.
Applied apply(const mapping_t *m, int type, const std::string &src, const std::string &before = "")
{
    vbuf_t s, d;
    vbuf_init0(&s);
    vbuf_init0(&d);
    // The length is passed explicitly so that a zero byte inside src, as in "ab\0c", does not cut
    // the text short.
    vbuf_append2(&s, src.data(), (int)src.size());
    vbuf_append2(&d, before.data(), (int)before.size());
    int rc = mapping_apply(m, type, &s, &d);
    // The result is copied by length, and before the buffers are released.
    Applied a{rc, std::string(vbuf_notnull(&d), d.len)};
    vbuf_freeptr(&s);
    vbuf_freeptr(&d);
    return a;
}

TEST(Mapping, TablesRewriteTexts)
{
    // src is a std::string because it may hold a zero byte. Matching goes on behind a replaced
    // piece: with 61,62 listed before 61, "abaa" gives Y for "ab" and X for each a left, so "YXX".
    // With 61 listed first, each b is left over and copied, so "abab" gives "XbXb".
    struct Case {
        const char *what, *file;
        int type;
        std::string src, dest;
    } cases[] = {
        {"one byte to two letters", "IN <\nE4 \"ae\"\n>\n", MAPPINGTYPE_IN, "B\xe4r\xe4", "Baerae"},
        {"hex items separated by commas", "OUT <\n61,62 7A,79,78\n>\n", MAPPINGTYPE_OUT, "abcab",
         "zyxczyx"},
        // the first entry listed wins, whatever the lengths
        {"shorter listed first", "IN <\n61 \"X\"\n61,62 \"Y\"\n>\n", MAPPINGTYPE_IN, "abab",
         "XbXb"},
        {"longer listed first", "IN <\n61,62 \"Y\"\n61 \"X\"\n>\n", MAPPINGTYPE_IN, "abaa",
         "YXX"},
        // an entry ending in 00 does not match the terminating zero
        {"trailing 00 at the end", "IN <\n62,00 \"Z\"\n>\n", MAPPINGTYPE_IN, "ab", "ab"},
        {"trailing 00 inside", "IN <\n62,00 \"Z\"\n>\n", MAPPINGTYPE_IN, std::string("ab\0c", 4),
         "aZc"},
        {"an empty replacement deletes", "IN <\n20 \"\"\n>\n", MAPPINGTYPE_IN, " a b ", "ab"},
        // what follows the closing quote is not read
        {"after the closing quote", "IN <\n\"ab\"junk \"c\"x\n>\n", MAPPINGTYPE_IN, "xaby",
         "xcy"},
        {"hex then a quoted text", "IN <\n41,\"b\" \"!\"\n>\n", MAPPINGTYPE_IN, "AbAB", "!AB"},
        // a later section of the same kind replaces an earlier one
        {"later section", "IN <\n61 \"1\"\n>\nIN <\n62 \"2\"\n>\n", MAPPINGTYPE_IN, "ab", "a2"},
        {"comments and blank lines",
         "# mapping\n\nOUT <   \n  # none\n61 \"b\"   # a to b\n>\n\n", MAPPINGTYPE_OUT, "aa",
         "bb"},
        {"nothing matches", "IN <\n7E \"?\"\n>\n", MAPPINGTYPE_IN, "abc", "abc"},
        {"an empty text", "IN <\n7E \"?\"\n>\n", MAPPINGTYPE_IN, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappingFile f(c.file);
        ASSERT_NE(f.get(), nullptr);
        Applied a = apply(f.get(), c.type, c.src);
        // The destination starts empty here, so the code equals the length of the result, 7 for
        // "zyxczyx".
        EXPECT_EQ(a.rc, (int)c.dest.size());
        EXPECT_EQ(a.dest, c.dest);
    }
}

TEST(Mapping, ResultIsAppended)
{
    MappingFile f("IN <\nE4 \"ae\"\n>\n");
    Applied a = apply(f.get(), MAPPINGTYPE_IN, "\xe4!", "x:");
    // The code is the full length of the destination, not the number of bytes added: 2 for "x:"
    // plus 3 for "ae!".
    EXPECT_EQ(a.rc, 5);
    EXPECT_EQ(a.dest, "x:ae!");
}

// The code -1 sets a missing or empty table apart from a table in which nothing matches; that one
// copies the text and returns its length.
TEST(Mapping, NoTableLeavesTheDestinationAlone)
{
    MappingFile in_only("IN <\n61 \"b\"\n>\n");
    MappingFile empty_out("IN <\n61 \"b\"\n>\nOUT <\n>\n");
    struct Case {
        const char *what;
        const mapping_t *m;
        int type;
    } cases[] = {
        {"no mapping", nullptr, MAPPINGTYPE_IN},
        {"no OUT section", in_only.get(), MAPPINGTYPE_OUT},
        {"empty OUT section", empty_out.get(), MAPPINGTYPE_OUT},
        {"type NONE", in_only.get(), MAPPINGTYPE_NONE},
        {"unknown type", in_only.get(), 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Applied a = apply(c.m, c.type, "abc", "kept");
        EXPECT_EQ(a.rc, -1);
        EXPECT_EQ(a.dest, "kept");
    }
}

TEST(Mapping, BadFilesLoadNothing)
{
    zorvtest::LogCapture logs(XLOG_WARNING);
    struct Case {
        const char *what, *file, *message;
    } cases[] = {
        {"single word", "IN <\n61\n>\n", "syntax error on line 2 in mapping file"},
        {"close outside a section", ">\n", "syntax error on line 1 in mapping file"},
        {"entry outside a section", "61 62\n", "syntax error on line 1 in mapping file"},
        {"unknown section", "INN <\n61 62\n>\n", "syntax error on line 1 in mapping file"},
        {"lower-case section", "in <\n>\n", "syntax error on line 1 in mapping file"},
        {"section without <", "IN (\n>\n", "syntax error on line 1 in mapping file"},
        {"section inside a section", "IN <\nOUT <\n>\n", "syntax error on line 2 in mapping file"},
        {"single hex digit", "IN <\n6 62\n>\n", "Invalid hex value: `6' in a mapping file."},
        {"single hex digit before a comma", "IN <\n61,6,62 62\n>\n",
         "Invalid hex value: `61,6,62' in a mapping file."},
        {"third digit", "IN <\n616 62\n>\n", "syntax error on line 2 in mapping file"},
        {"other character", "IN <\n61 6x\n>\n", "syntax error on line 2 in mapping file"},
        {"nothing to find", "IN <\n\"\" 62\n>\n", "syntax error on line 2 in mapping file"},
        {"after a good section", "IN <\n61 62\n>\n62\n", "syntax error on line 4 in mapping file"},
        {"missing final >", "IN <\n61 62\n", "seems to be missing a final '>'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        logs.begin();
        // The mapping is freed at the end of the inner block, before the capture ends, so the
        // outcome has to be kept outside it.
        bool loaded;
        {
            MappingFile f(c.file);
            loaded = f.get() != nullptr;
        }
        std::string log = logs.end();
        EXPECT_FALSE(loaded);
        // The expected message is only a part of the logged text, hence the search instead of a
        // comparison.
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    zorvtest::TempDir dir;
    // A file that does not exist, an empty path and a null path give null as well; their log
    // output is not checked.
    EXPECT_EQ(mapping_load(dir.file("missing").c_str()), nullptr);
    EXPECT_EQ(mapping_load(""), nullptr);
    EXPECT_EQ(mapping_load(nullptr), nullptr);
}

} // namespace
