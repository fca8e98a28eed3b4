// The old file spool (walk, load, clean-up, line form) and the XML form of
// the gateway's data with its export and import.
#include "persist.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <list>
#include <string>
#include <unistd.h>

#include "dlr.h"
#include "log.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "routelist.h"
#include "util.h"
#include "vbuf.h"

extern "C" {
// Starts with null entries, and the code below tests an entry before calling it. What a null means
// depends on the place: loading and export pass over that kind of object, while the import of a
// dlr, sat or keyword session fails.
persist_hooks_t persist_hooks = {};
// the daemon's flag; absent from programs that only read spool files
extern int persistfiles __attribute__((weak));
}

namespace {

bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    // The size test must come first: for a two-byte s and the suffix "/qe", 2 - 3 would wrap
    // around and compare would throw.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// A path without a slash is returned whole; one that ends in a slash gives an empty string.
std::string last_component(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- XML text -----------------------------------------------------------

// a byte XML cannot carry, not even as a character reference
bool needs_hex(const char *p, int len)
{
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)p[i];
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return true;
    }
    return false;
}

// Works byte by byte, without looking at the text's charset: the UTF-8 pair C3 A9 becomes
// "&#xC3;&#xA9;", and node_text turns the two references back into the same two bytes. The output
// is therefore plain ASCII.
void append_cdata(vbuf_t *v, const char *p, int len)
{
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)p[i];
        switch (c) {
        case '&': vbuf_append(v, "&amp;"); break;
        case '<': vbuf_append(v, "&lt;"); break;
        case '>': vbuf_append(v, "&gt;"); break;
        case '"': vbuf_append(v, "&quot;"); break;
        case '\'': vbuf_append(v, "&apos;"); break;
        default:
            // Tab, line feed and carriage return get here too. As references they survive the
            // parser, which would turn a bare carriage return into a line feed. The longest form,
            // "&#xFF;", takes 7 bytes with its NUL, so b is large enough.
            if (c < 0x20 || c >= 0x80) {
                char b[8];
                snprintf(b, sizeof b, "&#x%X;", c);
                vbuf_append(v, b);
            } else {
                vbuf_appendbyte(v, (char)c);
            }
        }
    }
}

// The value goes in without escaping, so it must hold no markup; persist_appendxml_time passes
// digits and a sign.
void element(vbuf_t *v, const char *name, const char *value)
{
    vbuf_append(v, " <");
    vbuf_append(v, name);
    vbuf_appendbyte(v, '>');
    vbuf_append(v, value);
    vbuf_append(v, "</");
    vbuf_append(v, name);
    vbuf_append(v, ">\n");
}

// Empty or null values write no element at all, so on import the field keeps what its create
// function gave it. The encoding attribute is what tells node_text to decode the hexadecimal form.
void text_element(vbuf_t *v, const char *name, const char *p, int len)
{
    if (!p || len <= 0)
        return;
    if (needs_hex(p, len)) {
        vbuf_append(v, " <");
        vbuf_append(v, name);
        vbuf_append(v, " encoding='hex'>");
        vbuf_appendhex2(v, p, len);
    } else {
        vbuf_append(v, " <");
        vbuf_append(v, name);
        vbuf_appendbyte(v, '>');
        append_cdata(v, p, len);
    }
    vbuf_append(v, "</");
    vbuf_append(v, name);
    vbuf_append(v, ">\n");
}

// Returns 0 or -1. An empty buffer counts as success, which is how a skipped zero or null value
// passes through the persist_export functions without an error.
int print(FILE *file, const vbuf_t *v)
{
    if (!file)
        return -1;
    if (v->len == 0)
        return 0;
    return fwrite(v->ptr, 1, (size_t)v->len, file) == (size_t)v->len ? 0 : -1;
}

// the element's text: character data only (entity references are never
// expanded), each character up to U+00FF turned back into the byte the
// writer escaped, hexadecimal decoded for encoding='hex'
bool node_text(xmlNode *node, std::string *out)
{
    std::string utf8;
    bool any = false;
    // The parser may split one text into several nodes, so the pieces are joined before decoding;
    // a multi-byte character must not be cut at a node's edge.
    for (xmlNode *c = node->children; c; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
            utf8 += (const char *)c->content;
            any = true;
        }
    out->clear();
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        if (c < 0x80) {
            *out += (char)c;
            // Lead bytes up to 0xC3 cover U+0080 to U+00FF, the range that fits one byte. For C3
            // A9 the sum is (3 << 6) | 0x29 = 0xE9.
            i++;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size() && c <= 0xC3) {
            *out += (char)(((c & 0x1F) << 6) | ((unsigned char)utf8[i + 1] & 0x3F));
            i += 2;
        } else {
            // Characters above U+00FF have no single byte and are copied as UTF-8, the euro sign
            // as its three bytes E2 82 AC. substr cuts a sequence that runs past the end, and i
            // then ends the loop.
            size_t n = (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 2;
            *out += utf8.substr(i, n);
            i += n;
        }
    }
    xmlChar *enc = xmlGetProp(node, (const xmlChar *)"encoding");
    bool hex = enc && strcmp((const char *)enc, "hex") == 0;
    xmlFree(enc);
    if (hex) {
        std::string bytes;
        // An odd number of digits or one bad digit empties the whole value, so that a damaged
        // field is not taken over in part. "4142" gives the two bytes "AB"; "414" and "41zz" give
        // nothing.
        if (out->size() % 2 == 0) {
            for (size_t i = 0; i < out->size(); i += 2) {
                char b[3] = {(*out)[i], (*out)[i + 1], 0};
                char *end;
                long x = strtol(b, &end, 16);
                if (*end) {
                    bytes.clear();
                    break;
                }
                bytes += (char)x;
            }
        }
        *out = bytes;
    }
    return any && !out->empty();
}

