/*
 * Starts a MariaDB server for the tests in a directory under /tmp and runs SQL against it.
 * shared() tries start() once: the installer fills the data directory, the server is spawned, and
 * the administrator's login over the socket shows that it is up. create_test_user() then puts a
 * new user and password into the environment, where the TCP connections read them, so it must run
 * before the first of those. Queries open a connection per call, create_tables() runs the
 * statements that shipped_schema() cuts out of the SQL file, and stop() ends the server and
 * removes the directory.
 */
#include "mariadb.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <memory>
#include <mysql.h>
#include <mutex>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "childproc.h"
#include "testutil.h"

extern char **environ;

namespace zorvtest {

namespace {

const char user_env[] = "ZORV_TEST_DB_USER";
const char password_env[] = "ZORV_TEST_DB_PASSWORD";
const char test_user[] = "zorvtest";

// The first of the candidates that exists and can be run: on PATH, then
// in the system directories that PATH of a plain user may leave out.
std::string find_program(const std::vector<std::string> &names)
{
    std::vector<std::string> dirs;
    const char *path = getenv("PATH");
    std::string p = path ? path : "";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos)
            end = p.size();
        // An empty entry, which a shell reads as the current directory, is skipped: "/a::/b" gives
        // /a and /b.
        if (end > start)
            dirs.push_back(p.substr(start, end - start));
        start = end + 1;
    }
    for (const char *d : {"/usr/sbin", "/usr/bin", "/usr/libexec", "/usr/local/sbin",
                          "/usr/local/bin"})
        dirs.push_back(d);
    // The names are the outer loop, so an earlier name wins wherever it lies: a mariadbd in
    // /usr/sbin is taken before a mysqld on PATH.
    for (const auto &n : names)
        for (const auto &d : dirs) {
            std::string f = d + "/" + n;
            if (access(f.c_str(), X_OK) == 0)
                return f;
        }
    return "";
}

// Who the server runs as: the unprivileged "mysql" user when we are root
// (uid -1: stay who we are).
struct RunAs {
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
};

RunAs server_user()
{
    RunAs r;
    if (geteuid() != 0)
        return r;
    // Without such an account uid stays at -1, which spawn_fd() and start() take as no change of
    // user.
    if (struct passwd *pw = getpwnam("mysql")) {
        r.uid = pw->pw_uid;
        r.gid = pw->pw_gid;
    }
    return r;
}

// Starts argv as `as` with standard input from in (NULL: /dev/null) and
// both outputs into out_fd, the environment env (NULL: ours). The child
// gets SIGTERM when the test program dies; the request is made after the
// change of user, which would clear it.
pid_t spawn_fd(const std::vector<std::string> &argv, int out, const RunAs &as,
               const char *infile = nullptr, char **env = nullptr)
{
    // Built before fork(), since allocating memory in the child of a program with threads can
    // deadlock. The pointers lead into argv, which stays alive for the whole call.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int in = open(infile ? infile : "/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        if (as.uid != (uid_t)-1) {
            // The order matters: the groups can be changed only while still root, so setuid()
            // comes last. A failure ends the child with 126 rather than run the program under the
            // wrong user.
            if (setgroups(1, &as.gid) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0)
                _exit(126);
        }
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no signal will come; the changed parent
        // id shows it.
        if (getppid() != parent)
            _exit(127);
        // The copies made by dup2() do not carry close-on-exec, so 0, 1 and 2 stay open in the new
        // program while the originals are closed there.
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (env)
            execve(args[0], args.data(), env);
        else
            execv(args[0], args.data());
        // Reached only when exec fails. _exit() skips the exit handlers and the buffered output
        // that the child copied from the test program.
        _exit(127);
    }
    close(in);
    return pid;
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &logfile, const RunAs &as)
{
    int out = open(logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0)
        return -1;
    pid_t pid = spawn_fd(argv, out, as);
    // The child got its own copy of the descriptor at the fork, so ours can go at once.
    close(out);
    return pid;
}

