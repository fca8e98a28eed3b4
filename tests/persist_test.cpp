// The old file spool and the XML form of the gateway's data: line helpers,
// element writers, the walk that hands files to their readers, the daily
// clean-up on files dated by the test, and an export, import and second
// export of stores holding binary, Latin-1 and control bytes, checked
// with xmllint and compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "dirinfo.h"
#include "memory.h"
#include "neighbours.h"
#include "persist.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

// Works for files and directories alike. stat follows symbolic links, and a failure for whatever
// reason reads as "does not exist".
bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Copies by length, not up to a NUL, so binary values survive. A buffer that holds no storage yet
// has a null ptr and gives the empty string.
std::string text(const vbuf_t *v)
{
    return v->ptr ? std::string(v->ptr, v->len) : "";
}

// Runs one writer on a fresh buffer and returns what it appended. The text is copied out before
// the buffer is freed, so the result outlives it, and a writer that appends nothing yields "".
std::string with(const std::function<void(vbuf_t *)> &f)
{
    vbuf_t v;
    vbuf_init0(&v);
    f(&v);
    std::string s = text(&v);
    vbuf_freeptr(&v);
    return s;
}

TEST(PersistLines, WritersAndParsers)
{
    // The last argument of persist_appendstring limits the length: -1 takes the whole string, 2
    // cuts "xyz" to "xy", and 0 drops the line altogether, as a null value does. A number 0 is
    // still written here, unlike in the XML form.
    struct Case {
        std::function<void(vbuf_t *)> write;
        const char *expected;
    } writes[] = {
        {[](vbuf_t *v) { persist_appendstring(v, "a", "xyz", -1); }, "a: xyz\n"},
        {[](vbuf_t *v) { persist_appendstring(v, "a", "xyz", 2); }, "a: xy\n"},
        {[](vbuf_t *v) { persist_appendstring(v, "a", "xyz", 0); }, ""},
        {[](vbuf_t *v) { persist_appendstring(v, "a", nullptr, -1); }, ""},
        {[](vbuf_t *v) { persist_appendint(v, "n", 0); }, "n: 0\n"},
        {[](vbuf_t *v) { persist_appendtime(v, "t", (time_t)4102444800LL); }, "t: 4102444800\n"},
    };
    for (const auto &c : writes)
        EXPECT_EQ(with(c.write), c.expected);

    // Numbers follow the C prefixes: 0x1F is 31 and 010 is octal, so 8. The name has to match in
    // full ("nn" is not "n"), and a value too large for an int is refused, not truncated.
    struct Parse {
        const char *line, *name;
        int ok;
        long long value;
    } parses[] = {
        {"n: 42", "n", 1, 42},        {"n: 0x1F", "n", 1, 31},    {"n: 010", "n", 1, 8},
        {"n: -7\n", "n", 1, -7},      {"nn: 4", "n", 0, 0},       {"n: x", "n", 0, 0},
        {"n:", "n", 0, 0},            {"n: 4294967296", "n", 0, 0}, // beyond int
    };
    for (const auto &p : parses) {
        SCOPED_TRACE(p.line);
        // 99 is a marker: a parse that fails has to leave the caller's variable as it was.
        int v = 99;
        EXPECT_EQ(persist_parseint(p.line, p.name, &v), p.ok);
        EXPECT_EQ(v, p.ok ? (int)p.value : 99);
    }
    // The same line that the int parser refuses above fits the 64-bit one.
    int64_t big = 0;
    EXPECT_EQ(persist_parseint64("n: 4294967296", "n", &big), 1);
    EXPECT_EQ(big, 4294967296LL);
    vbuf_t s;
    vbuf_init0(&s);
    // The line end, CR and LF both, is not part of the value. Without the blank after the colon
    // the line does not match, as the next call shows.
    EXPECT_EQ(persist_parsestring("name: some value\r\n", "name", &s), 1);
    EXPECT_EQ(text(&s), "some value");
    EXPECT_EQ(persist_parsestring("name:x", "name", &s), 0);
    vbuf_freeptr(&s);
}

