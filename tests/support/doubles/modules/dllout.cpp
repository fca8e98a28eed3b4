// Double of the library loader and the library-driven connector (a test
// that names "dllout" on its "// zorv-real:" line links the module
// instead): dll_open and dll_close load for real with a use count per
// library unless answered; the connector's set-up installs the test
// protocol and its loop only records.
#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include "dllout.h"
#include "neighbours.h"
#include "recorder.h"
#include "testproto.h"

using namespace zorvtest::recorder;

namespace {

struct Library {
    void *handle;
    int uses;
};
std::mutex lock;
std::map<std::string, Library> libraries; // by file, under lock

} // namespace

namespace zorvtest {

int dll_uses(const std::string &file)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = libraries.find(file);
    return it == libraries.end() ? 0 : it->second.uses;
}

} // namespace zorvtest

extern "C" {

void *dll_open(const char *f)
{
    intptr_t a;
    if (answered(__func__, &a, f))
        return (void *)a;
    if (!f)
        return nullptr;
    std::lock_guard<std::mutex> g(lock);
    void *h = dlopen(f, RTLD_NOW | RTLD_LOCAL);
    if (!h)
        return nullptr; // dlerror() keeps the loader's text for the caller
    Library &lib = libraries[f];
    lib.handle = h;
    lib.uses++;
    // the loader counts its own opens too: keep one of them per use
    if (lib.uses > 1)
        dlclose(h);
    return h;
}
void dll_close(void *h)
{
    rec(__func__, 0, h);
    if (!h)
        return;
    std::lock_guard<std::mutex> g(lock);
    for (auto it = libraries.begin(); it != libraries.end(); ++it) {
        if (it->second.handle != h)
            continue;
        if (--it->second.uses == 0) {
            dlclose(h);
            libraries.erase(it);
        }
        return;
    }
}
int dll_vrp_open(struct connector_t *c, const char *s, const char *g) { return (int)rec(__func__, 0, c, s, g); }
void dll_func_setup(struct connector_t *c) { rec(__func__, 0, c); testproto_func_setup(c); }
int dll_serve(struct connectorthread_t *ct) { return (int)rec(__func__, 0, ct); }

} // extern "C"
