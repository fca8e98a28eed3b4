// One external-process round trip through the client (a CALL carrying a
// 20-option entry, encoded, sent, answered by the stand-in server program
// and decoded) against a raw nng req/rep exchange of the same request and
// reply bytes with the same program in its echo mode, in the same run.
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchutil.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"
#include "vrp-client.h"
#include "vrp.h"
#include "vrpwire.h"

namespace {

using zorvtest::hex;

// Serializes d into a string of its own and frees the buffer that vrp_serialize() returned. The
// length is passed on explicitly because the encoded bytes may contain zeros. The caller keeps d.
std::string bytes_of(vrp_data_t *d)
{
    size_t n = 0;
    unsigned char *buf = vrp_serialize(d, &n, 4);
    std::string b((const char *)buf, n);
    free(buf);
    return b;
}

// Builds the entry that every CALL carries; the caller frees it. Keys are taken in ascending
// order, leaving out the password and numbers without a keyword, until 20 are added or the keys
// run out. Multiples of 3 get an integer and the rest a text: key 6 would hold 42, key 7
// "value-of-7".
QE *entry()
{
    QE *qe = qe_create();
    int added = 0;
    for (int key = 1; added < 20 && key <= QAP_OPTION_LAST; key++) {
        if (key == QAP_OPTION_PASSWORD || !qap_getkeyword(key))
            continue;
        if (key % 3 == 0)
            qe_option_addint(qe, key, key * 7);
        else
            qe_option_add(qe, key, ("value-of-" + std::to_string(key)).c_str());
        added++;
    }
    return qe;
}

void write(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f) {
        fputs(text.c_str(), f);
        fclose(f);
    }
}

} // namespace

int main()
{
    qap_init_options();
    // Has to be a writable array: mkdtemp() replaces the X's in place.
    char dirtmpl[] = "/tmp/bench_vrp.XXXXXX";
    if (!mkdtemp(dirtmpl))
        return 1;
    std::string dir = dirtmpl;
    QE *qe = entry();

    vrp_data_t *reply = vrp_data_create(VRP_CMD_CALL_RESP);
    reply->result = 0;
    vrp_append_string(&reply->qe_server, "DESTADDR", -1, "4612345678", -1);
    vrp_append_string(&reply->qe_server, "MESSAGE", -1, "a reply text", -1);
    std::string reply_bytes = bytes_of(reply);
    vrp_data_free(reply);

    vrp_data_t *req = vrp_data_create(VRP_CMD_CALL);
    vbuf_append(&req->function_name, "before_send");
    // The entry is only lent to the request. It is used again after vrp_data_free(), by each CALL
    // in the timed loop, and freed once near the end of main().
    req->qe_client = qe;
    std::string request_bytes = bytes_of(req);
    vrp_data_free(req);

    // through the client
    std::string vrpcase = dir + "/vrp.pl";
    // Hex keeps the binary reply on a single line of the text file.
    write(vrpcase, "mask 4\ndefault " + hex(reply_bytes) + "\n");
    vrp_client_t *client = vrp_client_create(ZORV_VRPSERVER, "bench", vrpcase.c_str());
    if (!client || vrp_start(client) != 0) {
        fprintf(stderr, "cannot start %s\n", ZORV_VRPSERVER);
        return 1;
    }
    client->loglevel = 4;
    // Each round pays for building the request, the exchange and the decoded reply. A failed call
    // aborts, so that no broken round trip enters the figures.
    double ours = zorvbench::best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            vrp_data_t *d = vrp_data_create(VRP_CMD_CALL);
            vbuf_append(&d->function_name, "before_send");
            d->qe_client = qe;
            vrp_data_t *r = nullptr;
            if (vrp_cmd(client, d, &r) != 0)
                abort();
            vrp_data_free(r);
            vrp_data_free(d);
        }
    });
    // Tells the server program to exit before the client is freed; no reply is asked for.
    vrp_data_t *exitcmd = vrp_data_create(VRP_CMD_EXIT);
    vrp_cmd(client, exitcmd, nullptr);
    vrp_data_free(exitcmd);
    vrp_client_free(client);

    // raw req/rep with the same bytes
    std::string repcase = dir + "/rep.pl";
    write(repcase, "rep\ndefault " + hex(reply_bytes) + "\n");
    nng_socket s;
    // An abstract socket leaves no file behind, and the process id keeps runs at the same time
    // apart.
    std::string url = "abstract://zorv-bench-vrp-" + std::to_string(getpid());
    if (nng_req0_open(&s) != 0 || nng_listen(s, url.c_str(), nullptr, 0) != 0)
        return 1;
    // A reply missing for 20 seconds makes nng_recv() fail, which aborts the run instead of
    // hanging it.
    nng_socket_set_ms(s, NNG_OPT_RECVTIMEO, 20000);
    nng_socket_set_ms(s, NNG_OPT_REQ_RESENDTIME, 0);
    // The socket is listening already, so the child has something to connect to as soon as it
    // runs.
    pid_t pid = fork();
    if (pid == 0) {
        char *argv[] = {(char *)"zorvperl", url.data(), repcase.data(), (char *)"rep", nullptr};
        execv(ZORV_VRPSERVER, argv);
        // Reached only when execv() fails; _exit() leaves the parent's exit handlers and copied
        // stdio buffers alone.
        _exit(1);
    }
    // The request was encoded beforehand and the reply is dropped undecoded, so what vrp_cmd costs
    // beyond this is mostly the client's and server's own work.
    double raw = zorvbench::best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            if (nng_send(s, request_bytes.data(), request_bytes.size(), 0) != 0)
                abort();
            char *buf = nullptr;
            size_t len = 0;
            if (nng_recv(s, &buf, &len, NNG_FLAG_ALLOC) != 0)
                abort();
            // NNG_FLAG_ALLOC made nng allocate the message, so it goes back through nng_free()
            // with the length received.
            nng_free(buf, len);
        }
    });
    nng_close(s);
    // The echo program is ended by force, then waited for so that no zombie remains.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    qe_free(qe);
    printf("request %zu bytes, reply %zu bytes\n", request_bytes.size(), reply_bytes.size());
    zorvbench::report("vrp_cmd round trip, 20-option entry (goal 0.5x)", ours, raw,
                      "raw nng req/rep, same bytes");
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0)
        return 1;
    return 0;
}
