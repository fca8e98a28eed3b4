// Configuration from outside: server.cfg, the per-host file and the ZORV
// environment entries read into a snapshot, every setting of every section
// read back through the getters (INHERIT chains included), and the line
// reader that every other configuration-style file goes through.
//
// The input holds up to three pieces separated by lines "#%%": server.cfg,
// the per-host file, and environment entries one per line.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config.h"
#include "confutils.h"
#include "dynconf3.h"
#include "fuzzutil.h"
#include "memory.h"
#include "pbuf.h"
#include "refcount.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"

namespace {

void write_file(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0)
        abort();
}

std::vector<std::string> split(const std::string &s, const std::string &sep)
{
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t at = s.find(sep, pos);
        if (at == std::string::npos || out.size() == 2) {
            out.push_back(s.substr(pos));
            return out;
        }
        out.push_back(s.substr(pos, at - pos));
        pos = at + sep.size();
    }
}

void vbuf_release(void *e)
{
    vbuf_destroy(static_cast<vbuf_t *>(e));
}

// a list of what the list getters make of a key's values: addresses or
// texts, by the key's type
pbuf_t *value_list(conf_type_t type)
{
    return pbuf_create(0, 0, type == CONF_TYPE_ADDRESS ? url_free : vbuf_release);
}

// the holder stays the snapshot's; the address is used as a client would
void use_url(refcounter_t *holder)
{
    url_t *url = nullptr;
    refobj_t *ref = holder ? refcounter_get(holder, (void **)&url) : nullptr;
    if (!ref)
        return;
    vbuf_t v;
    vbuf_init0(&v);
    url_append_masked(&v, url->url.ptr);
    vbuf_freeptr(&v);
    refobj_release(ref);
}

void on_value(conf_value_t *value, conf_value_info_t *)
{
    if (value->string_value)
        vbuf_length(value->string_value);
}

// Every keyword of the section's kind through every getter; runs with
// the module mutex held, so only the section getters are used.
void read_section(const char *, conf_section_t *section, void *)
{
    int n = 0;
    const char *const *kws = dc3_section_keywords(section->section_no, &n);
    for (int i = 0; i < n; i++) {
        conf_name_t name = dc3_lookup_keyword(section->section_no, kws[i]);
        const conf_entry_t *e = dc3_get_entry(name);
        if (!e)
            continue;
        dynconf3_section_get_long_value(section, name, 0);
        int found = 0;
        dynconf3_section_get_long_value_or_empty(section, name, 0, &found);
        dynconf3_section_get_long_value_without_inheritance(section, name, 0);
        vbuf_t *v = nullptr;
        dynconf3_section_get_string_value(section, name, &v);
        vbuf_destroy(v);
        v = nullptr;
        dynconf3_section_get_string_value_or_empty(section, name, &v, &found);
        vbuf_destroy(v);
        v = nullptr;
        zorv_free(dynconf3_section_get_string_value_or(section, name, nullptr, &v));
        vbuf_destroy(v);
        use_url(dynconf3_section_get_url_value(section, name));
        pbuf_t *list = value_list(e->type);
        dynconf3_section_append_pbuf(section, name, e->type, list);
        pbuf_free(list);
    }
    dynconf3_section_foreach_value(section, on_value, nullptr);
}

void read_general(dynconf3_t *conf)
{
    int n = 0;
    const char *const *kws = dc3_section_keywords(CONF_SECTION_GENERAL, &n);
    for (int i = 0; i < n; i++) {
        conf_name_t name = dc3_lookup_keyword(CONF_SECTION_GENERAL, kws[i]);
        const conf_entry_t *e = dc3_get_entry(name);
        if (!e)
            continue;
        dynconf3_get_long_value(conf, name, 0);
        dynconf3_get_float_value(conf, name, 0.0);
        vbuf_t *v = nullptr;
        dynconf3_get_string_value(conf, name, &v);
        vbuf_destroy(v);
        use_url(dynconf3_get_url_value(conf, name));
        pbuf_t *list = value_list(e->type);
        dynconf3_append_pbuf(conf, name, e->type, list);
        pbuf_free(list);
    }
}

