/* The configuration store: the daemon's settings read into snapshots from
 * the captured ZORV environment entries, server.cfg in the base directory
 * and the per-host file beside it ("server.cfg." and the host name), with
 * typed getters, section walks and the CONNECTOR INHERIT chain.
 *
 * Exactly one snapshot is current. A refresh builds a new one and either
 * makes it current (the old one is freed at once) or discards it, so a
 * broken file never touches the running configuration.
 *
 * Reading from threads: integer, decimal and text settings of the current
 * snapshot can be read from any thread through the getters with a NULL
 * snapshot (each takes the module mutex and copies). URLs, lists and
 * sections are read only from the snapshot handed to a module's init or
 * refresh function, and what is kept must be copied.
 *
 * Locks: the module mutex guards the current snapshot, the file parser,
 * the text, URL and list getters, section look-up and the section walks;
 * the environment mutex guards the captured environment. The two are never
 * held together. The callbacks of dynconf3_foreach_section and
 * dynconf3_foreach_section_type run with the module mutex held and must not
 * call anything of this module that takes it (it is not recursive): the
 * section getters take no lock and are the ones to use there. */
#ifndef ZORV_DYNCONF3_H
#define ZORV_DYNCONF3_H

#include <time.h>
#include <tcutil.h>

#include "confutils.h"
#include "pbuf.h"
#include "refcount.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* bit of conf_section_t.flags */
#define CONF_SECTION_FLAG_LOOP_REPORTED 0x1

typedef struct conf_section_t {
    int flags;                    /* CONF_SECTION_FLAG_LOOP_REPORTED, set atomically */
    dynconf3_t *conf;             /* owning snapshot */
    conf_section_no_t section_no; /* its kind */
    pbuf_t *values; /* by key number: pbuf_t lists of conf_value_t, in reading order */
    char *name;     /* NULL for the temporary general section of a walk */
} conf_section_t;

struct dynconf3_t {
    time_t activated_at; /* program clock; 0 before it was made current */
    pbuf_t *values;      /* general keys, as conf_section_t.values */
    /* per named kind: name -> conf_section_t pointer, and the sections in
     * order of first appearance (owning); index 0 stays empty */
    TCMAP *sections[CONF_SECTION_COUNT];
    pbuf_t *section_list[CONF_SECTION_COUNT];
    /* parse state, used only while the snapshot is being read */
    conf_section_t *current_section; /* NULL: general */
    char *current_section_name;
};

typedef struct conf_value_info_t {
    conf_name_t name;
    const conf_entry_t *entry;
    void *arg;
} conf_value_info_t;

typedef struct dynconf3_foreach_section_type_t {
    conf_section_no_t section_no;
    void *arg;
} dynconf3_foreach_section_type_t;

typedef void (*dynconf3_section_func_t)(const char *name, conf_section_t *section, void *arg);
typedef void (*dynconf3_value_func_t)(conf_value_t *value, conf_value_info_t *info);

/* The environment array the main program received. The main program sets
 * it before the first snapshot is built; when it is NULL the process
 * environment (environ) is used. Captured once, at the first build. */
extern char **zorv_envp;

/* module */
void dynconf3_init(void);
void dynconf3_destroy(void);

/* snapshots */
dynconf3_t *dynconf3_new(void);
void dynconf3_use(dynconf3_t *conf);
void dynconf3_discard(dynconf3_t *conf);
int dynconf3_parsefile(dynconf3_t *conf, const char *configfile, int missing_ok);
time_t dynconf3_activated_at(void);
/* The name of the per-host file ("server.cfg." and the host name). */
const char *dynconf3_hostfile(void);

/* What one line of server.cfg is, as the store reads it (for its tests):
 * DC3_LINE_IGNORED a comment or a line beginning with "="; DC3_LINE_END
 * the end of a section; DC3_LINE_SECTION a header (a: the section word,
 * b: the name); DC3_LINE_KEY a keyword (a) with a value (b) when *has_value
 * is 1. The module must be initialised; takes the module lock. */
enum { DC3_LINE_IGNORED = 0, DC3_LINE_END = 1, DC3_LINE_SECTION = 2, DC3_LINE_KEY = 3 };
int dc3_read_line(const char *line, vbuf_t *a, vbuf_t *b, int *has_value);

/* general keys (a NULL conf means the current snapshot) */
long dynconf3_get_long_value(dynconf3_t *conf, conf_name_t name, long default_value);
double dynconf3_get_float_value(dynconf3_t *conf, conf_name_t name, double default_value);
void dynconf3_get_string_value(dynconf3_t *conf, conf_name_t name, vbuf_t **vp);
refcounter_t *dynconf3_get_url_value(dynconf3_t *conf, conf_name_t name);
void dynconf3_append_pbuf(dynconf3_t *conf, conf_name_t name, conf_type_t type, pbuf_t *dest);

/* sections */
conf_section_t *dynconf3_find_section(dynconf3_t *conf, conf_section_no_t section_no,
                                      const char *name);
void dynconf3_foreach_section(dynconf3_t *conf, conf_section_no_t section_no,
                              dynconf3_section_func_t func, void *arg);
void dynconf3_foreach_section_type(dynconf3_section_func_t func, void *arg);
void dynconf3_section_foreach_value(conf_section_t *section, dynconf3_value_func_t func,
                                    void *arg);

/* section getters: no lock; CONNECTOR sections follow INHERIT */
long dynconf3_section_get_long_value(conf_section_t *section, conf_name_t name,
                                     long default_value);
long dynconf3_section_get_long_value_or_empty(conf_section_t *section, conf_name_t name,
                                              long default_value, int *found);
long dynconf3_section_get_long_value_without_inheritance(conf_section_t *section,
                                                         conf_name_t name, long default_value);
void dynconf3_section_get_string_value(conf_section_t *section, conf_name_t name, vbuf_t **vp);
void dynconf3_section_get_string_value_or_empty(conf_section_t *section, conf_name_t name,
                                                vbuf_t **vp, int *found);
char *dynconf3_section_get_string_value_or(conf_section_t *section, conf_name_t name,
                                           const vbuf_t *default_value, vbuf_t **bufp);
refcounter_t *dynconf3_section_get_url_value(conf_section_t *section, conf_name_t name);
void dynconf3_section_append_pbuf(conf_section_t *section, conf_name_t name, conf_type_t type,
                                  pbuf_t *dest);

ZORV_END_DECLS

#ifdef __cplusplus
#include <string>

#include "vbuf.h"
/* The general section's text value of name, "" when it has none (inline:
 * the tools' sets read values through their own stand-ins of the reader). */
inline std::string dynconf3_string_value(dynconf3_t *dc3, conf_name_t name)
{
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(dc3, name, &v);
    std::string s = v && v->len > 0 ? std::string(v->ptr, (size_t)v->len) : std::string();
    vbuf_destroy(v);
    return s;
}
#endif

#endif
