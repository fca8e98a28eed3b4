// An MM7, PAP, SI or SL document from a peer, read into an entry; and the
// same bytes as a dateTime or duration text added to a fixed date-time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzzutil.h"
#include "memory.h"
#include "mm1.h"
#include "mmsxmlparser.h"
#include "qap.h"
#include "queue.h"
#include "xmldate.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    qap_init_options();
    mm1_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > MMSXML_MAX_BYTES + 1)
        return 0;
    QE *qe = qe_create_at(1700000000);
    parseinfo_t info;
    memset(&info, 0, sizeof info);
    info.qe = qe;
    int rc = mms_parse_xml(reinterpret_cast<const char *>(data), (int)size, &info);
    // a document that is not read always says why
    if (rc != 0 && info.mm7status == 0 && info.papstatus == 0) {
        fprintf(stderr, "a refused document without a status\n");
        abort();
    }
    for (char *s : {info.dlrurl, info.href, info.transactionid, info.messageid, info.contentid,
                    info.contentname, info.statustext, info.pushid, info.mm7version,
                    info.supportedversions})
        zorv_free(s);
    qe->mms = info.mms; // the entry frees it
    qe_free(qe);

    if (size < 256) {
        std::string text(reinterpret_cast<const char *>(data), size);
        struct tm when, base, sum;
        int relative = 0;
        if (xml_parse_date(text.c_str(), &when, &relative) == 0 && relative) {
            time_t t = 1700000000;
            gmtime_r(&t, &base);
            xml_dateadd(&base, &when, &sum);
        }
    }
    return 0;
}