// The type is tested first because the blanks and line feeds between elements are nodes of their
// own.
bool is(xmlNode *n, const char *name)
{
    return n->type == XML_ELEMENT_NODE && strcmp((const char *)n->name, name) == 0;
}

// Stops at the first character that is no digit: "12x" gives 12 and "x" gives 0, with no error.
// Values beyond the range are clamped by strtoll.
int64_t to_int64(const std::string &s)
{
    return strtoll(s.c_str(), nullptr, 10);
}

// The old string is freed first, so a default from the create function or a repeated element is
// replaced. The field must be null or own its memory.
void set_text(char **field, const std::string &s)
{
    zorv_free(*field);
    *field = xstrndup(s.data(), (int)s.size());
}

void set_vbuf(vbuf_t *v, const std::string &s)
{
    vbuf_init(v);
    vbuf_append2(v, s.data(), (int)s.size());
}

void set_vbufp(vbuf_t **v, const std::string &s)
{
    vbuf_setvbuf(v, s.data(), (int)s.size());
}

// ---- import of one object ---------------------------------------------

bool import_qe(xmlNode *obj)
{
    QE *qe = qe_create();
    for (xmlNode *c = obj->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        std::string name = (const char *)c->name, value;
        node_text(c, &value);
        // holduntil and tries are fields of the QE itself, not options, so they are taken before
        // the key lookup.
        if (name == "holduntil") {
            qe->holduntil.tv_sec = (time_t)to_int64(value);
            qe->holduntil.tv_usec = 0;
            continue;
        }
        if (name == "tries") {
            qe->tries = (int32_t)to_int64(value);
            continue;
        }
        int key = 0;
        // XML names cannot start with a digit, so a bare key number needs the prefix: "num_1234"
        // gives key 1234. Other names are put in upper case for qap_getkey. A prefix without a
        // number gives 0 from atoi and ends up as an unknown key.
        if (starts_with(name.c_str(), "num_")) {
            key = atoi(name.c_str() + 4);
        } else {
            std::string upper = name;
            for (char &ch : upper)
                ch = (char)toupper((unsigned char)ch);
            key = qap_getkey(upper.c_str());
        }
        if (key <= 0) {
            xlog(XLOG_DEBUG, "%s: ignoring unknown key %s\n", "persist_importxml", name.c_str());
            continue;
        }
        xlog(XLOG_DEBUG2, "%s: Got value `%s' for key %d\n", "persist_importxml", value.c_str(),
             key);
        // Values are passed with their length, so NUL bytes from a hexadecimal element are kept.
        // Key 118 is stored as an integer and needs the text converted first.
        if (key == 25 || key == 61)
            qe_option_replace2(qe, key, value.data(), (int)value.size());
        else if (key == 118)
            qe_option_replaceint(qe, key, atoi(value.c_str()));
        else
            qe_option_add2(qe, key, value.data(), (int)value.size());
    }
    queues_insert(qe);
    return true;
}

