// HTTP plugins (see plugin-http.h): each call is a JSON post to a web
// service on a pooled context's own libcurl handle; the service answers
// with "key=value" lines.
#include "plugin-http.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "connector.h"
#include "connectorgroup.h"
#include "connectorqueue.h"
#include "dlrtype.h"
#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "pbuf.h"
#include "plugin.h"
#include "qap.h"
#include "qstats.h"
#include "queue.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"

namespace {

// The bit of a context's state word that progress() tests while a transfer runs; once it is seen
// set, the transfer is cut short.
#define PLUGINTHREAD_STOP 0x40

// A pooled context's web client: used by one call at a time.
struct Client {
    CURL *curl = nullptr;
    // libcurl does not copy a header list, so the list is kept beside the handle and must outlive
    // it.
    curl_slist *headers = nullptr;
    vbuf_t answer;
    pluginthread_t *thread = nullptr; // the context of the call in progress
    // what the handle was last given, so that an unchanged target and
    // login are not set (and parsed) again for every call
    std::string target, user, password;
};

// The write callback of libcurl. An answer may arrive in several pieces, so each one is appended.
// The full byte count is returned because a smaller number makes curl_easy_perform end with a
// write error.
size_t collect(char *data, size_t size, size_t n, void *arg)
{
    auto *c = (Client *)arg;
    size_t len = size * n;
    vbuf_append2(&c->answer, data, (int)len);
    return len;
}

// aborts the transfer of an instance that terminates, of a connector that
// was removed, or of a context the daemon stops
int progress(void *arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *c = (Client *)arg;
    // Set by plugin_http_make_call only around url_perform. Without a context there is nothing to
    // ask, and the transfer goes on.
    pluginthread_t *t = c->thread;
    if (!t)
        return 0;
    // Another thread may set the bit during the transfer, hence the atomic load; relaxed order is
    // enough because nothing else is read on the strength of it. A nonzero return makes
    // curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, which with_url and
    // plugin_http_make_call treat apart from other errors.
    if (__atomic_load_n(&t->state, __ATOMIC_RELAXED) & PLUGINTHREAD_STOP)
        return 1;
    connectorchild_t *cc = t->cc;
    // the instance's flags change under its lock, so they are read under it
    if (cc && ((cc_getflags(cc) & CC_F_TERMINATE) ||
               (cc->connector && (connector_getflags(cc->connector, 1) & CONN_F2_CLOSING))))
        return 1;
    return 0;
}

// Rendering the request for the log walks the options, connectors and groups a second time, so
// plugin_http_make_call asks here first. The plain level comparison comes before the call that is
// needed only when it passes.
bool debug2_admitted()
{
    return XLOG_DEBUG2 <= xloglevel.load(std::memory_order_relaxed) &&
           xlog_cb_admits(nullptr, nullptr, XLOG_DEBUG2);
}

// ---- the JSON body ------------------------------------------------------------------------

struct Body {
    vbuf_t *v;
    bool mask; // the logged copy: the connector's password shown as "***"
};

// Writes one "name":"value" member without a separator. A null or empty value writes nothing and
// returns false, so that the caller adds a comma only after a member that is really there. A
// negative len means a zero-terminated value. Only the value is escaped; the name goes out as
// given.
bool append_string(Body &b, const char *name, const char *value, int len = -1)
{
    if (!value)
        return false;
    if (len < 0)
        len = (int)strlen(value);
    if (len == 0)
        return false;
    vbuf_appendbyte(b.v, '"');
    vbuf_append(b.v, name);
    vbuf_append(b.v, "\":\"");
    vbuf_append_json(b.v, value, len);
    vbuf_appendbyte(b.v, '"');
    return true;
}

bool append_vbuf(Body &b, const char *name, const vbuf_t *v)
{
    return v && v->len > 0 && append_string(b, name, v->ptr, (int)v->len);
}

// Numbers go out as JSON strings: an instance of 3 becomes "instance":"3". The text is never
// empty, so callers add the separator without looking at a result.
void append_int(Body &b, const char *name, long value)
{
    char n[32];
    snprintf(n, sizeof n, "%ld", value);
    append_string(b, name, n);
}

// The %f format gives six decimals, so 1.5 is written as "1.500000".
void append_real(Body &b, const char *name, double value)
{
    char n[64];
    snprintf(n, sizeof n, "%f", value);
    append_string(b, name, n);
}

// Opens a nested object and leaves it open: the caller writes the members and the closing brace.
// The name is escaped here because connector and group names pass through.
void head(Body &b, const char *name)
{
    vbuf_appendbyte(b.v, '"');
    vbuf_append_json(b.v, name, -1);
    vbuf_append(b.v, "\": {");
}

// drops the commas and line feeds written after the last member
void close_json(Body &b, const char *closing)
{
    // Every member is written with its separator behind it, and the surplus one is removed here:
    // {"a":"1",\n closes as {"a":"1" }. Trimming stops at any other character, so an object
    // without members is closed as an empty one, and a comma inside a value is out of reach behind
    // its closing quote.
    while (b.v->len > 0 && (b.v->ptr[b.v->len - 1] == ',' || b.v->ptr[b.v->len - 1] == '\n'))
        b.v->len--;
    // The length was cut by hand, so the terminator has to follow it before more text is appended.
    b.v->ptr[b.v->len] = '\0';
    vbuf_append(b.v, closing);
}

void member_sep(Body &b)
{
    vbuf_appendbyte(b.v, ',');
}

void line_sep(Body &b)
{
    vbuf_append(b.v, ",\n");
}

// Gives the member name for an option key. Without keywords, or for a key that has none, it is the
// key in hexadecimal: 26 becomes "0x1a".
std::string option_name(int key, bool keywords)
{
    if (keywords) {
        const qap_kwh_t *k = qap_getkwhfromkey(key);
        if (k && k->keyword && *k->keyword)
            return k->keyword;
    }
    char n[24];
    snprintf(n, sizeof n, "0x%x", (unsigned)key);
    return n;
}

// Carried through the void pointer of the option walk, so that append_option can serve both the
// message, with keywords, and the delivery report data, with hexadecimal names.
struct OptionWalk {
    Body *b;
    bool keywords;
};

void append_option(qap_option_t *o, void *arg)
{
    auto *w = (OptionWalk *)arg;
    int len = 0;
    // The length comes with the value and is passed on, so append_string does not have to measure
    // the text. An option with an empty value leaves neither a member nor a comma.
    const char *value = qap_option_get2(o, &len);
    if (append_string(*w->b, option_name(o->key, w->keywords).c_str(), value, len))
        member_sep(*w->b);
}

// The object is written even when no option yields a member; the receiver then sees an empty "qe".
void append_qe(Body &b, QE *qe)
{
    head(b, "qe");
    vbuf_appendbyte(b.v, ' ');
    OptionWalk w{&b, true};
    qe_foreach_option(qe, append_option, &w);
    close_json(b, " }");
    line_sep(b);
}

void append_dlrinfo(Body &b, dlrinfo_t *d)
{
    head(b, "dlrinfo");
    vbuf_appendbyte(b.v, '\n');
    OptionWalk w{&b, false};
    // The option table is walked directly here, so null slots and options marked as deleted have
    // to be skipped by hand. A missing table counts as no options.
    for (int i = 0; d->oh && i < d->oh->noptions; i++) {
        qap_option_t *o = d->oh->options[i];
        if (o && !qap_option_isdeleted(o))
            append_option(o, &w);
    }
    if (append_vbuf(b, "service_type", &d->service_type))
        member_sep(b);
    if (append_vbuf(b, "sourceaddr", &d->sourceaddr))
        member_sep(b);
    if (append_vbuf(b, "destaddr", &d->destaddr))
        member_sep(b);
    close_json(b, " }");
    line_sep(b);
}

// Requires r->cc, which append_request checks. The request's own connector info is preferred where
// it exists; otherwise name, instance and log level come from the live instance and its connector,
// and no login is written.
void append_cc(Body &b, pluginrequest_t *r)
{
    connectorchild_t *cc = r->cc;
    connectorinfo_t *ci = r->ci;
    connector_t *conn = cc->connector;
    head(b, "connector");
    vbuf_appendbyte(b.v, ' ');
    if (append_string(b, "name", ci ? ci->name : conn ? conn->name : nullptr))
        member_sep(b);
    append_int(b, "instance", ci ? ci->instance : cc->instance);
    member_sep(b);
    append_int(b, "loglevel", ci ? ci->loglevel : conn ? conn->loglevel : 0);
    member_sep(b);
    if (ci) {
        if (append_vbuf(b, "username", &ci->username))
            member_sep(b);
        // The length is tested before the mask is applied, so the logged copy shows "***" only
        // where the real body carries a password.
        if (ci->password.len > 0) {
            if (b.mask ? append_string(b, "password", "***")
                       : append_vbuf(b, "password", &ci->password))
                member_sep(b);
        }
    }
    const connconf_t *conf = conn ? connector_conf(conn) : nullptr;
    if (conf && append_string(b, "note", conf->note))
        member_sep(b);
    close_json(b, " }");
    line_sep(b);
}

struct ConnectorWalk {
    Body *b;
    int count;
    time_t now;
};

// Callback for each connector of the walk. The enclosing "connectors" object is opened by the
// first one, so a walk that finds none leaves no trace in the body; append_request closes the
// object when the count is above zero.
void append_one_connector(connector_t *conn, void *arg)
{
    auto *w = (ConnectorWalk *)arg;
    Body &b = *w->b;
    if (w->count++ == 0) {
        head(b, "connectors");
        vbuf_appendbyte(b.v, '\n');
        // Taken once for the whole walk, so that queue sizes and averages of all connectors refer
        // to the same moment.
        xgettime(&w->now, nullptr);
    }
    const connconf_t *conf = connector_conf(conn);
    vbuf_appendbyte(b.v, ' ');
    head(b, conn->name ? conn->name : "");
    vbuf_appendbyte(b.v, ' ');
    // The limits start at -1, and a negative one is left out of the body below. A limit of 0 is a
    // real value and is written.
    int inuse = 0, maxinuse = 0, limit = -1, soft = -1;
    connector_instances_inuse(conn, &inuse, &maxinuse);
    connector_queue_limits(conn, &limit, &soft);
    append_int(b, "protocol", conn->protocol);
    member_sep(b);
    append_int(b, "instances", conf ? conf->instances : 0);
    member_sep(b);
    append_int(b, "inuse", inuse);
    member_sep(b);
    append_int(b, "maxinuse", maxinuse);
    member_sep(b);
    append_int(b, "state", connector_getstate(conn));
    member_sep(b);
    append_int(b, "queuesize", connector_queuesize(conn, w->now, 0));
    member_sep(b);
    if (limit >= 0) {
        append_int(b, "maxqueuesize", limit);
        member_sep(b);
    }
    if (soft >= 0) {
        append_int(b, "maxqueuesize_soft", soft);
        member_sep(b);
    }
    append_real(b, "qstat1", qstats_calc_average(conn->qstats, 1, w->now));
    member_sep(b);
    append_real(b, "qstat5", qstats_calc_average(conn->qstats, 5, w->now));
    member_sep(b);
    append_real(b, "qstat15", qstats_calc_average(conn->qstats, 15, w->now));
    member_sep(b);
    if (conf && append_string(b, "note", conf->note))
        member_sep(b);
    close_json(b, " }");
    line_sep(b);
}

struct GroupWalk {
    Body *b;
    int count;
};

// Works like append_one_connector: the first group opens "groups", and append_request closes it.
// Each group becomes an object that holds one object per member connector with its weight.
void append_one_group(const char *name, pbuf_t *members, void *arg)
{
    auto *w = (GroupWalk *)arg;
    Body &b = *w->b;
    if (w->count++ == 0) {
        head(b, "groups");
        vbuf_appendbyte(b.v, '\n');
    }
    vbuf_appendbyte(b.v, ' ');
    head(b, name ? name : "");
    for (int i = 0; i < pbuf_size(members); i++) {
        auto *item = (connectoritem_t *)pbuf_getat(members, i);
        // An entry that has no connector is passed over; a group left with no entries is still
        // written, as an empty object.
        if (!item || !item->connector)
            continue;
        vbuf_appendbyte(b.v, ' ');
        head(b, item->connector->name ? item->connector->name : "");
        vbuf_appendbyte(b.v, ' ');
        append_int(b, "weight", item->weight);
        // The weight is written for every member, so there is no trailing comma to trim before
        // this brace. The comma after it is removed by close_json when the member was the last
        // one.
        vbuf_append(b.v, " },");
    }
    close_json(b, " }");
    line_sep(b);
}

// Builds the whole body in one pass, both for the service and, with b.mask set, for the log. Each
// part is followed by a comma and line feed, and the last close_json drops the final pair. Parts
// the request does not have are left out, while "result" is there every time.
void append_request(Body &b, http_pluginconfig_t *config, pluginrequest_t *r)
{
    vbuf_append(b.v, "{\n");
    if (r->qe)
        append_qe(b, r->qe);
    if (append_vbuf(b, "ccarg", r->ccarg))
        line_sep(b);
    append_int(b, "result", r->result);
    line_sep(b);
    if (r->dlrinfo)
        append_dlrinfo(b, r->dlrinfo);
    if (append_vbuf(b, "route", &r->route))
        line_sep(b);
    if (append_vbuf(b, "route_data", &r->route_data))
        line_sep(b);
    if (r->cc)
        append_cc(b, r);
    std::string names;
    // The filter is copied under the lock, so the walk below can run without holding it and
    // without depending on a string that might be replaced meanwhile. A null filter means all
    // connectors and is kept apart from an empty one by the flag.
    mutex_lock(config->lock);
    bool all = !config->connectors;
    if (!all)
        names = config->connectors;
    mutex_unlock(config->lock);
    ConnectorWalk cw{&b, 0, 0};
    plugin_foreach_connector(all ? nullptr : names.c_str(), append_one_connector, &cw);
    if (cw.count > 0) {
        close_json(b, "\n}");
        line_sep(b);
    }
    GroupWalk gw{&b, 0};
    connectorgroup_foreach(append_one_group, &gw);
    if (gw.count > 0) {
        close_json(b, "\n}");
        line_sep(b);
    }
    close_json(b, "\n}");
}

// ---- the answer -----------------------------------------------------------------------------

bool blank(char c)
{
    // A fixed set instead of isspace: the result does not depend on the locale, and bytes above
    // 127, negative where char is signed, need no cast.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The next "key=value" pair from pos: the key is the longest run of
// non-blank characters that an equals sign follows (blanks may stand
// around the sign), the value runs from its first non-blank character to
// the last of its line (so an empty value takes the next line).
bool next_pair(const char *s, size_t n, size_t &pos, std::string &key, std::string &value)
{
    size_t i = pos;
    while (i < n) {
        while (i < n && blank(s[i]))
            i++;
        if (i >= n)
            return false;
        size_t j = i;
        while (j < n && !blank(s[j]))
            j++;
        // Looks past blanks for the sign, so "result = 5" gives the key "result". The bound check
        // comes first because the text may end right after the word.
        size_t k = j;
        while (k < n && blank(s[k]))
            k++;
        size_t keyend = std::string::npos, eq = 0;
        if (k < n && s[k] == '=') {
            keyend = j;
            eq = k;
        } else {
            // Searches backwards, so the last equals sign inside the word divides it: "a=b=c"
            // gives the key "a=b" and the value "c". Stopping above i keeps the key from being
            // empty; a word such as "=5" has no key.
            for (size_t e = j - 1; e > i; e--)
                if (s[e] == '=') {
                    keyend = e;
                    eq = e;
                    break;
                }
        }
        if (keyend == std::string::npos) {
            // A word without a key is skipped, so in "note result = 5" the search goes on at
            // "result".
            i = j;
            continue;
        }
        key.assign(s + i, keyend - i);
        size_t v = eq + 1;
        while (v < n && blank(s[v]))
            v++;
        size_t end = v;
        while (end < n && s[end] != '\n')
            end++;
        size_t last = end;
        // Trims blanks from the end, including the carriage return of a line that ends in CR LF.
        while (last > v && blank(s[last - 1]))
            last--;
        value.assign(s + v, last - v);
        // Left on the line feed, which the next call skips as a blank. The caller must pass the
        // same pos again to go on from here.
        pos = end;
        return true;
    }
    return false;
}

// Applies the pairs to the response and the request as they are read. A field whose key is absent
// keeps its value, and when a key is repeated the last one counts. Unknown keys are only logged,
// so a service may send more than is understood here.
void parse_answer(const char *fn, pluginrequest_t *r, pluginresponse_t *resp, const vbuf_t *answer)
{
    const char *s = answer->ptr ? answer->ptr : "";
    size_t n = answer->len, pos = 0;
    std::string key, value;
    // Message options are collected first and put into the message after the whole answer has been
    // read.
    std::vector<std::pair<int, std::string>> options;
    while (next_pair(s, n, pos, key, value)) {
        if (key == "result") {
            // atoi stops at the first character that is no digit, so "5 ok" gives 5, and a value
            // without a leading number gives 0.
            resp->result = atoi(value.c_str());
        } else if (key == "errorcode") {
            resp->errorcode = atoi(value.c_str());
        } else if (key == "errormessage") {
            // The response owns its strings: the old one is released before the copy takes its
            // place, so a repeated key does not leak. The route is handled the same way.
            zorv_free(resp->errormessage);
            resp->errormessage = xstrdup(value.c_str());
        } else if (key == "route") {
            zorv_free(resp->route);
            resp->route = xstrdup(value.c_str());
        } else if (key == "route_data") {
            // The buffer is emptied but its memory kept, as the append would otherwise add to the
            // earlier content.
            resp->route_data.len = 0;
            if (resp->route_data.ptr)
                resp->route_data.ptr[0] = '\0';
            vbuf_append2(&resp->route_data, value.data(), (int)value.size());
        } else if (key.compare(0, 3, "qe.") == 0) {
            // The three characters of the prefix are cut off, and the rest is looked up as a
            // message keyword.
            std::string name = key.substr(3);
            int k = qap_getkey(name.c_str());
            if (k <= 0) {
                xlog(XLOG_DEBUG, "%s: unknown message key %s\n", fn, name.c_str());
                continue;
            }
            if (r->qe)
                options.emplace_back(k, value);
        } else if (key.compare(0, 8, "dlrinfo.") == 0) {
            if (!r->dlrinfo)
                continue;
            std::string field = key.substr(8);
            // Only these four fields can be changed by the answer; any other name after the prefix
            // is ignored without a log line.
            vbuf_t *to = field == "mnc"    ? &r->dlrinfo->mnc
                         : field == "mcc"  ? &r->dlrinfo->mcc
                         : field == "msc"  ? &r->dlrinfo->msc
                         : field == "imsi" ? &r->dlrinfo->imsi
                                           : nullptr;
            if (to) {
                to->len = 0;
                if (to->ptr)
                    to->ptr[0] = '\0';
                vbuf_append2(to, value.data(), (int)value.size());
            }
        } else {
            xlog(XLOG_DEBUG, "%s: unknown response key %s\n", fn, key.c_str());
        }
    }
    // Runs only over what was collected, and nothing is collected without a message, so r->qe is
    // not null inside the loop. Order is kept, so a later value for the same key is applied last.
    for (const auto &o : options) {
        qe_option_delete(r->qe, o.first);
        qe_option_replace(r->qe, o.first, o.second.c_str());
    }
}

// ---- one call -------------------------------------------------------------------------------

struct Attempt {
    Client *client;
    const char *function;
    const char *queue;
    // The curl code of the latest attempt. It starts as CURLE_OK and lets plugin_http_make_call
    // tell an abort or a timeout from other failures after url_perform has returned.
    CURLcode last;
};

std::string target_of(const url_t *u, const char *function)
{
    std::string t(u->ssl ? "https://" : "http://");
    size_t hostlen = u->host.len;
    bool v6 = u->host.ptr && memchr(u->host.ptr, ':', hostlen) != nullptr;
    if (v6)
        t.push_back('[');
    t.append(u->host.ptr ? u->host.ptr : "", hostlen);
    if (v6)
        t.push_back(']');
    if (u->port.len > 0) {
        t.push_back(':');
        t.append(u->port.ptr, u->port.len);
    }
    size_t plen = u->path.ptr ? u->path.len : 0;
    while (plen > 0 && u->path.ptr[plen - 1] == '/')
        plen--;
    if (plen > 0)
        t.append(u->path.ptr, plen);
    t.push_back('/');
    t.append(function);
    return t;
}

// One attempt at one address, called by url_perform. It returns 0 when the call is finished and -1
// when the address failed. The HTTP status plays no part: an error page is still a completed
// transfer, and plugin_http_make_call judges it.
int with_url(url_t *u, void *arg)
{
    static const char fn[] = "plugin_http_make_call_with_url";
    auto *a = (Attempt *)arg;
    Client *c = a->client;
    std::string target = target_of(u, a->function);
    xlog(XLOG_DEBUG2, "%s: %s posting to %s\n", fn, a->queue, target.c_str());
    if (target != c->target) {
        // libcurl copies string options, so the local string may go out of scope; the copy in the
        // client serves only the comparison.
        curl_easy_setopt(c->curl, CURLOPT_URL, target.c_str());
        c->target = target;
    }
    std::string user(u->username.ptr ? u->username.ptr : "", u->username.len);
    std::string password(u->password.ptr ? u->password.ptr : "", u->password.len);
    // Without a user name both options are reset to null, so a login used for an earlier address
    // is not sent to this one.
    if (user != c->user || password != c->password) {
        curl_easy_setopt(c->curl, CURLOPT_USERNAME, user.empty() ? nullptr : user.c_str());
        curl_easy_setopt(c->curl, CURLOPT_PASSWORD, user.empty() ? nullptr : password.c_str());
        c->user = user;
        c->password = password;
    }
    // Emptied before every attempt, or the partial answer of a failed address would stand in front
    // of the next one's.
    c->answer.len = 0;
    if (c->answer.ptr)
        c->answer.ptr[0] = '\0';
    a->last = curl_easy_perform(c->curl);
    xlog(XLOG_DEBUG2, "%s: %s got %d, answer:\n%s\n", fn, a->queue, (int)a->last,
         vbuf_notnull(&c->answer));
    // an abort by the progress check is the caller's own end, not a fault
    // of the service: the address is not paused for everybody else, and no
    // other alternative is tried for a caller that is going away
    return a->last == CURLE_OK || a->last == CURLE_ABORTED_BY_CALLBACK ? 0 : -1;
}

} // namespace

extern "C" {

// Marks functions 1 to 8 as present and the other slots as absent. Running it again also restores
// functions that plugin_http_got_404 switched off.
void plugin_http_init(http_pluginconfig_t *config)
{
    if (!config)
        return;
    mutex_lock(config->lock);
    config->lang = HTTP_PLUGIN_LANG_HTTP;
    memset(config->functions, 0, sizeof config->functions);
    for (int f = 1; f <= 8; f++)
        config->functions[f] = 1;
    mutex_unlock(config->lock);
}

void *plugin_http_thread_start(http_pluginconfig_t *)
{
    // A static local is initialised once even when several contexts start together: the other
    // threads wait until curl_global_init has returned.
    static const int once = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)once;
    // On the heap because the handle stores this address for both callbacks; it must not move
    // while the handle lives.
    auto *c = new Client;
    vbuf_init0(&c->answer);
    c->curl = curl_easy_init();
    if (!c->curl) {
        vbuf_freeptr(&c->answer);
        delete c;
        return nullptr;
    }
    c->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    CURL *h = c->curl;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, c->headers);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    // The limit covers a whole attempt including the connect, so each address tried may take up to
    // 15 seconds.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 15L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with many
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Progress reporting is off by default, and progress() would then not be called at all.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, c);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, c);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // the service is called where the URL says, and nowhere else: no
    // redirect, no proxy from the environment, the peer and its name checked
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    return c;
}

