// External server processes: one pair socket per client, the server started
// as a child that dials it, requests with bounded waits, kill and reap.
#include "vrp-client.h"

#include <nng/protocol/pair0/pair.h>
#include <nng/transport/ipc/ipc.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "ssl.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"
#include "vrp-internal.h"

namespace {

// Live clients by the rotation walk that names their files: the files
// vrp.<name> follow the global rotation period like those of the plugins
// and URL-handler pools that own them.
std::mutex registry_lock;
// Allocated once and never deleted, so it stays usable while static objects are destroyed at exit.
// A multiset, because two clients may share walk and name, and each needs an entry of its own.
std::multiset<std::pair<int, std::string>> &registry()
{
    static auto *r = new std::multiset<std::pair<int, std::string>>;
    return *r;
}

void walk_of(int which, log_rotate_func_t rotate, void *ctx)
{
    // The names are copied under the lock and the callbacks run after its release, so a callback
    // may create or free clients without deadlock. The set folds equal names, so a file shared by
    // several clients is rotated once per walk.
    std::set<std::string> names;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        for (const auto &e : registry())
            if (e.first == which)
                names.insert(e.second);
    }
    for (const auto &n : names)
        rotate(LOGFAC_VRP, n.c_str(), ctx);
}

void walk_plugins(log_rotate_func_t rotate, void *ctx) { walk_of(LOG_WALK_PLUGINS, rotate, ctx); }
void walk_pools(log_rotate_func_t rotate, void *ctx)
{
    walk_of(LOG_WALK_URLHANDLER_POOLS, rotate, ctx);
}

const char *client_info(const vrp_client_t *client, int *loglevel)
{
    *loglevel = client->loglevel;
    return client->name.ptr ? client->name.ptr : "";
}

// again at every creation: a restarted log service starts without them
void install_hooks()
{
    log_set_vrp_info(client_info);
    log_set_sweep_walk(LOG_WALK_PLUGINS, walk_plugins);
    log_set_sweep_walk(LOG_WALK_URLHANDLER_POOLS, walk_pools);
}

void registry_add(const vrp_client_t *c)
{
    std::lock_guard<std::mutex> g(registry_lock);
    registry().emplace(c->walk, std::string(c->name.ptr, c->name.len));
}

void registry_remove(const vrp_client_t *c)
{
    std::lock_guard<std::mutex> g(registry_lock);
    // Erasing through the iterator removes one entry; erasing by value would also drop those of
    // other clients with the same walk and name. The key is rebuilt from the client, so this must
    // run before walk or name changes.
    auto it = registry().find({c->walk, std::string(c->name.ptr, c->name.len)});
    if (it != registry().end())
        registry().erase(it);
}

// Atomic because pipe_check reads the pid from an nng thread while the client's caller starts or
// reaps the server. Zero means that no server is known.
int load_pid(const vrp_client_t *c) { return __atomic_load_n(&c->pid, __ATOMIC_SEQ_CST); }
void store_pid(vrp_client_t *c, int pid) { __atomic_store_n(&c->pid, pid, __ATOMIC_SEQ_CST); }