// The exit status of pid once it ended within timeout_ms; -1 when it runs
// on (it is then killed) or ended by a signal.
int wait_exit(pid_t pid, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st = 0;
        // WNOHANG makes this a check every 20 ms, so that the deadline can be looked at in
        // between. A pid that is not our child, or was reaped before, gives -1 as well.
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is gone, so that it is not left as a zombie.
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void library_init()
{
    // mysql_library_init() is not thread-safe; call_once lets one caller run it while others wait
    // for it to finish.
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

MYSQL *new_handle()
{
    library_init();
    MYSQL *m = mysql_init(nullptr);
    if (!m)
        return nullptr;
    // Options count only when set between mysql_init() and the connect. The time-out is in
    // seconds. The caller owns the handle and has to close it, also after a failed connect.
    unsigned timeout = 5;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "latin1");
    return m;
}

// the test user over TCP
MYSQL *connect_tcp(int port, const char *db)
{
    MYSQL *m = new_handle();
    if (!m)
        return nullptr;
    std::string user = MariaDb::user(), password = MariaDb::password();
    if (!mysql_real_connect(m, "127.0.0.1", user.c_str(), password.c_str(), db, (unsigned)port,
                            nullptr, 0)) {
        mysql_close(m);
        return nullptr;
    }
    return m;
}

// the administrator over the socket, by socket authentication
MYSQL *connect_admin(const std::string &socket, const std::string &admin, std::string *error)
{
    MYSQL *m = new_handle();
    if (!m)
        return nullptr;
    if (!mysql_real_connect(m, "localhost", admin.c_str(), nullptr, nullptr, 0, socket.c_str(),
                            0)) {
        if (error)
            *error = mysql_error(m);
        mysql_close(m);
        return nullptr;
    }
    return m;
}

// Leaves *error alone on success, so a caller has to clear it first, as query() and admin_query()
// do.
std::vector<SqlRow> run_query(MYSQL *m, const std::string &sql, std::string *error)
{
    std::vector<SqlRow> rows;
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        if (error)
            *error = mysql_error(m);
        return rows;
    }
    // No result has two meanings: after a statement such as INSERT the field count is 0 and
    // nothing is wrong, while another count means that rows were due but could not be fetched.
    if (MYSQL_RES *res = mysql_store_result(m)) {
        unsigned n = mysql_num_fields(res);
        while (MYSQL_ROW r = mysql_fetch_row(res)) {
            // The lengths hold for the current row only, and let a value contain NUL bytes. An SQL
            // NULL becomes nullopt, which keeps it apart from an empty string.
            unsigned long *lens = mysql_fetch_lengths(res);
            SqlRow row;
            for (unsigned i = 0; i < n; i++)
                row.push_back(r[i] ? std::optional<std::string>(std::string(r[i], lens[i]))
                                   : std::nullopt);
            rows.push_back(std::move(row));
        }
        mysql_free_result(res);
    } else if (mysql_field_count(m) != 0 && error) {
        *error = mysql_error(m);
    }
    return rows;
}

std::string user_name()
{
    struct passwd *pw = getpwuid(geteuid());
    return pw && pw->pw_name ? pw->pw_name : "root";
}

// A fresh password with the characters that break careless quoting and
// address parsing, and random letters so that no two runs share it.
std::string random_password()
{
    unsigned char raw[12] = {0};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, raw, sizeof raw);
        (void)n;
        close(fd);
    }
    static const char hex[] = "0123456789abcdef";
    // Six fixed characters and two hex digits for each of the 12 bytes make 30 characters; a byte
    // 0x3f adds "3f".
    std::string p = "pw/@:%";
    for (unsigned char c : raw) {
        p += hex[c >> 4];
        p += hex[c & 15];
    }
    return p;
}

// Being static, it is destroyed at a normal program exit, which stops the server and removes its
// directory.
std::unique_ptr<MariaDb> the_server;
bool tried = false;
bool missing_programs = false;
std::string start_error;

} // namespace

// settings count only in the call that makes the attempt. Later calls get the same server, or null
// with the text of that first failure in *why.
MariaDb *MariaDb::shared(bool *missing, std::string *why, MariaDbSettings settings)
{
    if (!tried) {
        // Set before the attempt, so that a failed start, which can take minutes, is not repeated
        // for later callers.
        tried = true;
        // Owned here until start() succeeds; after a failure its destructor stops what was started
        // and removes the directory.
        std::unique_ptr<MariaDb> s(new MariaDb());
        if (find_program({"mariadbd", "mysqld"}).empty() ||
            find_program({"mariadb-install-db", "mysql_install_db"}).empty() ||
            find_program({"mariadb", "mysql"}).empty()) {
            missing_programs = true;
            start_error = "the MariaDB server programs (mariadbd, mariadb-install-db, mariadb) "
                          "are not installed";
        } else if (s->start(&start_error, settings)) {
            the_server = std::move(s);
        }
    }
    if (missing)
        *missing = missing_programs;
    if (why)
        *why = start_error;
    return the_server.get();
}

// Read from the environment at each call; empty while the variable is not set.
std::string MariaDb::user()
{
    const char *u = getenv(user_env);
    return u ? u : "";
}

