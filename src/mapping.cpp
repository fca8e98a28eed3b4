#include "mapping.h"

#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "matcher.h"
#include "memory.h"
#include "vbuf.h"

namespace {

// For each table, the entries whose first byte is b, in file order: a scan
// tries only those at a position holding b, with the same winner as trying
// the whole table in order.
struct Index {
    std::vector<const mappingentry_t *> in[256];
    std::vector<const mappingentry_t *> out[256];
};

void free_entry(void *p)
{
    mappingentry_t *e = (mappingentry_t *)p;
    vbuf_freeptr(&e->in);
    vbuf_freeptr(&e->out);
    zorv_free(e);
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// One word of an entry: comma-separated items, each two hexadecimal digits
// (one byte) or a double-quoted text taken as written, whose closing quote
// ends the word. false when the word does not parse.
bool mapping_parse(const char *word, vbuf_t *bytes)
{
    const char *p = word;
    while (*p) {
        if (*p == ',') {
            p++;
        } else if (*p == '"') {
            const char *end = strchr(p + 1, '"');
            size_t n = end ? (size_t)(end - p - 1) : strlen(p + 1);
            vbuf_append2(bytes, p + 1, (int)n);
            return true; // what follows the closing quote is not read
        } else if (is_hex(*p)) {
            if (!is_hex(p[1])) {
                if (p[1] == ',' || p[1] == 0) {
                    xlog(XLOG_ERROR, "%s: Invalid hex value: `%s' in a mapping file.\n",
                         "mapping_parse", word);
                }
                return false;
            }
            if (p[2] != ',' && p[2] != 0)
                return false; // a third digit, or any other character
            vbuf_appendbyte(bytes, (char)(hex_value(p[0]) * 16 + hex_value(p[1])));
            p += 2;
        } else {
            return false;
        }
    }
    return true;
}

struct Loader {
    const char *file;
    regexp_matcher_t matcher;
    mapping_t *mapping;
    pbuf_t *section = nullptr; // the table being read; NULL outside a section
    mappingtype_t type = MAPPINGTYPE_NONE;
};

int syntax_error(Loader *l, int row)
{
    xlog(XLOG_WARNING, "%s: syntax error on line %d in mapping file `%s'\n", "mapping_load", row,
         l->file);
    return -1;
}

int read_line(void *config, vbuf_t *line, int row)
{
    Loader *l = (Loader *)config;
    const char *text = vbuf_notnull(line);
    int rc = matcher_match(&l->matcher, text);
    if (rc == 3) {
        // two words
        const char *w1 = matcher_result(&l->matcher, 1);
        const char *w2 = matcher_result(&l->matcher, 2);
        if (!l->section) {
            if (strcmp(w2, "<") != 0)
                return syntax_error(l, row);
            if (strcmp(w1, "IN") == 0)
                l->type = MAPPINGTYPE_IN;
            else if (strcmp(w1, "OUT") == 0)
                l->type = MAPPINGTYPE_OUT;
            else
                return syntax_error(l, row);
            l->section = pbuf_create(16, 16, free_entry);
            return 0;
        }
        mappingentry_t *e = (mappingentry_t *)zorv_calloc(1, sizeof *e);
        vbuf_init0(&e->in);
        vbuf_init0(&e->out);
        if (!mapping_parse(w1, &e->in) || e->in.len == 0 || !mapping_parse(w2, &e->out)) {
            free_entry(e);
            return syntax_error(l, row);
        }
        pbuf_append(l->section, e);
        return 0;
    }
    if (rc == 1 && text[0] == '>' && l->section) {
        pbuf_t **table = l->type == MAPPINGTYPE_IN ? &l->mapping->in : &l->mapping->out;
        // a later section of the same kind replaces an earlier one
        pbuf_free(*table);
        *table = l->section;
        l->section = nullptr;
        return 0;
    }
    return syntax_error(l, row);
}

void build_index(mapping_t *m)
{
    Index *ix = new Index;
    const pbuf_t *tables[2] = {m->in, m->out};
    std::vector<const mappingentry_t *> *slots[2] = {ix->in, ix->out};
    for (int t = 0; t < 2; t++) {
        for (int i = 0; i < pbuf_size(tables[t]); i++) {
            const mappingentry_t *e = (const mappingentry_t *)pbuf_getat(tables[t], i);
            slots[t][(unsigned char)e->in.ptr[0]].push_back(e);
        }
    }
    m->index = ix;
}

} // namespace

extern "C" {

mapping_t *mapping_load(const char *file)
{
    xlog(XLOG_DEBUG, "%s: file=%s\n", "mapping_load", file ? file : "(null)");
    if (!file || !*file)
        return nullptr;
    Loader l;
    l.file = file;
    if (matcher_init(&l.matcher, REGEXP_MATCHER_MAPPING_ENTRY) != 0)
        return nullptr;
    l.mapping = (mapping_t *)zorv_calloc(1, sizeof *l.mapping);
    int rc = config_read_with_row(file, &l, read_line);
    matcher_destroy(&l.matcher);
    if (rc == 0 && l.section) {
        xlog(XLOG_ERROR, "%s: File `%s' seems to be missing a final '>'\n", "mapping_load", file);
        rc = -1;
    }
    pbuf_free(l.section);
    if (rc != 0) {
        mapping_free(l.mapping);
        return nullptr;
    }
    build_index(l.mapping);
    return l.mapping;
}

void mapping_free(mapping_t *m)
{
    if (!m)
        return;
    pbuf_free(m->in);
    pbuf_free(m->out);
    delete (Index *)m->index;
    zorv_free(m);
}

int mapping_apply(const mapping_t *m, int type, const vbuf_t *src, vbuf_t *dest)
{
    if (!m || !m->index || !dest || (type != MAPPINGTYPE_IN && type != MAPPINGTYPE_OUT))
        return -1;
    const pbuf_t *table = type == MAPPINGTYPE_IN ? m->in : m->out;
    if (pbuf_size(table) <= 0)
        return -1;
    const Index *ix = (const Index *)m->index;
    const std::vector<const mappingentry_t *> *slots = type == MAPPINGTYPE_IN ? ix->in : ix->out;
    const char *s = src ? vbuf_notnull(src) : "";
    size_t len = src ? src->len : 0;
    size_t start = dest->len;
    size_t pos = 0, copied = 0; // bytes before copied are in dest
    while (pos < len) {
        const mappingentry_t *hit = nullptr;
        for (const mappingentry_t *e : slots[(unsigned char)s[pos]]) {
            // only within the text: an entry ending in 00 never reaches past its end
            if (e->in.len <= len - pos && memcmp(s + pos, e->in.ptr, e->in.len) == 0) {
                hit = e;
                break;
            }
        }
        if (!hit) {
            pos++;
            continue;
        }
        vbuf_append2(dest, s + copied, (int)(pos - copied));
        vbuf_append2(dest, vbuf_notnull(&hit->out), (int)hit->out.len);
        pos += hit->in.len;
        copied = pos;
    }
    vbuf_append2(dest, s + copied, (int)(len - copied));
    xlog(XLOG_DEBUG, "%s: Changed `%.*s' to `%.*s'\n", "mapping_apply", (int)len, s,
         (int)(dest->len - start), vbuf_notnull(dest) + start);
    return (int)dest->len;
}

} // extern "C"
