/*
 * Sets up and takes down the SQL layer around each test. SetUp() saves the program's globals,
 * points them at temporary directories and registers the MySQL driver; load() then writes a
 * server.cfg, makes it current and creates its profiles. TearDown() undoes this and puts the saved
 * globals back. Without a test server SetUp() stops early and loaded_ stays false, which makes
 * TearDown() do nothing.
 */
#include "sqltest.h"

#include <dirent.h>

#include "logcapture.h"
#include "log.h"
#include "memory.h"
#include "mysql.h"
#include "pool.h"
#include "qap.h"
#include "util.h"

namespace zorvtest {

namespace {
char *no_environment[] = {nullptr};
}

void SqlTest::SetUp()
{
    db_ = test_mariadb();
    if (!db_)
        return;
    logs_ = std::make_unique<LogService>(logdir_.path());
    xloglevel = cc_loglevel = dlr_loglevel = sat_loglevel = XLOG_DEBUG2;
    saved_dir_ = zorvdir;
    saved_envp_ = zorv_envp;
    // A heap copy, because TearDown() releases it with zorv_free() before restoring the saved
    // pointer.
    zorvdir = xstrdup(base_.path().c_str());
    zorv_envp = no_environment;
    dynconf3_init();
    qap_init_options();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    loaded_ = true;
}

void SqlTest::TearDown()
{
    if (!loaded_)
        return;
    globalprofile = nullptr;
    globalprofile_schema = -1;
    db_destroy();
    pools_shutdown();
    db_clear_registrars();
    db_mysql_set_query_hook(nullptr, nullptr);
    db_mysql_set_pause_hook(nullptr);
    dynconf3_destroy();
    qap_options_shutdown();
    conf_ = nullptr;
    zorv_free(zorvdir);
    zorvdir = saved_dir_;
    zorv_envp = saved_envp_;
    // Goes last, so the log service is still there while the layers above are shut down.
    logs_.reset();
}

std::string SqlTest::db_section(const std::string &name, const std::string &extra) const
{
    // The closing ">" follows extra directly, so extra has to end with a newline to leave it on a
    // line of its own.
    return "DB " + name + " <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(db_->port()) +
           "\nUSERNAME=" + MariaDb::user() + "\nPASSWORD=" + MariaDb::password() +
           "\nDBNAME=" + db_->database() + "\n" + extra + ">\n";
}

int SqlTest::load(const std::string &cfg, bool with_main)
{
    std::string text = cfg;
    if (with_main)
        text = "DBPROFILE=main\n" + text + db_section("main");
    EXPECT_TRUE(write_file(base_.file("server.cfg"), text));
    conf_ = dynconf3_new();
    // EXPECT and not ASSERT, since ASSERT needs a function returning void; the -2 below tells the
    // caller that there is no configuration.
    EXPECT_NE(conf_, nullptr) << text;
    if (!conf_)
        return -2;
    dynconf3_use(conf_);
    int rc = db_createall(conf_);
    globalprofile = with_main ? db_findprofile("main") : nullptr;
    return rc;
}

void SqlTest::drop(const std::vector<std::string> &tables)
{
    for (const auto &t : tables) {
        std::string err;
        // A failed drop is reported and the remaining tables are still tried.
        EXPECT_TRUE(db_->exec("DROP TABLE IF EXISTS " + t, &err)) << t << ": " << err;
    }
}

std::string SqlTest::all_logs() const
{
    std::string out;
    if (DIR *d = opendir(logdir_.path().c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out += read_file(logdir_.file(e->d_name));
        closedir(d);
    }
    return out;
}

std::vector<std::string> SqlTest::log_lines(const std::string &file) const
{
    return logs_ ? logs_->lines(file) : std::vector<std::string>{};
}

std::vector<std::string> SqlTest::lines_with(const std::string &needle) const
{
    std::vector<std::string> out;
    // the debug file has every line of the general log at this level
    for (const auto &line : split_lines(log_texts(read_file(logdir_.file("debug")))))
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

} // namespace zorvtest
