// The items of a PDU-log line as any codec gets them: names from the
// codec's own table, "?" and the key for a key without one (its value then
// in hexadecimal, whatever was asked), secrets masked whatever their bytes,
// nothing for an empty text or a number at or below its minimum.
#include <gtest/gtest.h>

#include <string>

#include "pdudump.h"
#include "util.h"
#include "vbuf.h"

namespace {

const char *toy_name(int key)
{
    switch (key) {
    case 1:
        return "ADDR";
    case 2:
        return "PIN";
    }
    return nullptr;
}

int toy_secret(int key)
{
    return key == 2;
}

const pdudump_codec_t toy = {toy_name, toy_secret};

struct Buf {
    vbuf_t v;
    Buf() { vbuf_init0(&v); }
    ~Buf() { vbuf_freeptr(&v); }
    std::string str() const { return std::string(v.ptr ? v.ptr : "", v.len); }
};

TEST(PduDump, TextItems)
{
    const std::string masked = std::string(" PIN:") + zorv_mask_secret("set");
    const struct {
        const char *name;
        std::string value;
        int key, hex;
        std::string item; // what is appended
    } cases[] = {
        {"named_text", "4670", 1, 0, " ADDR:4670"},
        {"named_hex", std::string("A\0", 2), 1, 1, " ADDR:4100"},
        {"unnamed_always_hex", "ab", 77, 0, " ?77:6162"},
        {"secret_masked", "s3/c@r:e%t", 2, 0, masked},
        {"secret_masked_even_in_hex", "1234", 2, 1, masked},
        {"empty_text_nothing", "", 1, 0, ""},
        {"empty_secret_nothing", "", 2, 0, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Buf out, value;
        vbuf_append(&out.v, "datalen:3");
        vbuf_append2(&value.v, k.value.data(), (int)k.value.size());
        EXPECT_EQ(pdudump_text(&out.v, &toy, &value.v, k.key, k.hex), k.item.empty() ? 0 : 1);
        EXPECT_EQ(out.str(), "datalen:3" + k.item);
    }
    // no buffer to write to, or no value: nothing and no crash
    Buf value;
    vbuf_append(&value.v, "x");
    EXPECT_EQ(pdudump_text(nullptr, &toy, &value.v, 1, 0), 0);
    Buf out;
    EXPECT_EQ(pdudump_text(&out.v, &toy, nullptr, 1, 0), 0);
    EXPECT_EQ(out.str(), "");
}

TEST(PduDump, NumberItemsAboveTheirMinimum)
{
    const struct {
        int value, key, minimum;
        std::string item;
    } cases[] = {
        {0, 1, -1, " ADDR:0"}, {-1, 1, -1, ""},        {5, 1, 5, ""},
        {6, 1, 5, " ADDR:6"},  {-3, 9, -4, " ?9:-3"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.value);
        Buf out;
        pdudump_int(&out.v, &toy, k.value, k.key, k.minimum);
        EXPECT_EQ(out.str(), k.item);
    }
    pdudump_int(nullptr, &toy, 1, 1, 0);
}

} // namespace
