// Doubles of the profiling calls for the framework's tests, recorded like
// the other neighbours (neighbours.h): a test sees which operations were
// timed and with which text. The profiling module's own test and the
// daemon's (a test file with the line "// zorv-real: profiling") link the
// real module instead (see tests/CMakeLists.txt).
#include "neighbours.h"

#include <cstdio>
#include <string>

#include "profiling.h"

namespace {

std::string arg(const char *s)
{
    return s ? "\"" + std::string(s) + "\"" : "NULL";
}
std::string arg(const void *p)
{
    char b[32];
    snprintf(b, sizeof b, "%p", p);
    return b;
}

} // namespace

extern "C" {

int profiling_enabled = 0;
float profiling_threshold = -1;

void profiling_configure(float t)
{
    zorvtest::neighbours().call(__func__, std::to_string(t));
}
void profiling_init(profiling_t *r) { zorvtest::neighbours().call(__func__, arg(r)); }
void profiling_start(profiling_t *r) { zorvtest::neighbours().call(__func__, arg(r)); }
void profiling_complete(profiling_t *r, const char *t)
{
    zorvtest::neighbours().call(__func__, arg(r) + ", " + arg(t));
}
void profiling_release(profiling_t *r) { zorvtest::neighbours().call(__func__, arg(r)); }

} // extern "C"