TEST(PersistXml, ElementWriters)
{
    vbuf_t *bin = vbuf_createbuf2("\x01\xff", 2);
    // Eleven bytes: "caf", 0xE9, a blank, the five characters XML reserves and a tab. The length
    // is passed because the value is treated as bytes, not as a C string.
    vbuf_t *latin = vbuf_createbuf2("caf\xe9 <&>\"'\t", 11);
    vbuf_t *empty = vbuf_create(0, 0);
    // Zero numbers and empty or null strings give no element at all. Text XML can carry is escaped
    // byte by byte, so 0xE9 becomes &#xE9; and the tab &#x9;. The _hex writer uses hexadecimal
    // even for such text: the same eleven bytes become 22 digits, ending in 09 for the tab.
    struct Case {
        std::function<void(vbuf_t *)> write;
        const char *expected;
    } cases[] = {
        {[](vbuf_t *v) { persist_appendxml_int(v, "n", 7); }, " <n>7</n>\n"},
        {[](vbuf_t *v) { persist_appendxml_int(v, "n", 0); }, ""},
        {[](vbuf_t *v) { persist_appendxml_time(v, "t", (time_t)4102444800LL); },
         " <t>4102444800</t>\n"},
        {[](vbuf_t *v) { persist_appendxml_string(v, "s", ""); }, ""},
        {[](vbuf_t *v) { persist_appendxml_string(v, "s", nullptr); }, ""},
        {[&](vbuf_t *v) { persist_appendxml_vbuf(v, "s", latin); },
         " <s>caf&#xE9; &lt;&amp;&gt;&quot;&apos;&#x9;</s>\n"},
        // a control byte XML cannot carry: the whole value in hexadecimal
        {[&](vbuf_t *v) { persist_appendxml_vbuf(v, "s", bin); }, " <s encoding='hex'>01FF</s>\n"},
        {[&](vbuf_t *v) { persist_appendxml_vbuf_hex(v, "h", latin); },
         " <h encoding='hex'>636166E9203C263E22270" "9</h>\n"},
        {[&](vbuf_t *v) { persist_appendxml_vbuf_hex(v, "h", empty); }, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(with(c.write), c.expected);
    // The lambdas in the table hold these buffers by reference, so they can go only after the loop
    // has run every case.
    vbuf_destroy(bin);
    vbuf_destroy(latin);
    vbuf_destroy(empty);
}

// ---- walk and clean-up ---------------------------------------------------

std::vector<std::string> handed;

// This hook gets the directory and the file name apart, while the keyword session hook below gets
// one complete path. The prefix "dlr " or "kws " records which reader was chosen.
int fake_dlr_load(const char *path, const char *name, dirinfo_t *)
{
    handed.push_back("dlr " + std::string(path) + "/" + name);
    return 0;
}

int fake_kwsession_load(const char *path, dirinfo_t *)
{
    handed.push_back("kws " + std::string(path));
    return 0;
}

// Gives each test an empty spool directory and only two readers, both of which just note in handed
// what they were given. Hooks, spool directory and directory nodes are process-wide, so TearDown
// puts them back before spool_ is destroyed.
class PersistSpoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvtest::set_spooldir(spool_.path());
        dirinfo_init();
        handed.clear();
        persist_hooks = persist_hooks_t{};
        persist_hooks.dlr_load = fake_dlr_load;
        persist_hooks.kwsession_load = fake_kwsession_load;
        persist_cleanup_reset();
    }
    void TearDown() override
    {
        persist_hooks = persist_hooks_t{};
        dirinfo_clear();
        zorvtest::set_spooldir("");
    }
    // Creates a file below the spool directory along with its parent directories, and returns its
    // full path. An mtime of 0 leaves the file as new as it is.
    std::string put(const std::string &rel, time_t mtime = 0)
    {
        std::string path = spool_.path() + "/" + rel;
        // The search starts behind the slash that follows the spool path, so only directories
        // below it are made: "dlr_in/a/f.dat" creates dlr_in, then dlr_in/a. A mkdir that finds
        // its directory already there fails harmlessly.
        for (size_t i = spool_.path().size() + 1; (i = path.find('/', i)) != std::string::npos; i++)
            mkdir(path.substr(0, i).c_str(), 0700);
        EXPECT_TRUE(zorvtest::write_file(path, "x"));
        // Dated last, because writing the file sets its modification time to the present.
        if (mtime)
            age(path, mtime);
        return path;
    }
    // Sets access and modification time alike; also used on directories. Creating something in a
    // directory afterwards would make it new again.
    static void age(const std::string &path, time_t mtime)
    {
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(utimes(path.c_str(), tv), 0);
    }
    zorvtest::TempDir spool_;
};

