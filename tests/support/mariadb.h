// A private MariaDB server for the tests that need a real database: made by
// mariadb-install-db in a temporary directory and run by mariadbd on a free
// loopback port, one per test program (started at the first use and
// stopped, with its files removed, when the program ends).
//
// Run by root, the server runs as the unprivileged system user "mysql"
// (otherwise as the user running the tests). Its directory (data, socket,
// logs) lies under /tmp, outside the build tree, so that the server's user
// reaches it wherever the checkout lives. The administrator (root, or the
// user running the tests) logs in over the Unix socket by socket
// authentication only; the tests log in over TCP as the test user, whose
// random password they find in the environment (ZORV_TEST_DB_USER,
// ZORV_TEST_DB_PASSWORD), never in a file.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvtest {

using SqlRow = std::vector<std::optional<std::string>>; // nullopt: SQL NULL

// How the server runs, fixed by the first call of MariaDb::shared().
// Tests take a small server that writes its log out about once a second
// instead of at every commit; a benchmark of what an operator runs takes
// the server's default, durable settings (every commit flushed to disk,
// default sizes).
struct MariaDbSettings {
    bool durable = false;
};

class MariaDb {
public:
    // The program's server, started at the first call. NULL when it cannot
    // run: *missing is then true when the server programs are not installed
    // (the caller skips) and false when they are but the server did not come
    // up (the caller fails); *why says what happened. Call it from the main
    // thread: the server is told to end when the thread that started it
    // ends, so that a killed test program leaves no server behind.
    static MariaDb *shared(bool *missing, std::string *why,
                           MariaDbSettings settings = MariaDbSettings());

    int port() const { return port_; }
    // the server's process (its processor time for a benchmark)
    int pid() const { return pid_; }
    // the database the tests work in ("zorvtest"); the test user may also
    // create and use databases whose names begin with it
    const std::string &database() const { return database_; }
    // the server's Unix socket
    const std::string &socket() const { return socket_; }
    // the test user and its password, as the environment carries them
    static std::string user();
    static std::string password();

    // One statement through the client library as the test user, in the
    // test database; the rows of its result (none for a statement without
    // one). On failure *error receives the server's message and the result
    // is empty.
    std::vector<SqlRow> query(const std::string &sql, std::string *error = nullptr) const;
    bool exec(const std::string &sql, std::string *error = nullptr) const;
    // Replaces tables by those the shipped SQL (etc/zorv.sql) makes, their
    // names given the prefix (the profile's TABLE_PREFIX) as the file says
    // to: the tables named (without the prefix), or every table of the file
    // when none is named. The system table comes with its schema version.
    bool create_tables(const std::string &prefix, const std::vector<std::string> &tables = {},
                       std::string *error = nullptr) const;
    // The tables a daemon's USERDB reads, from the shipped SQL: the system
    // table, the user table and the address table, all empty.
    bool make_user_tables(const std::string &prefix, std::string *error = nullptr) const;
    // The same as the server's administrator over the Unix socket.
    std::vector<SqlRow> admin_query(const std::string &sql, std::string *error = nullptr) const;
    bool admin_exec(const std::string &sql, std::string *error = nullptr) const;
    // Feeds a script to the mariadb command-line client as the test user in
    // the test database (the password passed in the client's environment);
    // its exit status, its output in *out.
    int client(const std::string &script, std::string *out = nullptr) const;

    ~MariaDb();
    MariaDb(const MariaDb &) = delete;
    MariaDb &operator=(const MariaDb &) = delete;

private:
    MariaDb() = default;
    bool start(std::string *why, const MariaDbSettings &settings);
    bool create_test_user(std::string *why);
    void stop();

    std::string dir_;      // under /tmp: data directory, socket, logs, scripts
    std::string socket_;
    std::string database_ = "zorvtest";
    std::string admin_;    // the administrator's login name
    int port_ = 0;
    int pid_ = -1;
};

// The statements of the shipped SQL (etc/zorv.sql) with the prefix put
// before each table name as the file says to, each with the name of the
// table it makes or fills (without the prefix).
struct SchemaStatement {
    std::string table;
    std::string sql;
};
std::vector<SchemaStatement> shipped_schema(const std::string &prefix);

// For a test (or its SetUp) of a GoogleTest program: the program's server;
// without one the running test is marked skipped (the server programs are
// not installed) or failed (the server did not come up), NULL comes back
// and the caller returns. (Defined in mariadbtest.cpp, apart from the
// server, which programs without GoogleTest use too.)
MariaDb *test_mariadb();

} // namespace zorvtest
