// The HTTP client connector in the process, its instances running against
// raw peers on loopback TCP that record every request byte for byte and
// answer with bytes of the test's choosing: the request formats (keyword
// pairs, Swapcom, Mobileway, URL templates, JSON read back by Python,
// batches checked by xmllint), the reading of good and broken replies with
// the connection kept or closed, own URLs without the connector's
// credentials, the keyword queues' timing, the HLR look-ups and the
// state-machine mode.
// zorv-real: http
// zorv-wrap: connector_after_send dlr_extract_and_send csm_handle_event
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <filesystem>

#include "httpclientfixture.h"

namespace {

const std::vector<std::pair<int, std::string>> kPlain = {
    {QAP_OPTION_SOURCEADDR, "111"}, {QAP_OPTION_DESTADDR, "4670"}, {QAP_OPTION_MESSAGE, "a&b=c d"}};

// "HTTP/1.1 <status>" with the body and its length
std::string reply(int status, const std::string &body = "", const std::string &extra = "")
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

std::string url_decoded(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- request formats ---------------------------------------------------------------------------

// The keyword format (to the address's host and port): pairs in their
// order, the connector's credentials first, the text URL-encoded ("&" and "=" cannot add pairs), DELTIME 0 for
// a message without delivery time, a GET query or a POST form by SMSCOP; a
// UCS2 text in hexadecimal; a report with MSGTYPE 5 and the original id.
TEST_F(HttpConnectorTest, KeywordFormatBytes)
{
    start("PROTOCOL=HTTP\nADDRESS=" + url("/send") + "\nUSERNAME=u\nPASSWORD=p\n");
    const std::string pairs = "USERNAME=u&PASSWORD=p&ID=101&SOURCEADDR=111&DESTADDR=4670&"
                              "DELTIME=0&SMSCOP=@&CHARCODE=3&MESSAGE=a%26b%3Dc+d";
    auto pairs_for = [&](const char *smscop) {
        std::string p = pairs;
        p.replace(p.find('@'), 1, smscop);
        return p;
    };
    auto with = [](std::vector<std::pair<int, std::string>> o, int key, const std::string &v) {
        o.push_back({key, v});
        return o;
    };
    submit(entry("101", with(kPlain, QAP_OPTION_SMSCOP, "1")));
    ASSERT_TRUE(end_of("101").delivered());
    submit(entry("101", with(kPlain, QAP_OPTION_SMSCOP, "3")));
    ASSERT_TRUE(eventually([] { return ends().size() == 2; }));
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // the Host header names the peer's port: it is not HTTP's default
    const std::string host = "Host: 127.0.0.1:" + std::to_string(peer_.port()) + "\r\n";
    EXPECT_EQ(reqs[0].raw, "GET /send?" + pairs_for("1") + " HTTP/1.1\r\n" + host + "\r\n");
    std::string want = pairs_for("3");
    EXPECT_EQ(reqs[1].raw, "POST /send HTTP/1.1\r\n" + host + "Content-Length: " +
                               std::to_string(want.size()) +
                               "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + want);
    EXPECT_EQ(reqs[0].connection, reqs[1].connection) << "the connection is reused";

    // an 8-bit text, and a delivery report
    submit(entry("102", {{QAP_OPTION_DESTADDR, "4670"},
                         {QAP_OPTION_CHARCODE, "2"},
                         {QAP_OPTION_MESSAGE, std::string("\x01\xFF\x00h", 4)}}));
    submit(entry("103", {{QAP_OPTION_DESTADDR, "4670"},
                         {QAP_OPTION_MSGTYPE, "5"},
                         {QAP_OPTION_MESSAGEIDIN, "orig77"},
                         {QAP_OPTION_STATUS, "2"},
                         {QAP_OPTION_MESSAGE, "r"}}));
    ASSERT_TRUE(eventually([] { return ends().size() == 4; }));
    reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_NE(reqs[2].body.find("&CHARCODE=2&MESSAGE=01FF0068"), std::string::npos)
        << reqs[2].body;
    EXPECT_NE(reqs[3].body.find("&MSGTYPE=5&DLRID=orig77&STATUS=2&"), std::string::npos)
        << reqs[3].body;
}

// The pairs of flat messages as the format writes them: a UCS2 text in
// hexadecimal, two bytes a character; numbers only when not at their
// defaults; a custom option's name encoded like its value, so that a
// submitter's "&" or "=" adds no pair.
TEST(HttpFormat, KeywordPairsOfFlatMessages)
{
    zorvtest::register_lists_and_options();
    struct Case {
        const char *what;
        std::function<void(message_t *)> fill;
        const char *want;
    } cases[] = {
        {"ucs2", [](message_t *m) {
             m->charcode = CHARCODE_UCS2;
             vbuf_append2(&m->message, "\x20\xAC\x00h", 4);
         }, "ID=7&DELTIME=0&CHARCODE=4&MESSAGE=20AC0068&"},
        {"numbers", [](message_t *m) {
             m->destaddr_ton = QAP_ADDRTON_INTERNATIONAL;
             m->vp = 3600;
             m->deltime = 1800000000;
             m->msgclass = 1;
             m->destport = 5678;
             vbuf_append(&m->message, "x");
         }, "ID=7&DESTADDRTON=1&VP=3600&DELTIME=1800000000&MSGCLASS=1&DESTPORT=5678&MESSAGE=x&"},
        {"custom option", [](message_t *m) {
             std::string v = std::string(1, (char)4) + "a&b=" + "1&USERNAME=x";
             qap_option_add2(&m->oh, QAP_OPTION_CUSTOM_OPTION, v.data(), (int)v.size());
         }, "ID=7&DELTIME=0&a%26b%3D=1%26USERNAME%3Dx&MESSAGE=&"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        message_t *m = message_create();
        m->id = xstrdup("7");
        m->deltime = -1; // as the unpacking leaves them unset
        m->msgclass = -1;
        k.fill(m);
        vbuf_t out;
        vbuf_init0(&out);
        http_gendata_qap(&out, "&", 1, nullptr, m);
        EXPECT_EQ(std::string(vbuf_notnull(&out), out.len), k.want);
        vbuf_freeptr(&out);
        message_free(m);
    }
}

// The JSON text member: a text already escaped for JSON (as the JSON
// connector's charset writes it) goes as it is, any other text is escaped
// so that it cannot end its string and add members; UTF-8 passes intact.
TEST(HttpFormat, JsonTextStaysInItsString)
{
    const struct {
        std::string text, want;
    } cases[] = {
        {"say \\\"hi\\\" \\u00e9", "say \\\"hi\\\" \\u00e9"},
        {"say \"hi\", \"dlr\": \"1", "say \\\"hi\\\", \\\"dlr\\\": \\\"1"},
        {"ends in \\", "ends in \\\\"},
        {"bad \\q", "bad \\\\q"},
        {"short \\u12", "short \\\\u12"},
        {"line\nfeed", "line\\u000Afeed"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto &k : cases) {
        vbuf_t text, out;
        vbuf_init0(&text);
        vbuf_init0(&out);
        vbuf_append2(&text, k.text.data(), (int)k.text.size());
        vbuf_append_json_vbuf_opaque(&out, " ", "message", &text);
        EXPECT_EQ(std::string(vbuf_notnull(&out), out.len), " \"message\": \"" + k.want + "\"")
            << k.text;
        vbuf_freeptr(&text);
        vbuf_freeptr(&out);
    }
}

// The Swapcom query: its Flags for class 2 with a user-data header, a
// source holding "&" encoded, a destination's "+" kept; the reply's last
// "Status=" line decides, but not one without a final line feed; a line
// longer than the reply-line buffer is read by its first 255 bytes; each
// message ends exactly once.
TEST_F(HttpConnectorTest, SwapcomQueryAndStatusLines)
{
    start("PROTOCOL=HTTP-SWAPCOM\nADDRESS=" + url("/sc") + "\nUSERNAME=u\nPASSWORD=p&q\n");
    struct {
        const char *body;
        bool delivered;
        int status;
    } cases[] = {
        {"Status=5\nStatus=0\n", true, 0},
        {"Status=12\n", false, 12},
        {"Status=12", true, 0}, // last line without LF: not read
        {nullptr, false, 7},    // a 300-byte line
    };
    std::string longline = "Status=7" + std::string(292, 'x') + "\n";
    int n = 0;
    for (const auto &k : cases) {
        std::string body = k.body ? k.body : longline;
        peer_.set_handler([body](const RawRequest &) { return RawReply{reply(200, body)}; });
        std::string id = std::to_string(200 + n++);
        QE *qe = entry(id, {{QAP_OPTION_SOURCEADDR, "a&b"},
                            {QAP_OPTION_DESTADDR, "+4917"},
                            {QAP_OPTION_MSGCLASS, "2"},
                            {QAP_OPTION_MESSAGE, "hi you"}});
        int xlen = 0;
        qe->udh = udh_parse(nullptr, "\x06\x05\x04\x16\x2E\x00\x00", &xlen, 7);
        submit(qe);
        End e = end_of(id);
        SCOPED_TRACE(body.substr(0, 20));
        EXPECT_EQ(e.delivered(), k.delivered);
        EXPECT_EQ(e.status, k.status);
    }
    std::map<std::string, int> seen;
    for (const End &e : ends())
        seen[e.id]++;
    EXPECT_EQ(seen.size(), std::size(cases));
    for (const auto &s : seen)
        EXPECT_EQ(s.second, 1) << s.first << " ends exactly once";
    auto reqs = peer_.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].target.substr(0, 4), "/sc?");
    std::string q = reqs[0].target.substr(4);
    EXPECT_EQ(pair_value(q, "UserName"), "u");
    EXPECT_EQ(pair_value(q, "Password"), "p%26q");
    EXPECT_EQ(pair_value(q, "DA"), "+4917");
    EXPECT_EQ(pair_value(q, "SOA"), "a%26b");
    EXPECT_EQ(pair_value(q, "Flags"), "69652");
    EXPECT_EQ(pair_value(q, "Content"), "hi+you");
}


} // namespace

namespace {

// ---- replies -------------------------------------------------------------------------------------

// Every reply ends its message exactly once: 200, 202 with an empty body
// and 204 deliver (as do a chunked body and an interim 100 before the
// 200); "-1" fails with 400; other statuses fail with themselves; a read
// error fails with 500 when the connection closed and 400 otherwise (a
// garbage status line, a length or chunk size beyond bounds). The
// connection is closed after every failure and after an HTTP/1.0 reply,
// and kept after a delivered HTTP/1.1 one.
TEST_F(HttpConnectorTest, RepliesDecideTheResult)
{
    struct Case {
        const char *what;
        std::string bytes;
        bool close;
        bool delivered;
        int status;
        bool closes; // the next request comes on a new connection
    };
    const std::vector<Case> cases = {
        {"200", reply(200, "accepted"), false, true, 0, false},
        {"202 empty", reply(202), false, true, 0, false},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, true, 0, false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         false, true, 0, false},
        {"100 then 200", "HTTP/1.1 100 Continue\r\n\r\n" + reply(200, "ok"), false, true, 0, false},
        {"-1", reply(200, "-1 refused"), false, false, 400, true},
        {"404", reply(404), false, false, 404, true},
        {"500", reply(500), false, false, 500, true},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nread to the close", true, true, 0, true},
        {"closed before the reply", "", true, false, 500, true},
        {"garbage status line", "garbage\r\n\r\n", true, false, 400, true},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nx", true, false,
         400, true},
        {"overflowing chunk size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFF\r\nx", true,
         false, 400, true},
        {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly some", true,
         false, 500, true},
    };
    peer_.set_handler([&cases](const RawRequest &r) {
        size_t k = (size_t)atoi(pair_value(r.body, "ID").c_str()) - 300;
        return k < cases.size() ? RawReply{cases[k].bytes, cases[k].close} : RawReply{reply(200)};
    });
    start("PROTOCOL=HTTP\nADDRESS=" + url("/r") + "\nIDLETIMEOUT=5\n");
    for (size_t k = 0; k < cases.size(); k++) {
        SCOPED_TRACE(cases[k].what);
        std::string id = std::to_string(300 + k);
        submit(entry(id, kPlain));
        End e = end_of(id);
        EXPECT_EQ(e.delivered(), cases[k].delivered);
        EXPECT_EQ(e.status, cases[k].status);
    }
    submit(entry("399", kPlain));
    ASSERT_TRUE(end_of("399").delivered());
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), cases.size() + 1);
    for (size_t k = 0; k < cases.size(); k++)
        EXPECT_EQ(reqs[k + 1].connection != reqs[k].connection, cases[k].closes) << cases[k].what;
    std::map<std::string, int> seen;
    for (const End &e : ends())
        seen[e.id]++;
    EXPECT_EQ(seen.size(), cases.size() + 1);
    for (const auto &s : seen)
        EXPECT_EQ(s.second, 1) << s.first << " ends exactly once";
}

