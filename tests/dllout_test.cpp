// zorv-real: dllout
// zorv-wrap: connector_isconnected connector_handle_message
// The library-driven connector's dialog in-process, with a driver table of
// the test's own functions (the instance counts as connected, received
// messages are taken by the test); then the connector and the HTTP
// transport of driver libraries in the built daemon: OUTGOING DLL connectors whose driver (a copy of
// tests/support/drivers/drv_dll.c each) talks to a stub in Debian's
// python3 http.server that records every request; messages come in by
// /bin/send and by a Parlay X notification on an INCOMING HTTP connector.
//
// One daemon serves every table of the suite.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "connector.h"
#include "dllout.h"
#include "gateway.h"
#include "memory.h"
#include "message.h"
#include "util.h"
#include "vbuf.h"
#include "vrp.h"
#include "logtest.h"
#include "testutil.h"

using zorvtest::Gateway;
using zorvtest::TempDir;

// ==== the dialog in-process ====================================================================

namespace {

// What the test's driver did, in order: "e1"/"e0" the encoder with first
// 1/0 (and the flags it saw), "w" a write, "r" a read, "s" the status
// function with the status handed to it.
struct Script {
    std::vector<int> statuses; // the encoder's answers, in order (then 0)
    size_t next = 0;
    int read_status = 0;
    int read_forceclose = 0;
    bool release_hold = false;     // the decoder clears the hold bit
    bool return_message = false;   // the decoder returns a received message
    std::vector<std::string> calls;
    std::vector<int> flags_seen;   // arg->flags at each encoder call
    std::vector<int> read_flags;   // arg->flags at each read
    std::string status_id;         // the id the status function saw
};
Script g_script;
std::vector<std::string> g_received;

int test_encoder(connectorchild_t *, dll_encoder_arg_t *arg)
{
    g_script.calls.push_back(arg->first ? "e1" : "e0");
    g_script.flags_seen.push_back(arg->flags);
    if (!arg->first) {
        if (g_script.release_hold)
            arg->flags &= ~DLL_ARG_HOLD;
        if (g_script.return_message) {
            message_t *m = message_create();
            vbuf_append(&m->message, "inbound");
            pbuf_append(arg->messages, m);
        }
    }
    int st = g_script.next < g_script.statuses.size() ? g_script.statuses[g_script.next] : 0;
    g_script.next++;
    return st;
}
int test_write(connectorchild_t *, dll_encoder_arg_t *)
{
    g_script.calls.push_back("w");
    return 0;
}
int test_read(connectorchild_t *, dll_encoder_arg_t *arg)
{
    g_script.calls.push_back("r");
    g_script.read_flags.push_back(arg->flags);
    arg->forceclose = g_script.read_forceclose;
    return g_script.read_status;
}
std::atomic<int> g_inits{0}, g_frees{0};
int test_init(connectorchild_t *)
{
    g_inits++;
    return 0;
}
int test_free(connectorchild_t *)
{
    g_frees++;
    return 0;
}
int test_status(connectorchild_t *, dll_encoder_arg_t *arg)
{
    g_script.calls.push_back("s" + std::to_string(arg->error));
    g_script.status_id = arg->message && arg->message->id ? arg->message->id : "";
    return 0;
}

} // namespace

// External-process drivers come with the plugin host, which this test's
// in-process part does not link: none of its connectors binds one (the
// daemon below has the real ones).
extern "C" int dll_vrp_open(connector_t *, const char *, const char *)
{
    return 0;
}
extern "C" int dll_vrp_call(connectorchild_t *, int, dll_encoder_arg_t *)
{
    return -1;
}

extern "C" int __wrap_connector_isconnected(connectorchild_t *)
{
    return 1;
}
extern "C" int __wrap_connector_handle_message(connectorchild_t *, message_t *m, qeid_t *id)
{
    g_received.push_back(vbuf_notnull(&m->message));
    snprintf(id->s, sizeof id->s, "%s", "in-7");
    return 0;
}

namespace {

class DllDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvtest::register_lists_and_options();
        connector_init();
        c_ = connector_create("DRV");
        c_->protocol = PROTOCOL_DLL;
        c_->type = CONNECTOR_TYPE_OUTGOING;
        connector_add(c_);
        connconf_t *d = connector_conf_begin(c_);
        d->instances = 1;
        d->protodriver = (protodriver_t *)zorv_calloc(1, sizeof *d->protodriver);
        protodriver_t *pd = d->protodriver;
        pd->flags = DLL_FLAG_OWN_TRANSPORT;
        pd->encodemessage = test_encoder;
        pd->write2 = test_write;
        pd->read2 = test_read;
        pd->setmessagestatus2 = test_status;
        pd->init = test_init;
        pd->func_free = test_free;
        pd->funcexists[DLL_FUNCNO_ENCODE_MESSAGE] = 1;
        pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2] = 1;
        pd->funcexists[DLL_FUNCNO_TRANSPORT_READ2] = 1;
        // as an external driver's mask may offer it
        pd->funcexists[DLL_FUNCNO_SET_MESSAGE_STATUS2] = 1;
        table_ = *pd;
        connector_conf_publish(c_);
        cc_ = connectorchild_create(c_, 0);
        ct_ = connectorthread_create(cc_, 0x2);
        g_script = Script();
        g_received.clear();
    }
    void TearDown() override
    {
        connectorthread_free(ct_);
        connectorchild_destroy(cc_);
        zorvtest::release_connectors();
    }
    protodriver_t table_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

std::string joined(const std::vector<std::string> &v)
{
    std::string o;
    for (const std::string &s : v)
        o += (o.empty() ? "" : " ") + s;
    return o;
}

