// The external-process message codec: exact CBOR bytes of the edge cases,
// the "qe" member of an entry, decoding, the log text, and both directions
// cross-checked with Debian's python3-cbor2.
#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#ifdef __SANITIZE_ADDRESS__
// the sanitizer's interface (its header does not come with every compiler)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
#endif

#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "vbuf.h"
#include "vrp-client.h"
#include "vrp.h"
#include "vrpwire.h"

namespace {

using Bytes = std::string;
using zorvtest::hex;
using zorvtest::unhex;

// a definite text string of up to 23 bytes, as CBOR writes it
Bytes tstr(const std::string &s) { return Bytes(1, (char)(0x60 + s.size())) + s; }
// The length sits in the low five bits of the header byte, so "hi" gives 0x42 'h' 'i'. From 24
// bytes on, the header would mean that a separate length field follows, so longer strings need
// another helper.
Bytes bstr(const std::string &s) { return Bytes(1, (char)(0x40 + s.size())) + s; }
// Takes ints so that values such as 0xbf can stand in a braced list without a narrowing error;
// each is cut to one byte. Zero bytes are kept, because the string grows by push_back and not from
// a C string.
Bytes bytes(std::initializer_list<int> l)
{
    Bytes b;
    for (int c : l)
        b.push_back((char)c);
    return b;
}
// 0xbf opens a map of indefinite length and 0xff closes it. The inner bytes must be whole key and
// value pairs, since nothing here counts them.
Bytes indef(const Bytes &inner) { return "\xbf" + inner + "\xff"; }

// Returns the text "NULL" when serializing fails. A message cannot be mistaken for it, as messages
// begin with 0xbf. Serializing also fills the log text of d, so a test that wants to check the
// sending side's logtext calls this first, with the log level that decides which members show up.
Bytes encode(vrp_data_t *d, int loglevel = 5)
{
    size_t n = 0;
    unsigned char *buf = vrp_serialize(d, &n, loglevel);
    if (!buf)
        return "NULL";
    Bytes b((const char *)buf, n);
    free(buf);
    return b;
}

// Meaningful only after the message has been encoded or decoded, which is when the text is
// written. Copying by length keeps a stray zero byte visible in a comparison.
std::string logtext(const vrp_data_t *d) { return std::string(d->logmsg->ptr, d->logmsg->len); }

// Builds the value by hand because vrp_named_value_create_string returns null for an empty text or
// one that starts with a zero byte. The encoder tests need exactly such values inside lists.
vrp_named_value_t *raw_string(const char *key, const std::string &bytes)
{
    vrp_named_value_t *v = vrp_named_value_create();
    vbuf_append(&v->key, key);
    v->valuetype = VRP_TYPE_STRING;
    vbuf_append2(&v->strvalue, bytes.data(), (int)bytes.size());
    return v;
}

// Debian's python3 with python3-cbor2; the first python3 on PATH may be a
// build that cannot see it
std::string python(const std::string &script, const std::string &arg, int *status)
{
    // The directory has to outlive the command, since the script is run from it; it goes away when
    // the function returns.
    zorvtest::TempDir dir;
    zorvtest::write_file(dir.file("t.py"), script);
    // arg is placed in the command line without quotes, so it must be empty or one plain word; the
    // tests pass hex digits. Error output is merged into the result, so a Python traceback appears
    // in the failure message of the calling test.
    return zorvtest::run_command("/usr/bin/python3 " + dir.file("t.py") + " " + arg + " 2>&1",
                                 status);
}

// Each case starts from a message whose only content is the exit command, and fill changes it.
// Setting the command to VRP_CMD_NOOP removes the "cmd" key, which leaves just the member under
// test in the expected bytes.
TEST(VrpCodecTest, EdgeCaseEncodings)
{
    struct Case {
        const char *what;
        std::function<void(vrp_data_t *)> fill;
        Bytes expected;
    } cases[] = {
        {"only cmd 2", [](vrp_data_t *) {}, bytes({0xbf, 0x63, 'c', 'm', 'd', 0x02, 0xff})},
        {"result -1 with four bytes", [](vrp_data_t *d) { d->cmd = VRP_CMD_NOOP, d->result = -1; },
         indef(tstr("result") + bytes({0x3a, 0, 0, 0, 0}))},
        {"result 5 with four bytes", [](vrp_data_t *d) { d->cmd = VRP_CMD_NOOP, d->result = 5; },
         indef(tstr("result") + bytes({0x1a, 0, 0, 0, 5}))},
        {"cmd and status: low 8 bits, one byte above 23",
         [](vrp_data_t *d) { d->cmd = (vrp_cmd_t)300, d->status = 24; },
         indef(tstr("cmd") + bytes({0x18, 44}) + tstr("status") + bytes({0x18, 24}))},
        {"function_mask with eight bytes",
         [](vrp_data_t *d) { d->cmd = VRP_CMD_NOOP, d->function_mask = 4; },
         indef(tstr("function_mask") + bytes({0x1b, 0, 0, 0, 0, 0, 0, 0, 4}))},
        {"error_code -2", [](vrp_data_t *d) { d->cmd = VRP_CMD_NOOP, d->error_code = -2; },
         indef(tstr("error_code") + bytes({0x3a, 0, 0, 0, 1}))},
        {"text member starting with a zero byte is an empty text",
         [](vrp_data_t *d) {
             d->cmd = VRP_CMD_NOOP;
             // The explicit length stores three bytes, the first of them zero. The member is still
             // written, because its stored length is not zero, but its text ends at the zero byte,
             // which leaves the header 0x60 alone.
             vbuf_append2(&d->filename, "\0ab", 3);
         },
         indef(tstr("filename") + tstr(""))},
        {"named integers by width",
         [](vrp_data_t *d) {
             d->cmd = VRP_CMD_NOOP;
             // Positive values take the shortest form: 23 fits the header byte (0x17), 24 needs
             // one more (0x18 0x18), 300 is 0x012c in two bytes, 70000 is 0x00011170 in four, and
             // 2^32 needs eight. A negative n is stored as -1-n, so -1 has the payload 0, here in
             // the eight-byte form.
             for (auto [k, v] : {std::pair<const char *, int64_t>{"a", 300},
                                 {"b", -1}, {"c", 23}, {"d", 24}, {"e", 70000},
                                 {"f", 0x100000000LL}})
                 vrp_append_int(&d->args, k, -1, v);
         },
         indef(tstr("args") +
               indef(tstr("a") + bytes({0x19, 0x01, 0x2c}) + tstr("b") +
                     bytes({0x3b, 0, 0, 0, 0, 0, 0, 0, 0}) + tstr("c") + bytes({0x17}) +
                     tstr("d") + bytes({0x18, 0x18}) + tstr("e") +
                     bytes({0x1a, 0, 1, 0x11, 0x70}) + tstr("f") +
                     bytes({0x1b, 0, 0, 0, 1, 0, 0, 0, 0})))},
        {"a list of only empty strings still has its map",
         [](vrp_data_t *d) {
             d->cmd = VRP_CMD_NOOP;
             // Both values count as empty, the first since it starts with a zero byte, so neither
             // leaves a key. The list itself has members, so "args" is still written, with an
             // empty map.
             vrp_append_pair(&d->args, raw_string("x", std::string("\0yz", 3)));
             vrp_append_pair(&d->args, raw_string("y", ""));
         },
         indef(tstr("args") + indef(""))},
        {"a list without members has no key",
         [](vrp_data_t *d) { d->args = vrp_list_create(); },
         bytes({0xbf, 0x63, 'c', 'm', 'd', 0x02, 0xff})},
        {"strings are byte strings; arrays definite, empty ones left out",
         [](vrp_data_t *d) {
             d->cmd = VRP_CMD_NOOP;
             vrp_append_string(&d->args, "s", -1, "hi", -1);
             vrp_named_value_t *a = vrp_named_value_create_array("a", -1);
             pbuf_append(&a->values, vrp_named_value_create_int(nullptr, 1));
             // This element is dropped from the array. The header must then say two and not three
             // (0x82), so the encoder has to know how many elements remain before it writes the
             // header; a wrong count would make the reader take the following key as an element.
             pbuf_append(&a->values, raw_string("", ""));
             pbuf_append(&a->values, vrp_named_value_create_string(nullptr, "z", -1));
             vrp_append_pair(&d->args, a);
             // An empty array loses its key as well, whereas the empty map added next is kept as
             // 0xbf 0xff.
             vrp_append_pair(&d->args, vrp_named_value_create_array("empty", -1));
             vrp_named_value_t *m = vrp_named_value_create_map("m", -1);
             vrp_append_pair(&d->args, m);
         },
         indef(tstr("args") + indef(tstr("s") + bstr("hi") + tstr("a") +
                                    bytes({0x82, 0x01}) + bstr("z") + tstr("m") + indef("")))},
        {"a NONE value fails the whole message",
         [](vrp_data_t *d) { vrp_append_pair(&d->args, vrp_named_value_create()); }, "NULL"},
    };
    for (const auto &c : cases) {
        vrp_data_t *d = vrp_data_create(VRP_CMD_EXIT);
        c.fill(d);
        // Compared as hex so that a failure prints readable bytes. The "NULL" marker passes
        // through the same conversion on both sides.
        EXPECT_EQ(hex(encode(d)), hex(c.expected)) << c.what;
        // Frees the lists and values the case attached too, as appending hands them over to the
        // message.
        vrp_data_free(d);
    }
}

TEST(VrpCodecTest, MembersInOrderRoundTrip)
{
    vrp_data_t *d = vrp_data_create(VRP_CMD_CALL);
    d->status = 3;
    d->result = -7;
    // The top bit is set on purpose: the value is 2^63 + 6 = 9223372036854775814, which a signed
    // 64-bit conversion would turn negative. It is checked in the decoded field and in the log
    // text of both sides.
    d->function_mask = 0x8000000000000006ULL;
    vbuf_append(&d->filename, "f.pl");
    vbuf_append(&d->function_name, "before_send");
    vbuf_append(&d->plugin_arg, "arg");
    vbuf_append(&d->route, "r");
    vbuf_append(&d->route_data, "rd");
    d->error_code = 9;
    vbuf_append(&d->error_message, "e");
    vbuf_append(&d->tpdu, "0011");
    vrp_append_string(&d->dlrinfo, "destaddr", -1, "46", -1);
    vrp_append_string(&d->connector, "name", -1, "c1", -1);
    // Unlike the neighbouring members, which are lists, this one is a single map value. It stays
    // empty here and must still come back as a map and not as null.
    d->dbprofile = vrp_named_value_create_map("dbprofile", -1);
    vrp_append_string(&d->connectors, "x", -1, "1", -1);
    vrp_append_string(&d->groups, "g", -1, "2", -1);
    vrp_append_int(&d->args, "n", -1, -5);
    // Travels under the key "qe" and not under the field's name, and is read back into qe_server.
    vrp_append_string(&d->qe_server, "DESTADDR", -1, "1", -1);
    Bytes b = encode(d);
    // the keys in the order of the format
    size_t at = 0;
    // Each search starts after the previous hit, so a key that is out of order is not found. tstr
    // puts the length byte in front, which keeps "route" from matching inside "route_data" and
    // "connector" inside "connectors".
    for (const char *k : {"cmd", "status", "result", "function_mask", "filename",
                          "function_name", "plugin_arg", "route", "route_data", "error_code",
                          "error_message", "tpdu", "qe", "dlrinfo", "connector", "dbprofile",
                          "connectors", "groups", "args"}) {
        size_t p = b.find(tstr(k), at);
        ASSERT_NE(p, std::string::npos) << k;
        at = p + 1;
    }
    // Decoding gets the length explicitly, because the message contains zero bytes.
    vrp_data_t *r = vrp_deserialize((const unsigned char *)b.data(), b.size());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cmd, VRP_CMD_CALL);
    EXPECT_EQ(r->status, 3);
    EXPECT_EQ(r->result, -7);
    EXPECT_EQ(r->function_mask, 0x8000000000000006ULL);
    EXPECT_NE(logtext(r).find("\"function_mask\": 9223372036854775814, "), std::string::npos)
        << logtext(r);
    EXPECT_NE(logtext(d).find("\"function_mask\": 9223372036854775814, "), std::string::npos);
    EXPECT_EQ(r->error_code, 9);
    EXPECT_STREQ(r->tpdu.ptr, "0011");
    EXPECT_STREQ(r->route_data.ptr, "rd");
    ASSERT_NE(r->args, nullptr);
    EXPECT_EQ(vrp_named_value_get_int(vrp_named_value_find(r->args, "n"), 0), -5);
    EXPECT_STREQ(vrp_named_value_find(r->qe_server, "DESTADDR")->strvalue.ptr, "1");
    EXPECT_STREQ(vrp_named_value_find(r->connector, "name")->strvalue.ptr, "c1");
    ASSERT_NE(r->dbprofile, nullptr);
    EXPECT_EQ(r->dbprofile->valuetype, VRP_TYPE_MAP);
    vrp_data_free(r);
    vrp_data_free(d);
}

