// zorvstat: one status table of a running zorvd (its connectors, database
// profiles, plugins, connector groups or cluster peers), read over the
// management protocol and printed.
//
// Each table walks the reply's options in wire order as a small state
// machine: a row (or instance line) is pending until the next one starts
// or the walk ends, and is printed then.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "avl-pellan.h"
#include "client.h"
#include "connector.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "qap.h"
#include "qapio.h"
#include "util.h"
#include "version.h"

namespace {

// Set by get_options and only read afterwards. The db, plugin, groups and corvane flags each pick
// a table, and with none of them set main falls back to the connector table; detailed adds
// instance lines beneath the rows.
bool detailed = false, db = false, plugin = false, groups = false, corvane = false, wide = false,
     skip_inactive = false;
// Unset means no filter. The entry name goes out as an option in the connector and database
// requests, so the server does that selection, while the user name is compared locally, instance
// by instance, in print_inst_line.
std::optional<std::string> selected_entry, selected_user;
// Layout of the connector table only: 1 prints an INDEX column, 2 leaves it out and prints an
// INUSE column instead. The heading and print_conn_row both test it and have to agree.
int format = 1;
// Width of the NAME column in the connector and database tables. 0 means not decided yet: main
// sets it from the terminal width, otherwise the table derives it from the longest name in the
// reply.
int namewidth = 0;
int isadmin = 0;

void help()
{
    version_info();
    printf("Syntax:\nzorvstat [options]\n\n");
    printf("Options:\n");
    printf("--host <host>         Server hostname/IP\n");
    printf("--port <port>         Server port\n");
    printf("--username <username> Username for authentication\n");
    printf("--password <password> Password for authentication\n");
    printf("--db                  Database connections\n");
    printf("--detailed|-x         Instance information (detailed)\n");
    printf("--wide                Wide display\n");
    printf("--entry|-e <name>     Show only the name connector or database profile\n");
    printf("--client|-c <name>    Show only connections by the given client\n");
}

using Avg = std::optional<std::string>;

// true when every average present is 0.005 or less (none present: inactive)
bool inactive(const Avg &a1, const Avg &a5, const Avg &a15)
{
    // An absent average is passed over rather than counted as activity. The limit matches
    // two-decimal printing: 0.004 would show as 0.00 and counts as idle, 0.01 counts as active.
    for (const Avg *a : {&a1, &a5, &a15})
        if (*a && atof((*a)->c_str()) > 0.005)
            return false;
    return true;
}

// An average that is absent prints nothing at all, not a blank column, so the ones after it move
// left. The last has no trailing space because it ends the line.
void print_averages(const Avg &a1, const Avg &a5, const Avg &a15)
{
    if (a1)
        printf("%7.2f ", atof(a1->c_str()));
    if (a5)
        printf("%7.2f ", atof(a5->c_str()));
    if (a15)
        printf("%7.2f", atof(a15->c_str()));
}

void print_name(const std::string &name)
{
    // Width and precision are the same number, so a short name is padded and a long one is cut:
    // with namewidth 14, a 20-character name shows its first 14 characters and the columns stay
    // aligned.
    if (namewidth > 0)
        printf("%-*.*s ", namewidth, namewidth, name.c_str());
    else
        printf("%s ", name.c_str());
}

// The request and its reply: the reply's options in *oh (empty when none
// could be read); RETCODE, 0 when absent.
int request(BUFF *fb, int operation, const qap_oh_t *req, qap_oh_t *oh)
{
    // The caller must have initialised oh already. When sending fails it is left untouched, so the
    // caller can still walk it and must still destroy it.
    if (qap_send_operation(fb, operation, req) != 0)
        return 0;
    if (qap_read_operation(fb, oh) < 0) {
        // Drops whatever was decoded before the read failed, so that no caller prints rows from
        // half a reply.
        qap_oh_clear(oh);
        return 0;
    }
    return qap_oh_getint(oh, QAP_OPTION_RETCODE, 0);
}

// Length in bytes of the longest value carried under the key, 0 when the key does not occur.
// Callers add a margin or a minimum before using it as a column width.
size_t longest(const qap_oh_t *oh, int key)
{
    size_t n = 0;
    for (int i = 0; i < oh->noptions; i++)
        if (oh->options[i]->key == key)
            n = std::max(n, (size_t)oh->options[i]->vbuf.len);
    return n;
}

// Turns a missing value into an empty string, so atoi yields 0 and assignment to a std::string
// never sees a null pointer. The result points into the option, so whatever must outlive the reply
// has to be copied.
const char *value_of(const qap_option_t *o)
{
    return o->vbuf.ptr ? o->vbuf.ptr : "";
}

// ---- connector table --------------------------------------------------------------

std::string state_text(int v)
{
    static const char *const names[] = {"", "CONN", "IDLE", "ERROR", "DEAD", "", "", "", "BOUND"};
    // The low four bits select the name and higher bits only add marks, so 0x12 gives "IDLE*" and
    // 0x1002 gives "IDLE!". Values 5 to 7 have an empty name, and 9 to 15 fall outside the array
    // and print as numbers.
    int s = v & 0xf;
    std::string t = s <= 8 ? names[s] : std::to_string(s);
    if (v & 0x10)
        t += "*";
    if (v & 0x1000)
        t += "!";
    return t;
}

// Collects one connector's options until the row can be printed. Optional members tell "not sent"
// from "sent empty", since a column whose option is missing is left out.
struct ConnRow {
    std::string name;
    std::optional<std::string> type, protocol, state;
    // A maxqueuesize of -1 means the reply gave no limit, and it selects the plain queue size
    // format in print_conn_row.
    int instances = 0, inuse = 0, maxinstances = 0, queuesize = 0, maxqueuesize = -1;
    Avg a1, a5, a15;
};

// Collects one instance's options. It is replaced by a fresh object at each INSTANCE option, so a
// user name or address cannot carry over to the next instance.
struct InstLine {
    int index = 0;
    std::optional<std::string> state, remoteip, username, proxy;
    int mode = 0;
    Avg a1, a5, a15;
};

// Returns false when the row was suppressed as idle, which lets the caller also hold back the "No
// instances" line that would otherwise appear under no row.
bool print_conn_row(const ConnRow &r, int index)
{
    if (skip_inactive && inactive(r.a1, r.a5, r.a15))
        return false;
    print_name(r.name);
    if (format == 1)
        printf("%5d ", index);
    if (r.type)
        printf("%-4.4s ", r.type->c_str());
    if (r.protocol)
        printf("%-5.5s ", r.protocol->c_str());
    printf("%4d ", r.instances);
    if (format == 2)
        printf("%5d ", r.inuse);
    printf("%4d ", r.maxinstances);
    if (r.state)
        printf("%-6.6s ", r.state->c_str());
    // With a limit the two numbers share one field, for example 3 queued of 100 prints as "3/100"
    // padded to six characters. A longer pair is not cut and widens its row.
    if (r.maxqueuesize == -1) {
        printf("%6d ", r.queuesize);
    } else {
        char q[32];
        snprintf(q, sizeof q, "%d/%d", r.queuesize, r.maxqueuesize);
        printf("%6s ", q);
    }
    print_averages(r.a1, r.a5, r.a15);
    printf("\n");
    return true;
}

// Applies the filters in turn, and the idle test uses the instance's own averages, not those of
// its connector. Connector rows are not affected by the client filter.
void print_inst_line(const InstLine &l)
{
    if (!detailed)
        return;
    // An instance that reported no user name cannot match, so it is dropped as soon as a client
    // filter is given.
    if (selected_user && (!l.username || *l.username != *selected_user))
        return;
    if (skip_inactive && inactive(l.a1, l.a5, l.a15))
        return;
    // The index on the wire counts from 0 and is shown from 1, so index 0 prints as "Instance: 1".
    printf("Instance: %d, state: %s", l.index + 1, l.state ? l.state->c_str() : "");
    static const char *const modes[] = {"", "TX", "RX", "TRX"};
    // The range test guards the array lookup and also hides the default 0, which stands for no
    // MODE option received.
    if (l.mode >= 1 && l.mode <= 3)
        printf(", MODE: %s", modes[l.mode]);
    if (l.remoteip)
        printf(", IP: %s", l.remoteip->c_str());
    if (l.username)
        printf(", username: %s", l.username->c_str());
    if (l.proxy)
        printf(", proxy: %s", l.proxy->c_str());
    if (l.a1)
        printf(", mps: %s %s %s", l.a1->c_str(), l.a5 ? l.a5->c_str() : "",
               l.a15 ? l.a15->c_str() : "");
    printf("\n");
}

void connector_table(BUFF *fb)
{
    qap_oh_t req, oh;
    qap_oh_init(&req, 4);
    qap_oh_init(&oh, 64);
    if (selected_entry)
        qap_option_add(&req, QAP_OPTION_CONNECTOR, selected_entry->c_str());
    int rc = request(fb, QAP_OP_GETCONNECTORINFO, &req, &oh);
    printf("Administrator: %s\n", isadmin ? "YES" : "NO");
    if (rc != 0) {
        printf("Operation failed, err %d.\n", rc);
        qap_oh_destroy(&req);
        qap_oh_destroy(&oh);
        return;
    }
    // Done after the reply is in, because the width depends on its names: a longest name of 12
    // bytes gives 13. A width already set from the terminal is kept.
    if (namewidth == 0)
        namewidth = (int)longest(&oh, QAP_OPTION_CONNECTOR) + 1;
    if (format == 1)
        printf("%-*.*s %s %s %s %s %s %s %s %s %s %s\n", namewidth, namewidth, "NAME", "INDEX",
               "TYPE", "PROTO", "INST", "USED", "STATE ", " QSIZE", " AVG 1M", " AVG 5M",
               "AVG 15M");
    else
        printf("%-*.*s %s %s %s %s %s %s %s %s %s %s\n", namewidth, namewidth, "NAME", "TYPE",
               "PROTO", "INST", "INUSE", "USED", "STATE ", " QSIZE", " AVG 1M", " AVG 5M",
               "AVG 15M");
    // Tells which object is pending. ROW means a connector whose row is not yet printed; INST
    // means the row is out and an instance line is pending; NONE lasts until the first CONNECTOR
    // or INSTANCE option.
    enum { NONE, ROW, INST } mode = NONE;
    int index = 0;
    ConnRow row;
    InstLine inst;
    // Finishes a connector that had no INSTANCE option. The index advances even if the row was
    // suppressed, so it remains the position in the reply: with the second of three rows idle, 0
    // and 2 are shown.
    auto end_row = [&] {
        if (print_conn_row(row, index) && detailed)
            printf("No instances\n");
        index++;
    };
    for (int i = 0; i < oh.noptions; i++) {
        const qap_option_t *o = oh.options[i];
        const char *v = value_of(o);
        switch (o->key) {
        case QAP_OPTION_CONNECTOR:
            // Flushes what the previous connector left pending. This has to come before the row is
            // reset below, since both the row and its instance count are still needed here.
            if (mode == ROW)
                end_row();
            else if (mode == INST && detailed && row.instances > 0)
                print_inst_line(inst);
            row = ConnRow();
            row.name = v;
            mode = ROW;
            break;
        case QAP_OPTION_TYPE: {
            int t = atoi(v);
            row.type = t == 1 ? "IN" : t == 2 ? "OUT" : "UNK";
            break;
        }
        case QAP_OPTION_PROTOCOL:
            row.protocol = connector_getprotocolstr(atoi(v));
            break;
        case QAP_OPTION_INSTANCES:
            row.instances = atoi(v);
            break;
        case QAP_OPTION_INSTANCES_INUSE:
            row.inuse = atoi(v);
            break;
        case QAP_OPTION_MAXINSTANCES:
            row.maxinstances = atoi(v);
            break;
        case QAP_OPTION_QUEUESIZE:
            row.queuesize = atoi(v);
            break;
        case QAP_OPTION_MAXQUEUESIZE:
            row.maxqueuesize = atoi(v);
            break;
        case QAP_OPTION_STATE:
            // The same key describes a connector or an instance, and only the position in the
            // reply tells them apart: before the first INSTANCE option it belongs to the row,
            // after it to the current instance.
            if (mode == ROW)
                row.state = state_text(atoi(v));
            else if (mode == INST)
                inst.state = state_text(atoi(v));
            break;
        case QAP_OPTION_QSTATS1:
        case QAP_OPTION_QSTATS5:
        case QAP_OPTION_QSTATS15: {
            // The averages are shared between row and instance in the same way as STATE, so the
            // destination is chosen by mode before the key selects one of the three.
            Avg *a1 = mode == INST ? &inst.a1 : &row.a1;
            Avg *a5 = mode == INST ? &inst.a5 : &row.a5;
            Avg *a15 = mode == INST ? &inst.a15 : &row.a15;
            // Averages arriving before any connector or instance have no owner and are ignored.
            if (mode == NONE)
                break;
            (o->key == QAP_OPTION_QSTATS1 ? *a1 : o->key == QAP_OPTION_QSTATS5 ? *a5 : *a15) = v;
            break;
        }
        case QAP_OPTION_INSTANCE:
            // A previous instance is complete once the next one starts. For the first instance it
            // is the connector row that is complete, so the row's options must all have arrived
            // before this point to be shown.
            if (mode == INST) {
                print_inst_line(inst);
            } else if (mode == ROW) {
                print_conn_row(row, index);
                index++;
            }
            // Only the instance is reset. The row stays as it is because its instance count is
            // checked again when the last instance line is flushed.
            inst = InstLine();
            inst.index = atoi(v);
            mode = INST;
            break;
        case QAP_OPTION_USERNAME:
            inst.username = v;
            break;
        case QAP_OPTION_REMOTEIP:
            inst.remoteip = v;
            break;
        case QAP_OPTION_PROXY:
            inst.proxy = v;
            break;
        case QAP_OPTION_MODE:
            inst.mode = atoi(v);
            break;
        default:
            break;
        }
    }
    // No further option follows to trigger the flush, so the last connector or instance is printed
    // here.
    if (mode == ROW)
        end_row();
    else if (mode == INST && detailed && row.instances > 0)
        print_inst_line(inst);
    qap_oh_destroy(&req);
    qap_oh_destroy(&oh);
}

// ---- database table ----------------------------------------------------------------

struct DbRow {
    std::string name, type, dbname;
    std::optional<std::string> state;
    int instances = 0;
};

std::string db_state_text(int v)
{
    static const char *const names[] = {"DEAD", "BOUND", "ERROR"};
    // The range test keeps the lookup inside the array; for example 1 gives "BOUND" and 7 gives
    // "7".
    return v >= 0 && v <= 2 ? names[v] : std::to_string(v);
}

// Same pending scheme as connector_table, but without the idle and client filters, so each profile
// in the reply gets a row and the index has no gaps.
void db_table(BUFF *fb)
{
    qap_oh_t req, oh;
    qap_oh_init(&req, 4);
    qap_oh_init(&oh, 64);
    if (selected_entry)
        qap_option_add(&req, QAP_OPTION_DBNAME, selected_entry->c_str());
    int rc = request(fb, QAP_OP_GETDBINFO, &req, &oh);
    printf("Administrator: %s\n", isadmin ? "YES" : "NO");
    if (rc != 0) {
        // Code 5 is reported as an unknown profile only if a name was requested; without one the
        // bare code is printed.
        if (rc == 5 && selected_entry)
            printf("Database profile `%s' not found\n", selected_entry->c_str());
        else
            printf("Operation failed, err %d.\n", rc);
        qap_oh_destroy(&req);
        qap_oh_destroy(&oh);
        return;
    }
    if (namewidth == 0)
        namewidth = (int)longest(&oh, QAP_OPTION_NAME) + 1;
    printf("%-*.*s %s %-10.10s %-8.8s %s %s\n", namewidth, namewidth, "NAME", "INDEX", "TYPE",
           "DBNAME", "INST", "STATE");
    enum { NONE, ROW, INST } mode = NONE;
    int index = 0;
    DbRow row;
    int inst_index = 0;
    std::string inst_state;
    auto print_row = [&] {
        print_name(row.name);
        printf("%5d %-10.10s %-8.8s %4d %-6.6s \n", index, row.type.c_str(), row.dbname.c_str(),
               row.instances, row.state ? row.state->c_str() : "");
    };
    auto print_inst = [&] {
        if (detailed)
            printf("Instance: %d, state: %s\n", inst_index, inst_state.c_str());
    };
    for (int i = 0; i < oh.noptions; i++) {
        const qap_option_t *o = oh.options[i];
        const char *v = value_of(o);
        switch (o->key) {
        case QAP_OPTION_NAME:
            // A profile still in ROW state had no instances. In INST state its row was printed
            // when the first instance began, so only the last instance line is left to flush.
            if (mode == ROW) {
                print_row();
                if (detailed)
                    printf("No instances\n");
                index++;
            } else if (mode == INST && row.instances > 0) {
                print_inst();
            }
            row = DbRow();
            row.name = v;
            mode = ROW;
            break;
        case QAP_OPTION_TYPE:
            row.type = v;
            break;
        case QAP_OPTION_DBNAME:
            row.dbname = v;
            break;
        case QAP_OPTION_INSTANCES:
            row.instances = atoi(v);
            break;
        case QAP_OPTION_INSTANCE:
            if (mode == INST) {
                print_inst();
            } else if (mode == ROW) {
                print_row();
                index++;
            }
            inst_index = atoi(v);
            // Cleared so that an instance without a STATE option prints an empty state instead of
            // the previous instance's.
            inst_state.clear();
            mode = INST;
            break;
        case QAP_OPTION_STATE:
            if (mode == ROW)
                row.state = db_state_text(atoi(v));
            else if (mode == INST)
                inst_state = db_state_text(atoi(v));
            break;
        default:
            break;
        }
    }
    if (mode == ROW) {
        print_row();
        if (detailed)
            printf("No instances\n");
    } else if (mode == INST && row.instances > 0) {
        print_inst();
    }
    qap_oh_destroy(&req);
    qap_oh_destroy(&oh);
}

// ---- plugin table ------------------------------------------------------------------

void plugin_table(BUFF *fb)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 64);
    int rc = request(fb, QAP_OP_GETPLUGININFO, nullptr, &oh);
    if (rc != 0) {
        printf("Operation failed, err %d.\n", rc);
        qap_oh_destroy(&oh);
        return;
    }
    // At least 4 so that the heading "NAME" fits. This table sizes itself from the reply and does
    // not use namewidth.
    int width = std::max(4, (int)longest(&oh, QAP_OPTION_NAME));
    printf("%-*s  INST QSIZE  AVG 1M  AVG 5M AVG 15M\n", width, "NAME");
    // At most one of the two is set at a time: starting a plugin flushes the instance line and
    // starting an instance flushes the row. Each print function clears its flag, so calling both
    // is harmless in either order.
    bool row_pending = false, line_pending = false;
    std::string name;
    int instances = 0, queuesize = 0, line_index = 0;
    std::optional<std::string> client;
    Avg a1, a5, a15;
    auto print_row = [&] {
        if (!row_pending)
            return;
        printf("%-*s  %4d %5d ", width, name.c_str(), instances, queuesize);
        print_averages(a1, a5, a15);
        printf("\n");
        row_pending = false;
    };
    auto print_line = [&] {
        if (!line_pending)
            return;
        if (detailed) {
            printf(" Instance %d", line_index);
            if (client)
                printf(", client %s", client->c_str());
            printf("\n");
        }
        line_pending = false;
    };
    for (int i = 0; i < oh.noptions; i++) {
        const qap_option_t *o = oh.options[i];
        const char *v = value_of(o);
        switch (o->key) {
        case QAP_OPTION_NAME:
            print_line();
            print_row();
            name = v;
            instances = queuesize = 0;
            // Averages belong to the plugin row only. Those that arrive after an INSTANCE option
            // still land here, but the row is already printed and they are wiped before the next
            // one.
            a1 = a5 = a15 = std::nullopt;
            row_pending = true;
            break;
        case QAP_OPTION_INSTANCE:
            print_row();
            print_line();
            line_index = atoi(v);
            client = std::nullopt;
            line_pending = true;
            break;
        case QAP_OPTION_INSTANCES:
            instances = atoi(v);
            break;
        case QAP_OPTION_QUEUESIZE:
            queuesize = atoi(v);
            break;
        case QAP_OPTION_QSTATS1:
            a1 = v;
            break;
        case QAP_OPTION_QSTATS5:
            a5 = v;
            break;
        case QAP_OPTION_QSTATS15:
            a15 = v;
            break;
        case QAP_OPTION_CONNECTORNAME:
            client = v;
            break;
        default:
            break;
        }
    }
    print_row();
    print_line();
    qap_oh_destroy(&oh);
}

