// A stand-in for the external server programs the gateway starts: it dials
// the address given as its second argument, greets with a function mask and
// answers requests as its case file (the third argument) tells it. It
// records its arguments, its environment and every request in <file>.rec
// for the test to read.
//
// Case file lines:
//   mask N            the greeting's function_mask
//   greet CMD RESULT  the greeting's cmd and result (default 1 0)
//   nogreet           send no greeting
//   reply HEX         the next reply's bytes (in order; then the default)
//   default HEX       the reply after the listed ones (else cmd+1, status 0)
//   delay MS          wait before each reply
//   silent            answer no request
//   ignore-exit       keep running on EXIT
//   exitafter N CODE  exit with CODE after answering N requests
//   exitcode CODE     the exit code on EXIT
//   rep               a rep socket instead of pair: answer every request
//                     with the reply bytes (the benchmark's echo baseline)
#include <cbor.h>
#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <nng/protocol/reqrep0/rep.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((char)strtol(h.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

std::string hex(const void *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = ((const unsigned char *)p)[i];
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

std::string encode(int cmd, int result, uint64_t mask, int status)
{
    cbor_item_t *m = cbor_new_indefinite_map();
    auto add = [&](const char *k, cbor_item_t *v) {
        cbor_map_add(m, (struct cbor_pair){cbor_move(cbor_build_string(k)), cbor_move(v)});
    };
    add("cmd", cbor_build_uint8((uint8_t)cmd));
    if (status)
        add("status", cbor_build_uint8((uint8_t)status));
    if (result)
        add("result", cbor_build_uint32((uint32_t)result));
    if (mask)
        add("function_mask", cbor_build_uint64(mask));
    unsigned char *buf = nullptr;
    size_t size = 0, n = cbor_serialize_alloc(m, &buf, &size);
    std::string out((const char *)buf, n);
    free(buf);
    cbor_decref(&m);
    return out;
}

int cmd_of(const void *p, size_t n)
{
    struct cbor_load_result r;
    cbor_item_t *item = cbor_load((cbor_data)p, n, &r);
    int cmd = -1;
    if (item && cbor_isa_map(item)) {
        struct cbor_pair *pairs = cbor_map_handle(item);
        for (size_t i = 0; i < cbor_map_size(item); i++)
            if (cbor_isa_string(pairs[i].key) && cbor_string_is_definite(pairs[i].key) &&
                cbor_string_length(pairs[i].key) == 3 &&
                memcmp(cbor_string_handle(pairs[i].key), "cmd", 3) == 0 &&
                cbor_isa_uint(pairs[i].value))
                cmd = (int)cbor_get_int(pairs[i].value);
    }
    if (item)
        cbor_decref(&item);
    return cmd;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    std::string file = argv[2];
    FILE *rec = fopen((file + ".rec").c_str(), "a");
    if (!rec)
        return 2;
    fprintf(rec, "pid %d\nargc %d\n", (int)getpid(), argc);
    for (int i = 0; i < argc; i++)
        fprintf(rec, "argv %d %s\n", i, argv[i]);
    for (char **e = environ; *e; e++)
        fprintf(rec, "env %s\n", *e);
    fflush(rec);

    uint64_t mask = 0;
    int greet_cmd = 1, greet_result = 0, delay = 0, exitafter = -1, exitafter_code = 0,
        exitcode = 0;
    bool greet = true, silent = false, ignore_exit = false, rep = false;
    std::deque<std::string> replies;
    std::string fallback;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string k;
        ls >> k;
        if (k == "mask")
            ls >> mask;
        else if (k == "greet")
            ls >> greet_cmd >> greet_result;
        else if (k == "nogreet")
            greet = false;
        else if (k == "reply" || k == "default") {
            std::string h;
            ls >> h;
            if (k == "reply")
                replies.push_back(unhex(h));
            else
                fallback = unhex(h);
        } else if (k == "delay")
            ls >> delay;
        else if (k == "silent")
            silent = true;
        else if (k == "ignore-exit")
            ignore_exit = true;
        else if (k == "exitafter")
            ls >> exitafter >> exitafter_code;
        else if (k == "exitcode")
            ls >> exitcode;
        else if (k == "rep")
            rep = true;
    }

    nng_socket s;
    if ((rep ? nng_rep0_open(&s) : nng_pair0_open(&s)) != 0)
        return 3;
    // keeps redialling until the gateway takes the connection
    nng_dialer d;
    nng_dialer_create(&d, s, argv[1]);
    nng_dialer_set_ms(d, NNG_OPT_RECONNMINT, 1);
    nng_dialer_set_ms(d, NNG_OPT_RECONNMAXT, 10);
    if (nng_dialer_start(d, NNG_FLAG_NONBLOCK) != 0)
        return 3;
    if (greet && !rep) {
        std::string g = encode(greet_cmd, greet_result, mask, 0);
        nng_send(s, g.data(), g.size(), 0);
    }
    int answered = 0;
    for (;;) {
        nng_msg *msg = nullptr;
        if (nng_recvmsg(s, &msg, 0) != 0)
            return 4;
        int cmd = rep ? 4 : cmd_of(nng_msg_body(msg), nng_msg_len(msg));
        if (!rep) {
            fprintf(rec, "req %s\n", hex(nng_msg_body(msg), nng_msg_len(msg)).c_str());
            fflush(rec);
        }
        nng_msg_free(msg);
        if (cmd == 2) {
            if (ignore_exit)
                continue;
            fclose(rec);
            nng_close(s);
            return exitcode;
        }
        if (cmd != 4 && cmd != 6 && cmd != 8 && cmd != 10 && cmd != 12)
            continue;
        if (silent)
            continue;
        if (delay)
            usleep((useconds_t)delay * 1000);
        std::string out;
        if (!replies.empty()) {
            out = replies.front();
            replies.pop_front();
        } else if (!fallback.empty()) {
            out = fallback;
        } else {
            out = encode(cmd + 1, 0, 0, 0);
        }
        nng_send(s, out.data(), out.size(), 0);
        if (++answered == exitafter) {
            fclose(rec);
            usleep(100 * 1000);
            nng_close(s);
            return exitafter_code;
        }
    }
}
