// A current configuration snapshot made from the text of a server.cfg, for
// the tests of modules that read general keys of the current snapshot.
#pragma once
#include <string>

#include "testutil.h"

namespace zorvtest {

class CurrentConfig {
public:
    // Makes the snapshot of text current (the module's state is set up
    // afresh); a text that does not load fails the test.
    explicit CurrentConfig(const std::string &text);
    // Tears the configuration module down again: no snapshot is current.
    ~CurrentConfig();
    CurrentConfig(const CurrentConfig &) = delete;
    CurrentConfig &operator=(const CurrentConfig &) = delete;

private:
    TempDir dir_;
    char *saved_dir_ = nullptr;
    char **saved_envp_ = nullptr;
};

} // namespace zorvtest