// The protocol's retry decision: a failed write and a 500 are retried (the
// 500 counting against the connection), a 4xx is failed at once, and a
// batch is retried for no status but 200.
TEST_F(HttpConnectorTest, RetryDecision)
{
    start("PROTOCOL=HTTP\nADDRESS=" + url("/r") + "\n", false);
    connectorchild_t *cc = connector_createchild(out_);
    const struct {
        int level, status, want;
    } cases[] = {
        {1, 13, RETRY_FLAG_RETRY},
        {1, 500, RETRY_FLAG_RETRY | RETRY_FLAG_CONNFAIL},
        {1, 503, RETRY_FLAG_RETRY | RETRY_FLAG_CONNFAIL},
        {1, 404, RETRY_FLAG_CONNFAIL},
        {1, 400, RETRY_FLAG_CONNFAIL},
        {1, 0, RETRY_FLAG_CONNFAIL},
        {1, 12, 0},
        {0, 500, 99}, // level 0 keeps the framework's flags
    };
    for (const auto &k : cases) {
        cc->retryflags = 99;
        http_update_retries(cc, k.level, 1, k.status);
        EXPECT_EQ(cc->retryflags, k.want) << k.level << "/" << k.status;
    }
}

// A Mobileway body: the id, destination and text sections and the
// validity in whole minutes at its end; always Basic authentication, no
// content type. Its reply: the number on the line after "<body>" (any
// case) decides, 0 meaning delivered.
TEST_F(HttpConnectorTest, MobilewayBodyAndReply)
{
    const struct {
        const char *body;
        bool delivered;
        int status;
    } cases[] = {
        {"<html>\n<body>\n12\n</body>\n", false, 12},
        {"<BODY>\n0\n", true, 0},
    };
    start("PROTOCOL=HTTP-MOBILEWAY\nADDRESS=" + url("/mw") + "\nUSERNAME=u\nPASSWORD=p\n");
    int n = 0;
    for (const auto &k : cases) {
        std::string body = k.body;
        peer_.set_handler([body](const RawRequest &) { return RawReply{reply(200, body)}; });
        std::string id = std::to_string(500 + n++);
        submit(entry(id, {{QAP_OPTION_DESTADDR, "4670"},
                          {QAP_OPTION_MESSAGE, "hi there"},
                          {QAP_OPTION_VP, "3600"}}));
        End e = end_of(id);
        EXPECT_EQ(e.delivered(), k.delivered) << k.body;
        EXPECT_EQ(e.status, k.status) << k.body;
    }
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "Version=2.0\nSubject=500\n\n[MSISDN]\nList=4670\n\n[MESSAGE]\n"
                            "Text=hi there\n\nValidityPeriod=60m");
    EXPECT_EQ(reqs[0].header("Authorization"), "Basic dTpw");
    EXPECT_FALSE(reqs[0].has_header("Content-Type"));
}

