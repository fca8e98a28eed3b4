#include "dynconf3.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "confhook.h"
#include "config.h"
#include "log.h"
#include "matcher.h"
#include "memory.h"
#include "mutex.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"

extern "C" {
char **zorv_envp = nullptr;
}

namespace {

// One line of server.cfg, matched from its first character. The highest
// group that took part tells the kind of line: none a comment (or a line
// beginning with "="), 1 the end of a section, 2-3 a section header, 4(-5)
// a keyword (with value). A "#" comment after a keyword or value is taken
// off in code before (split_comment): found by the pattern, it costs time
// quadratic in the length of the value.
const char file_pattern[] =
    "(?:^#.*)|(>)|(?:([A-Z]+)\\s+([^\\s]+)\\s+<)|(?:(?:([^=]+)(?:=(.*))?)?)";

// ZORV_<section word>_<name>__<keyword>=<value> or ZORV_<keyword>=<value>
const char env_pattern[] = "(ZORV_([^_]+)_(.+)__([^=]+)=(.*))|(ZORV_([^=]+)=(.*))";

const char *const section_words[CONF_SECTION_COUNT] = {
    nullptr, "CONNECTOR", "CONNECTORGROUP", "DB", "DOMAIN", "PLUGIN", "SATPOOL", "SERVICE",
};

struct module_t {
    bool initialised = false;
    // Guards current, the file parser (file_matcher and reader), the text,
    // URL and list getters, section look-up and the walks. Never held
    // together with env_lock.
    mutex_t *lock = nullptr;
    // Guards env_lines and env_matcher.
    mutex_t *env_lock = nullptr;
    dynconf3_t *current = nullptr;
    pbuf_t *env_lines = nullptr; // NULL until the first build captures them
    regexp_matcher_t file_matcher{};
    regexp_matcher_t env_matcher{};
    config_reader_t reader{};
    std::string hostfile;
    // the file read now, and where each section of the snapshot being read
    // was opened ("file line N", by kind and name): a second block of one
    // kind and name is merged into the first, whose keys win
    std::string reading;
    std::map<std::pair<int, std::string>, std::string> opened_at;
    const dynconf3_t *opened_for = nullptr;
};

module_t mod;

// ---- snapshots and sections ---------------------------------------------

void section_free(void *p)
{
    conf_section_t *s = (conf_section_t *)p;
    if (!s)
        return;
    pbuf_free(s->values);
    zorv_free(s->name);
    zorv_free(s);
}

dynconf3_t *snapshot_create()
{
    dynconf3_t *conf = (dynconf3_t *)zorv_calloc(1, sizeof(dynconf3_t));
    conf->values = dc3_values_create();
    for (int k = 0; k < CONF_SECTION_COUNT; k++) {
        conf->sections[k] = tcmapnew();
        conf->section_list[k] = pbuf_create(0, 0, section_free);
    }
    return conf;
}

void snapshot_free(dynconf3_t *conf)
{
    if (!conf)
        return;
    pbuf_free(conf->values);
    for (int k = 0; k < CONF_SECTION_COUNT; k++) {
        tcmapdel(conf->sections[k]);
        pbuf_free(conf->section_list[k]);
    }
    zorv_free(conf->current_section_name);
    zorv_free(conf);
}

void reset_parse_state(dynconf3_t *conf)
{
    conf->current_section = nullptr;
    zorv_free(conf->current_section_name);
    conf->current_section_name = nullptr;
}

conf_section_t *lookup_section(const dynconf3_t *conf, int kind, const char *name)
{
    if (!conf || kind <= CONF_SECTION_GENERAL || kind >= CONF_SECTION_COUNT || !name)
        return nullptr;
    int sz = 0;
    const void *p = tcmapget(conf->sections[kind], name, (int)strlen(name), &sz);
    if (!p || sz != (int)sizeof(conf_section_t *))
        return nullptr;
    conf_section_t *s;
    memcpy(&s, p, sizeof s);
    return s;
}

// Makes the named section of a kind the parse state, creating it when
// missing: two blocks of one kind and name are one section.
void open_section(dynconf3_t *conf, conf_section_no_t kind, const char *name)
{
    conf_section_t *s = lookup_section(conf, kind, name);
    if (!s) {
        s = (conf_section_t *)zorv_calloc(1, sizeof(conf_section_t));
        s->conf = conf;
        s->section_no = kind;
        s->values = dc3_values_create();
        s->name = xstrdup(name);
        tcmapput(conf->sections[kind], name, (int)strlen(name), &s, sizeof s);
        pbuf_append(conf->section_list[kind], s);
    }
    conf->current_section = s;
    zorv_free(conf->current_section_name);
    conf->current_section_name = xstrdup(name);
}

conf_section_no_t section_kind(const char *word)
{
    for (int k = 1; k < CONF_SECTION_COUNT; k++)
        if (strcmp(word, section_words[k]) == 0)
            return (conf_section_no_t)k;
    return CONF_SECTION_GENERAL;
}

// Read on every getter call, so by index without the checked accessors:
// key numbers are below the array's size or not in it.
inline const conf_value_t *first_value(const pbuf_t *values, conf_name_t name)
{
    if (!values || name < 0 || name >= values->used)
        return nullptr;
    const pbuf_t *list = (const pbuf_t *)values->ptr[name];
    return list && list->used > 0 ? (const conf_value_t *)list->ptr[0] : nullptr;
}

// ---- reading lines -------------------------------------------------------

// white space as the line pattern's \s knows it
bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A key line that ends in a comment: white space followed by "#". With a
// value, the value ends at the last non-blank character before the last
// such comment; without one the keyword runs to the blank right before its
// "#" (so "  # note" is the keyword " "), and a line of white space and
// "#" alone is a comment.
struct key_line_t {
    bool comment = false; // the line ends in a comment
    bool has_key = false;
    bool has_value = false;
    std::string_view key, value;
};

key_line_t split_comment(std::string_view s)
{
    key_line_t r;
    size_t n = s.size();
    size_t e = std::min(s.find('='), n);
    size_t last = 0;        // the last "#" after white space
    size_t last_in_key = 0; // the same before the first "="
    for (size_t j = 1; j < n; j++) {
        if (s[j] != '#' || !is_space(s[j - 1]))
            continue;
        last = j;
        if (j < e)
            last_in_key = j;
    }
    if (e > 0 && e < n && last > e) {
        size_t k = last - 1;
        while (k > 0 && is_space(s[k - 1]))
            k--;
        if (k > e + 1) {
            r.comment = r.has_key = r.has_value = true;
            r.key = s.substr(0, e);
            r.value = s.substr(e + 1, k - e - 1);
            return r;
        }
    }
    if (last_in_key >= 2) {
        r.comment = r.has_key = true;
        r.key = s.substr(0, last_in_key - 1);
        return r;
    }
    size_t k = 0;
    while (k < n && is_space(s[k]))
        k++;
    r.comment = k > 0 && k < n && s[k] == '#';
    return r;
}

// What a line of server.cfg is; runs with mod.lock held (the pattern's
// results are shared). The texts point into the matcher or the line.
struct line_t {
    int kind = DC3_LINE_IGNORED;
    std::string_view a, b;
    bool has_value = false;
};

line_t read_line_locked(const char *text, size_t len)
{
    line_t l;
    regexp_matcher_t *m = &mod.file_matcher;
    // quiet: the line may hold a password; what was set is logged masked
    int rc = matcher_match_quiet(m, text);
    switch (rc - 1) {
    case 1:
        l.kind = DC3_LINE_END;
        return l;
    case 2:
    case 3:
        l.kind = DC3_LINE_SECTION;
        l.a = matcher_result(m, 2);
        l.b = matcher_result(m, 3);
        return l;
    case 4:
    case 5: {
        key_line_t k = split_comment(std::string_view(text, len));
        if (k.comment) {
            l.kind = k.has_key ? DC3_LINE_KEY : DC3_LINE_IGNORED;
            l.a = k.key;
            l.b = k.value;
            l.has_value = k.has_value;
            return l;
        }
        l.kind = DC3_LINE_KEY;
        l.a = matcher_result(m, 4);
        l.b = matcher_result(m, 5);
        l.has_value = rc - 1 == 5;
        return l;
    }
    default: // a comment, or a line beginning with "="
        return l;
    }
}

// ---- setting keywords -----------------------------------------------------

// Resolves a keyword as written in the parse state's section kind: a
// keyword not in the table whose text after its last "_" reads wholly as a
// number (IP_ALLOW_2, IP_ALLOW_) names the key before that "_", which is
// how the values of a list key are written on separate lines.
conf_name_t resolve_keyword(conf_section_no_t kind, const char *keyword)
{
    conf_name_t name = dc3_lookup_keyword(kind, keyword);
    if (name != CONF_NO_NAME)
        return name;
    const char *us = strrchr(keyword, '_');
    if (!us)
        return CONF_NO_NAME;
    char *end = nullptr;
    (void)strtol(us + 1, &end, 0);
    if (*end != '\0')
        return CONF_NO_NAME;
    std::string base(keyword, (size_t)(us - keyword));
    return dc3_lookup_keyword(kind, base.c_str());
}

int dc3_add_value(dynconf3_t *conf, const char *keyword, const char *value, int from_env)
{
    conf_section_no_t kind =
        conf->current_section ? conf->current_section->section_no : CONF_SECTION_GENERAL;
    conf_name_t name = resolve_keyword(kind, keyword);
    const conf_entry_t *entry = name != CONF_NO_NAME ? dc3_get_entry(name) : nullptr;
    if (!entry) {
        // the "keyword" of a line without "=" is the whole line
        vbuf_t shown;
        vbuf_init0(&shown);
        config_append_shown_line(&shown, keyword, 0);
        xlog(XLOG_INFO, "%s: unknown keyword `%s'\n", "dc3_add_value", vbuf_tostring(&shown));
        vbuf_freeptr(&shown);
        return -1;
    }
    if (entry->importance == CONF_UNUSED) {
        xlog(XLOG_INFO,
             "%s: keyword `%s' is no longer used and can safely be removed from the "
             "configuration\n",
             "dc3_add_value", keyword);
        return 0;
    }
    vbuf_t shown;
    vbuf_init0(&shown);
    if (value)
        conf_append_shown_value(&shown, name, value);
    else
        vbuf_append(&shown, "(null)");
    xlog(XLOG_DEBUG2, "%s: set `%s' (key %d) to `%s'\n", "dc3_add_value", keyword, (int)name,
         vbuf_tostring(&shown));
    vbuf_freeptr(&shown);
    return conf_entry_set(conf, entry, keyword, name, value, from_env);
}

// A second block of a kind and name already read is merged into the first,
// whose keys win: the operator who meant two sections hears of it, with
// both lines. Runs with mod.lock held.
void note_section_opened(const dynconf3_t *conf, conf_section_no_t kind, const std::string &name,
                         int row)
{
    if (mod.opened_for != conf) {
        mod.opened_at.clear();
        mod.opened_for = conf;
    }
    const std::string here = mod.reading + " line " + std::to_string(row);
    auto [it, first] = mod.opened_at.emplace(std::make_pair((int)kind, name), here);
    if (first)
        return;
    xlog(XLOG_WARNING,
         "%s: %s section `%s' at %s repeats the one at %s: they are read as one, and the keys of "
         "the first win\n",
         "dc3_parse_line", section_words[kind], name.c_str(), here.c_str(), it->second.c_str());
}

// The line handler of the server.cfg reader; runs with mod.lock held.
int dc3_parse_line(void *config, vbuf_t *line, int row)
{
    dynconf3_t *conf = (dynconf3_t *)config;
    line_t l = read_line_locked(vbuf_tostring(line), (size_t)vbuf_length(line));
    switch (l.kind) {
    case DC3_LINE_END:
        reset_parse_state(conf);
        return 0;
    case DC3_LINE_SECTION: {
        conf_section_no_t kind = section_kind(std::string(l.a).c_str());
        if (kind == CONF_SECTION_GENERAL)
            return -1;
        const std::string name(l.b);
        note_section_opened(conf, kind, name, row);
        open_section(conf, kind, name.c_str());
        return 0;
    }
    case DC3_LINE_KEY: {
        std::string value(l.b);
        return dc3_add_value(conf, std::string(l.a).c_str(), l.has_value ? value.c_str() : nullptr,
                             0);
    }
    default:
        return 0;
    }
}

// ---- the environment ------------------------------------------------------

void capture_environment()
{
    mod.env_lines = pbuf_create(0, 0, nullptr);
    char **envp = zorv_envp ? zorv_envp : environ;
    for (char **e = envp; e && *e; e++)
        if (strncmp(*e, "ZORV", 4) == 0)
            pbuf_append(mod.env_lines, xstrdup(*e));
}

// Environment names cannot hold "-": it is written "_DASH_".
std::string undash(const char *name)
{
    std::string s;
    for (const char *p = name; *p;) {
        if (strncmp(p, "_DASH_", 6) == 0) {
            s += '-';
            p += 6;
        } else {
            s += *p++;
        }
    }
    return s;
}

// Failures of single entries are logged by dc3_add_value and
// conf_entry_set and otherwise ignored: an entry the store cannot use is
// simply absent.
void load_environment(dynconf3_t *conf)
{
    mutex_lock(mod.env_lock);
    if (!mod.env_lines)
        capture_environment();
    regexp_matcher_t *m = &mod.env_matcher;
    for (int i = 0; i < pbuf_size(mod.env_lines); i++) {
        const char *line = (const char *)pbuf_getat(mod.env_lines, i);
        const char *eq = line ? strchr(line, '=') : nullptr;
        if (!eq)
            continue;
        // The name ends at the first "=": a value holding "__" or "=" would
        // otherwise give the section name and the keyword, and its pieces
        // would be logged. The pattern sees the name and its "=".
        std::string name(line, (size_t)(eq - line + 1));
        std::string value(eq + 1, strcspn(eq + 1, "\n"));
        // quiet: what the entry set is logged by dc3_add_value, masked
        if (matcher_match_quiet(m, name.c_str()) < 0)
            continue;
        if (*matcher_result(m, 1)) {
            conf_section_no_t kind = section_kind(matcher_result(m, 2));
            if (kind == CONF_SECTION_GENERAL)
                continue;
            open_section(conf, kind, undash(matcher_result(m, 3)).c_str());
            (void)dc3_add_value(conf, matcher_result(m, 4), value.c_str(), 1);
        } else if (*matcher_result(m, 6)) {
            reset_parse_state(conf);
            (void)dc3_add_value(conf, matcher_result(m, 7), value.c_str(), 1);
        }
    }
    mutex_unlock(mod.env_lock);
}

// ---- files ----------------------------------------------------------------

int read_file_locked(dynconf3_t *conf, const char *name, bool missing_ok)
{
    mod.reader.flags = CONFIG_READER_KEEPCOMMENTS | (missing_ok ? CONFIG_READER_MISSINGOK : 0);
    mod.reading = name ? name : "";
    return config_reader_read(&mod.reader, name, conf);
}

// server.cfg must exist; the per-host file may. The parse state carries
// over, so a section left open in server.cfg continues in the per-host
// file.
int read_default_files(dynconf3_t *conf)
{
    mutex_lock(mod.lock);
    // a new snapshot: what an earlier one opened at this address is not its
    mod.opened_at.clear();
    mod.opened_for = conf;
    int rc = read_file_locked(conf, "server.cfg", false);
    if (rc == 0)
        rc = read_file_locked(conf, mod.hostfile.c_str(), true);
    mutex_unlock(mod.lock);
    return rc;
}

bool check_mandatory(dynconf3_t *conf)
{
    bool ok = true;
    for (int k = 1; k < CONF_SECTION_COUNT; k++) {
        int nkw = 0;
        const char *const *kws = dc3_section_keywords((conf_section_no_t)k, &nkw);
        for (int i = 0; i < pbuf_size(conf->section_list[k]); i++) {
            conf_section_t *s = (conf_section_t *)pbuf_getat(conf->section_list[k], i);
            for (int j = 0; s && j < nkw; j++) {
                conf_name_t name = dc3_lookup_keyword((conf_section_no_t)k, kws[j]);
                const conf_entry_t *e = dc3_get_entry(name);
                if (!e || e->importance != CONF_MANDATORY || first_value(s->values, name))
                    continue;
                xlog(XLOG_INFO, "%s: section `%s' is missing the mandatory option `%s'\n",
                     "dc3_check_mandatory", s->name, kws[j]);
                ok = false;
            }
        }
    }
    return ok;
}

// ---- INHERIT --------------------------------------------------------------

// Visits the section and then, for CONNECTOR sections, its INHERIT
// ancestors, until visit returns true or the chain ends. A parent that was
// already passed ends the walk; the first time that happens for a section
// in a snapshot it is reported (the flag is shared by reader threads, so
// it is set atomically).
template <class F> void walk_chain(conf_section_t *section, F &&visit)
{
    std::vector<conf_section_t *> passed;
    conf_section_t *s = section;
    while (s) {
        if (visit(s))
            return;
        if (s->section_no != CONF_SECTION_CONNECTOR)
            return;
        const conf_value_t *iv = first_value(s->values, CONF_CONNECTOR_INHERIT);
        if (!iv || !iv->string_value)
            return;
        const char *pname = vbuf_tostring(iv->string_value);
        conf_section_t *parent = lookup_section(s->conf, CONF_SECTION_CONNECTOR, pname);
        if (!parent)
            return;
        passed.push_back(s);
        if (std::find(passed.begin(), passed.end(), parent) != passed.end()) {
            int old = std::atomic_ref<int>(parent->flags)
                          .fetch_or(CONF_SECTION_FLAG_LOOP_REPORTED, std::memory_order_relaxed);
            if (!(old & CONF_SECTION_FLAG_LOOP_REPORTED))
                xlog(XLOG_ERROR, "%s: INHERIT loop detected for connector `%s'\n",
                     "dc3_section_parent", pname);
            return;
        }
        s = parent;
    }
}

const conf_value_t *chain_value(conf_section_t *section, conf_name_t name)
{
    const conf_value_t *found = nullptr;
    walk_chain(section, [&](conf_section_t *s) {
        found = first_value(s->values, name);
        return found != nullptr;
    });
    return found;
}

void append_values(const pbuf_t *list, conf_type_t type, pbuf_t *dest)
{
    for (int i = 0; i < pbuf_size(list); i++) {
        const conf_value_t *v = (const conf_value_t *)pbuf_getat(list, i);
        if (!v || !v->string_value)
            continue;
        if (type == CONF_TYPE_ADDRESS) {
            url_t *url = url_create(vbuf_tostring(v->string_value));
            if (url)
                pbuf_append(dest, url);
        } else if (type == CONF_TYPE_STRING) {
            pbuf_append(dest, vbuf_createbuf2(vbuf_tostring(v->string_value),
                                              vbuf_length(v->string_value)));
        }
    }
}

void walk_sections_locked(dynconf3_t *conf, conf_section_no_t kind, dynconf3_section_func_t func,
                          void *arg)
{
    if (kind == CONF_SECTION_GENERAL) {
        conf_section_t general{};
        general.conf = conf;
        general.section_no = CONF_SECTION_GENERAL;
        general.values = conf->values;
        func("general", &general, arg);
        return;
    }
    if (kind < 0 || kind >= CONF_SECTION_COUNT)
        return;
    for (int i = 0; i < pbuf_size(conf->section_list[kind]); i++) {
        conf_section_t *s = (conf_section_t *)pbuf_getat(conf->section_list[kind], i);
        if (s)
            func(s->name, s, arg);
    }
}

// A number of a general key: from the given snapshot as it is, or from the
// current one under the lock (any thread may ask).
template <typename T, typename Get>
T general_number(dynconf3_t *conf, conf_name_t name, T default_value, Get get)
{
    if (conf) {
        const conf_value_t *v = first_value(conf->values, name);
        return v ? get(v) : default_value;
    }
    if (!mod.initialised)
        return default_value;
    T result = default_value;
    mutex_lock(mod.lock);
    if (mod.current) {
        const conf_value_t *v = first_value(mod.current->values, name);
        if (v)
            result = get(v);
    }
    mutex_unlock(mod.lock);
    return result;
}

// ---- getters for the modules below the store --------------------------------

long hook_get_long(dynconf3_t *dc3, const char *key, long defval)
{
    conf_name_t name = dc3_lookup_keyword(CONF_SECTION_GENERAL, key);
    return name == CONF_NO_NAME ? defval : dynconf3_get_long_value(dc3, name, defval);
}

void hook_get_string(dynconf3_t *dc3, const char *key, vbuf_t **vp)
{
    dynconf3_get_string_value(dc3, dc3_lookup_keyword(CONF_SECTION_GENERAL, key), vp);
}

} // namespace

