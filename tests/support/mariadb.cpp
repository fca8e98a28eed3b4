#include "mariadb.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

namespace zorvtest {

namespace {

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
        if (end > start)
            dirs.push_back(p.substr(start, end - start));
        start = end + 1;
    }
    for (const char *d : {"/usr/sbin", "/usr/bin", "/usr/libexec", "/usr/local/sbin",
                          "/usr/local/bin"})
        dirs.push_back(d);
    for (const auto &n : names)
        for (const auto &d : dirs) {
            std::string f = d + "/" + n;
            if (access(f.c_str(), X_OK) == 0)
                return f;
        }
    return "";
}

// Starts argv with standard input from /dev/null and both outputs into
// logfile; the child gets SIGTERM when the test program dies, so that a
// killed test leaves no server behind.
pid_t spawn(const std::vector<std::string> &argv, const std::string &logfile)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in);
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
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

MYSQL *connect_to(int port, const char *db)
{
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL *m = mysql_init(nullptr);
    if (!m)
        return nullptr;
    unsigned timeout = 5;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "latin1");
    if (!mysql_real_connect(m, "127.0.0.1", "root", "", db, (unsigned)port, nullptr, 0)) {
        mysql_close(m);
        return nullptr;
    }
    return m;
}

std::string user_name()
{
    struct passwd *pw = getpwuid(geteuid());
    return pw && pw->pw_name ? pw->pw_name : "root";
}

std::unique_ptr<MariaDb> the_server;
bool tried = false;
bool missing_programs = false;
std::string start_error;

} // namespace

MariaDb *MariaDb::shared(bool *missing, std::string *why)
{
    if (!tried) {
        tried = true;
        std::unique_ptr<MariaDb> s(new MariaDb());
        if (find_program({"mariadbd", "mysqld"}).empty() ||
            find_program({"mariadb-install-db", "mysql_install_db"}).empty() ||
            find_program({"mariadb", "mysql"}).empty()) {
            missing_programs = true;
            start_error = "the MariaDB server programs (mariadbd, mariadb-install-db, mariadb) "
                          "are not installed";
        } else if (s->start(&start_error)) {
            the_server = std::move(s);
        }
    }
    if (missing)
        *missing = missing_programs;
    if (why)
        *why = start_error;
    return the_server.get();
}