// The Swapcom query's header flag and field come with header bytes only:
// a message without a header, or with a header object that holds
// nothing, carries neither; UCS-2 has its own flag, 8-bit the header's.
TEST_F(HttpConnectorTest, SwapcomHeaderFlagOnlyWithHeaderBytes)
{
    start("PROTOCOL=HTTP-SWAPCOM\nADDRESS=" + url("/sc") + "\n");
    peer_.set_handler([](const RawRequest &) { return RawReply{reply(200, "Status=0\n")}; });
    struct Case {
        const char *what;
        std::vector<std::pair<int, std::string>> opts;
        int udh; // 0 none, 1 an empty header object, 2 a concatenation header
        const char *flags, *udhfield;
    } cases[] = {
        {"no header", {{QAP_OPTION_MESSAGE, "hi"}}, 0, "0", ""},
        {"empty header object", {{QAP_OPTION_MESSAGE, "hi"}}, 1, "0", ""},
        {"header", {{QAP_OPTION_MESSAGE, "hi"}}, 2, "69632", "050003AA0201"},
        {"8-bit", {{QAP_OPTION_CHARCODE, "2"}, {QAP_OPTION_MESSAGE, "hi"}}, 0, "69632", ""},
        {"UCS-2", {{QAP_OPTION_CHARCODE, "4"}, {QAP_OPTION_MESSAGE, std::string("\0h", 2)}}, 0,
         "16384", ""},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string id = std::to_string(250 + n++);
        auto opts = k.opts;
        opts.push_back({QAP_OPTION_DESTADDR, "4917"});
        QE *qe = entry(id, opts);
        if (k.udh == 1)
            qe->udh = udh_create(0);
        if (k.udh == 2)
            qe->udh = udh_parse(nullptr, "\x05\x00\x03\xAA\x02\x01", nullptr, 6);
        submit(qe);
        ASSERT_TRUE(end_of(id).delivered());
        auto reqs = peer_.requests();
        ASSERT_EQ(reqs.size(), (size_t)n);
        std::string q = reqs.back().target.substr(4);
        EXPECT_EQ(pair_value(q, "Flags"), k.flags) << q;
        EXPECT_EQ(pair_value(q, "UDH"), k.udhfield) << q;
    }
}

