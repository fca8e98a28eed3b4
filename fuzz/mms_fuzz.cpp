// An MMS PDU from a handset or an MMS centre: decoded into an entry, its
// binary body split into parts, its options printed for the PDU log, and
// the entry encoded again as a PDU that is decoded once more. The same
// bytes also stand as a stored header field and body of an entry whose MMS
// is completed from its options.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzzutil.h"
#include "mm1.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    qap_init_options();
    mm1_init();
    return 0;
}

namespace {

void decode_once(const char *buf, int len, bool again)
{
    QE *qe = qe_create_at(1700000000);
    int status = 0;
    vbuf_t text;
    vbuf_init0(&text);
    mms_t *mms = mms_decode(qe, buf, len, &status, &text);
    vbuf_freeptr(&text);
    if (mms) {
        qe->mms = mms; // the entry frees it
        mms_parse_binarybody(mms);
        vbuf_t dump;
        vbuf_init0(&dump);
        mms_pdudump_oh_named("fuzz", &qe->oh, &dump);
        vbuf_freeptr(&dump);
        if (again) {
            vbuf_t pdu;
            vbuf_init0(&pdu);
            mms_encode_with(&pdu, nullptr, qe, nullptr, nullptr, nullptr);
            // an exact-size copy, so a read past the end is caught
            std::unique_ptr<char[]> copy(new char[vbuf_length(&pdu) + 1]);
            memcpy(copy.get(), vbuf_tostring(&pdu), vbuf_length(&pdu));
            decode_once(copy.get(), vbuf_length(&pdu), false);
            vbuf_freeptr(&pdu);
        }
    }
    qe_free(qe);
}

void complete_once(const char *buf, int len)
{
    QE *qe = qe_create_at(1700000000);
    if (len > 0) {
        qe_option_add2(qe, QAP_OPTION_HEADER, buf, len);
        qe_option_add2(qe, QAP_OPTION_MESSAGE, buf, len);
    }
    mms_createfromqe(qe); // the entry frees it
    qe_free(qe);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Copy pdu(reinterpret_cast<const char *>(data), size);
    decode_once(pdu.data(), (int)size, true);
    complete_once(pdu.data(), (int)size);
    return 0;
}
