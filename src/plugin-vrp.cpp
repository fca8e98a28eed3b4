// External-process plugins: a server process per plugin thread or pooled
// caller context, hook calls as CALL requests, replies applied to the
// response, the entry and the delivery report.
#include "plugin-vrp.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "connector.h"
#include "connectorgroup.h"
#include "connectorin.h"
#include "db.h"
#include "dllout.h"
#include "dlrtype.h"
#include "dynconf3.h"
#include "confutils.h"
#include "http.h"
#include "httpplugin.h"
#include "httpserver.h"
#include "connectorplugin.h"
#include "connectorqueue.h"
#include "pool.h"
#include "gsm.h"
#include "log.h"
#include "memory.h"
#include "message.h"
#include "mutex.h"
#include "plugin.h"
#include "qap.h"
#include "qstats.h"
#include "queue.h"
#include "util.h"
#include "vbuf.h"
#include "vrp-client.h"
#include "vrp.h"

namespace {

// Stands in for a null string wherever the text goes to a %s format, a std::string or a client
// name, none of which can take a null pointer.
const char *text_of(const char *s) { return s ? s : ""; }

// An unset or empty option adds nothing, so a server sees the key only when there is a value
// behind it. The length -1 asks for a zero-terminated text.
void append_text(pbuf_t **list, const char *key, const char *text)
{
    if (text && *text)
        vrp_append_string(list, key, -1, text, -1);
}

// "dbprofile": the profile's connection texts, each only when set; NULL
// for a profile that does not exist
vrp_named_value_t *dbprofile_map(const char *name)
{
    // A connector without a profile name ends here, before any lookup. Callers treat the null
    // result as "no dbprofile member".
    if (!name || !*name)
        return nullptr;
    dbprofile_t *p = db_findprofile(name);
    if (!p)
        return nullptr;
    vrp_named_value_t *m = vrp_named_value_create_map("dbprofile", -1);
    pbuf_t *l = &m->values;
    auto add = [&](const char *k, const char *v) {
        if (v && *v)
            pbuf_append(l, vrp_named_value_create_string(k, v, -1));
    };
    // All fields are read inside one lock section, so a writer that takes the same lock cannot
    // leave the map with the host of one setting and the login of another. No return may be added
    // between lock and unlock.
    mutex_lock(p->lock);
    add("dbname", p->dbname);
    add("host", p->host);
    if (p->port.len > 0)
        add("port", p->port.ptr);
    add("username", p->username);
    add("password", p->password);
    add("socket", p->socket);
    mutex_unlock(p->lock);
    return m;
}

// "connector": the instance's connector as a server sees it
void add_connector(vrp_data_t *d, connectorchild_t *cc)
{
    // A request without an instance carries no connector member at all; the call itself still goes
    // out.
    if (!cc || !cc->connector)
        return;
    connector_t *c = cc->connector;
    vrp_append_string(&d->connector, "name", -1, text_of(connector_name(c)), -1);
    vrp_append_int(&d->connector, "instance", -1, cc->instance);
    vrp_append_int(&d->connector, "loglevel", -1, connector_get_loglevels(c, nullptr));
    append_text(&d->connector, "username", connector_option_get(c, QAP_OPTION_USERNAME));
    append_text(&d->connector, "password", connector_option_get(c, QAP_OPTION_PASSWORD));
    // Sent as 0 or 1 rather than as the raw flag bit, so a server need not know the value of
    // CONN_F_FORCECLOSE.
    vrp_append_int(&d->connector, "forceclose",
                   -1, (connector_getflags(c, 0) & CONN_F_FORCECLOSE) ? 1 : 0);
    append_text(&d->connector, "note", connector_option_get(c, QAP_OPTION_NOTE));
    const connconf_t *conf = connector_conf(c);
    // A missing configuration, an empty profile name and an unknown profile all come back as null,
    // and then no dbprofile entry is added.
    if (vrp_named_value_t *db = dbprofile_map(conf ? conf->dbprofile_name : nullptr))
        vrp_append_list(&d->connector, db);
    if (d->connector)
        pbuf_compress(d->connector);
}

// Callback for plugin_foreach_connector. The argument is the address of a list pointer, which may
// still be null; each connector adds one map keyed by its name. A connector without a name is
// passed over, since there would be no key to file it under.
void add_connector_entry(connector_t *c, void *arg)
{
    auto *list = (pbuf_t **)arg;
    const char *name = connector_name(c);
    if (!name || !*name)
        return;
    vrp_named_value_t *m = vrp_named_value_create_map(name, -1);
    pbuf_t *l = &m->values;
    auto num = [&](const char *k, int64_t v) { pbuf_append(l, vrp_named_value_create_int(k, v)); };
    auto txt = [&](const char *k, const char *v) {
        vrp_named_value_t *s = vrp_named_value_create_string(k, v, -1);
        if (s)
            pbuf_append(l, s);
    };
    num("type", c->type);
    txt("type_name", c->type == CONNECTOR_TYPE_INCOMING ? "incoming" : "outgoing");
    num("protocol", (int)c->protocol);
    txt("protocol_name", connector_getprotocolstr((int)c->protocol));
    num("instances", connector_get_instances(c));
    // Relaxed loads are enough because the two counters are only reported. They are read one after
    // the other, so a peak below the current use can appear for a moment and must not be relied on
    // as impossible.
    num("inuse", __atomic_load_n(&c->inuse, __ATOMIC_RELAXED));
    num("maxinuse", __atomic_load_n(&c->maxinuse, __ATOMIC_RELAXED));
    int state = connector_getstate(c);
    num("state", state);
    txt("state_name", connector_getstatestr(state));
    // One time value serves the queue size and the three averages, so the figures of one map refer
    // to the same moment.
    time_t now = time(nullptr);
    num("queuesize", connector_queuesize(c, now, 1));
    const int minutes[] = {1, 5, 15};
    const char *names[] = {"qstat1", "qstat5", "qstat15"};
    // The windows are given in minutes and passed on in seconds: qstat1 covers 60, qstat5 covers
    // 300 and qstat15 covers 900.
    for (int i = 0; i < 3; i++)
        pbuf_append(l, vrp_named_value_create_decimal(
                           names[i], qstats_calc_average(c->qstats, minutes[i] * 60, now)));
    // Both start at -1 so that a limit the call leaves alone is omitted from the map. A limit of 0
    // is still sent, since it differs from having none.
    int limit = -1, soft = -1;
    connector_queue_limits(c, &limit, &soft);
    if (limit >= 0)
        num("maxqueuesize", limit);
    if (soft >= 0)
        num("maxqueuesize_soft", soft);
    txt("note", connector_option_get(c, QAP_OPTION_NOTE));
    pbuf_compress(l);
    vrp_append_list(list, m);
}

// "connectors" and "groups" go out at most once per wall-clock second
void add_connectors_and_groups(plugin_vrp_threadlocal_t *tl, vrp_data_t *d, const char *names)
{
    // The stamps belong to this caller's own server process, so each server gets its own copy of
    // the lists. Of two calls in the same second the second carries neither list. The test is for
    // a different second, not a later one, so a clock set back does not stop the lists from being
    // sent.
    time_t now = time(nullptr);
    if (now != tl->connectors_sent_at) {
        tl->connectors_sent_at = now;
        plugin_foreach_connector(names, add_connector_entry, &d->connectors);
    }
    if (now != tl->groups_sent_at) {
        tl->groups_sent_at = now;
        connectorgroup_foreach(vrp_add_group, &d->groups);
    }
}

// Sends the report's three fixed texts and then its options. apply_dlrinfo takes back a different
// set of members, so changes a server makes to these are not read.
void add_dlrinfo(vrp_data_t *d, const dlrinfo_t *dlr)
{
    if (!dlr)
        return;
    vrp_append_string(&d->dlrinfo, "service_type", -1, dlr->service_type.ptr, (int)dlr->service_type.len);
    vrp_append_string(&d->dlrinfo, "sourceaddr", -1, dlr->sourceaddr.ptr, (int)dlr->sourceaddr.len);
    vrp_append_string(&d->dlrinfo, "destaddr", -1, dlr->destaddr.ptr, (int)dlr->destaddr.len);
    // The option header may be null, which ends the loop at once. Deleted options and options
    // without a value type still occupy slots in the array and are passed over.
    for (int i = 0; dlr->oh && i < dlr->oh->noptions; i++) {
        qap_option_t *o = dlr->oh->options[i];
        if (!o || qap_option_isdeleted(o) || o->valuetype == QAP_TYPE_NONE)
            continue;
        int len = 0;
        const char *v = qap_option_get2(o, &len);
        // Options travel under their number in hexadecimal, so key 26 becomes "0x1a". The buffer
        // has ample room: "0x", at most eight digits for a 32-bit number and the terminator make
        // 11 bytes.
        char key[24];
        snprintf(key, sizeof key, "0x%x", (unsigned)o->key);
        if (v && len > 0)
            vrp_append_string(&d->dlrinfo, key, -1, v, len);
    }
}

// text of a reply value: a STRING's bytes, an INT64's decimal, else empty
void value_text(const vrp_named_value_t *v, vbuf_t *out)
{
    // The buffer must have been set up by the caller, as unpack_tpdu does with vbuf_init0.
    // Resetting it first means a value of another type, such as a map, clears the old text instead
    // of leaving it in place.
    vbuf_init(out);
    if (v->valuetype == VRP_TYPE_STRING)
        vbuf_append2(out, v->strvalue.ptr, (int)v->strvalue.len);
    else if (v->valuetype == VRP_TYPE_INT64)
        vbuf_appendint64(out, v->int64value);
}

// An entry from a reply's "tpdu" member, in the modems' form (the
// service-centre octet first); NULL, logged under fn, when it does not
// decode.
QE *unpack_tpdu(connectorchild_t *cc, const vrp_named_value_t *tpdu, const char *fn)
{
    // A value of 40 characters is passed to the reader with length 42. An empty value does not
    // reach the reader and is reported in the same way as one that fails to decode. The caller
    // owns the entry returned.
    vbuf_t text;
    vbuf_init0(&text);
    value_text(tpdu, &text);
    // the reader counts a line's CR LF in the length it is given
    QE *qe = text.len > 0 ? gsm_unpack_tpdu(cc, text.ptr, (int)text.len + 2) : nullptr;
    vbuf_freeptr(&text);
    if (!qe)
        xlog(XLOG_INFO, "%s: could not parse this data as a tpdu\n", fn);
    return qe;
}

// a decimal name from 900 to 999 (a customer's own option), else -1
int customer_key(const vrp_named_value_t *v)
{
    // The key comes with a length, so it is copied into a terminated string before strtol reads
    // it. The whole name must be the number: "950" gives 950, while "950x", "899" and an empty
    // name give -1.
    std::string name(v->key.ptr ? v->key.ptr : "", v->key.len);
    char *end = nullptr;
    long n = strtol(name.c_str(), &end, 10);
    return end != name.c_str() && !*end && n >= 900 && n <= 999 ? (int)n : -1;
}

// Only these four members of a report can be changed by a reply; every other name in the list is
// ignored. A key that occurs twice takes the later value.
void apply_dlrinfo(dlrinfo_t *dlr, const pbuf_t *list)
{
    struct {
        const char *name;
        vbuf_t *dst;
    } members[] = {{"mnc", &dlr->mnc}, {"mcc", &dlr->mcc}, {"msc", &dlr->msc}, {"imsi", &dlr->imsi}};
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *v = (const vrp_named_value_t *)pbuf_getat(list, i);
        for (auto &m : members)
            if (v && vrp_named_value_match_key(v, m.name))
                value_text(v, m.dst);
    }
    // Runs over all four texts, also those the reply did not mention. Trailing zero bytes are not
    // counted as text: a value of five bytes ending in two zeros is cut to length 3.
    for (auto &m : members) {
        while (m.dst->len > 0 && m.dst->ptr[m.dst->len - 1] == '\0')
            m.dst->len--;
        if (m.dst->ptr)
            m.dst->ptr[m.dst->len] = '\0';
    }
}