// HTTP-DYNAMIC writes its text in UTF-8 whatever the general default text
// charset (here Latin-1), unless a key of the connector says otherwise.
TEST_F(HttpConnectorTest, DynamicTextIsUtf8)
{
    start_sections("DEFAULT_CHARCODE_TEXT=LATIN1\n"
                   "CONNECTOR dyn <\nPROTOCOL=HTTP-DYNAMIC\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" +
                   url("/u?t={MESSAGE}") +
                   "\n>\nCONNECTOR dynl <\nPROTOCOL=HTTP-DYNAMIC\nTYPE=OUTGOING\nINSTANCES=1\n"
                   "ADDRESS=" + url("/l?t={MESSAGE}") + "\nDEFAULT_CHARCODE_TEXT_OUT=LATIN1\n>\n");
    const std::string latin1 = "Gr\xFC\xDF" "e";
    submit(entry("611", {{QAP_OPTION_DESTADDR, "4670"}, {QAP_OPTION_CHARCODE, "3"},
                         {QAP_OPTION_MESSAGE, latin1}}),
           connector_getbyname("dyn"));
    ASSERT_TRUE(end_of("611").delivered());
    submit(entry("612", {{QAP_OPTION_DESTADDR, "4670"}, {QAP_OPTION_CHARCODE, "3"},
                         {QAP_OPTION_MESSAGE, latin1}}),
           connector_getbyname("dynl"));
    ASSERT_TRUE(end_of("612").delivered());
    connector_pins_drop();
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/u?t=Gr%C3%BC%C3%9Fe");
    EXPECT_EQ(reqs[1].target, "/l?t=Gr%FC%DFe");
}

// HTTP-MOBILEWAY and HTTP-DYNAMIC carry a text and nothing else (a
// template has no header field; Mobileway's body is lines of text): a
// message whose header holds more than a concatenation element (a WAP
// push's ports, any other element) or whose text is 8-bit fails as
// undeliverable (11) with a WARNING and no request, where it would have
// arrived as something else and been counted sent. A concatenated GSM text
// part goes as its text, as before: these formats do not join parts.
TEST_F(HttpConnectorTest, TextOnlyFormatsRefuseWhatTheyCannotCarry)
{
    start_sections("CONNECTOR mw <\nPROTOCOL=HTTP-MOBILEWAY\nTYPE=OUTGOING\nINSTANCES=1\n"
                   "USERNAME=u\nPASSWORD=p\nADDRESS=" + url("/mw") +
                   "\n>\nCONNECTOR dyn <\nPROTOCOL=HTTP-DYNAMIC\nTYPE=OUTGOING\nINSTANCES=1\n"
                   "ADDRESS=" + url("/d?t={MESSAGE}") + "\n>\n");
    peer_.set_handler([](const RawRequest &) { return RawReply{reply(200, "<body>\n0\n")}; });
    const std::string concat("\x05\x00\x03\xAA\x02\x01", 6);
    struct Case {
        const char *what;
        std::vector<std::pair<int, std::string>> opts;
        std::string udh; // binary, from its length octet
        bool goes;
        const char *logged; // of the WARNING, when it fails
    } cases[] = {
        {"WAP push", {{QAP_OPTION_MSGTYPE, "9"}, {QAP_OPTION_MESSAGE, "\x01\x06\x04"}},
         std::string("\x06\x05\x04\x0B\x84\x23\xF0", 7), false, "holds a WAP push"},
        {"ports", {{QAP_OPTION_MESSAGE, "hi"}}, std::string("\x06\x05\x04\x0B\x84\x23\xF0", 7),
         false, "holds application ports in its header"},
        {"other element", {{QAP_OPTION_MESSAGE, "hi"}}, std::string("\x04\x01\x02\x00\x01", 5),
         false, "holds a header element other than concatenation"},
        {"8-bit", {{QAP_OPTION_CHARCODE, "2"}, {QAP_OPTION_MESSAGE, std::string("\x00\x0Ax", 3)}},
         "", false, "holds 8-bit data"},
        {"concatenated GSM part", {{QAP_OPTION_MESSAGE, "part one"}}, concat, true, nullptr},
    };
    int n = 0;
    size_t sent = 0;
    for (const char *name : {"mw", "dyn"}) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(name) + " " + k.what);
            std::string id = std::to_string(800 + n++);
            auto opts = k.opts;
            opts.push_back({QAP_OPTION_DESTADDR, "4670"});
            QE *qe = entry(id, opts);
            if (!k.udh.empty())
                qe->udh = udh_parse(nullptr, k.udh.data(), nullptr, (int)k.udh.size());
            submit(qe, connector_getbyname(name));
            End e = end_of(id);
            EXPECT_EQ(e.delivered(), k.goes);
            EXPECT_EQ(e.status, k.goes ? 0 : 11);
            sent += k.goes;
            auto reqs = peer_.requests();
            ASSERT_EQ(reqs.size(), sent);
            if (k.goes) {
                const RawRequest &r = reqs.back();
                if (std::string(name) == "mw")
                    EXPECT_NE(r.body.find("\nText=part one\n"), std::string::npos) << r.body;
                else
                    EXPECT_EQ(r.target, "/d?t=part+one");
            } else {
                auto logs = [&] {
                    std::string all;
                    for (const auto &f : std::filesystem::recursive_directory_iterator(dir_.path()))
                        if (f.is_regular_file())
                            all += zorvtest::read_file(f.path().string());
                    return all;
                };
                EXPECT_TRUE(eventually([&] {
                    return zorvtest::count_matching(logs(), std::string("message ") + id + " " +
                                                                k.logged) >= 1;
                })) << logs();
            }
        }
    }
    connector_pins_drop();
}

