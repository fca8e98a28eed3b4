// The MMS client connector in the process: OUTGOING MM1, EAIF, MM7, PAP and
// CMGPAP connectors run by their instance threads against an MMS peer on
// Debian's python3 http.server (tests/fixtures/mms-peer.py) that prints
// every request and answers by path; what the framework is handed for
// each entry is recorded; the posted MM7 SOAP part is checked by xmllint
// against the schemas and the MM1 PDU by tshark. Also the conversion of texts and MIME trees into
// binary MMS bodies.
// zorv-real: http mmsclient
// zorv-wrap: connector_after_send connector_retry_or_terminate
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "childproc.h"
#include "confdir.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorthread.h"
#include "csm.h"
#include "dynconf3.h"
#include "http.h"
#include "logtest.h"
#include "memory.h"
#include "mime.h"
#include "mm1.h"
#include "mmsclient.h"
#include "mmsdocs.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "testutil.h"
#include "thread.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::eventually;

namespace {

struct End {
    std::string id;
    int status = 0, flags = 0;
    std::string smscid;
    bool retried = false; // through the retry-or-terminate rules
    bool delivered() const { return (flags & CONNECTOR_ALL_ACKED) != 0; }
};

std::mutex g_lock;
std::vector<End> g_ends;

void record(QE *qe, int status, int flags, bool retried)
{
    End e;
    e.id = qe_id_s(qe);
    e.status = status;
    e.flags = flags;
    e.retried = retried;
    const char *s = qe_option_get(qe, QAP_OPTION_SMSCID);
    e.smscid = s ? s : "";
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_ends.push_back(e);
    }
    qe_free(qe);
}

std::vector<End> ends()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_ends;
}

} // namespace

extern "C" {

int __wrap_connector_after_send(connectorthread_t *, QE *qe, int, int status, vbuf_t *, int flags)
{
    record(qe, status, flags, false);
    return 0;
}

void __wrap_connector_retry_or_terminate(connectorchild_t *, QE *qe, int, connector_event_t, int,
                                         int status, const char *)
{
    record(qe, status, 0, true);
}

} // extern "C"