void plugin_http_thread_stop(void *client)
{
    auto *c = (Client *)client;
    if (!c)
        return;
    // The handle goes first, since it still refers to the header list and to the client itself.
    curl_easy_cleanup(c->curl);
    curl_slist_free_all(c->headers);
    vbuf_freeptr(&c->answer);
    delete c;
}

// Marks a function as absent after the service answered 404 for it. Numbers outside the table are
// ignored.
void plugin_http_got_404(http_pluginconfig_t *config, int function)
{
    if (!config || function < 0 || function >= DLL_FUNCNO_LAST)
        return;
    mutex_lock(config->lock);
    config->functions[function] = 0;
    mutex_unlock(config->lock);
}

int plugin_http_append_request(vbuf_t *out, http_pluginconfig_t *config,
                               pluginrequest_t *request, int masked)
{
    Body b{out, masked != 0};
    append_request(b, config, request);
    // The length of the whole buffer, including anything it held before the call, because the
    // request is appended.
    return (int)out->len;
}

void plugin_http_parse_response(pluginrequest_t *request, pluginresponse_t *response,
                                const vbuf_t *answer)
{
    parse_answer("plugin_http_parse_response", request, response, answer);
}

// Runs one plugin call from start to end: build the body, post it through url_perform, then read
// the answer into the response. The return value is 1 on every path; a failure shows only as 13 in
// response->result.
int plugin_http_make_call(pluginthread_t *thread, pluginrequest_t *request,
                          pluginresponse_t *response)
{
    static const char fn[] = "plugin_http_make_call";
    http_pluginconfig_t *config = thread->config;
    const char *queue = config->queue && config->queue->name ? config->queue->name : "";
    const char *function = plugin_function_name(request->function);
    xlog(XLOG_DEBUG2, "%s: %s function %s\n", fn, queue, function);
    // Answered locally, without a post: the function table is simply set up again.
    if (request->function == 7) {
        plugin_http_init(config);
        return 1;
    }
    // The client made by plugin_http_thread_start, which is null when no curl handle could be
    // created.
    auto *c = (Client *)thread->threadlocal;
    if (!c) {
        response->result = 13;
        return 1;
    }
    vbuf_t body;
    vbuf_init3(&body, 1024, 1024);
    plugin_http_append_request(&body, config, request, 0);
    // libcurl keeps only the pointer here, so the body must stay unchanged until url_perform is
    // done. Every address tried is sent the same body.
    curl_easy_setopt(c->curl, CURLOPT_POSTFIELDS, body.ptr);
    curl_easy_setopt(c->curl, CURLOPT_POSTFIELDSIZE, (long)body.len);
    if (debug2_admitted()) {
        vbuf_t shown;
        vbuf_init3(&shown, 1024, 1024);
        plugin_http_append_request(&shown, config, request, 1);
        xlog(XLOG_DEBUG2, "%s: %s post data:\n%s\n", fn, queue, vbuf_notnull(&shown));
        vbuf_freeptr(&shown);
    }
    // From here progress() can see the context and stop the transfer; the pointer is taken back as
    // soon as url_perform returns.
    c->thread = thread;
    Attempt a{c, function, queue, CURLE_OK};
    // the URL stays while the plugin exists (a refresh retires, never
    // frees, the one it replaces)
    mutex_lock(config->lock);
    url_t *url = config->url;
    mutex_unlock(config->lock);
    url_t *ok = url ? url_perform(url, with_url, &a) : nullptr;
    c->thread = nullptr;
    // with_url reports an abort as finished to stop further attempts, so it has to be sorted out
    // here before the HTTP status is looked at.
    if (ok && a.last == CURLE_ABORTED_BY_CALLBACK) {
        response->result = 13;
    } else if (ok) {
        long status = 0;
        // Gives the status of the handle's latest transfer, which is the one that succeeded.
        curl_easy_getinfo(c->curl, CURLINFO_RESPONSE_CODE, &status);
        // Only a 2xx answer is parsed. A 404 switches the function off, and any other status
        // leaves the response as the caller prepared it.
        if (status == 404)
            plugin_http_got_404(config, request->function);
        else if (status >= 200 && status <= 299)
            parse_answer(fn, request, response, &c->answer);
    } else {
        // Timeouts and aborts are not logged as warnings. When there is no URL no attempt is made,
        // so the code logged is 0.
        if (a.last != CURLE_OPERATION_TIMEDOUT && a.last != CURLE_ABORTED_BY_CALLBACK)
            xlog(XLOG_WARNING, "%s: %s got curl return code %d\n", fn, queue, (int)a.last);
        response->result = 13;
    }
    // the handle keeps no pointer to the body past the call
    curl_easy_setopt(c->curl, CURLOPT_POSTFIELDS, nullptr);
    vbuf_freeptr(&body);
    return 1;
}

} // extern "C"
