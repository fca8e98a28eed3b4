#include "acl.h"

#include <cstdint>
#include <cstring>
#include <strings.h>

#include "config.h"
#include "log.h"
#include "matcher.h"
#include "memory.h"
#include "vbuf.h"
#include "wildcard.h"

namespace {

constexpr int initial_entries = 100;

// A trie value of 0 would read as "no key": actions are stored offset by one.
void *tree_value(acl_action_t action)
{
    return (void *)((intptr_t)action + 1);
}

acl_action_t tree_action(void *value)
{
    return (acl_action_t)((intptr_t)value - 1);
}

bool is_pattern(const char *address)
{
    return strpbrk(address, "*?[]") != nullptr;
}

void entry_free(void *p)
{
    aclentry_t *e = (aclentry_t *)p;
    if (!e)
        return;
    zorv_free(e->user);
    if (e->tree)
        tree_free(e->tree);
    zorv_free(e);
}

aclentry_t *entry_create(const char *address, acl_action_t action, int flags)
{
    aclentry_t *e = (aclentry_t *)zorv_calloc(1, sizeof *e);
    e->flags = flags;
    e->user = xstrdup(address);
    e->action = action;
    return e;
}

void tree_put(tree_t *tree, const char *address, acl_action_t action)
{
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, address);
    tree_setvalue(tree, &key, tree_value(action));
    vbuf_freeptr(&key);
}

// 1 with *action when the entry holds the address.
bool entry_match(const aclentry_t *e, const char *address, acl_action_t *action)
{
    if (e->flags & ACL_ENTRY_WILDCARD) {
        if (!xstr_wildcardmatch(e->user, address))
            return false;
        *action = e->action;
        return true;
    }
    if (e->tree) {
        xlog(XLOG_DEBUG2, "%s: looking for user %s in tree at %p\n", "xacl_get", address,
             (void *)e->tree);
        vbuf_t key;
        vbuf_init0(&key);
        vbuf_append(&key, address);
        void *v = key.len ? tree_getvalue(e->tree, &key) : nullptr;
        vbuf_freeptr(&key);
        if (!v)
            return false;
        *action = tree_action(v);
        return true;
    }
    if (!e->user || strcmp(e->user, address) != 0)
        return false;
    *action = e->action;
    return true;
}

struct load_state {
    acl_t *list;
    regexp_matcher_t matcher;
};

acl_action_t line_action(const acl_t *list, const char *word, const char *address)
{
    const char *fn = "acl_load_line";
    if (!*word)
        return list->type == ACL_TYPE_WHITE ? ACL_ACCESS_OK : ACL_ACCESS_REJECT;
    if (strcmp(word, "LOG") == 0)
        return ACL_ACCESS_LOG;
    if (list->type == ACL_TYPE_BLACK && strcmp(word, "REJECT") == 0)
        return ACL_ACCESS_REJECT;
    if (list->type == ACL_TYPE_WHITE && strcmp(word, "OK") == 0)
        return ACL_ACCESS_OK;
    xlog(XLOG_ERROR, "%s: Invalid action `%s' for address `%s' forcing REJECT\n", fn, word,
         address);
    return ACL_ACCESS_REJECT;
}

int line_kind(const char *word, const char *address)
{
    const char *fn = "acl_load_line";
    if (!*word)
        return ACL_USER_SOURCEADDR;
    xlog(XLOG_DEBUG2, "%s: Got usertype `%s'\n", fn, word);
    if (strcasecmp(word, "destaddr") == 0)
        return ACL_USER_DESTADDR;
    if (strcasecmp(word, "sourceaddr") != 0)
        xlog(XLOG_ERROR, "%s: Invalid usertype `%s' for address `%s' forcing SOURCEADDR\n", fn,
             word, address);
    return ACL_USER_SOURCEADDR;
}

