// Route lists: the registry, the file parser, the routing scan and the
// choice of a connector from a route target.
//
// A list's entries are an immutable set published by pointer (see
// routelist.h). Readers announce the epoch they start in, in a slot of
// their own (no shared counter is written per routing); a replaced set is
// retired with the epoch of its replacement and freed by the writer once
// every announced epoch is later than that, or no routing runs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "routelist.h"

#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "connector.h"
#include "connectorgroup.h"
#include "connectorplugin.h"
#include "cmr.h"
#include "confutils.h"
#include "dynconf3.h"
#include "filter.h"
#include "kwsession.h"
#include "log.h"
#include "memory.h"
#include "plugin.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"
#include "wildcard.h"
#include "connectorlog-internal.h"

namespace {

const char *or_empty(const char *s)
{
    return s ? s : "";
}

// ---- entry sets and their reclamation ------------------------------------------

// The index of a set's plain destination-prefix entries (a '%' or '>'
// entry, or a prefix file, of plain prefixes only, with nothing else to
// test): such an entry ends the scan exactly when one of its prefixes
// begins the destination, so the first of them in file order that matches
// is found by one walk of a trie over the destination, and only the other
// entries before it need their own tests.
struct PrefixTrie {
    struct Node {
        uint32_t first = UINT32_MAX; // lowest entry position with this prefix
        std::vector<std::pair<unsigned char, uint32_t>> kids; // sorted by byte
    };
    std::vector<Node> nodes{1};

    // Letters are folded to lower case here and in first_match, because the plain test compares
    // without regard to case. When two entries share a prefix the lower position stays, since that
    // entry comes first in the file.
    void add(const char *prefix, uint32_t pos)
    {
        uint32_t n = 0;
        for (const unsigned char *p = (const unsigned char *)prefix; *p; p++) {
            unsigned char c = (unsigned char)tolower(*p);
            auto &kids = nodes[n].kids;
            auto it = std::lower_bound(kids.begin(), kids.end(), std::make_pair(c, 0u),
                                       [](const auto &a, const auto &b) { return a.first < b.first; });
            if (it != kids.end() && it->first == c) {
                n = it->second;
            } else {
                uint32_t child = (uint32_t)nodes.size();
                // The child must go into kids before nodes grows: emplace_back may move the nodes,
                // and kids refers into one of them.
                kids.insert(it, {c, child});
                nodes.emplace_back();
                n = child;
            }
        }
        if (pos < nodes[n].first)
            nodes[n].first = pos;
    }

    // the lowest entry position of a prefix that begins addr
    uint32_t first_match(const char *addr) const
    {
        // Each node passed on the way stands for a beginning of the address, so the walk collects
        // the lowest position, not the longest prefix. With "467" at position 5 and "4670" at 2,
        // the address "46701" passes both and gives 2, while "46712" gives 5. The root is not
        // looked at, which is why indexable refuses an empty prefix.
        uint32_t best = UINT32_MAX, n = 0;
        for (const unsigned char *p = (const unsigned char *)addr; *p; p++) {
            unsigned char c = (unsigned char)tolower(*p);
            const auto &kids = nodes[n].kids;
            auto it = std::lower_bound(kids.begin(), kids.end(), std::make_pair(c, 0u),
                                       [](const auto &a, const auto &b) { return a.first < b.first; });
            if (it == kids.end() || it->first != c)
                break;
            n = it->second;
            if (nodes[n].first < best)
                best = nodes[n].first;
        }
        return best;
    }
};

// One generation of a list's entries; once it is published, only owns changes. Every entry is
// either in the trie or in others, and both use its position in entries, so the two can be
// compared to keep file order.
struct RouteSet {
    std::vector<routelistentry_t *> entries; // owned while owns is set
    bool owns = true; // cleared (under the lock) when a newer set took the entries over
    PrefixTrie trie;                         // the plain destination-prefix entries
    std::vector<uint32_t> others;            // positions of every other entry, in order
    ~RouteSet()
    {
        if (owns)
            for (routelistentry_t *e : entries)
                routelistentry_free(e);
    }
    void build_index();
};

// An entry may go into the trie only if matching one prefix is all it takes to end the scan.
// Source prefixes are refused because the walk follows the destination, and expressions, wildcards
// and '=' because they are not plain beginnings. One such prefix sends the whole entry to others.
bool indexable(const routelistentry_t *e)
{
    if (e->in[0] || e->in_re || e->plugin || e->filter.conditions || e->filter.kw[0] ||
        e->filter.destnetwork[0] || pbuf_size(e->prefixes) == 0)
        return false;
    for (int i = 0; i < pbuf_size(e->prefixes); i++) {
        const routeprefix_t *p = (const routeprefix_t *)pbuf_getat(e->prefixes, i);
        if (p->option != QAP_OPTION_DESTADDR || p->re || p->usewildcardmatch ||
            p->prefix[0] == '=' || !p->prefix[0])
            return false;
    }
    return true;
}

// Has to run before the set is published, as readers use trie and others without a lock. An entry
// with several prefixes is added once for each of them, always with its own position.
void RouteSet::build_index()
{
    trie = PrefixTrie();
    others.clear();
    for (uint32_t i = 0; i < entries.size(); i++) {
        routelistentry_t *e = entries[i];
        if (!indexable(e)) {
            others.push_back(i);
            continue;
        }
        for (int k = 0; k < pbuf_size(e->prefixes); k++)
            trie.add(((const routeprefix_t *)pbuf_getat(e->prefixes, k))->prefix, i);
    }
}

// Benchmarks and tests compare the index with the plain scan of every
// entry in order.
std::atomic<bool> use_index{true};

// A reader's slot: the epoch its running routing started in, 0 when idle.
// Slots are never freed; a thread that ends gives its slot back for reuse.
struct ReaderSlot {
    std::atomic<uint64_t> epoch{0};
    std::atomic<bool> used{false};
    // Set before the slot joins the list and not changed afterwards, so the list can be walked
    // without a lock.
    ReaderSlot *next = nullptr;
};

std::atomic<ReaderSlot *> slots{nullptr};
std::atomic<uint64_t> global_epoch{1};

// Takes over a slot given back by a thread that ended, or else pushes a new one at the head of the
// list. The exchange on used lets just one of several threads win an idle slot.
ReaderSlot *acquire_slot()
{
    for (ReaderSlot *s = slots.load(); s; s = s->next) {
        bool idle = false;
        if (s->used.compare_exchange_strong(idle, true))
            return s;
    }
    ReaderSlot *s = new ReaderSlot();
    // Marked as used before it is linked, or another thread could claim the new slot as well.
    s->used.store(true);
    ReaderSlot *head = slots.load();
    do
        s->next = head;
    while (!slots.compare_exchange_weak(head, s));
    return s;
}

struct ThreadReader {
    ReaderSlot *slot = nullptr;
    int depth = 0;
    ~ThreadReader()
    {
        if (slot) {
            // The epoch is cleared first: once used is false another thread may own the slot, and
            // its announcement must not be wiped.
            slot->epoch.store(0);
            slot->used.store(false);
        }
    }
};

thread_local ThreadReader reader;

// Held for the whole of a routing: every set read meanwhile stays alive.
class ReadGuard {
public:
    ReadGuard()
    {
        ThreadReader &r = reader;
        if (!r.slot)
            r.slot = acquire_slot();
        // Only the outermost guard announces: a nested one that stored a newer epoch would let the
        // writer free sets the outer one still reads. The store comes before the caller loads a
        // set pointer, and both are sequentially consistent, so a writer that sees the slot idle
        // after its swap knows that this reader will load the new set or a later one.
        if (r.depth++ == 0)
            r.slot->epoch.store(global_epoch.load());
    }
    ~ReadGuard()
    {
        ThreadReader &r = reader;
        if (--r.depth == 0)
            r.slot->epoch.store(0);
    }
    ReadGuard(const ReadGuard &) = delete;
    ReadGuard &operator=(const ReadGuard &) = delete;
};

// The registry and the writers' state, under routelist_lock.
std::mutex routelist_lock;
std::map<std::string, routelist_t *> *routelists = nullptr;
// Replaced sets, each with the epoch that was current when it was replaced.
std::vector<std::pair<RouteSet *, uint64_t>> retired;

} // namespace