TEST(VrpCodecTest, DecodingRefusesWhatIsNoMap)
{
    // In turn: a plain integer, an empty array, a map cut off inside a key that announces three
    // bytes, a lone break byte, and no input at all.
    for (const Bytes &b : {bytes({0x01}), bytes({0x9f, 0xff}), bytes({0xbf, 0x63, 'c'}),
                           bytes({0xff}), Bytes("")}) {
        EXPECT_EQ(vrp_deserialize((const unsigned char *)b.data(), b.size()), nullptr)
            << hex(b);
    }
    // nesting far beyond any reply's: the deep part is NONE, the rest read
    Bytes deep = indef(tstr("args") + indef(tstr("d") + Bytes(200, '\x81') + bytes({0x01})) +
                       tstr("cmd") + bytes({0x05}));
    // The header 0x81 opens an array of one element, so 200 of them nest 200 deep. "cmd" comes
    // after that part, so reading it correctly shows that the decoder got past the whole nesting
    // and did not lose its place.
    vrp_data_t *n = vrp_deserialize((const unsigned char *)deep.data(), deep.size());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->cmd, VRP_CMD_CALL_RESP);
    int depth = 0;
    // Follows the first element down until a value is no longer an array, which is where the
    // decoder put NONE.
    for (auto *v = vrp_named_value_find(n->args, "d"); v && v->valuetype == VRP_TYPE_ARRAY;
         v = (vrp_named_value_t *)pbuf_getat(&v->values, 0))
        depth++;
    // The bounds are loose on purpose of the check: some real nesting must survive and the full
    // 200 levels must not, without fixing the exact limit.
    EXPECT_GT(depth, 10);
    EXPECT_LT(depth, 200);
    vrp_data_free(n);
    // a map with keys of other types: those members are skipped
    Bytes b = indef(bytes({0x01, 0x05}) + tstr("cmd") + bytes({0x04}) + bstr("status") +
                    bytes({0x01}));
    // The integer key 1 is skipped together with its value 5. "status" is spelled correctly but
    // written as a byte string, so it does not count as a key and status keeps its 0.
    vrp_data_t *d = vrp_deserialize((const unsigned char *)b.data(), b.size());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->cmd, VRP_CMD_CALL);
    EXPECT_EQ(d->status, 0);
    vrp_data_free(d);
}

