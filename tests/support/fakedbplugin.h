// A database plugin for the plugin driver's tests: a fake plugin (see
// doubles/plugins.h) whose six database functions are served by the real
// MariaDB through the MySQL driver. Each connection it opens is a handle of
// an inner MySQL profile; statements run on it, quoting goes through the
// driver's escaping on it.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "doubles/plugins.h"

namespace zorvtest {

class FakeDbPlugin {
public:
    // name: the plugin's name (PLUGIN of the DB section); inner: the MySQL
    // profile that serves it
    FakeDbPlugin(const std::string &name, const std::string &inner);

    FakePlugin plugin;
    // db_init answers this charset code (value1)
    int charset = 0;
    // db_init refuses to open (result 1, errorcode 2003, a message)
    bool refuse_open = false;
    // the next n db_exec calls say the connection was lost (-3)
    std::atomic<int> lose_connection{0};
    // db_appendid: the text appended for a table (none: nothing appended)
    std::map<std::string, std::string> ids;
    // db_appendsql: the words it writes (others: the built-in ones)
    std::map<int, std::string> words;

    std::atomic<int> opens{0}, closes{0}, execs{0};

private:
    int serve(pluginrequest_t *request, pluginresponse_t *response);
    std::string inner_;
};

} // namespace zorvtest
