// Accepting incoming sessions: the accept leadership of an INCOMING
// connector's instances, the accept pass with the peer's address check and
// the refusal log, the set-up of an accepted connection, and the user of a
// session. See connectorconnect.h.
#include "connectorconnect.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "access.h"
#include "connectorserve.h"
#include "connectorserver.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "deadline.h"
#include "ipaccess.h"
#include "log.h"
#include "memory.h"
#include "modem.h"
#include "tcp.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// the longest numeric port text of a peer
constexpr int REMOTEPORT_SIZE = 256;

bool closing(connector_t *c)
{
    return (connector_getflags(c, 1) & CONN_F2_CLOSING) != 0;
}

void forget_address(connectorchild_t *cc)
{
    mutex_lock(cc->userlock);
    zorv_free(cc->remoteip);
    cc->remoteip = nullptr;
    zorv_free(cc->remoteport);
    cc->remoteport = nullptr;
    mutex_unlock(cc->userlock);
}

// ---- one address's share of the instances ----------------------------------------------
//
// A session that must log in and has not is no customer yet: one address
// holds at most half of a connector's instances (at least one) in such
// sessions, so that a flood of idle connections from it leaves the other
// half draining the listen queue.
//
// A connection over its address's share is no attacker for being there: a
// platform opens several sessions at once and logs them in a few seconds
// later, and behind a NAT or a load balancer a real client shares its
// address with broken or hostile ones. It waits in its address's line,
// holding its own instance but not the leadership, and is taken as soon as
// the address's sessions leave room: one logs in or ends, or reaches its
// log-in deadline without a log-in (it is being closed and no longer
// counts). The line is first come, first served: a connection is taken
// only when the address's sessions and the connections that came before
// it leave room. Its own log-in deadline still counts from its connection
// (kShareTakenLoginMs). A connection over the share is closed only
//  - when the sessions it counts are still there, not logged in, past
//    their log-in deadline (kShareReapMs after it: an HTTP-served session
//    lives on after an answer without a log-in), or
//  - when its instance is needed: every instance is taken and connections
//    wait to be accepted, so that the listen queue drains behind a flood.
//    The connection over a share that came last goes: one being accepted
//    on the last free instance at once, else the newest in the lines.

// how often a connection in the line looks at its address's sessions
constexpr unsigned kShareLookMs = 20;
// how long after their log-in deadline sessions that are not closed for
// it still hold their address's share before a connection waiting for it
// is closed
constexpr long long kShareReapMs = 2000;
// A connection taken after a wait keeps the log-in deadline of its
// connection (an instance is held 10 s, not the wait and 10 s more), but
// has this long at least from being taken: its log-in, sent meanwhile, is
// read then.
constexpr long long kShareTakenLoginMs = 5000;
// seconds between two warnings of one connector
constexpr long long kShareWarningSecs = 60;

struct Waiting {
    connectorchild_t *cc;
    std::string ip;
};

// Lock order: the state's lock before an instance's userlock (share_look
// reads the sessions' addresses and users under it).
struct ShareState {
    std::mutex lock;
    // by connector: the connections waiting for their address's share, in
    // the order they came
    std::map<const connector_t *, std::vector<Waiting>> lines;
    // connector name -> its last warning (s) and the closes since
    std::map<std::string, std::pair<long long, long>> warned;
};

// never destroyed: an instance may close a connection while the process exits
ShareState &share_state()
{
    static ShareState *s = new ShareState;
    return *s;
}

// whether the connector's sessions must log in by their log-in deadline,
// and are closed by the thread that reads them when they have not: the
// message-centre protocols with accounts, SMTP with AUTH required
// (connector_login_required) and the management protocol
bool deadline_closes(connectorchild_t *cc)
{
    return connector_login_required(cc) || cc->connector->protocol == PROTOCOL_QAP;
}

// whether the connector's sessions log in (and a session not yet logged
// in counts against its address): those above, and the HTTP-type servers
// with accounts
bool sessions_log_in(connectorchild_t *cc, const connconf_t *conf)
{
    return deadline_closes(cc) ||
           (connector_http_served(cc->connector->protocol) && conf && conf->users);
}