// A URL template: a field encoded "utf8" and then "hex" gives the UTF-8
// bytes in hexadecimal, a backslash makes "{" literal, other values are
// URL-encoded, an unclosed field at the end is dropped.
TEST_F(HttpConnectorTest, DynamicTemplate)
{
    start("PROTOCOL=HTTP-DYNAMIC\nADDRESS=" + url("/t?m={MESSAGE/utf8/hex}&l=\\{x&d={DESTADDR}&s={ID}&u={DESTADDR") +
          "\nDEFAULT_SMSCOP=1\n");
    submit(entry("601", {{QAP_OPTION_DESTADDR, "+4670"},
                         {QAP_OPTION_MESSAGE, "\xE9t\xE9"}}));
    ASSERT_TRUE(end_of("601").delivered());
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/t?m=C3A974C3A9&l={x&d=%2B4670&s=601&u=");
}

// A JSON body: read back by Python's json module, a double quote and a
// backslash in the text stay themselves and add no member; an 8-bit text
// goes in hexadecimal with "charcode": "8bit"; the connector's
// credentials are members when it has no Basic authentication.
TEST_F(HttpConnectorTest, JsonBody)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "Debian's python3 not installed";
    start("PROTOCOL=HTTP-JSON\nADDRESS=" + url("/j") + "\nUSERNAME=u\nPASSWORD=p\n");
    submit(entry("701", {{QAP_OPTION_DESTADDR, "4670"},
                         {QAP_OPTION_MESSAGE, "say \"hi\", \"username\": \"evil\\"}}));
    submit(entry("702", {{QAP_OPTION_DESTADDR, "4670"},
                         {QAP_OPTION_CHARCODE, "2"},
                         {QAP_OPTION_MESSAGE, std::string("\x00\x7F", 2)}}));
    ASSERT_TRUE(eventually([] { return ends().size() == 2; }));
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Content-Type").substr(0, 16), "application/json");
    const char *py = "import json,sys\n"
                     "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                     "print('|'.join('%s=%s'%(k,d[k]) for k in sorted(d)))\n";
    ASSERT_TRUE(zorvtest::write_file(dir_.file("read.py"), py));
    const std::string wants[] = {
        "destaddr=4670|id=701|message=say \"hi\", \"username\": \"evil\\|password=p|username=u\n",
        "charcode=8bit|destaddr=4670|id=702|message=007F|password=p|username=u\n",
    };
    for (size_t k = 0; k < 2; k++) {
        ASSERT_TRUE(zorvtest::write_file(dir_.file("body.json"), reqs[k].body));
        int status = -1;
        std::string out = zorvtest::run_command("/usr/bin/python3 " + dir_.file("read.py") + " " +
                                                dir_.file("body.json") + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out << reqs[k].body;
        EXPECT_EQ(out, wants[k]) << reqs[k].body;
    }
}

// Syniverse: the reply becomes a delivery report matched by the reply's
// id (status 241: FAILED with error text "9"); Tyntec asks for JSON.
TEST_F(HttpConnectorTest, HlrLookups)
{
    peer_.set_handler([](const RawRequest &) {
        return RawReply{reply(200, "241|Absent|id77|4670|46||msc1|240|01\n")};
    });
    start("PROTOCOL=HTTP-SYNIVERSEHLR\nADDRESS=" + url("/hlr?n={DESTADDR}") + "\n");
    submit(entry("801", {{QAP_OPTION_DESTADDR, "4670"}}));
    ASSERT_TRUE(end_of("801").delivered());
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> g(g_lock);
        return !g_reports.empty();
    }));
    std::lock_guard<std::mutex> g(g_lock);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].status, QAP_STATUS_FAILED);
    EXPECT_EQ(g_reports[0].err, "9");
    EXPECT_EQ(g_reports[0].keyword, "id77");
    EXPECT_EQ(peer_.requests()[0].target, "/hlr?n=4670");
}

