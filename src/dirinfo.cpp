// The spool directory tree (see dirinfo.h).
#include "dirinfo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sys/stat.h>

#include "log.h"
#include "memory.h"
#include "util.h"
#include "vbuf.h"

// Spreads spool files over a three-level directory tree per base type, with a count of files kept
// in memory for each leaf. dirinfo_getfilename2 finds the first leaf with room, builds the path,
// checks or makes the directories and takes a place in the count; dirinfo_unlink gives the place
// back. dirinfo_getchild and dirinfo_addchild enter directories and files by hand. Children and
// counts are guarded by the lock of their own node, while the roots have no lock, so dirinfo_init
// must come before other use and dirinfo_clear after it.
int dirinfo_maxcount = DIRINFO_MAXCOUNT;

namespace {

// the roots, one per tree; made and freed on the main thread before and
// after every other use
dirinfo_t *qeinfo = nullptr;
dirinfo_t *dlrinfo = nullptr;
dirinfo_t *dlr_in_info = nullptr;
dirinfo_t *kwinfo = nullptr;
dirinfo_t *satinfo = nullptr;
dirinfo_t *transinfo = nullptr;

// The root is level 0 and leaves are level 3. If dirinfo_maxcount were 10, the numbered positions
// would give 10 x 10 x 10 leaves of 10 files, 10000 files per tree.
constexpr int kLevels = 3;

void node_free(void *p);

// A null name marks a node that is known by its index alone. The children list gets node_free as
// its element destructor, so freeing a root takes the whole tree below it along.
dirinfo_t *node_create(dirinfo_t *parent, int index, const char *name)
{
    dirinfo_t *d = (dirinfo_t *)zorv_calloc(1, sizeof(dirinfo_t));
    d->index = index;
    d->name = name ? xstrdup(name) : nullptr;
    d->lock = mutex_create2("dirinfo_create");
    d->parent = parent;
    d->children = pbuf_create(0, 0, node_free);
    return d;
}

void node_free(void *p)
{
    dirinfo_t *d = (dirinfo_t *)p;
    if (!d)
        return;
    pbuf_free(d->children);
    mutex_destroy(d->lock);
    zorv_free(d->name);
    zorv_free(d);
}

const char *kind_directory(dirinfobase_t base)
{
    switch (base) {
    case DIRINFO_BASE_QE:
        return "qe";
    case DIRINFO_BASE_DLR:
        return "dlr";
    case DIRINFO_BASE_SAT:
        return "sat";
    case DIRINFO_BASE_KWSESSION:
        return "kwsession";
    case DIRINFO_BASE_TRANSACTION:
        return "trans";
    }
    return nullptr;
}

// The numbered child at index i, made when missing.
dirinfo_t *numbered_child(dirinfo_t *node, int i)
{
    // The look-up and the insertion share one hold of the lock; otherwise two threads could both
    // miss child i and each make one.
    mutex_lock(node->lock);
    dirinfo_t *c = (dirinfo_t *)pbuf_getat(node->children, i);
    if (!c) {
        c = node_create(node, i, nullptr);
        pbuf_putat(node->children, i, c);
        xlog(XLOG_DEBUG2, "%s: Dir %p with children at %p gets new child %p at index %d\n",
             "dirinfo_findchild", (void *)node, (void *)node->children, (void *)c, i);
    }
    mutex_unlock(node->lock);
    return c;
}

// Depth first in index order: the first leaf (level 3) below node with
// fewer than dirinfo_maxcount files. Each node's lock is held only while
// its own children are read or made.
dirinfo_t *dirinfo_findchild(dirinfo_t *node, int level)
{
    // The count can change as soon as the lock is released, so a leaf returned here is only a
    // candidate. dirinfo_getfilename2 tests the room again when it takes the place.
    if (level == kLevels) {
        mutex_lock(node->lock);
        int count = node->count;
        mutex_unlock(node->lock);
        if (count >= dirinfo_maxcount)
            return nullptr;
        xlog(XLOG_DEBUG2, "%s: Found a free spot in %p, %d elements so far.\n",
             "dirinfo_findchild", (void *)node, count);
        return node;
    }
    for (int i = 0; i < dirinfo_maxcount; i++) {
        // On an empty tree the walk makes children 0, 0 and 0 and stops at that leaf. Child 1 of a
        // node is made only when the search below child 0 has found no room.
        dirinfo_t *found = dirinfo_findchild(numbered_child(node, i), level + 1);
        if (found)
            return found;
    }
    return nullptr;
}

dirinfo_t *dirinfo_findslot(dirinfobase_t base)
{
    dirinfo_t *root = dirinfo_find(base);
    xlog(XLOG_DEBUG2, "%s: Basetype %d has base entry %p\n", "dirinfo_findslot", (int)base,
         (void *)root);
    return root ? dirinfo_findchild(root, 0) : nullptr;
}

// The directory in name exists afterwards, or false.
bool check_dir(const char *path, int makedirs)
{
    struct stat st;
    if (stat(path, &st) == 0)
        return S_ISDIR(st.st_mode);
    if (!makedirs)
        return false;
    // Another thread may make the directory between the stat and the mkdir, so EEXIST counts as
    // success. Only the last component is made, which is why callers go from the top down.
    return mkdir(path, 0700) == 0 || errno == EEXIST;
}

// A node entered through dirinfo_getchild keeps the spelling it was given, so the path matches the
// directory as it was named; a numbered node is written from its index.
void append_component(vbuf_t *name, const dirinfo_t *node)
{
    vbuf_appendbyte(name, '/');
    if (node->name)
        vbuf_append(name, node->name);
    else
        vbuf_appendint0(name, node->index, 3);
}

// The value of a name made of decimal digits only, or -1.
long digits_value(const char *name)
{
    if (!*name)
        return -1;
    long v = 0;
    for (const char *p = name; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        // Growth stops once v reaches 1000000, so a long name cannot overflow: "12345678" ends as
        // 1234567. Such a value is still judged by its size in dirinfo_getchild.
        if (v < 1000000)
            v = v * 10 + (*p - '0');
    }
    return v;
}

} // namespace