int share_of(const connconf_t *conf)
{
    return std::max(1, conf ? conf->instances / 2 : 0);
}

// What holds an address's share against a connection from it.
struct Look {
    int held = 0;          // sessions and connections before it in the line
    int sessions = 0;      // of them sessions
    long long latest = 0;  // the sessions' latest log-in deadline (ms)
};

// What holds ip's share of cc's connector against cc (the caller holds
// the state's lock): the connector's other sessions from ip that have not
// logged in, without those closed for their log-in deadline, and the
// connections from ip in the line before cc (every one when cc is not in
// it).
Look share_look(ShareState &st, connectorchild_t *cc, const std::string &ip)
{
    Look look;
    const long long now = deadline_now_ms();
    static const std::vector<Waiting> kNone;
    auto it = st.lines.find(cc->connector);
    const std::vector<Waiting> &line = it == st.lines.end() ? kNone : it->second;
    for (const Waiting &w : line) {
        if (w.cc == cc)
            break;
        if (w.ip == ip)
            look.held++;
    }
    // a session that must log in and has not by its deadline is being
    // closed by the thread that reads it
    const bool closes = deadline_closes(cc);
    pbuf_t *children = connector_get_children(cc->connector);
    for (int i = 0; i < pbuf_size(children); i++) {
        connectorchild_t *o = (connectorchild_t *)pbuf_getat(children, i);
        if (!o || o == cc ||
            std::any_of(line.begin(), line.end(), [o](const Waiting &w) { return w.cc == o; }))
            continue;
        mutex_lock(o->userlock);
        const bool counted =
            o->remoteip && ip == o->remoteip && !(o->username && o->username[0]);
        mutex_unlock(o->userlock);
        if (!counted)
            continue;
        // 0 while the session is being set up
        const long long at = __atomic_load_n(&o->connected_ms, __ATOMIC_RELAXED);
        const long long due = (at > 0 ? at : now) + CONNECTOR_LOGIN_SECONDS * 1000LL;
        if (closes && now >= due)
            continue;
        look.held++;
        look.sessions++;
        look.latest = std::max(look.latest, due);
    }
    pbuf_free(children);
    return look;
}

// Under the state's lock: what holds ip's share against cc, and cc put at
// the end of the line when that is the share or more (1), else 0.
int line_up(connectorchild_t *cc, const std::string &ip, int share, Look *look)
{
    ShareState &st = share_state();
    std::lock_guard<std::mutex> g(st.lock);
    *look = share_look(st, cc, ip);
    if (look->held < share)
        return 0;
    st.lines[cc->connector].push_back({cc, ip});
    return 1;
}

void leave_line_locked(ShareState &st, connectorchild_t *cc)
{
    auto it = st.lines.find(cc->connector);
    if (it == st.lines.end())
        return;
    std::erase_if(it->second, [cc](const Waiting &w) { return w.cc == cc; });
    if (it->second.empty())
        st.lines.erase(it);
}

void leave_line(connectorchild_t *cc)
{
    ShareState &st = share_state();
    std::lock_guard<std::mutex> g(st.lock);
    leave_line_locked(st, cc);
}

// Whether the connector's instance is needed for others: every one is
// taken and connections wait to be accepted with nobody leading (the
// caller leads when leading is set).
bool instance_needed(connector_t *c, const connconf_t *conf, bool leading)
{
    int inuse = 0;
    connector_instances_inuse(c, &inuse, nullptr);
    if (!conf || inuse < conf->instances)
        return false;
    if (leading)
        return connector_connections_wait(c) != 0;
    if (pthread_mutex_trylock(&c->lock->mutex) != 0)
        return false;
    const bool wait = connector_connections_wait(c) != 0;
    mutex_unlock(c->lock);
    return wait;
}