// Elements with no text are skipped and keep the defaults of dlr_create. A record that goes to the
// dlr_save hook is not freed here; without the hook it is freed and the import stops.
bool import_dlr(xmlNode *obj)
{
    dlr_t *d = dlr_create();
    for (xmlNode *c = obj->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        std::string name = (const char *)c->name, v;
        xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", "persist_importxml", name.c_str());
        if (!node_text(c, &v))
            continue;
        // The tables hold addresses of fields in d, so a new text or time field needs one more
        // row, while fields with their own conversion go into the chain below.
        struct {
            const char *name;
            char **field;
        } texts[] = {
            {"id", &d->id}, {"sourceaddr", &d->sourceaddr}, {"destaddr", &d->destaddr},
            {"keywordin", &d->keywordin}, {"connectorname", &d->connectorname},
            {"route", &d->route}, {"xusername", &d->xusername}, {"dlraddress", &d->dlraddress},
            {"dlrpid", &d->dlrpid}, {"pluginarg", &d->pluginarg},
        };
        struct {
            const char *name;
            time_t *field;
        } times[] = {
            {"created", &d->created}, {"expires", &d->expires}, {"expired", &d->expired},
            {"submitted", &d->submitted}, {"donets", &d->donets},
        };
        bool done = false;
        for (auto &t : texts)
            if (name == t.name) {
                set_text(t.field, v);
                done = true;
            }
        for (auto &t : times)
            if (name == t.name) {
                *t.field = (time_t)to_int64(v);
                done = true;
            }
        // A name found in a table is finished; the chain below is for the remaining fields, which
        // need a cast, a setter or one of the nested addresses.
        if (done)
            continue;
        if (name == "status")
            d->status = (dlrvalue_t)to_int64(v);
        else if (name == "flags")
            d->flags = (int)to_int64(v);
        else if (name == "keyword")
            dlr_set_keyword(d, v.c_str());
        else if (name == "sourceaddrin")
            set_vbuf(&d->sourceaddrin->address, v);
        else if (name == "sourceaddrton")
            d->sourceaddrin->ton = (int)to_int64(v);
        else if (name == "sourceaddrnpi")
            d->sourceaddrin->npi = (int)to_int64(v);
        else if (name == "destaddrin")
            set_vbuf(&d->destaddrin->address, v);
        else if (name == "destaddrton")
            d->destaddrin->ton = (int)to_int64(v);
        else if (name == "destaddrnpi")
            d->destaddrin->npi = (int)to_int64(v);
    }
    if (!persist_hooks.dlr_save) {
        dlr_free(d);
        return false;
    }
    persist_hooks.dlr_save(d);
    return true;
}

// Two elements look alike: "origdestaddr" fills the entry's destaddr, while "destaddr" is kept
// apart and passed to the hook as the key to file the entry under. Pool and key are gathered in
// the loop and used after it, so the order of the elements does not matter.
bool import_sat(xmlNode *obj, time_t now)
{
    satentry_t *e = satentry_create();
    std::string pool, destkey;
    for (xmlNode *c = obj->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        std::string name = (const char *)c->name, v;
        xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", "persist_importxml", name.c_str());
        if (!node_text(c, &v))
            continue;
        struct {
            const char *name;
            vbuf_t *field;
        } texts[] = {
            {"sourceaddr", &e->sourceaddr}, {"sat_sourceaddr", &e->sat_sourceaddr},
            {"reference", &e->reference},   {"username", &e->username},
            {"messageid", &e->messageid},   {"origdestaddr", &e->destaddr},
        };
        struct {
            const char *name;
            vbuf_t **field;
        } optional[] = {
            {"route", &e->route},
            {"references", &e->references},
            {"origmessage", &e->origmessage},
            {"sourcefullname", &e->sourcefullname},
            {"destfullname", &e->destfullname},
            {"subject", &e->subject},
        };
        for (auto &t : texts)
            if (name == t.name)
                set_vbuf(t.field, v);
        for (auto &t : optional)
            if (name == t.name)
                set_vbufp(t.field, v);
        if (name == "pool")
            pool = v;
        else if (name == "destaddr")
            destkey = v;
        else if (name == "expire")
            e->expire = to_int64(v);
        else if (name == "origmessage_charset")
            e->origmessage_charset = (int)to_int64(v);
    }
    // The pool must already exist under the name in the file, since none is created here. If it is
    // missing, the entry is freed and the false result ends the whole import.
    satpool_t *p = satpool_find(pool.c_str());
    if (!p || !persist_hooks.sat_add_entry) {
        xlog(XLOG_INFO, "%s: can't find pool `%s'\n", "persist_importxml", pool.c_str());
        satentry_free(e);
        return false;
    }
    persist_hooks.sat_add_entry(p, destkey.c_str(), e, now);
    return true;
}

