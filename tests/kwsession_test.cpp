// ctest-labels: tsan
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector.h"
#include "currentconf.h"
#include "kwsession.h"
#include "list.h"
#include "log.h"
#include "logcapture.h"
#include "memory.h"
#include "qap.h"
#include "testutil.h"

// The store, answered here: what was saved and removed, by pair.
namespace {
std::mutex store_lock;
std::vector<std::string> store_calls;
void note(const char *op, const kwsession_t *s)
{
    std::lock_guard<std::mutex> g(store_lock);
    store_calls.push_back(std::string(op) + " " + (s && s->sourceaddr ? s->sourceaddr : "") + "/" +
                          (s && s->destaddr ? s->destaddr : ""));
}
std::vector<std::string> take_calls()
{
    std::lock_guard<std::mutex> g(store_lock);
    std::vector<std::string> out;
    out.swap(store_calls);
    return out;
}
} // namespace

extern "C" {
int kwsession_db_init(void) { return 0; }
void kwsession_db_shutdown(void) {}
int kwsession_db_save(kwsession_t *s) { note("save", s); return 0; }
int kwsession_db_remove(kwsession_t *s) { note("remove", s); return 0; }
int kwsession_db_loadall(void) { return 0; }
}

namespace {

constexpr time_t T = 2000000000;

struct Kwsession : ::testing::Test {
    connector_t *b = nullptr, *c = nullptr;
    routetarget_t *target = nullptr;

    void SetUp() override
    {
        zorvtest::register_lists_and_options();
        connector_init();
        b = connector_create("B");
        connector_add(b);
        c = connector_create("C");
        connector_add(c);
        target = make_target("u1", b);
        ASSERT_EQ(kwsessions_init(), 0);
        take_calls();
    }
    void TearDown() override
    {
        kwsessions_shutdown();
        routetarget_free(target);
        zorvtest::release_connectors();
        qap_options_shutdown();
    }
    static routetarget_t *make_target(const char *user, connector_t *to)
    {
        routetarget_t *t = routetarget_create();
        zorv_free(t->username);
        t->username = xstrdup(user);
        if (to)
            pbuf_append(t->outs, to);
        return t;
    }
};

TEST_F(Kwsession, RenewedSessionsLiveAndDeadOnesGoAtTheNextFind)
{
    kwsession_add_at("111", "222", target, 60, T);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"save 111/222"})) << "stored at once by default";
    for (time_t at = T + 50; at <= T + 500; at += 50) {
        kwsession_t *s = kwsession_find_at("111", "222", at);
        ASSERT_NE(s, nullptr) << at - T;
        kwsession_update_at(s, at);
        kwsession_release(s);
    }
    time_t last = T + 500;
    kwsession_t *s = kwsession_find_at("111", "222", last + 60);
    ASSERT_NE(s, nullptr) << "at exactly the lifetime it still lives";
    kwsession_release(s);
    take_calls();
    EXPECT_EQ(kwsession_find_at("111", "222", last + 61), nullptr);
    EXPECT_EQ(kwsessions_count(), 0) << "the find removed it";
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"remove 111/222"}));

    // without both addresses nothing is found or made
    kwsession_add_at(nullptr, "222", target, 60, T);
    kwsession_add_at("111", nullptr, target, 60, T);
    EXPECT_EQ(kwsessions_count(), 0);
    EXPECT_EQ(kwsession_find_at(nullptr, "222", T), nullptr);
}