// The encoder's answers drive the exchanges: 0 ends at once with no I/O,
// each 1 gives one write and one read and a decoding call with first 0; a
// read failure ends the dialog with 2 and a close request.
TEST_F(DllDialogTest, EncoderStatusesDriveTheExchanges)
{
    struct Case {
        const char *name;
        std::vector<int> statuses;
        int read_status, read_forceclose;
        const char *calls;
        int status, forceclose;
    };
    const Case cases[] = {
        {"done at once", {0}, 0, 0, "e1", 0, 0},
        {"one exchange", {1, 0}, 0, 0, "e1 w r e0", 0, 0},
        {"two exchanges", {1, 1, 0}, 0, 0, "e1 w r e0 w r e0", 0, 0},
        {"failure of the decoder", {1, 2}, 0, 0, "e1 w r e0", 2, 0},
        {"close asked by the read", {1, 0}, 0, 1, "e1 w r e0", 0, 1},
        {"read failure", {1, 0}, 2, 0, "e1 w r", 2, 1},
        {"other value", {1, 7}, 0, 0, "e1 w r e0", 7, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_script = Script();
        g_script.statuses = c.statuses;
        g_script.read_status = c.read_status;
        g_script.read_forceclose = c.read_forceclose;
        dll_encoder_arg_t *arg = dll_encoder_arg_create();
        arg->ct = ct_;
        int forceclose = -1, error = -1;
        EXPECT_EQ(dll_dialog(ct_, DLL_FUNCNO_ENCODE_MESSAGE, arg, &forceclose, &error), c.status);
        EXPECT_EQ(joined(g_script.calls), c.calls);
        EXPECT_EQ(forceclose, c.forceclose);
        EXPECT_EQ(error, 0);
        dll_encoder_arg_free(arg);
    }
    // a function the driver lacks is not called
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    arg->ct = ct_;
    g_script = Script();
    EXPECT_EQ(dll_dialog(ct_, DLL_FUNCNO_ENCODE_LOGIN, arg, nullptr, nullptr), 0);
    EXPECT_EQ(dll_call_func(cc_, DLL_FUNCNO_ENCODE_POLL, arg, 1), 0);
    EXPECT_TRUE(g_script.calls.empty());
    dll_encoder_arg_free(arg);
}

// A held connector starts every dialog with flag 2; a driver that clears
// it releases the connector after the cycle. DLL_IGNORE_TRANSPORT_STATUS
// gives flag 4 to the first call and to every read.
TEST_F(DllDialogTest, HoldAndIgnoreFlags)
{
    connector_hold(cc_, c_, 1);
    connector_setflags(c_, 2, CONN_F3_DLL_IGNORE_TRANSPORT_STATUS);
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    arg->ct = ct_;
    g_script.statuses = {1, 0};
    EXPECT_EQ(dll_dialog(ct_, DLL_FUNCNO_ENCODE_MESSAGE, arg, nullptr, nullptr), 0);
    ASSERT_EQ(g_script.flags_seen.size(), 2u);
    EXPECT_EQ(g_script.flags_seen[0], DLL_ARG_HOLD | DLL_ARG_IGNORE_STATUS);
    ASSERT_EQ(g_script.read_flags.size(), 1u);
    EXPECT_TRUE(g_script.read_flags[0] & DLL_ARG_IGNORE_STATUS);
    // the driver kept the bit: still held
    EXPECT_TRUE(connector_getflags(c_, 0) & CONN_F_HOLD);

    g_script = Script();
    g_script.statuses = {1, 0};
    g_script.release_hold = true;
    EXPECT_EQ(dll_dialog(ct_, DLL_FUNCNO_ENCODE_MESSAGE, arg, nullptr, nullptr), 0);
    EXPECT_EQ(g_script.flags_seen[0] & DLL_ARG_HOLD, DLL_ARG_HOLD);
    EXPECT_FALSE(connector_getflags(c_, 0) & CONN_F_HOLD);
    // released: the next dialog starts without the bit
    g_script = Script();
    EXPECT_EQ(dll_dialog(ct_, DLL_FUNCNO_ENCODE_MESSAGE, arg, nullptr, nullptr), 0);
    EXPECT_EQ(g_script.flags_seen[0] & DLL_ARG_HOLD, 0);
    dll_encoder_arg_free(arg);
}

// A message the decoder returns is handed to the connector, and function
// 32 is told its status with the message, which carries the new entry's id.
TEST_F(DllDialogTest, ReturnedMessageIsTakenAndItsStatusReported)
{
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    arg->ct = ct_;
    g_script.statuses = {1, 0};
    g_script.return_message = true;
    EXPECT_EQ(dll_dialog(ct_, DLL_FUNCNO_ENCODE_MESSAGE, arg, nullptr, nullptr), 0);
    EXPECT_EQ(joined(g_script.calls), "e1 w r e0 s0");
    EXPECT_EQ(g_script.status_id, "in-7");
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0], "inbound");
    EXPECT_EQ(arg->message, nullptr);
    EXPECT_EQ(pbuf_size(arg->messages), 0);
    dll_encoder_arg_free(arg);
}

// The driver session of an instance is started anew in the pause of the
// first pass more than 300 + instance seconds after its start: the program
// clock stepped past that restarts it (free, then init) once; the instance
// ends its driver when it ends.
TEST_F(DllDialogTest, DriverRestartsAfterItsSpan)
{
    g_inits = 0;
    g_frees = 0;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        dll_serve(ct_);
        done = true;
    });
    EXPECT_TRUE(zorvtest::eventually([] { return g_inits.load() == 1; }));
    sleep(1);
    EXPECT_EQ(g_inits.load(), 1); // no restart within the span
    set_time_offset(300 + 1 + 5);
    EXPECT_TRUE(zorvtest::eventually([] { return g_inits.load() == 2; }));
    EXPECT_EQ(g_frees.load(), 1);
    set_time_offset(0);
    // no instance is wanted any more: the worker ends, and its driver with it
    connconf_t *d = connector_conf_begin(c_);
    d->instances = 0;
    // the library stays bound, as a refresh binds it again
    if (!d->protodriver)
        d->protodriver = (protodriver_t *)zorv_calloc(1, sizeof *d->protodriver);
    *d->protodriver = table_;
    connector_conf_publish(c_);
    bool ended = zorvtest::eventually([&] { return done.load(); }, std::chrono::seconds(30));
    EXPECT_TRUE(ended);
    if (!ended)
        std::abort(); // a worker that does not end would run on the fixture's freed state
    worker.join();
    EXPECT_EQ(g_frees.load(), 2);
}