// The address is visible to every local process: only the started child
// may become the peer. A pipe arriving while a fork is under way waits
// (briefly, bounded) for the child's pid to be known.
void pipe_check(nng_pipe pipe, nng_pipe_ev, void *arg)
{
    auto *c = (vrp_client_t *)arg;
    uint64_t peer = 0;
    // A peer whose process id cannot be read cannot be matched with the child, so it is turned
    // away.
    if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_PID, &peer) != 0) {
        nng_pipe_close(pipe);
        return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The child can dial before fork has returned in the parent and store_pid has run. The loop
    // ends when the pid is stored, when starting is cleared (as after a failed fork), or after two
    // seconds.
    while (load_pid(c) == 0 && __atomic_load_n(&c->starting, __ATOMIC_SEQ_CST) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int pid = load_pid(c);
    // The test for a positive pid keeps a peer reported as 0 from matching the 0 that stands for
    // no server.
    if (pid > 0 && peer == (uint64_t)pid)
        return;
    __atomic_add_fetch(&c->refused, 1, __ATOMIC_SEQ_CST);
    xlog(XLOG_WARNING, "%s: refused a connection to `%s' from process %llu, not its server %d\n",
         "vrp_client", c->name.ptr, (unsigned long long)peer, pid);
    nng_pipe_close(pipe);
}

void read_done(void *arg)
{
    auto *c = (vrp_client_t *)arg;
    // Completion callback of read_aio. After a timeout or error read_msg stays null, which is how
    // vrp_client_recv learns that nothing came.
    if (nng_aio_result(c->read_aio) == 0)
        c->read_msg = nng_aio_get_msg(c->read_aio);
}

// The name "a/b" becomes "a-b", so that it stays a single path component when used in a file name.
// A null source gives an empty text.
void copy_replacing_slash(vbuf_t *dst, const char *src)
{
    vbuf_init(dst);
    for (const char *p = src ? src : ""; *p; p++)
        vbuf_appendbyte(dst, *p == '/' ? '-' : *p);
}

// Returns 0 or an nng error code. After a failure the client is partly built, and the caller must
// still pass it to client_destroy, which copes with each stage.
int client_init(vrp_client_t *c, const char *server, const char *name, const char *filename)
{
    static const char fn[] = "vrp_client_init";
    memset(c, 0, sizeof *c);
    // A global level of 5 or more gives the client 5, anything lower gives 4.
    c->loglevel = xloglevel.load() > 4 ? 5 : 4;
    for (vbuf_t *v : {&c->name, &c->server, &c->url, &c->filename})
        vbuf_init0(v);
    vbuf_append(&c->server, server ? server : "");
    copy_replacing_slash(&c->name, name);
    vbuf_append(&c->filename, filename ? filename : "");
    c->walk = LOG_WALK_PLUGINS;
    c->socket = NNG_SOCKET_INITIALIZER;
    int rv = nng_pair0_open(&c->socket);
    if (rv != 0) {
        printf("%s: nng_pair0_open returned %d\n", fn, rv);
        return rv;
    }
    // Registered before nng_listen, so that no connection can be accepted without the check. The
    // callback keeps the pointer c, so the client must not move in memory while the socket is
    // open.
    nng_pipe_notify(c->socket, NNG_PIPE_EV_ADD_PRE, pipe_check, c);
    vbuf_append(&c->url, "abstract://");
    // The mask clears the top bit, so the value stays non-negative as int64_t and the address
    // contains no minus sign.
    vbuf_appendint64(&c->url, (int64_t)(ssl_random() & 0x7fffffffffffffffULL));
    rv = nng_listen(c->socket, c->url.ptr, nullptr, 0);
    if (rv != 0) {
        printf("%s: nng_listen `%s' returned %d\n", fn, c->url.ptr, rv);
        return rv;
    }
    return nng_aio_alloc(&c->read_aio, read_done, c);
}

// The order matters: closing the socket ends pending operations, and freeing the aio waits until
// read_done can no longer run. After that nobody else can set read_msg, and it can be released.
// The child process is not ended here; that is the job of VRP_CMD_EXIT in vrp_cmd.
void client_destroy(vrp_client_t *c)
{
    if (nng_socket_id(c->socket) > 0)
        nng_close(c->socket);
    if (c->read_aio)
        nng_aio_free(c->read_aio);
    if (c->read_msg)
        nng_msg_free(c->read_msg);
    for (vbuf_t *v : {&c->name, &c->server, &c->url, &c->filename})
        vbuf_freeptr(v);
}

void log_exit(vrp_client_t *c, int pid, int status, bool waited_ok)
{
    static const char fn[] = "vrp_reap_if_dead";
    if (waited_ok && WIFSIGNALED(status)) {
        xlog(XLOG_INFO, "%s: server with pid %d was killed with signal %d\n", fn, pid,
             WTERMSIG(status));
        xlog_vrp(c, XLOG_INFO,
                 "The server for `%s' on file %s with pid %d was killed with signal %d\n",
                 c->name.ptr, c->filename.ptr, pid, WTERMSIG(status));
        return;
    }
    // When waitpid failed, status holds nothing usable and the exit is logged as 0. A zero code
    // goes to the client's own log alone, a non-zero one to the general log as well.
    int code = waited_ok && WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    if (code != 0)
        xlog(XLOG_INFO, "%s: server with pid %d exited with status %d\n", fn, pid, code);
    xlog_vrp(c, XLOG_DEBUG, "The server for `%s' on file %s with pid %d exited with status %d\n",
             c->name.ptr, c->filename.ptr, pid, code);
}

// Waits for the server up to timeout_ms, then kills it and waits for that.
void reap_bounded(vrp_client_t *c, int timeout_ms)
{
    int pid = load_pid(c);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto step = std::chrono::milliseconds(1);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        // An error other than EINTR, such as ECHILD, means there is no child left to wait for. It
        // counts as an exit, since otherwise the client would keep a pid that can never be reaped.
        if (r == pid || (r < 0 && errno != EINTR)) {
            log_exit(c, pid, status, r == pid);
            store_pid(c, 0);
            return;
        }
        if (std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(step);
        // The pauses double from 1 ms through 2, 4, 8 and 16 to 32 ms and stay there: a quick exit
        // is noticed at once, a slow one costs few wake-ups.
        if (step < std::chrono::milliseconds(20))
            step *= 2;
    }
    xlog(XLOG_WARNING, "%s: server with pid %d did not end within %d ms, killing it\n",
         "vrp_reap_if_dead", pid, timeout_ms);
    // The pid still belongs to the child, because the kernel does not reuse it before waitpid has
    // collected it. SIGKILL cannot be ignored, so the wait that follows may block.
    kill(pid, SIGKILL);
    pid_t r;
    do
        r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    log_exit(c, pid, status, r == pid);
    store_pid(c, 0);
}

// Commands that go over the socket. The others, such as VRP_CMD_NOOP, merely make sure that a
// server runs.
bool sent_command(vrp_cmd_t cmd)
{
    switch (cmd) {
    case VRP_CMD_EXIT:
    case VRP_CMD_HELLO_WORLD:
    case VRP_CMD_CALL:
    case VRP_CMD_CALL_RESP:
    case VRP_CMD_CALL_URL_HANDLER:
    case VRP_CMD_CALL_CREATE_CONFIG:
    case VRP_CMD_CALL_DRIVER_INIT:
    case VRP_CMD_CALL_DLL_FUNC:
        return true;
    default:
        return false;
    }
}

// A subset of sent_command: EXIT, HELLO_WORLD and CALL_RESP are sent without a receive afterwards.
// A command listed here but not there would wait for an answer to a request that never left.
bool awaits_reply(vrp_cmd_t cmd)
{
    return cmd == VRP_CMD_CALL || cmd == VRP_CMD_CALL_URL_HANDLER ||
           cmd == VRP_CMD_CALL_CREATE_CONFIG || cmd == VRP_CMD_CALL_DRIVER_INIT ||
           cmd == VRP_CMD_CALL_DLL_FUNC;
}

} // namespace