TEST_F(HttpConnectorTest, TyntecAsksForJson)
{
    start("PROTOCOL=HTTP-TYNTECHLR\nADDRESS=" + url("/ty/{DESTADDR}") + "\n");
    submit(entry("811", {{QAP_OPTION_DESTADDR, "4670"}}));
    ASSERT_TRUE(end_of("811").delivered());
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/ty/4670");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

// ---- a submitter's headers ---------------------------------------------------------------------

// HTTP_HEADERS come from whoever submits a message: a header the
// connection or the request speaks for itself is dropped (names compared
// without case, exactly these), and Authorization, Proxy-Authorization
// and Cookie are dropped beside the connector's own Basic credentials and
// kept cookies, sent where the connector has none. Other names go out.
TEST_F(HttpConnectorTest, SubmittersHeadersBesideTheConnectorsOwn)
{
    // the "own" service sets a cookie, which the connection keeps
    peer_.set_handler([](const RawRequest &r) {
        return RawReply{r.target.rfind("/own", 0) == 0 ? reply(200, "", "Set-Cookie: sid=k1; Path=/\r\n")
                                                       : reply(200)};
    });
    start_sections("CONNECTOR plain <\nTYPE=OUTGOING\nINSTANCES=1\nPROTOCOL=HTTP\nADDRESS=" +
                   url("/plain") + "\n>\n" +
                   "CONNECTOR own <\nTYPE=OUTGOING\nINSTANCES=1\nPROTOCOL=HTTP\nADDRESS=" + url("/own") +
                   "\nXAUTH=BASIC\nXAUTHUSERNAME=xu\nXAUTHPASSWORD=xp\n>\n");
    connector_t *plain = connector_getbyname("plain"), *own = connector_getbyname("own");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(own, nullptr);
    const struct {
        const char *name;
        bool to_plain, to_own; // sent
    } cases[] = {
        {"Host", false, false},          {"host", false, false},
        {"CONNECTION", false, false},    {"Keep-Alive", false, false},
        {"Proxy-Connection", false, false}, {"Expect", false, false},
        {"Upgrade", false, false},       {"TE", false, false},
        {"Trailer", false, false},       {"Authorization", true, false},
        {"proxy-authorization", true, false}, {"Cookie", true, false},
        {"Trailers", true, true},        {"X-Host", true, true},
        {"TEE", true, true},             {"Cookie2", true, true},
    };
    std::vector<std::pair<int, std::string>> opts = kPlain;
    for (size_t i = 0; i < std::size(cases); i++)
        opts.push_back({QAP_OPTION_HTTP_HEADERS, std::string(cases[i].name) + ": v" + std::to_string(i)});
    submit(entry("1401", kPlain), own); // takes the cookie
    ASSERT_TRUE(end_of("1401").delivered());
    submit(entry("1402", opts), own);
    submit(entry("1403", opts), plain);
    ASSERT_TRUE(end_of("1402").delivered());
    ASSERT_TRUE(end_of("1403").delivered());
    std::string to_own, to_plain;
    for (const RawRequest &r : peer_.requests()) {
        if (r.target.rfind("/own", 0) == 0 && r.head.find("X-Host: v") != std::string::npos)
            to_own = r.head;
        if (r.target.rfind("/plain", 0) == 0)
            to_plain = r.head;
    }
    ASSERT_FALSE(to_own.empty());
    ASSERT_FALSE(to_plain.empty());
    for (size_t i = 0; i < std::size(cases); i++) {
        const std::string line = std::string("\r\n") + cases[i].name + ": v" + std::to_string(i) + "\r\n";
        EXPECT_EQ(to_plain.find(line) != std::string::npos, cases[i].to_plain) << cases[i].name;
        EXPECT_EQ(to_own.find(line) != std::string::npos, cases[i].to_own) << cases[i].name;
    }
    // the connector's own are there, once each
    auto count = [](const std::string &head, const std::string &what) {
        size_t n = 0;
        for (size_t p = 0; (p = head.find(what, p)) != std::string::npos; p++)
            n++;
        return n;
    };
    EXPECT_EQ(count(to_own, "\r\nHost: "), 1u) << to_own;
    EXPECT_EQ(count(to_own, "\r\nAuthorization: "), 1u) << to_own;
    EXPECT_NE(to_own.find("\r\nAuthorization: Basic eHU6eHA=\r\n"), std::string::npos) << to_own;
    EXPECT_EQ(count(to_own, "\r\nCookie: "), 1u) << to_own;
    EXPECT_NE(to_own.find("sid=\"k1\""), std::string::npos) << to_own;
    EXPECT_EQ(count(to_plain, "\r\nHost: "), 1u) << to_plain;
}

// ---- own URLs --------------------------------------------------------------------------------------

// A message with DLRADDRESS is posted there on a connection of its own
// (the current one closed first); another host gets none of the
// connector's credentials, only those written in the URL itself; its
// failure carries the own-URL flag and does not count against the
// connector's connection.
TEST_F(HttpConnectorTest, DlrAddressOnItsOwnConnection)
{
    RawHttpPeer other([](const RawRequest &r) {
        return RawReply{r.target.find("fail") != std::string::npos ? reply(500) : reply(200)};
    });
    ASSERT_TRUE(other.start());
    start("PROTOCOL=HTTP\nADDRESS=" + url("/main") +
          "\nUSERNAME=u\nPASSWORD=p\nXAUTH=BASIC\nXAUTHUSERNAME=xu\nXAUTHPASSWORD=xp\n");
    submit(entry("901", kPlain));
    ASSERT_TRUE(end_of("901").delivered());
    auto with_dlr = [&](const std::string &address) {
        auto o = kPlain;
        o.push_back({QAP_OPTION_DLRADDRESS, address});
        return o;
    };
    submit(entry("902", with_dlr(url("/dlr", other.port()))));
    EXPECT_TRUE(end_of("902").delivered());
    submit(entry("903", with_dlr(url("/fail", other.port()))));
    End failed = end_of("903");
    EXPECT_FALSE(failed.delivered());
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(failed.flags & CONNECTOR_FAIL_NOT_CONNECTION);
    submit(entry("904", with_dlr("http://du:dp@127.0.0.1:" + std::to_string(other.port()) + "/cred")));
    EXPECT_TRUE(end_of("904").delivered());
    submit(entry("905", kPlain));
    EXPECT_TRUE(end_of("905").delivered());
    // an address that does not parse fails the message, which goes nowhere
    submit(entry("906", with_dlr("http://[::1]x/dlr")));
    End unusable = end_of("906");
    EXPECT_FALSE(unusable.delivered());
    EXPECT_EQ(unusable.status, CONNECTOR_RC_INVALID_DATA);

    auto mine = peer_.requests();
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].header("Authorization"), "Basic eHU6eHA=");
    EXPECT_EQ(pair_value(mine[0].body, "USERNAME"), "u");
    EXPECT_NE(mine[0].connection, mine[1].connection) << "closed for the own URLs";
    auto theirs = other.requests();
    ASSERT_EQ(theirs.size(), 3u);
    for (size_t k = 0; k < 2; k++) {
        EXPECT_FALSE(theirs[k].has_header("Authorization")) << theirs[k].raw;
        EXPECT_EQ(theirs[k].body.find("USERNAME="), std::string::npos) << theirs[k].body;
        EXPECT_EQ(theirs[k].body.find("PASSWORD="), std::string::npos) << theirs[k].body;
    }
    EXPECT_EQ(theirs[2].header("Authorization"), "Basic ZHU6ZHA=");
    EXPECT_NE(theirs[0].connection, theirs[1].connection) << "each on its own connection";
    other.stop();
}

// ---- batches -----------------------------------------------------------------------------------------