namespace {

// one line the peer printed per request
struct Seen {
    int clientport = 0;
    std::string version, path, auth, ctype, body;
};

std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += (char)strtol(h.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

class MmsClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        zorvthread_init();
    }
    static void TearDownTestSuite() { zorvthread_shutdown(); }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_ends.clear();
        }
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        xloglevel = cc_loglevel = XLOG_DEBUG;
        connector_init();
        connectorthread_set_hooks(nullptr);
        connectorout_install_hooks();
        connectorretry_install_hooks(nullptr);
        connectorqueue_set_persistfiles(0);
        connectorserve_install_hooks();
        connectoraccept_install_hooks();
        csm_install_hooks();
        mm1_init();
        port_ = zorvtest::free_tcp_port();
        ASSERT_TRUE(peer_.start({"/usr/bin/python3", ZORV_SOURCE_DIR "/tests/fixtures/mms-peer.py",
                                 std::to_string(port_), ZORV_SOURCE_DIR "/tests/fixtures/mmsxml"},
                                dir_.file("peer")));
        ASSERT_TRUE(peer_.wait_for_output("listening", 10000)) << peer_.output();
    }

    void TearDown() override
    {
        pbuf_t *all = connector_get_all();
        for (int i = 0; i < pbuf_size(all); i++) {
            pbuf_t *kids = connector_get_children((connector_t *)pbuf_getat(all, i));
            for (int j = 0; j < pbuf_size(kids); j++)
                cc_signalone((connectorchild_t *)pbuf_getat(kids, j), nullptr);
            pbuf_free(kids);
        }
        pbuf_free(all);
        EXPECT_TRUE(eventually([] { return connector_threads_running() == 0; }, 60000ms));
        if (HasFailure())
            for (const auto &l : log_->lines("debug"))
                if (l.find("mms") != std::string::npos)
                    printf("%s\n", l.c_str());
        peer_.stop();
        connectorthread_set_hooks(nullptr);
        connectorqueue_set_hooks(nullptr);
        qe_set_hooks(nullptr);
        connector_pins_drop();
        zorvtest::release_connectors();
        http_cleanup();
        conf_.reset();
        log_.reset();
    }

    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    void start(const std::string &sections)
    {
        conf_ = std::make_unique<zorvtest::ConfigDir>();
        dynconf3_t *s = conf_->load(sections);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(connector_createall(s, 0, 0), 0);
        connector_pins_drop();
        connector_start_threads();
    }

    static std::string section(const std::string &name, const std::string &keys, int instances = 1)
    {
        return "CONNECTOR " + name + " <\nTYPE=OUTGOING\nINSTANCES=" + std::to_string(instances) +
               "\n" + keys + ">\n";
    }

    static QE *entry(const std::string &id, const std::vector<std::pair<int, std::string>> &opts)
    {
        QE *qe = qe_create();
        qe->id_private = atoll(id.c_str());
        snprintf(qe->id_s, sizeof qe->id_s, "%s", id.c_str());
        for (const auto &o : opts)
            qe_option_add2(qe, o.first, o.second.data(), (int)o.second.size());
        return qe;
    }

    static void submit(const std::string &connector, QE *qe)
    {
        ASSERT_EQ(connector_addqe(connector_getbyname(connector.c_str()), qe), 0);
    }

    static End end_of(const std::string &id, std::chrono::milliseconds limit = 30000ms)
    {
        End found;
        found.status = -999;
        eventually([&] {
            for (const End &e : ends())
                if (e.id == id) {
                    found = e;
                    return true;
                }
            return false;
        }, limit);
        return found;
    }

    std::vector<Seen> seen() const
    {
        std::vector<Seen> out;
        for (const std::string &l : zorvtest::split_lines(peer_.output())) {
            if (l.compare(0, 4, "REQ ") != 0)
                continue;
            char version[32], path[256], auth[256], ctype[512];
            int port = 0;
            int used = 0;
            if (sscanf(l.c_str(), "REQ %d %31s %255s %255s %511s %n", &port, version, path, auth,
                       ctype, &used) < 5)
                continue;
            out.push_back({port, version, path, auth, ctype, unhex(l.substr((size_t)used))});
        }
        return out;
    }

    std::vector<Seen> seen_at(const std::string &path) const
    {
        std::vector<Seen> out;
        for (const Seen &s : seen())
            if (s.path == path)
                out.push_back(s);
        return out;
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::unique_ptr<zorvtest::ConfigDir> conf_;
    zorvtest::ChildProcess peer_;
    int port_ = 0;
};

const std::vector<std::pair<int, std::string>> kText = {
    {QAP_OPTION_SOURCEADDR, "4670000099"}, {QAP_OPTION_DESTADDR, "4670000001"},
    {QAP_OPTION_MESSAGE, "hello"}};

