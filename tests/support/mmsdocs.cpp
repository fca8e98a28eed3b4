/*
 * Makes the inputs of the MMS document tests and judges the documents they yield. MmsEntry and
 * make_mms_connector set up an entry with its MMS and a published connector, and send_req writes a
 * binary request by hand. Golden reads its sections when constructed, compares or records them in
 * check() and, when updating, writes the file in its destructor. The xmllint and Python helpers
 * put their input into a temporary directory and return what an external program says of it.
 */
#include "mmsdocs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "charset.h"
#include "memory.h"
#include "pbuf.h"
#include "qap.h"
#include "testutil.h"

namespace zorvtest {

MmsEntry::MmsEntry(const char *id)
{
    qe = qe_create_at(1000);
    qe_option_add(qe, QAP_OPTION_ID, id);
    mms = mms_create();
    mms->qe = qe;
}

MmsEntry::~MmsEntry()
{
    // The MMS goes first, since its qe member still points at the entry freed next.
    mms_destroy(mms);
    qe_free(qe);
}

void MmsEntry::add_body(bool smil)
{
    pbuf_t *parts = pbuf_create(4, 4, mimemail_freepart);
    // The presentation refers to img.gif and hello.txt, so the parts below must keep these names.
    if (smil)
        pbuf_append(parts, mimepart_create("application/smil", nullptr, "pres.smil", nullptr,
                                           nullptr,
                                           vbuf_createbuf("<smil><body><par><img src=\"img.gif\"/>"
                                                          "<text src=\"hello.txt\"/></par></body>"
                                                          "</smil>"),
                                           nullptr));
    mimepart_t *text = mimepart_create("text/plain", nullptr, "hello.txt", nullptr, nullptr,
                                       vbuf_createbuf("Hello, world"), nullptr);
    text->charset = CHARCODE_UTF8;
    pbuf_append(parts, text);
    pbuf_append(parts, mimepart_create("image/gif", nullptr, "img.gif", nullptr, nullptr,
                                       vbuf_createbuf("GIF89a pixels"),
                                       nullptr));
    // The body's old list is freed before its pointer is overwritten, so a repeated call replaces
    // the parts.
    pbuf_free(mms->body->parts);
    mms->body->parts = parts;
}

connectorchild_t *make_mms_connector(const MmsConnector &m)
{
    connector_t *c = connector_create(m.name);
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = (protocol_t)m.protocol;
    c->subprotocol = (subprotocol_t)m.subprotocol;
    connector_add(c);
    connconf_t *d = connector_conf_begin(c);
    d->protocol = (protocol_t)m.protocol;
    // The configuration gets heap copies of its own, so the caller's strings need not outlive the
    // call; a null setting stays null.
    auto dup = [](const char *s) { return s ? xstrdup(s) : nullptr; };
    d->interfaceversion_str = dup(m.interfaceversion);
    d->vaspid = dup(m.vaspid);
    d->vasid = dup(m.vasid);
    d->mimeboundary = dup(m.mimeboundary);
    d->smscop = m.smscop;
    d->max_vp = m.max_vp;
    d->force_dlr_out = m.force_dlr_out;
    d->mms_charcode = CHARCODE_UTF8;
    if (m.senderaddress)
        connector_option_add(c, QAP_OPTION_SENDERADDRESS, m.senderaddress);
    if (m.dlraddress)
        connector_option_add(c, QAP_OPTION_DLRADDRESS, m.dlraddress);
    connector_conf_publish(c);
    connector_pins_drop();
    if (m.usedeltime)
        connector_setflags(c, 0, CONN_F_USEDELTIME);
    return connector_getdummychild(c);
}

std::string data_path(const std::string &relpath)
{
    return std::string(ZORV_SOURCE_DIR) + "/tests/data/" + relpath;
}

Golden::Golden(const std::string &relpath) : path_(data_path(relpath))
{
    update_ = getenv("ZORV_UPDATE_GOLDEN") != nullptr;
    std::string text = read_file(path_);
    size_t at = 0;
    std::string name;
    size_t start = std::string::npos;
    // a section runs from its header line to the line feed before the next
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos)
            eol = text.size();
        std::string line = text.substr(at, eol - at);
        // The two markers take 8 characters, so a header needs a name of at least one. A section's
        // own bytes must hold no line of this form, or they would be split there.
        if (line.size() > 8 && line.compare(0, 4, "=== ") == 0 &&
            line.compare(line.size() - 4, 4, " ===") == 0) {
            // The line feed before this header belongs to the file format and is dropped: with
            // start 10 and the next header at 13, the section is the 2 bytes at 10 and 11.
            if (start != std::string::npos && at > start)
                want_[name] = text.substr(start, at - 1 - start);
            name = line.substr(4, line.size() - 8);
            start = eol + 1;
        }
        at = eol + 1;
    }
    // The last section runs to the end of the file, less its final line feed. The size test keeps
    // substr from a start past the end when nothing follows the header.
    if (start != std::string::npos && text.size() > start)
        want_[name] = text.substr(start, text.size() - 1 - start);
    else if (start != std::string::npos)
        want_[name] = "";
}

