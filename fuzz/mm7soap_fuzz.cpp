// An MM7 request as a service provider posts it to an INCOMING MM7
// connector: its Content-Type and body parsed as a MIME envelope, the SOAP
// part found and read, the content part found by the request's reference
// and encoded as the entry's body, as the MMS server does before it
// submits anything; then the entry's message written out again as the MM7
// client would send it. A request that is not taken always says why.
//
// Input: the Content-Type value up to the first line feed, then the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector.h"
#include "fuzzutil.h"
#include "http.h"
#include "memory.h"
#include "mm1.h"
#include "mm7.h"
#include "mmsdecode.h"
#include "mmsserver.h"
#include "qap.h"
#include "pbuf.h"
#include "queue.h"
#include "rfc822.h"
#include "vbuf.h"

namespace {

connectorchild_t *cc = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::init_modules(true);
    mm1_init();
    connector_t *c = connector_create("mm7");
    c->type = CONNECTOR_TYPE_INCOMING;
    c->protocol = PROTOCOL_MM7;
    connector_add(c);
    connconf_t *d = connector_conf_begin(c);
    d->protocol = PROTOCOL_MM7;
    connector_conf_publish(c);
    connector_setflags(c, 0, CONN_F_PDULOG);
    cc = connector_createchild(c);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 256 * 1024)
        return 0;
    const char *p = reinterpret_cast<const char *>(data);
    const char *lf = static_cast<const char *>(memchr(p, '\n', size));
    if (!lf)
        return 0;
    std::string ctype(p, (size_t)(lf - p));
    if (ctype.find('\0') != std::string::npos)
        return 0; // a header value holds no NUL (the reader refuses one)
    zorvfuzz::Copy body(lf + 1, size - (size_t)(lf - p) - 1);

    http_request_t *req = http_request_create();
    req->cc = cc;
    req->nmethod = HTTP_METHOD_POST;
    pbuf_t *headers = nullptr;
    rfc822_addfield(&headers, "Content-Type", ctype.c_str());
    rfc822_addfield(&headers, "SOAPAction", "\"\"");
    req->headers = headers;
    vbuf_append2(req->data, body.data(), (int)body.size());
    req->contentlength = (int)body.size();

    QE *qe = qe_create_at(1700000000);
    int mm7status = 1000;
    char *mm7version = nullptr;
    mms_t *mms = mm7_decode(cc, req, qe, &mm7status, &mm7version);
    if (!mms && mm7status == 1000) {
        fprintf(stderr, "a refused request without a status\n");
        abort();
    }
    if (mms) {
        mms_pdudump(cc, mms);
        if (mms->messagetype != 128 && mms->messagetype != 135) {
            fprintf(stderr, "a message of kind %d from an MM7 request\n", mms->messagetype);
            abort();
        }
        if (qe->mms == mms)
            qe->mms = nullptr;
        mms_destroy(mms);
        // the entry as the MM7 client would send it on
        mms_t *out = mms_createfromqe(qe);
        if (out) {
            vbuf_t head, text, from, to;
            vbuf_init0(&head);
            vbuf_init0(&text);
            vbuf_init0(&from);
            vbuf_init0(&to);
            vbuf_append(&from, "4670000099");
            vbuf_append(&to, "4670000001");
            mms_encodesoap(nullptr, &head, &text, out, qe_option_get(qe, QAP_OPTION_SUBJECT), &from,
                           &to);
            for (vbuf_t *v : {&head, &text, &from, &to})
                vbuf_freeptr(v);
        }
    }
    zorv_free(mm7version);
    qe_free(qe);
    pbuf_free(headers);
    req->headers = nullptr;
    http_request_free(req);
    return 0;
}