extern "C" {

// ---- module -------------------------------------------------------------------

void dynconf3_init(void)
{
    if (mod.initialised)
        return;
    mod.lock = mutex_create2("dynconf3_init");
    mod.env_lock = mutex_create2("dynconf3_init");
    matcher_init_regexp(&mod.file_matcher, file_pattern);
    matcher_init_regexp(&mod.env_matcher, env_pattern);
    config_reader_init_with_row(&mod.reader, dc3_parse_line, CONFIG_READER_KEEPCOMMENTS);
    char host[256];
    if (gethostname(host, sizeof host) != 0)
        host[0] = '\0';
    host[sizeof host - 1] = '\0';
    mod.hostfile = std::string("server.cfg.") + host;
    mutex_lock(mod.lock);
    dc3_init_tables();
    mutex_unlock(mod.lock);
    confhook_t hook = {hook_get_long, hook_get_string};
    confhook_set(&hook);
    mod.initialised = true;
}

void dynconf3_destroy(void)
{
    if (!mod.initialised)
        return;
    confhook_set(nullptr);
    mutex_lock(mod.lock);
    dynconf3_t *old = mod.current;
    mod.current = nullptr;
    dc3_free_tables();
    mutex_unlock(mod.lock);
    snapshot_free(old);
    mutex_lock(mod.env_lock);
    pbuf_free(mod.env_lines);
    mod.env_lines = nullptr;
    mutex_unlock(mod.env_lock);
    mutex_destroy(mod.lock);
    mutex_destroy(mod.env_lock);
    mod.lock = mod.env_lock = nullptr;
    matcher_destroy(&mod.file_matcher);
    matcher_destroy(&mod.env_matcher);
    mod.hostfile.clear();
    mod.initialised = false;
}

// ---- snapshots ------------------------------------------------------------------

dynconf3_t *dynconf3_new(void)
{
    if (!mod.initialised)
        return nullptr;
    dynconf3_t *conf = snapshot_create();
    load_environment(conf);
    reset_parse_state(conf);
    if (read_default_files(conf) != 0 || !check_mandatory(conf)) {
        snapshot_free(conf);
        return nullptr;
    }
    return conf;
}

void dynconf3_use(dynconf3_t *conf)
{
    if (!mod.initialised)
        return;
    mutex_lock(mod.lock);
    dynconf3_t *old = mod.current;
    if (old == conf)
        old = nullptr; // making the current snapshot current again frees nothing
    if (conf)
        conf->activated_at = xgetsecs2("dynconf3_use");
    mod.current = conf;
    mutex_unlock(mod.lock);
    // no reader can reach the old snapshot any more: the NULL-snapshot
    // getters copy under the lock and hand out no pointers into it
    snapshot_free(old);
}

void dynconf3_discard(dynconf3_t *conf)
{
    snapshot_free(conf);
}

int dynconf3_parsefile(dynconf3_t *conf, const char *configfile, int missing_ok)
{
    if (!mod.initialised || !conf || !configfile)
        return -1;
    mutex_lock(mod.lock);
    int rc = read_file_locked(conf, configfile, missing_ok != 0);
    mutex_unlock(mod.lock);
    return rc;
}

time_t dynconf3_activated_at(void)
{
    if (!mod.initialised)
        return 0;
    mutex_lock(mod.lock);
    time_t t = mod.current ? mod.current->activated_at : 0;
    mutex_unlock(mod.lock);
    return t;
}

const char *dynconf3_hostfile(void)
{
    return mod.hostfile.c_str();
}

int dc3_read_line(const char *line, vbuf_t *a, vbuf_t *b, int *has_value)
{
    if (!mod.initialised || !line)
        return DC3_LINE_IGNORED;
    mutex_lock(mod.lock);
    line_t l = read_line_locked(line, strlen(line));
    vbuf_init(a);
    vbuf_append2(a, l.a.data(), (int)l.a.size());
    vbuf_init(b);
    vbuf_append2(b, l.b.data(), (int)l.b.size());
    if (has_value)
        *has_value = l.has_value ? 1 : 0;
    mutex_unlock(mod.lock);
    return l.kind;
}

// ---- general keys -------------------------------------------------------------------

long dynconf3_get_long_value(dynconf3_t *conf, conf_name_t name, long default_value)
{
    return general_number(conf, name, default_value,
                          [](const conf_value_t *v) { return (long)v->long_value; });
}

double dynconf3_get_float_value(dynconf3_t *conf, conf_name_t name, double default_value)
{
    return general_number(conf, name, default_value,
                          [](const conf_value_t *v) { return v->float_value; });
}

void dynconf3_get_string_value(dynconf3_t *conf, conf_name_t name, vbuf_t **vp)
{
    if (!vp)
        return;
    if (*vp)
        vbuf_init(*vp);
    else
        *vp = vbuf_create(0, 0);
    if (!mod.initialised)
        return;
    mutex_lock(mod.lock);
    dynconf3_t *src = conf ? conf : mod.current;
    const conf_value_t *v = src ? first_value(src->values, name) : nullptr;
    if (v && v->string_value)
        vbuf_appendbuf(*vp, v->string_value);
    mutex_unlock(mod.lock);
}

refcounter_t *dynconf3_get_url_value(dynconf3_t *conf, conf_name_t name)
{
    if (!conf || !mod.initialised)
        return nullptr;
    mutex_lock(mod.lock);
    const conf_value_t *v = first_value(conf->values, name);
    refcounter_t *r = v ? v->url_value : nullptr;
    mutex_unlock(mod.lock);
    return r;
}

void dynconf3_append_pbuf(dynconf3_t *conf, conf_name_t name, conf_type_t type, pbuf_t *dest)
{
    if (!conf || !dest || !mod.initialised)
        return;
    mutex_lock(mod.lock);
    append_values((const pbuf_t *)pbuf_getat(conf->values, name), type, dest);
    mutex_unlock(mod.lock);
}

// ---- sections -------------------------------------------------------------------

conf_section_t *dynconf3_find_section(dynconf3_t *conf, conf_section_no_t section_no,
                                      const char *name)
{
    if (!conf || !mod.initialised)
        return nullptr;
    mutex_lock(mod.lock);
    conf_section_t *s = lookup_section(conf, section_no, name);
    mutex_unlock(mod.lock);
    return s;
}

void dynconf3_foreach_section(dynconf3_t *conf, conf_section_no_t section_no,
                              dynconf3_section_func_t func, void *arg)
{
    if (!conf || !func || !mod.initialised)
        return;
    mutex_lock(mod.lock);
    walk_sections_locked(conf, section_no, func, arg);
    mutex_unlock(mod.lock);
}

void dynconf3_foreach_section_type(dynconf3_section_func_t func, void *arg)
{
    if (!func || !mod.initialised)
        return;
    mutex_lock(mod.lock);
    if (mod.current) {
        for (int k = 0; k < CONF_SECTION_COUNT; k++) {
            dynconf3_foreach_section_type_t t = {(conf_section_no_t)k, arg};
            walk_sections_locked(mod.current, (conf_section_no_t)k, func, &t);
        }
    }
    mutex_unlock(mod.lock);
}

void dynconf3_section_foreach_value(conf_section_t *section, dynconf3_value_func_t func,
                                    void *arg)
{
    if (!section || !func)
        return;
    for (int n = 0; n < pbuf_size(section->values); n++) {
        const pbuf_t *list = (const pbuf_t *)pbuf_getat(section->values, n);
        for (int i = 0; i < pbuf_size(list); i++) {
            conf_value_t *v = (conf_value_t *)pbuf_getat(list, i);
            if (!v)
                continue;
            conf_value_info_t info = {(conf_name_t)n, dc3_get_entry((conf_name_t)n), arg};
            func(v, &info);
        }
    }
}

long dynconf3_section_get_long_value(conf_section_t *section, conf_name_t name,
                                     long default_value)
{
    return dynconf3_section_get_long_value_or_empty(section, name, default_value, nullptr);
}

long dynconf3_section_get_long_value_or_empty(conf_section_t *section, conf_name_t name,
                                              long default_value, int *found)
{
    const conf_value_t *v = section ? chain_value(section, name) : nullptr;
    if (found)
        *found = v ? 1 : 0;
    return v ? (long)v->long_value : default_value;
}

long dynconf3_section_get_long_value_without_inheritance(conf_section_t *section,
                                                         conf_name_t name, long default_value)
{
    const conf_value_t *v = section ? first_value(section->values, name) : nullptr;
    return v ? (long)v->long_value : default_value;
}

void dynconf3_section_get_string_value(conf_section_t *section, conf_name_t name, vbuf_t **vp)
{
    dynconf3_section_get_string_value_or_empty(section, name, vp, nullptr);
}

void dynconf3_section_get_string_value_or_empty(conf_section_t *section, conf_name_t name,
                                                vbuf_t **vp, int *found)
{
    if (found)
        *found = 0;
    if (!vp)
        return;
    if (*vp)
        vbuf_init(*vp);
    const conf_value_t *v = section ? chain_value(section, name) : nullptr;
    if (!v)
        return;
    if (found)
        *found = 1;
    if (!*vp)
        *vp = vbuf_create(0, 0);
    if (v->string_value)
        vbuf_appendbuf(*vp, v->string_value);
}

char *dynconf3_section_get_string_value_or(conf_section_t *section, conf_name_t name,
                                           const vbuf_t *default_value, vbuf_t **bufp)
{
    vbuf_t *local = nullptr;
    vbuf_t **vp = bufp ? bufp : &local;
    dynconf3_section_get_string_value(section, name, vp);
    char *result = nullptr;
    if (*vp && vbuf_length(*vp) > 0) {
        result = xstrndup(vbuf_tostring(*vp), vbuf_length(*vp));
        vbuf_init(*vp);
    } else if (default_value && vbuf_length(default_value) > 0) {
        result = xstrndup(vbuf_tostring(default_value), vbuf_length(default_value));
    }
    vbuf_destroy(local);
    return result;
}

refcounter_t *dynconf3_section_get_url_value(conf_section_t *section, conf_name_t name)
{
    const conf_value_t *v = section ? chain_value(section, name) : nullptr;
    return v ? v->url_value : nullptr;
}

void dynconf3_section_append_pbuf(conf_section_t *section, conf_name_t name, conf_type_t type,
                                  pbuf_t *dest)
{
    if (!section || !dest)
        return;
    std::vector<conf_section_t *> chain;
    walk_chain(section, [&](conf_section_t *s) {
        chain.push_back(s);
        return false;
    });
    // the farthest ancestor's values first, the section's own last
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        append_values((const pbuf_t *)pbuf_getat((*it)->values, name), type, dest);
}

} // extern "C"