Golden::~Golden()
{
    if (!update_)
        return;
    std::string out;
    // Only sections checked in this run are written, in the order of the calls; others in the old
    // file disappear.
    for (const auto &[name, bytes] : got_)
        out += "=== " + name + " ===\n" + bytes + "\n";
    write_file(path_, out);
}

void Golden::check(const std::string &name, const std::string &actual)
{
    got_.emplace_back(name, actual);
    if (update_) {
        // A non-fatal failure, so the test goes on and records its remaining sections too.
        ADD_FAILURE() << "golden section `" << name << "' written to " << path_;
        return;
    }
    auto it = want_.find(name);
    if (it == want_.end()) {
        ADD_FAILURE() << "no golden section `" << name << "' in " << path_;
        return;
    }
    EXPECT_EQ(actual, it->second) << "golden section `" << name << "' of " << path_;
}

std::string xmllint(const std::string &doc, const std::string &options)
{
    TempDir dir;
    write_file(dir.file("doc.xml"), doc);
    int status = -1;
    std::string out = run_command("xmllint --noout --nonet " + options + " '" + dir.file("doc.xml") +
                                      "' 2>&1",
                                  &status);
    // The status is put in front so that a failure without output still differs from a pass.
    return status == 0 ? std::string() : "status " + std::to_string(status) + ": " + out;
}

const char PYTHON[] = "/usr/bin/python3";

namespace {

// Absent parameters and headers print as None. Latin-1 maps each payload byte to one character, so
// binary parts decode too; a multipart's defects come after the lines of its children.
const char PY_VIEW[] = R"PY(
import sys, email
from email import policy

def walk(part, depth, out):
    fields = [depth, part.get_content_type(), part.get_param("type"), part.get_param("start"),
              part.get("Content-Id"), part.get_param("name")]
    if part.is_multipart():
        fields.append("-")
        out.append("|".join(str(f) for f in fields))
        for sub in part.get_payload():
            walk(sub, depth + 1, out)
    else:
        fields.append((part.get_payload(decode=True) or b"").decode("latin-1"))
        out.append("|".join(str(f) for f in fields))
    for d in part.defects:
        out.append("defect %s" % type(d).__name__)

msg = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=policy.compat32)
out = []
walk(msg, 0, out)
sys.stdout.write("\n".join(out) + "\n")
)PY";

// Writes the raw bytes, and nothing when no part matches. The package reports content types in
// lower case, so the type asked for must be too.
const char PY_PAYLOAD[] = R"PY(
import sys, email
from email import policy

msg = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=policy.compat32)
for part in msg.walk():
    if part.get_content_type() == sys.argv[2] and not part.is_multipart():
        sys.stdout.buffer.write(part.get_payload(decode=True))
        break
)PY";

std::string run_python(const char *script, const std::string &mail, const std::string &arg)
{
    TempDir dir;
    write_file(dir.file("s.py"), script);
    write_file(dir.file("mail.eml"), mail);
    int status = -1;
    std::string out = run_command(std::string(PYTHON) + " '" + dir.file("s.py") + "' '" +
                                      dir.file("mail.eml") + "' '" + arg + "' 2>&1",
                                  &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

} // namespace

std::string python_mime_view(const std::string &mail)
{
    return run_python(PY_VIEW, mail, "");
}

std::string python_part_payload(const std::string &mail, const std::string &type)
{
    return run_python(PY_PAYLOAD, mail, type);
}

// The search for the end starts behind the first match, so both marks may be the same: in "a|b|c"
// the text between "|" and "|" is b.
std::string between(const std::string &s, const std::string &from, const std::string &to)
{
    size_t a = s.find(from);
    if (a == std::string::npos)
        return "";
    a += from.size();
    size_t b = s.find(to, a);
    return b == std::string::npos ? "" : s.substr(a, b - a);
}

std::string send_req(const std::vector<std::string> &to, int type)
{
    std::string p = {(char)0x8C, (char)type, (char)0x98};
    p += "tx-9";
    p += '\0';
    p += {(char)0x8D, (char)0x90};
    // The zero octet is added as a counted string, since a literal would end at it. The size is
    // then 1 + 20 + 1 = 22, which fits the single length octet.
    std::string from = std::string(1, (char)0x80) + "4670000099/TYPE=PLMN" + std::string(1, '\0');
    p += (char)0x89;
    p += (char)from.size();
    p += from;
    for (const std::string &t : to)
        p += (char)0x97 + t + std::string(1, '\0');
    if (type != 0x80)
        return p;
    p += {(char)0x84, (char)0xA3};
    vbuf_t body;
    vbuf_init0(&body);
    vbuf_appendbyte(&body, 1);
    mms_append_part(&body, "hello", 5, "text.txt", "text/plain");
    p.append(body.ptr, body.len);
    vbuf_freeptr(&body);
    return p;
}

} // namespace zorvtest