// Three messages of one keyword leave at once in one XML document (one
// time stamp, accepted by xmllint), every query value encoded; "OK" in
// capitals delivers all, another body fails all with 400. Two messages
// of a keyword leave together at the first check more than 3 s after the
// first arrived; a queue further down the list goes after the first one.
TEST_F(HttpConnectorTest, Batches)
{
    std::string answer = "OK";
    std::mutex answer_lock;
    peer_.set_handler([&](const RawRequest &) {
        std::lock_guard<std::mutex> g(answer_lock);
        return RawReply{reply(200, answer)};
    });
    start("PROTOCOL=HTTP\nADDRESS=" + url("/batch") +
          "\nMESSAGES_PER_REQUEST=3\nUSERNAME=u\nPASSWORD=p&q\nARCOR_MOD=m1\n");
    auto kw = [](const std::string &keyword, const std::string &dest) {
        std::vector<std::pair<int, std::string>> o = {{QAP_OPTION_SOURCEADDR, "a<b"},
                                                      {QAP_OPTION_DESTADDR, dest},
                                                      {QAP_OPTION_KEYWORD, keyword},
                                                      {QAP_OPTION_MESSAGE, "x & y"}};
        return o;
    };
    auto first = kw("K", "4671");
    first.push_back({QAP_OPTION_ARCOR_FUNC, "f&Password=z"});
    auto t0 = std::chrono::steady_clock::now();
    submit(entry("1001", first));
    submit(entry("1002", kw("K", "4672")));
    submit(entry("1003", kw("K", "4673")));
    ASSERT_TRUE(eventually([] { return ends().size() == 3; }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "a full queue leaves at once";
    for (const End &e : ends()) {
        EXPECT_TRUE(e.delivered()) << e.id;
        EXPECT_EQ(e.text, "OK");
    }
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/batch?Mod=m1&UserID=u&Password=p%26q&Func=f%26Password%3Dz");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(pair_value(reqs[0].body, "Keyword"), "K");
    EXPECT_EQ(pair_value(reqs[0].body, "RequestID").substr(0, 1), "-");
    std::string xml = url_decoded(pair_value(reqs[0].body, "Content"));
    ASSERT_TRUE(zorvtest::write_file(dir_.file("batch.xml"), xml));
    int status = -1;
    std::string lint = zorvtest::run_command("xmllint --noout " + dir_.file("batch.xml") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << lint << xml;
    size_t stamp = xml.find("<TIMESTAMP>");
    ASSERT_NE(stamp, std::string::npos) << xml;
    std::string one = xml.substr(stamp, 11 + 19 + 12);
    size_t count = 0;
    for (size_t p = xml.find(one); p != std::string::npos; p = xml.find(one, p + 1))
        count++;
    EXPECT_EQ(count, 3u) << xml;
    EXPECT_NE(xml.find("<RECEIVER>4672</RECEIVER><ORIGINATOR>a&lt;b</ORIGINATOR>"
                       "<SMS TYPE=\"ALPHANUM\">x &amp; y</SMS>"),
              std::string::npos)
        << xml;

    // two of one keyword, one of another: both wait for the age check
    {
        std::lock_guard<std::mutex> g(answer_lock);
        answer = "refused";
    }
    peer_.clear();
    t0 = std::chrono::steady_clock::now();
    submit(entry("1011", kw("K2", "4681")));
    submit(entry("1012", kw("K2", "4682")));
    submit(entry("1013", kw("K3", "4683")));
    ASSERT_TRUE(eventually([] { return ends().size() == 6; }));
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 3s);
    reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(pair_value(reqs[0].body, "Keyword"), "K2");
    EXPECT_EQ(pair_value(reqs[1].body, "Keyword"), "K3");
    EXPECT_NE(pair_value(reqs[0].body, "RequestID"), pair_value(reqs[1].body, "RequestID"));
    for (const End &e : ends())
        if (e.id > "1010") {
            EXPECT_FALSE(e.delivered()) << e.id;
            EXPECT_EQ(e.status, 400) << e.id;
        }
}

// Two batching connectors with messages of one keyword: each batch goes to
// the address of the connector its messages were routed to, never mixed.
TEST_F(HttpConnectorTest, KeywordQueuesKeepConnectorsApart)
{
    std::string keys = "TYPE=OUTGOING\nINSTANCES=2\nPROTOCOL=HTTP\nMESSAGES_PER_REQUEST=2\n";
    start_sections("CONNECTOR a <\n" + keys + "ADDRESS=" + url("/a") + "\n>\n" +
                   "CONNECTOR b <\n" + keys + "ADDRESS=" + url("/b") + "\n>\n");
    connector_t *a = connector_getbyname("a"), *b = connector_getbyname("b");
    for (int i = 0; i < 8; i++)
        submit(entry(std::to_string(1300 + i), {{QAP_OPTION_DESTADDR, i % 2 ? "2" : "1"},
                                                {QAP_OPTION_KEYWORD, "K"},
                                                {QAP_OPTION_MESSAGE, "m"}}),
               i % 2 ? b : a);
    ASSERT_TRUE(eventually([] { return ends().size() == 8; }));
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (const RawRequest &r : reqs) {
        std::string xml = url_decoded(pair_value(r.body, "Content"));
        const char *other = r.target == "/a" ? "<RECEIVER>2<" : "<RECEIVER>1<";
        EXPECT_EQ(xml.find(other), std::string::npos) << r.target << " " << xml;
    }
}

// A text charset the protocol cannot send (UCS2 on HTTP), given for the
// way out alone or for both ways, is refused with a warning, and the text
// goes out as it would without the key, never empty; an allowed charset
// is used.
TEST_F(HttpConnectorTest, RefusedOutputCharsetKeepsTheText)
{
    const struct {
        const char *name, *key, *pairs;
    } cases[] = {
        {"ucs2out", "DEFAULT_CHARCODE_TEXT_OUT=UCS2", "&CHARCODE=3&MESSAGE=a%26b%3Dc+d"},
        {"ucs2both", "DEFAULT_CHARCODE_TEXT=UCS2", "&CHARCODE=3&MESSAGE=a%26b%3Dc+d"},
        {"utf8out", "DEFAULT_CHARCODE_TEXT_OUT=UTF8", "&CHARCODE=32&MESSAGE=a%26b%3Dc+d"},
        {"nokey", "", "&CHARCODE=3&MESSAGE=a%26b%3Dc+d"},
    };
    std::string sections;
    for (const auto &k : cases)
        sections += std::string("CONNECTOR ") + k.name +
                    " <\nTYPE=OUTGOING\nINSTANCES=1\nPROTOCOL=HTTP\nADDRESS=" + url("/") + k.name +
                    "\n" + k.key + "\n>\n";
    start_sections(sections);
    int id = 1400;
    for (const auto &k : cases)
        submit(entry(std::to_string(++id), kPlain), connector_getbyname(k.name));
    ASSERT_TRUE(eventually([&] { return ends().size() == std::size(cases); }));
    for (const End &e : ends())
        EXPECT_TRUE(e.delivered()) << e.id;
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), std::size(cases));
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        auto r = std::find_if(reqs.begin(), reqs.end(),
                              [&](const RawRequest &q) { return q.target.find(k.name) != std::string::npos; });
        ASSERT_NE(r, reqs.end());
        EXPECT_NE(r->raw.find(k.pairs), std::string::npos) << r->raw;
    }
}

