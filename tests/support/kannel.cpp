/*
 * Runs two Kannel processes from one configuration file and gathers what they deliver.
 * start_bearerbox starts the HTTP sink, writes the file and launches the first process;
 * start_smsbox launches the second from the same file, so it has to come later. Outgoing texts
 * enter through sendsms(), while received ones arrive as request targets in the sink, where mo()
 * takes them apart with parse_query and to_utf8.
 */
#include "kannel.h"

#include <chrono>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "loopbackclient.h"

namespace zorvtest {

namespace {

const std::string kBearerbox = "/usr/sbin/bearerbox";
const std::string kSmsbox = "/usr/sbin/smsbox";

int hexdigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A '%' without two hex digits after it is kept, so "5%" stays "5%". Zero bytes survive, which
// UTF-16BE needs: "%00A" gives the bytes 00 41.
std::string percent_decode(const std::string &s)
{
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') {
            o += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexdigit(s[i + 1]) >= 0 &&
                   hexdigit(s[i + 2]) >= 0) {
            o += (char)(hexdigit(s[i + 1]) * 16 + hexdigit(s[i + 2]));
            i += 2;
        } else {
            o += s[i];
        }
    }
    return o;
}

// The code point's range sets the length: U+00E9 gives C3 A9 (0xE9 >> 6 is 3, 0xE9 & 0x3F is
// 0x29), U+20AC gives E2 82 AC.
void put_utf8(std::string &o, unsigned cp)
{
    if (cp < 0x80) {
        o += (char)cp;
    } else if (cp < 0x800) {
        o += (char)(0xC0 | (cp >> 6));
        o += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        o += (char)(0xE0 | (cp >> 12));
        o += (char)(0x80 | ((cp >> 6) & 0x3F));
        o += (char)(0x80 | (cp & 0x3F));
    } else {
        o += (char)(0xF0 | (cp >> 18));
        o += (char)(0x80 | ((cp >> 12) & 0x3F));
        o += (char)(0x80 | ((cp >> 6) & 0x3F));
        o += (char)(0x80 | (cp & 0x3F));
    }
}

// Kannel hands UCS-2 texts on as UTF-16BE, 8-bit ones as their bytes and
// the rest in the charset it names (UTF-8 here)
std::string to_utf8(const std::string &bytes, const std::string &charset)
{
    if (charset == "UTF-16BE")
        return utf16be_to_utf8(bytes);
    // An ISO-8859-1 byte has the value of its code point, so 0xE9 can go to put_utf8 unchanged.
    if (charset == "ISO-8859-1" || charset == "WINDOWS-1252") {
        std::string o;
        for (unsigned char c : bytes)
            put_utf8(o, c);
        return o;
    }
    return bytes;
}

} // namespace

// Pairs are split before values are decoded, so an encoded '&' or '=' stays part of its value.
// Names are not decoded, a pair without '=' is skipped, and the last of several equal names wins.
std::map<std::string, std::string> parse_query(const std::string &target)
{
    std::map<std::string, std::string> out;
    size_t q = target.find('?');
    if (q == std::string::npos)
        return out;
    std::string rest = target.substr(q + 1);
    size_t s = 0;
    while (s <= rest.size()) {
        size_t amp = rest.find('&', s);
        std::string pair = rest.substr(s, amp == std::string::npos ? std::string::npos : amp - s);
        size_t eq = pair.find('=');
        if (eq != std::string::npos)
            out[pair.substr(0, eq)] = percent_decode(pair.substr(eq + 1));
        if (amp == std::string::npos)
            break;
        s = amp + 1;
    }
    return out;
}

std::string utf16be(const std::string &utf8)
{
    std::string out;
    auto put = [&](unsigned u) {
        out += (char)(u >> 8);
        out += (char)(u & 0xFF);
    };
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The lead byte keeps 5, 4 or 3 bits for n = 2, 3 or 4. For E2 82 AC, cp goes from 2 to
        // 0x82 to 0x20AC.
        unsigned cp = n == 1 ? c : c & (0x3F >> (n - 1));
        for (int k = 1; k < n && i + (size_t)k < utf8.size(); k++)
            cp = (cp << 6) | ((unsigned char)utf8[i + (size_t)k] & 0x3F);
        i += (size_t)n;
        // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D and lower ten bits 0x200 give D83D
        // DE00.
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

// Steps by whole 16-bit units, so an odd last byte is dropped. D83D DE00 gives 0x10000 + 0xF400 +
// 0x200 = 0x1F600.
std::string utf16be_to_utf8(const std::string &b)
{
    std::string out;
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        unsigned u = ((unsigned char)b[i] << 8) | (unsigned char)b[i + 1];
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
            unsigned l = ((unsigned char)b[i + 2] << 8) | (unsigned char)b[i + 3];
            u = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
            i += 2;
        }
        put_utf8(out, u);
    }
    return out;
}

const std::vector<InteropText> &interop_texts()
{
    static const std::vector<InteropText> texts = [] {
        std::string long_text;
        // The running number makes the pieces differ, so a lost or repeated one shows. All is
        // ASCII, hence 400 bytes are 400 characters.
        for (int i = 0; long_text.size() < 400; i++)
            long_text += "Part of a long text, line " + std::to_string(i) + ". ";
        long_text.resize(400);
        return std::vector<InteropText>{
            {"latin letters", "@\u00a3$\u00a5\u00e8\u00e9", false},
            {"extension", "\u20ac [ ] ~ ^ { } \\ |", false},
            {"underscore", "_", false},
            {"national and Greek",
             "\u00a4\u00a7\u00a1\u00bf\u0394\u03a6\u0393\u039b\u03a9\u03a0\u03a8\u03a3\u0398\u039e",
             false},
            {"GSM with extension characters", "Gr\u00fc\u00dfe \u20ac5 [x] {y} ~^|\\", false},
            {"UCS-2 with emoji", "\u041f\u0440\u0438\u0432\u0435\u0442 \U0001F600!", true},
            {"400 characters", long_text, false},
        };
    }();
    return texts;
}