// Files go to the reader of their tree; keyword sessions come first; files
// in the spool directory itself, in "leveldb" and behind symbolic links
// are never handed over.
TEST_F(PersistSpoolTest, LoadHandsFilesToTheirReaders)
{
    std::string s = spool_.path();
    put("dlr/000/000/000/dlr-00000001.dat");
    put("kwsession/000/000/000/kwsession-31-32.dat");
    // The reader is found for a file in a tree of another name too: dlr-7.dat reaches the dlr
    // reader, while readme.txt beside it reaches none.
    put("other/dlr-7.dat");
    put("other/readme.txt");
    put("dlr-top.dat");
    put("leveldb/dlr/dlr-x.dat");
    // Both the linked directory and the linked file lead to a name the dlr reader would otherwise
    // take, so only their being links keeps them out.
    zorvtest::TempDir outside;
    ASSERT_TRUE(zorvtest::write_file(outside.file("dlr-linked.dat"), "x"));
    ASSERT_EQ(symlink(outside.path().c_str(), (s + "/other/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("dlr-linked.dat").c_str(), (s + "/other/dlr-8.dat").c_str()), 0);
    persist_load();
    ASSERT_FALSE(handed.empty());
    EXPECT_EQ(handed[0], "kws " + s + "/kwsession/000/000/000/kwsession-31-32.dat");
    // Only the tail is sorted: the keyword session must really come first, but the order in which
    // a directory lists the others is not defined.
    std::sort(handed.begin() + 1, handed.end());
    EXPECT_EQ(handed, (std::vector<std::string>{
                          "kws " + s + "/kwsession/000/000/000/kwsession-31-32.dat",
                          "dlr " + s + "/dlr/000/000/000/dlr-00000001.dat",
                          "dlr " + s + "/other/dlr-7.dat"}));
    // the files found are counted in their directory nodes
    vbuf_t name;
    vbuf_init0(&name);
    // The node is reached by the same three levels as the path, dlr/000/000/000, which holds the
    // single file dlr-00000001.dat.
    dirinfo_t *leaf = dirinfo_getchild(
        dirinfo_getchild(dirinfo_getchild(dirinfo_find(DIRINFO_BASE_DLR), "000"), "000"), "000");
    EXPECT_EQ(dirinfo_count(leaf), 1);
    vbuf_freeptr(&name);
}

TEST_F(PersistSpoolTest, CleanupAges)
{
    time_t now = xgetsecs2("test");
    std::string s = spool_.path();
    const time_t first = now - 86400;
    // not stale at the first clean-up, stale an hour later, 11 days old now
    std::string dlr11 = put("dlr/000/000/000/dlr-1.dat", first - 10 * 86400 + 1800);
    std::string dlr9 = put("dlr/000/000/000/dlr-2.dat", now - 9 * 86400);
    // This tree keeps files longer than dlr does: 30 days stay and 32 go, whereas in dlr 9 days
    // stay and 11 go.
    std::string in30 = put("dlr_in/a/f.dat", now - 30 * 86400);
    std::string in32 = put("dlr_in/a/g.dat", now - 32 * 86400);
    std::string top = put("qe/qe-top.dat", now - 20 * 86400); // start directory: kept
    mkdir((s + "/trans").c_str(), 0700);
    mkdir((s + "/trans/old").c_str(), 0700);
    mkdir((s + "/trans/new").c_str(), 0700);
    // Two hours old as seen from now, but still in the future for the first two clean-ups, so only
    // the last one can remove it.
    age(s + "/trans/old", now - 7200);
    persist_cleanup_at(first);
    // dlr-1.dat is now 10 days and 30 minutes old, past its limit, yet it has to stay: a clean-up
    // ran only an hour ago and the next is due a day after that one.
    persist_cleanup_at(first + 3600);
    EXPECT_TRUE(exists(dlr11));
    persist_cleanup_at(now);
    EXPECT_FALSE(exists(dlr11));
    EXPECT_TRUE(exists(dlr9));
    EXPECT_TRUE(exists(in30));
    EXPECT_FALSE(exists(in32));
    EXPECT_TRUE(exists(top));
    EXPECT_FALSE(exists(s + "/trans/old"));
    EXPECT_TRUE(exists(s + "/trans/new"));
}

// ---- export and import ------------------------------------------------------

// One stored object of the fakes: its kind and its children (name, bytes,
// written in hex).
struct Obj {
    std::string kind;
    // A list of pairs and not a map, because "set" may occur several times and the order has to
    // survive for the second export to match the first.
    std::vector<std::pair<std::string, std::string>> fields;
    bool operator==(const Obj &o) const { return kind == o.kind && fields == o.fields; }
};

// Shared by both directions: the export fakes read it, and the import fakes append to it in the
// order objects appear in the file.
std::vector<Obj> store;

// Writes each stored object of one kind as an element, its fields as children. The real
// persist_appendxml_vbuf decides per value between escaped text and hexadecimal, so the import
// meets both. A short write returns -1, which the export must pass on.
int write_kind(FILE *f, const char *kind)
{
    for (const auto &o : store) {
        if (o.kind != kind)
            continue;
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, ("<" + o.kind + ">\n").c_str());
        for (const auto &[n, val] : o.fields) {
            vbuf_t *b = vbuf_createbuf2(val.data(), (int)val.size());
            persist_appendxml_vbuf(&v, n.c_str(), b);
            vbuf_destroy(b);
        }
        vbuf_append(&v, ("</" + o.kind + ">\n").c_str());
        bool ok = fwrite(v.ptr, 1, v.len, f) == (size_t)v.len;
        vbuf_freeptr(&v);
        if (!ok)
            return -1;
    }
    return 0;
}

// Takes over the object: it copies the fields and frees it. Fields are noted in a fixed order, and
// null ones or an expiry of 0 are left out, so test data must list them in this order to compare
// equal.
int save_dlr(dlr_t *d)
{
    Obj o{"dlr", {}};
    // The first element fixes the pair type; the bare braces after it convert to that type.
    for (auto [n, p] : {std::pair{"id", d->id}, {"sourceaddr", d->sourceaddr},
                        {"destaddr", d->destaddr}, {"route", d->route}})
        if (p)
            o.fields.push_back({n, p});
    if (d->expires)
        o.fields.push_back({"expires", std::to_string((long long)d->expires)});
    store.push_back(o);
    dlr_free(d);
    return 0;
}

int add_sat(satpool_t *, const char *destkey, satentry_t *e, time_t)
{
    Obj o{"sat", {{"pool", "p1"}, {"destaddr", destkey}}};
    o.fields.push_back({"sourceaddr", text(&e->sourceaddr)});
    if (e->origmessage)
        o.fields.push_back({"origmessage", text(e->origmessage)});
    store.push_back(o);
    satentry_free(e);
    return 0;
}

// Copies the session but, unlike the two savers above, does not free it. Each option becomes one
// "set" field such as "31=plain", with the key in decimal.
int save_kwsession(kwsession_t *s)
{
    Obj o{"keywordsession", {}};
    o.fields.push_back({"sourceaddr", s->sourceaddr ? s->sourceaddr : ""});
    o.fields.push_back({"expires", std::to_string((long long)s->expires)});
    for (int i = 0; i < pbuf_size(s->target->options); i++) {
        auto *opt = (const qap_option_t *)pbuf_getat(s->target->options, i);
        o.fields.push_back({"set", std::to_string(opt->key) + "=" + text(&opt->vbuf)});
    }
    store.push_back(o);
    return 0;
}

// the session's options go out as " <set>" blocks with a hex value
int write_sessions(FILE *f)
{
    for (const auto &o : store) {
        if (o.kind != "keywordsession")
            continue;
        std::string out = "<keywordsession>\n";
        for (const auto &[n, val] : o.fields) {
            if (n == "set") {
                // Splits at the first '='. The key is all digits, so any further '=' belongs to
                // the value.
                size_t eq = val.find('=');
                vbuf_t v;
                vbuf_init0(&v);
                // Hexadecimal because an option value may hold a NUL, which would also cut off the
                // fputs below.
                vbuf_appendhex2(&v, val.data() + eq + 1, (int)(val.size() - eq - 1));
                out += " <set>\n <key>" + val.substr(0, eq) + "</key>\n <value encoding='hex'>" +
                       text(&v) + "</value>\n </set>\n";
                vbuf_freeptr(&v);
            } else {
                out += with([&](vbuf_t *v) { persist_appendxml_string(v, n.c_str(), val.c_str()); });
            }
        }
        out += "</keywordsession>\n";
        if (fputs(out.c_str(), f) < 0)
            return -1;
    }
    return 0;
}

int persistall_calls = 0;

// Runs each test inside its own directory, because export_spool and persist_importxml take no path
// and use PERSIST_XML_FILE in the working directory. The export hooks read from store and the
// import hooks fill it again.
class PersistXmlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // getcwd returns the buffer itself on success and null on failure, so comparing the
        // pointers is the check.
        ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        store.clear();
        persistall_calls = 0;
        qap_init_options();
        persist_hooks = persist_hooks_t{};
        persist_hooks.dlr_export = [](FILE *f) { return write_kind(f, "dlr"); };
        persist_hooks.sat_export = [](FILE *f) { return write_kind(f, "sat"); };
        persist_hooks.kwsession_export = write_sessions;
        persist_hooks.dlr_save = save_dlr;
        persist_hooks.sat_add_entry = add_sat;
        persist_hooks.kwsession_save = save_kwsession;
        persist_hooks.satpools_persistall = [] { persistall_calls++; };
        zorvtest::neighbours().reset();
        zorvtest::neighbours().answer("satpool_find", 1); // every pool exists
    }
    void TearDown() override
    {
        persist_hooks = persist_hooks_t{};
        zorvtest::neighbours().reset();
        // Leaves the directory before dir_ is destroyed, so later tests do not run inside it.
        EXPECT_EQ(chdir(cwd_), 0);
    }
    std::string file() const { return dir_.file(PERSIST_XML_FILE); }
    char cwd_[4096];
    zorvtest::TempDir dir_;
};