bool MariaDb::start(std::string *why)
{
    tmp_ = std::make_unique<TempDir>();
    dir_ = tmp_->path();
    // the socket path has a short limit: a deep checkout gets a directory
    // of its own under /tmp for it
    if (dir_.size() + 16 < 100) {
        sockdir_ = dir_;
    } else {
        char templ[] = "/tmp/zorvmdb.XXXXXX";
        if (!mkdtemp(templ)) {
            *why = "mkdtemp failed";
            return false;
        }
        sockdir_ = templ;
    }
    std::string datadir = dir_ + "/data";
    std::string installer = find_program({"mariadb-install-db", "mysql_install_db"});
    std::string server = find_program({"mariadbd", "mysqld"});
    bool root = geteuid() == 0;
    std::vector<std::string> small = {"--innodb-log-file-size=4M", "--innodb-buffer-pool-size=16M"};

    std::vector<std::string> inst = {installer, "--no-defaults", "--datadir=" + datadir,
                                     "--auth-root-authentication-method=normal",
                                     "--skip-test-db", "--skip-name-resolve",
                                     // the bootstrap's temporary tables stay
                                     // in our own directory, away from
                                     // whatever else runs in /tmp
                                     "--tmpdir=" + dir_};
    if (root)
        inst.push_back("--user=" + user_name());
    inst.insert(inst.end(), small.begin(), small.end());
    std::string instlog = dir_ + "/install.log";
    pid_t ip = spawn(inst, instlog);
    if (ip < 0 || wait_exit(ip, 180000) != 0) {
        *why = "mariadb-install-db failed: " + read_file(instlog);
        return false;
    }

    std::string errlog = dir_ + "/server.log";
    for (int attempt = 0; attempt < 5; attempt++) {
        int port = free_tcp_port("127.0.0.1");
        std::vector<std::string> args = {server,
                                         "--no-defaults",
                                         "--datadir=" + datadir,
                                         "--socket=" + sockdir_ + "/mysqld.sock",
                                         "--port=" + std::to_string(port),
                                         "--bind-address=127.0.0.1",
                                         "--pid-file=" + dir_ + "/mysqld.pid",
                                         "--log-error=" + errlog,
                                         "--tmpdir=" + dir_,
                                         "--skip-grant-tables",
                                         "--skip-log-bin",
                                         "--performance-schema=OFF",
                                         "--innodb-flush-log-at-trx-commit=0"};
        if (root)
            args.push_back("--user=" + user_name());
        args.insert(args.end(), small.begin(), small.end());
        pid_t pid = spawn(args, dir_ + "/server.out");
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
            if (waitpid(pid, &st, WNOHANG) == pid) {
                ended = true;
                pid_ = -1;
                break;
            }
            if (MYSQL *m = connect_to(port, nullptr)) {
                std::string q = "CREATE DATABASE IF NOT EXISTS " + database_;
                bool ok = mysql_query(m, q.c_str()) == 0;
                if (!ok)
                    *why = std::string("CREATE DATABASE failed: ") + mysql_error(m);
                mysql_close(m);
                if (!ok)
                    stop();
                return ok;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ended) {
            stop();
            *why = "mariadbd did not accept connections in time: " + read_file(errlog);
            return false;
        }
        // a port taken between the probe and the server's bind: try another
        std::string log = read_file(errlog);
        if (log.find("in use") == std::string::npos && log.find("Can't start server") == std::string::npos) {
            *why = "mariadbd ended at start: " + log;
            return false;
        }
    }
    *why = "mariadbd found no free port";
    return false;
}

void MariaDb::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (wait_exit(pid_, 30000) < 0)
            kill(pid_, SIGKILL);
        pid_ = -1;
    }
    if (!sockdir_.empty() && sockdir_ != dir_) {
        std::error_code ec;
        std::filesystem::remove_all(sockdir_, ec);
    }
    sockdir_.clear();
}

MariaDb::~MariaDb()
{
    stop();
}

std::vector<SqlRow> MariaDb::query(const std::string &sql, std::string *error) const
{
    std::vector<SqlRow> rows;
    if (error)
        error->clear();
    MYSQL *m = connect_to(port_, database_.c_str());
    if (!m) {
        if (error)
            *error = "cannot connect";
        return rows;
    }
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        if (error)
            *error = mysql_error(m);
        mysql_close(m);
        return rows;
    }
    if (MYSQL_RES *res = mysql_store_result(m)) {
        unsigned n = mysql_num_fields(res);
        while (MYSQL_ROW r = mysql_fetch_row(res)) {
            unsigned long *lens = mysql_fetch_lengths(res);
            SqlRow row;
            for (unsigned i = 0; i < n; i++)
                row.push_back(r[i] ? std::optional<std::string>(std::string(r[i], lens[i]))
                                   : std::nullopt);
            rows.push_back(std::move(row));
        }
        mysql_free_result(res);
    }
    mysql_close(m);
    return rows;
}

bool MariaDb::exec(const std::string &sql, std::string *error) const
{
    std::string e;
    query(sql, &e);
    if (error)
        *error = e;
    return e.empty();
}

int MariaDb::client(const std::string &script, std::string *out) const
{
    static int n = 0;
    std::string file = dir_ + "/script" + std::to_string(++n) + ".sql";
    if (!write_file(file, script))
        return -1;
    std::string prog = find_program({"mariadb", "mysql"});
    std::string cmd = prog + " --no-defaults --protocol=TCP -h127.0.0.1 -P" + std::to_string(port_) +
                      " -uroot " + database_ + " < '" + file + "' 2>&1";
    int status = -1;
    std::string o = run_command(cmd, &status);
    if (out)
        *out = o;
    return status;
}

} // namespace zorvtest