void interop_cell(const std::string &where, const std::string &what)
{
    std::string shown;
    // Each run between separators is shortened by itself, and only above 70 bytes: one of 400
    // shows its first 30 bytes, its size and its last 20.
    for (size_t i = 0; i < what.size();) {
        size_t end = what.find_first_of(";+", i);
        std::string piece = what.substr(i, end == std::string::npos ? end : end - i);
        if (piece.size() > 70)
            piece = piece.substr(0, 30) + "... (" + std::to_string(piece.size()) + " bytes) ..." +
                    piece.substr(piece.size() - 20);
        shown += piece;
        if (end == std::string::npos)
            break;
        shown += what[end];
        i = end + 1;
    }
    std::cout << "[interop] " << where << ": " << shown << std::endl;
}

// tmp is kept by reference and must outlive the object.
Kannel::Kannel(const TempDir &tmp, Ports &ports)
    : tmp_(tmp), admin_(ports.next()), box_(ports.next()), sendsms_(ports.next())
{
}

Kannel::~Kannel()
{
    stop();
}

bool Kannel::installed()
{
    return access(kBearerbox.c_str(), X_OK) == 0 && access(kSmsbox.c_str(), X_OK) == 0;
}

bool Kannel::start_bearerbox(const std::string &smsc_groups, const std::string &sendsms_extra,
                             const std::string &mo_path)
{
    if (!sink_.start())
        return false;
    // Blank lines separate the groups. The "\n" after sendsms_extra is the one that closes the
    // sendsms-user group, so a non-empty sendsms_extra must end in a line feed of its own, or the
    // sms-service lines would run into that group.
    std::string conf =
        "group = core\nadmin-port = " + std::to_string(admin_) +
        "\nadmin-password = adm\nsmsbox-port = " + std::to_string(box_) + "\nlog-file = \"" +
        tmp_.file("bearerbox.log") + "\"\nlog-level = 0\nstore-type = spool\nstore-location = \"" +
        tmp_.file("store") + "\"\n\ngroup = smsbox\nbearerbox-host = 127.0.0.1\nsendsms-port = " +
        std::to_string(sendsms_) + "\nlog-file = \"" + tmp_.file("smsbox.log") +
        "\"\nlog-level = 0\n\ngroup = sendsms-user\nusername = tester\npassword = tpw\n" +
        sendsms_extra + "\n" +
        "group = sms-service\nkeyword = default\ncatch-all = yes\nmax-messages = 0\nget-url = \"" +
        sink_.url(mo_path) + "\"\n\n" + smsc_groups;
    // mkdir fails when the directory exists, so a second call with the same temporary directory
    // returns false.
    if (mkdir(tmp_.file("store").c_str(), 0700) != 0 ||
        !write_file(tmp_.file("kannel.conf"), conf))
        return false;
    return bearerbox_.start({kBearerbox, tmp_.file("kannel.conf")}, tmp_.file("bb"));
}

bool Kannel::start_smsbox()
{
    if (!smsbox_.start({kSmsbox, tmp_.file("kannel.conf")}, tmp_.file("sb")))
        return false;
    // smsbox serves sendsms before it has reached bearerbox, and a request
    // taken then makes it abort
    return eventually([&] {
        // A dead smsbox ends the wait early; the check of running() after it then turns that into
        // false.
        return smsbox_log().find("Connected to bearerbox") != std::string::npos ||
               !smsbox_.running();
    }, std::chrono::seconds(30)) && smsbox_.running();
}

// The query goes into the URL as given, so its values must be percent-encoded already. Each try
// replaces the answer, and the last one is returned even if it is a refusal or empty, so callers
// have to look for the 202 themselves.
std::string Kannel::sendsms(const std::string &query)
{
    std::string answer;
    eventually([&] {
        answer = http_get(sendsms_, "/cgi-bin/sendsms?username=tester&password=tpw&" + query);
        return answer.find(" 202 ") != std::string::npos || !smsbox_.running();
    }, std::chrono::seconds(30));
    return answer;
}

std::vector<KannelMo> Kannel::mo() const
{
    std::vector<KannelMo> out;
    for (const HttpRequest &r : sink_.requests()) {
        if (r.target.rfind("/mo?", 0) != 0)
            continue;
        auto q = parse_query(r.target);
        KannelMo m;
        // Without a coding parameter, as with the default mo_path, coding is -1; without a
        // charset, to_utf8 leaves the bytes as they are.
        m.coding = q.count("coding") ? atoi(q["coding"].c_str()) : -1;
        m.text = to_utf8(q["text"], q["charset"]);
        m.from = q["from"];
        m.to = q["to"];
        m.udh = q["udh"];
        out.push_back(m);
    }
    return out;
}

std::string Kannel::mo_text_to(const std::string &to) const
{
    for (const KannelMo &m : mo())
        if (m.to == to)
            return m.text;
    return "(none)";
}

std::string Kannel::targets() const
{
    std::string t;
    for (const HttpRequest &r : sink_.requests())
        t += r.target + "\n";
    return t;
}

std::string Kannel::bearerbox_log() const
{
    return read_file(tmp_.file("bearerbox.log"));
}

std::string Kannel::smsbox_log() const
{
    return read_file(tmp_.file("smsbox.log"));
}

// smsbox goes first, as it is the one connected to bearerbox. The destructor calls this too, so it
// may run twice or before anything was started.
void Kannel::stop()
{
    smsbox_.stop();
    bearerbox_.stop();
}

} // namespace zorvtest