// Expiry defaults to one hour from now, and "expires" and "lifetime" each replace their own
// default without touching the other. A bad "set" ends the loop at once, and the save below is
// skipped.
bool import_kwsession(xmlNode *obj, time_t now)
{
    kwsession_t *s = kwsession_create0();
    s->target = routetarget_create();
    s->lifetime = 3600;
    s->expires = now + 3600;
    bool ok = true;
    for (xmlNode *c = obj->children; c && ok; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        std::string name = (const char *)c->name, v;
        xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", "persist_importxml", name.c_str());
        // Handled before the node_text test below, which would drop the element: "set" holds child
        // elements, and the text it has of its own is not what is wanted.
        if (name == "set") {
            std::string key, value;
            bool has_key = false, has_value = false;
            for (xmlNode *k = c->children; k; k = k->next) {
                if (is(k, "key"))
                    has_key = node_text(k, &key);
                else if (is(k, "value")) {
                    // The value is decoded here instead of by node_text for two reasons: it is
                    // hexadecimal whether or not the attribute says so, and an empty value is
                    // valid, where node_text would return false. has_value records that the
                    // element was there.
                    std::string hex;
                    for (xmlNode *t = k->children; t; t = t->next)
                        if (t->type == XML_TEXT_NODE && t->content)
                            hex += (const char *)t->content;
                    has_value = true;
                    vbuf_t *raw = vbuf_create(0, 0);
                    if (hex.size() % 2 == 0)
                        for (size_t i = 0; i < hex.size(); i += 2) {
                            char b[3] = {hex[i], hex[i + 1], 0};
                            vbuf_appendbyte(raw, (char)strtol(b, nullptr, 16));
                        }
                    // raw->ptr may be null when nothing was decoded, and a string must not be
                    // assigned from a null pointer.
                    value.assign(raw->ptr ? raw->ptr : "", raw->len);
                    vbuf_destroy(raw);
                }
            }
            int keyno = has_key ? atoi(key.c_str()) : 0;
            // Both parts are needed: a missing key, a key that is not a positive number or a
            // missing value element makes the session fail, and with it the import.
            if (keyno <= 0 || !has_value) {
                ok = false;
                break;
            }
            qap_option_add2pbuf2(&s->target->options, keyno, value.data(), (int)value.size());
            continue;
        }
        if (!node_text(c, &v))
            continue;
        if (name == "expires")
            s->expires = (time_t)to_int64(v);
        else if (name == "lifetime")
            s->lifetime = (int)to_int64(v);
        else if (name == "lb")
            s->target->lb = (int)to_int64(v);
        else if (name == "sourceaddr")
            set_text(&s->sourceaddr, v);
        else if (name == "destaddr")
            set_text(&s->destaddr, v);
        else if (name == "username")
            set_text(&s->target->username, v);
        else if (name == "out")
            rle_addout(s->target, v.c_str(), PERSIST_XML_FILE);
    }
    // a session the store refused would be lost without a word: the
    // import stops there and says so
    if (ok && (!persist_hooks.kwsession_save || persist_hooks.kwsession_save(s) != 0)) {
        xlog(XLOG_ERROR, "%s: keyword session %s -> %s could not be stored\n",
             "persist_importxml", s->sourceaddr ? s->sourceaddr : "",
             s->destaddr ? s->destaddr : "");
        ok = false;
    }
    kwsession_free2(s, 0);
    return ok;
}

// ---- spool walk ---------------------------------------------------------

void recurse(persistinfo_t *info, const std::string &path)
{
    // O_NOFOLLOW covers a directory that became a link after the lstat below. It also applies to
    // the start of the walk, so that must be a real directory and not a link to one.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        // A directory that does not exist is normal, for instance one of the clean-up's list that
        // was not created yet, so it is passed over without a log line.
        if (errno != ENOENT)
            xlog(XLOG_DEBUG2, "%s: could not open directory %s, errno %d\n", "persist_recurse",
                 path.c_str(), errno);
        // Needed when open worked and fdopendir failed; after success the descriptor belongs to
        // dir and closedir closes it.
        if (fd >= 0)
            close(fd);
        return;
    }
    void *cookie = info->prefunc ? info->prefunc(info, path.c_str()) : nullptr;
    // Subdirectories are collected and visited after closedir, so a deep tree does not hold one
    // open descriptor for each level.
    std::list<std::string> subdirs;
    bool at_start = path == info->name;
    while (struct dirent *de = readdir(dir)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        // Called before the entry is examined, so a file that cannot be read by lstat, a link or a
        // skipped "leveldb" still marks the directory as not empty for the clean-up.
        if (info->entryfunc)
            info->entryfunc(cookie);
        std::string full = path + "/" + de->d_name;
        // symbolic links are examined, never followed
        if (lstat(full.c_str(), &info->stbuf) != 0) {
            xlog(XLOG_DEBUG2, "%s: could not stat %s, errno %d\n", "persist_recurse",
                 full.c_str(), errno);
            continue;
        }
        if (S_ISDIR(info->stbuf.st_mode)) {
            if (strcmp(de->d_name, "leveldb") == 0)
                continue;
            // Put at the front, so keyword sessions are visited before the other subdirectories,
            // whatever order readdir gives.
            if (strcmp(de->d_name, "kwsession") == 0)
                subdirs.push_front(full);
            else
                subdirs.push_back(full);
        } else if (S_ISREG(info->stbuf.st_mode) && !at_start && info->filefunc) {
            info->filefunc(path.c_str(), de->d_name, info);
        }
    }
    closedir(dir);
    for (const auto &d : subdirs)
        recurse(info, d);
    if (info->postfunc)
        info->postfunc(path.c_str(), info, cookie);
}

// info->name holds the start path so that recurse can tell the first directory from the ones below
// it.
void walk(persistinfo_t *info, const std::string &start)
{
    snprintf(info->name, sizeof info->name, "%s", start.c_str());
    recurse(info, start);
}

std::string spool_root()
{
    if (spooldir && *spooldir)
        return spooldir;
    return std::string(zorv_basedir()) + "/spool";
}

