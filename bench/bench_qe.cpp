// A message entry's life on the receive path: create it, set 20 typical
// options, write it as XML and free it. The baseline builds the same values
// in a std::map<int, std::string> record and writes the same XML with
// snprintf, in the same run.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "benchutil.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"

using namespace zorvbench;

namespace {

// An array and not a pointer, so that sizeof counts the text: 60 bytes with the terminator, hence
// the - 1 where the length is passed.
const char kText[] = "Your verification code is 482913. It expires in 10 minutes.";

// n only changes the id, so that entries differ as real ones do: n = 7 gives 1000000000000007.
// map_life sets its own twenty values by hand, so an option added or dropped here needs the same
// change there.
void set_typical(QE *qe, long n)
{
    qe_option_addint64(qe, QAP_OPTION_ID, 1000000000000000LL + n);
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "Zorv");
    qe_option_addint(qe, QAP_OPTION_SOURCEADDRTON, 5);
    qe_option_addint(qe, QAP_OPTION_SOURCEADDRNPI, 0);
    qe_option_add(qe, QAP_OPTION_DESTADDR, "46701234567");
    qe_option_addint(qe, QAP_OPTION_DESTADDRTON, 1);
    qe_option_addint(qe, QAP_OPTION_DESTADDRNPI, 1);
    qe_option_add2(qe, QAP_OPTION_MESSAGE, kText, (int)sizeof kText - 1);
    qe_option_addint(qe, QAP_OPTION_DLR, 1);
    qe_option_addint(qe, QAP_OPTION_VP, 86400);
    qe_option_add(qe, QAP_OPTION_CHARCODE, "LATIN1");
    qe_option_add(qe, QAP_OPTION_USERNAME, "webshop");
    qe_option_add(qe, QAP_OPTION_CONNECTOR, "smpp-in");
    qe_option_add(qe, QAP_OPTION_REMOTEIP, "192.0.2.17");
    qe_option_addint(qe, QAP_OPTION_STARTSECS, 1700000000);
    qe_option_addint(qe, QAP_OPTION_STARTMSECS, 250);
    qe_option_add(qe, QAP_OPTION_ROUTE, "default");
    qe_option_addint(qe, QAP_OPTION_DCS, 0);
    qe_option_add(qe, QAP_OPTION_ORIGIN, "api");
    qe_option_add(qe, QAP_OPTION_SERVICETYPE, "OTP");
}

// out is used only when print is set. Without it the loop measures creating, filling and freeing
// alone.
void entry_life(long iterations, FILE *out, bool print)
{
    for (long i = 0; i < iterations; i++) {
        QE *qe = qe_create_at(1700000000);
        set_typical(qe, i);
        if (print)
            queue_printxml(out, qe);
        // Reading the count after the work gives the loop a visible result, and it has to come
        // before qe_free.
        keep(qe->oh.noptions);
        qe_free(qe);
    }
}

// The baseline record: key to text, numbers formatted on the way in.
void map_set(std::map<int, std::string> &m, int key, long v)
{
    // Room for any 64-bit long, which takes at most 20 characters and the terminator.
    char b[24];
    snprintf(b, sizeof b, "%ld", v);
    m[key] = b;
}

void map_life(long iterations, FILE *out, bool print)
{
    // Static, so the table is built on the first call and not once per record. A key set below
    // must also be listed here, because names.at() throws for an unknown one.
    static const std::map<int, const char *> names = {
        {1, "id"},          {2, "sourceaddr"}, {3, "sourceaddrton"}, {4, "sourceaddrnpi"},
        {8, "destaddr"},    {9, "destaddrton"}, {10, "destaddrnpi"}, {16, "message"},
        {18, "vp"},         {19, "dlr"},       {22, "username"},     {28, "charcode"},
        {34, "remoteip"},   {38, "route"},     {41, "servicetype"},  {59, "connector"},
        {93, "startsecs"},  {94, "startmsecs"}, {113, "dcs"},        {150, "origin"},
    };
    // Must hold the whole record: snprintf returns the length it wanted to write, so once n passed
    // 4096 the remaining size would wrap round. The present values stay far below that.
    char buf[4096];
    for (long i = 0; i < iterations; i++) {
        std::map<int, std::string> m;
        map_set(m, 1, 1000000000000000L + i);
        m[2] = "Zorv";
        map_set(m, 3, 5);
        map_set(m, 4, 0);
        m[8] = "46701234567";
        map_set(m, 9, 1);
        map_set(m, 10, 1);
        m[16] = kText;
        map_set(m, 19, 1);
        map_set(m, 18, 86400);
        map_set(m, 28, 3);
        m[22] = "webshop";
        m[59] = "smpp-in";
        m[34] = "192.0.2.17";
        map_set(m, 93, 1700000000);
        map_set(m, 94, 250);
        m[38] = "default";
        map_set(m, 113, 0);
        m[150] = "api";
        m[41] = "OTP";
        if (print) {
            int n = snprintf(buf, sizeof buf, "<qe>\n");
            // The map walks its keys in ascending order, so the XML lists 18 before 19 although
            // they are set the other way round.
            for (const auto &[key, value] : m) {
                const char *name = names.at(key);
                if (key == 16) {
                    n += snprintf(buf + n, sizeof buf - (size_t)n, " <%s encoding='hex'>", name);
                    // Each byte becomes two digits, 118 for the 59-byte text. Unsigned keeps a
                    // byte from 0x80 up from being sign-extended and printed as eight digits.
                    for (unsigned char c : value)
                        n += snprintf(buf + n, sizeof buf - (size_t)n, "%02X", c);
                    n += snprintf(buf + n, sizeof buf - (size_t)n, "</%s>\n", name);
                } else {
                    n += snprintf(buf + n, sizeof buf - (size_t)n, " <%s>%s</%s>\n", name,
                                  value.c_str(), name);
                }
            }
            n += snprintf(buf + n, sizeof buf - (size_t)n, " <holduntil>%ld</holduntil>\n</qe>\n",
                          1700000000L);
            fwrite(buf, 1, (size_t)n, out);
        }
        keep(m.size());
    }
}

} // namespace

int main()
{
    qap_init_options();
    vbuf_init_cache();
    // Formatting and stdio's buffering are still paid for, but no disk speed enters the figures.
    FILE *out = fopen("/dev/null", "w");
    if (!out)
        return 1;

    double ours = best_of(3, [&](long n) { entry_life(n, out, true); });
    double base = best_of(3, [&](long n) { map_life(n, out, true); });
    report("qe: create, 20 options, XML, free", ours, base, "std::map+snprintf");

    // The same lives without the XML. Set against the first pair, this shows how much of the time
    // goes into writing.
    ours = best_of(3, [&](long n) { entry_life(n, out, false); });
    base = best_of(3, [&](long n) { map_life(n, out, false); });
    report("qe: create, 20 options, free", ours, base, "std::map");

    fclose(out);
    return 0;
}