// Every reply of the peer by protocol: the outcome handed to the
// framework, success exactly for the listed ones, the peer's message id
// stored as SMSCID; HTTP/1.0 only for MM7 and CMGPAP.
TEST_F(MmsClientTest, RepliesByProtocol)
{
    struct Case {
        const char *name, *protocol, *path, *keys;
        int status;
        bool delivered;
        const char *smscid, *version;
    } cases[] = {
        {"mm1ok", "MM1", "/mm1/ok", "", -128, true, "mm1-id", "HTTP/1.1"},
        {"mm1denied", "MM1", "/mm1/denied", "", -130, false, "x", "HTTP/1.1"},
        {"eaif", "EAIF", "/eaif", "", 204, true, "", "HTTP/1.1"},
        {"mm7ok", "MM7", "/mm7/ok", "", 1000, true, "msg-0042", "HTTP/1.0"},
        {"mm7fault", "MM7", "/mm7/fault", "", 2002, false, "", "HTTP/1.0"},
        {"papok", "PAP", "/pap/ok", "", 1001, true, "pi-20260101-0001", "HTTP/1.1"},
        {"papfail", "PAP", "/pap/fail", "", 2001, false, "", "HTTP/1.1"},
        {"cmgpap", "CMGPAP", "/pap/ok", "XAUTH=BASIC\nXAUTHUSERNAME=u\nXAUTHPASSWORD=p\n", 1001, true, "pi-20260101-0001", "HTTP/1.0"},
    };
    std::string sections;
    for (const Case &c : cases)
        sections += section(c.name, std::string("PROTOCOL=") + c.protocol + "\nADDRESS=" +
                                        url(c.path) + "\n" + c.keys);
    start(sections);
    int id = 100;
    for (const Case &c : cases)
        submit(c.name, entry(std::to_string(++id), kText));
    id = 100;
    for (const Case &c : cases) {
        End e = end_of(std::to_string(++id));
        EXPECT_EQ(e.status, c.status) << c.name;
        EXPECT_EQ(e.delivered(), c.delivered) << c.name;
        EXPECT_EQ(e.smscid, c.smscid) << c.name;
    }
    for (const Case &c : cases) {
        std::vector<Seen> s = seen_at(c.path);
        ASSERT_FALSE(s.empty()) << c.name;
        bool found = false;
        for (const Seen &one : s)
            found = found || one.version == c.version;
        EXPECT_TRUE(found) << c.name << " " << s[0].version;
    }
    // the MM1 request: an m-send-req carrying the entry's id as transaction
    std::vector<Seen> mm1 = seen_at("/mm1/ok");
    ASSERT_EQ(mm1.size(), 1u);
    EXPECT_EQ(mm1[0].ctype, "application/vnd.wap.mms-message");
    ASSERT_GE(mm1[0].body.size(), 8u);
    EXPECT_EQ((unsigned char)mm1[0].body[0], 0x8C);
    EXPECT_EQ((unsigned char)mm1[0].body[1], 0x80);
    EXPECT_NE(mm1[0].body.find(std::string("\x98") + "101" + std::string(1, '\0')),
              std::string::npos);
    EXPECT_NE(mm1[0].body.find("hello"), std::string::npos);
    // and Wireshark reads it so: the request wrapped by text2pcap
    std::string http = "POST /mm1 HTTP/1.1\r\nHost: x\r\nContent-Type: " + mm1[0].ctype +
                       "\r\nContent-Length: " + std::to_string(mm1[0].body.size()) + "\r\n\r\n" +
                       mm1[0].body;
    std::string dump;
    for (size_t i = 0; i < http.size(); i += 16) {
        char line[80];
        snprintf(line, sizeof line, "%06zx", i);
        dump += line;
        for (size_t j = i; j < i + 16 && j < http.size(); j++) {
            snprintf(line, sizeof line, " %02x", (unsigned char)http[j]);
            dump += line;
        }
        dump += "\n";
    }
    ASSERT_TRUE(zorvtest::write_file(dir_.file("mm1.txt"), dump));
    std::string cmd = "text2pcap -q -T 40000,80 '" + dir_.file("mm1.txt") + "' '" +
                      dir_.file("mm1.pcap") + "' && timeout 60 tshark -r '" +
                      dir_.file("mm1.pcap") + "' -V 2>/dev/null";
    std::string shown;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            shown.append(buf, n);
        pclose(f);
    }
    EXPECT_NE(shown.find("X-Mms-Message-Type: m-send-req"), std::string::npos) << shown;
    EXPECT_NE(shown.find("X-Mms-Transaction-ID: 101"), std::string::npos) << shown;
    // the MM7 request's SOAP part passes the SOAP and MM7 schemas
    std::vector<Seen> mm7 = seen_at("/mm7/ok");
    ASSERT_EQ(mm7.size(), 1u);
    std::string env = zorvtest::python_part_payload(
        "Content-Type: " + mm7[0].ctype + "\r\n\r\n" + mm7[0].body, "text/xml");
    ASSERT_FALSE(env.empty()) << mm7[0].body;
    EXPECT_EQ(zorvtest::xmllint(env, "--schema '" + zorvtest::data_path("mm7/soap-envelope.xsd") +
                                         "'"),
              "")
        << env;
}

