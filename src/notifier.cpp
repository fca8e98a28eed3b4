/*
 * Parses NOTIFY configuration values into notifiers and sends a message through a chosen connector
 * when an instance changes state, a queue outgrows a limit or flooding is seen. The parser sorts
 * notifiers by type into one notifiers_t, which the event functions later read from the
 * connector's configuration block. Each event function pins that block, builds its text, lets
 * report apply the rate limit of every matching notifier, and unpins last, because the list
 * belongs to the block. Sending runs on the thread that raised the event, so a thread-local flag
 * keeps that send from raising further notifications.
 */
#include "notifier.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "connector.h"
#include "connectorin.h"
#include "connectorqueue.h"
#include "log.h"
#include "memory.h"
#include "queue.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// Fields in the order the text holds them: type, limit (QUEUESIZE only), interval, connector,
// destination, then options. In "QUEUESIZE>100:5m:ops:123" the limit is 100 and the interval 300
// seconds, and the text ends in STATE_DESTADDR, one of the two states in which it may end.
typedef enum notifier_parse_state_t {
    STATE_TYPE = 0,
    STATE_TYPE_VALUE = 1,
    STATE_INTERVAL = 2,
    STATE_INTERVAL_WAIT_FOR_SEPARATOR = 3,
    STATE_CONNECTOR = 4,
    STATE_DESTADDR = 5,
    STATE_OPTION_NAME = 6,
    STATE_OPTION_VALUE = 7,
} notifier_parse_state_t;

void wall_clock(struct timeval *now)
{
    gettimeofday(now, nullptr);
}

// Atomic because notifier_set_clock may swap it while other threads are in report. It never holds
// NULL, so report calls it unchecked.
std::atomic<notifier_clock_t> clock_fn{wall_clock};

// Set while this thread hands a notification over: the enqueue reports the
// growing queue, and a notifier sending through its own connector would
// otherwise notify about its own notification, without end.
thread_local bool handing_over = false;

// The result goes into "%s" and std::string, neither of which may be given a NULL pointer.
const char *instance_name(const connectorchild_t *cc)
{
    return cc->nameno ? cc->nameno : "(<unknown>,-1)";
}

// Gives notifier_destroy the void pointer signature that pbuf_create takes for freeing list
// elements.
void free_notifier(void *n)
{
    notifier_destroy((notifier_t *)n);
}

// Appends one decimal digit to a count, staying at INT_MAX rather than
// overflowing.
void add_digit(int *value, char c)
{
    // The test comes before the multiplication, so nothing overflows: with 214748364 so far, a 7
    // still gives 2147483647, while an 8 gives INT_MAX by the cap.
    int d = c - '0';
    *value = *value > (INT_MAX - d) / 10 ? INT_MAX : *value * 10 + d;
}

// The value as it may be logged: the values of secret options masked.
std::string shown(const char *text)
{
    std::string s(text);
    // options follow the fourth ':' (no field before them holds one)
    size_t pos = 0;
    // Skips type, interval, connector and destination. With fewer than four colons pos ends as
    // npos and the text is returned as it came.
    for (int i = 0; i < 4 && pos != std::string::npos; i++) {
        pos = s.find(':', pos);
        if (pos != std::string::npos)
            pos++;
    }
    while (pos != std::string::npos && pos < s.size()) {
        size_t end = s.find(',', pos);
        size_t eq = s.find('=', pos);
        // The '=' must come before the next comma, otherwise it belongs to a later option: in
        // "a,b=c" the item "a" is passed over.
        if (eq != std::string::npos && (end == std::string::npos || eq < end) &&
            qap_is_secret_key(qap_getkey(s.substr(pos, eq - pos).c_str()))) {
            size_t vend = end == std::string::npos ? s.size() : end;
            std::string masked = zorv_mask_secret(s.substr(eq + 1, vend - eq - 1).c_str());
            s.replace(eq + 1, vend - eq - 1, masked);
            end = eq + 1 + masked.size();
            // The mask may differ in length from the value, so the old comma position no longer
            // holds and is searched again behind the mask.
            end = s.find(',', end);
        }
        pos = end == std::string::npos ? end : end + 1;
    }
    return s;
}

// Lets each error branch free the half-built notifier and return in one statement.
notifier_t *parse_failed(notifier_t *n)
{
    notifier_destroy(n);
    return nullptr;
}

