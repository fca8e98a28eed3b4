// A temporary directory as the daemon's home and spool, for the
// benchmarks that drive its stores in process.
#pragma once

#include <cstdlib>
#include <string>

#include "dynconf3.h"
#include "memory.h"
#include "qap.h"
#include "util.h"

namespace zorvbench {

// A fresh directory under /tmp named after the benchmark, made the home
// and spool directory with the options and configuration set up; empty
// when no directory could be made.
inline std::string store_home(const std::string &name)
{
    std::string dir = "/tmp/" + name + ".XXXXXX";
    if (!mkdtemp(dir.data()))
        return "";
    qap_init_options();
    zorvdir = xstrdup(dir.c_str());
    spooldir = xstrdup(dir.c_str());
    dynconf3_init();
    return dir;
}

} // namespace zorvbench
