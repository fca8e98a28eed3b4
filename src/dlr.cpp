// Delivery-report records: creation and release. The delivery-report
// module's own operations (dlr.h) arrive with its issue.
#include "dlr.h"

#include <initializer_list>

#include <cstring>

#include "memory.h"
#include "vbuf.h"

namespace {

typed_address_t *typed_address_create()
{
    typed_address_t *a = (typed_address_t *)zorv_calloc(1, sizeof(typed_address_t));
    a->ton = QAP_ADDRTON_NOT_SET;
    a->npi = QAP_ADDRNPI_NOT_SET;
    vbuf_init0(&a->address);
    return a;
}

void typed_address_free(typed_address_t *a)
{
    if (!a)
        return;
    vbuf_freeptr(&a->address);
    zorv_free(a);
}

} // namespace

extern "C" {

dlr_t *dlr_create(void)
{
    dlr_t *d = (dlr_t *)zorv_calloc(1, sizeof(dlr_t));
    d->sourceaddrin = typed_address_create();
    d->destaddrin = typed_address_create();
    // the option set starts without storage: most records carry none
    memset(&d->options, 0, sizeof d->options);
    return d;
}

void dlr_free(dlr_t *d)
{
    if (!d)
        return;
    for (char *s : {d->id, d->sourceaddr, d->destaddr, d->keyword, d->keywordin,
                    d->connectorname, d->route, d->xusername, d->dlraddress, d->dlrpid,
                    d->pluginarg, d->filename, d->remoteip})
        zorv_free(s);
    typed_address_free(d->sourceaddrin);
    typed_address_free(d->destaddrin);
    pbuf_free(d->parts);
    qap_oh_destroy(&d->options);
    zorv_free(d);
}

void dlr_set_keyword(dlr_t *d, const char *keyword)
{
    if (!d)
        return;
    zorv_free(d->keyword);
    d->keyword = keyword && *keyword ? xstrdup(keyword) : nullptr;
    const char *k = d->keyword;
    if (k)
        while (*k == '0')
            k++;
    d->keyword_without_0 = k;
}

} // extern "C"