// One NOTIFY value, read one character at a time; *type receives its type.
notifier_t *notifier_create_from_str(const char *text, int *type)
{
    const char *f = "notifier_create_from_str";
    // Error lines that quote the whole value use this masked copy, never text itself.
    std::string show = shown(text);
    xlog(XLOG_DEBUG2, "%s: parse `%s'\n", f, show.c_str());
    notifier_t *n = notifier_create();
    notifier_parse_state_t state = STATE_TYPE;
    std::string field;
    int digits = 0, factor = 1, key = 0;
    size_t len = strlen(text);
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        switch (state) {
        case STATE_TYPE:
            // Letters collect until a separator decides. The names are case-sensitive, and each
            // accepts just its own separator, so "QUEUESIZE:60" is refused for lacking its '>'.
            if (isalpha((unsigned char)c)) {
                field += c;
            } else if (c == ':' && (field == "STATECHANGE" || field == "FLOOD")) {
                *type = field == "FLOOD" ? NOTIFIER_FLOOD : NOTIFIER_STATE_CHANGE;
                state = STATE_INTERVAL;
            } else if (c == '>' && field == "QUEUESIZE") {
                *type = NOTIFIER_QUEUE_SIZE_OVER;
                state = STATE_TYPE_VALUE;
            } else {
                xlog(XLOG_ERROR, "%s: unknown notifier type `%.*s'\n", f, (int)field.size(),
                     field.c_str());
                return parse_failed(n);
            }
            break;
        case STATE_TYPE_VALUE:
            // No digits at all leaves the limit at 0, so such a notifier fires for any queue size
            // above zero.
            if (isdigit((unsigned char)c)) {
                add_digit(&n->value, c);
            } else if (c == ':') {
                state = STATE_INTERVAL;
            } else {
                xlog(XLOG_ERROR, "%s: invalid separator `%c' after interval in `%s'\n", f, c,
                     show.c_str());
                return parse_failed(n);
            }
            break;
        case STATE_INTERVAL:
            if (isdigit((unsigned char)c)) {
                add_digit(&digits, c);
                break;
            }
            // A unit ends the number, and only ':' may follow it: "5m:" gives 5 * 60 = 300
            // seconds, "5ms" is refused.
            if (c == 'm' || c == 's') {
                factor = c == 'm' ? 60 : 1;
                state = STATE_INTERVAL_WAIT_FOR_SEPARATOR;
                break;
            }
            if (c != ':') {
                xlog(XLOG_ERROR, "%s: unknown time unit %c in `%s'\n", f, c, show.c_str());
                return parse_failed(n);
            }
            [[fallthrough]]; // ':' right after the digits: seconds
        case STATE_INTERVAL_WAIT_FOR_SEPARATOR:
            if (c != ':') {
                xlog(XLOG_ERROR, "%s: invalid separator `%c' after interval in `%s'\n", f, c,
                     show.c_str());
                return parse_failed(n);
            }
            // Dividing first avoids the overflow: with minutes, 35791394 is the largest count
            // still multiplied, and anything above it becomes INT_MAX.
            n->interval = digits > INT_MAX / factor ? INT_MAX : digits * factor;
            state = STATE_CONNECTOR;
            // field still holds the type name here; without this the connector's name would start
            // with it.
            field.clear();
            break;
        case STATE_CONNECTOR:
        case STATE_DESTADDR:
            // Everything except ':' is taken as it stands, so neither a connector name nor a
            // destination can contain a colon.
            if (c != ':') {
                field += c;
            } else if (state == STATE_CONNECTOR) {
                n->connector = xstrdup(field.c_str());
                state = STATE_DESTADDR;
                field.clear();
            } else {
                n->destaddr = xstrdup(field.c_str());
                state = STATE_OPTION_NAME;
                field.clear();
            }
            break;
        case STATE_OPTION_NAME:
            if (isalnum((unsigned char)c) || c == '_') {
                field += c;
            } else if (c == '=') {
                // The name must be a known key and not a system one. The key is kept until the
                // value is complete, as the option is added only then.
                qap_kwh_t *kwh = qap_getkwh(field.c_str());
                if (!kwh || qap_issystemkwh(kwh)) {
                    xlog(XLOG_ERROR, "%s: invalid option name `%s'\n", f, field.c_str());
                    return parse_failed(n);
                }
                key = kwh->key;
                state = STATE_OPTION_VALUE;
                field.clear();
            } else {
                xlog(XLOG_ERROR, "%s: invalid character `%c' in option name in `%s'\n", f, c,
                     show.c_str());
                return parse_failed(n);
            }
            break;
        case STATE_OPTION_VALUE:
            if (c != ',') {
                field += c;
            } else {
                qap_option_add2(&n->oh, key, field.data(), (int)field.size());
                state = STATE_OPTION_NAME;
                field.clear();
            }
            break;
        }
    }
    // an unfinished destination address or option value is taken as it is
    if (state == STATE_DESTADDR) {
        n->destaddr = xstrdup(field.c_str());
    } else if (state == STATE_OPTION_VALUE) {
        // The last option has no comma behind it, so it is added here instead of in the loop.
        qap_option_add2(&n->oh, key, field.data(), (int)field.size());
    } else {
        // Reached when the text stops before the destination, and also after a trailing ':' or ','
        // that promises an option without giving one.
        xlog(XLOG_ERROR, "%s: notifier config `%s' missing one or more fields\n", f,
             show.c_str());
        return parse_failed(n);
    }
    xlog(XLOG_DEBUG2,
         "%s: notifier at %p has type %d (value %d) and interval %d, notify via `%s' to `%s'\n",
         f, (void *)n, *type, n->value, n->interval, n->connector, n->destaddr);
    return n;
}

