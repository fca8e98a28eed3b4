// Small string routines: hex, base64, quoted-printable, copies, wildcard
// tests, number ranges and safe file replacement.
#include "string.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "memory.h"
#include "util.h"
#include "vbuf.h"
#include "vbufsink.h"

using zorv_internal::VbufSink;

namespace {

// Built at compile time: -1 marks a byte that is no hex digit. With 256 entries, an unsigned char
// can index it without a range check.
constexpr std::array<signed char, 256> make_index_hex()
{
    std::array<signed char, 256> t{};
    for (auto &e : t)
        e = -1;
    for (int i = 0; i < 10; i++)
        t[(size_t)('0' + i)] = (signed char)i;
    // Both letter cases get the same value, so 'b' and 'B' each map to 11.
    for (int i = 0; i < 6; i++) {
        t[(size_t)('A' + i)] = (signed char)(10 + i);
        t[(size_t)('a' + i)] = (signed char)(10 + i);
    }
    return t;
}
constexpr auto hex_index = make_index_hex();

constexpr char b64_alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of b64_alphabet, with -1 for characters outside it. It covers 7-bit codes only, so a
// reader must test for c < 128 before indexing.
constexpr std::array<signed char, 128> make_index_64()
{
    std::array<signed char, 128> t{};
    for (auto &e : t)
        e = -1;
    for (int i = 0; i < 64; i++)
        t[(size_t)b64_alphabet[i]] = (signed char)i;
    return t;
}
constexpr auto b64_index = make_index_64();

// Fixed ASCII set, independent of the locale. The argument is unsigned so that bytes above 127
// compare as themselves.
inline bool is_white(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline int hexval(unsigned char c)
{
    return hex_index[c];
}

// Copies src through a byte mapping into dest, truncating to destsize.
template <class Map> int copy_mapped(const char *src, size_t n, char *dest, int destsize, Map map)
{
    if (!dest || destsize <= 0)
        return 0;
    if (!src)
        n = 0;
    // Keeps one byte for the terminator: "abcdef" into a destsize of 5 stores "abcd" and returns
    // 4. Copying runs front to back, so dest may be src itself or lie before it.
    if (n > (size_t)destsize - 1)
        n = (size_t)destsize - 1;
    for (size_t i = 0; i < n; i++)
        dest[i] = map((unsigned char)src[i]);
    dest[n] = '\0';
    return (int)n;
}

// Writes every byte or reports failure; a short write is retried.
bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Zero progress without an error counts as failure; retrying it could loop forever.
        if (w == 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Removal of a file that may not exist; errno is kept for the caller.
void remove_file(const std::string &path)
{
    int saved = errno;
    zorv_unlink(path.c_str());
    errno = saved;
}

// Makes a finished rename durable; a file system that cannot sync a
// directory still has the file in place, so a failure here is not one of
// the save.
void sync_directory_of(const std::string &path)
{
    // The directory part of the path: "a/b" gives "a", "/b" gives "/", and a bare "b" stays with
    // ".".
    std::string dir = ".";
    size_t slash = path.rfind('/');
    if (slash == 0)
        dir = "/";
    else if (slash != std::string::npos)
        dir = path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The Base64 writer; with breaks, "\r\n" after every 72 characters (MIME
// bodies), else one line (HTTP and SMTP credentials).
int base64_encode(const char *bytes, int len, vbuf_t *v, bool breaks)
{
    if (!v)
        return 0;
    if (!bytes || len <= 0)
        return (int)v->len;
    // Rounds up, as a partial group still takes four characters: 4 bytes make 2 groups, 8
    // characters.
    size_t groups = ((size_t)len + 2) / 3;
    VbufSink s(v, groups * 4 + groups / 18 * 2 + 8, bytes);
    const unsigned char *p = (const unsigned char *)bytes;
    int i = 0, ingroup = 0;
    while (i < len) {
        int rest = len - i;
        // Bytes past the end count as zero instead of being read. The single byte 'M' (0x4D) gives
        // indexes 19 and 16, then two pads: "TQ==".
        unsigned b0 = p[i], b1 = rest > 1 ? p[i + 1] : 0, b2 = rest > 2 ? p[i + 2] : 0;
        // Room for one group of four characters plus a line break.
        s.reserve(6);
        s.put((unsigned char)basis_64[b0 >> 2]);
        s.put((unsigned char)basis_64[((b0 & 3) << 4) | (b1 >> 4)]);
        s.put((unsigned char)(rest > 1 ? basis_64[((b1 & 15) << 2) | (b2 >> 6)] : '='));
        s.put((unsigned char)(rest > 2 ? basis_64[b2 & 63] : '='));
        i += 3;
        // 18 groups are 72 characters. Only a full line gets a break, so a shorter last line ends
        // without one, while exactly 54 input bytes do end in "\r\n".
        if (breaks && ++ingroup == 18) {
            s.put2('\r', '\n');
            ingroup = 0;
        }
    }
    return s.finish();
}

} // namespace

extern "C" {

// A plain array cannot be initialised from a std::array, so these macros spell out the elements.
// T64(t, 64) lists entries 64 to 127.
#define T4(t, i) t[(i)], t[(i) + 1], t[(i) + 2], t[(i) + 3]
#define T16(t, i) T4(t, i), T4(t, (i) + 4), T4(t, (i) + 8), T4(t, (i) + 12)
#define T64(t, i) T16(t, i), T16(t, (i) + 16), T16(t, (i) + 32), T16(t, (i) + 48)
const signed char index_hex[256] = {T64(hex_index, 0), T64(hex_index, 64), T64(hex_index, 128),
                                    T64(hex_index, 192)};
const signed char index_64[128] = {T64(b64_index, 0), T64(b64_index, 64)};
#undef T64
#undef T16
#undef T4
// The encoder reads this table, while the decoder's index is built from b64_alphabet. The two must
// stay identical or encoded data will not decode back.
const char basis_64[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ---- hex ---------------------------------------------------------------

int hex_encode2(char *dest, int destsize, const void *bytes, int len)
{
    if (!dest || destsize <= 0)
        return 0;
    if (!bytes || len <= 0) {
        dest[0] = '\0';
        return 0;
    }
    int n = len;
    // Truncates to whole bytes, never half a pair: a destsize of 6 leaves room for 5 characters,
    // so 2 bytes are written as 4 digits.
    if (n > (destsize - 1) / 2)
        n = (destsize - 1) / 2;
    const unsigned char *p = (const unsigned char *)bytes;
    for (int i = 0; i < n; i++) {
        // vbuf_hex is read as two digits per byte value, those of value b starting at 2 * b.
        dest[2 * i] = vbuf_hex[2 * p[i]];
        dest[2 * i + 1] = vbuf_hex[2 * p[i] + 1];
    }
    dest[2 * n] = '\0';
    return 2 * n;
}

int hex_encode3(char *dest, int destsize, const void *bytes, int len)
{
    if (!dest || destsize <= 0)
        return 0;
    dest[0] = '\0';
    if (!bytes || len <= 0)
        return 0;
    const unsigned char *p = (const unsigned char *)bytes;
    int o = 0;
    for (int i = 0; i < len; i++) {
        // The first byte takes two characters, later ones three with the space before them. The
        // whole input therefore needs 3 * len bytes with the terminator; in a smaller buffer the
        // output stops after the last byte that fits.
        int need = i ? 3 : 2;
        if (o + need > destsize - 1)
            break;
        if (i)
            dest[o++] = ' ';
        dest[o++] = vbuf_hex[2 * p[i]];
        dest[o++] = vbuf_hex[2 * p[i] + 1];
    }
    dest[o] = '\0';
    return o;
}

// Turns two digits into one value: "4a" gives 4 << 4 | 10 = 74. The result 0 stands both for "00"
// and for characters that are not hex.
int hex_decode_one(const char *p)
{
    if (!p)
        return 0;
    int hi = hexval((unsigned char)p[0]);
    if (hi < 0)
        return 0; // also stops at a NUL before the second character is read
    int lo = hexval((unsigned char)p[1]);
    if (lo < 0)
        return 0;
    return hi << 4 | lo;
}

int hex_decode2(const char *text, void *dest, int destsize, int len)
{
    // An odd len is refused before anything is written, so dest keeps its old contents in that
    // case.
    if (!dest || (len & 1))
        return 0;
    if (destsize <= 0)
        return -1;
    unsigned char *out = (unsigned char *)dest;
    if (!text || len <= 0) {
        out[0] = '\0';
        return 0;
    }
    // never read past the end of the text when len overstates it
    int avail = (int)strnlen(text, (size_t)len);
    // The text may end before len and leave half a pair, which is dropped: "41424" with len 6
    // decodes as two bytes.
    if (avail & 1)
        avail--;
    int n = avail / 2;
    // The terminator needs a byte as well, so "4142" requires a destsize of 3. Output that does
    // not fit is refused with -1, not truncated.
    if (n + 1 > destsize) {
        out[0] = '\0';
        return -1;
    }
    // A pair that is not hex becomes a zero byte and decoding goes on; valid_hexmessage is the
    // test for bad digits. Each write falls on text already read, so dest may be the text itself.
    for (int i = 0; i < n; i++)
        out[i] = (unsigned char)hex_decode_one(text + 2 * i);
    out[n] = '\0';
    return n;
}

int hex_decode(const char *text, void *dest, int destsize)
{
    // The limit keeps the length within an int. Text with an odd number of characters returns 0
    // and leaves dest as it was.
    return hex_decode2(text, dest, destsize, text ? (int)strnlen(text, INT_MAX) : 0);
}

int valid_hexmessage(const char *s)
{
    // Null and empty text both count as valid: zero digits is an even number.
    if (!s)
        return 1;
    size_t n = 0;
    for (; s[n]; n++)
        if (hexval((unsigned char)s[n]) < 0)
            return 0;
    return (n & 1) ? 0 : 1;
}

char *xitox(int value, char *dest, int digits, char fill)
{
    if (!dest)
        return dest;
    // A positive digits writes that many characters and a terminator, so dest needs one byte more.
    // A negative one writes exactly that many and no terminator. Zero overwrites the string
    // already in dest at its present length, so dest must then be terminated.
    int width = digits > 0 ? digits : digits < 0 ? -digits : (int)strlen(dest);
    // Only the low 16 bits are shown.
    unsigned v = (unsigned)value & 0xFFFF;
    int pos = width;
    // Digits are written from the right, at least one even for value 0. Value 0x123 with 5 digits
    // and a blank fill gives "  123"; with 2 digits it gives "23".
    do {
        if (pos == 0)
            break; // high digits that do not fit are dropped
        dest[--pos] = basis_hex[v & 15];
        v >>= 4;
    } while (v);
    while (pos > 0)
        dest[--pos] = fill;
    if (digits > 0)
        dest[width] = '\0';
    return dest;
}

// ---- base64 --------------------------------------------------------------

int xsto64(const char *bytes, int len, vbuf_t *v)
{
    return base64_encode(bytes, len, v, true);
}

int xsto64_oneline(const char *bytes, int len, vbuf_t *v)
{
    return base64_encode(bytes, len, v, false);
}

int xsfrom64(const char *text, vbuf_t *v)
{
    if (!v)
        return 0;
    if (!text)
        return (int)v->len;
    size_t n = strlen(text);
    VbufSink s(v, n / 4 * 3 + 3, text);
    unsigned acc = 0;
    int have = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        // Padding ends the data; whatever follows it is not looked at.
        if (c == '=')
            break;
        // The range test comes first because b64_index has no entries from 128 up.
        int d = c < 128 ? b64_index[c] : -1;
        if (d < 0)
            continue; // outside the alphabet: skipped, the group stays intact
        acc = acc << 6 | (unsigned)d;
        if (++have == 4) {
            s.reserve(3);
            s.put((unsigned char)(acc >> 16));
            s.put((unsigned char)(acc >> 8));
            s.put((unsigned char)acc);
            acc = 0;
            have = 0;
        }
    }
    // a group cut short yields the bytes its characters complete
    s.reserve(2);
    // Two characters carry 12 bits: one byte and 4 spare bits, so "TQ" is 19 << 6 | 16 = 1232, and
    // 1232 >> 4 = 77, 'M'. Three carry 18 bits, two bytes and 2 spare. A lone character has just 6
    // bits and yields nothing.
    if (have == 2) {
        s.put((unsigned char)(acc >> 4));
    } else if (have == 3) {
        s.put((unsigned char)(acc >> 10));
        s.put((unsigned char)(acc >> 2));
    }
    return s.finish();
}

// ---- quoted-printable ----------------------------------------------------

int xtoqp(const char *bytes, int len, vbuf_t *v)
{
    if (!v)
        return 0;
    if (!bytes || len <= 0)
        return (int)v->len;
    // An estimate for mostly plain text; the reserve in the loop covers input that needs more
    // escapes.
    VbufSink s(v, (size_t)len + (size_t)len / 8 + 16, bytes);
    const unsigned char *p = (const unsigned char *)bytes;
    int count = 0;
    for (int i = 0; i < len; i++) {
        unsigned c = p[i];
        // More than one pass can write: at most seven bytes for "=46rom " and three for a soft
        // break.
        s.reserve(16);
        if (c == '\n') {
            unsigned prev = i ? p[i - 1] : 0;
            // A blank at the end of a line may be stripped in transit. The soft break puts "="
            // after it: "a \n" becomes "a =\r\n\r\n".
            if (i && (prev == ' ' || prev == '\t')) {
                s.put('=');
                s.put2('\r', '\n');
            }
            // Both "\n" and "\r\n" in the input leave as "\r\n".
            if (!i || prev != '\r')
                s.put('\r');
            s.put('\n');
            count = 0;
            continue;
        }
        // Mail stores may alter a line that begins with "From ", so its F is written as =46. A
        // count of 0 also holds right after a soft break, which starts a new line too.
        if (count == 0 && i > 0 && len - i >= 5 && memcmp(p + i, "From ", 5) == 0) {
            memcpy(s.p, "=46rom ", 7);
            s.p += 7;
            count += 7;
            // Together with the loop's own i++ this passes all five characters.
            i += 4;
        } else if ((c < 0x20 && c != '\t' && c != '\r') || c == '=' || c > '~' ||
                   (c == '.' && count == 0)) {
            // Taken for control characters other than tab and CR, for "=" itself, and for DEL and
            // 8-bit bytes. A dot that starts a line becomes "=2E", since SMTP gives a leading dot
            // a special meaning.
            s.put('=');
            s.put2((unsigned char)basis_hex[c >> 4], (unsigned char)basis_hex[c & 15]);
            count += 3;
        } else {
            s.put((unsigned char)c);
            count++;
        }
        // Tested after writing: a line at 72 can still take a three-character escape, and with the
        // "=" reaches 76, the quoted-printable limit.
        if (count > 72) {
            s.put('=');
            s.put2('\r', '\n');
            count = 0;
        }
    }
    // Text that does not end in a newline closes with a bare "=". xfromqp ends there, so no line
    // break is added to the decoded text.
    if (count != 0) {
        s.reserve(1);
        s.put('=');
    }
    return s.finish();
}

int xfromqp(const char *text, vbuf_t *v, int inheader)
{
    if (!v)
        return 0;
    if (!text)
        return (int)v->len;
    size_t n = strlen(text);
    // Each step writes at most one byte for every byte it reads, so the output cannot outgrow the
    // text.
    VbufSink s(v, n + 1, text);
    const unsigned char *p = (const unsigned char *)text;
    size_t i = 0;
    while (i < n) {
        unsigned c = p[i];
        if (c == '=') {
            // Soft line breaks vanish, whether written "=\n", "=\r\n" or "=\r".
            if (i + 1 < n && p[i + 1] == '\n') {
                i += 2;
                continue;
            }
            if (i + 1 < n && p[i + 1] == '\r') {
                i += (i + 2 < n && p[i + 2] == '\n') ? 3 : 2;
                continue;
            }
            // "=" at the end, or with fewer than two characters after it,
            // ends the text
            if (i + 2 >= n)
                break;
            // The check above guarantees two characters here. "=3D" gives "="; a pair that is not
            // hex gives a zero byte.
            s.put((unsigned char)hex_decode_one(text + i + 1));
            i += 3;
            continue;
        }
        // In header words an underscore stands for a space. A real underscore arrives as "=5F" and
        // takes the branch above, so it survives.
        s.put((unsigned char)(inheader && c == '_' ? ' ' : c));
        i++;
    }
    return s.finish();
}

// ---- string utilities ----------------------------------------------------

int xtolower(const char *src, char *dest, int destsize)
{
    // Changes A to Z only; bytes of UTF-8 sequences pass through unchanged.
    return copy_mapped(src, src ? strlen(src) : 0, dest, destsize, [](unsigned char c) {
        return (char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
}

int xtoupper(const char *src, char *dest, int destsize)
{
    return copy_mapped(src, src ? strlen(src) : 0, dest, destsize, [](unsigned char c) {
        return (char)(c >= 'a' && c <= 'z' ? c - 32 : c);
    });
}

int xtrim(const char *src, char *dest, int destsize)
{
    // Trimming comes before truncation: "  abc  " into a destsize of 3 gives "ab". Text that is
    // all white space ends with start equal to stop and gives an empty string.
    size_t start = 0, stop = 0;
    if (src) {
        stop = strlen(src);
        while (start < stop && is_white((unsigned char)src[start]))
            start++;
        while (stop > start && is_white((unsigned char)src[stop - 1]))
            stop--;
    }
    return copy_mapped(src ? src + start : nullptr, stop - start, dest, destsize,
                       [](unsigned char c) { return (char)c; });
}

void left_justify(char *s)
{
    if (!s)
        return;
    // Strips blanks at both ends, in place; unlike xtrim it leaves tabs and newlines alone.
    size_t n = strlen(s), start = 0;
    while (start < n && s[start] == ' ')
        start++;
    while (n > start && s[n - 1] == ' ')
        n--;
    // Source and target overlap, which memmove allows and memcpy does not.
    memmove(s, s + start, n - start);
    s[n - start] = '\0';
}

char *skip_space(const char *s)
{
    if (!s)
        return nullptr;
    // Text of white space alone leads to its terminator, not to null.
    while (*s && is_white((unsigned char)*s))
        s++;
    return const_cast<char *>(s);
}

char *xsgetword(const char *s, char sep, char *dest, int destsize)
{
    // Made to be called in a loop on its own result, which points into s and is null after the
    // last word. "a,,b" yields "a", "" and "b".
    if (!s || !dest || destsize <= 0)
        return nullptr;
    const char *end = strchr(s, sep);
    // strchr finds the terminator when asked for '\0'; end + 1 would then point past the string.
    if (sep == '\0')
        end = nullptr; // the terminator is no separator
    // The full word length: a word too long for dest is cut there, but the result still points
    // behind the whole word.
    size_t n = end ? (size_t)(end - s) : strlen(s);
    copy_mapped(s, n, dest, destsize, [](unsigned char c) { return (char)c; });
    return end ? const_cast<char *>(end + 1) : nullptr;
}

const char *xgetnotnull(const char *s)
{
    return s ? s : "";
}

int xstr_iswildcardchar(int c)
{
    return c == '*' || c == '?' || c == '[' || c == ']';
}

int xstr_containswildcard(const char *s)
{
    if (!s)
        return 0;
    for (; *s; s++)
        if (xstr_iswildcardchar((unsigned char)*s))
            return 1;
    return 0;
}

void xparse_range(const char *text, int *low, int *high)
{
    if (low)
        *low = 0;
    if (high)
        *high = 0;
    if (!text)
        return;
    const char *dash = strchr(text, '-');
    // The first dash splits the text: "5-9" gives 5 and 9, "5-" gives 5 and 0, "-5" gives 0 and 5.
    // Base 0 also accepts hex and octal, so "0x10" is 16 and "010" is 8.
    if (dash) {
        std::string before(text, (size_t)(dash - text));
        if (low)
            *low = (int)strtol(before.c_str(), nullptr, 0);
        if (high)
            *high = (int)strtol(dash + 1, nullptr, 0);
    } else {
        // A single number is a range of one, with both ends equal.
        int v = (int)strtol(text, nullptr, 0);
        if (low)
            *low = v;
        if (high)
            *high = v;
    }
}

void xstrclean(const char *text, int start, int stop, int *newstart, int *newstop)
{
    // Narrows the range by moving offsets; the text is not changed, and stop is one past the last
    // character. Null text or a negative start hands the offsets back as they came.
    if (text && start >= 0) {
        while (start < stop && is_white((unsigned char)text[start]))
            start++;
        while (stop > start && is_white((unsigned char)text[stop - 1]))
            stop--;
    }
    if (newstart)
        *newstart = start;
    if (newstop)
        *newstop = stop;
}

int string_ends_with(const char *s, const char *suffix)
{
    if (!s || !suffix)
        return 0;
    size_t n = strlen(s), m = strlen(suffix);
    // The string must be longer than the suffix, so "ab" does not count as ending with "ab".
    return n > m && memcmp(s + n - m, suffix, m) == 0;
}

int string_equals(const char *text, const char *s, int length)
{
    if (!text || !s || length < 0)
        return 0;
    // text is a counted run of length bytes and needs no terminator. Looking one byte further into
    // s exposes a longer string: "abc" with length 3 against "abcd" measures 4 and fails.
    return strnlen(s, (size_t)length + 1) == (size_t)length && memcmp(text, s, (size_t)length) == 0;
}

int string_compare(const char *one, const char *other)
{
    // Returns 1 for equal strings, the reverse of strcmp. Null equals nothing, not even another
    // null.
    if (!one || !other)
        return 0;
    return strcmp(one, other) == 0;
}

// ---- safe file replacement ----------------------------------------------

// The new contents go to a fresh file beside the target, reach the disk,
// and replace the target with one rename: at every moment the name holds
// either the complete old file or the complete new one, also after a crash.
// The file is created anew (never opened through whatever a stale name
// points to) with mode 0600.
int xsave(const char *path, const char *bytes, int len)
{
    // No bytes with len 0 is a valid save and produces an empty file.
    if (!path || !*path || len < 0 || (!bytes && len > 0))
        return -1;
    std::string target = path;
    // Being in the same directory puts it on the same file system, which rename requires.
    std::string fresh = target + ".new";
    std::string old = target + ".old";

    // Clears a leftover from an interrupted save. If the name cannot be freed, the O_EXCL open
    // below would fail anyway.
    if (unlink(fresh.c_str()) < 0 && errno != ENOENT)
        return -1;
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // The contents must be on disk before the rename; otherwise a crash could leave the target
    // name on an incomplete file.
    bool ok = write_all(fd, bytes, (size_t)len) && fsync(fd) == 0;
    // Runs after a failed write too, so the descriptor is not leaked; an error reported only at
    // close also fails the save.
    if (close(fd) != 0)
        ok = false;
    // Up to this rename the target has not been touched, so on each failure path the old file
    // stays in place.
    if (!ok || rename(fresh.c_str(), target.c_str()) != 0) {
        remove_file(fresh);
        return -1;
    }
    sync_directory_of(target);
    // the ".old" name beside the target belongs to the save: a successful
    // save leaves no file there
    remove_file(old);
    return 0;
}

} // extern "C"