// ---- state-machine mode -------------------------------------------------------------------------

// One request in flight: the send fills the window, the read hands the
// result over and frees it; nothing in flight and no deadline reads
// nothing. FORCECLOSE asks for "Connection: close" and ends the session
// after the exchange.
// the state-machine cases: FORCECLOSE, and the reply
struct SmCase {
    const char *what;
    bool forceclose;
    int status;
    int event;
};
class HttpStateMachineTest : public HttpConnectorTest, public ::testing::WithParamInterface<SmCase> {};

TEST_P(HttpStateMachineTest, OneRequestInFlight)
{
    const SmCase k = GetParam();
    peer_.set_handler([k](const RawRequest &) { return RawReply{reply(k.status)}; });
    start("PROTOCOL=HTTP\nADDRESS=" + url("/sm") + "\n" + (k.forceclose ? "FORCECLOSE=YES\n" : ""),
          false);
    connectorchild_t *cc = connector_createchild(out_);
    if (!cc->csm)
        cc->csm = csm_create(cc->cond);
    connectorthread_t *ct = connectorthread_create(cc, 0x3);
    ct_update(ct);
    ASSERT_EQ(connector_connecturl(ct, nullptr), 0);
    ASSERT_EQ(out_->func_send, http_send_qepdu);
    QE *qe = entry("1101", kPlain);
    qepdu_t *part = qepdu_create();
    part->qe = qe;
    ASSERT_EQ(out_->func_send(ct, part), 0);
    auto *st = (http_out_ct_t *)ct->protoinfo;
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->qe, qe);
    ASSERT_TRUE(peer_.wait_for_requests(1, 10000));
    EXPECT_EQ(peer_.requests()[0].header("Connection"), k.forceclose ? "close" : "");
    EXPECT_EQ(out_->func_readoperation(ct, nullptr), 0);
    EXPECT_EQ(st->qe, nullptr);
    End e = end_of("1101");
    EXPECT_EQ(e.delivered(), k.status == 200);
    EXPECT_EQ(e.status, k.status == 200 ? 0 : k.status);
    EXPECT_EQ(out_->func_readoperation(ct, nullptr), -1) << "nothing in flight";
    {
        std::lock_guard<std::mutex> g(g_lock);
        std::vector<int> want = {CSM_EVENT_WINDOW_IS_FULL, k.event};
        EXPECT_EQ(g_events, want);
    }
    connector_disconnect(cc);
    connectorthread_free(ct);
}

// a failed exchange ends the session too: part of its reply may be unread
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpStateMachineTest,
    ::testing::Values(SmCase{"Kept", false, 200, CSM_EVENT_GOT_MSG_RESPONSE},
                      SmCase{"ForceClose", true, 200, CSM_EVENT_UNBIND},
                      SmCase{"Failed", false, 500, CSM_EVENT_UNBIND}),
    [](const ::testing::TestParamInfo<SmCase> &i) { return std::string(i.param.what); });

} // namespace

namespace {

// ---- secrets ---------------------------------------------------------------------------------------

std::string all_logs(const std::string &dir)
{
    std::string all;
    for (const auto &f : std::filesystem::recursive_directory_iterator(dir))
        if (f.is_regular_file())
            all += zorvtest::read_file(f.path().string());
    return all;
}

// A password holding "/", "@", ":" and "%" goes through every request
// format that carries it (keyword pairs, the Swapcom query, the batch's
// query, Mobileway's Basic authentication) with the PDU log and DEBUG on,
// and is found nowhere in the logs: the lines show "***".
TEST_F(HttpConnectorTest, PasswordsNeverShown)
{
    const std::string secret = "s3/c@r:e%t";
    std::string common = "TYPE=OUTGOING\nINSTANCES=1\nLOGPDU=YES\nLOGLEVEL=DEBUG2\nUSERNAME=u\n"
                         "PASSWORD=" + secret + "\nADDRESS=" + url("/p") + "\n";
    start_sections("CONNECTOR kw <\nPROTOCOL=HTTP\n" + common + ">\n" +
                   "CONNECTOR sw <\nPROTOCOL=HTTP-SWAPCOM\n" + common + ">\n" +
                   "CONNECTOR mw <\nPROTOCOL=HTTP-MOBILEWAY\n" + common + ">\n" +
                   "CONNECTOR bat <\nPROTOCOL=HTTP\nMESSAGES_PER_REQUEST=2\n" + common + ">\n");
    int n = 0;
    for (const char *name : {"kw", "sw", "mw", "bat", "bat"}) {
        connector_t *c = connector_getbyname(name);
        ASSERT_NE(c, nullptr) << name;
        submit(entry(std::to_string(1200 + n++), kPlain), c);
    }
    ASSERT_TRUE(eventually([] { return ends().size() == 5; }));
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 4u);
    std::string logs = all_logs(dir_.path());
    // the keyword pairs' line, the Swapcom and the batch query's lines
    EXPECT_NE(logs.find("PASSWORD=***"), std::string::npos);
    EXPECT_GE(zorvtest::count_matching(logs, "Password=***"), 2) << logs;
    for (const std::string &form : {secret, std::string("s3%2Fc%40r%3Ae%25t"),
                                    std::string("dTpzMy9jQHI6ZSV0")})
        EXPECT_EQ(logs.find(form), std::string::npos) << form;
}

} // namespace