// the largest block allocated while recording (0 without AddressSanitizer,
// whose hooks see each allocation)
std::atomic<bool> g_recording{false};
// Atomic because the hook runs on whichever thread allocates.
std::atomic<size_t> g_largest{0};

#ifdef __SANITIZE_ADDRESS__
// Keeps the maximum without a lock. When the exchange fails, seen is reloaded with the current
// value, so the loop ends either by storing size or once another thread has stored something at
// least as large. It must not allocate itself, as that would call the hook again.
void note_allocation(const volatile void *, size_t size)
{
    if (!g_recording)
        return;
    size_t seen = g_largest;
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
}
// Does nothing; it is there because the hooks are installed as a pair.
void note_free(const volatile void *) {}
#endif

size_t largest_allocation_decoding(const Bytes &b, vrp_data_t **out)
{
#ifdef __SANITIZE_ADDRESS__
    // both hooks or none
    static bool installed = __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free) != 0;
    // The static initializer installs the hooks once for the whole process, however many messages
    // are measured. The installer returns 0 when it fails, and without hooks the size limit would
    // hold for no reason.
    EXPECT_TRUE(installed);
#endif
    // Reset before recording starts, so a result covers one decode only. The recording window
    // holds nothing but the decode, which keeps the test's own allocations out, though other
    // threads would still be counted.
    g_largest = 0;
    g_recording = true;
    *out = vrp_deserialize((const unsigned char *)b.data(), b.size());
    g_recording = false;
    return g_largest;
}

