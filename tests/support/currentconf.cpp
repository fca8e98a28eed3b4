/*
 * Points the process-wide zorvdir and zorv_envp at a temporary directory and an empty environment,
 * loads the text from there as server.cfg, and restores both on destruction, so overlapping
 * instances must end in reverse order.
 */
#include "currentconf.h"

#include <gtest/gtest.h>

#include "dynconf3.h"
#include "memory.h"
#include "util.h"

namespace zorvtest {

namespace {
char *no_environment[] = {nullptr};
}

CurrentConfig::CurrentConfig(const std::string &text)
{
    saved_dir_ = zorvdir;
    saved_envp_ = zorv_envp;
    zorvdir = xstrdup(dir_.path().c_str());
    zorv_envp = no_environment;
    EXPECT_TRUE(write_file(dir_.file("server.cfg"), text));
    dynconf3_init();
    dynconf3_t *conf = dynconf3_new();
    EXPECT_NE(conf, nullptr) << text;
    if (conf)
        dynconf3_use(conf);
}

CurrentConfig::~CurrentConfig()
{
    // The module is torn down while zorvdir still names the temporary directory; only then is that
    // string freed.
    dynconf3_destroy();
    zorv_free(zorvdir);
    zorvdir = saved_dir_;
    zorv_envp = saved_envp_;
}

} // namespace zorvtest