// An MM1 peer that answers 200 with an empty body and the Nokia header is
// an EAIF peer: the send succeeds with its id and the connector sends the
// EAIF way from then on, on every instance (four here, switching while the
// others send).
TEST_F(MmsClientTest, NokiaHeaderSwitchesToEaif)
{
    start(section("nokia", "PROTOCOL=MM1\nADDRESS=" + url("/nokia") + "\n", 4));
    connector_t *c = connector_getbyname("nokia");
    for (int i = 0; i < 12; i++)
        submit("nokia", entry(std::to_string(200 + i), kText));
    for (int i = 0; i < 12; i++) {
        End e = end_of(std::to_string(200 + i));
        EXPECT_TRUE(e.delivered()) << i;
        EXPECT_EQ(e.smscid, "nokia-7") << i;
        EXPECT_TRUE(e.status == -128 || e.status == 200) << e.status;
    }
    EXPECT_EQ(mms_connector_protocol(c), PROTOCOL_EAIF);
}

// Entries the connector cannot send: a binary entry (type 3) is given to
// the retry rules with 501 and never posted; a mail that does not parse
// fails with 501 too.
TEST_F(MmsClientTest, UnsendableEntriesAreNotPosted)
{
    start(section("mm7", "PROTOCOL=MM7\nADDRESS=" + url("/mm7/ok") + "\n"));
    submit("mm7", entry("301", {{QAP_OPTION_DESTADDR, "4670000001"},
                                {QAP_OPTION_MSGTYPE, "3"},
                                {QAP_OPTION_MESSAGE, "\x01\x02"}}));
    End e = end_of("301");
    EXPECT_TRUE(e.retried);
    EXPECT_EQ(e.status, 501);
    submit("mm7", entry("302", kText));
    EXPECT_TRUE(end_of("302").delivered());
    EXPECT_EQ(seen_at("/mm7/ok").size(), 1u) << peer_.output();
}

// A delivery report with its own DLRADDRESS goes to that address on a new
// connection that is closed afterwards, with the credentials written in
// that address only: the connector's own go to the connector's peer alone.
TEST_F(MmsClientTest, ReportToItsOwnAddressWithoutConnectorCredentials)
{
    start(section("pap", "PROTOCOL=PAP\nADDRESS=" + url("/pap/ok") +
                             "\nXAUTH=BASIC\nXAUTHUSERNAME=conn\nXAUTHPASSWORD=s/e@c:r%t\n"));
    submit("pap", entry("401", kText));
    ASSERT_TRUE(end_of("401").delivered());
    // "localhost" is another host than the connector's "127.0.0.1" though
    // the same peer answers
    submit("pap", entry("402", {{QAP_OPTION_DESTADDR, "4670000001"},
                                {QAP_OPTION_MSGTYPE, "5"},
                                {QAP_OPTION_STATUS, "1"},
                                {QAP_OPTION_DLRADDRESS, "http://localhost:" + std::to_string(port_) +
                                                            "/notify"}}));
    submit("pap", entry("403", {{QAP_OPTION_DESTADDR, "4670000001"},
                                {QAP_OPTION_MSGTYPE, "5"},
                                {QAP_OPTION_STATUS, "1"},
                                {QAP_OPTION_DLRADDRESS, "http://pi:pw@localhost:" +
                                                            std::to_string(port_) + "/notify2"}}));
    submit("pap", entry("404", kText));
    EXPECT_EQ(end_of("402").status, 1000);
    EXPECT_EQ(end_of("403").status, 1000);
    EXPECT_TRUE(end_of("404").delivered());
    std::vector<Seen> all = seen();
    ASSERT_EQ(all.size(), 4u) << peer_.output();
    EXPECT_EQ(all[0].path, "/pap/ok");
    EXPECT_NE(all[0].auth, "-") << "the connector's own peer gets its credentials";
    EXPECT_EQ(all[1].path, "/notify");
    EXPECT_EQ(all[1].auth, "-") << "another peer gets none of the connector's";
    EXPECT_EQ(all[2].path, "/notify2");
    EXPECT_EQ(all[2].auth, "Basic_cGk6cHc=") << "only those written in its address";
    EXPECT_NE(all[1].clientport, all[0].clientport) << "a connection of its own";
    EXPECT_NE(all[2].clientport, all[1].clientport) << "closed after the report";
    EXPECT_NE(all[3].clientport, all[2].clientport);
    for (const auto &l : log_->lines("debug"))
        EXPECT_EQ(l.find("s/e@c:r%t"), std::string::npos) << l;
}