// Waits in the line (cc is in it, counted in use, without the leadership)
// until it is taken: true; or false when it is to be closed, with *held
// what holds the share then. Either way cc has left the line.
bool wait_in_line(connectorchild_t *cc, const std::string &ip, int *held)
{
    connector_t *c = cc->connector;
    ShareState &st = share_state();
    for (;;) {
        xpause(kShareLookMs);
        // the instance holds no session yet: a refresh need not wait for it
        if (cc_getflags(cc) & CC_F_PAUSE_WORKER)
            connector_checkrefresh(cc, 0);
        const connconf_t *conf = connector_conf(c);
        const bool stop = (cc_getflags(cc) & CC_F_TERMINATE) || closing(c);
        Look look;
        bool newest = false;
        int verdict = 0; // 1 taken, -1 closed
        {
            std::lock_guard<std::mutex> g(st.lock);
            look = share_look(st, cc, ip);
            auto it = st.lines.find(c);
            newest = it != st.lines.end() && !it->second.empty() && it->second.back().cc == cc;
            if (stop)
                verdict = -1;
            else if (look.held < share_of(conf))
                verdict = 1;
            else if (look.sessions > 0 && deadline_now_ms() >= look.latest + kShareReapMs)
                verdict = -1;
            if (verdict)
                leave_line_locked(st, cc);
        }
        *held = look.held;
        if (verdict)
            return verdict > 0;
        if (newest && instance_needed(c, conf, false)) {
            leave_line(cc);
            return false;
        }
    }
}

// Closes a connection over its address's share: with SMTP's refusal
// before the close, logged as a refused connection, and a warning at most
// once a minute per connector.
void refuse_over_share(connectorchild_t *cc, const connconf_t *conf, int nfd,
                       const std::string &ip, const char *port, int held)
{
    connector_t *c = cc->connector;
    // a connection whose TLS begins at once cannot read a plain line
    const bool plain = !(conf && conf->sslinfo && conf->tls != 1 && conf->tls != 2);
    if (c->protocol == PROTOCOL_SMTP && plain) {
        static const char kBusy[] =
            "421 Too many connections from your address, closing connection\r\n";
        // a fresh connection's send buffer takes the line without a wait
        (void)!send(nfd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close(nfd);
    cc_log_no_access(cc, XLOG_DEBUG, ip.c_str(), port);
    forget_address(cc);
    const long long now = deadline_now_ms();
    long closed = 0;
    bool warn = false;
    {
        ShareState &st = share_state();
        std::lock_guard<std::mutex> g(st.lock);
        auto &w = st.warned[c->name ? c->name : ""];
        w.second++;
        if (w.first == 0 || now / 1000 - w.first >= kShareWarningSecs) {
            warn = true;
            closed = w.second;
            w = {now / 1000, 0};
        }
    }
    if (warn)
        CCLOG(cc, XLOG_WARNING,
              "%s: %s %s holds %d sessions of connector %s that have not logged in (at most "
              "%d of its %d instances): its further connections are closed (%ld since the last "
              "warning)\n",
              "connector_checknet", cc_name(cc), ip.c_str(), held, c->name ? c->name : "",
              share_of(conf), conf ? conf->instances : 0, closed);
}

} // namespace

extern "C" {

int cc_stop_requested(const void *obj)
{
    return connector_shouldterminate((connectorchild_t *)const_cast<void *>(obj));
}

int cc_lock_connector(connectorchild_t *cc)
{
    connector_t *c = cc->connector;
    cc_setflags(cc, CC_F_WAIT_LEADER);
    connector_leader_lock(c);
    int had = cc_clearflags(cc, CC_F_WAIT_LEADER);
    // the other instances wait for the lock until the pause ends
    if (cc_getflags(cc) & CC_F_PAUSE_WORKER)
        connector_checkrefresh(cc, 0);
    return (had & CC_F_TERMINATE) ? 0 : 1;
}

int connector_check(connectorchild_t *cc)
{
    static const char *fn = "connector_check";
    connector_t *c = cc->connector;
    vbuf_t fds;
    vbuf_init0(&fds);
    fdinfo_print(&c->fd, &fds);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter fd %s, state %d reader state %d flags 0x%02x\n", fn,
          cc_name(cc), vbuf_notnull(&fds), cc_getstate(cc), cc_getreaderstate(cc),
          cc_getflags(cc));
    vbuf_freeptr(&fds);
    if ((cc_getflags(cc) & CC_F_TERMINATE) || closing(c))
        return 0;
    connector_checkrefresh(cc, 0);
    if (connector_getflags(c, 1) & CONN_F2_BLOCKED) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s forced being closed, not listening\n", fn, cc_name(cc));
        xpause(1000);
        return 0;
    }
    int unlocked = 0;
    const connconf_t *conf = connector_conf(c);
    int rc;
    if (conf && conf->conntype == CONNECTOR_CONNTYPE_MODEM)
        // a dial-up line has no listening socket to poll: the modem's
        // answer (up to 30 s) is the wait
        rc = connector_checknet(-1, cc, &unlocked) ? 0 : -1;
    else
        rc = cc_poll(cc, 1000 + 10 * cc->instance, &unlocked);
    if (rc == 0)
        protocol_server(cc);
    return unlocked;
}