// A definite count or length larger than the bytes left after it is
// refused before anything is allocated: the loader would make the whole
// array or map from its header. The same counts within the bytes read.
TEST(VrpCodecTest, CountsBeyondTheBytesAreRefusedBeforeAllocating)
{
    // Appended to a header it forms the count: after 0xba, 0x9a, 0x5a or 0x7a as the whole
    // four-byte field, and after 0x9b with four zero bytes as the low half of an eight-byte field.
    const Bytes big = bytes({0x01, 0x00, 0x00, 0x00}); // 2^24
    const struct {
        const char *what;
        // Two entries are less obvious. The map of 3 members has 5 bytes left including the
        // closing 0xff, so a limit of one byte per member would let it pass, while 3 keys and 3
        // values need at least 6. The count 2^63 has only the top bit set, which would look
        // negative in a signed comparison.
        Bytes message;
    } refused[] = {
        {"an array of 2^24 elements in 9 bytes", bytes({0x9b, 0, 0, 0, 0}) + big},
        {"a map of 2^24 members", bytes({0xba}) + big},
        {"an array in a member", indef(tstr("args") + indef(tstr("a") + bytes({0x9a}) + big))},
        {"a map in a member", indef(tstr("args") + indef(tstr("a") + bytes({0xba}) + big))},
        {"a map of 3 members in 5 bytes", indef(tstr("args") + bytes({0xa3, 0x61, 'a', 0x01, 0x61}))},
        {"a byte string beyond the end", indef(tstr("tpdu") + bytes({0x5a}) + big)},
        {"a text beyond the end", indef(tstr("route") + bytes({0x7a}) + big)},
        {"an array of 2^63 elements", indef(tstr("args") + indef(tstr("a") + bytes({0x9b, 0x80, 0, 0, 0, 0, 0, 0, 0})))},
    };
    for (const auto &c : refused) {
        vrp_data_t *d = nullptr;
        size_t largest = largest_allocation_decoding(c.message, &d);
        EXPECT_EQ(d, nullptr) << c.what;
        // Matters only when a message was decoded against expectation.
        vrp_data_free(d);
        // 2^24 elements would take at least 16 MiB even at one byte each, so 64 KiB tells a
        // refusal from an attempt while leaving room for small blocks. Without AddressSanitizer
        // the value is 0 and this check says nothing.
        EXPECT_LT(largest, 65536u) << c.what;
    }
    // the counts that the bytes hold
    Bytes fits = indef(tstr("cmd") + bytes({0x05}) + tstr("args") +
                       indef(tstr("a") + bytes({0x83, 0x01, 0x02, 0x03}) + tstr("m") +
                             bytes({0xa1, 0x61, 'k', 0x41, 'v'})) +
                       tstr("tpdu") + bytes({0x43}) + "xyz");
    vrp_data_t *d = nullptr;
    // The size is ignored here; the call serves to show that definite counts are accepted when the
    // bytes are there, such as 0x83 followed by three one-byte integers.
    largest_allocation_decoding(fits, &d);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->cmd, VRP_CMD_CALL_RESP);
    EXPECT_EQ(pbuf_size(&vrp_named_value_find(d->args, "a")->values), 3);
    EXPECT_STREQ(d->tpdu.ptr, "xyz");
    vrp_data_free(d);
}

// A command none of ours is read as a message without one (a DEBUG line
// says so); the known ones as they are.
TEST(VrpCodecTest, CommandsOutsideTheEnumerationReadAsNone)
{
    // Declared before the log service so that it is destroyed after it; the service writes its
    // files into this directory.
    zorvtest::TempDir dir;
    auto log = std::make_unique<zorvtest::LogService>(dir.path());
    // The line about an unknown command is written at DEBUG level and would be missing from the
    // file at a lower setting.
    xloglevel = XLOG_DEBUG;
    const struct {
        // 0x0d is 13, the last known command, and 0x0e the first value past it. The others are
        // 255, then 2^31, which no longer fits a signed 32-bit integer, and 0x20, which is -1.
        Bytes value;
        vrp_cmd_t cmd;
    } cases[] = {
        {bytes({0x0d}), VRP_CMD_CALL_DLL_FUNC_RESP}, {bytes({0x01}), VRP_CMD_ALIVE},
        {bytes({0x0e}), VRP_CMD_NOOP},               {bytes({0x18, 0xff}), VRP_CMD_NOOP},
        {bytes({0x1a, 0x80, 0, 0, 0}), VRP_CMD_NOOP}, {bytes({0x20}), VRP_CMD_NOOP},
    };
    for (const auto &c : cases) {
        // "status" follows the command to show that an unknown command does not stop the decoding
        // of later members.
        Bytes b = indef(tstr("cmd") + c.value + tstr("status") + bytes({0x02}));
        vrp_data_t *d = vrp_deserialize((const unsigned char *)b.data(), b.size());
        ASSERT_NE(d, nullptr) << hex(b);
        EXPECT_EQ((int)d->cmd, (int)c.cmd) << hex(b);
        EXPECT_EQ(d->status, 2) << hex(b);
        vrp_data_free(d);
    }
    // Must come before the file is read, or lines still waiting in the log server could be
    // missing.
    logserver_flush();
    std::string debug = zorvtest::read_file(log->path("debug"));
    EXPECT_NE(debug.find("vrp_deserialize: command 255 is none of ours, read as 0"), std::string::npos)
        << debug;
    // Four of the six cases are unknown commands, so the two known ones must not log this line.
    EXPECT_EQ(zorvtest::count_matching(debug, "is none of ours"), 4) << debug;
}

