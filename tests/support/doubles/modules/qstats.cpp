// Double of the throughput statistics (a test that names "qstats" on its
// "// zorv-real:" line links the module instead): the framework's tests see
// the counters made, counted and freed. qstats_create answers NULL unless
// set, which every caller ignores.
#include "memory.h"
#include "qstats.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

qstats_t *qstats_create(void) { return recp<qstats_t>(__func__); }
void qstats_free(qstats_t *s) { rec(__func__, 0, s); zorv_free(s); }
void qstats_inc(qstats_t *s, time_t n) { rec(__func__, 0, s, (long long)n); }
void qstats_inc2(qstats_t *s, int c, time_t n) { rec(__func__, 0, s, c, (long long)n); }
void qstats_check(qstats_t *s, time_t n) { rec(__func__, 0, s, (long long)n); }
double qstats_calc_average(qstats_t *s, int d, time_t n) { return (double)rec(__func__, 0, s, d, (long long)n); }

} // extern "C"