TEST_F(PersistXmlTest, RoundTripKeepsEveryByte)
{
    // The 255 byte values from 1 to 255. The control bytes among them force the hexadecimal form.
    std::string all_bytes;
    for (int c = 1; c < 256; c++)
        all_bytes += (char)c;
    // Kinds and fields stand in the order in which the export writes them and the savers note
    // them, since the comparison after the import is sensitive to order. Explicit lengths keep
    // bytes that a C string would lose.
    store = {
        {"dlr", {{"id", "id-1"}, {"sourceaddr", "caf\xe9"}, {"destaddr", "a<b>&\"'\t\r\n"},
                 {"route", std::string("bin\x01\x1f\x7f", 6)}, {"expires", "4102444800"}}},
        {"sat", {{"pool", "p1"}, {"destaddr", "0815"}, {"sourceaddr", "\xff\xfe"},
                 {"origmessage", all_bytes}}},
        {"keywordsession", {{"sourceaddr", "4711"}, {"expires", "1700000000"},
                            {"set", std::string("30=x\0y\xe9", 6)}, {"set", "31=plain"}}},
    };
    const std::vector<Obj> before = store;
    ASSERT_EQ(export_spool(), 0);
    std::string first = zorvtest::read_file(file());
    int status = -1;
    std::string lint = zorvtest::run_command("xmllint --noout " + file() + " 2>&1", &status);
    EXPECT_EQ(status, 0) << lint;

    // Emptied so that whatever is found afterwards can only come from the import.
    store.clear();
    ASSERT_EQ(persist_importxml(), 0);
    EXPECT_EQ(persistall_calls, 1);
    EXPECT_EQ(store, before);
    // The first file has to be moved away, as an export refuses to replace an existing one.
    ASSERT_EQ(rename(file().c_str(), (file() + ".1").c_str()), 0);
    ASSERT_EQ(export_spool(), 0);
    EXPECT_EQ(zorvtest::read_file(file()), first);
}