// The reply's "qe" replaces every option a client may set: a server
// returns every option it wants to keep.
void apply_qe(QE *qe, const pbuf_t *list)
{
    // A list can have null slots, so its size alone does not show that it carries options. Without
    // this count, a list with nothing in it would go on to the deletion below and strip the entry
    // of its options.
    int live = 0;
    for (int i = 0; i < pbuf_size(list); i++)
        live += pbuf_getat(list, i) != nullptr;
    if (!live)
        return;
    // The deletion has to come before the loop. Storing adds options, and an array adds several
    // under one key, so old values would otherwise stay beside the new ones.
    qe_delete_nonsystem(qe);
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *v = (const vrp_named_value_t *)pbuf_getat(list, i);
        if (!v || v->key.len == 0)
            continue;
        std::string name(v->key.ptr, v->key.len);
        // Option names are looked up in upper case, so a reply may write "message" or "Message".
        // The cast keeps bytes above 127 from reaching toupper as negative numbers, for which it
        // is undefined.
        for (char &ch : name)
            ch = (char)toupper((unsigned char)ch);
        int key = qap_getkey(name.c_str());
        // Unknown names and options that a client may not set are dropped without a message, so a
        // reply cannot overwrite the system options that the deletion left in place.
        if (key <= 0 || !qap_is_user_settable(qap_getkwhfromkey(key)))
            continue;
        plugin_vrp_store_qe_option(qe, key, v);
    }
}

// The old text is freed and a copy takes its place, because the reply that holds v is freed once
// it has been applied. The text must not be part of the string being replaced, which is gone
// before the copy is made.
void replace_charp(char **dst, const vbuf_t &v)
{
    zorv_free(*dst);
    *dst = xstrndup(v.ptr, (int)v.len);
}

// Creates the client and the record that owns it, without starting a server. The record is zeroed,
// so both send stamps are 0 and the first request carries the connector and group lists. Null
// means that no client could be made.
plugin_vrp_threadlocal_t *threadlocal_create(const char *server, const char *name,
                                             const char *file, int loglevel)
{
    vrp_client_t *client = vrp_client_create(server, name, file);
    if (!client)
        return nullptr;
    client->loglevel = loglevel;
    auto *tl = (plugin_vrp_threadlocal_t *)zorv_calloc(1, sizeof(plugin_vrp_threadlocal_t));
    tl->client = client;
    return tl;
}

// Asks the server process to end. It must run while the client still exists, that is before
// vrp_client_free or threadlocal_free. No reply is collected, and the callers go on to free the
// client whatever it returns.
int send_exit(vrp_client_t *client)
{
    vrp_data_t *d = vrp_data_create(VRP_CMD_EXIT);
    int rc = vrp_cmd(client, d, nullptr);
    vrp_data_free(d);
    return rc;
}

// Releases only this side's memory. Where a server may be running, send_exit has to come first,
// because the client needed to reach it is gone afterwards.
void threadlocal_free(plugin_vrp_threadlocal_t *tl)
{
    if (!tl)
        return;
    vrp_client_free(tl->client);
    zorv_free(tl);
}

} // namespace