extern "C" {

// Opens the socket and listens, but starts no process; that happens at the first vrp_start or
// vrp_cmd. Returns null when the setup fails.
vrp_client_t *vrp_client_create(const char *server, const char *name, const char *filename)
{
    install_hooks();
    auto *c = (vrp_client_t *)zorv_calloc(1, sizeof(vrp_client_t));
    if (client_init(c, server, name, filename) != 0) {
        client_destroy(c);
        zorv_free(c);
        return nullptr;
    }
    // Added last, so that a rotation walk never meets a client whose setup failed.
    registry_add(c);
    return c;
}

void vrp_client_free(vrp_client_t *client)
{
    if (!client)
        return;
    // Must come before client_destroy, which frees the name that the registry key is built from.
    registry_remove(client);
    client_destroy(client);
    zorv_free(client);
}

void vrp_client_set_walk(vrp_client_t *client, int walk)
{
    if (!client || (walk != LOG_WALK_PLUGINS && walk != LOG_WALK_URLHANDLER_POOLS))
        return;
    // The walk is part of the registry key, so the entry is taken out under the old value and put
    // back under the new one. Changing the field in place would leave an entry that
    // registry_remove cannot find.
    registry_remove(client);
    client->walk = walk;
    registry_add(client);
}

void vrp_reap_if_dead(vrp_client_t *client, int wait)
{
    if (!client)
        return;
    int pid = load_pid(client);
    if (pid <= 0)
        return;
    if (wait) {
        xlog(XLOG_DEBUG2, "%s: check if server %d has exited, wait forever? %s\n",
             "vrp_reap_if_dead", pid, "yes");
        // a server that ignores EXIT must not hang a refresh or shut-down
        reap_bounded(client, VRP_EXIT_TIMEOUT_MS);
        return;
    }
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // Zero means the server is still running. An interrupted call proves nothing, so the pid is
    // kept and the next call asks again.
    if (r == 0 || (r < 0 && errno == EINTR))
        return;
    log_exit(client, pid, status, r == pid);
    store_pid(client, 0);
}

// Waits for one message, at most VRP_REPLY_TIMEOUT_MS. The caller owns the result and releases it
// with vrp_data_free.
vrp_data_t *vrp_client_recv(vrp_client_t *client)
{
    if (!client)
        return nullptr;
    // Cleared first, so that a null after the wait can only mean that this receive failed.
    client->read_msg = nullptr;
    nng_aio_set_timeout(client->read_aio, VRP_REPLY_TIMEOUT_MS);
    nng_recv_aio(client->socket, client->read_aio);
    // Returns after read_done has finished, so read_msg can be read here without a lock.
    nng_aio_wait(client->read_aio);
    nng_msg *msg = client->read_msg;
    client->read_msg = nullptr;
    if (!msg) {
        int pid = load_pid(client);
        if (pid > 0) {
            xlog(XLOG_WARNING, "%s: no answer from server %d of `%s' within %d ms, killing it\n",
                 "vrp_client_recv", pid, client->name.ptr, VRP_REPLY_TIMEOUT_MS);
            // A server left alive could still send its late answer, and the next request would
            // take that for its own. Reaping sets the pid to 0, so the next command starts a new
            // server.
            kill(pid, SIGKILL);
            reap_bounded(client, VRP_EXIT_TIMEOUT_MS);
        }
        return nullptr;
    }
    vrp_data_t *d = vrp_deserialize((const unsigned char *)nng_msg_body(msg), nng_msg_len(msg));
    nng_msg_free(msg);
    return d;
}

int vrp_start_server_if_not_running(vrp_client_t *client, vrp_cmd_t cmd)
{
    static const char fn[] = "vrp_start_server_if_not_running";
    if (!client)
        return 1;
    // EXIT counts as success without a server: none is started just to be told to quit.
    if (load_pid(client) > 0 || cmd == VRP_CMD_EXIT)
        return 0;
    xlog(XLOG_DEBUG2, "%s: forking a new client for cmd %d\n", fn, (int)cmd);
    // nng is not fork-safe: everything the child needs is built here, and
    // the child calls nothing but execve and _exit
    std::string dir = std::string("ZORVDIR=") + (zorv_basedir() ? zorv_basedir() : "");
    char *argv[] = {(char *)"zorvperl", client->url.ptr, client->filename.ptr, client->name.ptr,
                    nullptr};
    // Replaces the whole environment: the child sees these two variables and nothing inherited
    // from the parent.
    char *envp[] = {dir.data(), (char *)"ZORV=1", nullptr};
    const char *path = client->server.ptr;
    // Set before fork, so that pipe_check holds an early connection instead of refusing it while
    // the pid is still 0.
    __atomic_store_n(&client->starting, 1, __ATOMIC_SEQ_CST);
    pid_t pid = fork();
    if (pid == 0) {
        execve(path, argv, envp);
        _exit(1);
    }
    if (pid < 0) {
        __atomic_store_n(&client->starting, 0, __ATOMIC_SEQ_CST);
        xlog(XLOG_ERROR, "%s: fork failed: %s\n", fn, strerror(errno));
        return 1;
    }
    // The pid must be stored before starting is cleared. In the reverse order pipe_check could see
    // neither and refuse the genuine child.
    store_pid(client, (int)pid);
    __atomic_store_n(&client->starting, 0, __ATOMIC_SEQ_CST);
    xlog_vrp(client, XLOG_INFO, "Started a server for `%s' on file %s with pid %d\n",
             client->name.ptr, client->filename.ptr, (int)pid);
    xlog(XLOG_DEBUG2, "%s: waiting for response from child %d\n", fn, (int)pid);
    // The server speaks first: its greeting must be ALIVE with result 0, and it brings the
    // function mask. Without this receive, the greeting would be taken for the answer to the first
    // request.
    vrp_data_t *hello = vrp_client_recv(client);
    if (!hello)
        return 1;
    int rc = 0;
    // A greeting with result 3 returns 3; a wrong command with result 0 returns 1, so a refusal
    // never looks like success.
    if (hello->cmd != VRP_CMD_ALIVE || hello->result != 0)
        rc = hello->result ? hello->result : 1;
    else
        client->function_mask = hello->function_mask;
    vrp_data_free(hello);
    return rc;
}

int vrp_start(vrp_client_t *client)
{
    if (!client)
        return 1;
    // Clears the pid of a server that has ended; otherwise the next call would believe it still
    // runs. NOOP is passed as a command that does not suppress the start.
    vrp_reap_if_dead(client, 0);
    return vrp_start_server_if_not_running(client, VRP_CMD_NOOP);
}

// Returns 1 for missing arguments or a missing answer, the start's code if that failed, and
// otherwise the reply's status, or 0 where no reply is awaited. A reply stored in *response
// belongs to the caller.
int vrp_cmd(vrp_client_t *client, vrp_data_t *data, vrp_data_t **response)
{
    if (response)
        *response = nullptr;
    if (!client || !data)
        return 1;
    vrp_reap_if_dead(client, 0);
    int rc = vrp_start_server_if_not_running(client, data->cmd);
    if (rc != 0)
        return rc;
    if (sent_command(data->cmd)) {
        // EXIT may find no peer (the server is gone): it must not block
        nng_socket_set_ms(client->socket, NNG_OPT_SENDTIMEO,
                          data->cmd == VRP_CMD_EXIT ? 1000 : VRP_REPLY_TIMEOUT_MS);
        vrp_send(client->socket, data, client->loglevel);
    }
    if (data->logmsg && data->logmsg->len > 0)
        xlog_vrp(client, XLOG_DEBUG, "Sending: %s\n", data->logmsg->ptr);
    if (data->cmd == VRP_CMD_EXIT) {
        // Waits up to VRP_EXIT_TIMEOUT_MS and then kills, so the server is gone and the pid is 0
        // when EXIT returns.
        vrp_reap_if_dead(client, 1);
        return 0;
    }
    if (!awaits_reply(data->cmd))
        return 0;
    // the server's answer is a wait: what the thread holds back for others
    // (the answers of a read under way) goes first
    thread_before_wait();
    vrp_data_t *reply = vrp_client_recv(client);
    if (!reply)
        return 1;
    xlog_vrp(client, XLOG_DEBUG, "Got back: %s\n", reply->logmsg->ptr);
    // Read before the reply is freed or handed over.
    rc = reply->status;
    if (response) {
        reply->function_mask = client->function_mask;
        *response = reply;
    } else {
        vrp_data_free(reply);
    }
    return rc;
}

} // extern "C"