int acl_load_line(void *arg, vbuf_t *line)
{
    load_state *st = (load_state *)arg;
    int n = matcher_match(&st->matcher, vbuf_tostring(line));
    if (n <= 0)
        return -1; // stops the file
    const char *address = matcher_result(&st->matcher, 1);
    if (!*address)
        return 0; // a blank line
    const char *actionword = n > 3 ? matcher_result(&st->matcher, 3) : "";
    const char *kindword = n > 5 ? matcher_result(&st->matcher, 5) : "";
    int kind = line_kind(kindword, address);
    acl_action_t action = line_action(st->list, actionword, address);
    acl_add(st->list, address, action, kind);
    xlog(XLOG_DEBUG, "%s: acl user %s added, action %d, type %d\n", "acl_load_line", address,
         (int)action, kind);
    return 0;
}

} // namespace

extern "C" {

acl_t *acl_create(int type)
{
    acl_t *list = (acl_t *)zorv_calloc(1, sizeof *list);
    list->type = type;
    return list;
}

void acl_destroy(acl_t *list)
{
    if (!list)
        return;
    pbuf_free(list->sourceaddrlist);
    pbuf_free(list->destaddrlist);
    zorv_free(list);
}

acl_t *acl_load(const char *file, int type)
{
    if (!file)
        return nullptr;
    xlog(XLOG_DEBUG, "%s: file `%s'\n", "acl_load", file);
    load_state st{};
    if (matcher_init(&st.matcher, REGEXP_MATCHER_ACLENTRY) != 0) {
        matcher_destroy(&st.matcher);
        return nullptr;
    }
    st.list = acl_create(type);
    config_read(file, &st, acl_load_line);
    matcher_destroy(&st.matcher);
    return st.list;
}

void acl_add(acl_t *list, const char *address, acl_action_t action, int kind)
{
    const char *fn = "acl_add";
    if (!list || !address)
        return;
    pbuf_t **slot;
    if (kind == ACL_USER_DESTADDR)
        slot = &list->destaddrlist;
    else if (kind == ACL_USER_SOURCEADDR)
        slot = &list->sourceaddrlist;
    else
        return;
    if (!*slot)
        *slot = pbuf_create(initial_entries, 0, entry_free);
    pbuf_t *entries = *slot;
    if (is_pattern(address)) {
        pbuf_append(entries, entry_create(address, action, ACL_ENTRY_WILDCARD));
        return;
    }
    int n = pbuf_size(entries);
    aclentry_t *last = n > 0 ? (aclentry_t *)pbuf_getat(entries, n - 1) : nullptr;
    if (!last || (last->flags & ACL_ENTRY_WILDCARD)) {
        pbuf_append(entries, entry_create(address, action, 0));
        return;
    }
    // consecutive exact addresses share one trie
    if (!last->tree) {
        last->tree = tree_create(TREE_NOFREE);
        xlog(XLOG_DEBUG2, "%s: moving user %s to tree at %p\n", fn, last->user,
             (void *)last->tree);
        tree_put(last->tree, last->user, last->action);
        zorv_free(last->user);
        last->user = nullptr;
    }
    xlog(XLOG_DEBUG2, "%s: saving user %s in tree at %p\n", fn, address, (void *)last->tree);
    tree_put(last->tree, address, action);
}

acl_action_t xacl_get(const acl_t *list, const char *address, int kind)
{
    const char *fn = "xacl_get";
    if (!list || !address)
        return ACL_ACCESS_NONE;
    xlog(XLOG_DEBUG, "%s: address=%s, type=%d\n", fn, address, kind);
    const pbuf_t *entries, *others;
    if (kind == ACL_USER_DESTADDR) {
        entries = list->destaddrlist;
        others = list->sourceaddrlist;
    } else if (kind == ACL_USER_SOURCEADDR) {
        entries = list->sourceaddrlist;
        others = list->destaddrlist;
    } else {
        return ACL_ACCESS_NONE;
    }
    if (pbuf_size(entries) == 0)
        return pbuf_size(others) > 0 ? ACL_ACCESS_OK : ACL_ACCESS_NONE;
    int n = pbuf_size(entries);
    for (int i = 0; i < n; i++) {
        const aclentry_t *e = (const aclentry_t *)pbuf_getat(entries, i);
        acl_action_t action;
        if (e && entry_match(e, address, &action)) {
            xlog(XLOG_DEBUG2, "%s: found address=%s, type=%d action=%d\n", fn, address, kind,
                 (int)action);
            return action;
        }
    }
    return ACL_ACCESS_NONE;
}

} // extern "C"
