// The users file of a connector: the input is the file, read in one
// configuration run of the connector at every run, so that each load
// replaces the accounts of the one before.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "access.h"
#include "avl-pellan.h"
#include "connector.h"
#include "fuzzutil.h"
#include "list.h"
#include "ll.h"
#include "qap.h"
#include "routelist.h"

namespace {

connector_t *in;
std::string path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::init_modules(true);
    // an account may name its own route list
    routelist_init(0);
    for (const char *name : {"IN", "OUT"}) {
        connector_t *c = connector_create(name);
        c->type = name[0] == 'I' ? CONNECTOR_TYPE_INCOMING : CONNECTOR_TYPE_OUTGOING;
        c->protocol = PROTOCOL_YXE;
        connector_add(c);
        connector_conf_begin(c);
        connector_conf_publish(c);
        if (name[0] == 'I')
            in = c;
    }
    path = zorvfuzz::tempdir() + "/users";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::write_file(path, zorvfuzz::text(data, size));
    connector_conf_begin(in);
    accessuser_load(in, path.c_str());
    connector_conf_publish(in);
    connector_pins_drop();
    return 0;
}