// Keeps filetype, level and dirinfo in step with the directory being walked. The first directory
// with a known name sets the type and level 1, and deeper ones add one: for spool/qe/a/b the
// levels are 1, 2 and 3. load_post undoes one step for each directory. The returned cookie is
// null, since the state lives in info.
void *load_pre(persistinfo_t *info, const char *path)
{
    xlog(XLOG_DEBUG2, "%s: descending into %s, filetype=%d, level=%d\n", "persist_load_pre", path,
         info->filetype, info->level);
    std::string p = path;
    if (info->filetype == PI_NONE) {
        size_t slash = p.rfind('/');
        std::string parent = slash == std::string::npos ? "" : p.substr(0, slash);
        struct {
            const char *suffix;
            persist_file_t type;
            int base;
        } kinds[] = {
            {"/qe", PI_QE, DIRINFO_BASE_QE},
            {"/dlr", PI_DLR, DIRINFO_BASE_DLR},
            {"/kwsession", PI_KWSESSION, DIRINFO_BASE_KWSESSION},
            {"/leveldb", PI_LEVELDB, -1},
        };
        // A pool is recognised by its parent, since its own name can be anything: spool/sat/abc
        // looks up the pool "abc". This comes before the table, so a pool that happens to be
        // called "qe" is still a pool.
        if (ends_with(parent, "/sat") && slash + 1 < p.size()) {
            info->filetype = PI_SAT;
            info->level = 1;
            info->satpool = satpool_find(p.c_str() + slash + 1);
            info->dirinfo = nullptr;
            return nullptr;
        }
        for (const auto &k : kinds)
            if (ends_with(p, k.suffix)) {
                info->filetype = k.type;
                info->level = 1;
                info->dirinfo = k.base >= 0 ? dirinfo_find((dirinfobase_t)k.base) : nullptr;
                break;
            }
        return nullptr;
    }
    info->level++;
    // Kinds without a dirinfo, such as sat, stay at null all the way down.
    if (info->dirinfo)
        info->dirinfo = dirinfo_getchild(info->dirinfo, last_component(p).c_str());
    return nullptr;
}

void load_post(const char *path, persistinfo_t *info, void *)
{
    xlog(XLOG_DEBUG2, "%s: done with %s, type %d, level %d\n", "persist_load_post", path,
         info->filetype, info->level);
    // Directories above a known kind did not raise the level, so there is nothing to undo.
    if (info->filetype == PI_NONE)
        return;
    info->level--;
    if (info->dirinfo)
        info->dirinfo = dirinfo_get_parent(info->dirinfo);
    // On leaving the top directory of a kind the state is cleared, so the next sibling is
    // classified afresh. Otherwise spool/dlr visited after spool/qe would be loaded as messages.
    if (info->level <= 0) {
        info->filetype = PI_NONE;
        info->satpool = nullptr;
        info->dirinfo = nullptr;
        info->level = 0;
    }
}

void load_message(const char *path, const char *name, persistinfo_t *info)
{
    dirinfo_addchild(info->dirinfo);
    int n = queues_loadfile(path, name, info->dirinfo);
    if (n > 0)
        info->nentries += n;
}

void load_dlr(const char *path, const char *name, persistinfo_t *info)
{
    // Tested before dirinfo_addchild, so a file that nobody loads is not added to its directory.
    if (!persist_hooks.dlr_load)
        return;
    dirinfo_addchild(info->dirinfo);
    persist_hooks.dlr_load(path, name, info->dirinfo);
}

// Chooses the loader by the kind of directory, not by the file name. The name decides under
// PI_NONE, where the directory says nothing, and under PI_QE, where files starting with "body-"
// are passed over.
void load_file(const char *path, const char *name, persistinfo_t *info)
{
    std::string full = std::string(path) + "/" + name;
    switch (info->filetype) {
    case PI_QE:
        if (!starts_with(name, "body-"))
            load_message(path, name, info);
        break;
    case PI_DLR:
        load_dlr(path, name, info);
        break;
    case PI_SAT:
        if (info->satpool && persist_hooks.satentry_load)
            persist_hooks.satentry_load(info->satpool, full.c_str(), (time_t)info->now);
        break;
    case PI_KWSESSION:
        if (persist_hooks.kwsession_load) {
            dirinfo_addchild(info->dirinfo);
            persist_hooks.kwsession_load(full.c_str(), info->dirinfo);
        }
        break;
    // recurse does not descend into a subdirectory with this name, so this applies when a walk
    // starts in one.
    case PI_LEVELDB:
        break;
    case PI_NONE:
        if (starts_with(name, "qe-"))
            load_message(path, name, info);
        else if (starts_with(name, "dlr-"))
            load_dlr(path, name, info);
        break;
    }
}

// ---- clean-up -------------------------------------------------------------

struct cleanup_t {
    int isempty;
};

