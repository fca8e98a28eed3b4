// zorvclient: the operator's console of a running zorvd. It logs on over
// the management protocol, reads command lines with line editing and
// history (libedit), turns each command into one management request and
// prints a short result. Commands work on the whole gateway ("top") or on
// one connector chosen by name ("connector").
#include <histedit.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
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
#include "string.h"
#include "util.h"
#include "version.h"

namespace {

// the longest line the console takes, its line end included
const size_t kMaxLine = 256;
// parsecmd counts the arguments after splitting, so ten are accepted and an eleventh refuses the
// whole line.
const size_t kMaxArgs = 10;

// Set once in main after the log-on. Both request helpers send and read through it, and the
// console runs only when it is not null.
BUFF *fb = nullptr;
// Filled in by client_init and only shown in the banner here. No command tests it: a missing right
// shows up as RETCODE 10 in the server's reply.
int isadmin = 0;
enum { CONTEXT_TOP = 0, CONTEXT_CONNECTOR = 1 } curcontext = CONTEXT_TOP;
// Changes together with curcontext: cmd_connector sets both, "top" resets both. The connector
// commands put it into their requests unchecked and rely on run_command having tested the context.
std::string curname;
// Used twice by a listing: sent to the server as the wanted size, and applied again while
// printing.
int displayentries = 10;
// Lives outside prompt() because libedit gets a pointer into it. A local string would be gone by
// the time the prompt is drawn.
std::string prompt_text;

// One parsed line. An empty cmd stands for a blank line, which run_command passes over.
struct Cmd {
    std::string cmd;
    std::vector<std::string> args; // at most kMaxArgs
    // Null means the argument was not given, so callers test for presence with the same call that
    // fetches the value. An argument typed as "" is present and yields an empty string.
    const char *arg(size_t i) const { return i < args.size() ? args[i].c_str() : nullptr; }
};

void help_text()
{
    version_info();
    printf("Syntax:\nzorvclient [options]\n\n");
    printf("Options:\n");
    printf("--help                Display this help information\n");
    printf("--host <host>         Server hostname/IP\n");
    printf("--port <port>         Server port\n");
    printf("--username <username> Username for authentication\n");
    printf("--password <password> Password for authentication\n");
}

// libedit calls this whenever it needs the prompt, so a change of context shows on the next line
// without further action. On connector abc the text ends in "(connector abc)> ".
char *prompt(EditLine *)
{
    std::string context = curcontext == CONTEXT_TOP ? "top" : "connector " + curname;
    prompt_text = std::string(client_host ? client_host : "") + ":" +
                  (client_port.ptr ? client_port.ptr : "") + " (" + context + ")> ";
    return prompt_text.data();
}

// ---- parsing ------------------------------------------------------------------------

enum ParseResult { PARSE_OK, PARSE_SYNTAX, PARSE_REFUSED };

// Splits a line into the command word and its arguments: send 123 "a b" gives cmd send with the
// arguments 123 and a b. The console acts on the result: PARSE_OK runs the command, PARSE_REFUSED
// drops the line and reads on, PARSE_SYNTAX ends the session.
ParseResult parsecmd(const char *line, Cmd *cmd)
{
    // Measured before trimming, so the newline that el_gets leaves on the line counts: 255
    // characters plus the newline pass, 256 plus the newline do not.
    if (strlen(line) > kMaxLine) {
        printf("Line too long\n");
        return PARSE_REFUSED;
    }
    std::string s = line;
    // This set is used for trimming the two ends only. Words are split at spaces alone, so a tab
    // in the middle of a line stays part of its word.
    const char *ws = " \t\r\n\f\v";
    size_t b = s.find_first_not_of(ws);
    // *cmd is left as the caller made it, so the caller must pass a fresh Cmd for a blank line to
    // read as an empty command.
    if (b == std::string::npos)
        return PARSE_OK;
    s = s.substr(b, s.find_last_not_of(ws) - b + 1);
    size_t blank = s.find(' ');
    cmd->cmd = s.substr(0, blank);
    // Without a space the whole text is the command, and starting at the end makes the loop below
    // find no arguments.
    size_t pos = blank == std::string::npos ? s.size() : blank;
    std::vector<std::string> args;
    for (;;) {
        // A run of spaces separates like a single one, so an empty argument can only come from a
        // pair of quotes.
        while (pos < s.size() && s[pos] == ' ')
            pos++;
        if (pos >= s.size())
            break;
        std::string word;
        // A quote has a meaning only as the first character of a word: a"b c" gives the two
        // arguments a"b and c". Nothing escapes a quote inside quoted text.
        if (s[pos] == '"') {
            size_t close = s.find('"', pos + 1);
            // A quote that is never closed takes the rest of the line as one argument, so send 1
            // "hi there still sends hi there.
            if (close == std::string::npos) {
                word = s.substr(pos + 1);
                pos = s.size();
            } else {
                // A closing quote must be followed by a space or the end of the line. Something
                // like "a"b is neither one word nor two and counts as a syntax error.
                if (close + 1 < s.size() && s[close + 1] != ' ') {
                    printf("Syntax error\n");
                    return PARSE_SYNTAX;
                }
                // The two quotes are left out. For "" the length comes to 0, which gives an empty
                // argument.
                word = s.substr(pos + 1, close - pos - 1);
                pos = close + 1;
            }
        } else {
            size_t end = s.find(' ', pos);
            if (end == std::string::npos)
                end = s.size();
            word = s.substr(pos, end - pos);
            pos = end;
        }
        args.push_back(word);
    }
    if (args.size() > kMaxArgs) {
        printf("Too many arguments\n");
        return PARSE_REFUSED;
    }
    cmd->args = args;
    return PARSE_OK;
}

// ---- requests -----------------------------------------------------------------------

// The request and its reply into *reply: the read's result (the reply's
// operation code, or negative when none could be read or written).
int request(int operation, const qap_oh_t *req, qap_oh_t *reply)
{
    // A request that could not be sent has no reply to wait for, so the read is skipped. req may
    // be null for operations without options, as cmd_refresh does.
    if (qap_send_operation(fb, operation, req) != 0)
        return -1;
    return qap_read_operation(fb, reply);
}

// RETCODE of the reply to the request, -1 when there is none
int request_retcode(int operation, const qap_oh_t *req)
{
    // For commands that need nothing from the reply but its code. Callers let the -1 fall through
    // to their message for unexpected codes.
    if (qap_send_operation(fb, operation, req) != 0)
        return -1;
    return qap_read_response(fb);
}

// Owns one option list from construction to the end of the scope, so every early return in the
// commands releases it. Copying is disabled because two copies would destroy the same list twice.
struct Options {
    qap_oh_t oh;
    Options() { qap_oh_init(&oh, 16); }
    ~Options() { qap_oh_destroy(&oh); }
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;
};

// Answers locally, without a request to the server. The context only selects the command list
// shown when no topic is given; help on a single topic is the same in both contexts.
void print_help(const char *topic, bool connector_context)
{
    if (!topic) {
        printf("Contexts: top, connector\n");
        printf("General commands: send, query, delete, orphans, reload, refresh, top, "
               "reschedule\n");
        if (connector_context)
            printf("Current context commands: queue, deleteall, hold, top, move, forceclose\n");
        else
            printf("Current context commands: connector\n");
        printf("Variables:\n");
        printf("displayentries %d\n", displayentries);
        return;
    }
    std::string t = topic;
    if (t == "query") {
        printf("Syntax:\nquery <message id>\n");
    } else if (t == "delete") {
        printf("Syntax:\ndelete <message id>\n");
    } else if (t == "displayentries") {
        printf("Maximum number of queue entries displayed.\nTo change:\n"
               "displayentries <number of entries>\n");
    } else if (t == "orphans") {
        printf("Display orphans.\n");
    } else if (t == "hold") {
        printf("Hold/release current connector.\nOnly available in connector context.\n");
    } else if (t == "queue") {
        printf("Display queue for current connector.\nAdmin can specify a username as argument.\n"
               "Only available in connector context.\n");
    } else if (t == "send") {
        printf("Syntax:\nsend <recipient> <message>\nor (if message contains space)\n"
               "send <recipient> \"<message>\"\n");
    } else if (t == "move") {
        printf("Syntax:\nmove <targetConnector>\nOnly available in connector context.\n");
    } else if (t == "forceclose") {
        printf("Force close/bounce of current connector.\nSyntax:\nforceclose <mode> (<instance>)\n"
               "mode: 0 => clear, 1 => set and persist, 2 => bounce\n"
               "Only available in connector context.\n");
    } else if (t == "reschedule") {
        printf("Set the delay until a message will be considered for transmission.\nSyntax:\n"
               "reschedule <messageid> <delay> (<connector>)\n");
        printf("If delay is 0, the message is sent as soon as possible.");
        printf("Otherwise it is sent after at least <delay> seconds..");
        printf("The connector name can be added for efficiency.");
    } else {
        printf("No help available on that topic\n");
    }
}

// Only the first two arguments are used, so a message with spaces needs quotes: send 123 hello
// there sends just hello.
void cmd_send(const Cmd &c)
{
    if (!c.arg(0) || !c.arg(1)) {
        printf("send requires two arguments (recipient and message)\n");
        return;
    }
    Options req, reply;
    qap_option_add(&req.oh, QAP_OPTION_DESTADDR, c.arg(0));
    qap_option_add(&req.oh, QAP_OPTION_MESSAGE, c.arg(1));
    // Stays null both when the exchange failed and when the reply carries no RETCODE, so one
    // message below covers both cases.
    const char *rc = nullptr;
    if (request(QAP_OP_SENDMESSAGE, &req.oh, &reply.oh) >= 0)
        rc = qap_oh_get(&reply.oh, QAP_OPTION_RETCODE);
    if (!rc) {
        printf("Problem sending\n");
        return;
    }
    int code = atoi(rc);
    if (code == 0) {
        const char *id = qap_oh_get(&reply.oh, QAP_OPTION_ID);
        printf("Sent message ok, id=%s\n", id ? id : "");
    } else {
        printf("Problem sending message (%d)\n", code);
    }
}

// Serves delete and deleteall with the same operation. The request carries either the current
// connector's name or a single message id, never both.
void cmd_delete(const Cmd &c, bool all)
{
    Options req;
    std::string what;
    if (all) {
        qap_option_add(&req.oh, QAP_OPTION_CONNECTOR, curname.c_str());
        what = curname;
    } else {
        if (!c.arg(0)) {
            printf("delete requires one argument (id)\n");
            return;
        }
        // Base 0 lets the id be typed in other notations: 0x1f is sent as 31, and a leading zero
        // means octal, so 010 is sent as 8.
        qap_option_addint64(&req.oh, QAP_OPTION_ID, strtoll(c.arg(0), nullptr, 0));
        what = c.arg(0);
    }
    int rc = request_retcode(QAP_OP_DELETEMESSAGE, &req.oh);
    switch (rc) {
    case 0:
        printf("Message deleted\n");
        break;
    case 2:
        printf("Syntax error\n");
        break;
    case 5:
        printf("Could not delete messages for connector %s\n", what.c_str());
        break;
    case 7:
        printf("No such message\n");
        break;
    case 10:
        printf("Permission denied\n");
        break;
    default:
        printf("Unknown error (%d)\n", rc);
        break;
    }
}

void cmd_query(const Cmd &c)
{
    if (!c.arg(0)) {
        printf("query requires one argument (id)\n");
        return;
    }
    Options req, reply;
    qap_option_addint64(&req.oh, QAP_OPTION_ID, strtoll(c.arg(0), nullptr, 0));
    // The same -1 is used for a failed exchange and for a reply without RETCODE; both print
    // "Unknown error (-1)".
    int rc = -1;
    if (request(QAP_OP_QUERYMESSAGE, &req.oh, &reply.oh) >= 0)
        rc = qap_oh_getint(&reply.oh, QAP_OPTION_RETCODE, -1);
    switch (rc) {
    case 0:
        printf("Message status: %s\n",
               qap_getstatusstr(qap_oh_getint(&reply.oh, QAP_OPTION_STATUS, 0)));
        break;
    case 2:
        printf("Syntax error\n");
        break;
    case 7:
        printf("No such message\n");
        break;
    case 10:
        printf("Permission denied\n");
        break;
    default:
        printf("Unknown error (%d)\n", rc);
        break;
    }
}

// queue, orphans and route log: the entries' options as keyword:value
void cmd_listing(const Cmd &c, int operation)
{
    Options req, reply;
    // Tells the server how many entries are wanted. The loop below enforces the limit again,
    // whatever number comes back.
    qap_option_addint(&req.oh, QAP_OPTION_QUEUESIZE, displayentries);
    if (operation == QAP_OP_GETCONNECTORQUEUE)
        qap_option_add(&req.oh, QAP_OPTION_CONNECTOR, curname.c_str());
    if (c.arg(0))
        qap_option_add(&req.oh, QAP_OPTION_USERNAME, c.arg(0));
    if (request(operation, &req.oh, &reply.oh) < 0) {
        printf("Failed\n");
        return;
    }
    // The total on the server's side, not the number of entries sent along: with 25 reported and a
    // limit of 10 the heading reads "10 out of 25".
    int n = qap_oh_getint(&reply.oh, QAP_OPTION_QUEUESIZE, 0);
    if (n == 0) {
        printf("No entries in queue\n");
        return;
    }
    printf("Displayed entries: %d out of %d\n", std::min(n, displayentries), n);
    int entries = 0;
    // The reply is one flat list of options with no marks around an entry. An ID option opens the
    // next entry, and what follows belongs to it, so the list must be walked in the order
    // received.
    for (int i = 0; i < reply.oh.noptions; i++) {
        const qap_option_t *o = reply.oh.options[i];
        if (o->key == QAP_OPTION_QUEUESIZE || o->key == QAP_OPTION_UDH ||
            o->key == QAP_OPTION_HEADER || o->key == QAP_OPTION_RETCODE)
            continue;
        if (o->key == QAP_OPTION_ID) {
            // Counts before comparing: with a limit of 10 the eleventh ID stops the loop, and the
            // tenth entry has by then been printed with all its options.
            if (++entries > displayentries)
                break;
            // The line break goes between entries only; the one after the loop ends the last
            // entry.
            if (entries > 1)
                printf("\n");
        }
        const char *kw = qap_getkeyword(o->key);
        const char *v = o->vbuf.ptr ? o->vbuf.ptr : "";
        if (kw)
            printf("%s:%s ", kw, v);
        else
            printf("???:%s ", v);
    }
    printf("\n");
}

// Shared by refresh and reload, which differ only in the operation sent. The verdict is printed
// first and the server's messages after it, also when the code reports a failure.
void cmd_refresh(int operation)
{
    Options reply;
    if (request(operation, nullptr, &reply.oh) < 0) {
        printf("Problem refreshing\n");
        return;
    }
    int rc = qap_oh_getint(&reply.oh, QAP_OPTION_RETCODE, -1);
    if (rc == 0)
        printf("Server refreshed\n");
    else if (rc == 10)
        printf("Permission denied\n");
    else
        printf("Unknown error (%d)\n", rc);
    // each logged warning or error, as the text its hex stands for
    for (int i = 0; i < reply.oh.noptions; i++) {
        const qap_option_t *o = reply.oh.options[i];
        if (o->key != QAP_OPTION_MESSAGE)
            continue;
        // Two hex digits make one byte, and one byte is kept spare: ten digits get a buffer of 6
        // for 5 bytes of text.
        std::string text((size_t)o->vbuf.len / 2 + 1, '\0');
        int n = hex_decode2(o->vbuf.ptr ? o->vbuf.ptr : "", text.data(), (int)text.size(),
                            (int)o->vbuf.len);
        // Cuts the spare room off. A result of zero or below leaves an empty string, which prints
        // as an empty line.
        text.resize(n > 0 ? (size_t)n : 0);
        printf("%s\n", text.c_str());
    }
}

// Id and delay travel as the text that was typed, so judging them is left to the server; query and
// delete turn the id into a number first.
void cmd_reschedule(const Cmd &c)
{
    if (!c.arg(0) || !c.arg(1)) {
        printf("Usage: reschedule messageid delay [connector]\n");
        return;
    }
    Options req;
    qap_option_add(&req.oh, QAP_OPTION_ID, c.arg(0));
    qap_option_add(&req.oh, QAP_OPTION_DELTIME, c.arg(1));
    if (c.arg(2))
        qap_option_add(&req.oh, QAP_OPTION_CONNECTOR, c.arg(2));
    // Code 7 is worded according to whether a connector was named, since with one the search was
    // narrowed to it.
    int rc = request_retcode(QAP_OP_RESCHEDULEMESSAGE, &req.oh);
    if (rc == 0)
        printf("Message rescheduled\n");
    else if (rc == 7 && c.arg(2))
        printf("Message `%s' not found on connector `%s'\n", c.arg(0), c.arg(2));
    else if (rc == 7)
        printf("Message `%s' not found\n", c.arg(0));
    else
        printf("Reschedule returned status %d\n", rc);
}

// Asks the server about the name before switching. A nonzero RETCODE leaves the context and
// curname as they were.
void cmd_connector(const Cmd &c)
{
    if (!c.arg(0)) {
        printf("Connector must be specified.\n");
        return;
    }
    Options req, reply;
    qap_option_add(&req.oh, QAP_OPTION_CONNECTOR, c.arg(0));
    request(QAP_OP_GETCONNECTORINFO, &req.oh, &reply.oh);
    if (qap_oh_getint(&reply.oh, QAP_OPTION_RETCODE, 0) != 0) {
        printf("Invalid connector %s\n", c.arg(0));
        return;
    }
    curname = c.arg(0);
    curcontext = CONTEXT_CONNECTOR;
}

void cmd_hold(const Cmd &c)
{
    if (!c.arg(0)) {
        printf("hold requires one argument (1/0/?)\n");
        return;
    }
    int status;
    // Only the first character decides, so 10 counts as 1. An argument typed as "" has no first
    // character and ends up in the default case.
    switch (c.arg(0)[0]) {
    case '1':
        status = 1;
        break;
    case '0':
        status = 0;
        break;
    case '?':
        // a request without STATUS would release the connector: there is
        // no request that only asks
        printf("Not supported\n");
        return;
    default:
        printf("Unknown status %s.\n", c.arg(0));
        return;
    }
    Options req, reply;
    qap_option_add(&req.oh, QAP_OPTION_CONNECTOR, curname.c_str());
    qap_option_addint(&req.oh, QAP_OPTION_STATUS, status);
    if (request(QAP_OP_CONNECTORHOLD, &req.oh, &reply.oh) < 0) {
        printf("Failed\n");
        return;
    }
    // On success the state printed is the STATUS in the reply, not the one asked for, so the
    // operator sees what the server reports.
    int rc = qap_oh_getint(&reply.oh, QAP_OPTION_RETCODE, -1);
    if (rc == 2)
        printf("Syntax error\n");
    else if (rc == 10)
        printf("Permission denied\n");
    else if (rc != 0)
        printf("Unknown error (%d)\n", rc);
    else if (qap_oh_getint(&reply.oh, QAP_OPTION_STATUS, 0) == 1)
        printf("Connector on hold.\n");
    else
        printf("Connector released.\n");
}

void cmd_move(const Cmd &c)
{
    if (!c.arg(0)) {
        printf("Usage: move <destination connector>\n");
        return;
    }
    Options req, reply;
    qap_option_add(&req.oh, QAP_OPTION_CONNECTOR, curname.c_str());
    qap_option_add(&req.oh, QAP_OPTION_OUTCONNECTOR, c.arg(0));
    if (request(QAP_OP_MOVEMESSAGE, &req.oh, &reply.oh) < 0) {
        printf("Failed\n");
        return;
    }
    // The count comes from the reply's QUEUESIZE and reads as 0 when that option is absent.
    printf("Moved %d messages\n", qap_oh_getint(&reply.oh, QAP_OPTION_QUEUESIZE, 0));
}

// -1 when no reply could be read: the console ends
int cmd_forceclose(const Cmd &c)
{
    if (!c.arg(0)) {
        printf("Usage: forceclose <mode> (mode: 0 => clear, 1 => set and persist, 2 => bounce) "
               "(<instance>)\n");
        return 0;
    }
    Options req, reply;
    qap_option_add(&req.oh, QAP_OPTION_CONNECTOR, curname.c_str());
    qap_option_add(&req.oh, QAP_OPTION_MODE, c.arg(0));
    if (c.arg(1)) {
        // A leading slash marks a user name and is not sent: /bob goes out as XUSERNAME bob, while
        // 3 goes out as instance number 3.
        if (c.arg(1)[0] == '/')
            qap_option_add(&req.oh, QAP_OPTION_XUSERNAME, c.arg(1) + 1);
        else
            qap_option_addint(&req.oh, QAP_OPTION_INSTANCE, atoi(c.arg(1)));
    }
    // The read's result is kept apart from the RETCODE: a refusal by the server is printed and the
    // console goes on, while a missing reply ends it.
    int rd = request(QAP_OP_FORCECLOSE, &req.oh, &reply.oh);
    int rc = rd < 0 ? -1 : qap_oh_getint(&reply.oh, QAP_OPTION_RETCODE, -1);
    printf("Close returned status %d\n", rc);
    return rd < 0 ? -1 : 0;
}

// The words that need a current connector. run_command tests them before it dispatches, so a new
// command that uses curname must be added here as well as to the dispatch.
bool connector_command(const std::string &w)
{
    return w == "hold" || w == "queue" || w == "deleteall" || w == "move" || w == "forceclose" ||
           w == "instances";
}

// One command: negative ends the console.
int run_command(const Cmd &c)
{
    const std::string &w = c.cmd;
    if (w.empty())
        return 0;
    bool in_connector = curcontext == CONTEXT_CONNECTOR;
    // The second half refuses connector while one is already selected: the operator goes back with
    // top first.
    if ((connector_command(w) && !in_connector) || (w == "connector" && in_connector)) {
        printf("Not available in this context\n");
        return 0;
    }
    if (w == "help")
        print_help(c.arg(0), in_connector);
    else if (w == "send")
        cmd_send(c);
    else if (w == "delete")
        cmd_delete(c, false);
    else if (w == "deleteall")
        cmd_delete(c, true);
    else if (w == "query")
        cmd_query(c);
    else if (w == "displayentries") {
        if (!c.arg(0)) {
            printf("displayentries requires one argument (number of entries)\n");
        } else {
            displayentries = atoi(c.arg(0));
            printf("displayentries is now %d\n", displayentries);
        }
    } else if (w == "orphans")
        cmd_listing(c, QAP_OP_GETORPHANS);
    else if (w == "routelog")
        cmd_listing(c, QAP_OP_GETROUTELOG);
    else if (w == "queue")
        cmd_listing(c, QAP_OP_GETCONNECTORQUEUE);
    else if (w == "refresh")
        cmd_refresh(QAP_OP_REFRESH);
    else if (w == "reload")
        cmd_refresh(QAP_OP_RELOAD);
    else if (w == "reschedule")
        cmd_reschedule(c);
    else if (w == "connector")
        cmd_connector(c);
    else if (w == "top") {
        curcontext = CONTEXT_TOP;
        curname.clear();
    } else if (w == "hold")
        cmd_hold(c);
    else if (w == "move")
        cmd_move(c);
    else if (w == "forceclose")
        return cmd_forceclose(c);
    else if (w == "instances") {
        // accepted in connector context; it asks nothing
    } else if (w == "quit")
        return -1;
    else
        printf("Unknown command `%s'\n", w.c_str());
    // Errors a command has printed do not count as failures here. Only quit and a forceclose
    // without a reply return a negative value.
    return 0;
}

// The session ends on end of input, a quoting error, or a negative result from run_command. Each
// of these leaves the loop by break, so history and editor are released in one place.
void console()
{
    printf("Vantrel client\n");
    printf("Type \"help\" for more information\n");
    printf("Administrator: %s\n", isadmin ? "YES" : "NO");
    fflush(stdout);
    EditLine *el = el_init("zorvclient", stdin, stdout, stderr);
    el_set(el, EL_PROMPT, prompt);
    el_set(el, EL_EDITOR, "emacs");
    History *hist = history_init();
    HistEvent ev;
    history(hist, &ev, H_SETSIZE, 100);
    el_set(el, EL_HIST, history, hist);
    for (;;) {
        int count = 0;
        const char *line = el_gets(el, &count);
        if (!line || count <= 0)
            break;
        // Made anew for each line, so nothing of the previous command can be left in it when
        // parsecmd returns early.
        Cmd c;
        ParseResult p = parsecmd(line, &c);
        if (p == PARSE_SYNTAX)
            break;
        // A refused line is not added to the history. The flush brings out the reason before the
        // next prompt is drawn.
        if (p == PARSE_REFUSED) {
            fflush(stdout);
            continue;
        }
        int rc = run_command(c);
        fflush(stdout);
        if (rc < 0)
            break;
        // Reached by each line that was run and did not end the session, also when the server
        // refused the command, so that it can be recalled and corrected.
        history(hist, &ev, H_ENTER, line);
    }
    history_end(hist);
    el_end(el);
    printf("Bye...\n");
    fflush(stdout);
}

} // namespace

