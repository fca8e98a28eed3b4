// A private MariaDB server for the tests that need a real database: made by
// mariadb-install-db in a temporary directory and run by mariadbd on a free
// loopback port, without grant tables, one per test program (started at the
// first use and stopped, with its files removed, when the program ends).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testutil.h"

namespace zorvtest {

using SqlRow = std::vector<std::optional<std::string>>; // nullopt: SQL NULL

class MariaDb {
public:
    // The program's server, started at the first call. NULL when it cannot
    // run: *missing is then true when the server programs are not installed
    // (the caller skips) and false when they are but the server did not come
    // up (the caller fails); *why says what happened. Call it from the main
    // thread: the server is told to end when the thread that started it
    // ends, so that a killed test program leaves no server behind.
    static MariaDb *shared(bool *missing, std::string *why);

    int port() const { return port_; }
    // the database the tests work in ("zorvtest")
    const std::string &database() const { return database_; }

    // One statement through the client library, in the test database; the
    // rows of its result (none for a statement without one). On failure
    // *error receives the server's message and the result is empty.
    std::vector<SqlRow> query(const std::string &sql, std::string *error = nullptr) const;
    bool exec(const std::string &sql, std::string *error = nullptr) const;
    // Feeds a script to the mariadb command-line client in the test
    // database; its exit status, its output in *out.
    int client(const std::string &script, std::string *out = nullptr) const;

    ~MariaDb();
    MariaDb(const MariaDb &) = delete;
    MariaDb &operator=(const MariaDb &) = delete;

private:
    MariaDb() = default;
    bool start(std::string *why);
    void stop();

    std::unique_ptr<TempDir> tmp_; // removed after the server has stopped
    std::string dir_;      // data directory, logs and client scripts
    std::string sockdir_;  // short directory for the server's socket
    std::string database_ = "zorvtest";
    int port_ = 0;
    int pid_ = -1;
};

} // namespace zorvtest