// Once registered, a list stays at its address until routelist_shutdown, so a pointer to it stays
// good across refreshes; a new reading of the file replaces the set inside it.
struct routelist_t {
    std::string filename;
    std::atomic<RouteSet *> set{nullptr};
    bool loaded = false; // under routelist_lock
};

namespace {

// Lists registered and not loaded: the router asks routelist_loadall for
// every message that names a user's list, and that call should not take
// the registry's lock when nothing is left to read.
std::atomic<int> unloaded{0};

// With the lock.
void set_loaded_locked(routelist_t *list, bool loaded)
{
    // Counts only real changes, so that unloaded stays equal to the number of registered lists
    // with loaded false, even when a list is marked the same way twice.
    if (list->loaded != loaded)
        unloaded.fetch_add(loaded ? -1 : 1);
    list->loaded = loaded;
}

// Frees the retired sets no running routing can have seen. With the lock.
void reclaim_locked()
{
    if (retired.empty())
        return;
    // With no routing running, oldest keeps its maximum and every retired set is freed. A set
    // retired in epoch 5 is kept while some slot shows 5 or less, and goes once the oldest one
    // shown is 6.
    uint64_t oldest = UINT64_MAX;
    for (ReaderSlot *s = slots.load(); s; s = s->next) {
        uint64_t e = s->epoch.load();
        if (e && e < oldest)
            oldest = e;
    }
    size_t kept = 0;
    for (auto &r : retired) {
        // a routing that announced an epoch at or before the retirement
        // may still read the set
        if (r.second < oldest)
            delete r.first;
        else
            retired[kept++] = r;
    }
    retired.resize(kept);
}

// Publishes set as the list's entries. With the lock.
void publish_locked(routelist_t *list, RouteSet *set)
{
    // The swap must come before the epoch is raised. If the epoch is 5, the old set is retired
    // with 5, and a routing that announces 6 is sure to load the new set. Raised first, a routing
    // in epoch 6 could still pick up the old set and have it freed while reading.
    RouteSet *old = list->set.exchange(set);
    if (old) {
        retired.emplace_back(old, global_epoch.fetch_add(1));
    }
    reclaim_locked();
}

// ---- parsing ---------------------------------------------------------------------

const char LINE_PATTERN[] =
    "((!)([^\\s]+)\\s*(.*))|(([%><@?])?\\s*([^\\s!]+)\\s+([^\\s]+)\\s*(.*))|\\s*$";
const char PREFIXLINE_PATTERN[] = "([%><])?\\s*([^\\s]+)|\\s*$";

struct Grammar {
    pcre2_code *line = nullptr;
    pcre2_code *prefixline = nullptr;
    Grammar()
    {
        int ec = 0;
        PCRE2_SIZE eo = 0;
        line = pcre2_compile((PCRE2_SPTR)LINE_PATTERN, PCRE2_ZERO_TERMINATED, PCRE2_ANCHORED, &ec,
                             &eo, nullptr);
        prefixline = pcre2_compile((PCRE2_SPTR)PREFIXLINE_PATTERN, PCRE2_ZERO_TERMINATED,
                                   PCRE2_ANCHORED, &ec, &eo, nullptr);
    }
    ~Grammar()
    {
        pcre2_code_free(line);
        pcre2_code_free(prefixline);
    }
};

// A function-local static: compiled once, on first use, even if several threads ask at the same
// time.
const Grammar &grammar()
{
    static const Grammar g;
    return g;
}

// The groups of an anchored match of text, "" for a group that took no
// part; empty when the text does not match.
std::vector<std::string> match_groups(const pcre2_code *re, const std::string &text)
{
    std::vector<std::string> groups;
    if (!re)
        return groups;
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    // A match given up on an error returns a negative rc, which looks the same to the callers as
    // text that does not match.
    int rc = pcre2_match(re, (PCRE2_SPTR)text.data(), text.size(), 0, 0, md,
                         (pcre2_match_context *)filter_regexp_limits());
    if (rc > 0) {
        uint32_t n = pcre2_get_ovector_count(md);
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        groups.resize(n);
        // rc is one more than the highest group that took part, and groups from there on stay "".
        // For a blank line rc is 1, so that nothing but group 0, the whole match, is filled in.
        for (uint32_t i = 0; i < n && (int)i < rc; i++)
            if (ov[2 * i] != PCRE2_UNSET)
                groups[i] = text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    }
    pcre2_match_data_free(md);
    return groups;
}

pcre2_code *compile(const std::string &text, uint32_t options, int *errorcode,
                    PCRE2_SIZE *erroroffset, std::string *message)
{
    pcre2_code *re = pcre2_compile((PCRE2_SPTR)text.data(), text.size(), options, errorcode,
                                   erroroffset, nullptr);
    if (!re && message) {
        PCRE2_UCHAR buf[256];
        if (pcre2_get_error_message(*errorcode, buf, sizeof buf) < 0)
            buf[0] = 0;
        *message = (const char *)buf;
    }
    return re;
}

void set_string(char **field, const std::string &value)
{
    zorv_free(*field);
    *field = xstrdup(value.c_str());
}

// A text that begins with '/' is an expression, tied to the start of the address by a '^' that is
// added where it has none: "/46[78]" and "/^46[78]" both become "^46[78]". One that does not
// compile is logged and then kept as ordinary text, slash included.
routeprefix_t *routeprefix_create(int option, const char *text)
{
    static const char fn[] = "routeprefix_create";
    routeprefix_t *p = (routeprefix_t *)zorv_calloc(1, sizeof *p);
    p->option = option;
    if (text[0] == '/') {
        std::string expr;
        if (text[1] != '^')
            expr.push_back('^');
        expr.append(text + 1);
        int ec = 0;
        PCRE2_SIZE eo = 0;
        std::string msg;
        pcre2_code *re = compile(expr, 0, &ec, &eo, &msg);
        if (re) {
            p->re = (struct pcre2_real_code_8 *)re;
            p->prefix = xstrdup(expr.c_str());
            return p;
        }
        xlog(XLOG_INFO, "%s: Parse error of routing regexp %s at %ld: %s\n", fn, text, (long)eo,
             msg.c_str());
    }
    p->prefix = xstrdup(text);
    // Settled once here, so that matching need not search the text for wildcard characters in each
    // test.
    p->usewildcardmatch = strpbrk(text, "*?[]") != nullptr;
    return p;
}

void routeprefix_free(void *v)
{
    routeprefix_t *p = (routeprefix_t *)v;
    if (!p)
        return;
    pcre2_code_free((pcre2_code *)p->re);
    zorv_free(p->prefix);
    zorv_free(p);
}

// KEYWORD and WEAKKEYWORD values "dest:kw"; false when refused (logged).
bool parse_keyword(routefilter_t *f, const std::string &value)
{
    static const char fn[] = "routelist_parsekeyword";
    size_t colon = value.find(':');
    if (colon == std::string::npos) {
        xlog(XLOG_ERROR, "%s: Syntax error %s\n", fn, value.c_str());
        return false;
    }
    // The split is at the first colon, so the keyword may hold more of them. A backslash and two
    // hex digits give one byte, which lets a keyword contain a blank or a comma, both of which
    // would end the option token: "467*:A\20B" gives the keyword "A B", 20 being 2 * 16 + 0 = 32.
    // Two backslashes give one.
    std::string dest = value.substr(0, colon), raw = value.substr(colon + 1), kw;
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] != '\\') {
            kw += raw[i];
            continue;
        }
        if (i + 1 < raw.size() && raw[i + 1] == '\\') {
            kw += '\\';
            i++;
            continue;
        }
        // Both digits must be there: "A\2" has three characters with the backslash at 1, so 1 + 2
        // >= 3 refuses it.
        if (i + 2 >= raw.size()) {
            xlog(XLOG_ERROR, "%s: Syntax error, stray \\ in: %s\n", fn, value.c_str());
            return false;
        }
        auto hex = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        int h = hex(raw[i + 1]), l = hex(raw[i + 2]);
        if (h < 0 || l < 0) {
            xlog(XLOG_ERROR, "%s: Syntax error, stray \\ in: %s\n", fn, value.c_str());
            return false;
        }
        kw += (char)(h * 16 + l);
        i += 2;
    }
    set_string(&f->kwdestaddr, dest);
    set_string(&f->kw, kw);
    xlog(XLOG_DEBUG, "%s: added dest=`%s', kw=`%s'\n", fn, dest.c_str(), kw.c_str());
    return true;
}