// Returns the index of the first argument that does not start with a dash, argc when there is
// none, or -1 for an unknown option.
int get_options(int argc, char **argv)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string a = argv[i];
        // Fetches an option's value and moves i onto it, which works because i is captured by
        // reference. For --port 99 at index 1 it returns argv[2] and leaves i at 2, and the loop's
        // own step goes on to 3. A missing value ends the program with 1.
        auto value = [&]() -> const char * {
            if (checkarg(argv[i], i, argc))
                exit(1);
            return argv[++i];
        };
        if (a == "--host" || a == "-host") {
            client_set(&client_host, value());
        } else if (a == "--port" || a == "-port") {
            client_set_port(value());
        } else if (a == "--username" || a == "-username") {
            client_set(&client_username, value());
        } else if (a == "--password" || a == "-password") {
            client_set(&client_password, value());
        } else if (a == "--debug" || a == "-debug") {
            xloglevel = XLOG_DEBUG;
            logstdout = 1;
        } else if (a == "--help" || a == "-help" || a == "-h") {
            help_text();
            exit(0);
        } else {
            fail_invalidoption("zorvclient", argv[i]);
            return -1;
        }
    }
    return i;
}

int main(int argc, char **argv)
{
    // Writing to a connection the server has closed then fails with an error, which the request
    // helpers can return as -1, instead of killing the console by signal.
    signal(SIGPIPE, SIG_IGN);
    // The list types are registered before client_init, so that they are in place for whatever
    // runs from there on.
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    int rc = client_init(argc, argv, &isadmin);
    // Failures come back as negative numbers and become the positive exit code: -2 ends the
    // program with 2.
    if (rc < 0) {
        client_exit(nullptr);
        return -rc;
    }
    fb = fd_fb_get(client_cc->FD);
    if (fb)
        console();
    // Runs whether or not the console did, so fb may be null here, as it is in the failure path
    // above.
    client_exit(fb);
    return 0;
}
