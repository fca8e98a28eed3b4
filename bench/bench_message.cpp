// The per-message work of sending a short text: the text converted for the
// connector (connector_formatmessage_out), the addresses through the
// connector's rules (connector_getaddresses) and the data coding scheme
// (qe_calculate_dcs), for a 60-character message on one thread, against
// the plain UTF-8 to GSM 7-bit conversion of the same text in the same run.
#include <cstdio>
#include <string>

#include "avl-pellan.h"
#include "benchutil.h"
#include "charset.h"
#include "connector.h"
#include "connectoraddr.h"
#include "connectorutil.h"
#include "list.h"
#include "ll.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"

// Sets up one outgoing SMPP connector and one queue entry by hand, then times two loops over the
// same text. In the first, the formatter fills out and sets charcode, which the data coding step
// then takes, so the calls must keep their order. The second loop reuses out for the bare
// conversion, whose rate is the base of the report. A missed target is only printed and leaves the
// exit status at 0.
int main()
{
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    qap_init_options();
    connector_init();

    connector_t *c = connector_create("BENCH");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_SMPP;
    connector_add(c);
    connconf_t *d = connector_conf_begin(c);
    d->supported_output_encodings =
        QAP_ENCODING_GSM_DEFAULT | QAP_ENCODING_LATIN1 | QAP_ENCODING_UTF8 | QAP_ENCODING_UTF16;
    // The destination set below, 00467012345678, begins with this 00, so the rule meets a matching
    // address on every pass.
    qap_option_add(&d->oh_default, QAP_OPTION_REMOVEPREFIX, "00");
    qap_option_add(&d->oh_default, QAP_OPTION_REQUIREPREFIX, "+");
    connector_conf_publish(c);
    connectorchild_t *cc = connector_getdummychild(c);
    connectorthread_t *ct = connectorthread_create(cc, 0);

    const std::string text = "Your code is 482913. It expires in 10 minutes: keep it safe!";
    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "Zorv");
    qe_option_add(qe, QAP_OPTION_DESTADDR, "00467012345678");
    qe_option_add2(qe, QAP_OPTION_MESSAGE, text.data(), (int)text.size());
    qe_option_addint(qe, QAP_OPTION_CHARCODE, CHARCODE_UTF8);

    vbuf_t out, src, dst;
    // The 60 characters would take 120 bytes even as UTF-16, well within outspace.
    char outspace[512], srcspace[64], dstspace[64];
    vbuf_initbuf(&out, outspace, (int)sizeof outspace);
    vbuf_initbuf(&src, srcspace, (int)sizeof srcspace);
    vbuf_initbuf(&dst, dstspace, (int)sizeof dstspace);
    double ours = zorvbench::best_of(5, [&](long n) {
        for (long i = 0; i < n; i++) {
            // Starts at 0 on each pass so that no result carries over from the message before.
            int charcode = 0;
            connector_formatmessage_out(cc, qe, CHARCODE_UTF8, &charcode, &out);
            connector_getaddresses(cc, qe, &src, &dst);
            zorvbench::keep(qe_calculate_dcs(ct, qe, charcode));
            zorvbench::keep(out.len + dst.len);
        }
    });
    double plain = zorvbench::best_of(5, [&](long n) {
        for (long i = 0; i < n; i++) {
            // out still holds the previous result, at first that of the loop above.
            vbuf_init(&out);
            conv_utf8_to_gsm(text.data(), (int)text.size(), &out, '?');
            zorvbench::keep(out.len);
        }
    });
    zorvbench::report("send values of a 60-char message", ours, plain, "UTF-8 to GSM only");
    // At 500000 messages a second, one pass of the first loop may take 2 microseconds.
    printf("target: 500000 messages/s; measured %.0f (%s)\n", ours,
           ours >= 500000 ? "met" : "not met");
    vbuf_freeptr(&out);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    qe_free(qe);
    // The thread was created on the connector's child, so it goes before the connectors are
    // cleared.
    connectorthread_free(ct);
    connector_pins_drop();
    connectors_clear();
    connectors_release_all();
    return 0;
}
