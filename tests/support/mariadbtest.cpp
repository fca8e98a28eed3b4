#include <gtest/gtest.h>

#include "mariadb.h"

namespace zorvtest {

MariaDb *test_mariadb()
{
    bool missing = false;
    std::string why;
    MariaDb *db = MariaDb::shared(&missing, &why);
    if (!db) {
        // (GoogleTest's skip and failure return from a function of no value)
        [&] {
            if (missing)
                GTEST_SKIP() << why;
            FAIL() << why;
        }();
    }
    return db;
}

} // namespace zorvtest