// ---- group table -------------------------------------------------------------------

void group_table(BUFF *fb)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 64);
    int rc = request(fb, QAP_OP_GETGROUPINFO, nullptr, &oh);
    if (rc != 0) {
        printf("Operation failed, err %d.\n", rc);
        qap_oh_destroy(&oh);
        return;
    }
    int width = std::max(4, (int)longest(&oh, QAP_OPTION_NAME));
    printf("%-*s  TYPE      CONNECTOR(s)\n", width, "NAME");
    bool pending = false, weights = false;
    std::string name, type;
    std::vector<std::pair<int, std::string>> members;
    // Builds the whole member list at print time, when the group is complete, so it does not
    // matter whether TYPE arrives before or after the members.
    auto print_group = [&] {
        if (!pending)
            return;
        std::string list;
        for (size_t m = 0; m < members.size(); m++) {
            if (m)
                list += ", ";
            list += members[m].second;
            if (weights) {
                list += ':';
                list += std::to_string(members[m].first);
            }
        }
        printf("%-*s  %-8s  %s\n", width, name.c_str(), type.c_str(), list.c_str());
        pending = false;
    };
    for (int i = 0; i < oh.noptions; i++) {
        const qap_option_t *o = oh.options[i];
        const char *v = value_of(o);
        switch (o->key) {
        case QAP_OPTION_NAME:
            print_group();
            name = v;
            type.clear();
            weights = false;
            members.clear();
            pending = true;
            break;
        case QAP_OPTION_TYPE: {
            int t = atoi(v);
            // Only type 0 shows a number with each member, as in "a:10, b:5"; a failover group
            // prints "a, b" and ignores the priorities received.
            weights = t == 0;
            type = t == 0 ? "LB" : t == 1 ? "FAILOVER" : "";
            break;
        }
        case QAP_OPTION_INSTANCE:
            // Opens a member with placeholder values. The name and priority that follow fill in
            // the last entry in either order, and are ignored if no member has been opened.
            members.emplace_back(0, "");
            break;
        case QAP_OPTION_CONNECTORNAME:
            if (!members.empty())
                members.back().second = v;
            break;
        case QAP_OPTION_PRIORITY:
            if (!members.empty())
                members.back().first = atoi(v);
            break;
        default:
            break;
        }
    }
    print_group();
    qap_oh_destroy(&oh);
}

