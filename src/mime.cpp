/*
 * Turns MIME text into a tree of parts plus one collected text body, and writes such a tree back
 * as MIME. Reading starts in mime_parse, whose recursive parse_part reads one header block per
 * call and then opens a multipart or decodes a leaf; the End value it returns tells the caller
 * where the position now stands. Text leaves go through mime_append_converted to reach the
 * character code chosen by the flags. Writing starts in mime_encodepart, where encode and
 * encode_children call each other and share the level and output buffers in mimeinfo_t.
 */
#include "mime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "log.h"
#include "memory.h"
#include "pbuf.h"
#include "qap.h"
#include "rfc822.h"
#include "string.h"
#include "vbuf.h"

namespace {

// Switched on for good once a parse runs while the general level is DEBUG2.
std::atomic<bool> trace{false};

// The index in this table is the HEADER_ constant of the field, so both orders must agree. The
// order also decides ties in find_label, which takes the first label that fits.
const char *const labels[MIME_NHEADERS] = {
    "mime-version", "content-type", "content-transfer-encoding", "x-priority", "from",
    "to",           "subject",      "content-disposition",       "content-id", "message-id",
    "references",
};

const char OPTION_PREFIX[] = "X-ZORV-Option-";

using Params = std::vector<std::pair<std::string, std::string>>;

// One header field. The params are filled just for fields with a label; the others keep their text
// in value alone.
struct Field {
    std::string key;
    std::string value;
    int label = -1;
    Params params; // the main value first, under an empty name
};

struct Block {
    std::vector<Field> fields;
    // Points into fields, so it is filled once the vector has stopped growing, and a copied Block
    // would still point into the first one.
    const Field *known[MIME_NHEADERS] = {};

    // the main value of the first field with the label, "" when none
    std::string main(int label) const
    {
        const Field *f = known[label];
        return f && !f->params.empty() ? f->params[0].second : std::string();
    }