time_t last_cleanup = 0;
// Kept apart from last_cleanup so that the first clean-up runs whatever time it is given, even one
// less than a day after zero.
bool cleaned_once = false;

void *cleanup_pre(persistinfo_t *info, const char *path)
{
    // Runs first so that info->dirinfo is right when cleanup_file passes it on with a removed
    // file.
    load_pre(info, path);
    cleanup_t *c = new cleanup_t;
    c->isempty = 1;
    return c;
}

void cleanup_entry(void *cookie)
{
    if (cookie)
        ((cleanup_t *)cookie)->isempty = 0;
}

void cleanup_file(const char *path, const char *name, persistinfo_t *info)
{
    // The age must be exceeded: with 864000 seconds, a file changed exactly ten days ago stays and
    // one a second older goes.
    if ((int64_t)info->stbuf.st_mtime + info->stalefileage >= info->now)
        return;
    std::string full = std::string(path) + "/" + name;
    xlog(XLOG_DEBUG, "%s: removing forgotten spool file %s\n", "persist_cleanup", full.c_str());
    dirinfo_unlink(info->dirinfo, full.c_str());
}

void cleanup_post(const char *path, persistinfo_t *info, void *cookie)
{
    // A directory counts as empty if the walk saw no entry in it. One whose last file was removed
    // in this pass therefore stays until a later pass, and so does the parent of a directory
    // removed just now.
    cleanup_t *c = (cleanup_t *)cookie;
    struct stat st;
    // The directory must also be unchanged for an hour, so one just made for a file still to come
    // is left alone. lstat is called again because info->stbuf was overwritten by the entries
    // below.
    if (c && c->isempty && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
        (int64_t)st.st_mtime + 3600 < info->now) {
        xlog(XLOG_DEBUG, "%s: removing empty spool dir %s\n", "persist_cleanup", path);
        dirinfo_unlink(nullptr, path);
    }
    delete c;
    // Comes last and undoes the load_pre call made in cleanup_pre; without it level would only
    // grow, and the type would carry over to the next sibling.
    load_post(path, info, nullptr);
}

// Clears the callbacks too, so they have to be set after this call, as both users do.
void info_init(persistinfo_t *info, time_t now)
{
    memset(info, 0, sizeof *info);
    info->filetype = PI_NONE;
    info->now = now;
}

// Makes a new directory entry durable; fsync on the file covers its contents but not its name.
bool sync_dir(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

} // namespace

