// Shared-library loading (see dllout.h); the library-driven connector's
// calls are still stand-ins.
#include "dllout.h"

#include <dlfcn.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "log.h"

namespace {

// One loaded library: its users (opens not yet closed) and the calls
// running in it. The loader's own count of a handle is kept at one, so the
// library goes with our last close, and that close waits for the calls.
struct Usage {
    int uses = 0;
    int calls = 0;
};

std::mutex used_lock; // guards used_dlls; held across no call into a library
std::condition_variable calls_done;
std::map<void *, Usage> *used_dlls;

} // namespace

extern "C" {

void *dll_open2(const char *file, int global)
{
    static const char fn[] = "dll_open";
    if (!file)
        return nullptr;
    void *handle = dlopen(file, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (!handle) {
        xlog(XLOG_ERROR, "%s: Can't open library: %s\n", fn, dlerror());
        return nullptr;
    }
    std::lock_guard<std::mutex> g(used_lock);
    if (!used_dlls)
        used_dlls = new std::map<void *, Usage>;
    Usage &u = (*used_dlls)[handle];
    if (u.uses > 0) {
        // the loader counted this open too: keep one of its counts per library
        dlclose(handle);
        u.uses++;
        xlog(XLOG_DEBUG2,
             "%s: return existing dll usage for %s at %p with handle at %p, now with count %d\n",
             fn, file, (void *)&u, handle, u.uses);
        return handle;
    }
    u.uses = 1;
    xlog(XLOG_DEBUG2, "%s: return new dll usage for %s at %p with handle at %p\n", fn, file,
         (void *)&u, handle);
    return handle;
}

void *dll_open(const char *file)
{
    return dll_open2(file, 1);
}

void dll_close(void *handle)
{
    static const char fn[] = "dll_close";
    if (!handle)
        return;
    std::unique_lock<std::mutex> g(used_lock);
    if (!used_dlls)
        return;
    auto it = used_dlls->find(handle);
    if (it == used_dlls->end())
        return;
    if (it->second.uses == 1) {
        // the last user: no call may still run in the code about to go
        calls_done.wait(g, [&] { return it->second.calls == 0; });
    }
    if (--it->second.uses > 0)
        return;
    used_dlls->erase(it);
    dlclose(handle);
    xlog(XLOG_DEBUG, "%s: %d entries remain after removing %p\n", fn, (int)used_dlls->size(),
         handle);
    if (used_dlls->empty()) {
        delete used_dlls;
        used_dlls = nullptr;
    }
}

int dll_call_begin(void *handle)
{
    std::lock_guard<std::mutex> g(used_lock);
    if (!handle || !used_dlls)
        return 0;
    auto it = used_dlls->find(handle);
    if (it == used_dlls->end())
        return 0;
    it->second.calls++;
    return 1;
}

void dll_call_end(void *handle)
{
    std::lock_guard<std::mutex> g(used_lock);
    if (!handle || !used_dlls)
        return;
    auto it = used_dlls->find(handle);
    if (it == used_dlls->end())
        return;
    if (--it->second.calls == 0)
        calls_done.notify_all();
}

int dll_uses_of(void *handle)
{
    std::lock_guard<std::mutex> g(used_lock);
    if (!handle || !used_dlls)
        return 0;
    auto it = used_dlls->find(handle);
    return it == used_dlls->end() ? 0 : it->second.uses;
}

// The library-driven connector that would call a library is not there
// yet. (Script drivers are opened by dll_vrp_open, src/plugin-vrp.cpp.)
void dll_func_setup(struct connector_t *) {}
// nothing takes a message on this road yet: refused, so that no caller
// answers a peer as if it had been stored
__attribute__((weak)) int dll_dohandle_message(struct message_t *, struct connectorchild_t *)
{
    return 2;
}

} // extern "C"