// ---- cluster table -----------------------------------------------------------------

// the key of the seconds since a peer's last data (it has no keyword)
const int kPeerDelayKey = 225;

std::string delay_text(int d)
{
    char buf[64];
    // A negative delay is also what corvane_table starts each peer with, so a peer without this
    // option shows "never".
    if (d < 0)
        return "never";
    // Each unit takes over only above two of itself, so the division gives at least 2 and only
    // seconds need a singular: 120 is "120 seconds", 121 is "2 minutes", 7201 is "2 hours" and
    // 172801 is "2 days".
    if (d > 172800)
        snprintf(buf, sizeof buf, "%d days", d / 86400);
    else if (d > 7200)
        snprintf(buf, sizeof buf, "%d hours", d / 3600);
    else if (d > 120)
        snprintf(buf, sizeof buf, "%d minutes", d / 60);
    else
        snprintf(buf, sizeof buf, "%d second%s", d, d == 1 ? "" : "s");
    return buf;
}

void corvane_table(BUFF *fb)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 64);
    // Stays -1 if the request could not be sent, so a failed send and a failed read share the
    // error path below. This table does not go through request() and does not look at RETCODE.
    int rd = -1;
    if (qap_send_operation(fb, QAP_OP_GETCORVANEINFO, nullptr) == 0)
        rd = qap_read_operation(fb, &oh);
    if (rd < 0) {
        printf("%s: qap_read_operation returned %d\n", "generate_corvane_stats", rd);
        qap_oh_destroy(&oh);
        return;
    }
    int urlwidth = (int)longest(&oh, QAP_OPTION_ADDRESS) + 1;
    // The reply describes this node first and its peers after it, using the same keys. The first
    // ADDRESS and the first ID are taken as this node's own, and later ones as a peer's.
    std::optional<std::string> own_url, peer_url;
    int nodeid = -1, own_id = -1, seconds = -1;
    bool own_id_set = false;
    std::string state, keystate;
    // Call only while peer_url is set, since it is dereferenced here. Everything is reset
    // afterwards so that a peer with missing options does not inherit values from the one before.
    auto print_peer = [&] {
        printf("%-5d %-*s %-12s %-8s %s\n", nodeid, urlwidth, peer_url->c_str(), state.c_str(),
               keystate.c_str(), delay_text(seconds).c_str());
        peer_url.reset();
        nodeid = -1;
        seconds = -1;
        state.clear();
        keystate.clear();
    };
    for (int i = 0; i < oh.noptions; i++) {
        const qap_option_t *o = oh.options[i];
        const char *v = value_of(o);
        switch (o->key) {
        case QAP_OPTION_ADDRESS:
            if (!own_url)
                own_url = v;
            else
                peer_url = v;
            break;
        case QAP_OPTION_ID:
            // An ID starts the next peer, so the pending one is printed before nodeid is
            // overwritten. This relies on a peer's ID preceding its ADDRESS; the other way round,
            // the peer would be printed here with ID -1.
            if (peer_url)
                print_peer();
            if (!own_id_set) {
                own_id = atoi(v);
                own_id_set = true;
            } else {
                nodeid = atoi(v);
            }
            break;
        case QAP_OPTION_INSTANCES:
            // The summary uses the node's own address and ID, so both have to come earlier in the
            // reply. The column heading is printed along with it, ahead of the peers.
            if (own_url) {
                int n = atoi(v);
                printf("Corvane running for node %d on %s with %d peer%s.\n", own_id,
                       own_url->c_str(), n, n == 1 ? "" : "s");
                printf("%-5s %-*s %-12s %-8s DELAY\n", "ID", urlwidth, "URL", "STATE", "CRYPTO");
            }
            break;
        case QAP_OPTION_STATE:
            state = v;
            break;
        case QAP_OPTION_MODE:
            keystate = v;
            break;
        case kPeerDelayKey:
            seconds = atoi(v);
            break;
        default:
            break;
        }
    }
    if (!own_url)
        printf("Corvane is not configured on this node.\n");
    // The last peer has no following ID to flush it.
    if (peer_url)
        print_peer();
    qap_oh_destroy(&oh);
}

} // namespace