std::string MariaDb::password()
{
    const char *p = getenv(password_env);
    return p ? p : "";
}

bool MariaDb::start(std::string *why, const MariaDbSettings &settings)
{
    // under /tmp, whatever the checkout's directories allow: the server's
    // own user must reach its data and socket
    char templ[] = "/tmp/zorvmdb.XXXXXX";
    if (!mkdtemp(templ)) {
        *why = std::string("mkdtemp failed: ") + strerror(errno);
        return false;
    }
    dir_ = templ;
    socket_ = dir_ + "/mysqld.sock";
    RunAs as = server_user();
    // mkdtemp() creates the directory with mode 0700, so an unprivileged server can enter it only
    // as its owner.
    if (as.uid != (uid_t)-1 && chown(dir_.c_str(), as.uid, as.gid) != 0) {
        *why = std::string("chown of the server directory failed: ") + strerror(errno);
        return false;
    }
    // The installer ties the administrator account to this system user. connect_admin() therefore
    // needs no password, but must log in under the same name.
    admin_ = user_name();
    std::string datadir = dir_ + "/data";
    std::string installer = find_program({"mariadb-install-db", "mysql_install_db"});
    std::string server = find_program({"mariadbd", "mysqld"});
    // The installer gets these sizes whatever the settings say, the server only when durable is
    // off.
    std::vector<std::string> small = {"--innodb-log-file-size=4M", "--innodb-buffer-pool-size=16M"};

    std::vector<std::string> inst = {installer, "--no-defaults", "--datadir=" + datadir,
                                     "--auth-root-authentication-method=socket",
                                     "--auth-root-socket-user=" + admin_,
                                     "--skip-test-db", "--skip-name-resolve",
                                     // the bootstrap's temporary tables stay
                                     // in our own directory, away from
                                     // whatever else runs in /tmp
                                     "--tmpdir=" + dir_};
    inst.insert(inst.end(), small.begin(), small.end());
    // the logs of the programs that run as the server's user are written by
    // us, outside its reach
    TempDir logs;
    std::string instlog = logs.file("install.log");
    pid_t ip = spawn(inst, instlog, as);
    // An installer that is killed after three minutes or ends by a signal gives -1, and so counts
    // as failed too.
    if (ip < 0 || wait_exit(ip, 180000) != 0) {
        *why = "mariadb-install-db failed: " + read_file(instlog);
        return false;
    }

    std::string errlog = dir_ + "/server.log";
    // Up to five attempts, each with a new port but on the same data directory. Only a server that
    // ended by itself, with one of the two texts below in its log, leads to the next attempt.
    for (int attempt = 0; attempt < 5; attempt++) {
        int port = free_tcp_port("127.0.0.1");
        std::vector<std::string> args = {server,
                                         "--no-defaults",
                                         "--datadir=" + datadir,
                                         "--socket=" + socket_,
                                         "--port=" + std::to_string(port),
                                         "--bind-address=127.0.0.1",
                                         "--skip-name-resolve",
                                         "--pid-file=" + dir_ + "/mysqld.pid",
                                         "--log-error=" + errlog,
                                         "--tmpdir=" + dir_,
                                         "--skip-log-bin",
                                         "--performance-schema=OFF"};
        if (!settings.durable) {
            // With 0 the log is not flushed at each commit: writes are faster, but a crash can
            // lose the last commits.
            args.push_back("--innodb-flush-log-at-trx-commit=0");
            args.insert(args.end(), small.begin(), small.end());
        }
        pid_t pid = spawn(args, logs.file("server.out"), as);
        if (pid < 0) {
            *why = "could not start mariadbd";
            return false;
        }
        pid_ = pid;
        port_ = port;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        bool ended = false;
        while (std::chrono::steady_clock::now() < until) {
            int st;
            // A server that fails early is noticed here instead of after 90 seconds. waitpid() has
            // reaped it, so pid_ is reset; stop() might otherwise signal a process that was given
            // the same number.
            if (waitpid(pid, &st, WNOHANG) == pid) {
                ended = true;
                pid_ = -1;
                break;
            }
            std::string err;
            // The login over the socket fails until the server is ready, and depends neither on
            // the port nor on the test user.
            if (MYSQL *m = connect_admin(socket_, admin_, &err)) {
                mysql_close(m);
                if (!create_test_user(why)) {
                    stop();
                    return false;
                }
                // Takes the same way in as query(), so a wrong account or password shows up here
                // and not in the first test.
                if (MYSQL *t = connect_tcp(port_, database_.c_str())) {
                    mysql_close(t);
                    return true;
                }
                *why = "the test user cannot log in over TCP: " + read_file(errlog);
                stop();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ended) {
            *why = "mariadbd did not accept connections in time: " + read_file(errlog);
            stop();
            return false;
        }
        // a port taken between the probe and the server's bind: try another
        std::string log = read_file(errlog);
        if (log.find("in use") == std::string::npos &&
            log.find("Can't start server") == std::string::npos) {
            *why = "mariadbd ended at start: " + log;
            return false;
        }
    }
    *why = "mariadbd found no free port";
    return false;
}

bool MariaDb::create_test_user(std::string *why)
{
    std::string password = random_password();
    std::string err;
    MYSQL *m = connect_admin(socket_, admin_, &err);
    if (!m) {
        *why = "administrator login failed: " + err;
        return false;
    }
    // Escaping can double each character and adds a NUL, so 30 characters need up to 61 bytes. It
    // follows the character set of the connection, which is why the login comes first.
    std::vector<char> quoted(password.size() * 2 + 1);
    mysql_real_escape_string(m, quoted.data(), password.data(), (unsigned long)password.size());
    std::string pw(quoted.data());
    std::vector<std::string> script = {"CREATE DATABASE IF NOT EXISTS " + database_};
    for (const char *host : {"127.0.0.1", "localhost"}) {
        std::string account = std::string("'") + test_user + "'@'" + host + "'";
        script.push_back("CREATE OR REPLACE USER " + account + " IDENTIFIED BY '" + pw + "'");
        // the test databases and nothing else
        script.push_back("GRANT ALL PRIVILEGES ON `" + database_ + "%`.* TO " + account);
    }
    for (const auto &sql : script) {
        if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
            *why = "setting up the test user failed: " + std::string(mysql_error(m));
            mysql_close(m);
            return false;
        }
    }
    mysql_close(m);
    // Set only after the whole script has worked. connect_tcp() picks the two up through user()
    // and password(), and programs started later inherit them.
    setenv(user_env, test_user, 1);
    setenv(password_env, password.c_str(), 1);
    return true;
}