    // a parameter of the first field with the label
    bool param(int label, const char *name, std::string &out) const
    {
        const Field *f = known[label];
        if (!f)
            return false;
        // Starts at 1 because entry 0 is the main value with its empty name.
        for (size_t i = 1; i < f->params.size(); i++) {
            if (strcasecmp(f->params[i].first.c_str(), name) == 0) {
                out = f->params[i].second;
                return true;
            }
        }
        return false;
    }
};

// What parse_part met at the end of a part. Next and Closed refer to the multipart around the part
// just read, not to the part itself, so a nested multipart first consumes its own Closed and then
// reports what the text around it holds.
enum class End {
    Next,   // the enclosing multipart's delimiter was read; a sibling follows
    Closed, // the enclosing multipart's closing delimiter was read
    Eot,    // the text ended
    Fail,
};

// State shared by the whole recursion. The text is borrowed from the caller of mime_parse, and
// email_rest stays npos unless the mail is parsed with MIMEFLAG_EMAIL.
struct Parser {
    mimemail_t *mail;
    const char *msg;
    size_t len;
    size_t email_rest = std::string::npos;
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Compares over the length of the given name without regard to case, so a shortened name also
// fits: "Content" gives content-type, the first label that begins with it. A name longer than the
// label never fits.
int find_label(const std::string &name)
{
    if (name.empty())
        return -1;
    for (int i = 0; i < MIME_NHEADERS; i++) {
        if (name.size() <= strlen(labels[i]) && strncasecmp(labels[i], name.c_str(), name.size()) == 0)
            return i;
    }
    return -1;
}

void trim_trailing(std::string &s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
}

std::string unquote(const std::string &s)
{
    std::string out;
    for (char c : s)
        if (c != '"')
            out += c;
    return out;
}

// Main value up to the first ';', then name=value parameters. Quotes are
// dropped but do not protect a ';'; a parameter without '=' is dropped.
Params split_params(const std::string &value)
{
    // As an example, text/plain; charset="utf-8"; name=a.txt becomes ("", text/plain), (charset,
    // utf-8) and (name, a.txt). The main value is present even when empty, which lets Block read
    // params[0].
    Params out;
    size_t semi = value.find(';');
    std::string main = unquote(value.substr(0, semi));
    trim_trailing(main);
    out.emplace_back("", main);
    while (semi != std::string::npos) {
        size_t start = semi + 1;
        // Folded headers keep their line feed, so a parameter on a continuation line begins with a
        // line feed and blanks. Left in place, they would become part of its name and the lookup
        // in Block::param would miss it.
        while (start < value.size() && (is_blank(value[start]) || value[start] == '\n'))
            start++;
        semi = value.find(';', start);
        std::string seg = value.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        size_t eq = seg.find('=');
        if (eq == std::string::npos)
            continue;
        std::string name = seg.substr(0, eq);
        trim_trailing(name);
        std::string v = unquote(seg.substr(eq + 1));
        size_t lead = 0;
        while (lead < v.size() && is_blank(v[lead]))
            lead++;
        v.erase(0, lead);
        trim_trailing(v);
        out.emplace_back(name, v);
    }
    return out;
}

bool starts_with_nocase(const std::string &s, const char *prefix)
{
    size_t n = strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// "X-ZORV-Option-" fields set options; system keys other than ROUTE and
// MSGTYPE, the addresses and the origin are not taken from a mail.
void apply_option(mimemail_t *mail, const Field &f)
{
    // The caller has checked the prefix, so cutting its length without the terminating NUL leaves
    // the option name. Header blocks of nested parts come here too, and their options land in the
    // same mail.
    std::string kw = f.key.substr(sizeof OPTION_PREFIX - 1);
    if (kw.empty())
        return;
    int key;
    qap_kwh_t *kwh = qap_getkwh(kw.c_str());
    if (kwh) {
        key = kwh->key;
        if (qap_issystemkwh(kwh) && key != QAP_OPTION_ROUTE && key != QAP_OPTION_MSGTYPE)
            return;
    } else {
        key = qap_getkey(kw.c_str());
    }
    if (key <= 0 || key == QAP_OPTION_SOURCEADDR || key == QAP_OPTION_DESTADDR ||
        key == QAP_OPTION_ORIGIN)
        return;
    qap_option_replace(&mail->oh, key, f.value.c_str());
}

// One header block from pos up to its empty line. Folded lines keep their
// line feed and leading white space; CR characters are dropped; the block
// ends at the empty line, a NUL or the end of the text. hdr_end receives
// the start of the empty line. False when the block goes beyond the
// bounds.
bool parse_header_block(Parser &p, size_t pos, size_t &hdr_end, Block &block)
{
    const char *m = p.msg;
    size_t i = pos;
    int count = 0;
    for (;;) {
        // The text may end without an empty line; the fields read up to there still count and the
        // body is then empty.
        if (i >= p.len || m[i] == '\0') {
            hdr_end = i;
            break;
        }
        size_t line_start = i;
        std::string line;
        bool at_eol = false;
        for (;;) {
            while (i < p.len && m[i] != '\0' && m[i] != '\n') {
                if (m[i] != '\r')
                    line += m[i];
                i++;
                // Checked per character and on the unfolded line, so many short continuation lines
                // cannot add up to more than the limit.
                if (line.size() > RFC822_MAX_LINE) {
                    xlog(XLOG_WARNING, "%s: header line longer than %d bytes, mail refused\n",
                         "mime_parseheader", RFC822_MAX_LINE);
                    return false;
                }
            }
            at_eol = i < p.len && m[i] == '\n';
            // An empty line never takes a continuation: a body that starts with a blank would
            // otherwise be read as part of the header.
            if (!at_eol || line.empty())
                break;
            // a line that ends in LF and is followed by a blank goes on
            if (i + 1 < p.len && is_blank(m[i + 1])) {
                line += '\n';
                i++;
                continue;
            }
            break;
        }
        if (line.empty()) {
            // The position is the start of the empty line, not the text after it, because its CR
            // LF may also be the beginning of a delimiter when the part has no body.
            hdr_end = line_start;
            break;
        }
        if (at_eol)
            i++;
        // Counts each unfolded line, including those without a colon that are dropped just below.
        if (++count > RFC822_MAX_FIELDS) {
            xlog(XLOG_WARNING, "%s: more than %d header lines, mail refused\n", "mime_parseheader",
                 RFC822_MAX_FIELDS);
            return false;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        Field f;
        f.key = line.substr(0, colon);
        size_t v = colon + 1;
        while (v < line.size() && (is_blank(line[v]) || line[v] == '\n'))
            v++;
        f.value = line.substr(v);
        f.label = find_label(f.key);
        if (f.label >= 0)
            f.params = split_params(f.value);
        block.fields.push_back(std::move(f));
    }
    // A second pass is needed because known holds addresses of elements: push_back may move the
    // fields, so no address is taken before the last one is in. The first field with a label wins,
    // and later ones stay in the list without being consulted.
    for (const Field &f : block.fields) {
        if (f.label >= 0 && !block.known[f.label])
            block.known[f.label] = &f;
        else if (f.label < 0 && starts_with_nocase(f.key, OPTION_PREFIX))
            apply_option(p.mail, f);
    }
    return true;
}

// Copies the fields into a new list that releases them with itself. The caller owns the list;
// mimepart_create empties it by taking the fields over, while apply_top hands it to the mail as a
// whole.
pbuf_t *field_list(const Block &block)
{
    pbuf_t *list = pbuf_create(4, 8, rfc822_headerfield_free);
    for (const Field &f : block.fields)
        pbuf_append(list, rfc822_headerfield_create(f.key.c_str(), f.value.c_str()));
    return list;
}

// Carries the fields of the outermost header block over to the mail. Fields that are absent leave
// the mail as mimemail_create made it.
void apply_top(Parser &p, const Block &block)
{
    mimemail_t *mail = p.mail;
    if (block.known[HEADER_FROM]) {
        zorv_free(mail->from);
        mail->from = xstrdup(block.main(HEADER_FROM).c_str());
    }
    if (block.known[HEADER_TO]) {
        zorv_free(mail->to);
        mail->to = xstrdup(block.main(HEADER_TO).c_str());
    }
    if (block.known[HEADER_XPRIORITY]) {
        std::string prio = block.main(HEADER_XPRIORITY);
        char *end = nullptr;
        long n = strtol(prio.c_str(), &end, 10);
        // The end pointer tells a number from text without digits. "1 (Highest)" parses as 1 and
        // gives priority, "High" fits by name, and "3" or "10" gives none.
        mail->priority = strcasecmp(prio.c_str(), "high") == 0 || (end != prio.c_str() && n == 1);
    }
    if (block.known[HEADER_SUBJECT])
        mime_decodeheader(block.main(HEADER_SUBJECT).c_str(), &mail->subject);
    if (block.known[HEADER_MESSAGEID]) {
        std::string id = block.main(HEADER_MESSAGEID);
        xlog(XLOG_DEBUG2, "%s: got message-id `%s'\n", "mime_parsepart", id.c_str());
        qap_option_add(&mail->oh, QAP_OPTION_MESSAGEID, id.c_str());
    }
    if (block.known[HEADER_REFERENCES]) {
        std::string refs = block.main(HEADER_REFERENCES);
        xlog(XLOG_DEBUG2, "%s: got references `%s'\n", "mime_parsepart", refs.c_str());
        qap_option_add(&mail->oh, QAP_OPTION_REFERENCES, refs.c_str());
    }
    pbuf_free(mail->headers);
    mail->headers = field_list(block);
}

bool is_multipart(const std::string &type)
{
    return starts_with_nocase(type, "multipart/") ||
           strcasecmp(type.c_str(), "application/vnd.wap.multipart.mixed") == 0 ||
           strcasecmp(type.c_str(), "application/vnd.wap.multipart.related") == 0;
}

// Position of the next delimiter (CR LF and the boundary) from pos.
size_t find_delimiter(const Parser &p, size_t pos, const std::string &boundary)
{
    // The boundary passed around here already starts with its two hyphens, so the search text for
    // boundary b is CR LF and "--b". A delimiter after a bare LF is not found.
    std::string d = "\r\n" + boundary;
    if (pos >= p.len)
        return std::string::npos;
    // Searches by length rather than as a string, since a binary body may contain NUL bytes before
    // the delimiter.
    const void *hit = memmem(p.msg + pos, p.len - pos, d.data(), d.size());
    return hit ? static_cast<size_t>(static_cast<const char *>(hit) - p.msg) : std::string::npos;
}

size_t line_end(const Parser &p, size_t pos)
{
    while (pos < p.len && p.msg[pos] != '\n')
        pos++;
    return pos;
}

// Reads the delimiter at d. A closing delimiter leaves pos at the line
// break that ends its line (that break may begin the enclosing multipart's
// next delimiter); any other leaves pos at the start of the next line.
End read_delimiter(const Parser &p, size_t d, const std::string &boundary, size_t &pos)
{
    // Here q is the first character after the boundary. With d = 10 and "--b", q is 15: in "--b"
    // CR LF the line feed is at 16 and pos becomes 17. In "--b--" CR LF the line feed is at 18,
    // the CR before it takes e back to 17, and pos stays on that CR.
    size_t q = d + 2 + boundary.size();
    if (q + 2 <= p.len && p.msg[q] == '-' && p.msg[q + 1] == '-') {
        size_t e = line_end(p, q + 2);
        // Stepping back onto the CR matters because find_delimiter looks for CR LF: from the LF
        // on, an enclosing delimiter on the very next line would be missed.
        if (e > q + 2 && p.msg[e - 1] == '\r')
            e--;
        pos = e;
        return End::Closed;
    }
    size_t e = line_end(p, q);
    pos = e < p.len ? e + 1 : p.len;
    return End::Next;
}

// The rest of an enclosing multipart's part after a nested multipart ended:
// skipped up to the enclosing boundary's next delimiter.
End to_next_delimiter(const Parser &p, size_t from, const std::string &boundary, size_t &pos)
{
    size_t d = find_delimiter(p, from, boundary);
    // With no further enclosing delimiter the text is used up, and the callers above end with Eot
    // as well, keeping the parts read so far.
    if (d == std::string::npos) {
        pos = p.len;
        return End::Eot;
    }
    return read_delimiter(p, d, boundary, pos);
}

// Undoes the transfer encoding into a new buffer owned by the caller. The two decoders take no
// length, so the raw text is first copied into a terminated string; any other encoding name, or
// none, copies the bytes unchanged.
vbuf_t *decode_body(const char *raw, size_t n, const std::string &cte)
{
    vbuf_t *body = vbuf_create(1024, 0);
    if (strcasecmp(cte.c_str(), "quoted-printable") == 0 || strcasecmp(cte.c_str(), "base64") == 0) {
        std::string text(raw, n);
        if (strcasecmp(cte.c_str(), "base64") == 0)
            xsfrom64(text.c_str(), body);
        else
            xfromqp(text.c_str(), body, 0);
    } else {
        vbuf_append2(body, raw, static_cast<int>(n));
    }
    return body;
}

// Maps "" to null so that an absent value stays absent in mimepart_create. The result points into
// the string and lives no longer than it does.
const char *nonempty(const std::string &s)
{
    return s.empty() ? nullptr : s.c_str();
}

// Reads the part at pos and appends it to list. The outer argument is the delimiter of the
// enclosing multipart, hyphens included, or null for the outermost part. On Next, pos is at the
// header of the following sibling; on Closed, at the line break after the closing delimiter; after
// Eot the callers read no further; on Fail the whole mail is given up.
End parse_part(Parser &p, size_t &pos, int depth, pbuf_t *list, const std::string *outer, bool top)
{
    mimemail_t *mail = p.mail;
    // Nothing to read is not a failure: an empty text gives a mail without parts.
    if (pos >= p.len || p.msg[pos] == '\0')
        return End::Eot;
    Block block;
    size_t hdr_end = pos;
    if (!parse_header_block(p, pos, hdr_end, block))
        return End::Fail;
    if (top) {
        apply_top(p, block);
        // For an e-mail just the outer header is interpreted. The position of the rest is noted,
        // and mime_parse appends it undecoded to the body, so no part tree is built.
        if (mail->mimeflags & MIMEFLAG_EMAIL) {
            p.email_rest = hdr_end;
            pos = p.len;
            return End::Eot;
        }
    }

    std::string type = block.main(HEADER_CONTENTTYPE);
    // Covers both a missing Content-Type and one without a main value.
    if (type.empty())
        type = "text/plain";
    std::string id = block.main(HEADER_CONTENTID);
    std::string name, start, rtype, boundary, charset;
    // The name parameter of Content-Type comes first; the filename of Content-Disposition is
    // looked up just when it is missing.
    if (!block.param(HEADER_CONTENTTYPE, "name", name))
        block.param(HEADER_CONTENTDISPOSITION, "filename", name);

    if (is_multipart(type)) {
        // The outermost part has depth 0, so multiparts may stand at depths 0 to MIME_MAX_DEPTH -
        // 1, with leaves one deeper. This bounds the recursion by a constant instead of by the
        // text.
        if (depth >= MIME_MAX_DEPTH) {
            xlog(XLOG_WARNING, "%s: multiparts nested deeper than %d, mail refused\n",
                 "mime_parsepart", MIME_MAX_DEPTH);
            return End::Fail;
        }
        bool have_boundary = block.param(HEADER_CONTENTTYPE, "boundary", boundary) && !boundary.empty();
        if (have_boundary && boundary.size() > MIME_MAX_BOUNDARY) {
            xlog(XLOG_WARNING, "%s: boundary longer than %d characters, mail refused\n",
                 "mime_parsepart", MIME_MAX_BOUNDARY);
            return End::Fail;
        }
        block.param(HEADER_CONTENTTYPE, "start", start);
        block.param(HEADER_CONTENTTYPE, "type", rtype);
        pbuf_t *headers = field_list(block);
        mimepart_t *node = mimepart_create(type.c_str(), nonempty(id), nonempty(name), nonempty(start),
                                           nonempty(rtype), nullptr, headers);
        pbuf_free(headers);
        // A parts list, even an empty one, is what marks a part as a multipart for encode,
        // all_parts and count_leafs; a leaf leaves it null.
        node->parts = pbuf_create(16, 16, mimemail_freepart);
        // The node joins the list before its children are read, so that on a failure further down
        // mimemail_free reaches everything built so far.
        pbuf_append(list, node);

        size_t cur = hdr_end;
        if (have_boundary) {
            std::string delim = "--" + boundary;
            // Text between the header and the first delimiter is skipped. The search begins at the
            // empty line, whose CR LF may itself open that delimiter.
            size_t d = find_delimiter(p, hdr_end, delim);
            if (d != std::string::npos) {
                // The delimiter begins with CR LF, so the search for the end of its line starts
                // two characters on; from d it would stop at that first line feed and leave cur on
                // the delimiter itself.
                size_t e = line_end(p, d + 2);
                cur = e < p.len ? e + 1 : p.len;
                End r;
                // Each call moves cur past one child. Next means a sibling starts there, and
                // Closed ends the loop with cur right behind this multipart's closing delimiter,
                // from where the enclosing one is searched.
                do {
                    r = parse_part(p, cur, depth + 1, node->parts, &delim, false);
                } while (r == End::Next);
                if (r == End::Fail)
                    return End::Fail;
                if (r == End::Eot) {
                    pos = p.len;
                    return End::Eot;
                }
            }
        }
        // Whatever follows the outermost multipart's closing delimiter is ignored.
        if (!outer) {
            pos = p.len;
            return End::Eot;
        }
        return to_next_delimiter(p, cur, *outer, pos);
    }

    // a leaf: its body runs to the enclosing boundary's next delimiter
    size_t body_start = hdr_end;
    // Skips one line break, CR LF or a bare LF, which is the empty line itself. Further empty
    // lines belong to the body.
    if (body_start < p.len && p.msg[body_start] == '\r')
        body_start++;
    if (body_start < p.len && p.msg[body_start] == '\n')
        body_start++;
    size_t body_end = p.len;
    End result = End::Eot;
    // Holds when no delimiter follows: a cut-off mail still yields this leaf, with the body
    // running to the end of the text.
    pos = p.len;
    if (outer) {
        size_t d = find_delimiter(p, hdr_end, *outer);
        if (d != std::string::npos) {
            body_end = d;
            result = read_delimiter(p, d, *outer, pos);
        }
    }
    // When the delimiter follows the header at once, the empty line is also its CR LF. With
    // hdr_end = 40 the delimiter is found at 40 while the body starts at 42, and the unsigned
    // difference would wrap to a huge length.
    if (body_end < body_start)
        body_end = body_start;
    vbuf_t *body = decode_body(p.msg + body_start, body_end - body_start,
                               block.main(HEADER_CONTENTTRANSFERENCODING));
    pbuf_t *headers = field_list(block);
    mimepart_t *part = mimepart_create(type.c_str(), nonempty(id), nonempty(name), nullptr, nullptr,
                                       body, headers);
    pbuf_free(headers);
    // Appended before the conversion below, which may fail; the part, and the body it took over,
    // are then released with the mail.
    pbuf_append(list, part);
    bool have_charset = block.param(HEADER_CONTENTTYPE, "charset", charset);
    if (have_charset && strcasecmp(charset.c_str(), "utf-8") == 0)
        part->charset = CHARCODE_UTF8;
    // These two types are what feeds mail->body, in the order the leaves are read. Other leaves
    // can be reached through the part tree alone. Text in a charset that cannot be converted makes
    // the whole mail fail.
    if (strcasecmp(type.c_str(), "text/plain") == 0) {
        if (mime_append_converted(mail->body, mail, body->ptr, static_cast<int>(body->len),
                                  have_charset ? charset.c_str() : nullptr, &part->charset) < 0)
            return End::Fail;
    } else if (strcasecmp(type.c_str(), "application/octet-stream") == 0) {
        vbuf_appendstripcr2(mail->body, body->ptr, static_cast<int>(body->len));
        part->charset = CHARCODE_8BIT;
    }
    // The last leaf with a nonzero code decides the code of the mail.
    if (part->charset)
        mail->charset = part->charset;
    if (trace.load(std::memory_order_relaxed))
        xlog(XLOG_DEBUG2, "%s: leaf %s, %d bytes, charset %d\n", "mime_parsepart", type.c_str(),
             static_cast<int>(body->len), part->charset);
    return result;
}

enum class Family { None, Latin1, SevenBit, Utf8, Ucs2, EightBit, Gsm, Unknown };

// Groups charset names by the conversion they need, without regard to case. The exact names come
// before the prefix test, which would otherwise claim iso-8859-1 as SevenBit; iso-8859-2 and
// windows-1252 do end there. Latin1 and SevenBit part ways just when the target is GSM.
Family family_of(const char *charset)
{
    if (!charset || !*charset)
        return Family::None;
    for (const char *n : {"iso-8859-1", "iso-8859-4", "iso-8859-15", "latin1", "latin-1"})
        if (strcasecmp(charset, n) == 0)
            return Family::Latin1;
    if (strncasecmp(charset, "iso-8859-", 9) == 0 || strncasecmp(charset, "windows-12", 10) == 0 ||
        strcasecmp(charset, "us-ascii") == 0)
        return Family::SevenBit;
    if (strcasecmp(charset, "utf-8") == 0 || strcasecmp(charset, "utf8") == 0)
        return Family::Utf8;
    if (strcasecmp(charset, "ucs-2") == 0 || strcasecmp(charset, "ucs2") == 0 ||
        strcasecmp(charset, "ISO-10646-UCS-2") == 0)
        return Family::Ucs2;
    if (strcasecmp(charset, "8bit") == 0)
        return Family::EightBit;
    if (strcasecmp(charset, "ia5") == 0 || strcasecmp(charset, "gsm-7") == 0)
        return Family::Gsm;
    return Family::Unknown;
}

// Reduces the flags to one target. If several are set, GSM goes before Latin-1 and Latin-1 before
// UCS-2.
int target_of(const mimemail_t *mail)
{
    if (mail->mimeflags & MIMEFLAG_GSM)
        return MIMEFLAG_GSM;
    if (mail->mimeflags & MIMEFLAG_LATIN1)
        return MIMEFLAG_LATIN1;
    if (mail->mimeflags & MIMEFLAG_UCS2)
        return MIMEFLAG_UCS2;
    return MIMEFLAG_NOCONVERT;
}

int target_charcode(int target)
{
    switch (target) {
    case MIMEFLAG_GSM:
        return CHARCODE_GSM7;
    case MIMEFLAG_LATIN1:
        return CHARCODE_LATIN1;
    case MIMEFLAG_UCS2:
        return CHARCODE_UCS2;
    default:
        return CHARCODE_UNKNOWN;
    }
}

// Every part of a tree, depth first, a part before its children, without
// recursion.
std::vector<mimepart_t *> all_parts(pbuf_t *parts)
{
    std::vector<mimepart_t *> out;
    std::vector<std::pair<pbuf_t *, int>> stack;
    if (parts)
        stack.emplace_back(parts, 0);
    while (!stack.empty()) {
        auto &top = stack.back();
        if (top.second >= pbuf_size(top.first)) {
            stack.pop_back();
            continue;
        }
        // The index moves on before a child list is pushed. The push below may relocate the stack
        // and leave top dangling, so top is not used after it.
        mimepart_t *part = static_cast<mimepart_t *>(pbuf_getat(top.first, top.second++));
        if (!part)
            continue;
        out.push_back(part);
        if (part->parts)
            stack.emplace_back(part->parts, 0);
    }
    return out;
}

bool ends_with_nocase(const char *s, const char *suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    // The length test comes first, as the pointer would otherwise fall before the start of s. For
    // "a.smil" and ".smil" the comparison begins at 6 - 5 = 1.
    return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

// Counts what a reader would be shown: a leaf is one, and a multipart/alternative with children is
// one, as its children are versions of the same content. A mixed part holding a text, an
// alternative of two and an image gives 3. Names are not looked at.
int count_leafs(pbuf_t *parts, int depth)
{
    int n = 0;
    for (int i = 0; parts && i < pbuf_size(parts); i++) {
        mimepart_t *p = static_cast<mimepart_t *>(pbuf_getat(parts, i));
        if (!p)
            continue;
        if (!p->parts)
            n++;
        else if (p->content_type && strcasecmp(p->content_type, "multipart/alternative") == 0 &&
                 pbuf_size(p->parts) > 0)
            n++;
        else if (depth < 4 * MIME_MAX_DEPTH)
            n += count_leafs(p->parts, depth + 1);
    }
    return n;
}

} // namespace

extern "C" {

// The body, the part list and the embedded subject and options belong to the mail. The part list
// releases its parts through mimemail_freepart, so freeing the mail frees the whole tree.
mimemail_t *mimemail_create(void)
{
    mimemail_t *mail = static_cast<mimemail_t *>(zorv_calloc(1, sizeof(mimemail_t)));
    vbuf_init0(&mail->subject);
    qap_oh_init(&mail->oh, 8);
    mail->body = vbuf_create(1024, 0);
    mail->parts = pbuf_create(16, 16, mimemail_freepart);
    return mail;
}

void mimemail_free(mimemail_t *mail)
{
    if (!mail)
        return;
    zorv_free(mail->from);
    zorv_free(mail->to);
    vbuf_freeptr(&mail->subject);
    qap_oh_destroy(&mail->oh);
    zorv_free(mail->boundary);
    vbuf_destroy(mail->body);
    pbuf_free(mail->parts);
    pbuf_free(mail->headers);
    zorv_free(mail);
}

// Also serves as the release function of the child lists parse_part creates, so releasing a
// multipart recurses through its children.
void mimemail_freepart(void *p)
{
    mimepart_t *part = static_cast<mimepart_t *>(p);
    if (!part)
        return;
    xlog(XLOG_DEBUG2, "%s: Clearing part %s, type %s\n", "mimemail_freepart",
         part->name ? part->name : "noname", part->content_type ? part->content_type : "notype");
    zorv_free(part->content_type);
    zorv_free(part->id);
    zorv_free(part->name);
    zorv_free(part->related_type);
    zorv_free(part->related_start);
    vbuf_destroy(part->body);
    pbuf_free(part->parts);
    pbuf_free(part->headers);
    zorv_free(part);
}

// Copies the strings but takes over the body and the header fields. The caller must not free the
// body afterwards and still owns the headers list itself, which comes back empty.
mimepart_t *mimepart_create(const char *type, const char *id, const char *name, const char *start,
                            const char *starttype, vbuf_t *body, pbuf_t *headers)
{
    mimepart_t *part = static_cast<mimepart_t *>(zorv_calloc(1, sizeof(mimepart_t)));
    part->content_type = type ? xstrdup(type) : nullptr;
    part->id = id ? xstrdup(id) : nullptr;
    part->name = name ? xstrdup(name) : nullptr;
    part->related_start = start ? xstrdup(start) : nullptr;
    part->related_type = starttype ? xstrdup(starttype) : nullptr;
    part->body = body;
    part->headers = pbuf_create(4, 8, rfc822_headerfield_free);
    if (headers) {
        for (int i = 0; i < pbuf_size(headers); i++) {
            void *f = pbuf_getat(headers, i);
            if (f)
                pbuf_append(part->headers, f);
        }
        // the fields now belong to the part: empty the caller's list
        // without releasing them
        pbuf_func_free_t keep = headers->func_free;
        headers->func_free = PBUF_NOFREE;
        pbuf_clear(headers);
        headers->func_free = keep;
    }
    return part;
}

// Codes other than the three named here, CHARCODE_UTF8 among them, select GSM as the target.
int mime_charcode2flag(int charcode)
{
    int flag;
    switch (charcode) {
    case CHARCODE_UNKNOWN:
        flag = MIMEFLAG_NOCONVERT;
        break;
    case CHARCODE_LATIN1:
        flag = MIMEFLAG_LATIN1;
        break;
    case CHARCODE_UCS2:
        flag = MIMEFLAG_UCS2;
        break;
    default:
        flag = MIMEFLAG_GSM;
        break;
    }
    xlog(XLOG_DEBUG2, "%s: charcode %d -> mimeflag %d\n", "mime_charcode2flag", charcode, flag);
    return flag;
}

// Appends text to message in the target code of the mail and reports that code through
// part_charset. Without a charset name the bytes are appended minus CR and the reported code stays
// untouched. Returns -1 when no conversion exists, in which case nothing was appended.
int mime_append_converted(vbuf_t *message, const mimemail_t *mail, const char *data, int datalen,
                          const char *charset, int *part_charset)
{
    if (!message || !mail)
        return -1;
    if (!data || datalen < 0)
        datalen = 0;
    int target = target_of(mail);
    // With maxsize 100 and 250 bytes of input this is 100; with maxsize 0 it is the full length.
    // Just the two conversions from 8-bit text to GSM use it, the others get the whole input.
    int limited = mail->maxsize > 0 && datalen > mail->maxsize ? mail->maxsize : datalen;
    int code = -1; // -1: the part's code stays as it is
    switch (family_of(charset)) {
    case Family::None:
        vbuf_appendstripcr2(message, data, datalen);
        break;
    case Family::Latin1:
    case Family::SevenBit:
        if (target == MIMEFLAG_GSM) {
            if (family_of(charset) == Family::Latin1)
                conv_iso88591_to_gsm(data, limited, message, ' ');
            else
                conv_7bit_to_gsm(data, limited, message, ' ');
            code = CHARCODE_GSM7;
        } else if (target == MIMEFLAG_UCS2) {
            conv_latin1_to_ucs2(data, datalen, message);
            code = CHARCODE_UCS2;
        } else {
            vbuf_appendstripcr2(message, data, datalen);
            code = CHARCODE_LATIN1;
        }
        break;
    case Family::Utf8:
        if (target == MIMEFLAG_GSM) {
            conv_utf8_to_gsm(data, datalen, message, ' ');
            code = CHARCODE_GSM7;
        } else if (target == MIMEFLAG_LATIN1) {
            conv_utf8_to_latin1(data, datalen, message, ' ');
            code = CHARCODE_LATIN1;
        } else {
            // This branch also serves MIMEFLAG_NOCONVERT: UTF-8 text without a chosen target
            // becomes UCS-2, whereas Latin-1, UCS-2 and GSM text keep their code in that case.
            conv_utf8_to_ucs2(data, datalen, message);
            code = CHARCODE_UCS2;
        }
        break;
    case Family::Ucs2:
        // UCS-2 text is converted to the target; its bytes are never
        // filtered for CR, which would split the characters that hold one
        if (target == MIMEFLAG_GSM || target == MIMEFLAG_LATIN1) {
            xstrcharset2(data, datalen, CHARCODE_UCS2, target_charcode(target), message);
            code = target_charcode(target);
        } else {
            vbuf_append2(message, data, datalen);
            code = CHARCODE_UCS2;
        }
        break;
    case Family::EightBit:
        if (target != MIMEFLAG_NOCONVERT) {
            // raw 8-bit bytes have no character set to convert from
            xlog(XLOG_WARNING, "%s: cannot convert text in charset %s to %s\n",
                 "mime_append_converted", charset, charset_name(target_charcode(target)));
            return -1;
        }
        vbuf_appendstripcr2(message, data, datalen);
        code = CHARCODE_8BIT;
        break;
    case Family::Gsm:
        if (target == MIMEFLAG_LATIN1) {
            conv_gsm_to_iso88591(data, datalen, message, ' ');
            code = CHARCODE_LATIN1;
        } else if (target == MIMEFLAG_UCS2) {
            conv_gsm_to_ucs2(data, datalen, message);
            code = CHARCODE_UCS2;
        } else {
            vbuf_append2(message, data, datalen);
            code = CHARCODE_GSM7;
        }
        break;
    case Family::Unknown:
        xlog(XLOG_DEBUG2, "%s: cannot perform conversion for charset %s\n", "mime_append_converted",
             charset);
        return -1;
    }
    if (code >= 0 && part_charset)
        *part_charset = code;
    return 0;
}

// Expands encoded words in a header value. "Hi =?iso-8859-1?Q?J=F6rg?=!" copies "Hi ", decodes
// "J=F6rg" to Latin-1 bytes, appends them as UTF-8 and goes on with "!". Words in other charsets
// are appended in their own bytes, without recoding.
void mime_decodeheader(const char *src, vbuf_t *dest)
{
    if (!dest)
        return;
    vbuf_init(dest);
    if (!src)
        return;
    size_t n = strlen(src);
    size_t i = 0;
    while (i < n) {
        const char *start = strstr(src + i, "=?");
        if (!start) {
            vbuf_append2(dest, src + i, static_cast<int>(n - i));
            break;
        }
        size_t p = static_cast<size_t>(start - src);
        vbuf_append2(dest, src + i, static_cast<int>(p - i));
        const char *q1 = strchr(src + p + 2, '?');
        // Tested from left to right, so a string that ends after the charset is not read beyond
        // its terminator.
        if (!q1 || !q1[1] || q1[2] != '?') {
            // not an encoded word: the text stays as it is
            vbuf_append2(dest, src + p, 2);
            // Moves past just the "=?", so a real encoded word later in the same text is still
            // found.
            i = p + 2;
            continue;
        }
        char enc = static_cast<char>(tolower(static_cast<unsigned char>(q1[1])));
        const char *text = q1 + 3;
        // The search starts behind the third '?'. In "?Q?=C3=A9?=" that '?' and the '=' after it
        // look like the end mark, and an earlier start would cut the word to nothing.
        const char *end = strstr(text, "?=");
        if (!end)
            break; // without its closing "?=" the rest is dropped
        std::string charset(src + p + 2, static_cast<size_t>(q1 - (src + p + 2)));
        std::string encoded(text, static_cast<size_t>(end - text));
        vbuf_t decoded;
        vbuf_init0(&decoded);
        if (enc == 'q')
            xfromqp(encoded.c_str(), &decoded, 1);
        else if (enc == 'b')
            xsfrom64(encoded.c_str(), &decoded);
        if (strcasecmp(charset.c_str(), "iso-8859-1") == 0)
            xstrcharset2(decoded.ptr, static_cast<int>(decoded.len), CHARCODE_LATIN1, CHARCODE_UTF8,
                         dest);
        else
            vbuf_appendbuf(dest, &decoded);
        vbuf_freeptr(&decoded);
        i = static_cast<size_t>(end - src) + 2;
    }
}

// A leaf typed application/smil wins over one merely named *.smil, wherever they stand; within
// each kind the first in tree order is taken.
mimepart_t *mime_findsmil(pbuf_t *parts)
{
    mimepart_t *smil = nullptr, *smil2 = nullptr;
    for (mimepart_t *p : all_parts(parts)) {
        if (p->parts)
            continue;
        if (!smil && p->content_type && strcasecmp(p->content_type, "application/smil") == 0)
            smil = p;
        if (!smil2 && p->name && ends_with_nocase(p->name, ".smil"))
            smil2 = p;
    }
    xlog(XLOG_DEBUG2, "%s: Got smil=%p, smil2=%p\n", "mime_findsmil", static_cast<void *>(smil),
         static_cast<void *>(smil2));
    if (smil)
        return smil;
    if (smil2) {
        // The part found by name gets the SMIL type for good, so that later steps that go by type,
        // such as encode, treat it as the presentation.
        zorv_free(smil2->content_type);
        smil2->content_type = xstrdup("application/smil");
    }
    return smil2;
}

// Looks a part up by Content-ID or name; the first part in tree order that fits either way is
// returned.
mimepart_t *mime_findpart(pbuf_t *parts, const char *name)
{
    if (!name)
        return nullptr;
    size_t namelen = strlen(name);
    for (mimepart_t *p : all_parts(parts)) {
        if (p->id) {
            size_t n = strlen(p->id);
            if (namelen >= n && strncmp(name, p->id, n) == 0)
                return p;
            // Ids taken from a header keep their angle brackets. For the id "<a1>", n is 4, so the
            // two characters from id + 1 are compared and the name "a1" finds the part.
            if (n > 2 && namelen >= n - 2 && strncmp(name, p->id + 1, n - 2) == 0)
                return p;
        }
        if (p->name && strcasecmp(p->name, name) == 0)
            return p;
    }
    return nullptr;
}

int mime_countnamedleafs(pbuf_t *parts)
{
    int n = count_leafs(parts, 0);
    xlog(XLOG_DEBUG, "%s: Found %d parts\n", "mime_countnamedleafs", n);
    return n;
}

// Parses msg and returns a mail the caller frees with mimemail_free, or null when the parse was
// refused. A null msg or a negative length counts as an empty text and gives a mail without parts,
// and a maxsize of 0 or less sets no limit.
mimemail_t *mime_parse(const char *msg, int msglen, int maxsize, int mimeflags, const char *boundary)
{
    if (xloglevel >= XLOG_DEBUG2)
        trace.store(true, std::memory_order_relaxed);
    mimemail_t *mail = mimemail_create();
    xlog(XLOG_DEBUG, "%s: msg=%p msglen=%d maxsize=%d, parts=%p\n", "mime_parse",
         static_cast<const void *>(msg), msglen, maxsize, static_cast<void *>(mail->parts));
    mail->mimeflags = mimeflags;
    mail->maxsize = maxsize > 0 ? maxsize : 0;
    if (mail->maxsize)
        vbuf_setmaxlen(mail->body, mail->maxsize);
    if (boundary)
        mail->boundary = xstrdup(boundary);
    if (!msg || msglen < 0)
        msglen = 0;
    Parser p{mail, msg ? msg : "", static_cast<size_t>(msglen)};
    size_t pos = 0;
    if (parse_part(p, pos, 0, mail->parts, nullptr, true) == End::Fail) {
        mimemail_free(mail);
        return nullptr;
    }
    // The rest begins at the empty line after the header, so that line is the start of the body.
    // The test on npos covers a text in which no header was read.
    if ((mimeflags & MIMEFLAG_EMAIL) && p.email_rest != std::string::npos && p.email_rest < p.len)
        vbuf_append2(mail->body, p.msg + p.email_rest, static_cast<int>(p.len - p.email_rest));
    return mail;
}

// Builds the flags for mime_parse. The subject and sender flags are left out for an e-mail, while
// the target derived from charcode is added in both cases.
mimemail_t *mime_parse2(const char *msg, int msglen, int maxsize, int msgtype, int usesubject,
                        int usesender, const char *boundary, int charcode)
{
    int flags = 0;
    if (msgtype == QAP_MSGTYPE_EMAIL) {
        flags = MIMEFLAG_EMAIL;
    } else {
        if (usesubject)
            flags |= MIMEFLAG_SUBJECT;
        if (usesender)
            flags |= MIMEFLAG_SENDER;
    }
    flags |= mime_charcode2flag(charcode);
    return mime_parse(msg, msglen, maxsize, flags, boundary);
}

// Fills the connector data the writer needs and returns 1, or returns 0 with info untouched. The
// name is borrowed from cc, so info must not outlive it.
int mime_conninfo_from_instance(connectorchild_t *cc, mime_conninfo_t *info)
{
    if (!cc || !cc->connector || !info)
        return 0;
    const connconf_t *b = connector_conf(cc->connector);
    info->name = cc->nameno;
    info->protocol = cc->connector->protocol;
    info->subprotocol = cc->connector->subprotocol;
    info->textcharset = b ? b->mms_charcode : 0;
    return 1;
}

} // extern "C"

// ---- writer ------------------------------------------------------------------

namespace {

const char *or_null(const char *s)
{
    return s ? s : "(null)";
}

// A value of a header line: CR and LF are left out, so that a value from a
// handset or a mail (a part name, a type, a header field) cannot end the
// line and add lines of its own.
void put_value(vbuf_t *v, const char *s)
{
    if (!s)
        return;
    // Copies the runs between line breaks: for "ab" CR LF "cd" it appends "ab", skips the empty
    // run between CR and LF, and appends "cd" at the terminator.
    const char *run = s;
    for (const char *p = s;; p++) {
        if (*p == '\r' || *p == '\n' || *p == '\0') {
            if (p > run)
                vbuf_append2(v, run, static_cast<int>(p - run));
            if (*p == '\0')
                return;
            run = p + 1;
        }
    }
}

// A quoted parameter value: inside the quotes '"' and '\' are escaped, so
// the value cannot close the quotes early and add parameters.
void put_quoted(vbuf_t *v, const char *s)
{
    // The value a"b\c comes out as "a\"b\\c", and a null value as an empty pair of quotes.
    vbuf_appendbyte(v, '"');
    for (const char *p = s ? s : ""; *p; p++) {
        if (*p == '\r' || *p == '\n')
            continue;
        if (*p == '"' || *p == '\\')
            vbuf_appendbyte(v, '\\');
        vbuf_appendbyte(v, *p);
    }
    vbuf_appendbyte(v, '"');
}

// The name argument brings its own separator and equals sign, as in "; name=".
void put_param(vbuf_t *v, const char *name, const char *value)
{
    vbuf_append(v, name);
    put_quoted(v, value);
}

void put_contentid(vbuf_t *v, const char *id)
{
    if (!id)
        return;
    vbuf_append(v, "Content-Id: <");
    put_value(v, id);
    vbuf_append(v, ">\r\n");
}

// The boundary of a depth: the base, "." and the depth, at most
// MIME_MAX_WRITTEN_BOUNDARY characters. A long base is cut rather than the
// depth, so that the boundaries of different depths stay different.
std::string boundary_of(const vbuf_t *base, int level)
{
    // From the base "abc" level 1 gets "abc.1" and level 2 "abc.2". Line breaks and NUL are left
    // out, as the result is written into delimiter lines and passed on as a C string.
    std::string b;
    if (base && base->ptr)
        for (uint32_t i = 0; i < base->len; i++)
            if (base->ptr[i] != '\r' && base->ptr[i] != '\n' && base->ptr[i] != '\0')
                b += base->ptr[i];
    std::string suffix(1, '.');
    suffix.append(std::to_string(level));
    if (suffix.size() > MIME_MAX_WRITTEN_BOUNDARY)
        suffix.resize(MIME_MAX_WRITTEN_BOUNDARY);
    if (b.size() + suffix.size() > MIME_MAX_WRITTEN_BOUNDARY)
        b.resize(MIME_MAX_WRITTEN_BOUNDARY - suffix.size());
    return b + suffix;
}

bool prefix(const char *s, const char *p)
{
    return s && strncmp(s, p, strlen(p)) == 0;
}

bool prefix_nocase(const char *s, const char *p)
{
    return s && strncasecmp(s, p, strlen(p)) == 0;
}

bool is(const char *s, const char *t)
{
    return s && strcmp(s, t) == 0;
}

// The values index cte_names in encode, so both must keep the same order. None means that no
// Content-Transfer-Encoding line is written.
enum class Cte { None, QuotedPrintable, Base64, SevenBit, Binary };

// Chooses the transfer encoding from the connector, the type and the text code. On MM7, text/plain
// is quoted-printable in UTF-8 and 7bit otherwise, and other text is binary; elsewhere text is
// quoted-printable. What is left becomes base64, including a part without a type, whose text/plain
// label is written by encode.
Cte encoding_of(const mime_conninfo_t *cc, const char *type, int textcode)
{
    int protocol = cc ? cc->protocol : PROTOCOL_NONE;
    if (protocol == PROTOCOL_PAP && cc->subprotocol == SUBPROTOCOL_PPG)
        return Cte::None;
    if (protocol == PROTOCOL_CMGPAP)
        return prefix(type, "image/") ? Cte::Binary : Cte::None;
    bool textish = prefix(type, "text/") || is(type, "application/smil");
    if (protocol == PROTOCOL_MM7) {
        if (is(type, "text/plain"))
            return textcode == CHARCODE_UTF8 ? Cte::QuotedPrintable : Cte::SevenBit;
        if (textish)
            return Cte::Binary;
    } else if (textish) {
        return Cte::QuotedPrintable;
    }
    if (is(type, "application/xml"))
        return Cte::QuotedPrintable;
    return Cte::Base64;
}

// The body as written with text character code textcode: UTF-8 text is
// made from ISO-8859-1 (or text without a known charset) and from UCS-2;
// text already in UTF-8, and bytes in any other charset, stay as they are.
// Returns the body itself when nothing is converted, else out.
const vbuf_t *text_body(const mimepart_t *part, int textcode, vbuf_t *out)
{
    const vbuf_t *body = part->body;
    if (textcode != CHARCODE_UTF8 || !body || !body->len)
        return body;
    switch (part->charset) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_LATIN1:
        xstrcharset2(body->ptr, static_cast<int>(body->len), CHARCODE_LATIN1, CHARCODE_UTF8, out);
        return out;
    case CHARCODE_UCS2:
        conv_ucs2_to_utf8(body->ptr, static_cast<int>(body->len), out);
        return out;
    // encode asks for UTF-8 itself when kept_charset has no name for GSM text; this conversion
    // makes the bytes agree with that label.
    case CHARCODE_GSM7:
        xstrcharset2(body->ptr, static_cast<int>(body->len), CHARCODE_GSM7, CHARCODE_UTF8, out);
        return out;
    default:
        return body;
    }
}

bool ascii_only(const vbuf_t *body)
{
    for (size_t i = 0; body && i < body->len; i++)
        if (static_cast<unsigned char>(body->ptr[i]) >= 0x80)
            return false;
    return true;
}

// An MM7 text part sent in the charset its body is in: the name of that
// charset for its label, NULL when it needs none (ASCII text, which is
// what a text part without a label is read as, and 8-bit bytes). GSM text
// has no name a receiver knows and goes as UTF-8 (*to_utf8 set).
const char *kept_charset(const mimepart_t *part, bool *to_utf8)
{
    *to_utf8 = false;
    switch (part->charset) {
    case CHARCODE_UTF8:
        return ascii_only(part->body) ? nullptr : "UTF-8";
    case CHARCODE_UCS2:
        return "UTF-16BE";
    case CHARCODE_GSM7:
        *to_utf8 = true;
        return "UTF-8";
    case CHARCODE_UNKNOWN:
    case CHARCODE_LATIN1:
        return ascii_only(part->body) ? nullptr : "ISO-8859-1";
    default:
        return nullptr;
    }
}

// Quoted-printable without the '=' that the encoder leaves at the end
void put_quoted_printable(vbuf_t *v, const vbuf_t *body)
{
    vbuf_t qp;
    vbuf_init0(&qp);
    if (body && body->len)
        xtoqp(body->ptr, static_cast<int>(body->len), &qp);
    vbuf_chop(&qp, '=');
    // that '=' kept a last blank from ending a line; a reader drops a blank
    // at the end of a line, so it is written encoded instead
    char last = qp.len ? qp.ptr[qp.len - 1] : '\0';
    // For "Hi " the encoder gives "Hi =", the chop leaves "Hi ", and what is written is "Hi=20".
    // An empty body has no last character and takes the other branch.
    if (last == ' ' || last == '\t') {
        vbuf_append2(v, qp.ptr, static_cast<int>(qp.len - 1));
        vbuf_append(v, last == ' ' ? "=20" : "=09");
    } else {
        vbuf_appendbuf(v, &qp);
    }
    vbuf_freeptr(&qp);
}

void encode_children(mimepart_t *part, mimeinfo_t *info);

// Writes one part: delimiter and header into info->headers, body into info->vbuf. For a multipart
// the level is raised while its children are written and lowered again, so the next sibling gets
// the same delimiter as the one before. The part can change too, as an MM7 leaf without an id is
// given one.
void encode(mimepart_t *part, mimeinfo_t *info)
{
    const mime_conninfo_t *cc = info->cc;
    int protocol = cc ? cc->protocol : PROTOCOL_NONE;
    bool mm7 = protocol == PROTOCOL_MM7;
    bool multipart = part->parts != nullptr;
    xlog(XLOG_DEBUG, "%s: Level=%d, found name=%s/%s, type=%s, subparts=%s, body=%s\n",
         "mime_encodepart", info->level, or_null(part->name), or_null(part->id),
         or_null(part->content_type), multipart ? "yes" : "no", part->body ? "yes" : "no");

    vbuf_t *h = info->headers;
    // The outermost part has level 0 and no delimiter. Children of the first multipart, with the
    // base "abc", start with "--abc.1" on a line of its own.
    if (info->level > 0) {
        vbuf_append(h, "\r\n--");
        vbuf_append(h, boundary_of(info->boundary, info->level).c_str());
        vbuf_append(h, "\r\n");
    }
    for (int i = 0; part->headers && i < pbuf_size(part->headers); i++) {
        const auto *f = static_cast<const rfc822_headerfield_t *>(pbuf_getat(part->headers, i));
        if (!f)
            continue;
        put_value(h, f->key);
        vbuf_append(h, ": ");
        put_value(h, f->value);
        vbuf_append(h, "\r\n");
    }

    // an MM7 leaf is addressed by its Content-ID; it is made before the
    // Content-Location that may name it
    if (mm7 && !multipart && !part->id) {
        if (part->name) {
            part->id = xstrdup(part->name);
        } else {
            char made[32];
            // The address is different for each living part, which is enough to tell the parts of
            // one message apart.
            snprintf(made, sizeof made, "%p", static_cast<void *>(part));
            part->id = xstrdup(made);
        }
    }

    int textcode = 0;
    bool labelled = false; // a text kept in a charset of its own, named
    // This line is left open so that parameters can be appended; whatever header comes next
    // therefore begins with the line break.
    vbuf_append(h, "Content-Type: ");
    if (multipart) {
        if (part->content_type)
            put_value(h, part->content_type);
        else
            vbuf_append(h, part->related_start ? "multipart/related" : "multipart/mixed");
        // Raised before the boundary is written, since the parameter must name the delimiter of
        // the children: the outermost multipart announces level 1, a multipart inside it level 2.
        info->level++;
        put_param(h, "; boundary=", boundary_of(info->boundary, info->level).c_str());
    } else if (part->content_type) {
        put_value(h, part->content_type);
        // The label promises UTF-8, so textcode is set as well and text_body converts the body to
        // match.
        if (mm7 && is(part->content_type, "text/xml")) {
            vbuf_append(h, "; charset=UTF-8");
            textcode = CHARCODE_UTF8;
        } else if (mm7 && is(part->content_type, "text/plain")) {
            // converted once, when the connector asks for UTF-8; else the
            // bytes stay, labelled with the charset they are in
            textcode = cc->textcharset;
            bool to_utf8 = false;
            const char *kept = textcode == CHARCODE_UTF8 ? nullptr : kept_charset(part, &to_utf8);
            // GSM text is converted after all, and setting textcode here makes the label,
            // text_body and encoding_of agree on UTF-8.
            if (to_utf8)
                textcode = CHARCODE_UTF8;
            if (textcode == CHARCODE_UTF8) {
                vbuf_append(h, "; charset=UTF-8");
            } else if (kept) {
                vbuf_append(h, "; charset=");
                vbuf_append(h, kept);
                labelled = true;
            }
        }
    } else {
        vbuf_append(h, "text/plain");
        if (cc) {
            textcode = cc->textcharset;
            xlog(XLOG_DEBUG2, "%s: %s Using charset %d for text/plain\n", "mime_encodepart",
                 or_null(cc->name), textcode);
            if (textcode == CHARCODE_UTF8)
                vbuf_append(h, "; charset=UTF-8");
        }
    }
    if (part->name)
        put_param(h, "; name=", part->name);
    if (part->related_type)
        put_param(h, "; type=", part->related_type);
    if (part->related_start)
        put_param(h, "; start=", part->related_start);
    if (mm7 && is(part->content_type, "text/plain")) {
        vbuf_append(h, "\r\nContent-Location: ");
        // The id is present at this point even for a part without a name, as it was filled in
        // above.
        put_value(h, part->name ? part->name : part->id);
    }

    if (multipart) {
        // Level 1 after the increment is the outermost multipart. Its own header is complete, so
        // from here on the headers of its children go into the body buffer. The switch outlasts
        // the call: an info used again needs its headers set anew.
        if (info->level == 1) {
            vbuf_append(h, "\r\n");
            info->headers = info->vbuf;
        } else if (mm7) {
            vbuf_append(h, "\r\nContent-Transfer-Encoding: binary\r\n");
            put_contentid(h, part->id);
        } else {
            vbuf_append(h, "\r\n");
        }
        // No empty line is written after the header, because each child's delimiter begins with CR
        // LF and supplies it.
        encode_children(part, info);
        vbuf_append(info->vbuf, "\r\n--");
        vbuf_append(info->vbuf, boundary_of(info->boundary, info->level).c_str());
        vbuf_append(info->vbuf, "--\r\n");
        info->level--;
        return;
    }

    vbuf_t *v = info->vbuf;
    if (!(protocol == PROTOCOL_PAP && cc->subprotocol == SUBPROTOCOL_PPG)) {
        // the SMIL part is the presentation of the other parts, not an
        // attachment
        if (prefix_nocase(part->content_type, "application/") &&
            strcasecmp(part->content_type, "application/xml") != 0 &&
            strcasecmp(part->content_type, "application/smil") != 0) {
            vbuf_append(v, "\r\nContent-Disposition: attachment");
        } else if (protocol == PROTOCOL_CMGPAP) {
            vbuf_append(v, "\r\nContent-Disposition: inline");
            if (part->name)
                put_param(v, "; filename=", part->name);
        }
    }

    // Holds the recoded text, if any; body points either here or at part->body, so it is released
    // just after the last use below.
    vbuf_t converted;
    vbuf_init0(&converted);
    const vbuf_t *body = text_body(part, textcode, &converted);
    Cte cte = encoding_of(cc, part->content_type, textcode);
    // 7bit is chosen for MM7 text that is not UTF-8, but a labelled text has bytes of 0x80 and
    // above or is UTF-16BE, and neither fits into 7bit. Latin-1 "é" is thus sent as "=E9".
    if (labelled && cte == Cte::SevenBit)
        cte = Cte::QuotedPrintable;
    static const char *const cte_names[] = {nullptr, "quoted-printable", "base64", "7bit", "binary"};
    if (cte_names[static_cast<int>(cte)]) {
        vbuf_append(v, "\r\nContent-Transfer-Encoding: ");
        vbuf_append(v, cte_names[static_cast<int>(cte)]);
    }
    vbuf_append(v, "\r\n");
    put_contentid(v, part->id);
    // Ends the header with the empty line. A part without a body stops here, with nothing after
    // it.
    vbuf_append(v, "\r\n");
    if (cte == Cte::QuotedPrintable)
        put_quoted_printable(v, body);
    else if (cte == Cte::Base64 && body)
        xsto64(body->ptr, static_cast<int>(body->len), v);
    else if (body)
        vbuf_appendbuf(v, body);
    vbuf_freeptr(&converted);
}

void encode_children(mimepart_t *part, mimeinfo_t *info)
{
    for (int i = 0; i < pbuf_size(part->parts); i++) {
        mimepart_t *child = static_cast<mimepart_t *>(pbuf_getat(part->parts, i));
        if (child)
            encode(child, info);
    }
}

} // namespace

extern "C" void mime_encodepart(mimepart_t *part, mimeinfo_t *info)
{
    if (!part || !info || !info->vbuf)
        return;
    // Without a separate header buffer, header and body go into one buffer in sequence. The caller
    // sets the level, normally 0 so that the first part gets no delimiter, and the boundary base.
    if (!info->headers)
        info->headers = info->vbuf;
    encode(part, info);
}