// The argument block: made empty, and init empties the buffers and the
// HTTP details but keeps what the dialog carries.
TEST(DllEncoderArg, CreateInitFree)
{
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    ASSERT_NE(arg->vbuf, nullptr);
    ASSERT_NE(arg->httpdata, nullptr);
    EXPECT_EQ(arg->httpdata->contenttype, -1);
    EXPECT_EQ(arg->errortext, nullptr);
    vbuf_append(arg->vbuf, "x");
    vbuf_append(arg->outbuf, "x");
    vbuf_append(arg->receipt, "x");
    vbuf_append(arg->httpdata->urldata, "x");
    vbuf_append(arg->httpdata->headers, "x");
    arg->httpdata->protocol = 10;
    arg->httpdata->contenttype = 7;
    arg->smscop = 3;
    arg->errortext = vbuf_createbuf("e");
    arg->username = xstrdup("u");
    pbuf_append(arg->dlrs, message_create());
    dll_encoder_arg_init(arg);
    EXPECT_EQ(arg->vbuf->len + arg->outbuf->len + arg->receipt->len, 0u);
    EXPECT_EQ(arg->httpdata->urldata->len + arg->httpdata->headers->len, 0u);
    EXPECT_EQ(arg->httpdata->protocol, 0);
    EXPECT_EQ(arg->httpdata->contenttype, -1);
    EXPECT_EQ(arg->smscop, 3);
    // the rest goes with the block (the sanitizer finds what would leak)
    dll_encoder_arg_free(arg);
    dll_encoder_arg_free(nullptr);
}

} // namespace

// ==== the daemon ==============================================================================

namespace {

int test_key(int n)
{
    return 0x5e000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

// One line per request: method, path, the Content-Type ("-" none), the
// Cookie header ("-" none), the HTTP version, the X-Test header ("-" none)
// and the body, separated by tabs. Paths choose
// the answer: /s500 a 500 with a receipt, /s302 a redirect, /s204 nothing,
// /slow no answer within the driver's time, /close a receipt and a
// request to close; any other an "id=R<n>" receipt
// with a cookie. A poll ("poll=1" in the body or the query) is answered
// with a report for each receipt of its path not yet reported, and on
// /form once with a received message.
const char *const kStub = R"(
import sys, time, itertools, threading, http.server, urllib.parse
ids = itertools.count(1)
lock = threading.Lock()
issued, reported, mo_sent = {}, set(), [False]
log = open(sys.argv[2], "a", buffering=1)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, status, body=b"", cookie=None):
        self.send_response(status)
        if cookie:
            self.send_header("Set-Cookie", cookie)
        if status == 302:
            self.send_header("Location", "/elsewhere")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def handle_one(self, body):
        u = urllib.parse.urlparse(self.path)
        with lock:
            log.write("\t".join([self.command, self.path, self.headers.get("Content-Type", "-"),
                                 self.headers.get("Cookie", "-"), self.request_version,
                                 self.headers.get("X-Test", "-"), body]) + "\n")
        if "poll=1" in body or "poll=1" in u.query:
            lines = []
            with lock:
                for r in issued.get(u.path, []):
                    if r not in reported:
                        reported.add(r)
                        lines.append("dlr %s 2" % r)
                if u.path == "/form" and not mo_sent[0]:
                    mo_sent[0] = True
                    lines.append("mo 4917555 4901777 hello-mo")
            return self.answer(200, ("\n".join(lines) + "\n").encode())
        if u.path == "/s500":
            return self.answer(500, b"id=E500")
        if u.path == "/s302":
            return self.answer(302)
        if u.path == "/s204":
            return self.answer(204)
        if u.path == "/slow":
            time.sleep(6)
            return self.answer(200, b"id=late")
        if u.path == "/close":
            return self.answer(200, b"id=C1 close")
        r = "R%d" % next(ids)
        with lock:
            issued.setdefault(u.path, []).append(r)
        self.answer(200, ("id=" + r).encode(), cookie="s=" + r + "; Path=/")
    def do_GET(self):
        self.handle_one("")
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.handle_one(self.rfile.read(n).decode())
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.daemon_threads = True
s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
print("ready", flush=True)
s.serve_forever()
)";

struct Request {
    std::string method, path, contenttype, cookie, version, xtest, body;
};

// The DLL connectors: name, route prefix, address path, driver
// configuration and further keys.
struct Dll {
    const char *name, *prefix, *path, *config, *keys;
};
const Dll kDlls[] = {
    // form posts, no event lines, polls every 2 s, reports taken
    {"FORM", "4901", "/form", "flags=4", "DEFAULT_SMSCOP=3\nPOLLRECEIVE=2\nALLOW_INJECT_DLR=1\n"},
    // GET after an existing query; a second exchange per entry
    {"GETQ", "4902", "/get?k=v&", "again", "DEFAULT_SMSCOP=1\n"},
    // logs in with an exchange; a raw POST; polls, but reports are not taken
    {"RAW", "4903", "/raw", "login", "DEFAULT_SMSCOP=2\nPOLLRECEIVE=2\n"},
    // completes without an exchange
    {"ZERO", "4904", "/zero", "zero", ""},
    // a 500 that the driver still decodes
    {"IGN", "4905", "/s500", "", "DEFAULT_SMSCOP=3\nDLL_IGNORE_TRANSPORT_STATUS=1\n"},
    // a 500 that fails the send
    {"FAIL", "4906", "/s500", "", "DEFAULT_SMSCOP=3\n"},
    // replies that are not 2xx or do not come
    {"R302", "4907", "/s302", "", "DEFAULT_SMSCOP=3\n"},
    {"R204", "4908", "/s204", "", "DEFAULT_SMSCOP=3\n"},
    {"SLOW", "4909", "/slow", "timeout=1", "DEFAULT_SMSCOP=3\n"},
    // an exchange with nothing to write: no request, so no answer either
    {"EMPTY", "4910", "/empty", "empty timeout=1", "DEFAULT_SMSCOP=3\n"},
    // HTTP details with the block
    {"DET", "4912", "/det", "details", "DEFAULT_SMSCOP=3\n"},
    // a login refused by the driver itself
    {"LOGX", "4913", "/logx", "badlogin", "DEFAULT_SMSCOP=3\n"},
    // the decoder asks to close after a good answer
    {"CLOSE", "4911", "/close", "", "DEFAULT_SMSCOP=3\n"},
    // what the entry says of its parts goes with the message
    {"PARTS", "4914", "/parts", "parts", "DEFAULT_SMSCOP=3\n"},
    // sent entries not unpacked (8) and only counted (2): the driver
    // settles them, here as failed
    {"COUNT", "4915", "/count", "flags=10 parts settle=77", "DEFAULT_SMSCOP=3\n"},
};