extern "C" {

// ---- line form ------------------------------------------------------------

void persist_appendstring(vbuf_t *buf, const char *name, const char *value, int length)
{
    if (!buf || !name || !value || length == 0)
        return;
    if (length < 0)
        length = (int)strlen(value);
    vbuf_append(buf, name);
    vbuf_append(buf, ": ");
    vbuf_append2(buf, value, length);
    vbuf_appendbyte(buf, '\n');
}

void persist_appendvbuf(vbuf_t *buf, const char *name, const vbuf_t *value)
{
    if (value && value->len > 0)
        persist_appendstring(buf, name, value->ptr, value->len);
}

void persist_appendint(vbuf_t *buf, const char *name, int value)
{
    persist_appendtime(buf, name, (time_t)value);
}

// A zero is written like other values, unlike in the XML form, which leaves it out.
void persist_appendtime(vbuf_t *buf, const char *name, time_t value)
{
    if (!buf || !name)
        return;
    vbuf_append(buf, name);
    vbuf_append(buf, ": ");
    vbuf_appendint64(buf, (int64_t)value);
    vbuf_appendbyte(buf, '\n');
}

// The colon must follow the name at once, so "dest" does not match "destaddr: 1". A matching line
// with an empty value returns 1 and leaves buf empty. On a mismatch buf is not touched.
int persist_parsestring(const char *line, const char *name, vbuf_t *buf)
{
    if (!line || !name || !buf)
        return 0;
    size_t n = strlen(name);
    // The order of the tests keeps the reads inside the line: line[n] is looked at once the n
    // bytes before it matched, and line[n + 1] once line[n] is a colon.
    if (strncmp(line, name, n) != 0 || line[n] != ':' || line[n + 1] != ' ')
        return 0;
    const char *value = line + n + 2;
    size_t len = strcspn(value, "\r\n");
    vbuf_init(buf);
    vbuf_append2(buf, value, (int)len);
    return 1;
}

int persist_parseint64(const char *line, const char *name, int64_t *value)
{
    if (!line || !name || !value)
        return 0;
    size_t n = strlen(name);
    if (strncmp(line, name, n) != 0 || line[n] != ':' || line[n + 1] == '\0')
        return 0;
    const char *start = line + n + 2;
    char *end;
    errno = 0;
    // Base 0 takes the prefixes of C: "0x10" gives 16 and "010" gives 8. Text after the digits is
    // ignored; no digits or an overflow fails and leaves *value as it was.
    long long v = strtoll(start, &end, 0);
    if (end == start || errno == ERANGE)
        return 0;
    *value = v;
    return 1;
}

int persist_parseint(const char *line, const char *name, int *value)
{
    int64_t v;
    // Without the range test 4294967297 would be cut down to 1 and accepted.
    if (!value || !persist_parseint64(line, name, &v) || v < INT32_MIN || v > INT32_MAX)
        return 0;
    *value = (int)v;
    return 1;
}

int persist_parsetime(const char *line, const char *name, time_t *value)
{
    int64_t v;
    if (!value || !persist_parseint64(line, name, &v))
        return 0;
    *value = (time_t)v;
    return 1;
}

// ---- XML writers -------------------------------------------------------

void persist_appendxml_int(vbuf_t *buf, const char *name, int value)
{
    persist_appendxml_time(buf, name, (time_t)value);
}

// A zero stands for "not set" and writes no element; negative values are written.
void persist_appendxml_time(vbuf_t *buf, const char *name, time_t value)
{
    if (!buf || !name || value == 0)
        return;
    char b[32];
    snprintf(b, sizeof b, "%lld", (long long)value);
    element(buf, name, b);
}

void persist_appendxml_string(vbuf_t *buf, const char *name, const char *value)
{
    if (buf && name && value)
        text_element(buf, name, value, (int)strlen(value));
}

void persist_appendxml_vbuf(vbuf_t *buf, const char *name, const vbuf_t *value)
{
    if (buf && name && value)
        text_element(buf, name, value->ptr, value->len);
}

// Uses hexadecimal even for plain text, where text_element would do so only for control bytes.
void persist_appendxml_vbuf_hex(vbuf_t *buf, const char *name, const vbuf_t *value)
{
    if (!buf || !name || !value || value->len <= 0)
        return;
    vbuf_append(buf, " <");
    vbuf_append(buf, name);
    vbuf_append(buf, " encoding='hex'>");
    vbuf_appendhex2(buf, value->ptr, value->len);
    vbuf_append(buf, "</");
    vbuf_append(buf, name);
    vbuf_append(buf, ">\n");
}

int persist_export_int(FILE *file, const char *name, int value)
{
    return persist_export_int64(file, name, value);
}

int persist_export_int64(FILE *file, const char *name, int64_t value)
{
    vbuf_t v;
    vbuf_init0(&v);
    persist_appendxml_time(&v, name, (time_t)value);
    int rc = print(file, &v);
    vbuf_freeptr(&v);
    return rc;
}

int persist_export_time(FILE *file, const char *name, time_t value)
{
    return persist_export_int64(file, name, (int64_t)value);
}

int persist_export_string(FILE *file, const char *name, const char *value)
{
    vbuf_t v;
    vbuf_init0(&v);
    persist_appendxml_string(&v, name, value);
    int rc = print(file, &v);
    vbuf_freeptr(&v);
    return rc;
}

// ---- walk ----------------------------------------------------------------

void persist_load(void)
{
    // One info is carried through the whole walk and holds the state that load_pre and load_post
    // maintain.
    persistinfo_t *info = new persistinfo_t;
    info_init(info, xgetsecs2("persist_load"));
    info->prefunc = load_pre;
    info->filefunc = load_file;
    info->postfunc = load_post;
    std::string root = spool_root();
    xlog(XLOG_DEBUG, "%s: start\n", "persist_load");
    xlog(XLOG_DEBUG2, "%s: checking %s\n", "persist_load", root.c_str());
    walk(info, root);
    xlog(XLOG_INFO, "%s: done\n", "persist_load");
    delete info;
}

// Makes the next persist_cleanup_at run at once, without waiting for the day to pass.
void persist_cleanup_reset(void)
{
    cleaned_once = false;
    last_cleanup = 0;
}

void persist_cleanup_at(time_t now)
{
    // At most one pass a day, however often this is called; a clock set back also counts as less
    // than a day.
    if (cleaned_once && now - last_cleanup < 86400)
        return;
    std::string root = spool_root();
    struct {
        const char *dir;
        int64_t age;
        int facility;
    } dirs[] = {
        {"qe", 864000, 0},
        {"dlr", 864000, LOGFAC_DLR},
        {"dlr_in", 2678400, LOGFAC_DLR},
        {"trans", 864000, 0},
        {"sat", -1, 0},
    };
    persistinfo_t *info = new persistinfo_t;
    for (const auto &d : dirs) {
        int64_t age = d.age;
        if (age < 0) {
            // without the pools' lifetimes a live binding's file could go
            if (!persist_hooks.satpool_maxexpire)
                continue;
            // Adds three days to the longest lifetime: a maximum of 86400 gives 86400 + 259200 =
            // 345600 seconds, four days.
            age = persist_hooks.satpool_maxexpire() + 259200;
        }
        // Started afresh for each directory, so no type, level or dirinfo is left over from the
        // walk before.
        info_init(info, now);
        info->stalefileage = age;
        info->prefunc = cleanup_pre;
        info->entryfunc = cleanup_entry;
        info->filefunc = cleanup_file;
        info->postfunc = cleanup_post;
        std::string path = root + "/" + d.dir;
        xlog(XLOG_DEBUG2 | d.facility, "%s: checking %s\n", "persist_cleanup", path.c_str());
        walk(info, path);
    }
    delete info;
    cleaned_once = true;
    last_cleanup = now;
}

void persist_cleanup(void)
{
    // The symbol is weak, so its address is null in a program that does not define it and must be
    // tested before the value is read. Such a program does clean up; a flag of 0 turns it off.
    if (&persistfiles && persistfiles == 0)
        return;
    persist_cleanup_at(xgetsecs2("persist_cleanup"));
}

// ---- export and import -------------------------------------------------

int export_spool(void)
{
    xlog(XLOG_INFO, "%s: enter\n", "export_spool");
    if (access(PERSIST_XML_FILE, F_OK) == 0) {
        xlog(XLOG_ERROR, "%s: file `%s' already exists\n", "export_spool", PERSIST_XML_FILE);
        return -1;
    }
    char tmp[64];
    snprintf(tmp, sizeof tmp, ".%s.%ld.tmp", PERSIST_XML_FILE, (long)getpid());
    // O_EXCL refuses a temporary file that already exists, and mode 0600 keeps the exported
    // messages from other users.
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        xlog(XLOG_ERROR, "%s: could not create `%s': errno %d\n", "export_spool", tmp, errno);
        if (fd >= 0) {
            close(fd);
            unlink(tmp);
        }
        return -1;
    }
    bool ok = fputs("<zorv>\n", f) >= 0;
    // After the first failure the remaining writers are not called, and the file is thrown away
    // below.
    for (auto writer : {persist_hooks.qe_export, persist_hooks.dlr_export, persist_hooks.sat_export,
                        persist_hooks.kwsession_export})
        if (ok && writer && writer(f) != 0)
            ok = false;
    // fflush must come before fsync, which can only store what stdio has already handed to the
    // kernel.
    ok = ok && fputs("</zorv>\n", f) >= 0 && fflush(f) == 0 && !ferror(f) && fsync(fd) == 0;
    // fclose stands first so that it runs even when ok is already false; its own failure counts as
    // well.
    ok = fclose(f) == 0 && ok;
    // linked, not renamed: a "zorv.xml" that appeared meanwhile stays
    if (ok && link(tmp, PERSIST_XML_FILE) != 0) {
        xlog(XLOG_ERROR, "%s: could not write `%s': errno %d\n", "export_spool", PERSIST_XML_FILE,
             errno);
        ok = false;
    }
    // Done in both cases: after a successful link the data stays reachable under the final name.
    unlink(tmp);
    if (!ok) {
        xlog(XLOG_ERROR, "%s: export failed, no `%s' written\n", "export_spool", PERSIST_XML_FILE);
        return -1;
    }
    sync_dir(".");
    return 0;
}

