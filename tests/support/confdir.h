// A base directory for the configuration store: each load writes its text
// as server.cfg and reads it into a snapshot (not made current); the
// snapshots and the store go with the object. Placeholders "@NAME@" in the
// text are replaced first; "@DIR@" is the base directory.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "testutil.h"

typedef struct dynconf3_t dynconf3_t;

namespace zorvtest {

class ConfigDir {
public:
    ConfigDir();
    ~ConfigDir();
    ConfigDir(const ConfigDir &) = delete;
    ConfigDir &operator=(const ConfigDir &) = delete;

    void set(const std::string &name, const std::string &value) { vars_[name] = value; }
    std::string expand(const std::string &text) const;
    // a snapshot of the text; NULL (and a test failure) when it does not load
    dynconf3_t *load(const std::string &text);
    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    TempDir dir_;
    char *saved_dir_ = nullptr;
    char **saved_envp_ = nullptr;
    std::map<std::string, std::string> vars_;
    std::vector<dynconf3_t *> snapshots_;
};

} // namespace zorvtest