// Whether a value is distinctive enough that finding it in a log line can
// only mean it was printed: 8 letters and digits or more, both kinds,
// occurring once in the input and nowhere in the file names the log shows.
bool distinctive(const std::string &value, const std::string &all)
{
    bool letter = false, digit = false;
    for (char c : value) {
        if (isdigit((unsigned char)c))
            digit = true;
        else if (isalpha((unsigned char)c))
            letter = true;
        else
            return false;
    }
    const std::string names = zorvfuzz::tempdir() + "/server.cfg." + dynconf3_hostfile();
    return value.size() >= 8 && letter && digit && all.find(value) == all.rfind(value) &&
           names.find(value) == std::string::npos;
}

// The distinctive values given to secret keys (passwords, the
// provisioning PIN) on "KEY=value" lines of the files and
// "ZORV_..._KEY=value" entries.
std::vector<std::string> secrets_of(const std::string &all, const std::vector<std::string> &lines)
{
    static const char *const keys[] = {"PASSWORD", "XAUTHPASSWORD", "SSL_PASSWORD",
                                       "WAP_PROV_USERPIN"};
    std::vector<std::string> out;
    for (const std::string &line : lines) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.pop_back();
        size_t sep = key.rfind("__");
        if (key.rfind("ZORV_", 0) == 0)
            key = sep != std::string::npos ? key.substr(sep + 2) : key.substr(5);
        size_t start = key.find_first_not_of(" \t");
        key = start == std::string::npos ? "" : key.substr(start);
        bool secret = false;
        for (const char *k : keys)
            secret = secret || key == k;
        std::string value = line.substr(eq + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.pop_back();
        if (secret && distinctive(value, all))
            out.push_back(value);
    }
    return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

int count_line(void *config, vbuf_t *line, int)
{
    *static_cast<int *>(config) += (int)line->len;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    zorvdir = xstrdup(zorvfuzz::tempdir().c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string all = zorvfuzz::text(data, size);
    std::vector<std::string> pieces = split(all, "#%%\n");
    pieces.resize(3);

    // the environment is captured once per module life
    std::vector<std::string> env = lines_of(pieces[2]);
    std::vector<std::string> lines = lines_of(pieces[0] + "\n" + pieces[1]);
    lines.insert(lines.end(), env.begin(), env.end());
    std::vector<std::string> secrets = secrets_of(all, lines);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    zorv_envp = envp.data();

    dynconf3_init();
    const std::string &dir = zorvfuzz::tempdir();
    write_file(dir + "/server.cfg", pieces[0]);
    write_file(dir + "/" + dynconf3_hostfile(), pieces[1]);

    zorvfuzz::LogLines log;
    log.begin();
    dynconf3_t *conf = dynconf3_new();
    if (conf) {
        read_general(conf);
        for (int k = 1; k < CONF_SECTION_COUNT; k++)
            dynconf3_foreach_section(conf, (conf_section_no_t)k, read_section, nullptr);
        dynconf3_discard(conf);
    }
    dynconf3_destroy();
    std::string written = log.end();
    // passwords never reach a log line, whatever the line around them; the
    // line's own prefix (time, thread id in hex) is no message text, and a
    // hex-looking password can match the thread id by chance
    std::string messages;
    for (const std::string &line : lines_of(written)) {
        size_t open = line.find('|');
        size_t close = open == std::string::npos ? open : line.find('|', open + 1);
        messages += close == std::string::npos ? line : line.substr(close + 1);
        messages += '\n';
    }
    for (const std::string &s : secrets) {
        if (messages.find(s) != std::string::npos) {
            fprintf(stderr, "a secret value reached the log: `%s'\n", s.c_str());
            abort();
        }
    }
    zorv_envp = nullptr;

    int total = 0;
    config_read_with_row("server.cfg", &total, count_line);
    config_reader_t reader;
    config_reader_init_with_row(&reader, count_line, CONFIG_READER_KEEPCOMMENTS);
    config_reader_read(&reader, "server.cfg", &total);
    return 0;
}