namespace {

// The state while an entry's options become the "qe" member.
struct QeInfo {
    bool success = true;
    cbor_item_t *root = nullptr;
    // Defaults for an entry without these options: both members are written in any case, as 1 and
    // 0 if nothing replaced them.
    int64_t msgclass = 1, charcode = 0;
    // Options that may occur several times in one entry. Their values are gathered into one array
    // per key, since a map should not repeat a key; json holds the same values as log text.
    struct Collected {
        int key;
        const char *name;
        cbor_item_t *array = nullptr;
        vbuf_t json;
    } collected[4] = {{QAP_OPTION_SMPPOPTION, "SMPPOPTION", nullptr, {}},
                      {QAP_OPTION_EXTRA_DESTADDR, "EXTRA_DESTADDR", nullptr, {}},
                      {QAP_OPTION_PART_ID, "PART_ID", nullptr, {}},
                      {QAP_OPTION_CUSTOM_OPTION, "CUSTOM_OPTION", nullptr, {}}};
    vbuf_t *logmsg = nullptr;
};

// Called once per option. After the first failure the remaining options are passed over, and
// vrp_cbor_add_qe discards the map.
void qe_option_visit(qap_option_t *o, void *arg)
{
    auto *info = (QeInfo *)arg;
    if (!info->success || !o)
        return;
    // Kept aside and written once after the walk, so a repeated option yields one member holding
    // the last value. An option without a value leaves the earlier one in place.
    if (o->key == QAP_OPTION_MSGCLASS || o->key == QAP_OPTION_CHARCODE) {
        int64_t &dst = o->key == QAP_OPTION_MSGCLASS ? info->msgclass : info->charcode;
        if (o->valuetype != QAP_TYPE_NONE)
            dst = qap_option_getint64(o, dst);
        return;
    }
    cbor_item_t *item = nullptr;
    bool number = false;
    int64_t n = 0;
    const char *text = nullptr;
    int len = 0;
    switch (o->valuetype) {
    case QAP_TYPE_INT:
    case QAP_TYPE_INT64:
        number = true;
        n = qap_option_getint64(o, 0);
        item = vrpcodec::build_int(n);
        break;
    case QAP_TYPE_STRING:
    case QAP_TYPE_TIME:
        text = qap_option_get2(o, &len);
        if (!text)
            text = "", len = 0;
        item = cbor_build_stringn(text, (size_t)(len > 0 ? len : 0));
        break;
    // Options of other types are left out of the map, which does not count as a failure.
    default:
        return;
    }
    if (!item) {
        info->success = false;
        return;
    }
    for (auto &c : info->collected) {
        if (c.key != o->key)
            continue;
        // Created at the first value, so a key that never occurs gets no member at all.
        if (!c.array)
            c.array = cbor_new_indefinite_array();
        if (!c.array || !cbor_array_push(c.array, item))
            info->success = false;
        // The array holds a reference of its own after the push, so this one is dropped; if the
        // push failed, this frees the item.
        cbor_decref(&item);
        if (number) {
            vbuf_appendint64(&c.json, n);
        } else {
            vbuf_appendbyte(&c.json, '"');
            vbuf_append_json(&c.json, text, len > 0 ? len : 0);
            vbuf_appendbyte(&c.json, '"');
        }
        // The values 7 and "a" leave 7, "a" and a trailing separator, which is cut once the array
        // is complete.
        vbuf_append(&c.json, ", ");
        return;
    }
    char kw[QAP_KEYWORD_MAXLEN];
    const char *name = qap_getkeyword2(o->key, kw);
    // No release of item follows a failure: the code here hands key and value over to add_pair
    // whatever it returns.
    if (!vrpcodec::add_pair(info->root, cbor_build_string(name), item)) {
        info->success = false;
        return;
    }
    // log_text shows the secret keys' values (PASSWORD, NEWPASSWORD) as ***
    if (number)
        vrpcodec::log_int(info->logmsg, name, strlen(name), n);
    else
        vrpcodec::log_text(info->logmsg, name, strlen(name), text, (size_t)(len > 0 ? len : 0));
}

} // namespace