TEST(VrpCodecTest, NamedValueOperations)
{
    // Null text is refused even with a length given, and so are an empty text and one that starts
    // with a zero byte. Callers must therefore expect null from this function.
    EXPECT_EQ(vrp_named_value_create_string("k", nullptr, 3), nullptr);
    EXPECT_EQ(vrp_named_value_create_string("k", "", 0), nullptr);
    EXPECT_EQ(vrp_named_value_create_string("k", "\0x", 2), nullptr);
    vrp_named_value_t *s = vrp_named_value_create_string("k", "abc", -1);
    EXPECT_EQ(s->strvalue.len, 3u);
    vrp_named_value_free(s);
    // The double nearest to 2.345 lies slightly above it, so rounding to two decimals gives 2.35
    // and not 2.34.
    vrp_named_value_t *dec = vrp_named_value_create_decimal("q", 2.345);
    EXPECT_STREQ(dec->strvalue.ptr, "2.35");
    EXPECT_TRUE(vrp_named_value_match_key(dec, "q"));
    // The whole key is compared, so a shared beginning is no match.
    EXPECT_FALSE(vrp_named_value_match_key(dec, "qq"));
    vrp_named_value_free(dec);
    const struct {
        const char *text;
        // A string is read as the integer it starts with, and trailing text is ignored. Without a
        // digit the caller's default comes back, so 99 stands for "no number" here.
        int64_t expected;
    } ints[] = {{"12abc", 12}, {"-4", -4}, {"abc", 99}, {"+", 99}};
    for (const auto &c : ints) {
        vrp_named_value_t *v = vrp_named_value_create_string("", c.text, -1);
        EXPECT_EQ(vrp_named_value_get_int(v, 99), c.expected) << c.text;
        vrp_named_value_free(v);
    }
    vrp_named_value_t *m = vrp_named_value_create_map("m", -1);
    // A map has no integer reading, so the default is returned.
    EXPECT_EQ(vrp_named_value_get_int(m, 7), 7);
    pbuf_t *list = nullptr;
    vrp_append_list(&list, m); // empty: freed, not appended
    EXPECT_EQ(list, nullptr);
    // The empty string produces no value, and the list is not created either; it comes into being
    // with the first real member.
    vrp_append_string(&list, "a", -1, "", 0);
    EXPECT_EQ(list, nullptr);
    vrp_append_string(&list, "a", -1, "x", -1);
    vrp_append_string(&list, "a", -1, "y", -1);
    // Only the first member with the key is replaced: "x" becomes the integer 5, while "y" under
    // the same key stays a string.
    vrp_named_value_map_replace_int(list, "a", 5);
    EXPECT_EQ(((vrp_named_value_t *)pbuf_getat(list, 0))->valuetype, VRP_TYPE_INT64);
    EXPECT_EQ(((vrp_named_value_t *)pbuf_getat(list, 1))->valuetype, VRP_TYPE_STRING);
    pbuf_free(list);
}

TEST(VrpCodecTest, LogText)
{
    vrp_data_t *d = vrp_data_create(VRP_CMD_CALL);
    vbuf_append(&d->function_name, "be\"fore");
    vrp_append_string(&d->connector, "name", -1, "c1", -1);
    // The characters / @ : % make sure that masking replaces the whole password and does not stop
    // at a separator.
    vrp_append_string(&d->connector, "password", -1, "pa/s@:%", -1);
    vrp_named_value_t *db = vrp_named_value_create_map("dbprofile", -1);
    pbuf_append(&db->values, vrp_named_value_create_string("password", "db/p@:%", -1));
    pbuf_append(&db->values, vrp_named_value_create_string("host", "h", -1));
    d->dbprofile = db;
    vrp_append_string(&d->connectors, "c", -1, "v", -1);
    vrp_named_value_t *a = vrp_named_value_create_array("list", -1);
    pbuf_append(&a->values, vrp_named_value_create_int(nullptr, 1));
    pbuf_append(&a->values, vrp_named_value_create_string(nullptr, "t", -1));
    vrp_append_pair(&d->args, a);
    // Left out of the log text, although an empty map does go into the encoded bytes.
    vrp_append_pair(&d->args, vrp_named_value_create_map("nothing", -1));
    vrp_append_string(&d->qe_server, "DESTADDR", -1, "1", -1);
    // At level 5 the encoding side logs neither "connectors" nor "qe"; level 6 below adds
    // "connectors". Array elements have no key of their own and are logged under an empty one.
    encode(d, 5);
    EXPECT_EQ(logtext(d),
              "{ \"cmd\": 4, \"function_name\": \"be\\\"fore\", \"connector\": { \"name\": \"c1\", "
              "\"password\": \"***\" }, \"dbprofile\": { \"password\": \"***\", \"host\": \"h\" }, "
              "\"args\": { \"list\": [ \"\": 1, \"\": \"t\" ] } }");
    encode(d, 6);
    EXPECT_NE(logtext(d).find("\"connectors\": { \"c\": \"v\" }"), std::string::npos);
    size_t n = 0;
    unsigned char *buf = vrp_serialize(d, &n, 5);
    vrp_data_t *r = vrp_deserialize(buf, n);
    free(buf);
    // decoding logs scalars, qe, dlrinfo and args only; the wire keeps the
    // password
    EXPECT_EQ(logtext(r), "{ \"cmd\": 4, \"function_name\": \"be\\\"fore\", \"qe\": { \"DESTADDR\": "
                          "\"1\" }, \"args\": { \"list\": [ \"\": 1, \"\": \"t\" ] } }");
    // The masking touches the log text only; the receiver needs the real password.
    EXPECT_STREQ(vrp_named_value_find(r->connector, "password")->strvalue.ptr, "pa/s@:%");
    vrp_data_free(r);
    vrp_data_free(d);
    vrp_data_t *empty = vrp_data_create(VRP_CMD_NOOP);
    encode(empty);
    EXPECT_EQ(logtext(empty), "{ }");
    vrp_data_free(empty);
}