TEST_F(Kwsession, HeldSessionsOutliveTheirTime)
{
    kwsession_add_at("1", "2", target, 10, T);
    kwsession_t *held = kwsession_find_at("1", "2", T);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(kwsession_find_at("1", "2", T + 100), nullptr) << "dead for a new routing";
    EXPECT_EQ(kwsession_expire_internal(T + 100), 0) << "but held";
    EXPECT_EQ(kwsessions_count(), 1);
    EXPECT_STREQ(kwsession_gettarget(held)->username, "u1");
    kwsession_release(held);
    kwsession_release(held); // never below 0
    EXPECT_EQ(held->busy, 0);
    EXPECT_EQ(kwsession_expire_internal(T + 100), 1);
    EXPECT_EQ(kwsessions_count(), 0);

    // a second keyword entry for the pair replaces target and lifetime
    routetarget_t *other = make_target("u2", c);
    kwsession_add_at("1", "2", target, 10, T);
    kwsession_add_at("1", "2", other, 300, T);
    routetarget_free(other);
    kwsession_t *s = kwsession_find_at("1", "2", T + 200);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->lifetime, 300);
    EXPECT_STREQ(kwsession_gettarget(s)->username, "u2");
    kwsession_release(s);
    EXPECT_EQ(kwsessions_count(), 1);
}

// One routing holds a session and reads its target while eight threads
// give the pair new targets: the target read stays valid until release.
TEST_F(Kwsession, ATargetReadStaysValidWhileThePairIsReAdded)
{
    kwsession_add_at("s", "d", target, 60, T);
    kwsession_t *held = kwsession_find_at("s", "d", T);
    ASSERT_NE(held, nullptr);
    const routetarget_t *read = kwsession_gettarget(held);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; i++) {
                routetarget_t *x = make_target(("t" + std::to_string(t)).c_str(), nullptr);
                kwsession_add_at("s", "d", x, 60, T);
                routetarget_free(x);
            }
        });
    size_t seen = 0;
    for (int i = 0; i < 20000; i++)
        seen += strlen(read->username) + (size_t)pbuf_size(read->outs);
    EXPECT_EQ(seen, 20000u * 3);
    for (auto &th : threads)
        th.join();
    EXPECT_STREQ(read->username, "u1");
    EXPECT_EQ(pbuf_size(read->outs), 1);
    kwsession_release(held);
    EXPECT_EQ(kwsessions_count(), 1);
    EXPECT_EQ(kwsession_gettarget(held)->username[0], 't');
}