// The external-process driver's connector: its server is the test server,
// whose case file is the connector's LIBRARY; it offers the login (27) and
// the message encoder (28) only, so the HTTP transport carries its blocks.
const char kScriptPassword[] = "pl-s3cret";
const char kScriptDest[] = "4920000001";

// the case file's line of one scripted reply
std::string reply_line(vrp_data_t *d)
{
    size_t n = 0;
    unsigned char *buf = vrp_serialize(d, &n, 5);
    static const char digits[] = "0123456789abcdef";
    std::string line = "reply ";
    for (size_t i = 0; i < n; i++) {
        line.push_back(digits[buf[i] >> 4]);
        line.push_back(digits[buf[i] & 15]);
    }
    free(buf);
    vrp_data_free(d);
    return line + "\n";
}

std::string script_case()
{
    vrp_data_t *login = vrp_data_create(VRP_CMD_CALL_DLL_FUNC_RESP);
    // the encoder's first call: a form post of this block
    vrp_data_t *encode = vrp_data_create(VRP_CMD_CALL_DLL_FUNC_RESP);
    encode->result = 1;
    vrp_append_string(&encode->args, "data", -1,
                      (std::string("to=") + kScriptDest + "&text=pl").c_str(), -1);
    vrp_append_int(&encode->args, "smscop", -1, 3);
    // its second: done, with the receipt as a script prints a line
    vrp_data_t *decode = vrp_data_create(VRP_CMD_CALL_DLL_FUNC_RESP);
    vrp_append_string(&decode->args, "receipt", -1, "VRPID-1\r\n", -1);
    return "mask " + std::to_string((1 << 27) | (1 << 28)) + "\n" + reply_line(login) +
           reply_line(encode) + reply_line(decode);
}

// The external-process URL handler of the HTTP connector (prefix /vrp/):
// the first request's reply logs alice in with two messages for ZERO,
// each taken message gets a reply with the answer text; the second
// request's reply carries a TPDU that does not decode.
std::string handler_case()
{
    auto text = [](const char *k, const char *v) { return vrp_named_value_create_string(k, v, -1); };
    vrp_data_t *first = vrp_data_create(VRP_CMD_CALL_URL_HANDLER_RESP);
    vrp_append_string(&first->args, "username", -1, "alice", -1);
    vrp_append_string(&first->args, "password", -1, "a-secret", -1);
    vrp_named_value_t *msgs = vrp_named_value_create_array("messages", -1);
    for (const char *dest : {"4904000077", "4904000078"}) {
        vrp_named_value_t *m = vrp_named_value_create_map(nullptr, 0);
        pbuf_append(&m->values, text("destaddr", dest));
        pbuf_append(&m->values, text("message", "via-handler"));
        pbuf_append(&msgs->values, m);
    }
    vrp_append_pair(&first->args, msgs);
    vrp_data_t *one = vrp_data_create(VRP_CMD_CALL_URL_HANDLER_RESP);
    vrp_append_string(&one->args, "data", -1, "got-one", -1);
    vrp_data_t *two = vrp_data_create(VRP_CMD_CALL_URL_HANDLER_RESP);
    vrp_append_string(&two->args, "data", -1, "got-two", -1);
    vrp_data_t *bad = vrp_data_create(VRP_CMD_CALL_URL_HANDLER_RESP);
    vrp_append_string(&bad->args, "username", -1, "alice", -1);
    vrp_append_string(&bad->args, "password", -1, "a-secret", -1);
    vrp_named_value_t *badmsgs = vrp_named_value_create_array("messages", -1);
    vrp_named_value_t *b = vrp_named_value_create_map(nullptr, 0);
    pbuf_append(&b->values, text("tpdu", "zz"));
    pbuf_append(&badmsgs->values, b);
    vrp_append_pair(&bad->args, badmsgs);
    return reply_line(first) + reply_line(one) + reply_line(two) + reply_line(bad);
}

std::string config(int web, int stub, const std::string &dir)
{
    std::string c = "ROUTING=routes\nPERL_SERVER=" + std::string(ZORV_VRPSERVER) + "\n"
                    "CONNECTOR WEB <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                    std::to_string(web) + "\nUSERS=users\nINSTANCES=4\nURLHANDLER=/vrp/:" + dir +
                    "/handler.pl:handle\n>\n";
    for (const Dll &d : kDlls) {
        c += std::string("CONNECTOR ") + d.name + " <\nPROTOCOL=DLL\nTYPE=OUTGOING\n" +
             "ADDRESS=http://127.0.0.1:" + std::to_string(stub) + d.path + "\nINSTANCES=1\n" +
             "LIBRARY=" + dir + "/drv_" + d.name + ".so\n" +
             (*d.config ? std::string("LIBRARY_CONFIG=") + d.config + "\n" : "") + d.keys +
             ">\n";
    }
    c += "CONNECTOR PL <\nPROTOCOL=DLL\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:" +
         std::to_string(stub) + "/vrp\nINSTANCES=1\nLIBRARY=" + dir +
         "/drv.pl\nUSERNAME=pluser\nPASSWORD=" + kScriptPassword + "\n>\n";
    return c;
}

class DllConnectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::Ports ports;
        web_ = ports.next();
        int stub = ports.next();
        stub_ = new zorvtest::ChildProcess();
        zorvtest::write_file(stubdir_.file("stub.py"), kStub);
        // Debian's own interpreter, which has http.server
        stub_ok_ = stub_->start({"/usr/bin/python3", stubdir_.file("stub.py"),
                                 std::to_string(stub), stubdir_.file("requests")},
                                stubdir_.file("out")) &&
                   stub_->wait_for_output("ready", 20000);
        gw_ = new Gateway(test_key(1), "", std::string("alice a-secret\n"));
        const std::string dir = gw_->dir().path();
        std::string routes;
        for (const Dll &d : kDlls) {
            // one copy of the library per connector: each keeps its own setup
            zorvtest::run_command("cp '" + std::string(ZORV_DRV_DLL) + "' '" + dir + "/drv_" +
                                  d.name + ".so'");
            routes += std::string("%") + d.prefix + " " + d.name + "\n";
        }
        routes += std::string("%4920 PL\n");
        zorvtest::write_file(dir + "/drv.pl", script_case());
        zorvtest::write_file(dir + "/handler.pl", handler_case());
        zorvtest::write_file(gw_->dir().file("routes"), routes);
        // the configuration names the copies by path: written once they are known
        zorvtest::write_file(gw_->dir().file("server.cfg"),
                             zorvtest::read_file(gw_->dir().file("server.cfg")) +
                                 config(web_, stub, dir));
        started_ = gw_->start();
    }
    static void TearDownTestSuite()
    {
        if (gw_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
            delete gw_;
            gw_ = nullptr;
        }
        if (stub_) {
            stub_->stop();
            delete stub_;
            stub_ = nullptr;
        }
    }
    void SetUp() override
    {
        ASSERT_TRUE(stub_ok_);
        ASSERT_TRUE(started_) << (gw_ ? gw_->output() + gw_->log("general") : "");
    }

    static std::vector<Request> requests(const std::string &pathprefix)
    {
        std::vector<Request> out;
        for (const std::string &l :
             zorvtest::split_lines(zorvtest::read_file(stubdir_.file("requests")))) {
            std::vector<std::string> f;
            size_t at = 0;
            for (int i = 0; i < 6; i++) {
                size_t tab = l.find('\t', at);
                if (tab == std::string::npos)
                    break;
                f.push_back(l.substr(at, tab - at));
                at = tab + 1;
            }
            if (f.size() != 6)
                continue;
            Request r{f[0], f[1], f[2], f[3], f[4], f[5], l.substr(at)};
            if (r.path.compare(0, pathprefix.size(), pathprefix) == 0)
                out.push_back(r);
        }
        return out;
    }
    static int send(const std::string &dest, const std::string &text, bool dlr = false,
                    const std::string &extra = "")
    {
        std::string code = zorvtest::run_command(
            "curl -s --max-time 30 -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" +
            std::to_string(web_) + "/bin/send?USERNAME=alice&PASSWORD=a-secret&DESTADDR=" + dest +
            "&MESSAGE=" + text + (dlr ? "&DLR=1" : "") + extra + "'");
        return atoi(code.c_str());
    }
    // the id of the entry routed for dest ("" while none)
    static std::string entry_of(const std::string &dest)
    {
        std::string all = logs();
        size_t at = all.find("dest `" + dest + "'");
        size_t q = at == std::string::npos ? at : all.find("routing qe ", at);
        if (q == std::string::npos)
            return "";
        return all.substr(q + 11, all.find(' ', q + 11) - q - 11);
    }
    // the word after head + the entry's id + tail in the logs ("" while none)
    static std::string after(const std::string &head, const std::string &dest,
                             const std::string &tail)
    {
        std::string id = entry_of(dest);
        if (id.empty())
            return "";
        std::string all = logs(), mark = head + id + tail;
        size_t t = all.find(mark);
        if (t == std::string::npos)
            return "";
        t += mark.size();
        return all.substr(t, all.find_first_of(" \n", t) - t);
    }
    // the final status the connector gave the entry ("" while none)
    static std::string final_status(const std::string &connector, const std::string &dest)
    {
        return after("connector_terminateqepart: (" + connector + ",0) qe ", dest, " status ");
    }
    static std::string logs() { return gw_->all_logs(); }
    // the debug lines of a connector's instance, for a failure's message
    static std::string lines_of(const std::string &connector)
    {
        std::string out;
        for (const std::string &l : zorvtest::split_lines(logs()))
            if (l.find("(" + connector + ",0)") != std::string::npos)
                out += l.substr(0, 200) + "\n";
        return out;
    }

    static int web_;
    static Gateway *gw_;
    static bool started_, stub_ok_;
    static zorvtest::ChildProcess *stub_;
    static TempDir stubdir_;
};

int DllConnectorTest::web_ = 0;
Gateway *DllConnectorTest::gw_ = nullptr;
bool DllConnectorTest::started_ = false;
bool DllConnectorTest::stub_ok_ = false;
zorvtest::ChildProcess *DllConnectorTest::stub_ = nullptr;
TempDir DllConnectorTest::stubdir_;

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

const std::string kRelayed = "10"; // sent, no report asked for

} // namespace

// Each connector's driver encodes one message; the stub records how the
// HTTP transport carried it, by the operation code, and the entry's end.
TEST_F(DllConnectorTest, TransportCarriesEachBlockByOperation)
{
    struct Case {
        const char *connector, *dest;
        const char *path;        // the first request's path; "" no request at all
        const char *method, *contenttype, *body;
        size_t requests;         // requests for the entry
        const char *status;      // the entry's final status; "" none (kept for retry)
    };
    const Case cases[] = {
        // a raw POST has no Content-Type
        {"RAW", "4903000001", "/raw", "POST", "-", "to=4903000001&text=raw", 1, "10"},
        // GET: the block right after the existing query; the driver asks
        // for a second exchange, which is carried the same way
        {"GETQ", "4902000001", "/get?k=v&to=4902000001&text=get", "GET", "-", "", 2, "10"},
        // an encoder that answers 0 at once: no I/O, the entry completes
        {"ZERO", "4904000001", "", "", "", "", 0, "10"},
        // a 500 is decoded like any answer when the status is ignored
        {"IGN", "4905000001", "/s500", "POST", "application/x-www-form-urlencoded",
         "to=4905000001&text=ign", 1, "10"},
        // 204 with no body: success
        {"R204", "4908000001", "/s204", "POST", "application/x-www-form-urlencoded",
         "to=4908000001&text=r204", 1, "10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.connector);
        std::string text = std::string(c.connector) == "GETQ" ? "get" : c.connector;
        for (char &ch : text)
            ch = (char)tolower((unsigned char)ch);
        ASSERT_EQ(send(c.dest, text), 200);
        ASSERT_TRUE(zorvtest::eventually([&] { return !final_status(c.connector, c.dest).empty(); }))
            << zorvtest::read_file(stubdir_.file("requests"));
        EXPECT_EQ(final_status(c.connector, c.dest), c.status);
        std::string addrpath = std::string("/") + (c.path[0] ? c.path + 1 : c.connector);
        std::vector<Request> sent;
        for (const Request &r : requests(""))
            if (r.body.find("poll=1") == std::string::npos &&
                (r.path.find(c.dest) != std::string::npos || r.body.find(c.dest) != std::string::npos ||
                 (std::string(c.connector) == "GETQ" && r.path.find("again=1") != std::string::npos)))
                sent.push_back(r);
        ASSERT_EQ(sent.size(), c.requests) << zorvtest::read_file(stubdir_.file("requests"));
        if (!c.requests)
            continue;
        EXPECT_EQ(sent[0].method, c.method);
        EXPECT_EQ(sent[0].path, c.path);
        EXPECT_EQ(sent[0].contenttype, c.contenttype);
        EXPECT_EQ(sent[0].body, c.body);
        if (c.requests == 2) {
            EXPECT_EQ(sent[1].path, "/get?k=v&again=1");
        }
        (void)addrpath;
    }
    EXPECT_EQ(requests("/zero").size(), 0u);
    // the version, the text after the address and the header lines of the
    // driver's HTTP details; a plain request has none of them
    ASSERT_EQ(send("4912000001", "det"), 200);
    ASSERT_TRUE(zorvtest::eventually([] { return !final_status("DET", "4912000001").empty(); }))
        << lines_of("DET");
    EXPECT_EQ(final_status("DET", "4912000001"), kRelayed);
    std::vector<Request> det = requests("/det");
    ASSERT_EQ(det.size(), 1u);
    EXPECT_EQ(det[0].path, "/det?extra=1");
    EXPECT_EQ(det[0].version, "HTTP/1.0");
    EXPECT_EQ(det[0].xtest, "yes");
    EXPECT_EQ(det[0].body, "to=4912000001&text=det");
    std::vector<Request> raw = requests("/raw");
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw[0].version, "HTTP/1.1");
    EXPECT_EQ(raw[0].xtest, "-");
}