struct ParseState {
    routelist_t *list;
    RouteSet *set;
    const char *filename;
};

// Applies one option token; false drops the entry (logged).
bool apply_option(routelistentry_t *e, const std::string &token, const char *file, int row)
{
    static const char fn[] = "routelist_parseoptions";
    // The one option without a value. With -1 as the last index, the first search in rle_getnext
    // starts at connector 0.
    if (token == "LB") {
        e->target->lb = 1;
        e->target->indexlastout = -1;
        return true;
    }
    size_t eq = token.find('=');
    if (eq == std::string::npos) {
        xlog(XLOG_ERROR, "%s: Syntax error in options, '=' missing, file=%s, row %d\n", fn, file,
             row);
        return false;
    }
    // The split is at the first '=', so a value such as a URL with a query may contain more of
    // them.
    std::string name = token.substr(0, eq), value = token.substr(eq + 1);
    // no option has a name this long: refused as unknown, never cut
    if (name.size() >= 256) {
        xlog(XLOG_ERROR, "%s: Unknown option %s, file=%s, row=%d\n", fn, name.c_str(), file, row);
        return false;
    }
    routefilter_t *f = &e->filter;
    routetarget_t *t = e->target;
    if (name == "KEYWORD")
        return parse_keyword(f, value);
    if (name == "WEAKKEYWORD") {
        if (!parse_keyword(f, value))
            return false;
        // The flag changes the rank in routelist_route: a running keyword session goes before a
        // weak match, whereas a match of a plain KEYWORD goes before the session.
        f->flags |= ROUTEFILTER_FLAG_WEAK;
        return true;
    }
    if (name == "DESTNETWORK") {
        set_string(&f->destnetwork, value);
        xlog(XLOG_DEBUG, "%s: Require destination network %s\n", fn, value.c_str());
        return true;
    }
    if (name == "USERNAME") {
        set_string(&t->username, value);
        return true;
    }
    if (name == "KEYWORDSESSION") {
        // atoi gives 0 for text that is not a number; that is logged and starts no session. A
        // negative value starts none either, as routelist_route asks for more than 0.
        f->kwsessionlifetime = atoi(value.c_str());
        xlog(XLOG_DEBUG, "%s: Keyword session %d\n", fn, f->kwsessionlifetime);
        if (f->kwsessionlifetime == 0)
            xlog(XLOG_INFO,
                 "%s: Keyword session lifetime is 0, will be ignored, file=%s, row %d.\n", fn,
                 file, row);
        return true;
    }
    if (name == "URL") {
        url_t *u = url_create(value.c_str());
        if (!u) {
            vbuf_t shown;
            vbuf_init0(&shown);
            url_append_masked(&shown, value.c_str());
            xlog(XLOG_INFO, "%s: Address %s invalid url, file %s, row %d.\n", fn,
                 vbuf_tostring(&shown), file, row);
            vbuf_freeptr(&shown);
            return false;
        }
        // A second URL on the line replaces the first. The text is kept beside the parsed form
        // because routelist_apply_target parses it again to give each message a URL of its own.
        url_free(t->url);
        t->url = u;
        set_string(&t->urltext, value);
        return true;
    }
    if (name == "PLUGINARG") {
        set_string(&t->pluginarg, value);
        return true;
    }
    if (name.compare(0, 4, "SET:") == 0) {
        std::string key = name.substr(4);
        int k = key.empty() ? 0 : qap_getkey(key.c_str());
        if (k <= 0) {
            xlog(XLOG_ERROR, "%s: Can't set unknown option %s, file=%s, row=%d\n", fn,
                 key.c_str(), file, row);
            return false;
        }
        if (k == QAP_OPTION_ID) {
            xlog(XLOG_ERROR, "%s: Not allowed to set option %s, file=%s, row=%d\n", fn,
                 key.c_str(), file, row);
            return false;
        }
        xlog(XLOG_DEBUG2, "%s: Will set option %s (%d) to `%s'\n", fn, key.c_str(), k,
             value.c_str());
        // SET options gather in the order of the line and are handed to routetarget_apply_options
        // when a message takes this target.
        pbuf_append(t->options, qap_option_create_string(k, value.data(), (int)value.size()));
        return true;
    }
    xlog(XLOG_ERROR, "%s: Unknown option %s, file=%s, row=%d\n", fn, name.c_str(), file, row);
    return false;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The options text, token by token ("\s*([^,\s]+)[,\s]*" from its start).
bool apply_options(routelistentry_t *e, const std::string &text, const char *file, int row)
{
    size_t i = 0, n = text.size();
    // "LB, USERNAME=x" gives the tokens "LB" and "USERNAME=x". A value cannot hold a comma or
    // white space, since either ends the token.
    for (;;) {
        while (i < n && is_space(text[i]))
            i++;
        size_t start = i;
        while (i < n && text[i] != ',' && !is_space(text[i]))
            i++;
        if (i == start)
            return true;
        if (!apply_option(e, text.substr(start, i - start), file, row))
            return false;
        while (i < n && (text[i] == ',' || is_space(text[i])))
            i++;
    }
}

// The incoming-connector selector; false drops the entry (logged).
bool set_in(routelistentry_t *e, const std::string &sel, const char *file)
{
    static const char fn[] = "routelistentry_setin";
    set_string(&e->in, sel);
    // Any of these four characters makes the selector an expression. It is tied to the start of
    // the connector name but not to its end, so the expression "in[12]" also fits "in10". An
    // expression is not checked against the configured connectors, while a plain name must exist
    // at the time the file is read.
    if (sel.find_first_of("*.?[") != std::string::npos) {
        xlog(XLOG_DEBUG2, "%s: Compiling regexp `%s'\n", fn, sel.c_str());
        int ec = 0;
        PCRE2_SIZE eo = 0;
        std::string msg;
        pcre2_code *re = compile(sel, PCRE2_ANCHORED, &ec, &eo, &msg);
        if (!re) {
            xlog(XLOG_INFO, "%s: Parse error of routing regexp %s in routing file `%s' at %ld: %s\n",
                 fn, sel.c_str(), file, (long)eo, msg.c_str());
            return false;
        }
        e->in_re = (struct pcre2_real_code_8 *)re;
        return true;
    }
    if (!connector_getbyname(sel.c_str())) {
        xlog(XLOG_WARNING, "%s: Routing file `%s' has incoming connector `%s', which is not defined\n",
             fn, file, sel.c_str());
        return false;
    }
    return true;
}

int prefixfile_line(void *arg, vbuf_t *line)
{
    routelistentry_t *e = (routelistentry_t *)arg;
    std::string text(vbuf_notnull(line), line->len);
    std::vector<std::string> g = match_groups(grammar().prefixline, text);
    if (g.empty())
        return -1;
    if (g.size() < 3 || g[2].empty())
        return 0; // a blank line
    // No marker, '%' and '>' all mean a destination prefix. One file may mix both kinds, but a
    // single source prefix keeps the whole entry out of the trie.
    int option = g[1] == "<" ? QAP_OPTION_SOURCEADDR : QAP_OPTION_DESTADDR;
    routelist_prefix_add(e, option, g[2].c_str());
    return 0;
}

int parse_line(void *arg, vbuf_t *line, int row)
{
    static const char fn[] = "routelist_parseline";
    ParseState *ps = (ParseState *)arg;
    const char *file = ps->filename;
    std::string text(vbuf_notnull(line), line->len);
    std::vector<std::string> g = match_groups(grammar().line, text);
    if (g.empty()) {
        // a line may carry an address with a password
        vbuf_t shown;
        vbuf_init0(&shown);
        config_append_shown_line(&shown, text.c_str(), 0);
        xlog(XLOG_ERROR, "%s: Invalid format in file `%s' row %d: %s\n", fn, file, row,
             vbuf_tostring(&shown));
        vbuf_freeptr(&shown);
        return 0;
    }
    // Groups 2 to 4 are the '!', the plugin name and the options of a plugin line; groups 6 to 9
    // are the marker, selector, connector names and options of any other line. "%467 out1,out2 LB"
    // gives "%", "467", "out1,out2" and "LB". A blank line matches too, with all of these empty.
    g.resize(10);
    if (g[2] == "!") {
        http_pluginconfig_t *pc = plugin_find(g[3].c_str());
        // An unknown plugin is the one refusal that returns -1 to the file reader; other refused
        // lines are logged, dropped and answered with 0.
        if (!pc) {
            xlog(XLOG_ERROR, "%s: cannot find plugin `%s'\n", fn, g[3].c_str());
            return -1;
        }
        routelistentry_t *e = routelistentry_create();
        e->plugin = pluginusage_create();
        e->plugin->pluginconfig = pc;
        xlog(XLOG_DEBUG, "%s: will call plugin `%s'\n", fn, g[3].c_str());
        if (!apply_options(e, g[4], file, row)) {
            routelistentry_free(e);
            return 0;
        }
        ps->set->entries.push_back(e);
        return 0;
    }
    if (g[7].empty())
        return 0; // a blank line
    const std::string &marker = g[6], &sel = g[7];
    routelistentry_t *e = routelistentry_create();
    bool keep = true;
    // Without a marker the selector names the incoming connector. The branches exclude each other,
    // so a parsed entry has one kind of test, apart from what its options add.
    if (marker.empty()) {
        keep = set_in(e, sel, file);
    } else if (marker == "%" || marker == ">") {
        routelist_prefix_add(e, QAP_OPTION_DESTADDR, sel.c_str());
    } else if (marker == "<") {
        routelist_prefix_add(e, QAP_OPTION_SOURCEADDR, sel.c_str());
    } else if (marker == "?") {
        xlog(XLOG_DEBUG2, "%s: parse condition line: `%s'\n", fn, sel.c_str());
        // When this fails the entry is still added, but without conditions, prefixes, plugin or
        // connector selector there is nothing by which rle_match could pick it.
        e->filter.conditions = conditions_parse(sel.c_str());
        if (!e->filter.conditions)
            xlog(XLOG_ERROR, "%s: can't parse condition line: %s\n", fn, sel.c_str());
    } else if (marker == "@") {
        config_read(sel.c_str(), e, prefixfile_line);
    }
    if (keep) {
        routelist_out_add(e->target, g[8].c_str(), file);
        keep = apply_options(e, g[9], file, row);
    }
    if (!keep) {
        routelistentry_free(e);
        return 0;
    }
    ps->set->entries.push_back(e);
    return 0;
}

// Parses the list's file into a new set and publishes it. With the lock.
bool parse_locked(routelist_t *list)
{
    xlog(XLOG_DEBUG2, "%s: load routelist at %p from %s, loaded? %s\n", "routelist_parse",
         (void *)list, list->filename.c_str(), list->loaded ? "yes" : "no");
    ParseState ps{list, new RouteSet(), list->filename.c_str()};
    int rc = config_read_with_row(ps.filename, &ps, parse_line);
    ps.set->build_index();
    // The set is published even if reading the file failed: the list then holds whatever entries
    // were added, the former ones are retired, and the caller learns of the failure from the
    // result.
    publish_locked(list, ps.set);
    return rc == 0;
}

} // namespace

