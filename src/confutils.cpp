/*
 * Keeps the process-wide table of configuration keys and turns the text of a setting into typed,
 * checked values. dc3_init_tables fills the table from the key macros and has to run before
 * keywords can be looked up; nothing here locks the table, so building and freeing it must not
 * overlap with its use. conf_entry_set picks the value array of the current section or of the
 * whole configuration, masks the text for messages, and lets set_value parse it and append the
 * result. Values lie in three levels, each owning the next: an array by key number, a list per
 * key, and the values.
 */
#include "confutils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <tcutil.h>

#include "charset.h"
#include "dynconf3.h"
#include "log.h"
#include "memory.h"
#include "pbuf.h"
#include "qap.h"
#include "url.h"
#include "ssl.h"
#include "util.h"
#include "vbuf.h"

namespace {

// ---- the key table ----------------------------------------------------------

struct key_def_t {
    conf_section_no_t section;
    conf_name_t name;
    // Null for a number without a keyword; dc3_init_tables then registers neither it nor its
    // aliases.
    const char *keyword;
    conf_type_t type;
    conf_importance_t importance;
};

const key_def_t key_defs[] = {
#define CONF_KEY_DEF(sec, name, kw, type, imp) \
    {CONF_SECTION_##sec, CONF_##name, kw, CONF_TYPE_##type, CONF_##imp},
    CONF_KEYS_CONNECTOR(CONF_KEY_DEF)
    CONF_KEYS_CONNECTORGROUP(CONF_KEY_DEF)
    CONF_KEYS_DB(CONF_KEY_DEF)
    CONF_KEYS_DOMAIN(CONF_KEY_DEF)
    CONF_KEYS_PLUGIN(CONF_KEY_DEF)
    CONF_KEYS_SATPOOL(CONF_KEY_DEF)
    CONF_KEYS_SERVICE(CONF_KEY_DEF)
    CONF_KEYS_GENERAL(CONF_KEY_DEF)
#undef CONF_KEY_DEF
};

// The ranges and the numbers that other modules and the database import
// rely on.
static_assert(CONF_CONNECTOR_QUEUE_USER == 303);
static_assert(CONF_CONNECTORGROUP_CONNECTOR == 304 && CONF_CONNECTORGROUP_TYPE == 305);
static_assert(CONF_DB_ADDRESS == 306 && CONF_DB_WRITE_CONCERN == 318);
static_assert(CONF_DB_REPLICANAME == 314 && CONF_DB_INSTANCES == 310);
static_assert(CONF_DOMAIN_MAILSPERSESSION == 319 && CONF_DOMAIN_PORT == 323);
static_assert(CONF_PLUGIN_CONFIG == 324 && CONF_PLUGIN_INSTANCES == 328 && CONF_PLUGIN_URL == 333);
static_assert(CONF_SAT_ADDRESSRANGE == 334 && CONF_SAT_THREADED == 340);
static_assert(CONF_SERVICE_URL == 341 && CONF_SERVICE_INSTANCES == 342);
// CONF_NAME_COUNT sizes the entry table and is the exclusive upper bound for a key number, so 440
// is the last one accepted.
static_assert(CONF_BACKEND == 343 && CONF_WHITELIST == 437 && CONF_WAP_PROV_USERPIN == 438 &&
              CONF_CORVANE_SECRET == 439 && CONF_CORVANE_MAX_SKEW == 440 && CONF_NAME_COUNT == 441);
static_assert(CONF_CONNECTOR_DCS_FOR_IA5 == 38 && CONF_CONNECTOR_DEFAULT_PROTOCOLID == 55);
static_assert(CONF_CONNECTOR_INSTANCES == 131);
static_assert(CONF_CONNECTOR_PDULOG == 181 && CONF_CONNECTOR_PDULOGDB == 182);
static_assert(CONF_PDULOG == 405 && CONF_PDULOGDB == 406);

// Second spellings of a number. The keyword registered later owns the
// number's entry, so "before" aliases yield to the listed keyword and the
// others take the entry over.
struct alias_def_t {
    conf_section_no_t section;
    const char *keyword;
    conf_name_t name;
    // True for LOGPDU: it is registered first, so dynconf3_get_keyname answers with the listed
    // keyword. False for DCS_FOR_GSM7, which comes last and becomes the name returned for its
    // number.
    bool before;
};

// An alias takes type and importance from the listed key with the same section and number; without
// such a key it is never registered.
const alias_def_t alias_defs[] = {
    {CONF_SECTION_GENERAL, "LOGPDU", CONF_PDULOG, true},
    {CONF_SECTION_GENERAL, "LOGPDUDB", CONF_PDULOGDB, true},
    {CONF_SECTION_CONNECTOR, "LOGPDU", CONF_CONNECTOR_PDULOG, true},
    {CONF_SECTION_CONNECTOR, "LOGPDUDB", CONF_CONNECTOR_PDULOGDB, true},
    {CONF_SECTION_CONNECTOR, "DCS_FOR_GSM7", CONF_CONNECTOR_DCS_FOR_IA5, false},
    {CONF_SECTION_CONNECTOR, "REPLACEPID", CONF_CONNECTOR_DEFAULT_PROTOCOLID, false},
};

struct key_table_t {
    pbuf_t *entries = nullptr;                 // conf_entry_t by key number (owning)
    TCMAP *maps[CONF_SECTION_COUNT] = {};      // keyword -> 4-byte key number
    std::vector<char *> order[CONF_SECTION_COUNT];  // copies of the keywords as registered
};

key_table_t table;

void entry_free(void *p)
{
    conf_entry_t *e = (conf_entry_t *)p;
    if (!e)
        return;
    vbuf_freeptr(&e->name);
    zorv_free(e);
}

// ---- value parsing ----------------------------------------------------------

const char fn[] = "conf_entry_set";

// A signed 64-bit number in base 0 that must be read to its end; the
// largest and smallest values are what an overflow gives and count as
// failures. The empty text reads as 0.
bool integer_text(const char *s, int64_t *out)
{
    if (!*s) {
        *out = 0;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    // Base 0 reads "0x10" as 16 and "010" as 8. Leading blanks are skipped by strtoll, but a
    // trailing one leaves end short of the terminator and fails.
    long long v = strtoll(s, &end, 0);
    if (end == s || *end != '\0' || v == LLONG_MAX || v == LLONG_MIN)
        return false;
    *out = v;
    return true;
}

struct level_name_t {
    const char *name;
    int level;
};

const level_name_t level_names[] = {
    {"DEBUG2", XLOG_DEBUG2}, {"DEBUG", XLOG_DEBUG}, {"INFO", XLOG_INFO},
    {"WARNING", XLOG_WARNING}, {"ERROR", XLOG_ERROR}, {"CRITICAL", XLOG_CRITICAL},
};

// Relative names resolve under the base directory; trailing '/' go.
std::string resolve_path(const char *text)
{
    std::string path;
    // An empty text counts as relative and so gives the base directory itself, the added slash
    // being trimmed below.
    if (text[0] != '/') {
        path = zorv_basedir();
        path += '/';
    }
    path += text;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

// The file must open read-only. Opening without updating the access time
// is refused (EPERM) for files the daemon does not own; such a file is
// still readable, so it is opened plainly then.
int check_open(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
    if (fd < 0 && errno == EPERM)
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failure must not look like 0, which means the file opened, hence EIO when errno is 0.
    if (fd < 0)
        return errno ? errno : EIO;
    close(fd);
    return 0;
}

bool service_port(const char *name, int64_t *port)
{
    struct servent se;
    struct servent *res = nullptr;
    char buf[1024];
    // A zero return with a null res means the name is unknown; an entry too large for buf is
    // treated the same way. s_port comes in network byte order, hence ntohs.
    if (getservbyname_r(name, "tcp", &se, buf, sizeof buf, &res) != 0 || !res)
        return false;
    *port = ntohs((uint16_t)res->s_port);
    return true;
}

void value_list_free(void *p)
{
    pbuf_free((pbuf_t *)p);
}

int set_value(pbuf_t *values, pbuf_t *list, const conf_entry_t *entry, const char *keyname,
              conf_name_t name, const char *text, const char *shown, int from_env);

} // namespace

extern "C" {

void dc3_add_entry(conf_section_no_t section_no, const char *keyname, conf_name_t name,
                   conf_type_t type, conf_importance_t importance)
{
    // Bad arguments and calls before dc3_init_tables are dropped silently.
    if (!table.entries || section_no < 0 || section_no >= CONF_SECTION_COUNT || !keyname ||
        name <= CONF_NO_NAME || name >= CONF_NAME_COUNT)
        return;
    conf_entry_t *e = (conf_entry_t *)zorv_calloc(1, sizeof(conf_entry_t));
    e->type = type;
    e->importance = importance;
    vbuf_init0(&e->name);
    vbuf_append(&e->name, keyname);
    // The table takes ownership of e. The number's slot goes to the latest keyword, while the map
    // below keeps each spelling, so two keywords can lead to one entry.
    pbuf_putat(table.entries, name, e);
    int32_t n = name;
    tcmapput(table.maps[section_no], keyname, (int)strlen(keyname), &n, sizeof n);
    table.order[section_no].push_back(xstrdup(keyname));
}

void dc3_init_tables(void)
{
    if (table.entries)
        return;
    table.entries = pbuf_create(CONF_NAME_COUNT, 0, entry_free);
    for (auto &m : table.maps)
        m = tcmapnew();
    for (const auto &k : key_defs) {
        if (!k.keyword)
            continue;
        for (const auto &a : alias_defs)
            if (a.before && a.name == k.name && a.section == k.section)
                dc3_add_entry(a.section, a.keyword, a.name, k.type, k.importance);
        dc3_add_entry(k.section, k.keyword, k.name, k.type, k.importance);
        for (const auto &a : alias_defs)
            if (!a.before && a.name == k.name && a.section == k.section)
                dc3_add_entry(a.section, a.keyword, a.name, k.type, k.importance);
    }
}

void dc3_free_tables(void)
{
    if (!table.entries)
        return;
    // Pointers handed out by dc3_get_entry, dynconf3_get_keyname and dc3_section_keywords die
    // here. The null set next lets dc3_init_tables build the table again.
    pbuf_free(table.entries);
    table.entries = nullptr;
    for (auto &m : table.maps) {
        tcmapdel(m);
        m = nullptr;
    }
    for (auto &o : table.order) {
        for (char *k : o)
            zorv_free(k);
        o.clear();
    }
}

conf_name_t dc3_lookup_keyword(conf_section_no_t section_no, const char *keyname)
{
    if (section_no < 0 || section_no >= CONF_SECTION_COUNT || !keyname ||
        !table.maps[section_no])
        return CONF_NO_NAME;
    int sz = 0;
    const void *p = tcmapget(table.maps[section_no], keyname, (int)strlen(keyname), &sz);
    if (!p || sz != (int)sizeof(int32_t))
        return CONF_NO_NAME;
    int32_t n;
    // Copied rather than cast, since the map's bytes need not be aligned for an int32_t.
    memcpy(&n, p, sizeof n);
    return (conf_name_t)n;
}

const char *const *dc3_section_keywords(conf_section_no_t section_no, int *count)
{
    if (count)
        *count = 0;
    if (section_no < 0 || section_no >= CONF_SECTION_COUNT || !table.entries)
        return nullptr;
    if (count)
        *count = (int)table.order[section_no].size();
    // Aliases are included. The pointer holds until the next dc3_add_entry for this section, which
    // may move the vector, or until dc3_free_tables. An empty section may give null, so count
    // decides.
    return table.order[section_no].data();
}

const conf_entry_t *dc3_get_entry(conf_name_t name)
{
    return (const conf_entry_t *)pbuf_getat(table.entries, name);
}

const char *dynconf3_get_keyname(conf_name_t name)
{
    const conf_entry_t *e = dc3_get_entry(name);
    return e ? vbuf_tostring(&e->name) : nullptr;
}

int conf_is_secret_key(conf_name_t name)
{
    // Keyed by number, so a keyword's aliases are covered as well. A new secret key has to be
    // added here, or conf_append_shown_value no longer masks its whole text in messages.
    switch (name) {
    case CONF_CONNECTOR_PASSWORD:
    case CONF_CONNECTOR_XAUTHPASSWORD:
    case CONF_CONNECTOR_SSL_PASSWORD:
    case CONF_SSL_PASSWORD:
    case CONF_DB_PASSWORD:
    case CONF_WAP_PROV_USERPIN:
    case CONF_CORVANE_SECRET:
        return 1;
    default:
        return 0;
    }
}

conf_value_t *conf_value_create(void)
{
    return (conf_value_t *)zorv_calloc(1, sizeof(conf_value_t));
}

void conf_value_free(void *p)
{
    conf_value_t *v = (conf_value_t *)p;
    if (!v)
        return;
    vbuf_destroy(v->string_value);
    refcounter_free(v->url_value);
    zorv_free(v);
}

int conf_entry_set(dynconf3_t *conf, const conf_entry_t *entry, const char *keyname,
                   conf_name_t name, const char *valuestr, int from_env)
{
    if (!conf || !entry || !keyname || name <= CONF_NO_NAME || name >= CONF_NAME_COUNT)
        return -1;
    // A section has its own array, so a key set outside it neither blocks nor extends the
    // section's list.
    pbuf_t *values = conf->current_section ? conf->current_section->values : conf->values;
    pbuf_t *list = (pbuf_t *)pbuf_getat(values, name);
    if (list && !from_env) {
        // Looking at the first value is enough when the environment is applied before the file:
        // its value then heads the list and later file values are skipped with success. Further
        // environment values are still appended.
        const conf_value_t *first = (const conf_value_t *)pbuf_getat(list, 0);
        if (first && (first->flags & CONF_VALUE_FROM_ENV)) {
            xlog(XLOG_DEBUG, "%s: Option `%s' already set from the environment\n", fn, keyname);
            return 0;
        }
    }
    conf_type_t type = entry->type;
    // Only a null text is refused here; "" goes on to the parser of its type, where an integer
    // reads it as 0.
    if (!valuestr && type != CONF_TYPE_BOOLEAN && type != CONF_TYPE_OPTIONAL_STRING) {
        xlog(XLOG_WARNING, "%s: option `%s' cannot be empty\n", fn, keyname);
        return -1;
    }
    const char *text = valuestr ? valuestr : "";
    // what the messages show of the value: never a secret
    vbuf_t shownbuf;
    vbuf_init0(&shownbuf);
    conf_append_shown_value(&shownbuf, name, text);
    // shown points into shownbuf, which is therefore freed only after set_value has returned.
    const char *shown = vbuf_tostring(&shownbuf);
    int rc = set_value(values, list, entry, keyname, name, text, shown, from_env);
    vbuf_freeptr(&shownbuf);
    return rc;
}

} // extern "C"

namespace {

// Steps 3 to 5 of conf_entry_set: parse and validate by type, then append.
int set_value(pbuf_t *values, pbuf_t *list, const conf_entry_t *entry, const char *keyname,
              conf_name_t name, const char *text, const char *shown, int from_env)
{
    // Each refusal returns before the value is created, so a failed call leaves values and list as
    // they were.
    conf_type_t type = entry->type;

    int64_t lv = 0;
    double fv = 0;
    std::string path;
    bool keep_text = false;
    bool is_path = false;
    url_t *url = nullptr;
    switch (type) {
    case CONF_TYPE_ADDRESS: {
        keep_text = true;
        // An address that does not parse is logged but still stored: the text is kept and url
        // stays null, which readers have to expect.
        url = url_create(text);
        if (!url)
            xlog(XLOG_ERROR, "%s: option `%s' has invalid address `%s'\n", fn, keyname, shown);
        break;
    }
    case CONF_TYPE_BOOLEAN:
        // Only the exact text "0" is false. A key given without a value arrives as "" and is
        // therefore true.
        lv = strcmp(text, "0") == 0 ? 0 : 1;
        break;
    case CONF_TYPE_CHARCODE:
        lv = charcode_parse(text);
        if (lv < 0) {
            xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s'\n", fn, keyname, shown);
            // Logged but not refused: the value is stored as 0.
            lv = 0;
        }
        break;
    case CONF_TYPE_DATABASE_PROFILE:
    case CONF_TYPE_STRING:
    case CONF_TYPE_CONNECTOR_NAME:
    case CONF_TYPE_OPTIONAL_STRING:
        keep_text = true;
        break;
    case CONF_TYPE_DIRECTORY_NAME:
        path = resolve_path(text);
        keep_text = is_path = true;
        break;
    case CONF_TYPE_FILE_NAME:
    case CONF_TYPE_EXECUTABLE_FILE: {
        path = resolve_path(text);
        keep_text = is_path = true;
        int err = check_open(path);
        if (err) {
            xlog(XLOG_ERROR,
                 "%s: option `%s' refers to file `%s', which cannot be opened (errno=%d)\n", fn,
                 keyname, path.c_str(), err);
            return -1;
        }
        if (type == CONF_TYPE_EXECUTABLE_FILE) {
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IXUSR)) {
                xlog(XLOG_ERROR, "%s: option `%s' refers to file `%s', which is not executable\n",
                     fn, keyname, path.c_str());
                return -1;
            }
        }
        break;
    }
    case CONF_TYPE_FLOAT: {
        // strtod reports a range error only through errno and never clears it, so an old ERANGE
        // would refuse a good number.
        errno = 0;
        fv = strtod(text, nullptr);
        if (errno == ERANGE) {
            xlog(XLOG_WARNING, "%s: option `%s' has invalid decimal value `%s'\n", fn, keyname,
                 shown);
            return -1;
        }
        keep_text = true;
        break;
    }
    case CONF_TYPE_INTEGER:
    case CONF_TYPE_NON_NEGATIVE_INTEGER:
    case CONF_TYPE_NON_ZERO_INTEGER:
    case CONF_TYPE_TON:
    case CONF_TYPE_NPI:
        if (!integer_text(text, &lv)) {
            xlog(XLOG_WARNING, "%s: option `%s' has invalid integer value `%s'\n", fn, keyname,
                 shown);
            return -1;
        }
        // Ranges are checked on the parsed number: "-1" fails a non-negative key, "0" and the
        // empty text fail a non-zero one.
        if ((type == CONF_TYPE_NON_NEGATIVE_INTEGER && lv < 0) ||
            (type == CONF_TYPE_NON_ZERO_INTEGER && lv == 0)) {
            xlog(XLOG_ERROR, "%s: option `%s' has invalid integer value `%s'\n", fn, keyname,
                 shown);
            return -1;
        }
        // These have to fit one byte: "0xFF" passes as 255, "256" is refused.
        if ((type == CONF_TYPE_TON || type == CONF_TYPE_NPI) && (lv < 0 || lv > 255)) {
            xlog(XLOG_ERROR, "%s: option `%s' has invalid integer value `%s' (parsed as %ld)\n",
                 fn, keyname, shown, (long)lv);
            return -1;
        }
        break;
    case CONF_TYPE_LOGLEVEL:
        // The default for a name not in level_names; matching is case-sensitive, so "debug" also
        // ends as WARNING.
        lv = XLOG_WARNING;
        for (const auto &l : level_names)
            if (strcmp(text, l.name) == 0)
                lv = l.level;
        break;
    case CONF_TYPE_PORT:
        // The number is tried first, so the service database is asked only for text that is none:
        // "https" gives 443.
        if (!integer_text(text, &lv) && !service_port(text, &lv)) {
            xlog(XLOG_WARNING, "%s: option `%s' has unrecognized port `%s'\n", fn, keyname, shown);
            return -1;
        }
        break;
    case CONF_TYPE_SSL_VERSION:
        lv = ssl_version_by_name(text);
        // Here 0 refuses the setting, unlike the status below, which falls back to a stored
        // default.
        if (lv == 0) {
            xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s'\n", fn, keyname, shown);
            return -1;
        }
        break;
    case CONF_TYPE_STATUS:
        lv = qap_getstatus(text);
        if (lv < 1) {
            xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s'\n", fn, keyname, shown);
            lv = QAP_STATUS_UNKNOWN;
        }
        break;
    default:
        return -1;
    }

    conf_value_t *v = conf_value_create();
    v->flags = from_env ? CONF_VALUE_FROM_ENV : 0;
    v->long_value = lv;
    v->float_value = fv;
    if (keep_text)
        v->string_value = is_path ? vbuf_createbuf2(path.data(), (int)path.size())
                                  : vbuf_createbuf(text);
    if (type == CONF_TYPE_ADDRESS)
        v->url_value = refcounter_create(url, url_free);
    // Made only for the first accepted value, so a key that has a list has at least one value in
    // it.
    if (!list) {
        list = pbuf_create(0, 0, conf_value_free);
        pbuf_putat(values, name, list);
    }
    // A repeated key adds a value behind the earlier ones, and the list then owns v.
    pbuf_append(list, v);
    return 0;
}

} // namespace

extern "C" {

pbuf_t *dc3_values_create(void)
{
    // With value_list_free as its destructor, one pbuf_free of this array releases the lists and
    // their values too.
    return pbuf_create(0, 0, value_list_free);
}

int conf_append_shown_value(vbuf_t *v, conf_name_t name, const char *text)
{
    if (!v)
        return 0;
    if (!text)
        return vbuf_length(v);
    // Tested before the type, so a secret key is masked whole whatever its type.
    if (conf_is_secret_key(name))
        return vbuf_append(v, zorv_mask_secret(text));
    const conf_entry_t *e = dc3_get_entry(name);
    if (e && e->type == CONF_TYPE_ADDRESS)
        return url_append_masked(v, text);
    // an address written into a text key (a proxy, a handler) or into the
    // wrong key keeps its password too
    return url_append_masked_text(v, text);
}

} // extern "C"