int cc_poll(connectorchild_t *cc, int timeout, int *unlocked)
{
    static const char *fn = "cc_poll";
    connector_t *c = cc->connector;
    *unlocked = 0;
    if (!fdinfo_isopen(&c->fd) || c->fd.nfd <= 0 || !c->fd.fds) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s no sockets open, returning immediately\n", fn,
              cc_name(cc));
        return -1;
    }
    std::vector<struct pollfd> set((size_t)c->fd.nfd);
    for (int i = 0; i < c->fd.nfd; i++)
        set[(size_t)i] = {c->fd.fds[i], POLLIN, 0};
    // last: a refresh that wakes the leader makes it give up the lock
    int wake = connector_leader_wakefd(c);
    if (wake >= 0)
        set.push_back({wake, POLLIN, 0});
    CCLOG(cc, XLOG_DEBUG2, "%s: %s poll for %d fd's (first is %d) with timeout %d\n", fn,
          cc_name(cc), c->fd.nfd, c->fd.fds[0], timeout);
    int n = poll(set.data(), set.size(), timeout);
    if (n <= 0)
        return -1;
    if (wake >= 0 && set.back().revents) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s woken by a refresh\n", fn, cc_name(cc));
        connector_leader_woken(c);
        return -1;
    }
    set.resize((size_t)c->fd.nfd);
    for (const struct pollfd &p : set) {
        bool fail = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        bool conn = (p.revents & POLLIN) != 0;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s fd %d revents fail? %s connection? %s\n", fn, cc_name(cc),
              p.fd, fail ? "yes" : "no", conn ? "yes" : "no");
        if (conn && !fail)
            return connector_checknet(p.fd, cc, unlocked) ? 0 : n;
    }
    return n;
}

int connector_connections_wait(connector_t *c)
{
    if (!c || !fdinfo_isopen(&c->fd) || c->fd.nfd <= 0 || !c->fd.fds)
        return 0;
    std::vector<struct pollfd> set((size_t)c->fd.nfd);
    for (int i = 0; i < c->fd.nfd; i++)
        set[(size_t)i] = {c->fd.fds[i], POLLIN, 0};
    if (poll(set.data(), set.size(), 0) <= 0)
        return 0;
    return std::any_of(set.begin(), set.end(),
                       [](const struct pollfd &p) { return (p.revents & POLLIN) != 0; });
}