// Hands the notification to the sending connector; qe passes in every case.
void notifier_notify(connectorchild_t *cc, const notifier_t *n, QE *qe)
{
    // The name is looked up for each notification, so a notifier may name a connector that does
    // not exist yet; until it does, its notifications are dropped.
    connector_t *target = connector_getbyname(n->connector);
    if (!target) {
        qe_free(qe);
        return;
    }
    qe_option_add(qe, QAP_OPTION_ROUTE, n->connector);
    qe_option_add(qe, QAP_OPTION_DESTADDR, n->destaddr);
    for (int i = 0; i < n->oh.noptions; i++) {
        const qap_option_t *o = n->oh.options[i];
        // The QE gets copies, because the notifier's own options are needed again for its next
        // notification.
        if (o && !qap_option_isdeleted(o))
            qe_option_add0(qe, qap_option_dup(o));
    }
    handing_over = true;
    connector_routeto(cc, qe, 0, target, nullptr);
    handing_over = false;
}

struct Report {
    connectorchild_t *cc;
    const pbuf_t *list;
    int queuesize; // -1: not a queue-size report
};

// One report of an event: every notifier of the event's type in order; the
// check and renewal of not_before under the notifier's lock, so at most one
// notification per notifier and interval, the sending outside it.
void report(const Report &r, const std::string &text)
{
    // One clock reading serves the whole list, so all notifiers are judged against the same
    // moment.
    struct timeval now;
    clock_fn.load()(&now);
    for (int i = 0; i < pbuf_size(r.list); i++) {
        notifier_t *n = (notifier_t *)pbuf_getat(r.list, i);
        if (!n)
            continue;
        mutex_lock(n->lock);
        // Both comparisons are strict: a limit of 100 fires from size 101, and a notifier that
        // fired at second 1000 with interval 60 stays silent up to and including the same
        // microsecond of second 1060. A new notifier has a zero not_before and fires at its first
        // event.
        bool fire = timercmp(&n->not_before, &now, <) && (r.queuesize < 0 || n->value < r.queuesize);
        if (fire) {
            n->not_before = now;
            n->not_before.tv_sec += n->interval;
        }
        mutex_unlock(n->lock);
        if (!fire)
            continue;
        // The interval has already begun, so an event whose QE cannot be created still counts as
        // the notifier's one for this interval.
        QE *qe = connector_createqe(r.cc);
        if (!qe)
            continue;
        qe_option_add2(qe, QAP_OPTION_MESSAGE, text.data(), (int)text.size());
        notifier_notify(r.cc, n, qe);
    }
}

// The connector's notifiers of type, read from its block under the pin;
// NULL when it has none (the pin is then released).
const pbuf_t *notifiers_of(connectorchild_t *cc, int type, connector_pin_t *pin)
{
    if (handing_over || !cc || !cc->connector)
        return nullptr;
    const connconf_t *conf = connector_pin(cc->connector, pin);
    const pbuf_t *list = conf && conf->notifiers ? conf->notifiers->lists[type] : nullptr;
    if (pbuf_size(list) <= 0) {
        // The pin is dropped here, so a caller unpins only when it received a list.
        connector_unpin(pin);
        return nullptr;
    }
    return list;
}

} // namespace