void MariaDb::stop()
{
    if (pid_ > 0) {
        // SIGTERM lets the server shut down in order; wait_exit() kills it if that takes more than
        // 30 seconds. The directory is removed only afterwards, as the server still writes to it
        // until then.
        kill(pid_, SIGTERM);
        if (wait_exit(pid_, 30000) < 0)
            kill(pid_, SIGKILL);
        pid_ = -1;
    }
    if (!dir_.empty()) {
        // With ec, remove_all() reports errors there instead of throwing, which matters because
        // the destructor runs this too. Clearing dir_ makes a second call do nothing.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

MariaDb::~MariaDb()
{
    stop();
}

std::vector<SqlRow> MariaDb::query(const std::string &sql, std::string *error) const
{
    if (error)
        error->clear();
    // Each call has its own connection, so session variables, temporary tables and open
    // transactions do not carry over to the next one.
    MYSQL *m = connect_tcp(port_, database_.c_str());
    if (!m) {
        if (error)
            *error = "cannot connect";
        return {};
    }
    auto rows = run_query(m, sql, error);
    mysql_close(m);
    return rows;
}

bool MariaDb::exec(const std::string &sql, std::string *error) const
{
    std::string e;
    // Success is judged by the error text alone, so it is collected in e even when the caller
    // wants none.
    query(sql, &e);
    if (error)
        *error = e;
    return e.empty();
}

bool MariaDb::create_tables(const std::string &prefix, const std::vector<std::string> &tables,
                            std::string *error) const
{
    std::vector<SchemaStatement> all = shipped_schema(prefix);
    if (all.empty()) {
        if (error)
            *error = "no statement read from " ZORV_SOURCE_DIR "/etc/zorv.sql";
        return false;
    }
    auto wanted = [&](const std::string &t) {
        return tables.empty() || std::find(tables.begin(), tables.end(), t) != tables.end();
    };
    // The names are checked before anything is dropped, so a misspelt one leaves the database as
    // it was.
    for (const std::string &t : tables) {
        bool known = false;
        for (const SchemaStatement &s : all)
            known = known || s.table == t;
        if (!known) {
            if (error)
                *error = "the shipped SQL makes no table " + t;
            return false;
        }
    }
    // Dropped first, because the shipped IF NOT EXISTS and INSERT IGNORE would keep an old table
    // and its rows. s.table comes without the prefix, so it is added here.
    for (const SchemaStatement &s : all)
        if (wanted(s.table) && s.sql.rfind("CREATE TABLE", 0) == 0 &&
            !exec("DROP TABLE IF EXISTS " + prefix + s.table, error))
            return false;
    // Runs in the order of the file, which therefore has to create a table before it fills it. The
    // first failure stops the run and leaves the earlier statements in effect.
    for (const SchemaStatement &s : all)
        if (wanted(s.table) && !exec(s.sql, error)) {
            // Adds the first line of the failed statement; when it has just one line, find() gives
            // npos and substr() takes it whole.
            if (error)
                *error += " (" + s.sql.substr(0, s.sql.find('\n')) + ")";
            return false;
        }
    return true;
}

bool MariaDb::make_user_tables(const std::string &prefix, std::string *error) const
{
    return create_tables(prefix, {"zorvsystem", "zorvuser", "zorvuseraccess"}, error);
}

std::vector<SchemaStatement> shipped_schema(const std::string &prefix)
{
    static const char *const heads[] = {"CREATE TABLE IF NOT EXISTS ", "INSERT IGNORE INTO "};
    std::vector<SchemaStatement> out;
    std::string text = read_file(ZORV_SOURCE_DIR "/etc/zorv.sql");
    std::string sql, table;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Comment lines are dropped even inside a statement, blank lines only between statements.
        if (line.rfind("--", 0) == 0 || (sql.empty() && line.empty()))
            continue;
        for (const char *h : heads) {
            // With the prefix "t_", the line "CREATE TABLE IF NOT EXISTS zorvuser (" has n = 27;
            // the name then starts at 29 and ends at 37, so table becomes the 8 characters
            // "zorvuser".
            size_t n = strlen(h);
            if (line.compare(0, n, h) == 0) {
                // what sed -E 's/^(CREATE TABLE IF NOT EXISTS|INSERT IGNORE INTO) /&p_/' does
                line.insert(n, prefix);
                size_t name_end = line.find_first_of(" (", n + prefix.size());
                table = line.substr(n + prefix.size(), name_end - n - prefix.size());
            }
        }
        sql += (sql.empty() ? "" : "\n") + line;
        // Only a semicolon at the very end of a line closes a statement, and it is taken off. Text
        // after the last such line is not returned.
        if (!line.empty() && line.back() == ';') {
            sql.pop_back();
            out.push_back({table, sql});
            sql.clear();
        }
    }
    return out;
}

std::vector<SqlRow> MariaDb::admin_query(const std::string &sql, std::string *error) const
{
    if (error)
        error->clear();
    std::string err;
    MYSQL *m = connect_admin(socket_, admin_, &err);
    if (!m) {
        if (error)
            *error = "cannot connect: " + err;
        return {};
    }
    auto rows = run_query(m, sql, error);
    mysql_close(m);
    return rows;
}

bool MariaDb::admin_exec(const std::string &sql, std::string *error) const
{
    std::string e;
    // Judged by the error text as in exec(), but over the socket as administrator, for statements
    // that the test user's grants do not cover.
    admin_query(sql, &e);
    if (error)
        *error = e;
    return e.empty();
}

int MariaDb::client(const std::string &script, std::string *out) const
{
    TempDir tmp;
    std::string file = tmp.file("script.sql");
    if (!write_file(file, script))
        return -1;
    std::string outfile = tmp.file("out");
    int fd = open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // the password travels in the client's environment only
    std::vector<std::string> envs;
    // An inherited MYSQL_PWD is left out, so that the client finds just the one added below.
    for (char **e = environ; e && *e; e++)
        if (strncmp(*e, "MYSQL_PWD=", 10) != 0)
            envs.push_back(*e);
    envs.push_back("MYSQL_PWD=" + password());
    // The pointers are taken once envs is complete, because a further push_back() could move the
    // strings they lead to.
    std::vector<char *> envp;
    for (auto &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = {find_program({"mariadb", "mysql"}), "--no-defaults",
                                     "--protocol=TCP", "-h127.0.0.1",
                                     "-P" + std::to_string(port_), "-u" + user(), database_};
    // RunAs{} keeps our own user. The script is the client's standard input, and both of its
    // outputs go to outfile, so *out holds results and error messages together.
    pid_t pid = spawn_fd(argv, fd, RunAs{}, file.c_str(), envp.data());
    close(fd);
    // -1 stands for a client that could not be forked, ended by a signal or ran longer than two
    // minutes; a failed exec shows as 127.
    int status = pid < 0 ? -1 : wait_exit(pid, 120000);
    if (out)
        *out = read_file(outfile);
    return status;
}

} // namespace zorvtest
