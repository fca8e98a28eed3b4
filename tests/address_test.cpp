/*
 * Checks that a new address starts with its unset markers (-1 for msgtype and dlr, QAP_ADDRTYPE_PN
 * for addrtype) and two empty buffers, and that address_free works as a pointer array's release
 * function and accepts nullptr.
 */
#include "address.h"

#include <gtest/gtest.h>

#include "pbuf.h"
#include "vbuf.h"

namespace {

TEST(Address, CreateAndFree)
{
    address_t *a = address_create();
    EXPECT_EQ(a->msgtype, -1);
    EXPECT_EQ(a->addrtype, QAP_ADDRTYPE_PN);
    EXPECT_EQ(a->dlr, -1);
    EXPECT_EQ(vbuf_length(&a->orig), 0);
    EXPECT_EQ(vbuf_length(&a->formatted), 0);
    vbuf_append(&a->orig, "Some One <some.one@example.com>");
    vbuf_append(&a->formatted, "some.one@example.com");
    // usable as the release function of a pointer array
    pbuf_t *list = pbuf_create(0, 0, address_free);
    pbuf_append(list, a);
    pbuf_append(list, address_create());
    pbuf_free(list);
    address_free(nullptr);
}

} // namespace