extern "C" {

// Callback for connectorgroup_foreach, building one map per group with a map per member inside. A
// group g holding connector a with weight 2 becomes g: {a: {name: a, weight: 2}}. A group without
// members is still added, as an empty map.
void vrp_add_group(const char *name, pbuf_t *members, void *arg)
{
    auto *list = (pbuf_t **)arg;
    if (!name || !list)
        return;
    vrp_named_value_t *g = vrp_named_value_create_map(name, -1);
    for (int i = 0; members && i < pbuf_size(members); i++) {
        auto *item = (connectoritem_t *)pbuf_getat(members, i);
        // Member slots can be null or name no connector; they are left out without affecting the
        // rest of the group.
        if (!item || !item->connector)
            continue;
        const char *cname = connector_name(item->connector);
        vrp_named_value_t *m = vrp_named_value_create_map(cname, -1);
        pbuf_append(&m->values, vrp_named_value_create_string("name", cname, -1));
        pbuf_append(&m->values, vrp_named_value_create_int("weight", item->weight));
        pbuf_compress(&m->values);
        pbuf_append(&g->values, m);
    }
    vrp_append_list(list, g);
}

// Bit n of the mask stands for function number n, so a mask of 6 turns on functions 1 and 2 and
// turns the others in the range off. Bit 0 is not used. The loop stops at 39 or just below
// DLL_FUNCNO_LAST, whichever is lower, to stay inside the array.
void plugin_vrp_set_function_mask(http_pluginconfig_t *config, uint64_t mask)
{
    if (!config)
        return;
    if (config->lock)
        mutex_lock(config->lock);
    for (int n = 1; n <= 39 && n < DLL_FUNCNO_LAST; n++)
        config->functions[n] = (mask >> n) & 1;
    if (config->lock)
        mutex_unlock(config->lock);
}

// Prepares the configuration only; no server runs until a plugin thread starts. Until then the
// whole range of functions counts as present, and plugin_vrp_thread_start narrows it to what its
// server reports.
int plugin_vrp_init(http_pluginconfig_t *config, const char *server)
{
    if (!config)
        return -1;
    config->lang = HTTP_PLUGIN_LANG_VRP;
    // The queue's threads get their servers through these two hooks, so they must be set before
    // the threads are started.
    if (config->queue) {
        config->queue->thread_start = plugin_vrp_thread_start;
        config->queue->thread_stop = plugin_vrp_thread_stop;
    }
    // Freeing the previous text first lets the function be called again on the same configuration.
    // A null server name is stored as an empty string.
    zorv_free(config->vrp_server);
    config->vrp_server = xstrdup(server ? server : "");
    // Clears the whole array, so entries outside the loop's range, such as number 0, stay off.
    memset(config->functions, 0, sizeof config->functions);
    for (int n = 1; n <= 39 && n < DLL_FUNCNO_LAST; n++)
        config->functions[n] = 1;
    return 0;
}

// Gives the calling plugin thread its own server: create the client, start it, take over its
// function mask, then pass it the configuration. The returned record becomes the thread's
// threadlocal. After a null return the thread has no server, and plugin_make_call_vrp answers -1.
void *plugin_vrp_thread_start(void *, http_pluginconfig_t *config)
{
    static const char fn[] = "plugin_vrp_thread_start";
    if (!config || !config->queue)
        return nullptr;
    const char *name = text_of(config->queue->name);
    // A configured level above 0 is used as it is. Otherwise the level follows the program's own
    // but is held to 4 or 5: a global level of 7 gives 5, a level of 2 gives 4.
    int loglevel = __atomic_load_n(&config->loglevel, __ATOMIC_RELAXED);
    if (loglevel <= 0)
        loglevel = xloglevel.load() > 4 ? 5 : 4;
    plugin_vrp_threadlocal_t *tl = threadlocal_create(text_of(config->vrp_server), name,
                                                      text_of(config->filename), loglevel);
    if (!tl) {
        xlog(XLOG_WARNING, "%s: Plugin file %s could not be started.\n", fn,
             text_of(config->filename));
        return nullptr;
    }
    // The failure goes to the general log and to the client's log. The second one needs the
    // client, so the record is freed only after both have been written.
    if (vrp_start(tl->client) != 0) {
        xlog(XLOG_WARNING, "%s: Plugin file %s could not be started.\n", fn,
             text_of(config->filename));
        xlog_vrp(tl->client, XLOG_WARNING, "Plugin file %s could not be started.\n",
                 text_of(config->filename));
        // a server whose greeting was refused still runs: end it
        if (tl->client->pid > 0)
            send_exit(tl->client);
        threadlocal_free(tl);
        return nullptr;
    }
    // Every thread writes its own server's mask into the one configuration that the threads share,
    // so the servers of one plugin are expected to report the same functions.
    plugin_vrp_set_function_mask(config, tl->client->function_mask);
    // Sent only to a server whose mask has bit 9, and once for each thread, because each thread
    // has a process of its own that must learn the configuration string and the database profile.
    // The outcome is not checked, so a failure here does not keep the thread from starting.
    if (tl->client->function_mask & (1ULL << 9)) {
        vrp_data_t *d = vrp_data_create(VRP_CMD_CALL_CREATE_CONFIG);
        if (config->configstr)
            vbuf_append(&d->plugin_arg, config->configstr);
        d->dbprofile = dbprofile_map(config->queue->dbprofile);
        vrp_cmd(tl->client, d, nullptr);
        vrp_data_free(d);
    }
    return tl;
}

// Counterpart of plugin_vrp_thread_start. It accepts the null that a failed start returned, and
// tells the server to exit before the client is freed.
void plugin_vrp_thread_stop(void *threadlocal)
{
    auto *tl = (plugin_vrp_threadlocal_t *)threadlocal;
    if (!tl)
        return;
    send_exit(tl->client);
    threadlocal_free(tl);
}

// Stores one reply value under an option key. It adds and does not replace, so a caller that wants
// the old value gone must delete it first, as apply_qe does. Values of other types, such as maps,
// are ignored.
void plugin_vrp_store_qe_option(QE *qe, int key, const vrp_named_value_t *v)
{
    if (!qe || !v)
        return;
    switch (v->valuetype) {
    case VRP_TYPE_INT64:
        qe_option_addint64(qe, key, v->int64value);
        break;
    case VRP_TYPE_STRING:
        // Keys above QAP_OPTION_LAST, such as a customer's own option, need the custom call for
        // text values. Integers take the same call for every key.
        if (key <= QAP_OPTION_LAST)
            qe_option_add2(qe, key, v->strvalue.ptr, (int)v->strvalue.len);
        else
            qe_option_add_int_custom(qe, key, v->strvalue.ptr, (int)v->strvalue.len);
        break;
    case VRP_TYPE_ARRAY:
        // Each element becomes an option of its own under the same key: an array of three texts
        // adds three. Nested arrays are flattened in the same way, and a null element is dropped
        // by the check at the top.
        for (int i = 0; i < pbuf_size(&v->values); i++)
            plugin_vrp_store_qe_option(qe, key, (const vrp_named_value_t *)pbuf_getat(&v->values, i));
        break;
    default:
        break;
    }
}

// Runs one hook call and waits for its reply. It returns -1 only when the thread has no server or
// an argument is missing. When the exchange fails it returns 0 and leaves the response as the
// caller prepared it.
int plugin_make_call_vrp(pluginthread_t *thread, pluginrequest_t *request,
                         pluginresponse_t *response)
{
    static const char fn[] = "plugin_make_call_vrp";
    auto *tl = thread ? (plugin_vrp_threadlocal_t *)thread->threadlocal : nullptr;
    if (!tl || !request || !response)
        return -1;
    http_pluginconfig_t *config = thread->config;
    vrp_data_t *d = vrp_data_create(VRP_CMD_CALL);
    // The result so far goes along with the request; the server's reply then decides the result
    // that is handed back.
    d->result = request->result;
    vbuf_append(&d->function_name, plugin_function_name(request->function));
    connectorchild_t *cc = request->cc;
    // The encoded form is sent only when bit 0 of the queue's flags is set and there are both an
    // instance and an entry to encode. An entry that cannot be encoded goes out without the
    // member.
    if (cc && request->qe && config && config->queue && (config->queue->flags & 1)) {
        vbuf_t pdu;
        vbuf_init0(&pdu);
        // the encoder writes hexadecimal characters
        if (gsm_encode_qe(&pdu, cc, request->qe) > 0)
            vbuf_append2(&d->tpdu, pdu.ptr, (int)pdu.len);
        vbuf_freeptr(&pdu);
    }
    vbuf_append2(&d->route, request->route.ptr, (int)request->route.len);
    vbuf_append2(&d->route_data, request->route_data.ptr, (int)request->route_data.len);
    if (request->ccarg)
        vbuf_append2(&d->plugin_arg, request->ccarg->ptr, (int)request->ccarg->len);
    // The request only borrows the entry. It is used again further down, after vrp_data_free(d),
    // so the request must not come to own it.
    d->qe_client = request->qe;
    add_dlrinfo(d, request->dlrinfo);
    add_connector(d, cc);
    add_connectors_and_groups(tl, d, config ? config->connectors : nullptr);
    xlog(XLOG_DEBUG2, "%s: calling %s\n", fn, d->function_name.ptr);
    vrp_data_t *reply = nullptr;
    int rc = vrp_cmd(tl->client, d, &reply);
    vrp_data_free(d);
    if (rc == 0 && reply) {
        // Result and error code are taken from every reply, while message and route are replaced
        // only by a non-empty text. A server can therefore set those two but not clear them.
        response->result = reply->result;
        response->errorcode = reply->error_code;
        if (reply->error_message.len > 0)
            replace_charp(&response->errormessage, reply->error_message);
        if (reply->route.len > 0)
            replace_charp(&response->route, reply->route);
        vbuf_append2(&response->route_data, reply->route_data.ptr, (int)reply->route_data.len);
        // The report and the entry are changed in place, so the caller sees the server's changes
        // in the objects it passed in. Each needs both sides: something to change and a list in
        // the reply.
        if (request->dlrinfo && reply->dlrinfo)
            apply_dlrinfo(request->dlrinfo, reply->dlrinfo);
        if (request->qe && reply->qe_server)
            apply_qe(request->qe, reply->qe_server);
    }
    vrp_data_free(reply);
    return 0;
}


// Turns a map into one entry and an array into several, returning 0 or, when an entry cannot be
// made, 11. Entries appended before a failure stay in the list and are the caller's to free. If
// the second of three maps has a bad tpdu, the first is in the list and the third is not looked
// at.
int http_plugin_vrp_decode_qe(connectorchild_t *cc, const vrp_named_value_t *v, pbuf_t *entries)
{
    static const char fn[] = "http_plugin_vrp_decode_qe";
    if (!v || !entries)
        return 0;
    if (v->valuetype == VRP_TYPE_ARRAY) {
        for (int i = 0; i < pbuf_size(&v->values); i++) {
            int rc = http_plugin_vrp_decode_qe(
                cc, (const vrp_named_value_t *)pbuf_getat(&v->values, i), entries);
            if (rc)
                return rc;
        }
        return 0;
    }
    // A plain number or text describes no entry and is passed over without counting as a failure.
    if (v->valuetype != VRP_TYPE_MAP)
        return 0;
    QE *qe = nullptr;
    // The starting point is looked up before the other members are read, so named members are
    // applied on top of a decoded tpdu wherever it stands in the map. Without one, the connector
    // supplies a new entry.
    vrp_named_value_t *tpdu = vrp_named_value_find(&v->values, "tpdu");
    if (tpdu) {
        qe = unpack_tpdu(cc, tpdu, fn);
        if (!qe)
            return 11;
    } else {
        qe = connector_createqe(cc);
        if (!qe)
            return 11;
    }
    static const struct {
        const char *name;
        int key;
    } tonnpi[] = {{"destaddr_ton", QAP_OPTION_DESTADDRTON},
                  {"destaddr_npi", QAP_OPTION_DESTADDRNPI},
                  {"sourceaddr_ton", QAP_OPTION_SOURCEADDRTON},
                  {"sourceaddr_npi", QAP_OPTION_SOURCEADDRNPI}};
    // A name is tried first against the four names above, then as a known option in upper case,
    // and last as a customer's number from 900 to 999. A known option that a client may not set is
    // dropped and does not go on to the number test.
    for (int i = 0; i < pbuf_size(&v->values); i++) {
        auto *m = (const vrp_named_value_t *)pbuf_getat(&v->values, i);
        if (!m || m == tpdu || m->key.len == 0 || vrp_named_value_match_key(m, "len"))
            continue;
        int key = -1;
        for (const auto &t : tonnpi)
            if (vrp_named_value_match_key(m, t.name))
                key = t.key;
        if (key < 0) {
            std::string name(m->key.ptr, m->key.len);
            for (char &ch : name)
                ch = (char)toupper((unsigned char)ch);
            const qap_kwh_t *kwh = qap_getkwh(name.c_str());
            if (kwh) {
                if (!qap_is_user_settable(kwh))
                    continue;
                key = kwh->key;
            } else {
                key = customer_key(m);
                if (key < 0)
                    continue;
            }
        }
        plugin_vrp_store_qe_option(qe, key, m);
    }
    // From here the list owns the entry. No path between its creation and this line returns, so
    // nothing has to be freed on the way.
    pbuf_append(entries, qe);
    return 0;
}

} // extern "C"