// Returns the index of the first argument that is not an option, or -1 for an unknown option. Help
// and bad option values end the process from inside.
int get_options(int argc, char **argv)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string a = argv[i];
        // Fetches the argument of the current option and moves i onto it, so the loop's own
        // increment then steps past both. It must be called exactly once per option that takes a
        // value.
        auto value = [&]() -> const char * {
            if (checkarg(argv[i], i, argc))
                exit(1);
            return argv[++i];
        };
        if (a == "--host" || a == "-host")
            client_set(&client_host, value());
        else if (a == "--port" || a == "-port")
            client_set_port(value());
        else if (a == "--username" || a == "-username")
            client_set(&client_username, value());
        else if (a == "--password" || a == "-password")
            client_set(&client_password, value());
        else if (a == "--debug" || a == "-debug") {
            xloglevel = XLOG_DEBUG;
            logstdout = 1;
        } else if (a == "--help" || a == "-help" || a == "-h") {
            help();
            exit(0);
        } else if (a == "--detailed" || a == "-x")
            detailed = true;
        else if (a == "--db" || a == "-db")
            db = true;
        else if (a == "--plugin" || a == "-plugin")
            plugin = true;
        else if (a == "--groups" || a == "-groups")
            groups = true;
        else if (a == "--corvane" || a == "-corvane")
            corvane = true;
        else if (a == "--wide" || a == "-w")
            wide = true;
        else if (a == "--entry" || a == "-e")
            selected_entry = value();
        else if (a == "--client" || a == "-c") {
            // The client filter only acts on instance lines, which are printed in detailed mode
            // alone, so this option switches that mode on as well.
            selected_user = value();
            detailed = true;
        } else if (a == "--format" || a == "-f") {
            std::string f = value();
            if (f != "1" && f != "2") {
                printf("The --format option value must be 1 or 2.\n");
                exit(1);
            }
            // The check above leaves only "1" or "2", so subtracting the digit zero gives the
            // number 1 or 2.
            format = f[0] - '0';
        } else if (a == "--nz")
            skip_inactive = true;
        else {
            fail_invalidoption("zorvstat", argv[i]);
            return -1;
        }
    }
    return i;
}

