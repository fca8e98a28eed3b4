// The SQL layer over the program's MariaDB server, for the tests of the
// layer and of what runs on it (test files marked "// zorv-sql: real",
// which link the real layer in place of the SQL doubles): a base
// directory with server.cfg, the configuration module, the log service
// writing every level into files of their own, the MySQL driver registered
// and the profiles of the configuration created.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db.h"
#include "dynconf3.h"
#include "logtest.h"
#include "mariadb.h"
#include "testutil.h"

namespace zorvtest {

class SqlTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The DB section of a profile on the test server (TCP, the test user),
    // with extra lines inside it.
    std::string db_section(const std::string &name, const std::string &extra = "") const;
    // Makes the snapshot of server.cfg text current (with a profile "main"
    // on the test server and DBPROFILE=main when with_main), creates the
    // profiles and sets globalprofile to main; db_createall's result.
    int load(const std::string &cfg, bool with_main = true);
    // Drops the tables named (the test database is shared by the tests of
    // a program).
    void drop(const std::vector<std::string> &tables);
    // Every line of every log file so far.
    std::string all_logs() const;
    std::vector<std::string> log_lines(const std::string &file) const;
    // The texts of the lines of the general log at any level (without
    // stamp, thread and level) that contain needle.
    std::vector<std::string> lines_with(const std::string &needle) const;

    MariaDb *db_ = nullptr;
    TempDir base_;
    TempDir logdir_;
    std::unique_ptr<LogService> logs_;
    dynconf3_t *conf_ = nullptr;

private:
    char *saved_dir_ = nullptr;
    char **saved_envp_ = nullptr;
    bool loaded_ = false;
};

} // namespace zorvtest