int connector_checknet(int fd, connectorchild_t *cc, int *unlocked)
{
    static const char *fn = "connector_checknet";
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    forget_address(cc);
    // a session being set up counts against its address from now on
    // (share_look) and has its connection's time from cc_new_connection
    __atomic_store_n(&cc->connected_ms, 0, __ATOMIC_RELAXED);
    // any numeric address, IPv6 too, is kept whole
    char ip[INET6_ADDRSTRLEN] = "";
    char port[REMOTEPORT_SIZE] = "";
    int nfd = -1;
    // set when the leadership went on before the connection was taken
    bool waited = false;
    long long accepted_ms = 0;
    bool tcp = !conf || conf->conntype != CONNECTOR_CONNTYPE_MODEM;
    if (tcp) {
        zorv_ipaddr_t addr{};
        nfd = fd_accept(fd, ip, (int)sizeof ip, &addr, port, (int)sizeof port);
        accepted_ms = deadline_now_ms();
        if (nfd < 0) {
            int e = errno;
            CCLOG(cc, XLOG_ERROR, "%s: %s accept() failed errno=%d\n", fn, cc_name(cc), e);
            if (e == EMFILE)
                xpause(1000);
            return 0;
        }
        ipaddr_set(&cc->remoteaddr, (const struct sockaddr *)&addr.addr, addr.addrlen);
        int level = XLOG_WARNING;
        if (!cc_is_remote_address_ok(cc, &level)) {
            close(nfd);
            cc_log_no_access(cc, level, ip, port);
            return 0;
        }
        mutex_lock(cc->userlock);
        cc->remoteip = xstrdup(ip);
        cc->remoteport = xstrdup(port);
        mutex_unlock(cc->userlock);
        // the address's share of the instances (see above)
        Look look;
        const bool over = conf && sessions_log_in(cc, conf) &&
                          line_up(cc, ip, share_of(conf), &look);
        if (over && access_authip_address(cc, atoi(port))) {
            // a known platform's address is never held back
            leave_line(cc);
        } else if (over) {
            // the wait holds this instance only: another one leads
            cc_register_instance(cc);
            int held = look.held;
            if (instance_needed(c, conf, true)) {
                leave_line(cc);
                refuse_over_share(cc, conf, nfd, ip, port, held);
                cc_unregister_instance(cc);
                return 0;
            }
            *unlocked = 1;
            mutex_unlock(c->lock);
            waited = true;
            const bool taken = wait_in_line(cc, ip, &held);
            // a refresh during the wait gave the thread the new settings
            conf = connector_conf(c);
            if (!taken) {
                if ((cc_getflags(cc) & CC_F_TERMINATE) || closing(c)) {
                    // the instance ends: no word of the address's share
                    close(nfd);
                    cc_log_no_access(cc, XLOG_DEBUG, ip, port);
                    forget_address(cc);
                } else {
                    refuse_over_share(cc, conf, nfd, ip, port, held);
                }
                cc_unregister_instance(cc);
                return 0;
            }
        }
    } else {
        // the line stays open from call to call, also after a hang-up
        // has marked the connection closed
        BUFF *fb = fd_fb_get_for_close(cc->FD);
        nfd = fb ? fb->fd : -1;
        fd_fb_release(cc->FD, fb);
        if (nfd < 0)
            return 0;
        if (modem_answer(cc) != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s modem answer failed\n", fn, cc_name(cc));
            return 0;
        }
    }
    int had = cc_clearflags(cc, CC_F_ABORT);
    CCLOG(cc, XLOG_DEBUG, "%s: %s Got new fd %d abortrequested=%d\n", fn, cc_name(cc), nfd,
          (had & CC_F_ABORT) ? 1 : 0);
    if (!waited) {
        cc_register_instance(cc);
        // from here on another instance leads
        *unlocked = 1;
        mutex_unlock(c->lock);
    }
    cc_new_connection(cc, nfd);
    if (waited)
        __atomic_store_n(&cc->connected_ms,
                         std::max(accepted_ms, deadline_now_ms() + kShareTakenLoginMs -
                                                   CONNECTOR_LOGIN_SECONDS * 1000LL),
                         __ATOMIC_RELAXED);
    vbuf_t version;
    vbuf_init0(&version);
    if (conf && conf->sslinfo && conf->tls != 1 && conf->tls != 2) {
        if (!fd_ssl_new(cc->FD, conf->sslinfo, 0, nullptr, &version, cc_stop_requested, cc)) {
            cc_log_no_access(cc, XLOG_WARNING, ip, port);
            cc_drop_connection(cc);
            cc_unregister_instance(cc);
            forget_address(cc);
            vbuf_freeptr(&version);
            return 0;
        }
    }
    connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc,
                  logdata_create2(LOGDATA_OK, 0, ip[0] ? ip : nullptr));
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 0, ip, nullptr, port,
                                version.len ? version.ptr : nullptr);
    vbuf_freeptr(&version);
    // a login is required when the connector has users
    cc_setstate(cc, conf && conf->users ? ZORVTHREADSTATE_CONNECTED : ZORVTHREADSTATE_BOUND);
    access_autologin(cc, atoi(port));
    if (conf && conf->prompt && *conf->prompt)
        fd_write(cc->FD, conf->prompt, -1);
    return 1;
}

