// Stand-ins for the daemon of the modem calls of dial-up lines, until the
// modem module is built: no line can be opened, dialled or answered. The
// wait for a greeting text works on any connection (WAITFOR of TCP
// connectors uses it). Each is weak: the module's own definition replaces
// it, and the tests answer the calls with their doubles.
#include "modem.h"

#include <cerrno>
#include <string>

#include "vbuf.h"

#define STANDIN __attribute__((weak))

extern "C" {

STANDIN int modem_open(struct connectorchild_t *)
{
    return -1;
}

STANDIN int modem_connect(struct connectorchild_t *, const char *)
{
    errno = ENODEV;
    return -1;
}

STANDIN int modem_answer(struct connectorchild_t *)
{
    return -1;
}

STANDIN void modem_disconnect(struct connectorchild_t *, int) {}

STANDIN int mwait_for_message(FaxData *fd, const char *text, const deadline_t *deadline)
{
    if (!text || !*text)
        return 0;
    std::string want = text, seen;
    vbuf_t byte;
    vbuf_init0(&byte);
    int rc = -1;
    // one byte at a time from the buffered handle: nothing after the text
    // is consumed
    while (fd_read_until(fd, &byte, -1, 1, deadline) == 1) {
        seen.push_back(byte.ptr[0]);
        if (seen.size() > want.size())
            seen.erase(0, seen.size() - want.size());
        if (seen == want) {
            rc = 0;
            break;
        }
    }
    vbuf_freeptr(&byte);
    return rc;
}

} // extern "C"