extern "C" {

routelist_t *globalroutelist = nullptr;

static void release_url(url_t *url)
{
    url_free(url);
}

int routelist_init(int init_kwsessions)
{
    // Entries routed by an entry with URL own a copy of it: the entry's
    // release frees it unless another module has taken that hook.
    qe_hooks_t hooks;
    qe_get_hooks(&hooks);
    if (!hooks.url_free) {
        hooks.url_free = release_url;
        qe_set_hooks(&hooks);
    }
    {
        std::lock_guard<std::mutex> g(routelist_lock);
        if (!routelists)
            routelists = new std::map<std::string, routelist_t *>();
    }
    // Compiles the line patterns now instead of in the first parse.
    grammar();
    return init_kwsessions ? kwsessions_init() : 0;
}

// The strings start as "" and not as null because matching tests their first byte without a null
// check; prefixes, conditions and plugin stay null until they are set. The caller owns the entry
// until a set takes it.
routelistentry_t *routelistentry_create(void)
{
    routelistentry_t *e = (routelistentry_t *)zorv_calloc(1, sizeof *e);
    e->in = xstrdup("");
    e->filter.kw = xstrdup("");
    e->filter.kwdestaddr = xstrdup("");
    e->filter.destnetwork = xstrdup("");
    e->target = routetarget_create();
    return e;
}

void routelistentry_free(routelistentry_t *e)
{
    if (!e)
        return;
    zorv_free(e->in);
    pcre2_code_free((pcre2_code *)e->in_re);
    pbuf_free(e->prefixes);
    zorv_free(e->filter.kw);
    zorv_free(e->filter.kwdestaddr);
    zorv_free(e->filter.destnetwork);
    pbuf_free(e->filter.conditions);
    pluginusage_free(e->plugin);
    routetarget_free(e->target);
    zorv_free(e);
}

void routelist_prefix_add(routelistentry_t *e, int option, const char *text)
{
    if (!e || !text)
        return;
    if (!e->prefixes)
        e->prefixes = pbuf_create(1, 4, routeprefix_free);
    pbuf_append(e->prefixes, routeprefix_create(option, text));
}

// Replaces the target's connectors, so null names leave it with none. "a,b" gives "a", from 0 to
// the comma at 1, and then "b", from 2 to the end. Names are not trimmed here, and an empty piece
// is handed to rle_addout like any other.
void routelist_out_add(routetarget_t *target, const char *names, const char *filename)
{
    if (!target)
        return;
    pbuf_clear(target->outs);
    if (!names)
        return;
    std::string all = names;
    size_t start = 0;
    for (;;) {
        size_t comma = all.find(',', start);
        std::string name = all.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
        rle_addout(target, name.c_str(), filename);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

routelist_t *routelist_load(routelist_t *previous, const char *file)
{
    static const char fn[] = "routelist_load";
    std::lock_guard<std::mutex> g(routelist_lock);
    // the previous list keeps its entries until it is read again: routings
    // that run meanwhile (threads a refresh does not park) still find them
    if (previous)
        set_loaded_locked(previous, false);
    if (!file)
        return nullptr;
    xlog(XLOG_DEBUG, "%s: file=%s\n", fn, file);
    if (!routelists)
        routelists = new std::map<std::string, routelist_t *>();
    // A reference into the map, so that assigning a new list below also registers it. Such a list
    // starts with an empty set and counts as unloaded, which makes the next routelist_loadall read
    // its file.
    routelist_t *&slot = (*routelists)[file];
    if (!slot) {
        slot = new routelist_t();
        slot->filename = file;
        slot->set.store(new RouteSet());
        unloaded.fetch_add(1);
    }
    xlog(XLOG_DEBUG2, "%s: file=%s -> routelist %p\n", fn, file, (void *)slot);
    return slot;
}

int routelist_loadall(void)
{
    xlog(XLOG_DEBUG, "%s: loading routelists\n", "routelist_loadall");
    if (unloaded.load() == 0)
        return 1;
    std::lock_guard<std::mutex> g(routelist_lock);
    int ok = 1;
    if (!routelists)
        return ok;
    for (auto &kv : *routelists) {
        routelist_t *list = kv.second;
        if (list->loaded)
            continue;
        // Marked before the parse, so that a file which cannot be read is not tried again for
        // every message. A refresh, a clear, or a routelist_load that names the list as previous
        // takes the mark away and allows another try.
        set_loaded_locked(list, true);
        if (!parse_locked(list))
            ok = 0;
    }
    return ok;
}

int routelist_loadit(routelist_t *list)
{
    if (!list)
        return 0;
    xlog(XLOG_DEBUG, "%s: loading routelist from %s\n", "routelist_loadit",
         list->filename.c_str());
    std::lock_guard<std::mutex> g(routelist_lock);
    if (list->loaded)
        return 1;
    set_loaded_locked(list, true);
    return parse_locked(list) ? 1 : 0;
}

// Marks the registered lists as unloaded, registers the configured global list if it is new, and
// reads them all again. A list the configuration no longer names stays registered and is read
// again too.
void routelist_refresh(struct dynconf3_t *dc3)
{
    {
        // This block must end before routelist_load and routelist_loadall, which take the same
        // lock: a thread cannot take it twice.
        std::lock_guard<std::mutex> g(routelist_lock);
        // The conditional makes a copy of the map, which is enough here, as its values are
        // pointers to the same lists.
        for (auto &kv : routelists ? *routelists : std::map<std::string, routelist_t *>()) {
            xlog(XLOG_DEBUG2, "%s: clear all entries from routelist %p in %s, loaded? %s\n",
                 "routelist_refresh", (void *)kv.second, kv.first.c_str(),
                 kv.second->loaded ? "yes" : "no");
            // Only the mark goes. Whatever the log line says, the old entries keep serving until
            // the set read from the file replaces them.
            set_loaded_locked(kv.second, false);
        }
    }
    vbuf_t *name = nullptr;
    dynconf3_get_string_value(dc3, CONF_ROUTING, &name);
    routelist_t *global =
        routelist_load(nullptr, name && name->len > 0 ? vbuf_tostring(name) : nullptr);
    vbuf_destroy(name);
    // routing threads read the pointer without a lock: it is written only
    // when the configuration names another list
    if (__atomic_load_n(&globalroutelist, __ATOMIC_ACQUIRE) != global)
        __atomic_store_n(&globalroutelist, global, __ATOMIC_RELEASE);
    routelist_loadall();
}

// Deletes lists and sets at once, without looking at the epochs, so no routing may be running, and
// list pointers that callers kept are dead afterwards.
void routelist_shutdown(void)
{
    std::lock_guard<std::mutex> g(routelist_lock);
    __atomic_store_n(&globalroutelist, nullptr, __ATOMIC_RELEASE);
    if (routelists) {
        for (auto &kv : *routelists) {
            delete kv.second->set.exchange(nullptr);
            delete kv.second;
        }
        delete routelists;
        routelists = nullptr;
    }
    unloaded.store(0);
    for (auto &r : retired)
        delete r.first;
    retired.clear();
}

const char *routelist_filename(const routelist_t *list)
{
    return list ? list->filename.c_str() : nullptr;
}

// Finds a list by the exact file name it was registered under. With len below 0 the name ends at
// its NUL; otherwise it is len bytes long and needs none.
routelist_t *routelists_get(const char *name, int len)
{
    if (!name)
        return nullptr;
    std::string key = len < 0 ? std::string(name) : std::string(name, (size_t)len);
    std::lock_guard<std::mutex> g(routelist_lock);
    if (!routelists)
        return nullptr;
    auto it = routelists->find(key);
    return it == routelists->end() ? nullptr : it->second;
}

// The pointers are copied under the lock and func is called without it, so func may call functions
// that take the lock themselves, such as routelist_clear. The lists stay valid meanwhile because
// nothing but routelist_shutdown deletes them.
void routelists_foreach(routelist_func_t func, void *arg)
{
    if (!func)
        return;
    std::vector<routelist_t *> all;
    {
        std::lock_guard<std::mutex> g(routelist_lock);
        if (routelists)
            for (auto &kv : *routelists)
                all.push_back(kv.second);
    }
    for (routelist_t *l : all)
        func(l, arg);
}

void routelist_use_index(int on)
{
    use_index.store(on != 0);
}

// The guard keeps the set alive between loading its pointer and reading its size.
int routelist_size(const routelist_t *list)
{
    if (!list)
        return 0;
    ReadGuard guard;
    RouteSet *set = list->set.load();
    return set ? (int)set->entries.size() : 0;
}

// Takes over the entry, which the caller must then neither free nor add again; with a null list
// nothing is taken. Each call copies all the pointers and rebuilds the index, so its cost grows
// with the length of the list.
void routelist_add(routelist_t *list, routelistentry_t *entry)
{
    if (!list || !entry)
        return;
    std::lock_guard<std::mutex> g(routelist_lock);
    // the entries themselves are shared by the sets: only the newest owns them
    RouteSet *old = list->set.load();
    RouteSet *set = new RouteSet();
    if (old) {
        set->entries = old->entries;
        // Still owning them, the old set would free entries the new one uses when it is reclaimed.
        // A routing that still reads the old set is covered as well: the new owner can be retired
        // only in a later epoch, so it is not freed before that routing ends.
        old->owns = false;
    }
    set->entries.push_back(entry);
    set->build_index();
    publish_locked(list, set);
}

// Also takes the loaded mark away, so the next routelist_loadall reads the file again.
void routelist_clear(routelist_t *list)
{
    if (!list)
        return;
    std::lock_guard<std::mutex> g(routelist_lock);
    set_loaded_locked(list, false);
    publish_locked(list, new RouteSet());
}

} // extern "C"

namespace {

// Holds the message's values and, during the scan, the entry found for each kind of match;
// routelist_route ranks them afterwards. The entries belong to the set, so these pointers are good
// only while the routing's ReadGuard stands.
struct MatchArg {
    bool kwsession_checked = false;
    const char *sourceaddr = nullptr, *destaddr = nullptr, *inconnector = nullptr;
    const char *keyword = nullptr, *destnetwork = nullptr;
    kwsession_t *kwsession = nullptr;
    QE *qe = nullptr;
    connectorchild_t *cc = nullptr;
    int qap_error = 0;
    routelistentry_t *kwrle = nullptr, *starrle = nullptr, *kwrle_weak = nullptr;
    routelistentry_t *connrle = nullptr, *prefixrle = nullptr, *pluginrle = nullptr;
    std::string plugin_route;
    bool has_plugin_route = false;
};

// the route of a response is the reader's to free
void release_response(pluginresponse_t *r)
{
    if (!r)
        return;
    // Freed here and then cleared, so that pluginresponse_free does not meet a stale pointer.
    zorv_free(r->route);
    r->route = nullptr;
    pluginresponse_free(r);
}

bool prefix_matches(const MatchArg &m, const routeprefix_t *p)
{
    const char *addr = p->option == QAP_OPTION_SOURCEADDR ? m.sourceaddr : m.destaddr;
    xlog(XLOG_DEBUG2, "%s: type=%d, sourceaddr=`%s' destaddr=`%s' prefix=`%s', usewild=%s\n",
         "routelist_prefixmatch", p->option, or_empty(m.sourceaddr), or_empty(m.destaddr),
         p->prefix, p->usewildcardmatch ? "yes" : "no");
    if (!addr)
        return false;
    // The order of the tests decides what a text means: expression, wildcards, '=' for the exact
    // address, then a beginning without regard to case. "=467" fits just "467", while "467" also
    // fits "46701". As wildcards come before '=', the '=' in "=46*" is part of the pattern.
    if (p->re)
        return filter_regexp_search(m.cc, p->re, addr, strlen(addr), 0,
                                    "routelist: prefix expression `%s'", p->prefix) == 1;
    if (p->usewildcardmatch)
        return xstr_wildcardmatch(p->prefix, addr) != 0;
    if (p->prefix[0] == '=')
        return strcmp(p->prefix + 1, addr) == 0;
    return strncasecmp(p->prefix, addr, strlen(p->prefix)) == 0;
}

bool keyword_ok(const MatchArg &m, const routelistentry_t *e)
{
    const routefilter_t &f = e->filter;
    xlog(XLOG_DEBUG, "%s: rlekw=`%s' message kw=`%s'\n", "routelist_keywordok", f.kw,
         or_empty(m.keyword));
    if (!f.kwdestaddr[0])
        return false;
    // The entry's keyword need only begin the message's, whatever the case: "stop" fits "STOPNOW".
    // "*" fits a message without a keyword as well.
    if (strcmp(f.kw, "*") != 0) {
        if (!m.keyword || strncasecmp(f.kw, m.keyword, strlen(f.kw)) != 0)
            return false;
    }
    if (strcmp(f.kwdestaddr, "*") == 0)
        return true;
    return m.destaddr && xstr_wildcardmatch(f.kwdestaddr, m.destaddr) != 0;
}

void check_session(MatchArg &m)
{
    if (m.kwsession_checked)
        return;
    // Noted before the search, so that a session that was not found is not looked for again at the
    // next keyword entry. A scan that reaches no keyword entry does no search at all, and then no
    // session takes part in the ranking.
    m.kwsession_checked = true;
    m.kwsession = kwsession_find(m.sourceaddr, m.destaddr);
}

// The keyword part of a prefix or connector match: 1 the entry matched
// (stop), 0 go on with the next entry.
int keyword_match(MatchArg &m, routelistentry_t *e)
{
    check_session(m);
    // While a session exists a '*' entry steps aside and the scan goes on, so the session's target
    // is used unless a later entry gives a match of higher rank.
    bool star = strcmp(e->filter.kw, "*") == 0;
    if (star && m.kwsession)
        return 0;
    // Not the same as 0: after a prefix match, -1 lets rle_match go on to the entry's connector
    // selector, where 0 would end the test of this entry.
    if (!keyword_ok(m, e))
        return -1;
    if (star)
        m.starrle = e;
    else if (e->filter.flags & ROUTEFILTER_FLAG_WEAK)
        m.kwrle_weak = e;
    else
        m.kwrle = e;
    return 1;
}

// The test of one entry: true ends the scan.
bool rle_match(MatchArg &m, routelistentry_t *e)
{
    static const char fn[] = "rle_match";
    if (m.qap_error)
        return true;
    bool has_in = e->in[0] != 0;
    // A selector that does not fit rules the entry out whatever else it holds. A message without
    // an incoming connector gets past this point, but the selector then cannot match at the end of
    // the function either.
    if (has_in && m.inconnector) {
        bool same = e->in_re ? filter_regexp_search(m.cc, e->in_re, m.inconnector,
                                                    strlen(m.inconnector), 0,
                                                    "routelist: connector selector `%s'",
                                                    e->in) == 1
                             : strcmp(e->in, m.inconnector) == 0;
        if (!same)
            return false;
    }
    if (e->filter.destnetwork[0]) {
        xlog(XLOG_DEBUG2, "%s: Require destnetwork %s\n", fn, e->filter.destnetwork);
        if (!m.destnetwork || strcmp(m.destnetwork, e->filter.destnetwork) != 0)
            return false;
    }
    if (e->filter.conditions) {
        xlog(XLOG_DEBUG2, "%s: checking %d conditions for qe %s\n", fn,
             pbuf_size(e->filter.conditions), qe_id_s(m.qe));
        // A match is noted as a prefix match and so takes that rank in routelist_route. If the
        // conditions fail, the entry's other tests still run.
        if (conditions_match(e->filter.conditions, m.qe, nullptr)) {
            xlog(XLOG_DEBUG2, "%s: conditions matched!\n", fn);
            m.prefixrle = e;
            return true;
        }
    }
    if (e->plugin) {
        pluginresponse_t *r = nullptr;
        int rc = connector_call_single_plugin(m.cc, e->plugin, PLUGIN_FUNC_ROUTE, m.qe, &r);
        xlog(XLOG_DEBUG2, "%s: plugin returned %d and route `%s'\n", fn, rc,
             r && r->route ? r->route : "");
        // An error from the plugin ends the scan and fails the whole routing: routelist_route
        // returns no connector and passes this code to its caller.
        if (rc != 0) {
            m.qap_error = rc;
            release_response(r);
            return true;
        }
        // Noted even when the plugin gave no route, in which case the scan goes on. A route ends
        // the scan, so once has_plugin_route is set, pluginrle is the entry whose plugin gave it.
        m.pluginrle = e;
        bool routed = r && r->route;
        if (routed) {
            // Copied, because the response and its route are freed just below while the name is
            // needed after the scan.
            m.plugin_route = r->route;
            m.has_plugin_route = true;
        }
        release_response(r);
        return routed;
    }
    if (e->prefixes && m.destaddr) {
        bool any = false;
        for (int i = 0; !any && i < pbuf_size(e->prefixes); i++)
            any = prefix_matches(m, (const routeprefix_t *)pbuf_getat(e->prefixes, i));
        if (any) {
            if (!e->filter.kw[0]) {
                m.prefixrle = e;
                return true;
            }
            int k = keyword_match(m, e);
            if (k >= 0)
                return k == 1;
        }
    }
    if (!has_in || !m.inconnector)
        return false;
    if (!e->filter.kw[0]) {
        m.connrle = e;
        return true;
    }
    return keyword_match(m, e) == 1;
}

} // namespace

extern "C" {

// Picks one connector of a target. A group makes the choice itself; otherwise the first usable
// connector of outs is taken, searching from the front or, with LB, from one past the last choice.
// Connectors that are closing, blocked, in error, dead or at their queue limit are passed over.
connector_t *rle_getnext(routetarget_t *t, QE *qe, int *err)
{
    static const char fn[] = "rle_getnext";
    if (!t)
        return nullptr;
    // a copy kept by a session follows its group by name
    connectorgroup_t *group = t->group;
    if (!group && t->groupname)
        group = connectorgroup_get(t->groupname);
    if (group)
        return connectorgroup_get_next_target(group, qe, err);
    if (t->groupname)
        return nullptr; // the group is gone
    mutex_lock(t->lock);
    int n = pbuf_size(t->outs);
    // With LB, three connectors and 0 chosen last, the search starts at 1. If that one is blocked
    // 2 is taken, and the next start, 3, is out of range and wraps to 0.
    int start = t->lb ? t->indexlastout + 1 : 0;
    if (start < 0 || start >= n)
        start = 0;
    if (qe && qe->preferredroute) {
        // The list refers to connectors it does not own, so the free function is set to
        // PBUF_NOFREE before the clear, which must not free them.
        qe->preferredroute->func_free = PBUF_NOFREE;
        pbuf_clear(qe->preferredroute);
    }
    time_t now = 0;
    bool full = false;
    int chosen = -1, p = start;
    for (int k = 0; k < n; k++, p = (p + 1) % n) {
        connector_t *c = (connector_t *)pbuf_getat(t->outs, p);
        int f1 = connector_getflags(c, 1);
        if (f1 & (CONN_F2_CLOSING | CONN_F2_BLOCKED))
            continue;
        int state = connector_getstate(c);
        if (state == ZORVTHREADSTATE_ERROR || state == ZORVTHREADSTATE_DEAD)
            continue;
        if (connector_maxqueuesize_reached(c, &now)) {
            full = true;
            continue;
        }
        chosen = p;
        break;
    }
    connector_t *result = nullptr;
    if (chosen >= 0) {
        result = (connector_t *)pbuf_getat(t->outs, chosen);
        // Without LB the order of outs is an order of preference, and the connectors passed over
        // are noted on the message. If 2 is chosen, 0 and 1 go on the list.
        if (!t->lb && chosen > 0 && qe) {
            if (!qe->preferredroute)
                qe->preferredroute = pbuf_create(chosen, 4, PBUF_NOFREE);
            for (int i = 0; i < chosen; i++) {
                connector_t *before = (connector_t *)pbuf_getat(t->outs, i);
                xlog(XLOG_DEBUG2, "%s: Sending qe to connector %d, adding %s to the preferred list.\n",
                     fn, chosen, connector_name(before));
                pbuf_append(qe->preferredroute, before);
            }
        }
        t->indexlastout = chosen;
    } else if (n > 0) {
        // After n steps p is back at start, so the next LB search begins one further on instead of
        // at the same place.
        t->indexlastout = p % n;
    }
    mutex_unlock(t->lock);
    if (result)
        return result;
    // One full queue is enough for the limit error, even if the other connectors were passed over
    // for another reason.
    if (full) {
        if (err)
            *err = CONNECTOR_RC_LIMIT;
        return nullptr;
    }
    if (n == 0)
        return nullptr;
    // Nothing was usable and no queue was full: the message still goes to the first connector,
    // though it is blocked, in error or dead, unless it is closing.
    connector_t *first = (connector_t *)pbuf_getat(t->outs, 0);
    return connector_getflags(first, 1) & CONN_F2_CLOSING ? nullptr : first;
}

void routelist_apply_target(connectorchild_t *cc, QE *qe, const routetarget_t *t)
{
    static const char fn[] = "routelist_apply_target";
    if (!qe || !t)
        return;
    if (t->username && t->username[0])
        qe_option_replace(qe, QAP_OPTION_XUSERNAME, t->username);
    if (t->urltext) {
        // The message gets a URL object of its own, released through the url_free hook that
        // routelist_init fills in, so it does not depend on how long the entry lives. If the text
        // cannot be parsed, the message keeps the URL it had.
        if (url_t *u = url_create(t->urltext)) {
            url_free(qe->url);
            qe->url = u;
            vbuf_t shown;
            vbuf_init0(&shown);
            url_append_masked(&shown, t->urltext);
            CCLOG(cc, XLOG_DEBUG, "%s: %s Message using URL %s\n", fn, cc_name(cc),
                  vbuf_tostring(&shown));
            vbuf_freeptr(&shown);
        }
    }
    if (t->pluginarg)
        qe_option_replace(qe, QAP_OPTION_PLUGINARG, t->pluginarg);
    routetarget_apply_options(qe, t, fn);
}

connector_t *routelist_route(connectorchild_t *cc, routelist_t *list, QE *qe, int *err)
{
    static const char fn[] = "routelist_route";
    if (!list || !qe)
        return nullptr;
    // Must stand until the function returns: target and by point into the set long after the scan
    // is over.
    ReadGuard guard;
    RouteSet *set = list->set.load();
    int n = set ? (int)set->entries.size() : 0;
    connector_t *in = cc ? cc->connector : nullptr;
    CCLOG(cc, XLOG_DEBUG, "%s: %s in=%s n=%d\n", fn, cc_name(cc), in ? connector_name(in) : "",
          n);
    if (n == 0)
        return nullptr;
    MatchArg m;
    m.qe = qe;
    m.cc = cc;
    m.sourceaddr = qe_option_get(qe, QAP_OPTION_SOURCEADDR);
    m.destaddr = qe_option_get(qe, QAP_OPTION_DESTADDR);
    m.inconnector = qe_option_get(qe, QAP_OPTION_CONNECTOR);
    m.keyword = qe_option_get(qe, QAP_OPTION_KEYWORD);
    m.destnetwork = qe_option_get(qe, QAP_OPTION_DESTNETWORK);
    if (use_index.load(std::memory_order_relaxed)) {
        uint32_t first = m.destaddr ? set->trie.first_match(m.destaddr) : UINT32_MAX;
        bool stopped = false;
        for (uint32_t pos : set->others) {
            // Positions in others ascend, so the scan can stop here. With first at 4 and others at
            // 1, 3 and 6, entries 1 and 3 are tested and 6 is not; a plugin at 6 is not called,
            // just as in the plain scan. Without a trie match first is UINT32_MAX and all of
            // others may be tested.
            if (pos > first)
                break;
            if ((stopped = rle_match(m, set->entries[pos])))
                break;
        }
        if (!stopped && first != UINT32_MAX)
            m.prefixrle = set->entries[first];
    } else {
        for (routelistentry_t *e : set->entries)
            if (rle_match(m, e))
                break;
    }

    connector_t *result = nullptr;
    if (m.qap_error) {
        if (err)
            *err = m.qap_error;
        kwsession_release(m.kwsession);
        return nullptr;
    }
    // The target by precedence. A session's target is read once, held with
    // the session until the routing ends.
    const routetarget_t *target = nullptr;
    routelistentry_t *by = nullptr;
    const char *name = cc_name(cc);
    bool plugin_named = false;
    // These branches are the ranking: the first kind that was found wins, whichever entry came
    // first in the file. Earlier finds can still be set here, such as a plugin that gave no route,
    // which is why has_plugin_route is asked as well.
    if (m.pluginrle && m.has_plugin_route) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s route from a plugin\n", fn, name);
        target = m.pluginrle->target;
        plugin_named = true;
    } else if (m.prefixrle) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s matching prefix\n", fn, name);
        target = m.prefixrle->target;
    } else if (m.kwrle) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s matching keyword\n", fn, name);
        target = m.kwrle->target;
        by = m.kwrle;
    } else if (m.kwsession) {
        // Reached when no strong keyword matched. A weak keyword that ended the scan loses to the
        // session here, and as by stays null it starts no session of its own.
        CCLOG(cc, XLOG_DEBUG, "%s: %s matching session\n", fn, name);
        target = kwsession_gettarget(m.kwsession);
        kwsession_update(m.kwsession);
    } else if (m.kwrle_weak) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s matching weak keyword\n", fn, name);
        target = m.kwrle_weak->target;
        by = m.kwrle_weak;
    } else if (m.starrle) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s match '*'\n", fn, name);
        target = m.starrle->target;
    } else if (m.connrle) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s matching connector\n", fn, name);
        target = m.connrle->target;
    } else {
        CCLOG(cc, XLOG_DEBUG, "%s: %s no match\n", fn, name);
    }
    // by is set for a strong or a weak keyword match but not for '*', so only those two start a
    // session.
    if (by && by->filter.kwsessionlifetime > 0)
        kwsession_add(m.sourceaddr, m.destaddr, by->target, by->filter.kwsessionlifetime);

    // The plugin's route is taken as a connector name. If no connector has it, result stays null
    // and the connectors on the plugin's own line are tried; the options of that line apply in
    // both cases.
    if (plugin_named)
        result = connector_getbyname(m.plugin_route.c_str());
    // The cast drops const because rle_getnext moves indexlastout, which it does under the
    // target's lock; it leaves the rest of the target as it is.
    if (!result && target)
        result = rle_getnext((routetarget_t *)target, qe, err);
    if (result) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s routing to %s\n", fn, name, connector_name(result));
        routelist_apply_target(cc, qe, target);
        cmr_add_target(qe, in, result, target);
    }
    // Comes last, as target may belong to the session and is still used by the calls above.
    kwsession_release(m.kwsession);
    return result;
}

} // extern "C"