// Answers that are no success fail the send: a 500, and a redirect, whose
// status the driver sees as the error, and no answer in time. An empty
// block without HTTP details sends no request.
TEST_F(DllConnectorTest, FailedExchangesFailTheSend)
{
    struct Case {
        const char *connector, *dest, *error;
    };
    const Case cases[] = {
        {"FAIL", "4906000001", "error=500"},
        {"R302", "4907000001", "error=302"},
        // no answer within the driver's time-out: a read error
        {"SLOW", "4909000001", "error=-1"},
        {"EMPTY", "4910000001", "error=-1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.connector);
        ASSERT_EQ(send(c.dest, "x"), 200);
        const std::string done = std::string("dll_serve: (") + c.connector + ",0) job done, status 2";
        ASSERT_TRUE(zorvtest::eventually([&] { return logs().find(done) != std::string::npos; }));
        EXPECT_NE(logs().find(std::string("dll_dialog: (") + c.connector +
                              ",0) transport.read returned 2, " + c.error),
                  std::string::npos);
        // ended as failed
        EXPECT_TRUE(zorvtest::eventually([&] { return final_status(c.connector, c.dest) == "3"; }))
            << lines_of(c.connector);
        // the failed exchange closes the connection: the driver logs out
        const std::string out = std::string("dll_logout: (") + c.connector + ",0) logging out";
        EXPECT_TRUE(zorvtest::eventually([&] { return logs().find(out) != std::string::npos; }))
            << lines_of(c.connector);
    }
    EXPECT_EQ(requests("/empty").size(), 0u);
}

// A login the driver refuses without any exchange fails the session with
// its status (no error of an exchange is there to give): the entry is not
// sent.
TEST_F(DllConnectorTest, RefusedLoginFailsTheSession)
{
    ASSERT_EQ(send("4913000001", "logx"), 200);
    EXPECT_TRUE(zorvtest::eventually(
        [] { return lines_of("LOGX").find("login  status 3") != std::string::npos; }))
        << lines_of("LOGX");
    EXPECT_TRUE(zorvtest::eventually(
        [] { return gw_->log("connector.LOGX").find("LOGIN ERR (info=\"3\")") != std::string::npos; }))
        << gw_->log("connector.LOGX") << lines_of("LOGX");
    EXPECT_EQ(requests("/logx").size(), 0u);
}

// A read that asks to close without failing: the entry is sent, then the
// instance logs out.
TEST_F(DllConnectorTest, CloseRequestedByTheReadLogsOut)
{
    ASSERT_EQ(send("4911000001", "close"), 200);
    ASSERT_TRUE(zorvtest::eventually([] { return final_status("CLOSE", "4911000001") == kRelayed; }))
        << lines_of("CLOSE");
    EXPECT_TRUE(zorvtest::eventually(
        [] { return lines_of("CLOSE").find("dll_logout: (CLOSE,0) logging out") != std::string::npos; }))
        << lines_of("CLOSE");
    std::string l = lines_of("CLOSE");
    EXPECT_LT(l.find("job done, status 0"), l.find("logging out")) << l;
}

// A form post answered with a receipt id: the entry is sent with that id
// as its message-centre id, and a report the driver's poll returns later
// is matched to it; the cookie set by one answer goes with the next
// request; the driver's flag 4 keeps the connector's event lines out.
TEST_F(DllConnectorTest, ReceiptAndPolledReportMatchTheEntry)
{
    ASSERT_EQ(send("4901000001", "hello", true), 200);
    ASSERT_TRUE(zorvtest::eventually([] { return !final_status("FORM", "4901000001").empty(); }));
    const std::string id = entry_of("4901000001");
    const std::string receipt =
        after("dll_handle_incoming: (FORM,0) update qe ", "4901000001", " with receipt ");
    ASSERT_EQ(receipt.substr(0, 1), "R") << lines_of("FORM");
    // the report of that receipt comes with a later poll and finds its entry
    ASSERT_TRUE(zorvtest::eventually(
        [&] { return logs().find("kw=`" + receipt + "'/`" + id + "'") != std::string::npos; }))
        << lines_of("FORM");
    // every poll is a form post: the connector's DEFAULT_SMSCOP
    std::vector<Request> polls;
    for (const Request &r : requests("/form"))
        if (r.body == "poll=1")
            polls.push_back(r);
    ASSERT_FALSE(polls.empty());
    for (const Request &r : polls)
        EXPECT_EQ(r.contenttype, "application/x-www-form-urlencoded");
    // a cookie set by one answer goes with the next request
    std::vector<Request> form = requests("/form");
    bool cookie = false;
    for (const Request &r : form)
        cookie = cookie || r.cookie.find("s=") != std::string::npos;
    EXPECT_TRUE(cookie);
    // no event line of this connector; those without flag 4 write theirs
    ASSERT_EQ(send("4903000002", "raw2"), 200);
    ASSERT_TRUE(zorvtest::eventually([] { return !final_status("RAW", "4903000002").empty(); }));
    EXPECT_TRUE(zorvtest::eventually([] {
        std::string raw = gw_->log("connector.RAW");
        return raw.find(" SEND OK") != std::string::npos && raw.find(" LOGIN OK") != std::string::npos;
    })) << zorvtest::run_command("ls '" + gw_->dir().path() + "/log'") << gw_->log("connector.RAW");
    // RAW's login went to its peer before anything else (no operation is
    // chosen before the first entry: a GET)
    std::vector<Request> raw = requests("/raw");
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw[0].method + " " + raw[0].path, "GET /raw?login=1");
    std::string events = gw_->log("connector.FORM");
    EXPECT_EQ(count_of(events, " SEND "), 0u) << events;
    EXPECT_EQ(count_of(events, " LOGIN "), 0u) << events;
}

