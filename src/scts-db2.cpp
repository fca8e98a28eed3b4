// Null service-centre time-stamp store for the management tools: every
// destination's time stamp is the time asked about.
#include "scts-db.h"

extern "C" {

void scts_db_setbackend(backend_t) {}
int scts_db_init(void)
{
    return 0;
}
void scts_db_shutdown(void) {}
time_t scts_db_for(const vbuf_t *, time_t now)
{
    return now;
}
void scts_db_trim(void) {}

} // extern "C"