// A peer that never answers: after the reply wait (25 s) the send fails
// with the read error, and the connection is dropped.
TEST_F(MmsClientTest, NoReplyWithinTheWaitFails)
{
    start(section("silent", "PROTOCOL=MM1\nADDRESS=" + url("/silent") + "\n"));
    auto t0 = std::chrono::steady_clock::now();
    submit("silent", entry("501", kText));
    End e = end_of("501", 60000ms);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(e.delivered());
    EXPECT_LT(e.status, 0);
    EXPECT_NE(e.status, -999) << "no end within 60 s";
    EXPECT_GE(waited, 24s);
}

// ---- body conversion ---------------------------------------------------------------------------

struct Entry {
    QE *qe;
    explicit Entry(const char *id)
    {
        qe = qe_create();
        snprintf(qe->id_s, sizeof qe->id_s, "%s", id);
    }
    ~Entry() { qe_free(qe); }
    std::string option(int key) const
    {
        int len = 0;
        const char *v = qe_option_get2(qe, key, &len);
        return v ? std::string(v, (size_t)len) : std::string();
    }
    std::vector<std::string> headers() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < qe->oh.noptions; i++) {
            const qap_option_t *o = qe->oh.options[i];
            if (o && o->key == QAP_OPTION_HEADER && !qap_option_isdeleted(o)) {
                int len = 0;
                const char *v = qap_option_get2(o, &len);
                out.emplace_back(v, (size_t)len);
            }
        }
        return out;
    }
};

// the parts of a binary body as (name, type, data)
struct Part {
    std::string name, type, data;
};
std::vector<Part> parts_of(const std::string &body)
{
    mms_t *mms = mms_create();
    vbuf_init(mms->body->body ? mms->body->body : (mms->body->body = vbuf_create(0, 0)));
    vbuf_append2(mms->body->body, body.data(), (int)body.size());
    std::vector<Part> out;
    if (mms_parse_binarybody(mms) > 0 && mms->body->parts)
        for (int i = 0; i < pbuf_size(mms->body->parts); i++) {
            mimepart_t *p = (mimepart_t *)pbuf_getat(mms->body->parts, i);
            out.push_back({p->name ? p->name : (p->id ? p->id : ""),
                           p->content_type ? p->content_type : "",
                           p->body ? std::string(p->body->ptr, p->body->len) : ""});
        }
    mms_destroy(mms);
    return out;
}

// A text entry becomes one part "text.txt" with the multipart Content-Type
// (0x84 0xA3) and its id as transaction id (0x18) in HEADER, type 7.
TEST(MmsBody, TextEntryBecomesOnePart)
{
    mm1_init();
    Entry e("777");
    qe_option_add(e.qe, QAP_OPTION_MESSAGE, "hi there");
    mms_convertfrom_normal(e.qe);
    EXPECT_EQ(e.option(QAP_OPTION_MSGTYPE), "7");
    std::vector<std::string> h = e.headers();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0], "\x84\xA3");
    EXPECT_EQ(h[1], std::string("\x98") + "777" + std::string(1, '\0'));
    std::vector<Part> p = parts_of(e.option(QAP_OPTION_MESSAGE));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].type, "text/plain");
    EXPECT_EQ(p[0].data, "hi there");
}