// helpers of C++ linkage: inside the extern "C" block they would be global
// C symbols despite the unnamed namespace
namespace {

// Gives 0 for a value that cannot be read as a number, so a malformed member sets its field to 0.
int64_t number_of(const vrp_named_value_t *v) { return vrp_named_value_get_int(v, 0); }

// A status may come as a number, used as it stands, or as a name, which qap_getstatus looks up.
// Any other type counts as 0.
int status_of(const vrp_named_value_t *v)
{
    if (v->valuetype == VRP_TYPE_INT64)
        return (int)v->int64value;
    if (v->valuetype != VRP_TYPE_STRING)
        return 0;
    std::string s(v->strvalue.ptr, v->strvalue.len);
    return qap_getstatus(s.c_str());
}

// Builds one message from a map: first the fields of its tpdu, if there is one, then the named
// members over them. A tpdu that does not decode drops this message alone, and the caller goes on
// with the next.
void decode_one_message(connectorchild_t *cc, const vrp_named_value_t *map, pbuf_t *messages)
{
    message_t *msg = message_create();
    vrp_named_value_t *tpdu = vrp_named_value_find(&map->values, "tpdu");
    if (tpdu) {
        QE *qe = unpack_tpdu(cc, tpdu, "http_plugin_vrp_decode_messages");
        if (!qe) {
            message_free(msg);
            return;
        }
        struct {
            int key;
            vbuf_t *dst;
        } texts[] = {{QAP_OPTION_SOURCEADDR, &msg->sourceaddr},
                     {QAP_OPTION_DESTADDR, &msg->destaddr},
                     {QAP_OPTION_MESSAGE, &msg->message},
                     {QAP_OPTION_UDH, &msg->udh}};
        // Only options present in the decoded entry replace a text; for the others the message
        // keeps what message_create gave it.
        for (auto &t : texts) {
            int len = 0;
            const char *v = qe_option_get2(qe, t.key, &len);
            if (v) {
                vbuf_init(t.dst);
                vbuf_append2(t.dst, v, len);
            }
        }
        // The current value is passed as the default, so an option missing from the tpdu leaves
        // the field unchanged.
        msg->sourceaddr_ton = (qap_addrton_t)qe_option_getint(qe, QAP_OPTION_SOURCEADDRTON, msg->sourceaddr_ton);
        msg->sourceaddr_npi = (qap_addrnpi_t)qe_option_getint(qe, QAP_OPTION_SOURCEADDRNPI, msg->sourceaddr_npi);
        msg->destaddr_ton = (qap_addrton_t)qe_option_getint(qe, QAP_OPTION_DESTADDRTON, msg->destaddr_ton);
        msg->destaddr_npi = (qap_addrnpi_t)qe_option_getint(qe, QAP_OPTION_DESTADDRNPI, msg->destaddr_npi);
        msg->charcode = qe_option_getint(qe, QAP_OPTION_CHARCODE, msg->charcode);
        msg->dlr = qe_option_getint(qe, QAP_OPTION_DLR, msg->dlr);
        // The entry was only a carrier for the fields. It may be freed here because the texts have
        // been appended to the message's own buffers.
        qe_free(qe);
    }
    for (int i = 0; i < pbuf_size(&map->values); i++) {
        auto *m = (const vrp_named_value_t *)pbuf_getat(&map->values, i);
        if (!m || m == tpdu)
            continue;
        // The two tables point into this message, which lets plain numbers and texts share one
        // loop each. Only members found in neither table reach the chain below, where the fields
        // have types of their own.
        struct {
            const char *name;
            int *dst;
        } numbers[] = {{"charcode", &msg->charcode}, {"dcs", &msg->dcs}, {"dlr", &msg->dlr}};
        struct {
            const char *name;
            vbuf_t *dst;
        } texts[] = {{"sourceaddr", &msg->sourceaddr}, {"destaddr", &msg->destaddr},
                     {"message", &msg->message}, {"udh", &msg->udh},
                     {"username", &msg->username}};
        bool done = false;
        for (auto &n : numbers)
            if (vrp_named_value_match_key(m, n.name))
                *n.dst = (int)number_of(m), done = true;
        for (auto &t : texts)
            if (vrp_named_value_match_key(m, t.name))
                value_text(m, t.dst), done = true;
        if (done)
            continue;
        if (vrp_named_value_match_key(m, "sourceaddr_ton"))
            msg->sourceaddr_ton = (qap_addrton_t)number_of(m);
        else if (vrp_named_value_match_key(m, "sourceaddr_npi"))
            msg->sourceaddr_npi = (qap_addrnpi_t)number_of(m);
        else if (vrp_named_value_match_key(m, "destaddr_ton"))
            msg->destaddr_ton = (qap_addrton_t)number_of(m);
        else if (vrp_named_value_match_key(m, "destaddr_npi"))
            msg->destaddr_npi = (qap_addrnpi_t)number_of(m);
        else if (vrp_named_value_match_key(m, "status"))
            msg->status = (qap_status_t)status_of(m);
        else if (int key = customer_key(m); key > 0) {
            // A customer's option, 900 to 999, is kept in the message's option header under its
            // number. Unlike plugin_vrp_store_qe_option, this accepts single values only; an array
            // is ignored.
            if (m->valuetype == VRP_TYPE_INT64)
                qap_option_addint64(&msg->oh, key, m->int64value);
            else if (m->valuetype == VRP_TYPE_STRING)
                qap_option_add2(&msg->oh, key, m->strvalue.ptr, (int)m->strvalue.len);
        }
    }
    // The list takes over the message.
    pbuf_append(messages, msg);
}

} // namespace

