// zorv-real: dlr
// zorv-wrap: connector_handle_received connector_terminateqe connector_queue_extractid_anywhere dlr_send2
// Delivery-report records that come back at start-up: the legacy
// "dlrs.dat", files of the old file spool (also those the spool walk finds
// after the stored records were loaded), restarts on the real hash file and
// LevelDB stores, and the XML export read back by the XML import.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "connector.h"
#include "currentconf.h"
#include "dirinfo.h"
#include "dlr-db.h"
#include "dlr.h"
#include "memory.h"
#include "neighbours.h"
#include "persist.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "storage.h"
#include "storehooks.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

extern "C" {
// the report builder, which the expiry sweep would call: finishes the record
int __wrap_dlr_send2(struct connectorchild_t *, dlr_t *dlr, const char *, const char *, dlrinfo_t *info,
                     qeid_t *)
{
    dlr_keepifneeded(dlr, info ? info->status : 0);
    return 1;
}
// nothing is received, ended or queued here
int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *)
{
    qe_free(qe);
    return 0;
}
QE *__wrap_connector_queue_extractid_anywhere(const char *, const char *, int, int *status,
                                              connector_t **target, const char *)
{
    if (target)
        *target = nullptr;
    if (status)
        *status = 7;
    return nullptr;
}
} // extern "C"

namespace {

using zorvtest::neighbours;

bool exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

std::string text(const char *s)
{
    return s ? s : "";
}

// what a test reads of a record
struct Seen {
    std::string keyword, keywordin, destaddr, destaddrin, sourceaddr, connector, route, user,
        dlraddress, dlrpid;
    int status = 0, flags = 0;
    time_t created = 0, expires = 0, donets = 0;
};

class DlrLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvtest::register_lists_and_options();
        neighbours().reset();
        connector_init();
        zorvtest::set_spooldir(spool_.path());
        saved_dir_ = zorvdir;
        zorvdir = xstrdup(base_.path().c_str());
        dlr_db_setops(nullptr);
        refresh("");
        ASSERT_EQ(dlr_init(), 0);
    }
    void TearDown() override
    {
        dlr_shutdown();
        store_hooks.dlr_allow_load = nullptr;
        store_hooks.dlr_cache_from_load = nullptr;
        store_hooks.dlr_flush = nullptr;
        persist_hooks = persist_hooks_t{};
        dlr_db_setbackend(BACKEND_TC);
        dlr_db_setops(nullptr);
        zorv_free(zorvdir);
        zorvdir = saved_dir_;
        zorvtest::set_spooldir("");
        zorvtest::release_connectors();
    }
    static void refresh(const std::string &conf_text)
    {
        zorvtest::CurrentConfig conf(conf_text);
        dlr_refresh(nullptr);
    }
    // a restart of the records: shut-down and init (which reads "dlrs.dat")
    static void restart()
    {
        dlr_shutdown();
        ASSERT_EQ(dlr_init(), 0);
    }
    static bool known(const std::string &id, Seen *seen = nullptr)
    {
        dlr_t *d = dlr_extractbyid(id.c_str());
        if (d && seen) {
            seen->keyword = text(d->keyword);
            seen->keywordin = text(d->keywordin);
            seen->destaddr = text(d->destaddr);
            seen->destaddrin = std::string(d->destaddrin->address.ptr ? d->destaddrin->address.ptr : "",
                                           (size_t)d->destaddrin->address.len);
            seen->sourceaddr = text(d->sourceaddr);
            seen->connector = text(d->connectorname);
            seen->route = text(d->route);
            seen->user = text(d->xusername);
            seen->dlraddress = text(d->dlraddress);
            seen->dlrpid = text(d->dlrpid);
            seen->status = (int)d->status;
            seen->flags = d->flags;
            seen->created = d->created;
            seen->expires = d->expires;
            seen->donets = d->donets;
        }
        dlr_release(d);
        return d != nullptr;
    }
    static std::set<std::string> known_of(const std::vector<std::string> &ids)
    {
        std::set<std::string> out;
        for (const auto &id : ids)
            if (known(id))
                out.insert(id);
        return out;
    }
    // a file of the old spool at rel below the spool directory
    std::string spool_file(const std::string &rel, const std::string &body)
    {
        std::string path = spool_.path() + "/" + rel;
        for (size_t i = spool_.path().size() + 1; (i = path.find('/', i)) != std::string::npos; i++)
            mkdir(path.substr(0, i).c_str(), 0700);
        EXPECT_TRUE(zorvtest::write_file(path, body));
        return path;
    }
    std::string legacy() const { return base_.file("dlrs.dat"); }

    zorvtest::TempDir spool_;
    zorvtest::TempDir base_;
    char *saved_dir_ = nullptr;
};