// A mail's parts: the type of a part sent as octet-stream from its name's
// extension without case; a part with neither name nor type a generated
// "part-XXXXXXXX.txt" text/plain, distinct within the message; of a
// multipart/alternative only its first part.
TEST(MmsBody, MailPartsByNameAndAlternative)
{
    mm1_init();
    const std::string mail =
        "From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
        "--B\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"PHOTO.JPG\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n/9j/4AAQ\r\n"
        "--B\r\n\r\nfirst anonymous\r\n"
        "--B\r\n\r\nsecond anonymous\r\n"
        "--B\r\nContent-Type: multipart/alternative; boundary=\"A\"\r\n\r\n"
        "--A\r\nContent-Type: text/plain\r\n\r\nplain words\r\n"
        "--A\r\nContent-Type: text/html\r\n\r\n<p>html words</p>\r\n"
        "--A--\r\n--B--\r\n";
    Entry e("778");
    qe_option_add(e.qe, QAP_OPTION_MESSAGE, mail.c_str());
    qe_option_add(e.qe, QAP_OPTION_MSGTYPE, "6");
    ASSERT_EQ(mms_convertfrom_email(nullptr, e.qe), 1);
    EXPECT_EQ(e.option(QAP_OPTION_MSGTYPE), "6");
    std::vector<Part> p = parts_of(e.option(QAP_OPTION_MESSAGE));
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].name, "PHOTO.JPG");
    EXPECT_EQ(p[0].type, "image/jpeg");
    for (int i : {1, 2}) {
        EXPECT_EQ(p[i].name.compare(0, 5, "part-"), 0) << p[i].name;
        EXPECT_EQ(p[i].name.size(), 5u + 8u + 4u) << p[i].name;
        EXPECT_EQ(p[i].name.substr(13), ".txt");
        EXPECT_EQ(p[i].type, "text/plain");
    }
    EXPECT_NE(p[1].name, p[2].name);
    EXPECT_EQ(p[3].type, "text/plain");
    EXPECT_NE(p[3].data.find("plain words"), std::string::npos);
    for (const Part &one : p)
        EXPECT_EQ(one.data.find("html words"), std::string::npos);
    // not a mail at all
    Entry none("779");
    EXPECT_EQ(mms_convertfrom_email(nullptr, none.qe), 0);
}

// Reply documents: the MM7 status and message id, a fault's number; the
// PAP push id before the message id; an unreadable document 2007 or 2000.
TEST(MmsReplies, ReplyDocuments)
{
    struct Case {
        bool pap;
        std::string doc;
        int status;
        const char *id;
    } cases[] = {
        {false, zorvtest::read_file(ZORV_SOURCE_DIR "/tests/fixtures/mmsxml/mm7-submitrsp.xml"),
         1000, "msg-0042"},
        {false, "not xml", 2007, nullptr},
        {true, zorvtest::read_file(ZORV_SOURCE_DIR "/tests/fixtures/mmsxml/pap-push-response.xml"),
         1001, "pi-20260101-0001"},
        {true, "<pap", 2000, nullptr},
    };
    for (const Case &c : cases) {
        int status = 0;
        char *id = nullptr;
        if (c.pap)
            mms_decodepapreply(c.doc.data(), (int)c.doc.size(), &status, &id);
        else
            mms_decodesoapreply(c.doc.data(), (int)c.doc.size(), &status, &id);
        EXPECT_EQ(status, c.status) << c.doc;
        EXPECT_STREQ(id, c.id) << c.doc;
        zorv_free(id);
    }
}

} // namespace