extern "C" {

void dirinfo_init(void)
{
    // Roots that exist are kept, so a second call does not lose a tree.
    for (dirinfo_t **root : {&qeinfo, &dlrinfo, &dlr_in_info, &kwinfo, &satinfo, &transinfo})
        if (!*root)
            *root = node_create(nullptr, 0, nullptr);
}

void dirinfo_clear(void)
{
    for (dirinfo_t **root : {&qeinfo, &dlrinfo, &dlr_in_info, &kwinfo, &satinfo, &transinfo}) {
        node_free(*root);
        *root = nullptr;
    }
}

dirinfo_t *dirinfo_find(dirinfobase_t base)
{
    switch (base) {
    case DIRINFO_BASE_QE:
        return qeinfo;
    case DIRINFO_BASE_DLR:
        return dlrinfo;
    case DIRINFO_BASE_SAT:
        return satinfo;
    case DIRINFO_BASE_KWSESSION:
        return kwinfo;
    case DIRINFO_BASE_TRANSACTION:
        return transinfo;
    }
    return nullptr;
}

// Builds basedir/kind/a/b/c/basepart-id.dat in name and returns the leaf, which stays the tree's
// property. With makedirs 0 nothing is created on disk and no place is counted. On a null return
// name may hold part of a path.
dirinfo_t *dirinfo_getfilename2(const char *basedir, dirinfobase_t base, const char *basepart,
                                int id, const char *idtext, vbuf_t *name, int makedirs)
{
    if (!name)
        return nullptr;
    vbuf_init(name);
    const char *kind = kind_directory(base);
    if (!kind)
        return nullptr;
    vbuf_append(name, basedir ? basedir : "");
    vbuf_appendbyte(name, '/');
    vbuf_append(name, kind);
    if (!check_dir(name->ptr, makedirs))
        return nullptr;
    // Each new try cuts the name back to this length, dropping the directories and file name of a
    // leaf that filled up meanwhile.
    uint32_t kindlen = name->len;
    for (;;) {
        name->len = kindlen;
        name->ptr[kindlen] = '\0';
        dirinfo_t *leaf = dirinfo_findslot(base);
        if (!leaf)
            return nullptr;
        // A leaf at level 3 has ancestors at levels 2, 1 and 0, so both parent steps are valid.
        // The root adds no component because the kind directory already stands for it.
        for (const dirinfo_t *n : {(const dirinfo_t *)leaf->parent->parent,
                                   (const dirinfo_t *)leaf->parent, (const dirinfo_t *)leaf}) {
            append_component(name, n);
            if (!check_dir(name->ptr, makedirs))
                return nullptr;
        }
        vbuf_appendbyte(name, '/');
        vbuf_append(name, basepart ? basepart : "");
        vbuf_appendbyte(name, '-');
        if (idtext)
            vbuf_append(name, idtext);
        else
            vbuf_appendint0(name, id, 8);
        vbuf_append(name, ".dat");
        struct stat st;
        // A path that already exists on disk takes no new place; counting it again would make the
        // leaf look fuller than it is.
        if (makedirs && stat(name->ptr, &st) != 0) {
            // the room is taken in the same step as it is seen, so that
            // threads creating files together never overfill a leaf
            mutex_lock(leaf->lock);
            bool room = leaf->count < dirinfo_maxcount;
            int count = room ? ++leaf->count : leaf->count;
            mutex_unlock(leaf->lock);
            if (!room)
                continue;
            xlog(XLOG_DEBUG2, "%s: Found a file for dir %p, new count %d\n", "dirinfo_addchild",
                 (void *)leaf, count);
        }
        xlog(XLOG_DEBUG, "%s: type %d basename %s id %d -> `%s', dir at %p\n",
             "dirinfo_getfilename2", (int)base, basepart ? basepart : "", id, name->ptr,
             (void *)leaf);
        return leaf;
    }
}

dirinfo_t *dirinfo_getchild(dirinfo_t *node, const char *name)
{
    if (!node || !name)
        return nullptr;
    xlog(XLOG_DEBUG2, "%s: Looking for child `%s' in dir %p\n", "dirinfo_getchild", name,
         (void *)node);
    long index = digits_value(name);
    dirinfo_t *c;
    mutex_lock(node->lock);
    // Numbers in this range share the positions that dirinfo_findchild searches, so such a
    // directory can take new files later. "7" and "007" both mean position 7, and the name given
    // first stays.
    if (index >= 0 && index < dirinfo_maxcount) {
        c = (dirinfo_t *)pbuf_getat(node->children, (int)index);
        if (!c) {
            c = node_create(node, (int)index, name);
            pbuf_putat(node->children, (int)index, c);
            xlog(XLOG_DEBUG2, "%s: Dir %p with children at %p gets new child %p at index %d\n",
                 "dirinfo_getchild", (void *)node, (void *)node->children, (void *)c,
                 (int)index);
        }
        mutex_unlock(node->lock);
        xlog(XLOG_DEBUG2, "%s: Child `%s' has index %ld in dir %p\n", "dirinfo_getchild", name,
             index, (void *)node);
        return c;
    }
    // any other name (a number beyond the numbered positions included)
    // goes after them and is never chosen for new files
    int at = pbuf_size(node->children);
    // With dirinfo_maxcount at 100 and three children so far, the first such name goes to position
    // 100. No look-up by name happens here, so a repeated call adds another node.
    if (at < dirinfo_maxcount)
        at = dirinfo_maxcount;
    c = node_create(node, at, name);
    pbuf_putat(node->children, at, c);
    mutex_unlock(node->lock);
    xlog(XLOG_DEBUG2, "%s: Dir %p gets new child %s at %p\n", "dirinfo_getchild", (void *)node,
         name, (void *)c);
    return c;
}

dirinfo_t *dirinfo_get_parent(dirinfo_t *node)
{
    return node ? node->parent : nullptr;
}

// There is no limit here: a leaf may be counted beyond dirinfo_maxcount, and then gets no new
// files until enough are unlinked.
void dirinfo_addchild(dirinfo_t *node)
{
    if (!node)
        return;
    mutex_lock(node->lock);
    int count = ++node->count;
    mutex_unlock(node->lock);
    xlog(XLOG_DEBUG2, "%s: Found a file for dir %p, new count %d\n", "dirinfo_addchild",
         (void *)node, count);
}

int dirinfo_count(dirinfo_t *node)
{
    if (!node)
        return 0;
    mutex_lock(node->lock);
    int count = node->count;
    mutex_unlock(node->lock);
    return count;
}

void dirinfo_unlink(dirinfo_t *node, const char *path)
{
    if (!path)
        return;
    struct stat st;
    // A file that is already gone leaves the count alone, so unlinking a path twice gives back one
    // place only.
    if (stat(path, &st) != 0) {
        if (errno != ENOENT)
            xlog(XLOG_DEBUG, "%s: Unlinking %s, stat returned %d, errno %d\n", "dirinfo_unlink",
                 path, -1, errno);
        return;
    }
    // If the removal fails the file still takes up its place, so the count must not drop.
    if (zorv_unlink(path) != 0)
        return;
    if (!node)
        return;
    mutex_lock(node->lock);
    // Files that were never counted can be unlinked too; the test keeps the count from going below
    // 0.
    if (node->count > 0)
        node->count--;
    int count = node->count;
    mutex_unlock(node->lock);
    xlog(XLOG_DEBUG2, "%s: Removing file %s from dir %p, new count %d\n", "dirinfo_unlink", path,
         (void *)node, count);
}

} // extern "C"
