// Column maps of the log tables.
#include "qapdb.h"

#include <strings.h>

namespace {

// Maps each log table's name to its id column and to the option keys stored as columns, with the
// type of each. A caller goes in two steps: tableinfo_find turns a table name into its row, and
// tableinfo_findcol searches that row's column map for a key. Both scan constant arrays from the
// front until an end marker and return pointers into them, so results stay valid for the life of
// the program and must not be freed.
const qap_colinfo_t connectorlog_cols[] = {
    {QAP_OPTION_ACLENTRYWHOID, QAP_TYPE_INT},
    {QAP_OPTION_ACLENTRYWHEREID, QAP_TYPE_INT},
    {QAP_OPTION_CONNECTOR, QAP_TYPE_STRING},
    {QAP_OPTION_DELTIME, QAP_TYPE_INT},
    {QAP_OPTION_DESTADDR, QAP_TYPE_STRING},
    {QAP_OPTION_DESTADDRTON, QAP_TYPE_INT},
    {QAP_OPTION_DESTADDRNPI, QAP_TYPE_INT},
    {QAP_OPTION_ENDMSECS, QAP_TYPE_INT},
    {QAP_OPTION_ENDSECS, QAP_TYPE_INT},
    {QAP_OPTION_ID, QAP_TYPE_INT64},
    {QAP_OPTION_IMSI, QAP_TYPE_STRING},
    {QAP_OPTION_INSTANCE, QAP_TYPE_INT},
    {QAP_OPTION_MESSAGELEN, QAP_TYPE_INT},
    {QAP_OPTION_MESSAGEIDIN, QAP_TYPE_STRING},
    {QAP_OPTION_MSGTYPE, QAP_TYPE_INT},
    {QAP_OPTION_ORIGID, QAP_TYPE_INT64},
    {QAP_OPTION_PDUSEQ, QAP_TYPE_INT},
    {QAP_OPTION_PDUSEQMAX, QAP_TYPE_INT},
    {QAP_OPTION_QPRIORITY, QAP_TYPE_INT},
    {QAP_OPTION_REASON, QAP_TYPE_STRING},
    {QAP_OPTION_REMOTEIP, QAP_TYPE_STRING},
    {QAP_OPTION_RETCODE, QAP_TYPE_INT},
    {QAP_OPTION_SCTS, QAP_TYPE_TIME},
    {QAP_OPTION_SENDERTS, QAP_TYPE_INT},
    {QAP_OPTION_SMSCID, QAP_TYPE_STRING},
    {QAP_OPTION_SMSCOP, QAP_TYPE_INT},
    {QAP_OPTION_SOURCEADDR, QAP_TYPE_STRING},
    {QAP_OPTION_SOURCEADDRTON, QAP_TYPE_INT},
    {QAP_OPTION_SOURCEADDRNPI, QAP_TYPE_INT},
    {QAP_OPTION_STARTMSECS, QAP_TYPE_INT},
    {QAP_OPTION_STARTSECS, QAP_TYPE_INT},
    {QAP_OPTION_USERNAME, QAP_TYPE_STRING},
    {QAP_OPTION_VLR, QAP_TYPE_STRING},
    {0, QAP_TYPE_NONE},
};

// A key's type depends on the table: QAP_OPTION_ID is QAP_TYPE_INT here but QAP_TYPE_INT64 in
// connectorlog_cols, so look a type up through the table's own map. Row order does not affect the
// lookup.
const qap_colinfo_t filterlog_cols[] = {
    {QAP_OPTION_ACLENTRYWHOID, QAP_TYPE_INT},
    {QAP_OPTION_ACLENTRYWHEREID, QAP_TYPE_INT},
    {QAP_OPTION_CHARCODE, QAP_TYPE_INT},
    {QAP_OPTION_CONNECTOR, QAP_TYPE_STRING},
    {QAP_OPTION_DESTADDR, QAP_TYPE_STRING},
    {QAP_OPTION_DLR, QAP_TYPE_INT},
    {QAP_OPTION_ID, QAP_TYPE_INT},
    {QAP_OPTION_IMSI, QAP_TYPE_STRING},
    {QAP_OPTION_INSTANCE, QAP_TYPE_INT},
    {QAP_OPTION_MESSAGELEN, QAP_TYPE_INT},
    {QAP_OPTION_MSGTYPE, QAP_TYPE_INT},
    {QAP_OPTION_QPRIORITY, QAP_TYPE_INT},
    {QAP_OPTION_REASON, QAP_TYPE_STRING},
    {QAP_OPTION_REMOTEIP, QAP_TYPE_STRING},
    {QAP_OPTION_RETCODE, QAP_TYPE_INT},
    {QAP_OPTION_SENDERTS, QAP_TYPE_INT},
    {QAP_OPTION_SCTS, QAP_TYPE_TIME},
    {QAP_OPTION_SMSCOP, QAP_TYPE_INT},
    {QAP_OPTION_SOURCEADDR, QAP_TYPE_STRING},
    {QAP_OPTION_STARTMSECS, QAP_TYPE_INT},
    {QAP_OPTION_STARTSECS, QAP_TYPE_INT},
    {QAP_OPTION_STATUS, QAP_TYPE_INT},
    {QAP_OPTION_USERNAME, QAP_TYPE_STRING},
    {QAP_OPTION_VLR, QAP_TYPE_STRING},
    {0, QAP_TYPE_NONE},
};

} // namespace

extern "C" {

// The row with the null name ends the scan in tableinfo_find; a table added after it would not be
// found.
const tableinfo_t tableinfo[] = {
    {"CONNECTORLOG", "logid", connectorlog_cols},
    {"FILTERLOG", "logid", filterlog_cols},
    {nullptr, nullptr, nullptr},
};

// Case is ignored, so "filterlog" finds the "FILTERLOG" row. A null or unknown name gives nullptr.
const tableinfo_t *tableinfo_find(const char *name)
{
    if (!name)
        return nullptr;
    for (const tableinfo_t *ti = tableinfo; ti->name; ti++)
        if (strcasecmp(ti->name, name) == 0)
            return ti;
    return nullptr;
}

// Accepts a null ti, so the result of tableinfo_find can be passed on unchecked; nullptr then
// means either an unknown table or a key that table does not have.
const qap_colinfo_t *tableinfo_findcol(const tableinfo_t *ti, int key)
{
    // The end row of tableinfo has no column map, so it is turned away here before the loop would
    // dereference it.
    if (!ti || !ti->dbcols)
        return nullptr;
    // Key 0 marks the end and is tested before the comparison, so looking up key 0 gives nullptr,
    // not the end row. A map without that last row would be read past its end.
    for (const qap_colinfo_t *c = ti->dbcols; c->key != 0; c++)
        if (c->key == key)
            return c;
    return nullptr;
}

} // extern "C"
