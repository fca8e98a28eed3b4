/* The gateway's data outside the record stores: the start-up load and the
 * daily clean-up of the old file spool (one file per object under the
 * spool directory), the line form of those files, and the XML form of the
 * gateway's data ("zorv.xml") with its export and import run modes.
 *
 * Load, import and export run on the main thread during start-up; the
 * clean-up runs on the main thread in the expiry sweep while connector
 * threads may delete spool files of their own, which meet only in the
 * directory nodes' locks. */
#ifndef ZORV_PERSIST_H
#define ZORV_PERSIST_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include "dirinfo.h"
#include "dlrtype.h"
#include "kwsession.h"
#include "queuetypedefs.h"
#include "sat.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

#define PERSIST_XML_FILE "zorv.xml"

/* the kind of the spool subtree being walked */
typedef enum persist_file_t {
    PI_NONE = -1,
    PI_QE = 0,
    PI_DLR = 1,
    PI_SAT = 2,
    PI_KWSESSION = 3,
    PI_LEVELDB = 4,
} persist_file_t;

typedef struct persistinfo_t persistinfo_t;
typedef void *(*persist_pre_func_t)(persistinfo_t *info, const char *path);
typedef void (*persist_entry_func_t)(void *cookie);
typedef void (*persist_file_func_t)(const char *path, const char *name, persistinfo_t *info);
typedef void (*persist_post_func_t)(const char *path, persistinfo_t *info, void *cookie);

struct persistinfo_t {
    persist_file_t filetype;
    int level;            /* depth inside the typed subtree, 1 at its top */
    int nentries;         /* messages loaded */
    int64_t now;          /* program clock at the start */
    int64_t stalefileage; /* clean-up: files older than this go */
    satpool_t *satpool;   /* not owned */
    dirinfo_t *dirinfo;   /* not owned */
    struct stat stbuf;
    persist_pre_func_t prefunc;
    persist_entry_func_t entryfunc;
    persist_file_func_t filefunc;
    persist_post_func_t postfunc;
    char name[4096];      /* the start path */
};

/* The readers the walk hands files to and the calls of the export and
 * import into the routing, delivery-report and reply-address modules and
 * the message store: one table, filled by those modules at start-up (the
 * tests fill it with fakes). An unset reader leaves its files alone; an
 * unset export writer writes nothing; an import of an object whose
 * receiver is unset fails. */
typedef struct persist_hooks_t {
    int (*dlr_load)(const char *path, const char *name, dirinfo_t *dirinfo);
    int (*satentry_load)(satpool_t *pool, const char *path, time_t now);
    int (*kwsession_load)(const char *path, dirinfo_t *dirinfo);
    int (*qe_db_init)(void);
    /* each writes its elements to the file; 0, or -1 on a write failure */
    int (*qe_export)(FILE *file);
    int (*dlr_export)(FILE *file);
    int (*sat_export)(FILE *file);
    int (*kwsession_export)(FILE *file);
    /* the import's receivers: dlr_save and sat_add_entry take over what
     * they are given; kwsession_save stores the session and leaves it to
     * the caller, which frees it without removing it from the store */
    int (*dlr_save)(dlr_t *dlr);
    int (*sat_add_entry)(satpool_t *pool, const char *destkey, satentry_t *entry, time_t now);
    int (*kwsession_save)(kwsession_t *session);
    void (*satpools_persistall)(void);
    /* the longest lifetime of any reply-address pool, seconds */
    int64_t (*satpool_maxexpire)(void);
} persist_hooks_t;

extern persist_hooks_t persist_hooks;

/* ---- line form of spool files ---------------------------------------- */

/* "name: value\n"; nothing for a NULL value or length 0, length below 0:
 * NUL-terminated */
void persist_appendstring(vbuf_t *buf, const char *name, const char *value, int length);
void persist_appendvbuf(vbuf_t *buf, const char *name, const vbuf_t *value);
void persist_appendint(vbuf_t *buf, const char *name, int value);
void persist_appendtime(vbuf_t *buf, const char *name, time_t value);
/* 1 with buf set to the rest of the line (without its line end) when the
 * line begins with name and ": "; else 0 */
int persist_parsestring(const char *line, const char *name, vbuf_t *buf);
/* 1 with the number set when the line begins with name and ":" and a
 * number (decimal, 0x hexadecimal or 0 octal) in range begins two
 * characters further on; else 0 with the number untouched */
int persist_parseint(const char *line, const char *name, int *value);
int persist_parseint64(const char *line, const char *name, int64_t *value);
int persist_parsetime(const char *line, const char *name, time_t *value);

/* ---- XML element writers -------------------------------------------- */

/* " <name>value</name>\n", left out for 0 or an empty text. Texts are
 * escaped as character data ("&#x%X;" for bytes 0x00-0x1F and 0x80-0xFF);
 * a text holding a byte below 0x20 other than tab, line feed and carriage
 * return, which XML cannot carry, is written in the hexadecimal form. */
void persist_appendxml_int(vbuf_t *buf, const char *name, int value);
void persist_appendxml_time(vbuf_t *buf, const char *name, time_t value);
void persist_appendxml_string(vbuf_t *buf, const char *name, const char *value);
void persist_appendxml_vbuf(vbuf_t *buf, const char *name, const vbuf_t *value);
/* " <name encoding='hex'>HEX</name>\n", left out when empty */
void persist_appendxml_vbuf_hex(vbuf_t *buf, const char *name, const vbuf_t *value);
/* the same printed to a file; 0, or -1 on a write failure */
int persist_export_int(FILE *file, const char *name, int value);
int persist_export_int64(FILE *file, const char *name, int64_t value);
int persist_export_time(FILE *file, const char *name, time_t value);
int persist_export_string(FILE *file, const char *name, const char *value);

/* ---- spool walk, export and import --------------------------------- */

/* hands every spool file to its kind's reader (start-up) */
void persist_load(void);
/* with PERSISTFILES, at most once per 86,400 s: deletes old spool files
 * and old empty spool directories */
void persist_cleanup(void);
/* the same with a given clock, regardless of PERSISTFILES */
void persist_cleanup_at(time_t now);
/* forgets the time of the last clean-up */
void persist_cleanup_reset(void);
/* Writes "zorv.xml" in the working directory from the stores, under a
 * temporary name that is linked into place only when complete, never over
 * an existing file. 0, or -1 (nothing left behind). */
int export_spool(void);
/* Reads "zorv.xml" of the working directory into the stores; 0, or -1
 * when the file does not open or parse or an object failed. */
int persist_importxml(void);

ZORV_END_DECLS

#endif