// ten lines of a legacy record
std::string legacy_record(const std::string &id, const std::string &remote = "R")
{
    return "!" + id + "\n!100\n!200\n!491\n!" + remote + "\n!7\n!smsc1\n!\n!alice\n!16\n";
}

// Which records a legacy file yields; the file is gone afterwards whatever
// it held.
TEST_F(DlrLoadTest, LegacyFile)
{
    struct Case {
        const char *what;
        std::string body;
        std::set<std::string> ids;
    } cases[] = {
        {"one record and its end line", legacy_record("42", "ABC") + "\n", {"42"}},
        {"lines after the flags are skipped",
         legacy_record("1") + "!more\n!and more\n\n" + legacy_record("2") + "\n", {"1", "2"}},
        {"a short record is saved with what it has", "!5\n!100\n\n" + legacy_record("6") + "\n",
         {"5", "6"}},
        {"a record cut short by the end is dropped", legacy_record("1") + "\n!6\n!100\n!200\n",
         {"1"}},
        {"a record without its end line is dropped", legacy_record("7"), {}},
        {"old format stops the reading", "42 100 200\n" + legacy_record("8") + "\n", {}},
        {"the line after a record must begin one", legacy_record("1") + "\nxx\n" +
                                                       legacy_record("9") + "\n", {"1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(zorvtest::write_file(legacy(), c.body));
        restart();
        EXPECT_EQ(known_of({"1", "2", "5", "6", "7", "8", "9", "42"}), c.ids);
        EXPECT_FALSE(exists(legacy()));
    }
    // a missing file is no error
    restart();
    EXPECT_EQ(dlr_count(), 0);
}

// The record 42 of a legacy file: remote id, an empty route, expiry status 1
// from the flags, and the other fields in their places.
TEST_F(DlrLoadTest, LegacyRecordFields)
{
    ASSERT_TRUE(zorvtest::write_file(legacy(), legacy_record("42", "ABC") + "\n"));
    restart();
    Seen s;
    ASSERT_TRUE(known("42", &s));
    EXPECT_EQ(s.keyword, "ABC");
    EXPECT_EQ(s.route, "");
    EXPECT_EQ((s.flags & DLR_FLAG_EXPSTATUS) >> 4, 1);
    EXPECT_EQ(s.created, 100);
    EXPECT_EQ(s.expires, 200);
    EXPECT_EQ(s.destaddr, "491");
    EXPECT_EQ(s.keywordin, "7");
    EXPECT_EQ(s.connector, "smsc1");
    EXPECT_EQ(s.user, "alice");
}

// Old-spool files: the id from the name, every field read, the file deleted
// once its record is saved; a file that cannot be opened is skipped.
TEST_F(DlrLoadTest, SpoolFiles)
{
    std::string dir = spool_.path() + "/dlr/000";
    std::string f917 = spool_file("dlr/000/dlr-917.dat",
                                  "status: 3\nflags: 16\ncreated: 1000\nexpires: 2000\n"
                                  "done: 1500\nstate: 2\nsourceaddr: 4711\ndestaddr: 4917\n"
                                  "destaddrin: 004917\nkeyword: R917\nkeywordin: kin\n"
                                  "connector: smsc1\nroute: r1\nusername: bob\ndlraddress: da\n"
                                  "dlrpid: 39\nunknown: x\n");
    std::string f5 = spool_file("dlr/000/dlr-5.2.dat", "destaddr: 1\n");
    ASSERT_EQ(dlr_load(dir.c_str(), "dlr-917.dat", nullptr), 0);
    ASSERT_EQ(dlr_load(dir.c_str(), "dlr-5.2.dat", nullptr), 0);
    ASSERT_EQ(dlr_load(dir.c_str(), "dlr-404.dat", nullptr), 0);
    EXPECT_EQ(dlr_import_files(0), 2);
    Seen s;
    ASSERT_TRUE(known("917", &s));
    EXPECT_EQ(s.status, 3);
    EXPECT_EQ(s.flags & ~DLR_FLAG_STORED, 16);
    EXPECT_EQ(s.created, 1000);
    EXPECT_EQ(s.expires, 2000);
    EXPECT_EQ(s.donets, 1500);
    EXPECT_EQ(s.sourceaddr, "4711");
    EXPECT_EQ(s.destaddr, "4917");
    EXPECT_EQ(s.destaddrin, "004917");
    EXPECT_EQ(s.keyword, "R917");
    EXPECT_EQ(s.keywordin, "kin");
    EXPECT_EQ(s.connector, "smsc1");
    EXPECT_EQ(s.route, "r1");
    EXPECT_EQ(s.user, "bob");
    EXPECT_EQ(s.dlraddress, "da");
    EXPECT_EQ(s.dlrpid, "39");
    EXPECT_TRUE(known("5"));
    EXPECT_FALSE(exists(f917));
    EXPECT_FALSE(exists(f5));
    // the list was emptied: nothing is read twice
    EXPECT_EQ(dlr_import_files(0), 0);
}

// A spool file is the only copy of its record until the record is saved in
// full: a file that was not read to its end, or whose record the store
// refused, stays on disk.
TEST_F(DlrLoadTest, SpoolFileStaysUntilItsRecordIsSaved)
{
    std::string dir = spool_.path() + "/dlr";
    std::string longline = spool_file("dlr/dlr-1.dat", "destaddr: 1\nroute: " +
                                                           std::string(70000, 'r') + "\n");
    ASSERT_EQ(dlr_load(dir.c_str(), "dlr-1.dat", nullptr), 0);
    dlr_import_files(0);
    EXPECT_TRUE(exists(longline));

    dlr_shutdown();
    dlr_db_ops_t ops{};
    ops.save = [](dlr_t *) { return -1; };
    dlr_db_setops(&ops);
    refresh("PERSISTDLRS=1\n");
    ASSERT_EQ(dlr_init(), 0);
    std::string refused = spool_file("dlr/dlr-2.dat", "destaddr: 2\n");
    ASSERT_EQ(dlr_load(dir.c_str(), "dlr-2.dat", nullptr), 0);
    EXPECT_EQ(dlr_import_files(1), 0);
    EXPECT_TRUE(exists(refused));
}

// Records come back after a restart on the real stores: those saved while
// running, the legacy file's and the old spool's, and a spool file that the
// walk finds after the stored records were loaded is read in the same
// start-up.
TEST_F(DlrLoadTest, RestartOnStores)
{
    for (backend_t backend : {BACKEND_TC, BACKEND_LEVELDB}) {
        SCOPED_TRACE(backend);
        dlr_shutdown();
        refresh("PERSISTDLRS=1\n");
        dlr_db_setbackend(backend);
        store_hooks.dlr_allow_load = dlr_allow_load;
        store_hooks.dlr_cache_from_load = dlr_cache_from_load;
        store_hooks.dlr_flush = dlr_flush;
        time_t now = xgetsecs2("test");
        std::string tail = "!" + std::to_string(now) + "\n!" + std::to_string(now + 3600) +
                           "\n!491\n!ABC\n!7\n!smsc1\n!\n!alice\n!16\n\n";
        ASSERT_TRUE(zorvtest::write_file(legacy(), "!42\n" + tail));
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(dlr_import(1), 0);
        dlr_t *d = dlr_create();
        d->id = xstrdup("live");
        d->created = now;
        d->expires = now + 3600;
        dlr_set_keyword(d, "REM");
        dlr_save(d);
        std::string f77 = spool_file("dlr/dlr-77.dat", "expires: " + std::to_string(now + 3600) +
                                                           "\nkeyword: K77\n");
        ASSERT_EQ(dlr_load((spool_.path() + "/dlr").c_str(), "dlr-77.dat", nullptr), 0);
        EXPECT_EQ(dlr_import_files(1), 1);
        EXPECT_FALSE(exists(f77));

        restart();
        ASSERT_EQ(dlr_import(1), 0);
        EXPECT_EQ(known_of({"42", "live", "77"}), (std::set<std::string>{"42", "live", "77"}));
        Seen s;
        ASSERT_TRUE(known("42", &s));
        EXPECT_EQ(s.keyword, "ABC");
        ASSERT_TRUE(known("77", &s));
        EXPECT_EQ(s.keyword, "K77");

        // the walk of the spool runs after the import
        std::string f88 = spool_file("dlr/000/000/000/dlr-88.dat",
                                     "expires: " + std::to_string(now + 3600) + "\n");
        dirinfo_init();
        persist_hooks.dlr_load = dlr_load;
        persist_load();
        dlr_import_files(1);
        dirinfo_clear();
        persist_hooks.dlr_load = nullptr;
        EXPECT_TRUE(known("88"));
        EXPECT_FALSE(exists(f88));
        restart();
        ASSERT_EQ(dlr_import(1), 0);
        EXPECT_EQ(known_of({"42", "live", "77", "88"}),
                  (std::set<std::string>{"42", "live", "77", "88"}));
    }
}

// the "<dlr>" elements of an export, each as one text, sorted
std::vector<std::string> elements(const std::string &xml)
{
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = xml.find("<dlr>\n", at)) != std::string::npos) {
        size_t end = xml.find("</dlr>\n", at);
        out.push_back(xml.substr(at, end - at));
        at = end;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The export: elements in their field order that xmllint accepts, no
// "keyword" element for a record without remote id, and the XML import
// giving back the same records.
TEST_F(DlrLoadTest, ExportAndImport)
{
    dlr_t *d = dlr_create();
    d->id = xstrdup("full");
    d->status = (dlrvalue_t)1;
    d->flags = 0x10;
    d->created = 100;
    d->expires = 200;
    d->expired = 150;
    d->submitted = 110;
    d->donets = 120;
    d->sourceaddr = xstrdup("4711");
    vbuf_append(&d->sourceaddrin->address, "004711");
    d->sourceaddrin->ton = 1;
    d->sourceaddrin->npi = 1;
    d->destaddr = xstrdup("4917");
    vbuf_append(&d->destaddrin->address, "004917");
    d->destaddrin->ton = 2;
    d->destaddrin->npi = 1;
    dlr_set_keyword(d, "R&<1>");
    d->keywordin = xstrdup("kin");
    d->connectorname = xstrdup("smsc1");
    d->route = xstrdup("r1");
    d->xusername = xstrdup("alice");
    d->dlraddress = xstrdup("da");
    d->dlrpid = xstrdup("39");
    d->pluginarg = xstrdup("pa");
    dlr_save(d);
    d = dlr_create();
    d->id = xstrdup("bare");
    d->expires = 300;
    dlr_save(d);

    std::string xml_path = base_.file(PERSIST_XML_FILE);
    FILE *f = fopen(xml_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("<zorv>\n", f);
    ASSERT_EQ(dlr_export(f), 0);
    fputs("</zorv>\n", f);
    fclose(f);
    int status = -1;
    zorvtest::run_command("xmllint --noout " + xml_path + " 2>&1", &status);
    EXPECT_EQ(status, 0);

    std::string xml = zorvtest::read_file(xml_path);
    std::vector<std::string> first = elements(xml);
    ASSERT_EQ(first.size(), 2u);
    // "bare" sorts first
    EXPECT_EQ(first[0].find("<keyword>"), std::string::npos);
    std::vector<std::string> order;
    for (size_t at = 0; (at = first[1].find(" <", at)) != std::string::npos; at++)
        order.push_back(first[1].substr(at + 2, first[1].find('>', at) - at - 2));
    EXPECT_EQ(order, (std::vector<std::string>{
                         "id", "status", "flags", "created", "expires", "expired", "submitted",
                         "donets", "sourceaddr", "sourceaddrin", "sourceaddrton", "sourceaddrnpi",
                         "destaddr", "destaddrin", "destaddrton", "destaddrnpi", "keyword",
                         "keywordin", "connectorname", "route", "xusername", "dlraddress",
                         "dlrpid", "pluginarg"}));

    // the import run mode reads the file of its working directory
    restart();
    EXPECT_EQ(dlr_count(), 0);
    persist_hooks.dlr_save = dlr_save;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(base_.path().c_str()), 0);
    persist_importxml();
    ASSERT_EQ(chdir(cwd), 0);
    Seen s;
    ASSERT_TRUE(known("full", &s));
    EXPECT_EQ(s.keyword, "R&<1>");

    f = fopen(xml_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(dlr_export(f), 0);
    fclose(f);
    EXPECT_EQ(elements(zorvtest::read_file(xml_path)), first);
}

} // namespace
