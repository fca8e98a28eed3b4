// Null merging of received parts for the management tools: every part is
// handled as a message of its own.
#include "merge.h"

extern "C" {

int merge_in_init(void)
{
    return 0;
}
void merge_in_shutdown(void) {}
// 0: not a part to merge; the caller handles the message itself
int merge_in_add(struct connectorthread_t *, QE *, char *)
{
    return 0;
}
void merge_in_info_free(void *) {}

} // extern "C"