TEST_F(Kwsession, LoadedSessionsNeedAConnector)
{
    zorvtest::TempDir dir;
    std::string rec = "alive-src\nalive-dst\n" + std::to_string(T + 100) +
                      "\nx\n1\n0\nx\nx\nx\nuser\n120\nB\nNOSUCH\n\n";
    std::string old = "old-src\nold-dst\n" + std::to_string(T - 1) + "\nx\n0\n0\nx\nx\nx\nu\n60\nB\n\n";
    std::string gone = "gone-src\ngone-dst\n" + std::to_string(T + 100) +
                       "\nx\n0\n0\nx\nx\nx\nu\n60\nNOSUCH\n\n";
    std::string cut = "cut-src\ncut-dst\n" + std::to_string(T + 100) + "\n";
    ASSERT_TRUE(zorvtest::write_file(dir.file("kwsessions.dat"), rec + old + gone + cut));
    zorvtest::LogCapture log(XLOG_DEBUG);
    log.begin();
    EXPECT_EQ(kwsessions_load_file(dir.file("kwsessions.dat").c_str(), T), 1);
    std::string lines = log.end();
    EXPECT_NE(lines.find("expired old-src -> old-dst, skipping"), std::string::npos) << lines;
    EXPECT_NE(lines.find("No connectors found, session discarded, sourceaddr=gone-src, "
                         "destaddr=gone-dst"),
              std::string::npos)
        << lines;
    EXPECT_EQ(kwsessions_count(), 1);
    kwsession_t *s = kwsession_find_at("alive-src", "alive-dst", T);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->lifetime, 120);
    EXPECT_EQ(s->expires, T + 100);
    const routetarget_t *t = kwsession_gettarget(s);
    EXPECT_STREQ(t->username, "user");
    EXPECT_EQ(t->lb, 1);
    ASSERT_EQ(pbuf_size(t->outs), 1);
    EXPECT_EQ(pbuf_getat(t->outs, 0), (void *)b);
    kwsession_release(s);
    EXPECT_TRUE(take_calls().empty()) << "sessions read from the file are not stored";

    // an old spool file of one session, deleted once read
    std::string spool = dir.file("kwsession-31-32.dat");
    ASSERT_TRUE(zorvtest::write_file(
        spool, "sourceaddr: 1\ndestaddr: 2\nexpires: " + std::to_string(T + 500) +
                   "\nlifetime: 90\nusername: su\nlb: 1\nout: NOSUCH\nout: C\n"
                   "set: 41=4142\nset: 0x29:4344\nset: 41=4\nset: 0=41\nset: 41=ZZ\n"));
    kwsession_load(spool.c_str(), nullptr);
    EXPECT_EQ(zorvtest::read_file(spool), "") << "the file is deleted";
    s = kwsession_find_at("1", "2", T + 400);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->lifetime, 90);
    t = kwsession_gettarget(s);
    EXPECT_STREQ(t->username, "su");
    EXPECT_EQ(t->lb, 1);
    ASSERT_EQ(pbuf_size(t->outs), 1);
    EXPECT_EQ(pbuf_getat(t->outs, 0), (void *)c);
    std::vector<std::string> sets;
    for (int i = 0; i < pbuf_size(t->options); i++) {
        const qap_option_t *o = (const qap_option_t *)pbuf_getat(t->options, i);
        sets.push_back(std::to_string(o->key) + "=" + qap_option_get(o));
    }
    EXPECT_EQ(sets, (std::vector<std::string>{"41=AB", "41=CD"})) << "bad set lines are left out";
    kwsession_release(s);
    kwsession_load(dir.file("missing").c_str(), nullptr);
    EXPECT_EQ(kwsessions_count(), 2);

    // a stored session whose connectors are gone is discarded, not removed
    kwsession_t *empty = kwsession_create("x", "y");
    EXPECT_EQ(kwsessions_add_entry(empty), -1);
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(Kwsession, ExportWritesTheElementsInOrder)
{
    routetarget_t *t = make_target("us<er", b);
    pbuf_append(t->outs, c);
    pbuf_append(t->options, qap_option_create_string(QAP_OPTION_SERVICETYPE, "AB", 2));
    kwsession_add_at("1&2", "34", t, 60, T);
    routetarget_free(t);
    zorvtest::TempDir dir;
    std::string path = dir.file("export.xml");
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("<zorv>\n", f);
    kwsession_export(f);
    fputs("</zorv>\n", f);
    fclose(f);
    std::string want = "<zorv>\n"
                       "<keywordsession>\n"
                       " <lifetime>60</lifetime>\n"
                       " <expires>" + std::to_string(T + 60) + "</expires>\n"
                       " <sourceaddr>1&amp;2</sourceaddr>\n"
                       " <destaddr>34</destaddr>\n"
                       " <username>us&lt;er</username>\n"
                       " <out>B</out>\n"
                       " <out>C</out>\n"
                       " <set>\n"
                       " <key>" + std::to_string(QAP_OPTION_SERVICETYPE) + "</key>\n"
                       " <value encoding='hex'>4142</value>\n"
                       " </set>\n"
                       "</keywordsession>\n"
                       "</zorv>\n";
    EXPECT_EQ(zorvtest::read_file(path), want);
    std::string cmd = "xmllint --noout '" + path + "' 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(Kwsession, WithoutPersistfilesSessionsReachTheStoreAtShutDown)
{
    kwsessions_shutdown();
    {
        zorvtest::CurrentConfig conf("PERSISTFILES=0\n");
        ASSERT_EQ(kwsessions_init(), 0);
    }
    kwsession_add_at("a", "b", target, 60, T);
    kwsession_t *s = kwsession_find_at("a", "b", T);
    kwsession_update_at(s, T + 1);
    kwsession_release(s);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(kwsessions_save_all(), 0);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"save a/b"}));
    kwsessions_shutdown();
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"save a/b"}));
    EXPECT_EQ(kwsessions_count(), 0);
    ASSERT_EQ(kwsessions_init(), 0);
}

} // namespace