class VrpQeTest : public ::testing::Test {
protected:
    // Runs before every test of this class, as these tests build queue entries out of registered
    // options.
    void SetUp() override { zorvtest::register_lists_and_options(); }
};

TEST_F(VrpQeTest, EntryOptionsAsQeMember)
{
    QE *qe = qe_create();
    // The options are added in mixed order to show the grouping: both SMPPOPTION values end up in
    // one array, although other options lie between them, and the password, added last, is written
    // ahead of the array options.
    qe_option_add(qe, QAP_OPTION_DESTADDR, "4612345");
    qe_option_add(qe, QAP_OPTION_SMPPOPTION, "a");
    qe_option_add(qe, QAP_OPTION_EXTRA_DESTADDR, "4699");
    qe_option_addint(qe, QAP_OPTION_PART_ID, 2);
    qe_option_add(qe, QAP_OPTION_SMPPOPTION, "b");
    qe_option_add_custom(qe, "xy", 2, "v", 1);
    qe_option_add(qe, QAP_OPTION_PASSWORD, "s3cr/t@:%");
    vrp_data_t *d = vrp_data_create(VRP_CMD_CALL);
    d->qe_client = qe;
    Bytes b = encode(d);
    ASSERT_NE(b, "NULL");
    EXPECT_NE(b.find(tstr("DESTADDR") + tstr("4612345")), std::string::npos) << hex(b);
    // The custom option is one text of four bytes: the name length 2, the name "xy" and the value
    // "v". The three 0xff close its array, the "qe" map and the message, which also proves that
    // this option comes last.
    Bytes custom = bytes({0x9f, 0x64, 0x02, 'x', 'y', 'v', 0xff, 0xff, 0xff});
    // The subtraction in the next check is unsigned and would wrap around for a shorter message.
    ASSERT_GT(b.size(), custom.size());
    EXPECT_EQ(hex(b.substr(b.size() - custom.size())), hex(custom));
    // MSGCLASS 1 and CHARCODE 0 appear although the entry has neither option set. The literal
    // "\x6e" stands apart from the name because the E after it would otherwise be read as another
    // hex digit.
    EXPECT_NE(b.find(tstr("MSGCLASS") + bytes({0x01}) + tstr("CHARCODE") + bytes({0x00}) +
                     tstr("SMPPOPTION") + bytes({0x9f}) + tstr("a") + tstr("b") +
                     bytes({0xff}) + "\x6e" "EXTRA_DESTADDR" + bytes({0x9f}) + tstr("4699") +
                     bytes({0xff}) + tstr("PART_ID") + bytes({0x9f, 0x02, 0xff}) +
                     tstr("CUSTOM_OPTION") + bytes({0x9f})),
              std::string::npos)
        << hex(b);
    std::string log = logtext(d);
    EXPECT_NE(log.find("\"qe\": { "), std::string::npos) << log;
    EXPECT_NE(log.find("\"DESTADDR\": \"4612345\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"MSGCLASS\": 1, \"CHARCODE\": 0, \"SMPPOPTION\": [ \"a\", \"b\" ], "
                       "\"EXTRA_DESTADDR\": [ \"4699\" ], \"PART_ID\": [ 2 ]"),
              std::string::npos)
        << log;
    // The password is absent from the log text, while the next check finds it unchanged in the
    // message.
    EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
    EXPECT_NE(b.find("s3cr/t@:%"), std::string::npos);
    // set class and coding are written once, after the other options
    qe_option_addint(qe, QAP_OPTION_MSGCLASS, 3);
    qe_option_addint(qe, QAP_OPTION_CHARCODE, 2);
    b = encode(d);
    EXPECT_NE(b.find(tstr("MSGCLASS") + bytes({0x03}) + tstr("CHARCODE") + bytes({0x02})),
              std::string::npos);
    // The first and the last occurrence are the same, so the option set on the entry takes the
    // place of the default and is not written next to it.
    EXPECT_EQ(b.find(tstr("MSGCLASS")), b.rfind(tstr("MSGCLASS")));
    // python3-cbor2 reads our map whole
    int status = -1;
    std::string out = python("import sys, cbor2\n"
                             "m = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
                             "q = m['qe']\n"
                             "print(q['DESTADDR'], q['MSGCLASS'], q['CHARCODE'], q['SMPPOPTION'],"
                             " q['EXTRA_DESTADDR'], q['PART_ID'], list(q)[-4:])\n",
                             hex(b), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "4612345 3 2 ['a', 'b'] ['4699'] [2] ['SMPPOPTION', 'EXTRA_DESTADDR', "
                   "'PART_ID', 'CUSTOM_OPTION']\n");
    vrp_data_free(d);
    // The message only borrows the entry through qe_client, so the entry is freed separately,
    // after the message.
    qe_free(qe);
}

