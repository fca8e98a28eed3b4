// The SQL layer's doubles (db.h, dbresult.h) over MariaDB Connector/C: a
// pool of real connections to the server a test names, statements run as
// they are, strings quoted by mysql_real_escape_string on the connection.
// Without a target, dbh_fetch hands out nothing, as with a database that
// cannot be reached. The framework's tests link these; the tests of the
// SQL layer itself link the real modules instead (see tests/CMakeLists.txt).
#pragma once
#include <string>

namespace zorvtest {

// Where the connections go: 127.0.0.1:port as the test user of the
// environment (ZORV_TEST_DB_USER, ZORV_TEST_DB_PASSWORD), database db;
// port 0 removes the target. Idle connections to the former target are
// closed.
void sql_target(int port, const std::string &db);
// The TABLE_PREFIX that db_appendtablename writes (empty at first).
void sql_table_prefix(const std::string &prefix);
// Connections handed out and not yet released (a missed dbh_release shows).
int sql_busy_handles();

} // namespace zorvtest