int cc_is_remote_address_ok(connectorchild_t *cc, int *level)
{
    const zorv_ipaddr_t *addr = &cc->remoteaddr;
    if (ipaccess_globally_denied(addr)) {
        *level = XLOG_DEBUG;
        return 0;
    }
    if (ipaccess_globally_allowed(addr))
        return 1;
    const connconf_t *conf = connector_conf(cc->connector);
    if (conf && conf->aah && !ipaccess_isok(conf->aah, addr))
        return 0;
    return 1;
}

void cc_log_no_access(connectorchild_t *cc, int level, const char *remoteip,
                      const char *remoteport)
{
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 10, remoteip, nullptr, remoteport,
                                nullptr);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc,
                  logdata_create2(0, 10, remoteip && *remoteip ? remoteip : nullptr));
    CCLOG(cc, level, "%s: %s Connection from %s rejected.\n", "cc_log_no_access", cc_name(cc),
          remoteip ? remoteip : "");
}

// ---- the user of a session ----------------------------------------------------------

void connector_set_au(connectorchild_t *cc, accessuser_t *au)
{
    static const char *fn = "connector_set_au";
    if (!cc)
        return;
    char *name = nullptr;
    int sessions = 0;
    if (au) {
        if (au->lock)
            mutex_lock(au->lock);
        name = au->user ? xstrdup(au->user) : nullptr;
        sessions = au->sessions;
        if (au->lock)
            mutex_unlock(au->lock);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for `%s' at %p which now has %d sessions\n", fn,
          cc_name(cc), name ? name : "", (void *)au, sessions);
    mutex_lock(cc->userlock);
    cc->au = au;
    zorv_free(cc->username);
    cc->username = name;
    mutex_unlock(cc->userlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", fn, cc_name(cc));
}

void connector_set_username_locked(connectorchild_t *cc, const char *name)
{
    if (!cc)
        return;
    zorv_free(cc->username);
    cc->username = name ? xstrdup(name) : nullptr;
}

void connector_set_username(connectorchild_t *cc, const char *name)
{
    static const char *fn = "connector_set_username";
    if (!cc)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for `%s'\n", fn, cc_name(cc), name ? name : "");
    mutex_lock(cc->userlock);
    connector_set_username_locked(cc, name);
    mutex_unlock(cc->userlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", fn, cc_name(cc));
}

void connector_logout(connectorchild_t *cc)
{
    if (!cc)
        return;
    mutex_lock(cc->userlock);
    accessuser_t *au = cc->au;
    cc->au = nullptr;
    accessuser_release(cc, au);
    zorv_free(cc->username);
    cc->username = nullptr;
    memset(cc->login_digest, 0, sizeof cc->login_digest);
    cc->login_digest_set = 0;
    mutex_unlock(cc->userlock);
}

// the hooks of the instance threads that run the accept pass and open
// and hang up a modem line
void connectoraccept_install_hooks(void)
{
    connectorthread_hooks_t h;
    connectorthread_get_hooks(&h);
    h.lock_connector = cc_lock_connector;
    h.check = connector_check;
    // the dial-up line of a modem connector
    h.modem_open = modem_open;
    h.modem_disconnect = modem_disconnect;
    connectorthread_set_hooks(&h);
}

} // extern "C"
