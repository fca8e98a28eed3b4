// An accepting double of the library-driven connector road, linked into a
// test build of the daemon (tests/CMakeLists.txt, zorvtest_zorvd_dll)
// through the linker's --wrap, so that it stays in front of whatever the
// daemon's own dll_dohandle_message does. It takes every message and, when
// ZORV_TEST_DLL_RECORD names a file, appends to it one line per message:
// source, destination, character code and text, separated by "|".
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "message.h"

namespace {
std::mutex g_lock;

std::string text_of(const vbuf_t &v)
{
    return v.ptr ? std::string(v.ptr, v.len) : std::string();
}
} // namespace

extern "C" int __wrap_dll_dohandle_message(message_t *m, struct connectorchild_t *)
{
    const char *path = getenv("ZORV_TEST_DLL_RECORD");
    if (!m)
        return 2;
    if (path && *path) {
        std::string line = text_of(m->sourceaddr) + "|" + text_of(m->destaddr) + "|" +
                           std::to_string(m->charcode) + "|" + text_of(m->message) + "\n";
        std::lock_guard<std::mutex> hold(g_lock);
        if (FILE *f = fopen(path, "a")) {
            fwrite(line.data(), 1, line.size(), f);
            fclose(f);
        }
    }
    return 0;
}
