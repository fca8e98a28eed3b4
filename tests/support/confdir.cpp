/*
 * Points the configuration globals at a temporary directory and an empty environment for the
 * object's lifetime, then restores them; load writes the expanded text there and builds a snapshot
 * from it.
 */
#include "confdir.h"

#include <gtest/gtest.h>

#include "dynconf3.h"
#include "memory.h"
#include "util.h"

namespace zorvtest {

namespace {
char *no_environment[] = {nullptr};
}

ConfigDir::ConfigDir()
{
    saved_dir_ = zorvdir;
    saved_envp_ = zorv_envp;
    zorvdir = xstrdup(dir_.path().c_str());
    zorv_envp = no_environment;
    dynconf3_init();
    vars_["DIR"] = dir_.path();
}

ConfigDir::~ConfigDir()
{
    // Snapshots are discarded while the store still exists; dynconf3_destroy comes after them.
    for (dynconf3_t *s : snapshots_)
        dynconf3_discard(s);
    dynconf3_destroy();
    zorv_free(zorvdir);
    zorvdir = saved_dir_;
    zorv_envp = saved_envp_;
}

std::string ConfigDir::expand(const std::string &text) const
{
    std::string s = text;
    for (const auto &[name, value] : vars_) {
        std::string from = "@" + name + "@";
        // The search resumes behind the inserted value, so a value containing its own placeholder
        // cannot loop forever.
        for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += value.size())
            s.replace(pos, from.size(), value);
    }
    return s;
}

dynconf3_t *ConfigDir::load(const std::string &text)
{
    EXPECT_TRUE(write_file(dir_.file("server.cfg"), expand(text)));
    dynconf3_t *s = dynconf3_new();
    EXPECT_NE(s, nullptr) << text;
    if (s)
        snapshots_.push_back(s);
    return s;
}

} // namespace zorvtest
