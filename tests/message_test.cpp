#include "message.h"

#include <climits>
#include <cstddef>
#include <gtest/gtest.h>
#include <string>

#include "memory.h"
#include "qap.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

TEST(Message, InitialValues)
{
    message_t *m = message_create();
    EXPECT_EQ(m->id, nullptr);
    EXPECT_EQ(m->charcode, 0);
    EXPECT_EQ(m->concatsmsmax, -1);
    EXPECT_EQ(m->concatsmsref, -1);
    EXPECT_EQ(m->concatsmsseq, -1);
    EXPECT_EQ(m->destaddr_npi, QAP_ADDRNPI_NOT_SET);
    EXPECT_EQ(m->destaddr_ton, QAP_ADDRTON_NOT_SET);
    EXPECT_EQ(m->sourceaddr_npi, QAP_ADDRNPI_NOT_SET);
    EXPECT_EQ(m->sourceaddr_ton, QAP_ADDRTON_NOT_SET);
    EXPECT_EQ(m->destport, -1);
    EXPECT_EQ(m->sourceport, -1);
    EXPECT_EQ(m->vp, INT_MIN);
    EXPECT_EQ(m->status, QAP_STATUS_NOT_SET);
    EXPECT_EQ(m->deltime, 0);
    EXPECT_EQ(m->qe, nullptr);
    EXPECT_EQ(m->pdus, nullptr);
    EXPECT_EQ(m->mmsbody, nullptr);
    EXPECT_EQ(m->oh.noptions, 0);
    EXPECT_GE(m->oh.maxoptions, 8);
    for (const vbuf_t *v : {&m->sourceaddr, &m->destaddr, &m->message, &m->udh, &m->keyword,
                            &m->messageid_in, &m->username})
        EXPECT_EQ(vbuf_length(v), 0);
    message_free(m);
    message_free(nullptr);
}

// Everything the record owns is released (the leak checker would see a
// miss); the message entry and the MMS body it points to are borrowed and
// stay untouched (freeing them would be caught as a bad free).
TEST(Message, DestroyReleasesOwnedPartsOnly)
{
    char entry[64] = "entry";
    char body[64] = "body";
    message_t *m = message_create();
    m->id = xstrdup("0123456789abcdef");
    m->receipt = xstrdup("receipt");
    m->itemid = xstrdup("item");
    m->qe = (struct QE *)entry;
    m->mmsbody = (struct mimepart_t *)body;
    vbuf_append(&m->message, std::string(200, 'x').c_str());
    vbuf_append(&m->destaddr, "4917612345678");
    vbuf_append(&m->username, "a rather long user name that leaves the inline buffer");
    for (int i = 0; i < 20; i++)
        qap_option_add(&m->oh, QAP_OPTION_DESTADDR, "4930");
    m->pdus = pbuf_create(0, 0, [](void *p) { vbuf_destroy((vbuf_t *)p); });
    pbuf_append(m->pdus, vbuf_createbuf("0011000B91"));
    message_destroy(m);
    EXPECT_EQ(m->pdus, nullptr);
    EXPECT_EQ(m->id, nullptr);
    EXPECT_STREQ(entry, "entry");
    EXPECT_STREQ(body, "body");
    message_destroy(m); // a second destroy finds nothing left to free
    zorv_free(m);
}

// The record is what plugins and driver libraries written in C compile
// against: the header must be C, and a C compiler must lay the record out
// exactly as the daemon does.
#define MESSAGE_FIELDS(X)                                                                          \
    X(id) X(charcode) X(concatsmsmax) X(concatsmsref) X(concatsmsseq) X(dcs) X(destaddr_npi)      \
    X(destaddr_ton) X(destport) X(dlr) X(flags) X(len) X(messagetype) X(msgclass) X(protocolid)   \
    X(sourceaddr_npi) X(sourceaddr_ton) X(sourceport) X(status) X(udhlen) X(vp) X(deltime)        \
    X(receipt) X(itemid) X(qe) X(oh) X(pdus) X(mmsbody) X(sourceaddr) X(destaddr) X(message)      \
    X(udh) X(keyword) X(messageid_in) X(username)

TEST(Message, HeaderIsCAndLayoutMatches)
{
    zorvtest::TempDir dir;
    std::string c = "#include <stddef.h>\n#include <stdio.h>\n#include \"message.h\"\n"
                    "int main(void) {\n  printf(\"%zu\", sizeof(message_t));\n";
    std::string expected = std::to_string(sizeof(message_t));
#define X(f)                                                                                       \
    c += "  printf(\" %zu\", offsetof(message_t, " #f "));\n";                                     \
    expected += " " + std::to_string(offsetof(message_t, f));
    MESSAGE_FIELDS(X)
#undef X
    c += "  return 0;\n}\n";
    ASSERT_TRUE(zorvtest::write_file(dir.file("layout.c"), c));
    int status = -1;
    std::string out = zorvtest::run_command(
        "cc -std=c11 -Wall -Wextra -pedantic -Werror -iquote " ZORV_SOURCE_DIR "/include -o " +
            dir.file("layout") + " " + dir.file("layout.c") + " 2>&1 && " + dir.file("layout"),
        &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, expected);
}

} // namespace
