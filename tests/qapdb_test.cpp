/*
 * Pins the column layout of the CONNECTORLOG and FILTERLOG tables, so that a changed name, type or
 * position fails a test. Each layout test finds its table by name, then has the descriptor list
 * flattened into keyword and type pairs and compared by position with a literal list. A last test
 * covers the lookups themselves, including names and keys that must give null.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qap.h"
#include "qapdb.h"

namespace {

struct Col {
    const char *keyword;
    qap_type_t type;
};

std::vector<Col> columns(const tableinfo_t *ti)
{
    std::vector<Col> out;
    qap_init_options();
    // The list carries no length: an entry with key 0 ends it, and without that entry the loop
    // would run past the array.
    for (const qap_colinfo_t *c = ti->dbcols; c->key; c++)
        out.push_back({qap_getkeyword(c->key), c->valuetype});
    return out;
}

void expect_columns(const tableinfo_t *ti, const std::vector<Col> &want)
{
    auto got = columns(ti);
    // Must come before the loop, which indexes got by the size of want. A fatal assertion here
    // leaves only this helper; the calling test carries on after it.
    ASSERT_EQ(got.size(), want.size()) << ti->name;
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_NE(got[i].keyword, nullptr) << ti->name << " column " << i;
        EXPECT_STREQ(got[i].keyword, want[i].keyword) << ti->name << " column " << i;
        EXPECT_EQ(got[i].type, want[i].type) << want[i].keyword;
    }
}

const qap_type_t I = QAP_TYPE_INT, S = QAP_TYPE_STRING, T = QAP_TYPE_TIME, L = QAP_TYPE_INT64;

TEST(QapDb, ConnectorLogColumns)
{
    const tableinfo_t *ti = tableinfo_find("connectorlog");
    ASSERT_NE(ti, nullptr);
    EXPECT_STREQ(ti->name, "CONNECTORLOG");
    EXPECT_STREQ(ti->idname, "logid");
    // Order counts as well as content: swapping two neighbours fails at both positions. ID and
    // ORIGID are the 64-bit columns here.
    expect_columns(ti, {{"ACLENTRYWHOID", I}, {"ACLENTRYWHEREID", I}, {"CONNECTOR", S},
                        {"DELTIME", I},       {"DESTADDR", S},        {"DESTADDRTON", I},
                        {"DESTADDRNPI", I},   {"ENDMSECS", I},        {"ENDSECS", I},
                        {"ID", L},            {"IMSI", S},            {"INSTANCE", I},
                        {"MESSAGELEN", I},    {"MESSAGEIDIN", S},     {"MSGTYPE", I},
                        {"ORIGID", L},        {"PDUSEQ", I},          {"PDUSEQMAX", I},
                        {"QPRIORITY", I},     {"REASON", S},          {"REMOTEIP", S},
                        {"RETCODE", I},       {"SCTS", T},            {"SENDERTS", I},
                        {"SMSCID", S},        {"SMSCOP", I},          {"SOURCEADDR", S},
                        {"SOURCEADDRTON", I}, {"SOURCEADDRNPI", I},   {"STARTMSECS", I},
                        {"STARTSECS", I},     {"USERNAME", S},        {"VLR", S}});
}

TEST(QapDb, FilterLogColumns)
{
    const tableinfo_t *ti = tableinfo_find("FilterLog");
    ASSERT_NE(ti, nullptr);
    EXPECT_STREQ(ti->name, "FILTERLOG");
    EXPECT_STREQ(ti->idname, "logid");
    // SENDERTS comes before SCTS here, the reverse of CONNECTORLOG, so one list cannot be copied
    // from the other.
    expect_columns(ti, {{"ACLENTRYWHOID", I}, {"ACLENTRYWHEREID", I}, {"CHARCODE", I},
                        {"CONNECTOR", S},     {"DESTADDR", S},        {"DLR", I},
                        {"ID", I},            {"IMSI", S},            {"INSTANCE", I},
                        {"MESSAGELEN", I},    {"MSGTYPE", I},         {"QPRIORITY", I},
                        {"REASON", S},        {"REMOTEIP", S},        {"RETCODE", I},
                        {"SENDERTS", I},      {"SCTS", T},            {"SMSCOP", I},
                        {"SOURCEADDR", S},    {"STARTMSECS", I},      {"STARTSECS", I},
                        {"STATUS", I},        {"USERNAME", S},        {"VLR", S}});
}

TEST(QapDb, LookUps)
{
    EXPECT_EQ(tableinfo_find("routelog"), nullptr);
    EXPECT_EQ(tableinfo_find(nullptr), nullptr);
    // Entry 2 is the terminator after the two tables; adding a table means moving this index.
    EXPECT_EQ(tableinfo[2].name, nullptr);
    const tableinfo_t *cl = tableinfo_find("CONNECTORLOG");
    const tableinfo_t *fl = tableinfo_find("FILTERLOG");
    ASSERT_NE(tableinfo_findcol(cl, QAP_OPTION_ID), nullptr);
    // The same key has a different width in each table, so the type has to be read from the
    // table's own column, not inferred from the key.
    EXPECT_EQ(tableinfo_findcol(cl, QAP_OPTION_ID)->valuetype, QAP_TYPE_INT64);
    EXPECT_EQ(tableinfo_findcol(fl, QAP_OPTION_ID)->valuetype, QAP_TYPE_INT);
    EXPECT_EQ(tableinfo_findcol(cl, QAP_OPTION_STATUS), nullptr);
    EXPECT_NE(tableinfo_findcol(fl, QAP_OPTION_STATUS), nullptr);
    // Key 0 marks the end of the column list, so searching for it must give null and not the
    // terminator entry.
    EXPECT_EQ(tableinfo_findcol(cl, 0), nullptr);
    EXPECT_EQ(tableinfo_findcol(nullptr, QAP_OPTION_ID), nullptr);
}

} // namespace
