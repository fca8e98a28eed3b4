// zorvdig: the addresses at which the gateway's mail client would deliver
// for one mail domain, in the order it would try them, through the same
// mail-domain resolver cache as the daemon.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "avl-pellan.h"
#include "dns.h"
#include "list.h"
#include "vbuf.h"
#include "zorvdig.h"

namespace {

// one row of the table
struct hostinfo_t {
    char prio[6];
    std::string hostname;
    int family;
    std::string ipbuf;
};

} // namespace

extern "C" int zorvdig_print(const char *domain, FILE *out)
{
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    dns_init(nullptr);
    domaininfo_t *d = dns_getlockeddomain(domain, nullptr);
    if (d)
        dns_domainunlock(d);
    std::vector<hostinfo_t> rows;
    zorv_ipaddr_t addr;
    memset(&addr, 0, sizeof addr);
    vbuf_init0(&addr.name);
    for (int ok = domain_get_first(d, &addr); ok; ok = domain_get_next(d, &addr)) {
        hostinfo_t h;
        snprintf(h.prio, sizeof h.prio, "%d", (int)addr.prio);
        h.hostname = addr.name.ptr ? addr.name.ptr : "";
        h.family = addr.addr.ss_family;
        char ip[INET6_ADDRSTRLEN] = "";
        if (h.family == AF_INET)
            inet_ntop(AF_INET, &((struct sockaddr_in *)&addr.addr)->sin_addr, ip, sizeof ip);
        else
            inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&addr.addr)->sin6_addr, ip, sizeof ip);
        h.ipbuf = ip;
        rows.push_back(h);
    }
    vbuf_freeptr(&addr.name);
    if (rows.empty()) {
        fprintf(out, "no hits of any kind\n");
    } else {
        int pw = 4, hw = 8;
        for (const auto &r : rows) {
            pw = std::max(pw, (int)strlen(r.prio));
            hw = std::max(hw, (int)r.hostname.size());
        }
        fprintf(out, "%*s  %*s  %-4s  %s\n", pw, "PRIO", -hw, "HOSTNAME", "TYPE", "IP");
        for (const auto &r : rows)
            fprintf(out, "%*s  %*s  %-4s  %s\n", pw, r.prio, -hw, r.hostname.c_str(),
                    r.family == AF_INET ? "A" : "AAAA", r.ipbuf.c_str());
    }
    dns_destroy();
    list_clear_registrars();
    return 0;
}

#ifndef ZORVDIG_NO_MAIN
int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        printf("usage: %s domain\n", argv[0]);
        return 0;
    }
    // exchangers of equal preference are ordered by a random number
    srandom((unsigned)getpid());
    zorvdig_print(argv[1], stdout);
    return 0;
}
#endif
