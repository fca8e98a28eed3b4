// Conversion speed of message texts: UTF-8 to GSM 7-bit, UTF-8 to UCS-2 and
// UCS-2 to UTF-8, each against glibc's iconv on the same text in the same
// run. glibc has no GSM 03.38 converter, so GSM 7-bit is measured against
// iconv's nearest single-byte conversion, UTF-8 to ISO-8859-1, on a text
// that both charsets hold.
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <string>
#include <vector>

#include "benchutil.h"
#include "charset.h"
#include "vbuf.h"

namespace {

// Appends whole copies only, so a multi-byte character is never cut and the result may fall short
// of the limit. The Chinese unit is 55 bytes: a limit of 140 gives two copies, 110 bytes. The unit
// must not be empty, or the loop would not end.
std::string repeat_to(const std::string &unit, size_t bytes)
{
    std::string s;
    while (s.size() + unit.size() <= bytes)
        s += unit;
    return s;
}

std::string iconv_once(const std::string &in, const char *to, const char *from)
{
    iconv_t cd = iconv_open(to, from);
    // Four times the input plus 16 holds the worst case used here: ASCII doubles on the way to
    // UTF-16, and a two-byte UTF-16 unit becomes at most three bytes of UTF-8.
    std::string out(in.size() * 4 + 16, '\0');
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    // iconv counts ol down by what it writes, so the size less the remainder is the output length.
    out.resize(out.size() - ol);
    return out;
}

struct Result {
    double ours_mbs, iconv_mbs;
};

// Both rates count input bytes, not output. A million conversions per second of a 110-byte text
// make 110 MB/s.
Result measure(const std::string &text, int from, int to, const char *ito, const char *ifrom)
{
    vbuf_t out;
    vbuf_init0(&out);
    double ours = zorvbench::best_of(5, [&](long n) {
        for (long i = 0; i < n; i++) {
            vbuf_init(&out);
            xstrcharset2(text.data(), (int)text.size(), from, to, &out);
            zorvbench::keep(out.len);
        }
    });
    vbuf_freeptr(&out);

    // Opened once outside the timed loop, so the look-up of the converter does not count against
    // iconv.
    iconv_t cd = iconv_open(ito, ifrom);
    std::vector<char> buf(text.size() * 4 + 16);
    double theirs = zorvbench::best_of(5, [&](long n) {
        for (long i = 0; i < n; i++) {
            // The call without buffers puts the descriptor back in its initial state, so each
            // round starts alike.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            // iconv moves these pointers and counts down the sizes. Without setting them afresh,
            // the second round would find no input left.
            char *ip = const_cast<char *>(text.data());
            size_t il = text.size();
            char *op = buf.data();
            size_t ol = buf.size();
            iconv(cd, &ip, &il, &op, &ol);
            zorvbench::keep(ol);
        }
    });
    iconv_close(cd);
    return {ours * (double)text.size() / 1e6, theirs * (double)text.size() / 1e6};
}

void line(const std::string &what, const Result &r, const char *base)
{
    printf("%-46s %9.1f MB/s   iconv %-22s %9.1f MB/s   ratio %.2fx\n", what.c_str(), r.ours_mbs, base,
           r.iconv_mbs, r.iconv_mbs > 0 ? r.ours_mbs / r.iconv_mbs : 0.0);
    zorvbench::result_line(what, r.ours_mbs, "MB/s", std::string("iconv ") + base, r.iconv_mbs);
    // Flushed per line so that results show during a long run even when the output goes to a pipe.
    fflush(stdout);
}

} // namespace

int main()
{
    // GSM-representable Latin text with accents and extension characters
    const std::string latin = "Hello Jürgen, your order [#4711] ships today: café crème, "
                              "señor Müller & Søren {ok} ~ 50% off! ";
    // Unicode texts: Russian with Latin, Greek, Chinese, emoji
    const std::string cyrillic = "Ваш код подтверждения: 4711. Не сообщайте его никому! Code OK. ";
    const std::string greek = "Καλημέρα! Ο κωδικός σας είναι 4711 — ευχαριστούμε. ";
    const std::string chinese = "您的验证码是4711，请勿告诉他人。谢谢！";
    const std::string emoji = "Happy birthday 🎉🎂 see you soon 😀 ";

    struct Text {
        const char *name;
        std::string utf8;
    };
    std::vector<Text> sms = {{"Latin", repeat_to(latin, 160)},
                             {"Cyrillic", repeat_to(cyrillic, 140)},
                             {"Greek", repeat_to(greek, 140)},
                             {"Chinese", repeat_to(chinese, 140)},
                             {"emoji", repeat_to(emoji, 140)}};
    std::vector<Text> big;
    // The SMS-sized text is the unit here, so the Chinese text grows to 595 copies of 110 bytes,
    // 65450 in all.
    for (const auto &t : sms)
        big.push_back({t.name, repeat_to(t.utf8, 64 * 1024)});

    printf("Character set conversion, megabytes of input per second (best of 5)\n");
    for (int pass = 0; pass < 2; pass++) {
        const auto &texts = pass == 0 ? sms : big;
        const char *size = pass == 0 ? "SMS-sized" : "64 KiB";
        printf("\n-- %s texts --\n", size);
        // The Latin text must stay first in the list: iconv stops at a character that ISO-8859-1
        // lacks, and the rate would then cover only part of the text.
        line(std::string("UTF-8 -> GSM 7-bit, Latin (") + size + ")",
             measure(texts[0].utf8, CHARCODE_UTF8, CHARCODE_GSM7, "ISO-8859-1", "UTF-8"),
             "UTF-8 -> ISO-8859-1");
        for (const auto &t : texts)
            line(std::string("UTF-8 -> UCS-2, ") + t.name + " (" + size + ")",
                 measure(t.utf8, CHARCODE_UTF8, CHARCODE_UCS2, "UTF-16BE", "UTF-8"),
                 "UTF-8 -> UTF-16BE");
        for (const auto &t : texts) {
            // Prepared by iconv before the timing, so both sides read the same bytes. UTF-16BE
            // writes no byte order mark, and an emoji becomes a surrogate pair of four bytes.
            std::string ucs2 = iconv_once(t.utf8, "UTF-16BE", "UTF-8");
            line(std::string("UCS-2 -> UTF-8, ") + t.name + " (" + size + ")",
                 measure(ucs2, CHARCODE_UCS2, CHARCODE_UTF8, "UTF-8", "UTF-16BE"),
                 "UTF-16BE -> UTF-8");
        }
    }
    return 0;
}