TEST_F(PersistXmlTest, ExportNeverReplacesAFile)
{
    ASSERT_TRUE(zorvtest::write_file(file(), "mine"));
    EXPECT_EQ(export_spool(), -1);
    EXPECT_EQ(zorvtest::read_file(file()), "mine");
    unlink(file().c_str());
    // a writer that fails leaves no file behind
    persist_hooks.dlr_export = [](FILE *) { return -1; };
    EXPECT_EQ(export_spool(), -1);
    EXPECT_FALSE(exists(file()));
    // ls -A shows hidden names too, so a temporary file left under such a name would be noticed.
    EXPECT_EQ(zorvtest::run_command("ls -A " + dir_.path()), "");
}

TEST_F(PersistXmlTest, ImportCases)
{
    std::string secret = dir_.file("secret");
    ASSERT_TRUE(zorvtest::write_file(secret, "TOPSECRET"));
    // Return code and persistall go together: an import that ends with 0 calls the pools' hook
    // once, one that fails not at all. A foreign root element counts as success with nothing
    // stored. Objects stored before a failure stay.
    struct Case {
        const char *name;
        std::string xml;
        int rc;
        std::vector<std::string> stored; // kind:first field value
        int persistall;
        bool unknown_pool = false;
    } cases[] = {
        {"root not zorv", "<other><dlr><id>a</id></dlr></other>", 0, {}, 1},
        {"not XML", "<zorv><dlr>", -1, {}, 0},
        {"unknown pool stops the import",
         "<zorv><dlr><id>a</id></dlr><sat><pool>nope</pool></sat><dlr><id>b</id></dlr></zorv>", -1,
         {"dlr:a"}, 0, true},
        {"set without key fails",
         "<zorv><keywordsession><set><value>41</value></set></keywordsession></zorv>", -1, {}, 0},
        {"empty element keeps the field", "<zorv><dlr><id>a</id><route></route></dlr></zorv>", 0,
         {"dlr:a"}, 1},
        {"external entity is not read",
         "<!DOCTYPE zorv [<!ENTITY x SYSTEM \"file://" + secret +
             "\">]><zorv><dlr><id>a&x;</id></dlr></zorv>",
         0, {"dlr:a"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        store.clear();
        persistall_calls = 0;
        // Set for each case, because the answer given for one case would otherwise hold for the
        // next.
        zorvtest::neighbours().answer("satpool_find", c.unknown_pool ? 0 : 1);
        ASSERT_TRUE(zorvtest::write_file(file(), c.xml));
        EXPECT_EQ(persist_importxml(), c.rc);
        std::vector<std::string> got;
        // Only the kind and the first field are compared. For the external entity this gives
        // "dlr:a"; had the file been read, its text would follow the "a".
        for (const auto &o : store)
            got.push_back(o.kind + ":" + (o.fields.empty() ? "" : o.fields[0].second));
        EXPECT_EQ(got, c.stored);
        EXPECT_EQ(persistall_calls, c.persistall);
        unlink(file().c_str());
    }
}

// A keyword session the store does not take (or that nothing receives)
// stops the import there, as a failing object does: what came before it
// stays stored, nothing after it is read, and the import reports -1.
TEST_F(PersistXmlTest, SessionsTheStoreRefusesStopTheImport)
{
    const std::string xml = "<zorv><dlr><id>a</id></dlr><keywordsession><sourceaddr>1"
                            "</sourceaddr></keywordsession><dlr><id>b</id></dlr></zorv>";
    for (bool receiver : {true, false}) {
        SCOPED_TRACE(receiver ? "refused" : "no receiver");
        store.clear();
        persistall_calls = 0;
        // Null stands for "no receiver"; the refusing hook replaces it in the first round only.
        persist_hooks.kwsession_save = nullptr;
        if (receiver)
            persist_hooks.kwsession_save = [](kwsession_t *) { return -1; };
        ASSERT_TRUE(zorvtest::write_file(file(), xml));
        EXPECT_EQ(persist_importxml(), -1);
        // Exactly one object means that "a" was kept and "b", which follows the session, was never
        // reached. It also guards the index below.
        ASSERT_EQ(store.size(), 1u);
        EXPECT_EQ(store[0].kind + ":" + store[0].fields[0].second, "dlr:a");
        EXPECT_EQ(persistall_calls, 0);
        unlink(file().c_str());
    }
}

// Message objects go through the real queue insertion: hold-until time
// and tries as 64-bit and 32-bit numbers, options by number or keyword in
// any case, hexadecimal values, the three replaced keys.
std::vector<QE *> queued;

TEST_F(PersistXmlTest, ImportMessages)
{
    // The hooks in force are copied first and only two of them replaced, so the rest of the queue
    // insertion runs as usual.
    qe_hooks_t saved, hooks;
    qe_get_hooks(&saved);
    hooks = saved;
    // Only a non-null token: no connector lies at this address, and the add_to_user below ignores
    // it.
    hooks.route = [](struct connector_t *, QE *) { return (struct connector_t *)&queued; };
    // Keeps the pointer and reports success, so the entry now belongs to the test, which frees it
    // at the end.
    hooks.add_to_user = [](struct connector_t *, QE *qe, int) {
        queued.push_back(qe);
        return 0;
    };
    qe_set_hooks(&hooks);
    ASSERT_TRUE(zorvtest::write_file(
        file(), "<zorv><qe><holduntil>4102444800</holduntil><tries>3</tries>"
                "<num_5 encoding='hex'>01FF</num_5><MsgType>2</MsgType><status>5</status>"
                "<qpriority>7</qpriority><nosuchkey>1</nosuchkey>"
                "<sourceaddr>caf&#xE9;</sourceaddr></qe></zorv>"));
    // The unknown element nosuchkey does not make the import fail.
    EXPECT_EQ(persist_importxml(), 0);
    // Restored before the first ASSERT, which would leave the function and keep the fakes
    // installed.
    qe_set_hooks(&saved);
    ASSERT_EQ(queued.size(), 1u);
    QE *qe = queued[0];
    EXPECT_EQ((long long)qe->holduntil.tv_sec, 4102444800LL);
    EXPECT_EQ(qe->tries, 3);
    const char *v5 = qe_option_get(qe, 5);
    ASSERT_NE(v5, nullptr);
    // Exactly two bytes are read, the decoded 01FF; the null check above has to come first.
    EXPECT_EQ(std::string(v5, 2), "\x01\xff");
    // MsgType, status and qpriority are found under their numbers 25, 61 and 118. A fresh entry
    // already carries 1, 8 and 3 there, so 2, 5 and 7 show that the import replaced them.
    EXPECT_STREQ(qe_option_get(qe, 25), "2");
    EXPECT_STREQ(qe_option_get(qe, 61), "5");
    EXPECT_EQ(qe_option_getint(qe, 118, 0), 7);
    EXPECT_STREQ(qe_option_get(qe, qap_getkey("SOURCEADDR")), "caf\xe9");
    qe_free(qe);
    queued.clear();
}

} // namespace
