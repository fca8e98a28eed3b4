// Messages and records that come back from files at start-up: the XML
// form the daemon's --importxml reads ("zorv.xml" of the working
// directory) and the queue file "queues.dat" of the base directory. The
// first byte chooses the reader, the rest is the file. Every entry that
// reaches the queues is written as the store writes it and freed; records
// reach receivers that free them, as the stores would take them over.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "avl-pellan.h"
#include "connector.h"
#include "dlr.h"
#include "fuzzutil.h"
#include "kwsession.h"
#include "list.h"
#include "ll.h"
#include "persist.h"
#include "qap.h"
#include "queue.h"
#include "sat.h"
#include "storage.h"
#include "vbuf.h"

namespace {

connector_t *out;

connector_t *route(connector_t *, QE *)
{
    return out;
}

// the queues' receiver: the entry must be whole enough to be stored
int add_to_user(connector_t *, QE *qe, int)
{
    vbuf_t v;
    vbuf_init0(&v);
    storage_pack_qe(&v, qe);
    vbuf_freeptr(&v);
    qe_free(qe);
    return 0;
}

int dlr_take(dlr_t *d)
{
    dlr_free(d);
    return 0;
}

int sat_take(satpool_t *, const char *, satentry_t *e, time_t)
{
    satentry_free(e);
    return 0;
}

int kwsession_take(kwsession_t *)
{
    return 0;
}

// the import reads the working directory; libFuzzer writes its findings
// into the one it was started in
void import_xml(const std::string &doc)
{
    static int started_in = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string &dir = zorvfuzz::tempdir();
    zorvfuzz::write_file(dir + "/" + PERSIST_XML_FILE, doc);
    if (started_in < 0 || chdir(dir.c_str()) != 0)
        abort();
    persist_importxml();
    if (fchdir(started_in) != 0)
        abort();
    unlink((dir + "/" + PERSIST_XML_FILE).c_str());
}

void load_queue_file(const std::string &body)
{
    const std::string &dir = zorvfuzz::tempdir();
    zorvfuzz::write_file(dir + "/queues.dat", body);
    queues_loadfile(dir.c_str(), "queues.dat", nullptr);
    unlink((dir + "/queues.dat").c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::init_modules(true);
    // a connector the imported sessions may name
    out = connector_create("OUT1");
    out->type = CONNECTOR_TYPE_OUTGOING;
    out->protocol = PROTOCOL_YXE;
    connector_add(out);
    connector_conf_begin(out);
    connector_conf_publish(out);
    qe_hooks_t hooks;
    qe_get_hooks(&hooks);
    hooks.route = route;
    hooks.add_to_user = add_to_user;
    qe_set_hooks(&hooks);
    persist_hooks = persist_hooks_t{};
    persist_hooks.dlr_save = dlr_take;
    persist_hooks.sat_add_entry = sat_take;
    persist_hooks.kwsession_save = kwsession_take;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    if (in.byte() & 1)
        load_queue_file(in.rest_string());
    else
        import_xml(in.rest_string());
    return 0;
}