extern "C" {

void http_plugin_vrp_decode_messages(connectorchild_t *cc, const vrp_named_value_t *v,
                                     pbuf_t *messages)
{
    // Arrays are walked recursively, so nested ones are flattened into the same list. One message
    // that fails does not stop the others, whereas http_plugin_vrp_decode_qe ends at the first
    // failure.
    if (!v || !messages)
        return;
    if (v->valuetype == VRP_TYPE_ARRAY)
        for (int i = 0; i < pbuf_size(&v->values); i++)
            http_plugin_vrp_decode_messages(cc, (const vrp_named_value_t *)pbuf_getat(&v->values, i),
                                            messages);
    else if (v->valuetype == VRP_TYPE_MAP)
        decode_one_message(cc, v, messages);
}

void http_plugin_vrp_decode_dlrs(const vrp_named_value_t *v, pbuf_t *dlrs)
{
    // Appends one report for each map found, also for a map with no member known here, which
    // yields a report with its initial values.
    if (!v || !dlrs)
        return;
    if (v->valuetype == VRP_TYPE_ARRAY) {
        for (int i = 0; i < pbuf_size(&v->values); i++)
            http_plugin_vrp_decode_dlrs((const vrp_named_value_t *)pbuf_getat(&v->values, i), dlrs);
        return;
    }
    if (v->valuetype != VRP_TYPE_MAP)
        return;
    dlrinfo_t *dlr = dlrinfo_create();
    // Two pairs of names share a field: origid with receipt, and status with messagestate. If a
    // map has both names of a pair, the one that comes later in it wins.
    for (int i = 0; i < pbuf_size(&v->values); i++) {
        auto *m = (const vrp_named_value_t *)pbuf_getat(&v->values, i);
        if (!m)
            continue;
        if (vrp_named_value_match_key(m, "sourceaddr"))
            value_text(m, &dlr->sourceaddr);
        else if (vrp_named_value_match_key(m, "destaddr"))
            value_text(m, &dlr->destaddr);
        else if (vrp_named_value_match_key(m, "origid") || vrp_named_value_match_key(m, "receipt"))
            value_text(m, &dlr->keyword); // the id the report refers to
        else if (vrp_named_value_match_key(m, "status") || vrp_named_value_match_key(m, "messagestate"))
            dlr->status = status_of(m);
        else if (vrp_named_value_match_key(m, "submitts"))
            dlr->sdate = (time_t)number_of(m);
        else if (vrp_named_value_match_key(m, "donets"))
            dlr->ddate = (time_t)number_of(m);
    }
    pbuf_append(dlrs, dlr);
}

// ---- drivers ---------------------------------------------------------------

int dll_vrp_open(connector_t *connector, const char *name, const char *configstr)
{
    // Loads a driver into the connector's draft configuration and returns 1 when it can be used,
    // else 0. The server started here lives only for this call; the ones that do the work are
    // created for each instance by dll_vrp_init.
    static const char fn[] = "dll_vrp_open";
    connconf_t *d = connector_conf_draft(connector);
    if (!d || !name)
        return 0;
    // The setting is copied into a string so that the buffer can be released at once. Without a
    // setting the server name is empty.
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(connector_building_snapshot(), CONF_PERL_SERVER, &v);
    std::string server = v ? std::string(v->ptr, v->len) : std::string();
    vbuf_destroy(v);
    http_pluginconfig_t *config = http_pluginconfig_create();
    config->lang = HTTP_PLUGIN_LANG_VRP;
    config->filename = xstrdup(name);
    config->configstr = configstr ? xstrdup(configstr) : nullptr;
    config->vrp_server = xstrdup(server.c_str());
    // A plugin configuration left from before is freed before the pointer is overwritten. The new
    // one belongs to the draft from here on, also when the server below does not start.
    if (d->perlinfo)
        http_pluginconfig_free(d->perlinfo);
    d->perlinfo = config;
    vrp_client_t *client = vrp_client_create(server.c_str(), connector_name(connector), name);
    int ok = 0;
    if (client && vrp_start(client) == 0) {
        plugin_vrp_set_function_mask(config, client->function_mask);
        // An existing driver table is reused and only filled in. A new one is zeroed, so functions
        // beyond the loop's range read as absent.
        if (!d->protodriver)
            d->protodriver = (protodriver_t *)zorv_calloc(1, sizeof *d->protodriver);
        for (int n = 1; n <= 39 && n < DLL_FUNCNO_LAST; n++)
            d->protodriver->funcexists[n] = config->functions[n];
        // These two are set whatever the mask says, because they create and end the instance's
        // server. dll_vrp_init checks for itself whether the script has an init function.
        d->protodriver->init = dll_vrp_init;
        d->protodriver->func_free = dll_vrp_free;
        ok = 1;
    } else {
        xlog(XLOG_WARNING, "%s: driver %s of %s could not be started\n", fn, name,
             text_of(connector_name(connector)));
    }
    // this server is only asked for its mask; one whose greeting was
    // refused is ended too rather than left running
    if (client && client->pid > 0)
        send_exit(client);
    vrp_client_free(client);
    return ok;
}

// Gives the instance a client of its own, kept in driverinfo until dll_vrp_free. There is no
// explicit start here: the server starts with the first request, which may be the one below or a
// later dll_vrp_call.
int dll_vrp_init(connectorchild_t *cc)
{
    connector_t *c = cc ? cc->connector : nullptr;
    const connconf_t *d = c ? connector_conf(c) : nullptr;
    http_pluginconfig_t *config = d ? d->perlinfo : nullptr;
    if (!config)
        return -1;
    plugin_vrp_threadlocal_t *tl =
        threadlocal_create(text_of(config->vrp_server), text_of(connector_name(c)),
                           text_of(config->filename), connector_get_loglevels(c, nullptr));
    // Stored before the test, so after a failure driverinfo is null. dll_vrp_call and dll_vrp_free
    // both read that as "no server".
    cc->driverinfo = tl;
    if (!tl)
        return -1;
    // The script's init function is called only when the mask taken in dll_vrp_open has it. Its
    // result is not looked at, and the instance counts as ready either way.
    if (config->functions[DLL_FUNCNO_DRIVER_INIT]) {
        vrp_data_t *req = vrp_data_create(VRP_CMD_CALL_DRIVER_INIT);
        if (config->configstr)
            vbuf_append(&req->plugin_arg, config->configstr);
        req->dbprofile = dbprofile_map(d->dbprofile_name);
        add_connector(req, cc);
        vrp_cmd(tl->client, req, nullptr);
        vrp_data_free(req);
    }
    return 0;
}

// Clearing driverinfo after the free makes a second call do nothing and makes a later dll_vrp_call
// return 2 instead of using a freed client.
int dll_vrp_free(connectorchild_t *cc)
{
    auto *tl = cc ? (plugin_vrp_threadlocal_t *)cc->driverinfo : nullptr;
    if (!tl)
        return 0;
    send_exit(tl->client);
    threadlocal_free(tl);
    cc->driverinfo = nullptr;
    return 0;
}

} // extern "C"

