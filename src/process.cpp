// The process title (see process.h).
#include "process.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

char **Argv = nullptr;
char *LastArgv = nullptr; // the NUL of the last string of the area
// the environment the process runs with once the area may be overwritten;
// kept for the life of the process
char **environ_copy = nullptr;

} // namespace

extern "C" {

void init_set_proc_title(char **argv, char **envp)
{
    if (envp && !environ_copy) {
        size_t n = 0;
        while (envp[n])
            n++;
        environ_copy = (char **)calloc(n + 1, sizeof *environ_copy);
        if (environ_copy) {
            for (size_t i = 0; i < n; i++)
                environ_copy[i] = strdup(envp[i]);
            environ = environ_copy;
        }
    }
    Argv = argv;
    LastArgv = nullptr;
    if (!argv || !argv[0])
        return;
    char *end = argv[0] + strlen(argv[0]);
    for (int i = 1; argv[i]; i++)
        if (argv[i] == end + 1)
            end = argv[i] + strlen(argv[i]);
    for (int i = 0; envp && envp[i]; i++)
        if (envp[i] == end + 1)
            end = envp[i] + strlen(envp[i]);
    LastArgv = end;
}

void set_proc_title(const char *fmt, ...)
{
    static char title[8192];
    memset(title, 0, sizeof title);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(title, sizeof title, fmt, ap);
    va_end(ap);
    if (!Argv || !Argv[0] || !LastArgv)
        return;
    char *start = Argv[0];
    long room = (long)(LastArgv - start) - 2; // the bytes the title may fill, its NUL included
    if (room < 1)
        return;
    size_t len = strlen(title);
    if (len > (size_t)room - 1)
        len = (size_t)room - 1;
    memcpy(start, title, len);
    memset(start + len, 0, (size_t)(LastArgv - (start + len)) + 1);
    Argv[1] = nullptr;
}

void set_proc_cleanup(void) {}

} // extern "C"