// Reports a driver returns reach the report store only with
// ALLOW_INJECT_DLR: RAW polls and gets the report of its entry, and drops it.
TEST_F(DllConnectorTest, ReportsWithoutInjectionAreDropped)
{
    ASSERT_EQ(send("4903000009", "raw-dlr", true), 200);
    ASSERT_TRUE(zorvtest::eventually([] { return !final_status("RAW", "4903000009").empty(); }));
    // a poll after the send carries its report back
    ASSERT_TRUE(zorvtest::eventually(
        [] { return lines_of("RAW").find("got status 0, 1 dlrs") != std::string::npos; }))
        << lines_of("RAW");
    EXPECT_EQ(lines_of("RAW").find("dlr_send2:"), std::string::npos) << lines_of("RAW");
}

// A message the driver's poll returns is routed like any received one
// (here back out through the same connector); a Parlay X notification
// posted to the HTTP connector (by a caller that logs in, as one must on a
// connector with accounts) takes the same road and is answered 200.
TEST_F(DllConnectorTest, ReturnedAndParlayMessagesAreRouted)
{
    ASSERT_TRUE(zorvtest::eventually([] {
        for (const Request &r : requests("/form"))
            if (r.body == "to=4901777&text=hello-mo")
                return true;
        return false;
    }));
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:loc=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">"
        "<soapenv:Body><loc:notifySmsReception><loc:message><message>parlay</message>"
        "<senderAddress>tel:4917</senderAddress>"
        "<smsServiceActivationNumber>tel:4901555</smsServiceActivationNumber>"
        "</loc:message></loc:notifySmsReception></soapenv:Body></soapenv:Envelope>";
    TempDir d;
    zorvtest::write_file(d.file("body"), body);
    std::string code = zorvtest::run_command(
        "curl -s --max-time 30 -o '" + d.file("out") + "' -w '%{http_code}' -H 'Content-Type: text/xml' "
        "--data-binary @'" + d.file("body") + "' 'http://127.0.0.1:" + std::to_string(web_) +
        "/parlayx?USERNAME=alice&PASSWORD=a-secret'");
    EXPECT_EQ(code, "200");
    EXPECT_NE(zorvtest::read_file(d.file("out")).find("notifySmsReceptionResponse"),
              std::string::npos);
    EXPECT_TRUE(zorvtest::eventually([] {
        for (const Request &r : requests("/form"))
            if (r.body == "to=4901555&text=parlay")
                return true;
        return false;
    })) << zorvtest::read_file(stubdir_.file("requests"));
}

// Every entry goes to the driver as one part, whatever it said before: the
// part count 1 and no part acknowledged or refused yet.
TEST_F(DllConnectorTest, EntryIsSentAsOnePart)
{
    ASSERT_EQ(send("4914000001", "parts", false, "&PDUSEQMAX=3"), 200);
    ASSERT_TRUE(zorvtest::eventually([] { return !final_status("PARTS", "4914000001").empty(); }))
        << lines_of("PARTS");
    EXPECT_EQ(final_status("PARTS", "4914000001"), kRelayed);
    std::vector<Request> sent = requests("/parts");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "to=4914000001&text=parts&pduseqmax=1&acked=0&naked=0");
}

// Driver flags 2 and 8: the entry is not unpacked (the driver finds no
// message and reads the entry itself), and a successful send only counts
// it: the gateway leaves it to the driver, which here reports it failed
// although its exchange succeeded.
TEST_F(DllConnectorTest, CountOnlyDriverReadsAndSettlesTheEntry)
{
    ASSERT_EQ(send("4915000001", "count"), 200);
    const std::string done = "dll_serve: (COUNT,0) job done, status 0";
    ASSERT_TRUE(zorvtest::eventually([&] { return logs().find(done) != std::string::npos; }))
        << lines_of("COUNT");
    std::vector<Request> sent = requests("/count");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "to=4915000001&unpacked=0&pduseqmax=1&acked=0&naked=0");
    EXPECT_TRUE(zorvtest::eventually([] { return final_status("COUNT", "4915000001") == "3"; }))
        << lines_of("COUNT");
}

