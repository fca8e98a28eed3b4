// The sample configuration etc/server.cfg as an operator meets it: each
// commented example, uncommented as printed, passes --verify without a
// problem (the database example on the test's MariaDB, its tables made by
// etc/zorv.sql), and no two examples make a connector of the same name; with
// all of them uncommented the daemon runs every connector they make (none
// DEAD, as zorvstat lists them); and the example "HTTP in, SMPP out, the
// report to a URL" is an operator's first task done end to end: the curl
// line of its comment submits to /bin/send, the message leaves over SMPP
// to zorvsink, and zorvsink's receipt comes back and is posted to a URL
// the test serves. The route-list example of docs/configuration.md is
// loaded as printed and routes as its text says.
//
// Addresses the examples name (their ports, the message centre, the
// application's URL) are replaced by the test's own where the daemon runs,
// and the database example's server and login by the test's MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "childproc.h"
#include "gateway.h"
#include "logtest.h"
#include "loopbackhttp.h"
#include "mariadb.h"
#include "testutil.h"

namespace {

using zorvtest::TempDir;

const std::string kSource = ZORV_SOURCE_DIR;
const std::string kZorvd = ZORV_BINARY_DIR "/zorvd";
const std::string kZorvsink = ZORV_BINARY_DIR "/zorvsink";
const std::string kZorvstat = ZORV_BINARY_DIR "/zorvstat";
const std::string kZorvsend = ZORV_BINARY_DIR "/zorvsend";
const std::string kUsers = "alice changeme\n";

int test_key(int n)
{
    return 0x5a000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

// A commented line of configuration: "#" and at once a keyword, a section
// header or the end of a section (explanations have a blank after "#").
bool commented_setting(const std::string &line)
{
    return line.size() > 1 && line[0] == '#' && (isupper((unsigned char)line[1]) || line[1] == '>');
}

struct Example {
    size_t first, last;              // its lines in the sample
    std::vector<std::string> names;  // the connectors it makes
};

// The examples: runs of commented settings.
std::vector<Example> examples_of(const std::vector<std::string> &lines)
{
    std::vector<Example> out;
    const std::regex header("#CONNECTOR ([^ ]+) <");
    for (size_t i = 0; i < lines.size(); i++) {
        if (!commented_setting(lines[i]))
            continue;
        Example e{i, i, {}};
        for (; i < lines.size() && commented_setting(lines[i]); i++) {
            e.last = i;
            std::smatch m;
            if (std::regex_match(lines[i], m, header))
                e.names.push_back(m[1]);
        }
        out.push_back(e);
    }
    return out;
}

// The sample with the examples' lines uncommented.
std::string uncommented(std::vector<std::string> lines, const std::vector<Example> &chosen)
{
    for (const Example &e : chosen)
        for (size_t i = e.first; i <= e.last; i++)
            lines[i].erase(0, 1);
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    return text;
}

std::vector<std::string> sample_lines()
{
    return zorvtest::split_lines(zorvtest::read_file(kSource + "/etc/server.cfg"));
}

// The configuration with the database example's DB section on the test's
// MariaDB (its tables made afresh from etc/zorv.sql at the first use);
// unchanged without that section. False without a server (the test is
// then marked skipped or failed and returns).
bool on_test_database(std::string *config)
{
    // the section uncommented, at the start of a line
    size_t start = config->find("\nDB main <\n");
    if (start == std::string::npos)
        return true;
    static bool made = false;
    zorvtest::MariaDb *db = zorvtest::test_mariadb();
    if (!db)
        return false;
    std::string err;
    if (!made && !db->create_tables("", {}, &err)) {
        ADD_FAILURE() << err;
        return false;
    }
    made = true;
    const size_t end = config->find("\n>\n", start);
    std::string section = config->substr(start, end - start);
    const std::map<std::string, std::string> ours = {
        {"PORT=3306", "PORT=" + std::to_string(db->port())},
        {"USERNAME=zorv", "USERNAME=" + zorvtest::MariaDb::user()},
        {"PASSWORD=changeme", "PASSWORD=" + zorvtest::MariaDb::password()},
        {"DBNAME=zorv", "DBNAME=" + db->database()},
    };
    for (const auto &[printed, own] : ours) {
        EXPECT_NE(section.find("\n" + printed + "\n"), std::string::npos) << printed;
        section = replace_all(section, "\n" + printed + "\n", "\n" + own + "\n");
    }
    config->replace(start, end - start, section);
    return true;
}

// The users file and the tools' client.cfg (alice on the management port)
// as the README has them: readable by their owner only.
bool tools_log_on(zorvtest::Gateway &gw, const std::string &mgmt)
{
    chmod(gw.dir().file("users").c_str(), 0600);
    if (!zorvtest::write_file(gw.dir().file("client.cfg"),
                              "HOST=127.0.0.1\nPORT=" + mgmt +
                                  "\nUSERNAME=alice\nPASSWORD=changeme\n"))
        return false;
    return chmod(gw.dir().file("client.cfg").c_str(), 0600) == 0;
}

// Each example as printed, alone: --verify finds nothing to say.
TEST(SampleConfig, EachExampleUncommentedPassesVerify)
{
    const std::vector<std::string> lines = sample_lines();
    const std::vector<Example> examples = examples_of(lines);
    std::vector<std::string> names;
    for (const Example &e : examples)
        for (const std::string &n : e.names)
            names.push_back(n);
    // the ones the README and docs/configuration.md point at are among them
    for (const char *name : {"mgmt", "web", "centre", "reports", "smsc1", "smpp-in"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    // each once: uncommented together, a second section of a name would be
    // taken for the first
    std::map<std::string, int> made;
    for (const std::string &n : names)
        EXPECT_EQ(++made[n], 1) << "connector " << n << " made by two examples";
    int n = 0;
    for (const Example &e : examples) {
        SCOPED_TRACE(lines[e.first]);
        // an SMPP connector's password as a bind can carry it whole: 8
        // octets at most, as the sample's comment says (a centre may refuse
        // a longer one)
        bool smpp = false;
        std::string password;
        for (size_t i = e.first; i <= e.last; i++) {
            const std::string &l = lines[i];
            if (l.rfind("#CONNECTOR ", 0) == 0) {
                smpp = false;
                password.clear();
            } else if (l == "#PROTOCOL=SMPP") {
                smpp = true;
            } else if (l.rfind("#PASSWORD=", 0) == 0) {
                password = l.substr(strlen("#PASSWORD="));
            } else if (l == "#>" && smpp) {
                EXPECT_LE(password.size(), 8u) << password;
                smpp = false;
            }
        }
        TempDir dir;
        std::string config =
            "SHMKEY=" + std::to_string(test_key(n++)) + "\n" + uncommented(lines, {e});
        if (!on_test_database(&config))
            return;
        ASSERT_TRUE(zorvtest::write_file(dir.file("server.cfg"), config));
        ASSERT_TRUE(zorvtest::write_file(dir.file("users"), kUsers));
        chmod(dir.file("users").c_str(), 0600);
        int status = -1;
        const std::string out = zorvtest::run_command(
            "cd '" + dir.path() + "' && env -u ZORVLOGDIR ZORVDIR='" + dir.path() + "' '" + kZorvd +
                "' --verify 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        const std::string valid = "\nConfiguration valid.\n";
        EXPECT_TRUE(out.size() > valid.size() &&
                    out.compare(out.size() - valid.size(), valid.size(), valid) == 0)
            << out;
    }
}

// The STATE column of zorvstat's connector rows, by name.
std::map<std::string, std::string> states(const std::string &table)
{
    std::map<std::string, std::string> out;
    const std::regex row("([^ ]+) +[0-9]+ (IN|OUT) +[^ ]+ +[0-9]+ +[0-9]+ ([A-Z]*) .*");
    for (const std::string &l : zorvtest::split_lines(table)) {
        std::smatch m;
        if (std::regex_match(l, m, row))
            out[m[1]] = m[3];
    }
    return out;
}

// Every example uncommented at once: each connector runs. Then the first
// task: the curl line of the example's comment submits a message with a
// report request; it leaves over SMPP to zorvsink, and the receipt comes
// back as a report posted to the application's URL (the Host header with
// the URL's port), carrying the status and the message's id.
TEST(SampleConfig, AllExamplesRunAndTheFirstTaskIsDoneEndToEnd)
{
    const std::vector<std::string> lines = sample_lines();
    std::string config = uncommented(lines, examples_of(lines));

    zorvtest::LoopbackHttpServer application;
    ASSERT_TRUE(application.start());
    const int sink_port = zorvtest::free_tcp_port();
    zorvtest::ChildProcess sink;
    TempDir sinkdir;
    ASSERT_TRUE(sink.start({kZorvsink, "--port", std::to_string(sink_port), "--protocol", "smpp",
                            "--dlr"},
                           sinkdir.file("out")));
    ASSERT_TRUE(sink.wait_for_output("Starting", 10000)) << sink.output();
    const std::string mgmt = std::to_string(zorvtest::free_tcp_port());
    const std::string web = std::to_string(zorvtest::free_tcp_port());
    if (!on_test_database(&config))
        return;
    const std::map<std::string, std::string> addresses = {
        {"127.0.0.1:7810", "127.0.0.1:" + mgmt},
        {"127.0.0.1:8080", "127.0.0.1:" + web},
        {"0.0.0.0:2775", "127.0.0.1:" + std::to_string(zorvtest::free_tcp_port())},
        {"smsc.example.net:2775", "127.0.0.1:" + std::to_string(sink_port)},
        {"http://127.0.0.1:8000/report", application.url("/report")},
    };
    for (const auto &[printed, ours] : addresses) {
        ASSERT_NE(config.find(printed), std::string::npos) << printed;
        config = replace_all(config, printed, ours);
    }
    zorvtest::Gateway gw(test_key(100), config, kUsers);
    ASSERT_TRUE(tools_log_on(gw, mgmt));
    ASSERT_TRUE(gw.start()) << gw.output();

    int status = -1;
    const std::string table = zorvtest::run_command(
        "env ZORVDIR='" + gw.dir().path() + "' '" + kZorvstat + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << table;
    const auto seen = states(table);
    for (const char *name : {"mgmt", "web", "centre", "reports", "smsc1", "smpp-in"}) {
        ASSERT_TRUE(seen.count(name)) << name << " in\n" << table;
        EXPECT_NE(seen.at(name), "DEAD") << name << " in\n" << table;
    }

    // the curl line of the example, as printed but for the port
    std::string curl;
    for (const std::string &l : lines)
        if (size_t at = l.find("curl '");
            at != std::string::npos && l.find("/bin/send?") != std::string::npos)
            curl = l.substr(at);
    ASSERT_FALSE(curl.empty()) << "no curl line in the sample";
    curl = replace_all(curl, "127.0.0.1:8080", "127.0.0.1:" + web);
    const std::string answer = zorvtest::run_command(curl + " -s --max-time 30", &status);
    EXPECT_EQ(status, 0) << answer;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(answer, m, std::regex("([0-9]+)\n0\nOK\r\n"))) << answer;
    const std::string id = m[1];

    ASSERT_TRUE(application.wait_for_requests(1, 30000)) << gw.all_logs();
    const zorvtest::HttpRequest report = application.requests().front();
    EXPECT_EQ(report.target, "/report");
    EXPECT_EQ(report.header("Host"), "127.0.0.1:" + std::to_string(application.port()));
    const std::string body = "&" + report.body + "&";
    const std::string fields[] = {"&MSGTYPE=5&", "&DLRID=" + id + "&", "&STATUS=1&",
                                  "&DESTADDR=46701234567&"};
    for (const std::string &field : fields)
        EXPECT_NE(body.find(field), std::string::npos) << field << " in " << report.body;
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    sink.stop();
}

// The fenced blocks of a section of a Markdown text that begin with a
// comment naming a file ("# routes"): file name to the block's text.
std::map<std::string, std::string> named_blocks(const std::string &doc, const std::string &heading)
{
    std::map<std::string, std::string> files;
    size_t start = doc.find("\n" + heading + "\n");
    if (start == std::string::npos)
        return files;
    size_t end = doc.find("\n## ", start + 1);
    std::string name, text;
    bool in_block = false;
    for (const std::string &line :
         zorvtest::split_lines(doc.substr(start, end == std::string::npos ? end : end - start))) {
        if (line.rfind("```", 0) == 0) {
            if (in_block && !name.empty())
                files[name] = text;
            in_block = !in_block;
            name.clear();
            text.clear();
            continue;
        }
        if (!in_block)
            continue;
        if (text.empty() && name.empty() && line.rfind("# ", 0) == 0)
            name = line.substr(2);
        text += line + "\n";
    }
    return files;
}

// The route-list example of docs/configuration.md, as printed: its
// server.cfg line and its file, beside a management connector and the
// three SMPP connectors it names (binding to zorvsink). Four messages
// submitted with zorvsend in the order the text gives leave through the
// connectors it says: the prefix line takes the Swedish number, the
// catch-all shares the others between its two connectors in turn. Each is
// found where the text says to look, by its id in the connector logs.
TEST(ConfigurationDoc, RouteListExampleRoutesAsWritten)
{
    const auto files = named_blocks(
        zorvtest::read_file(kSource + "/docs/configuration.md"), "## Route lists");
    ASSERT_TRUE(files.count("server.cfg")) << "no server.cfg block in the route-list example";
    ASSERT_TRUE(files.count("routes")) << "no routes block in the route-list example";
    const struct {
        const char *destination;
        const char *connector;
    } expected[] = {
        {"46701234567", "smsc-se"},
        {"447911123456", "smsc-a"},
        {"4915112345678", "smsc-b"},
        {"12125550100", "smsc-a"},
    };

    const int sink_port = zorvtest::free_tcp_port();
    zorvtest::ChildProcess sink;
    TempDir sinkdir;
    ASSERT_TRUE(sink.start({kZorvsink, "--port", std::to_string(sink_port), "--protocol", "smpp",
                            "--threads", "3"},
                           sinkdir.file("out")));
    ASSERT_TRUE(sink.wait_for_output("Starting", 10000)) << sink.output();

    const std::string mgmt = std::to_string(zorvtest::free_tcp_port());
    std::string config = "CONNECTOR mgmt <\nPROTOCOL=QAP\nTYPE=INCOMING\nINSTANCES=2\n"
                         "ADDRESS=127.0.0.1:" + mgmt + "\nUSERS=users\n>\n";
    for (const char *name : {"smsc-se", "smsc-a", "smsc-b"})
        config += std::string("CONNECTOR ") + name +
                  " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                  std::to_string(sink_port) + "\nUSERNAME=zorv\nPASSWORD=pw\n>\n";
    config += files.at("server.cfg");
    zorvtest::Gateway gw(test_key(101), config, kUsers);
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), files.at("routes")));
    ASSERT_TRUE(tools_log_on(gw, mgmt));
    ASSERT_TRUE(gw.start()) << gw.output();

    std::vector<std::string> ids;
    for (const auto &e : expected) {
        int status = -1;
        const std::string out = zorvtest::run_command(
            "env ZORVDIR='" + gw.dir().path() + "' '" + kZorvsend + "' " + e.destination +
                " 'routed by the example' 2>&1",
            &status);
        std::smatch m;
        ASSERT_TRUE(status == 0 && std::regex_match(out, m, std::regex("([0-9]+)\n"))) << out;
        ids.push_back(m[1]);
    }
    // "SEND OK 001:<id> 008:<destination> " in the log of the connector that
    // sent it, and in no other
    auto sent_by = [&](size_t i, const std::string &connector) {
        const std::string line =
            " SEND OK 001:" + ids[i] + " 008:" + expected[i].destination + " ";
        return gw.log("connector." + connector).find(line) != std::string::npos;
    };
    for (size_t i = 0; i < ids.size(); i++) {
        SCOPED_TRACE(expected[i].destination);
        EXPECT_TRUE(zorvtest::eventually([&] { return sent_by(i, expected[i].connector); },
                                         std::chrono::seconds(60)))
            << "not sent by " << expected[i].connector << "\n" << gw.all_logs();
        for (const char *other : {"smsc-se", "smsc-a", "smsc-b"}) {
            if (other != std::string(expected[i].connector)) {
                EXPECT_FALSE(sent_by(i, other)) << other;
            }
        }
    }
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    sink.stop();
}

} // namespace