namespace {

// "message" of a driver call: the message being sent or just received
vrp_named_value_t *message_map(const message_t *m)
{
    // Numbers are sent even when they are 0, while empty texts are left out, so a server must take
    // a missing text as empty. The caller takes over the map.
    vrp_named_value_t *map = vrp_named_value_create_map("message", -1);
    pbuf_t *l = &map->values;
    auto num = [&](const char *k, int64_t v) { pbuf_append(l, vrp_named_value_create_int(k, v)); };
    auto txt = [&](const char *k, const vbuf_t &v) {
        if (v.len > 0)
            pbuf_append(l, vrp_named_value_create_string(k, v.ptr, (int)v.len));
    };
    if (m->id && *m->id)
        pbuf_append(l, vrp_named_value_create_string("id", m->id, -1));
    num("charcode", m->charcode);
    num("dcs", m->dcs);
    num("dlr", m->dlr);
    num("status", m->status);
    // A negative type or numbering plan is treated as not set and omitted; 0 is a real value and
    // is sent.
    const struct {
        const char *name;
        int value;
    } tonnpi[] = {{"sourceaddr_ton", (int)m->sourceaddr_ton},
                  {"sourceaddr_npi", (int)m->sourceaddr_npi},
                  {"destaddr_ton", (int)m->destaddr_ton},
                  {"destaddr_npi", (int)m->destaddr_npi}};
    for (const auto &t : tonnpi)
        if (t.value >= 0)
            num(t.name, t.value);
    txt("sourceaddr", m->sourceaddr);
    txt("destaddr", m->destaddr);
    txt("message", m->message);
    txt("keyword", m->keyword);
    txt("udh", m->udh);
    pbuf_compress(l);
    return map;
}

// "args" of a driver call
void add_driver_args(plugin_vrp_threadlocal_t *tl, vrp_data_t *d, const dll_encoder_arg_t *arg)
{
    // The driver's error goes out under the name "retcode" but is read back as "error" in
    // apply_driver_args, so a server that merely returns its arguments does not set it.
    vrp_append_int(&d->args, "first", -1, arg->first);
    vrp_append_int(&d->args, "flags", -1, arg->flags);
    vrp_append_int(&d->args, "smscop", -1, arg->smscop);
    vrp_append_int(&d->args, "retcode", -1, arg->error);
    if (arg->vbuf && arg->vbuf->len > 0)
        vrp_append_string(&d->args, "data", -1, arg->vbuf->ptr, (int)arg->vbuf->len);
    if (arg->message)
        vrp_append_list(&d->args, message_map(arg->message));
    // every connector, at most once a wall-clock second
    time_t now = time(nullptr);
    // Uses the same stamp as the hook calls, but here the connectors travel inside the arguments,
    // as one map, and not in the request's own connectors list.
    if (now != tl->connectors_sent_at) {
        tl->connectors_sent_at = now;
        pbuf_t *list = nullptr;
        plugin_foreach_connector(nullptr, add_connector_entry, &list);
        vrp_named_value_t *m = vrp_named_value_create_map("connectors", -1);
        // The entries are moved, not copied, into the map. Their slots in the temporary list are
        // set to null before it is freed, which leaves each entry with a single owner. The list
        // stays null when no connector was visited, and the map is then sent empty.
        for (int i = 0; list && i < pbuf_size(list); i++) {
            pbuf_append(&m->values, pbuf_getat(list, i));
            list->ptr[i] = nullptr;
        }
        pbuf_free(list);
        vrp_append_list(&d->args, m);
    }
    if (d->args)
        pbuf_compress(d->args);
}

// a text member into a buffer made when absent
void set_buffer(vbuf_t **dst, const vrp_named_value_t *v)
{
    // Lets a reply fill a buffer the caller did not provide. An existing buffer is reused and its
    // old text replaced.
    if (!*dst)
        *dst = vbuf_create(0, 64);
    value_text(v, *dst);
}

void set_string(char **dst, const vrp_named_value_t *v)
{
    // The old string is freed whatever the new value is. A number is stored as its decimal text,
    // so 42 becomes "42", and a value of any other type leaves the pointer null.
    zorv_free(*dst);
    *dst = nullptr;
    if (v->valuetype == VRP_TYPE_STRING)
        *dst = xstrndup(v->strvalue.ptr, (int)v->strvalue.len);
    else if (v->valuetype == VRP_TYPE_INT64)
        *dst = xstrdup(std::to_string(v->int64value).c_str());
}

// a number member: an integer, or a text's leading decimal number; else 0
int64_t int_value(const vrp_named_value_t *v)
{
    // A text is read up to its first character that is not part of the number: "12ab" gives 12 and
    // "abc" gives 0.
    if (!v)
        return 0;
    if (v->valuetype == VRP_TYPE_INT64)
        return v->int64value;
    if (v->valuetype == VRP_TYPE_STRING) {
        std::string s(v->strvalue.ptr ? v->strvalue.ptr : "", v->strvalue.len);
        return strtoll(s.c_str(), nullptr, 10);
    }
    return 0;
}

// the reply's "args" applied to the driver's argument
void apply_driver_args(connectorchild_t *cc, dll_encoder_arg_t *arg, const pbuf_t *args)
{
    // Goes through the reply's members in order and ignores names it does not know. A name that
    // occurs twice is applied twice, so for plain fields the later value stands.
    for (int i = 0; i < pbuf_size(args); i++) {
        auto *v = (const vrp_named_value_t *)pbuf_getat(args, i);
        if (!v || v->key.len == 0)
            continue;
        auto is = [&](const char *name) { return vrp_named_value_match_key(v, name) != 0; };
        auto number = [&] { return (int)int_value(v); };
        // These two only describe the call to the server. If it returns them with the rest of its
        // arguments, they change nothing here.
        if (is("first") || is("message"))
            continue;
        // This member, like protocol, headers and urldata, has a place only in a call that carries
        // HTTP data, and is otherwise ignored.
        if (is("contenttype")) {
            if (arg->httpdata)
                arg->httpdata->contenttype = number();
        } else if (is("protocol")) {
            if (arg->httpdata)
                arg->httpdata->protocol = number();
        } else if (is("error")) {
            arg->error = number();
        } else if (is("flags")) {
            arg->flags = number();
        } else if (is("forceclose")) {
            arg->forceclose = number();
        } else if (is("timeout")) {
            arg->timeout = number();
        } else if (is("smscop")) {
            arg->smscop = number();
        } else if (is("data")) {
            set_buffer(&arg->vbuf, v);
        } else if (is("errortext")) {
            set_buffer(&arg->errortext, v);
        } else if (is("headers")) {
            if (arg->httpdata)
                set_buffer(&arg->httpdata->headers, v);
        } else if (is("urldata")) {
            if (arg->httpdata)
                set_buffer(&arg->httpdata->urldata, v);
        } else if (is("receipt")) {
            // The loop takes off any run of line ends, so "A17" followed by CR LF is cut from
            // length 5 to 3 and then terminated at its new end.
            set_buffer(&arg->receipt, v);
            // a line a script printed: its end is no part of the id
            while (arg->receipt->len > 0 && (arg->receipt->ptr[arg->receipt->len - 1] == '\r' ||
                                             arg->receipt->ptr[arg->receipt->len - 1] == '\n'))
                arg->receipt->len--;
            if (arg->receipt->ptr)
                arg->receipt->ptr[arg->receipt->len] = '\0';
        } else if (is("username")) {
            set_string(&arg->username, v);
        } else if (is("password")) {
            set_string(&arg->password, v);
        } else if (is("messages")) {
            // The decoded messages are added to a list the caller supplied; a call made without
            // one discards them.
            if (arg->messages)
                http_plugin_vrp_decode_messages(cc, v, arg->messages);
        } else if (is("dlrs")) {
            if (arg->vrp_dlrs)
                http_plugin_vrp_decode_dlrs(v, arg->vrp_dlrs);
        }
    }
}

} // namespace