// Top-level text members go as text strings when they are UTF-8 and as
// byte strings when not, so that the loader (ours, python3-cbor2) takes
// the message; both read back byte for byte. Entry options keep their
// text strings, whatever their bytes.
TEST_F(VrpQeTest, TextMembersThatAreNotUtf8GoAsByteStrings)
{
    // é is the single byte 0xe9 in latin and the pair 0xc3 0xa9 in utf8. The rest look like UTF-8
    // but are not valid: a slash spread over two bytes, the surrogate U+D800, and U+110000, one
    // past the last code point. The table below adds U+10FFFF, which is still valid, and a
    // sequence cut off after its first byte.
    const std::string latin = "caf\xe9", utf8 = "caf\xc3\xa9", overlong = "\xc0\xaf",
                      surrogate = "\xed\xa0\x80", beyond = "\xf4\x90\x80\x80";
    const struct {
        std::string text;
        bool as_text;
    } cases[] = {{utf8, true}, {"plain", true}, {"\xf4\x8f\xbf\xbf", true}, {latin, false},
                 {overlong, false}, {surrogate, false}, {beyond, false}, {"ab\xc3", false}};
    for (const auto &c : cases) {
        vrp_data_t *d = vrp_data_create(VRP_CMD_CALL);
        vbuf_append(&d->error_message, c.text.c_str());
        Bytes b = encode(d);
        // The header is built here since its type depends on the case: 0x60 for text, 0x40 for
        // bytes, plus the length, which stays below 24 in each case.
        Bytes member = Bytes(1, (char)((c.as_text ? 0x60 : 0x40) + c.text.size())) + c.text;
        EXPECT_NE(b.find(tstr("error_message") + member), std::string::npos) << hex(b);
        vrp_data_t *r = vrp_deserialize((const unsigned char *)b.data(), b.size());
        ASSERT_NE(r, nullptr) << hex(b);
        EXPECT_EQ(std::string(r->error_message.ptr, r->error_message.len), c.text) << hex(b);
        vrp_data_free(r);
        vrp_data_free(d);
    }
    vrp_data_t *m = vrp_data_create(VRP_CMD_CALL);
    vbuf_append(&m->error_message, latin.c_str());
    int status = -1;
    std::string out = python("import sys, cbor2\n"
                             "print(cbor2.loads(bytes.fromhex(sys.argv[1]))['error_message'])\n",
                             hex(encode(m)), &status);
    EXPECT_EQ(status, 0) << out;
    // The b prefix in Python's output shows that the value arrived as bytes and not as text.
    EXPECT_EQ(out, "b'caf\\xe9'\n");
    vrp_data_free(m);
    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_DESTADDR, latin.c_str());
    vrp_data_t *d = vrp_data_create(VRP_CMD_CALL);
    d->qe_client = qe;
    // tstr expects the text header 0x64 in front of bytes that are not valid UTF-8, so this
    // differs from the top-level members on purpose.
    EXPECT_NE(encode(d).find(tstr("DESTADDR") + tstr(latin)), std::string::npos);
    vrp_data_free(d);
    qe_free(qe);
}

