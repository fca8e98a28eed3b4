/* The spool directory tree of the old file spool: each message, delivery
 * report, reply-address entry or keyword session in a file of its own,
 * spread over three levels of numbered directories below the kind's
 * directory so that no directory holds more than 256 files
 * (<spooldir>/<kind>/000/000/000/<base>-<id>.dat).
 *
 * The module keeps an image of these trees: one node per directory with the
 * number of spool files it holds, used to find a directory with room for a
 * new file, to build the file's name, and to keep the counts right as files
 * are found and deleted. Nodes are shared by every thread that creates or
 * deletes spool files: each node's lock guards its count and children, and
 * no two node locks are held at once. */
#ifndef ZORV_DIRINFO_H
#define ZORV_DIRINFO_H

#include "mutex.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* children per directory and files per leaf directory */
#define DIRINFO_MAXCOUNT 256
extern int dirinfo_maxcount;

typedef struct dirinfo_t dirinfo_t;
struct dirinfo_t {
    int count;          /* spool files known in this directory; under lock */
    int index;          /* position among the parent's children */
    char *name;         /* owned: the name found on disk; NULL: index in 3 digits */
    mutex_t *lock;      /* guards count and children */
    dirinfo_t *parent;  /* NULL for a root */
    pbuf_t *children;   /* owned: numbered ones at 0 to 255, named ones after */
};

/* the base kind of a spool file: its tree and its directory */
typedef enum dirinfobase_t {
    DIRINFO_BASE_QE = 0,          /* "qe" */
    DIRINFO_BASE_DLR = 1,         /* "dlr" */
    DIRINFO_BASE_SAT = 2,         /* "sat" */
    DIRINFO_BASE_KWSESSION = 3,   /* "kwsession" */
    DIRINFO_BASE_TRANSACTION = 4, /* "trans" */
} dirinfobase_t;

/* Creates the roots (start-up, before other threads use them). */
void dirinfo_init(void);
/* Frees every tree and forgets the roots (shut-down). */
void dirinfo_clear(void);
/* the kind's root; NULL for another value */
dirinfo_t *dirinfo_find(dirinfobase_t base);

/* Fills name with basedir/<kind>/<l1>/<l2>/<l3>/<basepart>-<id>.dat, the id
 * being idtext or, without it, the numeric id in 8 zero-padded digits, in
 * a leaf directory with room, and returns that leaf. With makedirs the
 * missing directories are made (mode 0700) and a file that does not exist
 * yet is counted in the leaf at once, so threads creating files together
 * never fill a leaf beyond 256. NULL when a directory is missing and may
 * not be made or cannot be made, when no leaf has room, or for an unknown
 * kind. */
dirinfo_t *dirinfo_getfilename2(const char *basedir, dirinfobase_t base, const char *basepart,
                                int id, const char *idtext, vbuf_t *name, int makedirs);
/* The child node for a directory found on disk (made when needed): a name
 * of decimal digits whose value is 0 to 255 is the numbered child at that
 * position and keeps its name as found ("7" stays "7"); any other name is a
 * named child, never chosen for new files. NULL for a NULL node or name. */
dirinfo_t *dirinfo_getchild(dirinfo_t *node, const char *name);
/* the node's parent; NULL for NULL */
dirinfo_t *dirinfo_get_parent(dirinfo_t *node);
/* counts one more file in the node; NULL is ignored */
void dirinfo_addchild(dirinfo_t *node);
/* the node's file count (under its lock); 0 for NULL */
int dirinfo_count(dirinfo_t *node);
/* Deletes the file when it exists and then counts one file less in the
 * node (never below 0): a file that is already gone, or that cannot be
 * deleted, changes no count. */
void dirinfo_unlink(dirinfo_t *node, const char *path);

ZORV_END_DECLS

#endif