int main(int argc, char **argv)
{
    // Without this, writing to a connection the server has closed would kill the process; ignored,
    // the write fails with an error that the caller can handle.
    signal(SIGPIPE, SIG_IGN);
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    int rc = client_init(argc, argv, &isadmin);
    if (rc < 0) {
        client_exit(nullptr);
        // Negative results become a positive exit status, for example -2 exits with 2.
        return -rc;
    }
    int cols = 0;
    // Keeps 66 columns for the rest of the row and gives the remainder to the name, within 14 to
    // 30: 80 columns give 14, 90 give 24 and 120 give 30. With --wide or no known terminal size
    // the width stays 0 and names are not cut.
    if (!wide && stty_getwinsize(nullptr, &cols) == 0 && cols > 0)
        namewidth = std::clamp(cols - 66, 14, 30);
    BUFF *fb = fd_fb_get(client_cc->FD);
    if (fb) {
        // One table per run: if several are requested, the first in this order wins.
        if (db)
            db_table(fb);
        else if (plugin)
            plugin_table(fb);
        else if (groups)
            group_table(fb);
        else if (corvane)
            corvane_table(fb);
        else
            connector_table(fb);
    }
    // Pushes the buffered table out before the connection is shut down.
    fflush(stdout);
    client_exit(fb);
    return 0;
}
