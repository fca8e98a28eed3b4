/*
 * Builds UCP frames for a test's peer and reads them back from a socket. The two field helpers
 * return lists meant for ucp_frame, which adds the header, length and checksum. The reader does
 * the reverse and reports a wrong length or checksum through flags in the frame, so its return
 * value tells only whether a whole frame arrived.
 */
#include "ucpwire.h"

#include "hexbytes.h"

#include <cstdio>
#include <poll.h>
#include <sys/socket.h>

namespace zorvtest {

std::string ucp_frame(int trn, char o_r, int ot, const std::vector<std::string> &fields)
{
    std::string data;
    for (const std::string &f : fields)
        data += f + "/";
    char head[32];
    // The length leaves out STX and ETX: 14 header characters plus 2 checksum digits make the 16.
    // Fields "a" and "" give the data "a//", hence 3 + 16 = 19, written 00019.
    snprintf(head, sizeof head, "%02d/%05d/%c/%02d/", trn, (int)data.size() + 16, o_r, ot);
    std::string body = head + data;
    return "\x02" + body + byte_sum_hex(body) + "\x03";
}

std::vector<std::string> ucp_login_fields(const std::string &oadc, const std::string &password)
{
    return {oadc, "6", "5", "1", hex_upper(password), "", "0100", "", "", "", "", ""};
}

std::vector<std::string> ucp_text_fields(const std::string &adc, const std::string &oadc,
                                         const std::string &text)
{
    std::vector<std::string> f(33);
    f[0] = adc;
    f[1] = oadc;
    // one char, not a literal: gcc 12 reports a false overlap (-Wrestrict)
    // when a short literal is assigned at -O2
    f[18].assign(1, '3');
    f[20] = hex_upper(text);
    return f;
}

bool read_ucp_frame(int fd, UcpFrame *f, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    std::string raw;
    bool started = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        // Checked before poll because a negative timeout would make it wait without end. The limit
        // covers the whole frame, not each octet.
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, (int)std::min<long long>(left, 50)) <= 0)
            continue;
        // one octet at a time: the next frame stays in the stream
        char ch;
        ssize_t got = recv(fd, &ch, 1, 0);
        if (got <= 0)
            return false;
        if (!started) {
            if (ch == '\x02') {
                started = true;
                raw = ch;
            }
            continue;
        }
        raw += ch;
        if (ch == '\x03')
            break;
    }
    *f = UcpFrame{};
    f->raw = raw;
    // STX, body, checksum (2), ETX
    if (raw.size() < 1 + 14 + 3)
        return true;
    std::string body = raw.substr(1, raw.size() - 4);
    f->checksum = raw.substr(raw.size() - 3, 2);
    f->checksum_ok = f->checksum == byte_sum_hex(body);
    int trn = -1, len = -1, ot = -1;
    char o_r = 0;
    if (sscanf(body.c_str(), "%2d/%5d/%c/%2d/", &trn, &len, &o_r, &ot) == 4) {
        f->trn = trn;
        f->len = len;
        f->o_r = o_r;
        f->ot = ot;
    }
    // Mirrors ucp_frame: the 19 of the example above belongs to 21 raw bytes.
    f->len_ok = len == (int)raw.size() - 2;
    std::string data = body.substr(14);
    size_t at = 0;
    // A slash ends a field rather than separating two, so "a//" gives "a" and "" with no third
    // field after the last slash.
    while (at < data.size()) {
        size_t slash = data.find('/', at);
        if (slash == std::string::npos)
            slash = data.size();
        f->fields.push_back(data.substr(at, slash - at));
        at = slash + 1;
    }
    return true;
}

} // namespace zorvtest