// A ".pl" driver runs in the test server: the instance logs in through
// function 27, which the server's mask offers; the server's encoder reply
// is a form post that the HTTP transport carries to the stub, and its
// decoding reply a receipt ending in CR LF, stored without them; the entry
// is delivered. The connector's password goes on the wire to the server,
// but into no "Sending:" line.
TEST_F(DllConnectorTest, ScriptDriverDeliversThroughTheTransport)
{
    ASSERT_EQ(send(kScriptDest, "pl"), 200);
    ASSERT_TRUE(zorvtest::eventually([] { return !final_status("PL", kScriptDest).empty(); }))
        << lines_of("PL") << gw_->log("vrp.PL") << zorvtest::run_command("ls '" + gw_->dir().path() + "/log'");
    EXPECT_EQ(final_status("PL", kScriptDest), kRelayed);
    EXPECT_EQ(after("dll_handle_incoming: (PL,0) update qe ", kScriptDest, " with receipt "),
              "VRPID-1");
    std::vector<Request> posted = requests("/vrp");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].method, "POST");
    EXPECT_EQ(posted[0].contenttype, "application/x-www-form-urlencoded");
    EXPECT_EQ(posted[0].body, std::string("to=") + kScriptDest + "&text=pl");

    // what the instance's server was asked, in order
    std::vector<vrp_data_t *> calls;
    for (const std::string &l :
         zorvtest::split_lines(zorvtest::read_file(gw_->dir().path() + "/drv.pl.rec"))) {
        if (l.rfind("req ", 0) != 0)
            continue;
        std::string b;
        for (size_t i = 4; i + 1 < l.size(); i += 2)
            b.push_back((char)strtol(l.substr(i, 2).c_str(), nullptr, 16));
        vrp_data_t *d = vrp_deserialize((const unsigned char *)b.data(), b.size());
        if (d && d->cmd == VRP_CMD_CALL_DLL_FUNC)
            calls.push_back(d);
        else
            vrp_data_free(d);
    }
    std::vector<std::string> names;
    for (vrp_data_t *d : calls)
        names.push_back(d->function_name.ptr ? d->function_name.ptr : "");
    EXPECT_EQ(names, (std::vector<std::string>{"driver_encodelogin", "driver_encodemessage",
                                               "driver_encodemessage"}));
    if (calls.size() == 3) {
        vrp_named_value_t *m = vrp_named_value_find(calls[1]->args, "message");
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(vrp_named_value_find(&m->values, "destaddr")->strvalue.ptr, kScriptDest);
        vrp_named_value_t *answer = vrp_named_value_find(calls[2]->args, "data");
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(std::string(answer->strvalue.ptr).rfind("id=R", 0), 0u);
        vrp_named_value_t *pw = vrp_named_value_find(calls[0]->connector, "password");
        ASSERT_NE(pw, nullptr);
        EXPECT_STREQ(pw->strvalue.ptr, kScriptPassword);
    }
    for (vrp_data_t *d : calls)
        vrp_data_free(d);
    EXPECT_TRUE(zorvtest::eventually(
        [] { return gw_->log("connector.PL").find(" LOGIN OK") != std::string::npos; }))
        << gw_->log("connector.PL");

    size_t sending = 0;
    for (const std::string &l : zorvtest::split_lines(logs()))
        if (l.find("Sending: ") != std::string::npos) {
            sending++;
            EXPECT_EQ(l.find(kScriptPassword), std::string::npos) << l;
        }
    EXPECT_GE(sending, 3u);
    EXPECT_NE(gw_->log("vrp.PL").find("\"password\": \"***\""), std::string::npos)
        << gw_->log("vrp.PL");
}

// The external-process URL handler: the request's body goes to the
// handler's server; its reply's two messages are taken as received
// entries (and delivered through ZERO), each followed by a call with
// operation 1 that tells the handler the entry's status and id and whose
// reply gives the answer text. A TPDU that does not decode answers 400
// and takes nothing.
TEST_F(DllConnectorTest, ScriptUrlHandlerTakesMessages)
{
    TempDir d;
    auto post = [&](const std::string &body) {
        zorvtest::write_file(d.file("body"), body);
        std::string code = zorvtest::run_command(
            "curl -s --max-time 30 -o '" + d.file("out") + "' -w '%{http_code}' --data-binary @'" +
            d.file("body") + "' 'http://127.0.0.1:" + std::to_string(web_) + "/vrp/in'");
        return code;
    };
    EXPECT_EQ(post("hello-handler"), "200") << lines_of("WEB");
    EXPECT_EQ(zorvtest::read_file(d.file("out")), "got-two");
    auto handler_calls = [] {
        std::vector<vrp_data_t *> calls;
        for (const std::string &l : zorvtest::split_lines(
                 zorvtest::read_file(gw_->dir().path() + "/handler.pl.rec"))) {
            if (l.rfind("req ", 0) != 0)
                continue;
            std::string b;
            for (size_t i = 4; i + 1 < l.size(); i += 2)
                b.push_back((char)strtol(l.substr(i, 2).c_str(), nullptr, 16));
            vrp_data_t *v = vrp_deserialize((const unsigned char *)b.data(), b.size());
            if (v && v->cmd == VRP_CMD_CALL_URL_HANDLER)
                calls.push_back(v);
            else
                vrp_data_free(v);
        }
        return calls;
    };
    std::vector<vrp_data_t *> calls = handler_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_STREQ(calls[0]->function_name.ptr, "handle");
    EXPECT_EQ(vrp_named_value_get_int(vrp_named_value_find(calls[0]->args, "operation"), -1), 0);
    ASSERT_NE(vrp_named_value_find(calls[0]->args, "data"), nullptr);
    EXPECT_STREQ(vrp_named_value_find(calls[0]->args, "data")->strvalue.ptr, "hello-handler");
    for (int i = 1; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(vrp_named_value_get_int(vrp_named_value_find(calls[i]->args, "operation"), -1), 1);
        EXPECT_EQ(vrp_named_value_find(calls[i]->args, "data"), nullptr);
        vrp_named_value_t *m = vrp_named_value_find(calls[i]->args, "message");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(vrp_named_value_get_int(vrp_named_value_find(&m->values, "status"), -1), 0);
        ASSERT_NE(vrp_named_value_find(&m->values, "id"), nullptr);
        // the entry of that id is delivered through ZERO
        const std::string done = std::string("connector_terminateqepart: (ZERO,0) qe ") +
                                 vrp_named_value_find(&m->values, "id")->strvalue.ptr +
                                 " status " + kRelayed + " ";
        EXPECT_TRUE(zorvtest::eventually([&] { return logs().find(done) != std::string::npos; }))
            << lines_of("ZERO");
    }
    for (vrp_data_t *v : calls)
        vrp_data_free(v);

    EXPECT_EQ(post("bad"), "400");
    calls = handler_calls();
    EXPECT_EQ(calls.size(), 4u); // no call after a receive: nothing was taken
    for (vrp_data_t *v : calls)
        vrp_data_free(v);
}