// Objects are handed over one by one as they are read. The first failure ends the loop, but what
// was imported before it stays, so a second run on the same file would bring those objects in
// again.
int persist_importxml(void)
{
    if (access(PERSIST_XML_FILE, R_OK) != 0) {
        xlog(XLOG_INFO, "Can't open XML file '%s'\n", PERSIST_XML_FILE);
        return -1;
    }
    if (persist_hooks.qe_db_init)
        persist_hooks.qe_db_init();
    // no entity substitution, no DTD loading, no network
    xmlDoc *doc = xmlReadFile(PERSIST_XML_FILE, nullptr, XML_PARSE_NONET);
    if (!doc)
        return -1;
    xmlNode *root = xmlDocGetRootElement(doc);
    xlog(XLOG_DEBUG, "%s: Got child `%s'\n", "persist_importxml",
         root ? (const char *)root->name : "");
    // Set before the loop, so the flag is already on when the first object is inserted.
    if (&persistfiles)
        persistfiles = 1;
    time_t now = xgetsecs2("persist_importxml");
    bool failed = false;
    if (root && strcmp((const char *)root->name, "zorv") == 0) {
        for (xmlNode *c = root->children; c && !failed; c = c->next) {
            if (c->type != XML_ELEMENT_NODE)
                continue;
            xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", "persist_importxml", (const char *)c->name);
            if (is(c, "qe"))
                failed = !import_qe(c);
            else if (is(c, "dlr"))
                failed = !import_dlr(c);
            else if (is(c, "sat"))
                failed = !import_sat(c, now);
            else if (is(c, "keywordsession"))
                failed = !import_kwsession(c, now);
        }
    }
    // Skipped after a failure, although entries already added to the pools remain in them.
    if (!failed && persist_hooks.satpools_persistall)
        persist_hooks.satpools_persistall();
    xmlFreeDoc(doc);
    return failed ? -1 : 0;
}

} // extern "C"