extern "C" {

notifier_t *notifier_create(void)
{
    // Zeroed memory gives limit 0, interval 0 and a not_before in the past, the state the parser
    // and report start from.
    notifier_t *n = (notifier_t *)zorv_calloc(1, sizeof *n);
    n->lock = mutex_create2("notifier_create");
    qap_oh_init(&n->oh, 4);
    return n;
}

void notifier_destroy(notifier_t *n)
{
    if (!n)
        return;
    mutex_destroy(n->lock);
    zorv_free(n->connector);
    zorv_free(n->destaddr);
    qap_oh_destroy(&n->oh);
    zorv_free(n);
}

notifiers_t *notifier_create_from_list(const pbuf_t *values)
{
    int count = pbuf_size(values);
    // NULL comes back both for an empty list and for a value that does not parse; a caller that
    // must tell them apart checks the count itself.
    if (count <= 0)
        return nullptr;
    xlog(XLOG_DEBUG2, "%s: creating %d notifier%s\n", "notifier_create_from_list", count,
         count == 1 ? "" : "s");
    notifiers_t *all = (notifiers_t *)zorv_calloc(1, sizeof *all);
    for (int i = 0; i < count; i++) {
        const vbuf_t *v = (const vbuf_t *)pbuf_getat(values, i);
        int type = -1;
        // A missing entry is parsed as empty text and fails like any bad value. On success type
        // has been set, since the parser cannot leave STATE_TYPE without setting it, so -1 never
        // reaches the index below.
        notifier_t *n = notifier_create_from_str(v ? vbuf_notnull(v) : "", &type);
        if (!n) {
            // One bad value discards the notifiers already built, so a configuration is taken
            // whole or not at all.
            notifier_free(all);
            return nullptr;
        }
        // Lists are created on first use, and appending keeps the configured order, which is the
        // order report follows.
        if (!all->lists[type])
            all->lists[type] = pbuf_create(2, 4, free_notifier);
        pbuf_append(all->lists[type], n);
    }
    return all;
}

void notifier_free(notifiers_t *all)
{
    if (!all)
        return;
    for (pbuf_t *list : all->lists)
        pbuf_free(list);
    zorv_free(all);
}

void notifier_set_clock(notifier_clock_t clock)
{
    // NULL brings the wall clock back.
    clock_fn.store(clock ? clock : wall_clock);
}

void notify_state_change(connectorchild_t *cc, int state)
{
    connector_pin_t pin = {};
    const pbuf_t *list = notifiers_of(cc, NOTIFIER_STATE_CHANGE, &pin);
    if (!list)
        return;
    xlog_cb(cc_logcb, cc, nullptr, XLOG_DEBUG, "%s: %s new state 0x%02x, checking %d notifiers\n",
            "notify_state_change", instance_name(cc), state, pbuf_size(list));
    std::string text = std::string("Connector instance ") + instance_name(cc) +
                       " has new state " + connector_getstatestr(state) + ".\n";
    // The -1 switches off the limit test, which has no meaning for a state change.
    report({cc, list, -1}, text);
    connector_unpin(&pin);
}

void notify_queue_size(connectorchild_t *cc)
{
    connector_pin_t pin = {};
    const pbuf_t *list = notifiers_of(cc, NOTIFIER_QUEUE_SIZE_OVER, &pin);
    if (!list)
        return;
    xlog_cb(cc_logcb, cc, nullptr, XLOG_DEBUG, "%s: %s queue size changed, checking %d notifiers\n",
            "notify_queue_size", instance_name(cc), pbuf_size(list));
    // the message about to be inserted counts
    int size = connector_queuesize(cc->connector, xgetsecs2("notify_queue_size"), 1);
    // With 100 messages queued the size becomes 101, enough for a limit of 100; at INT_MAX the
    // increment is left out to avoid overflow.
    size = size < INT_MAX ? size + 1 : size;
    std::string text = std::string("Connector ") + cc->connector->name + " has queue size " +
                       std::to_string(size) + ".\n";
    report({cc, list, size}, text);
    connector_unpin(&pin);
}

void notify_flood(connectorchild_t *cc, const char *destination)
{
    connector_pin_t pin = {};
    const pbuf_t *list = notifiers_of(cc, NOTIFIER_FLOOD, &pin);
    if (!list)
        return;
    std::string user;
    // The name is copied under the lock, so that it cannot change while being read and the lock is
    // not held during sending.
    if (cc->userlock)
        mutex_lock(cc->userlock);
    if (cc->username)
        user = cc->username;
    if (cc->userlock)
        mutex_unlock(cc->userlock);
    const char *dest = destination ? destination : "";
    xlog_cb(cc_logcb, cc, nullptr, XLOG_DEBUG, "%s: %s flooding by `%s' to `%s'\n",
            "notify_flood", instance_name(cc), user.c_str(), dest);
    std::string text = "Flooding";
    // An instance without a user name gets the shorter sentence "Flooding on ... to destination
    // ...".
    if (!user.empty())
        text += " by " + user;
    text += std::string(" on ") + instance_name(cc) + " to destination " + dest + ".\n";
    report({cc, list, -1}, text);
    connector_unpin(&pin);
}

} // extern "C"