extern "C" {

int dll_vrp_call(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg)
{
    static const char fn[] = "dll_vrp_call";
    auto *tl = cc ? (plugin_vrp_threadlocal_t *)cc->driverinfo : nullptr;
    // The return value has three sources: 2 when the instance has no server, -1 when no reply
    // came, and otherwise the server's own result. A server that itself returns 2 or -1 cannot be
    // told apart from the other two cases.
    if (!tl)
        return 2;
    vrp_data_t *d = vrp_data_create(VRP_CMD_CALL_DLL_FUNC);
    vbuf_append(&d->function_name, plugin_function_name(funcno));
    add_connector(d, cc);
    if (arg)
        add_driver_args(tl, d, arg);
    xlog(XLOG_DEBUG2, "%s: calling %s\n", fn, d->function_name.ptr);
    vrp_data_t *reply = nullptr;
    // The return code is not used, because a null reply already tells that the exchange failed.
    vrp_cmd(tl->client, d, &reply);
    vrp_data_free(d);
    if (!reply) {
        xlog(XLOG_DEBUG2, "%s: no reply to %s\n", fn, plugin_function_name(funcno));
        return -1;
    }
    // The arguments are applied whatever the result is, so a script that reports a failure can
    // still set the error text or the timeout.
    if (arg && reply->args)
        apply_driver_args(cc, arg, reply->args);
    int result = reply->result;
    vrp_data_free(reply);
    xlog(XLOG_DEBUG2, "%s: %s returned %d\n", fn, plugin_function_name(funcno), result);
    return result;
}

} // extern "C"

// ---- URL handlers ----------------------------------------------------------

namespace {

// A pool resource of a URL handler: a client on the handler's file, named
// after the connector and the prefix; the server starts with its first
// request.
void *urlhandler_client_create(void *arg)
{
    // Slashes in the prefix become dashes in the client's name: connector "web" with prefix
    // "/sms/in" gives "web--sms-in". The connector name and log level come from the handler, so
    // both must be set before the pool is created.
    auto *h = (http_pluginconfig_t *)arg;
    std::string prefix(vbuf_notnull(&h->prefix));
    for (char &ch : prefix)
        if (ch == '/')
            ch = '-';
    std::string name = std::string(text_of(h->connector_name)) + "-" + prefix;
    vrp_client_t *client = vrp_client_create(text_of(h->vrp_server), name.c_str(),
                                             text_of(h->filename));
    if (!client)
        return nullptr;
    client->loglevel = h->loglevel;
    vrp_client_set_walk(client, LOG_WALK_URLHANDLER_POOLS);
    return client;
}

void urlhandler_client_destroy(void *resource)
{
    // A pooled client that never had a request has no process, so the exit command is sent only
    // when there is a pid.
    auto *client = (vrp_client_t *)resource;
    if (!client)
        return;
    if (client->pid > 0)
        send_exit(client);
    vrp_client_free(client);
}

// the handler's reply "args" of the first call: the user, the status, the
// entries and the reports; 11 when an entry cannot be made
int apply_urlhandler_args(connectorchild_t *cc, struct http_request_t *req,
                          dll_encoder_arg_t *arg, const pbuf_t *args)
{
    // The loop goes on after a failed entry, so the user, the status and the reports are still
    // read. The 11 is kept until the end and makes the caller refuse the request.
    int rc = 0;
    for (int i = 0; i < pbuf_size(args); i++) {
        auto *v = (const vrp_named_value_t *)pbuf_getat(args, i);
        if (!v || v->key.len == 0)
            continue;
        if (vrp_named_value_match_key(v, "username"))
            set_string(&arg->username, v);
        else if (vrp_named_value_match_key(v, "password"))
            set_string(&arg->password, v);
        else if (vrp_named_value_match_key(v, "status"))
            req->status = status_of(v);
        else if (vrp_named_value_match_key(v, "messages")) {
            if (http_plugin_vrp_decode_qe(cc, v, arg->qes) != 0)
                rc = 11;
        } else if (vrp_named_value_match_key(v, "dlrs"))
            http_plugin_vrp_decode_dlrs(v, arg->vrp_dlrs);
    }
    return rc;
}

// the reply to a call after a received entry: the response text and type
void apply_after_receive(struct http_request_t *req, const pbuf_t *args)
{
    for (int i = 0; i < pbuf_size(args); i++) {
        auto *v = (const vrp_named_value_t *)pbuf_getat(args, i);
        if (!v)
            continue;
        // Each reply replaces the whole response text. When a request brings several entries, the
        // text sent is that of the last reply with a "data" member; a value that is not a string
        // empties it.
        if (vrp_named_value_match_key(v, "data")) {
            vbuf_init(&req->statustext);
            if (v->valuetype == VRP_TYPE_STRING)
                vbuf_append2(&req->statustext, v->strvalue.ptr, (int)v->strvalue.len);
        } else if (vrp_named_value_match_key(v, "content-type")) {
            // A number, or a text that starts with one, selects the type. A value that is a map or
            // an array selects type 1.
            req->response_contenttype =
                (http_contenttype_t)(v->valuetype == VRP_TYPE_INT64 || v->valuetype == VRP_TYPE_STRING
                                         ? int_value(v)
                                         : 1);
        }
    }
}

} // namespace