TEST(VrpCodecTest, CrossCheckWithPythonCbor2)
{
    // ours, read by python3-cbor2
    vrp_data_t *d = vrp_data_create(VRP_CMD_CALL_DLL_FUNC);
    d->result = -1;
    d->function_mask = 6;
    vbuf_append(&d->function_name, "driver_init");
    vrp_append_int(&d->args, "big", -1, 0x100000000LL);
    vrp_append_int(&d->args, "neg", -1, -300);
    // Valid UTF-8 for é, then a t, then a stray 0xe9. Strings inside lists are byte strings
    // whatever they contain, so Python shows them with the b prefix.
    vrp_append_string(&d->args, "s", -1, "\xc3\xa9t\xe9", -1);
    vrp_named_value_t *a = vrp_named_value_create_array("arr", -1);
    pbuf_append(&a->values, vrp_named_value_create_int(nullptr, 24));
    vrp_append_pair(&d->args, a);
    Bytes b = encode(d);
    int status = -1;
    std::string out = python("import sys, cbor2\n"
                             "print(cbor2.loads(bytes.fromhex(sys.argv[1])))\n",
                             hex(b), &status);
    EXPECT_EQ(status, 0) << out;
    // Python prints a dict in insertion order, so this comparison checks the order of the keys as
    // well as their values.
    EXPECT_EQ(out, "{'cmd': 12, 'result': -1, 'function_mask': 6, 'function_name': "
                   "'driver_init', 'args': {'big': 4294967296, 'neg': -300, 's': "
                   "b'\\xc3\\xa9t\\xe9', 'arr': [24]}}\n");
    vrp_data_free(d);

    // python3-cbor2's, read by ours
    out = python("import cbor2\n"
                 "print(cbor2.dumps({'cmd': 5, 'CMD': 9, 'route': 12, 'result': -3,"
                 " 'error_message': 'oops', 'status': 'x',"
                 " 'args': {'f': 1.5, 'n': 7, 's': 'text', 'b': b'\\x00\\x01',"
                 " 'deep': {'l': [1, 'two']}, 'u': None}}).hex())\n",
                 "", &status);
    // An assertion and not an expectation, because the output is decoded next and an error message
    // is no hex.
    ASSERT_EQ(status, 0) << out;
    // Cuts off the newline that print adds, leaving only the hex digits.
    Bytes in = unhex(out.substr(0, out.find('\n')));
    vrp_data_t *r = vrp_deserialize((const unsigned char *)in.data(), in.size());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cmd, VRP_CMD_CALL_RESP); // "CMD" ignored
    EXPECT_EQ(r->result, -3);
    EXPECT_EQ(r->status, 0);              // a text where a number belongs: absent
    EXPECT_EQ(r->route.len, 0u);          // a number where a text belongs: absent
    EXPECT_STREQ(r->error_message.ptr, "oops");
    ASSERT_NE(r->args, nullptr);
    // A float and a null have no type of their own here and read as NONE, yet they keep their
    // places in the list, so the members can be checked by position.
    const struct {
        const char *key;
        vrp_type_t type;
    } members[] = {{"f", VRP_TYPE_NONE},  {"n", VRP_TYPE_INT64}, {"s", VRP_TYPE_STRING},
                   {"b", VRP_TYPE_STRING}, {"deep", VRP_TYPE_MAP}, {"u", VRP_TYPE_NONE}};
    ASSERT_EQ(pbuf_size(r->args), 6);
    for (int i = 0; i < 6; i++) {
        auto *v = (vrp_named_value_t *)pbuf_getat(r->args, i);
        EXPECT_TRUE(vrp_named_value_match_key(v, members[i].key)) << i;
        EXPECT_EQ(v->valuetype, members[i].type) << members[i].key;
    }
    EXPECT_EQ(vrp_named_value_find(r->args, "b")->strvalue.len, 2u);
    vrp_named_value_t *deep = vrp_named_value_find(r->args, "deep");
    auto *l = (vrp_named_value_t *)pbuf_getat(&deep->values, 0);
    ASSERT_EQ(l->valuetype, VRP_TYPE_ARRAY);
    EXPECT_EQ(vrp_named_value_get_int((vrp_named_value_t *)pbuf_getat(&l->values, 0), 0), 1);
    EXPECT_STREQ(((vrp_named_value_t *)pbuf_getat(&l->values, 1))->strvalue.ptr, "two");
    // Left out of the log are the two NONE members and "b", whose value starts with a zero byte,
    // although both of its bytes are stored.
    EXPECT_EQ(logtext(r), "{ \"cmd\": 5, \"result\": -3, \"error_message\": \"oops\", \"args\": "
                          "{ \"n\": 7, \"s\": \"text\", \"deep\": { \"l\": [ \"\": 1, \"\": "
                          "\"two\" ] } } }");
    vrp_data_free(r);
}

TEST(VrpCodecTest, SendOverPairSocket)
{
    nng_socket a, b;
    ASSERT_EQ(nng_pair0_open(&a), 0);
    ASSERT_EQ(nng_pair0_open(&b), 0);
    // An abstract socket name leaves no file behind, and the process id keeps test runs at the
    // same time apart.
    std::string url = "abstract://zorv-vrp-test-" + std::to_string(getpid());
    // Listening comes first, since dialing without flags connects at once and fails when nobody
    // listens.
    ASSERT_EQ(nng_listen(a, url.c_str(), nullptr, 0), 0);
    ASSERT_EQ(nng_dial(b, url.c_str(), nullptr, 0), 0);
    // The time limits turn a lost message into a failed test instead of one that hangs.
    nng_socket_set_ms(b, NNG_OPT_RECVTIMEO, 5000);
    nng_socket_set_ms(a, NNG_OPT_SENDTIMEO, 5000);
    vrp_data_t *d = vrp_data_create(VRP_CMD_HELLO_WORLD);
    vbuf_append(&d->plugin_arg, "hello");
    vrp_send(a, d, 5);
    nng_msg *msg = nullptr;
    ASSERT_EQ(nng_recvmsg(b, &msg, 0), 0);
    // Decoded before the nng message is freed, while the text is compared afterwards, so the
    // decoded message must hold its own copies and not point into the body.
    vrp_data_t *r = vrp_deserialize((const unsigned char *)nng_msg_body(msg), nng_msg_len(msg));
    nng_msg_free(msg);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cmd, VRP_CMD_HELLO_WORLD);
    EXPECT_STREQ(r->plugin_arg.ptr, "hello");
    vrp_data_free(r);
    // a message that cannot be encoded is not sent
    vrp_append_pair(&d->args, vrp_named_value_create());
    // The same message is sent again with a NONE value added, which shows that sending leaves it
    // with the caller.
    vrp_send(a, d, 5);
    // Here the timeout is the expected result and is waited for in full, so it is kept short. The
    // first exchange has already shown that the connection works.
    nng_socket_set_ms(b, NNG_OPT_RECVTIMEO, 200);
    EXPECT_EQ(nng_recvmsg(b, &msg, 0), NNG_ETIMEDOUT);
    vrp_data_free(d);
    nng_close(b);
    nng_close(a);
}

} // namespace