// Returns 1 if "qe" was added to the map, otherwise 0. Without an entry or a map nothing is logged
// either. The log text ends in a separator, ready for the caller's next member.
extern "C" int vrp_cbor_add_qe(struct QE *qe, void *mapp, vbuf_t *logmsg)
{
    auto *map = (cbor_item_t *)mapp;
    if (!qe || !map)
        return 0;
    // Takes the log text when the caller wants none, so that the code below needs no null checks.
    // It stays empty otherwise and is freed in both cases.
    vbuf_t scratch;
    vbuf_init0(&scratch);
    QeInfo info;
    info.logmsg = logmsg ? logmsg : &scratch;
    for (auto &c : info.collected)
        vbuf_init0(&c.json);
    vbuf_t *log = info.logmsg;
    vrpcodec::log_key(log, "qe", 2);
    vbuf_append(log, "{ ");
    info.root = cbor_new_indefinite_map();
    info.success = info.root != nullptr;
    if (info.success)
        qe_foreach_option(qe, qe_option_visit, &info);
    if (info.success) {
        info.success = vrpcodec::add_pair(info.root, cbor_build_string("MSGCLASS"),
                                          vrpcodec::build_int(info.msgclass)) &&
                       vrpcodec::add_pair(info.root, cbor_build_string("CHARCODE"),
                                          vrpcodec::build_int(info.charcode));
        vrpcodec::log_int(log, "MSGCLASS", 8, info.msgclass);
        vrpcodec::log_int(log, "CHARCODE", 8, info.charcode);
    }
    // Runs after a failure too, because arrays and log buffers gathered before it must still be
    // released.
    for (auto &c : info.collected) {
        if (!c.array) {
            vbuf_freeptr(&c.json);
            continue;
        }
        if (info.success && cbor_array_size(c.array) > 0) {
            cbor_item_t *a = c.array;
            // Cleared before the array is handed over, so that the release further down does not
            // drop a reference that add_pair has taken.
            c.array = nullptr;
            if (!vrpcodec::add_pair(info.root, cbor_build_string(c.name), a))
                info.success = false;
            vrpcodec::cut_tail(&c.json);
            vrpcodec::log_key(log, c.name, strlen(c.name));
            vbuf_append(log, "[ ");
            vbuf_append2(log, c.json.ptr, (int)c.json.len);
            vbuf_append(log, " ], ");
        }
        if (c.array)
            cbor_decref(&c.array);
        vbuf_freeptr(&c.json);
    }
    vrpcodec::cut_tail(log);
    vbuf_append(log, " }, ");
    bool ok = false;
    // On success the root passes to add_pair; after a failure it is released here together with
    // the members already in it.
    if (info.success)
        ok = vrpcodec::add_pair(map, cbor_build_string("qe"), info.root);
    else if (info.root)
        cbor_decref(&info.root);
    vbuf_freeptr(&scratch);
    return ok ? 1 : 0;
}