extern "C" {

void http_plugin_vrp_pool_name(const http_pluginconfig_t *handler, char *buf, size_t size)
{
    // The handler's address makes the name, so two handlers that exist at the same time get
    // different pools. Code that refers to such a pool should get its name from here.
    snprintf(buf, size, "urlhandler-%p", (const void *)handler);
}

int http_plugin_call_vrp(struct http_request_t *req, http_pluginconfig_t *h)
{
    static const char fn[] = "http_plugin_call_vrp";
    connectorchild_t *cc = req ? req->cc : nullptr;
    // A return of 0 means the request was not handled here; 1 means it was, with the answer in
    // req, including the cases where it was refused.
    if (!cc || !cc->connector || !h)
        return 0;
    // the pool is made once, by the first request of any instance
    mutex_lock(h->lock);
    // Tested under the handler's lock, so two first requests arriving together make one pool. The
    // connector name, the log level and the pool size are fixed at this moment; the size is the
    // number of instances, but at least 1.
    if (!h->vrp_pool) {
        zorv_free(h->connector_name);
        h->connector_name = xstrdup(text_of(connector_name(cc->connector)));
        h->loglevel = connector_get_loglevels(cc->connector, nullptr);
        int instances = connector_get_instances(cc->connector);
        char name[64];
        http_plugin_vrp_pool_name(h, name, sizeof name);
        h->vrp_pool = pool_create(name, instances > 0 ? instances : 1, urlhandler_client_create, h,
                                  urlhandler_client_destroy);
    }
    // The pointer is taken under the lock, but the client is fetched after it is released, so a
    // request waiting for a client does not hold up the others at the lock.
    pool_t *pool = h->vrp_pool;
    mutex_unlock(h->lock);
    auto *client = (vrp_client_t *)pool_fetch(pool);
    if (!client) {
        xlog(XLOG_INFO, "%s: %s no server for %s\n", fn, text_of(connector_name(cc->connector)), text_of(h->filename));
        return 0;
    }
    // the answer a handler's replies leave unchanged, as for a library
    // handler
    req->status = HTTP_STATUS_200_OK;
    req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    vbuf_init(&req->statustext);
    // This request is used again for the calls after each received entry. Function name and
    // connector stay as they are, and only its arguments are rebuilt.
    vrp_data_t *d = vrp_data_create(VRP_CMD_CALL_URL_HANDLER);
    vbuf_append(&d->function_name, text_of(h->funcname));
    add_connector(d, cc);
    vrp_append_int(&d->args, "operation", -1, HTTP_OPERATION_HANDLE_DATA);
    int len = 0, type = 0;
    const char *body = http_request_get_data(req, &len, &type);
    if (body && len > 0)
        vrp_append_string(&d->args, "data", -1, body, len);
    vrp_data_t *reply = nullptr;
    vrp_cmd(client, d, &reply);
    // Collects what the reply brings, namely the credentials, the entries and the reports, until
    // it is known whether the user may deliver them.
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    int rc = reply && reply->args ? apply_urlhandler_args(cc, req, arg, reply->args) : 0;
    vrp_data_free(reply);
    // The user can be checked only after the handler's first reply, since it is the handler that
    // finds the name and password in the request. Nothing has been delivered up to this point.
    if (rc == 0)
        rc = http_authorize(cc, req, arg->username, arg->password, nullptr, nullptr, nullptr);
    int n = pbuf_size(arg->qes);
    if (rc == 0) {
        // Each entry leaves the list before it is passed on. Its slot is set to null, so the list
        // no longer refers to an entry that has been freed or handed over; the size stays the
        // same, which keeps n valid.
        for (int i = 0; i < n; i++) {
            QE *qe = (QE *)pbuf_getat(arg->qes, i);
            arg->qes->ptr[i] = nullptr;
            if (!qe)
                continue;
            // A plugin that refuses an entry has it freed here. The handler gets no second call
            // for that entry, and the loop goes on with the next one.
            int prc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr);
            if (prc != 0) {
                qe_free(qe);
                rc = prc;
                continue;
            }
            // Zeroed so that an empty first character afterwards means that no id was given.
            qeid_t id;
            memset(&id, 0, sizeof id);
            rc = connector_handle_received(cc, qe, &id);
            // the handler hears how its entry was taken
            pbuf_free(d->args);
            // The pointer must be reset after the free, so that the append below starts a new
            // list. Each such call then carries only its own operation and message.
            d->args = nullptr;
            vrp_append_int(&d->args, "operation", -1, HTTP_OPERATION_AFTER_RECEIVE);
            vrp_named_value_t *m = vrp_named_value_create_map("message", -1);
            pbuf_append(&m->values, vrp_named_value_create_int("status", rc));
            // The id is sent only for an entry that was accepted and got one; a refused entry is
            // reported by its status alone.
            if (rc == 0 && id.s[0])
                pbuf_append(&m->values, vrp_named_value_create_string("id", id.s, -1));
            vrp_append_list(&d->args, m);
            vrp_cmd(client, d, &reply);
            if (reply && reply->args)
                apply_after_receive(req, reply->args);
            vrp_data_free(reply);
            reply = nullptr;
        }
        // By now every entry has been taken out of the argument, so what is left for this call is
        // the rest of it, such as the delivery reports.
        dll_handle_incoming(cc, arg);
    } else {
        // The request was refused before any delivery, so the decoded entries are still owned
        // here. They are freed and their slots cleared before the argument itself goes.
        for (int i = 0; i < n; i++) {
            qe_free((QE *)pbuf_getat(arg->qes, i));
            arg->qes->ptr[i] = nullptr;
        }
    }
    // Replaces the status set at the start, or by the handler, when the result is 11, the code
    // http_plugin_vrp_decode_qe gives for an entry that cannot be made.
    if (rc == 11)
        req->status = 400;
    xlog(XLOG_DEBUG2, "%s: %s %d entries, result %d\n", fn, text_of(connector_name(cc->connector)), n, rc);
    dll_encoder_arg_free(arg);
    vrp_data_free(d);
    // The client is kept until the last call has been made, so the calls after each entry reach
    // the same server process that decoded the request. Every path after the fetch must come
    // through here, or the pool loses a client.
    pool_release(pool, client);
    return 1;
}

} // extern "C"

