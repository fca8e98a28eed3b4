// TLS as the file and test tools see it: none of them speaks TLS, so no
// session is ever made; random numbers come from the C library.
#include <stdlib.h>

#include "ssl.h"

extern "C" {

struct ssl_st *ssl_new(sslinfo_t *, int, int, const char *, vbuf_t *, zorv_func_stop_t, void *)
{
    return nullptr;
}
void ssl_destroy(struct ssl_st *) {}
int ssl_read(struct ssl_st *, char *, int)
{
    return 0;
}
int ssl_write(struct ssl_st *, const char *, int)
{
    return 0;
}
int ssl_pending(struct ssl_st *)
{
    return 0;
}
uint64_t ssl_random(void)
{
    return (uint64_t)random();
}

} // extern "C"
