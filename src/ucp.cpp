// The UCP module's calls from the connector framework (set-up, code maps,
// clean-up), the code maps between SMPP and UCP codes and the notification
// texts of operation 53. The codec is ucp-op.
#include "ucp.h"

#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "confutils.h"
#include "connector.h"
#include "connectorserve.h"
#include "connectorlog-internal.h"
#include "dynconf3.h"
#include "log.h"
#include "memory.h"
#include "pbuf.h"
#include "qap.h"
#include "scts-db.h"
#include "tcdriver.h"
#include "ucp-op.h"
#include "vbuf.h"

namespace {

// ---- built-in rows ----

// SMPP command status -> UCP EC, where a UCP client is answered for an
// SMPP partner
struct EcRange {
    // Both ends are included: populate_smpp_to_ec_map walks the codes from first to last, so {3,
    // 4, 4} gives status 3 and status 4 the EC 4. A row for a single code names it twice, as {5,
    // 5, 7} does.
    int first, last, ec;
};
// Statuses between the rows, such as 9 or 18, get no entry, so they have an EC only if the
// connector's file adds one.
const EcRange builtin_smpp_to_ec[] = {
    {1, 2, 2},     {3, 4, 4},     {5, 5, 7},       {6, 6, 12},      {7, 8, 2},
    {10, 11, 6},   {12, 12, 27},  {13, 15, 7},     {17, 17, 27},    {19, 19, 27},
    {20, 20, 104}, {21, 21, 103}, {51, 51, 4},     {52, 52, 6},     {64, 64, 6},
    {66, 68, 2},   {69, 69, 104}, {72, 73, 6},     {80, 81, 6},     {83, 83, 7},
    {84, 85, 2},   {88, 88, 104}, {97, 98, 22},    {99, 99, 27},    {100, 100, 240},
    {101, 101, 241}, {102, 102, 242}, {103, 103, 247}, {192, 196, 2}, {254, 254, 22},
    {255, 255, 2},
};

// code -> RSN, MERR; with add_code MERR is merr plus the code
struct RsnRange {
    int first, last, rsn, merr;
    // When set, merr is a base and not a result: {44, 48, 106, 100, true} turns code 44 into RSN
    // 106, MERR 144 and code 48 into MERR 148. A base of 0 passes the code through, so 240 gives
    // MERR 240.
    bool add_code;
};

// SMPP command status of a failed message -> RSN, MERR
const RsnRange builtin_message_errors[] = {
    {6, 6, 106, 12, false},    {7, 7, 127, 2, false},    {8, 8, 126, 2, false},
    {10, 10, 101, 6, false},   {11, 11, 206, 6, false},  {20, 20, 109, 37, false},
    {67, 67, 127, 2, false},   {69, 69, 105, 105, false}, {72, 73, 127, 6, false},
    {80, 81, 206, 6, false},   {88, 88, 109, 37, false}, {97, 97, 127, 22, false},
    {98, 98, 205, 22, false},  {192, 192, 203, 2, false}, {193, 196, 127, 2, false},
    {254, 254, 108, 22, false}, {255, 255, 127, 2, false},
};

// SMPP network error code -> RSN, MERR; only with a proxied connector
const RsnRange builtin_network_errors[] = {
    {0, 0, 9, 0, false},        {1, 1, 101, 101, false},   {2, 2, 101, 102, false},
    {5, 5, 101, 105, false},    {9, 9, 101, 109, false},   {11, 11, 2, 111, false},
    {12, 12, 125, 112, false},  {13, 13, 103, 131, false}, {15, 15, 100, 115, false},
    {21, 21, 100, 121, false},  {22, 22, 3, 122, false},   {31, 31, 209, 133, false},
    {32, 32, 4, 132, false},    {34, 34, 126, 134, false}, {35, 35, 127, 2, false},
    {36, 36, 127, 135, false},  {40, 40, 210, 140, false}, {41, 41, 116, 141, false},
    {42, 42, 111, 142, false},  {43, 43, 208, 143, false}, {44, 48, 106, 100, true},
    {49, 50, 210, 100, true},   {53, 54, 210, 100, true},  {60, 69, 107, 100, true},
    {71, 71, 107, 100, true},   {80, 80, 207, 180, false}, {81, 81, 106, 181, false},
    {82, 82, 127, 182, false},  {83, 91, 10, 100, true},   {92, 92, 119, 192, false},
    {93, 93, 203, 193, false},  {94, 94, 103, 194, false}, {240, 242, 5, 0, true},
    {243, 246, 10, 0, true},    {305, 305, 10, 305, false},
};

// Expands each range into one map entry per code, because look-ups go by single code. It has to
// run before the configured file is read into the same map and before the map is published.
void add_rows(map_t *m, const RsnRange *rows, size_t n)
{
    for (size_t i = 0; i < n; i++)
        for (int code = rows[i].first; code <= rows[i].last; code++)
            map_add2(m, code, rows[i].rsn, rows[i].add_code ? rows[i].merr + code : rows[i].merr);
}

// MERR -> its explanation, where neither map has one
struct Mers {
    int merr;
    const char *text;
};
const Mers builtin_mers[] = {
    {0, "unknown"},
    {2, "Syntax error"},
    {4, "Operation not allowed"},
    {6, "AdC not valid"},
    {12, "Priority not allowed"},
    {22, "Time period not valid"},
    {27, "Message not found in SMSC"},
    {101, "unknown subscriber"},
    {102, "GPRS subscription unknown"},
    {103, "Facility not provided"},
    {105, "sub unidentified at msc"},
    {106, "SC congestion"},
    {109, "illegal subscriber at msc"},
    {111, "not provisioned"},
    {112, "equipment illegal at msc"},
    {115, "CUG reject"},
    {121, "facility not supported"},
    {122, "subscriber roamed into different plmn"},
    {131, "call barred"},
    {132, "gprs connection suspended"},
    {133, "sub busy for MT-SMS"},
    {134, "system failure"},
    {135, "unexpected data value"},
    {140, "Memory capacity exceeded"},
    {141, "error in MS receiving messagedata value"},
    {142, "SMS not supported by MS"},
    {143, "FCS - SM type 0 not supported"},
    {144, "FCS - cannot replace short message"},
    {145, "FCS - unspecified TP-PID error"},
    {146, "FCS - message class not supported"},
    {147, "FCS - unspecified TP-DCS error"},
    {148, "FCS - TPDU not supported"},
    {149, "FCS - sms storage full"},
    {150, "FCS - no sms storage capability in sim"},
    {153, "FCS - SIM application toolkit busy"},
    {154, "FCS - SIM data download error"},
    {160, "absent subscriber"},
    {161, "absent subscriber detached"},
    {162, "MS failed to respond to 2 page requests"},
    {163, "restricted area or roaming restriction"},
    {164, "sub deregistered in HLR for non GPRS"},
    {165, "MS purged for non GPRS"},
    {166, "no page response via SGSN"},
    {167, "absent subscriber GPRS detached"},
    {168, "sub deregistered in HLR for PRS"},
    {169, "MS purged for GPRS"},
    {171, "unidentified sub at GPRS"},
    {180, "duplicate invoke ID"},
    {181, "not a supported service"},
    {182, "mistyped parameter"},
    {183, "TCAP transaction timeout at SMSC"},
    {184, "SS7 resource limitation"},
    {185, "error initiating release"},
    {186, "unrecognised error"},
    {187, "unexpected error"},
    {188, "unexpected response from peer"},
    {189, "service completion failure"},
    {190, "invalid response received"},
    {191, "invalid response received"},
    {192, "SS7 TCAP GT translation failure"},
    {193, "decoding problem"},
    {194, "MT IMSI barring"},
    {210, "Memory Capacity Exceeded"},
    {240, "ESME has returned status 0x64 ESME_RX_T_APP N"},
    {241, "ESME has returned status 0x65 ESME_RX_T_APP N"},
    {242, "ESME has returned status 0x66 ESME_RX_T_APP N or other status code not mentioned "
          "in error 240 and 241"},
    {243, "ESME has not returned any response within the configured timeout"},
    {244, "ESME is disconnecting"},
    {245, "ESME socket congested or no ACKs returned for the last messages"},
    {246, "ESME has disconnected"},
    {305, "No delivery attempt; message inserted into a Queue"},
    {65283, "VP exceeded"},
};

// Returns static text that the caller must not free, or NULL for a MERR outside the table, such as
// 1.
const char *builtin_mers_text(int merr)
{
    for (const Mers &m : builtin_mers)
        if (m.merr == merr)
            return m.text;
    return nullptr;
}

// ---- notification texts ----

// the statuses with a text of their own, their keys and built-in texts
struct Template {
    int status;
    conf_name_t key;
    const char *builtin;
};
// The other statuses borrow one of these texts in ucp_get_acision_msg. A keyword used here must
// also stand in the names table of acision_parse_msg, or it is dropped from the text with a
// warning.
const Template templates[] = {
    {QAP_STATUS_DELIVERED, CONF_DLRMSG_DELIVERED,
     "Message for @MRAD, with identification @MSCTS has been delivered on @MADD4 at @MADT2 "
     "(@MOAD)."},
    {QAP_STATUS_QUEUED, CONF_DLRMSG_BUFFERED,
     "Message for @MRAD, with identification @MSCTS has been buffered (@MOAD)."},
    {QAP_STATUS_DELETED, CONF_DLRMSG_DELETED,
     "Message for @MRAD, with identification @MSCTS could not be delivered, because it has been "
     "deleted (@MOAD)."},
    {QAP_STATUS_FAILED, CONF_DLRMSG_FAILED,
     "Message for @MRAD, with identification @MSCTS could not be delivered (@MOAD), because "
     "@MERS (code @MERR)."},
};

// the texts by message status; slots without a text of their own are NULL
struct Texts {
    // The array has one slot more than QAP_STATUS_LAST so that the last status is itself a valid
    // index.
    acision_msg_t *slot[QAP_STATUS_LAST + 1] = {};
    // The slots own their texts, so deleting a Texts is enough to release them, both after a lost
    // race in ucp_init_acision_messages and in ucp_cleanup. Unfilled slots are NULL, which
    // acision_msg_free accepts.
    ~Texts()
    {
        for (acision_msg_t *m : slot)
            acision_msg_free(m);
    }
};

// ---- the global maps and texts ----
//
// Each is built aside on the thread that creates connectors and published
// whole, at most once: instance threads load the pointer and read without
// a lock, and nothing changes a published map until ucp_cleanup.

std::atomic<map_t *> g_network_errors{nullptr};
std::atomic<map_t *> g_message_errors{nullptr};
// Set only once a general file has been read, so it can stay null for the whole run. The built-in
// explanations are not put in it; append_mers turns to builtin_mers by itself.
std::atomic<map_t *> g_merr_to_mers{nullptr};
// Published by the same one-time exchange as the maps, but not through publish, which frees a
// map_t; this object needs delete.
std::atomic<Texts *> g_texts{nullptr};

// true when m became the published map; else m is freed
bool publish(std::atomic<map_t *> &slot, map_t *m)
{
    // The exchange expects null here and, if it fails, overwrites this variable with the pointer
    // it found, so it has to be a fresh local. The release half of the ordering makes the filled
    // map visible to a thread that loads the pointer with acquire.
    map_t *none = nullptr;
    if (slot.compare_exchange_strong(none, m, std::memory_order_acq_rel))
        return true;
    // Another map is already in place and may have readers, so the new one is dropped instead of
    // swapped in. A caller must not use its own pointer to m after this function returns, since m
    // may be gone.
    map_free(m);
    return false;
}

// the configuration being applied (the current one outside a run)
std::string general_text(conf_name_t key)
{
    // A key without a value and a key with an empty value both give an empty string, so callers
    // need one test to fall back to a built-in text or skip a file.
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(connector_building_snapshot(), key, &v);
    // Copied by length, and before v is destroyed, so the result does not depend on the buffer.
    std::string s = v && v->len > 0 ? std::string(v->ptr, v->len) : std::string();
    vbuf_destroy(v);
    return s;
}

const connconf_t *conf_of(connectorchild_t *cc)
{
    // Null for a missing child or one without a connector; the look-ups below then use only the
    // tables that are not tied to a connector.
    return cc && cc->connector ? connector_conf(cc->connector) : nullptr;
}

void trninfo_free_slot(connectorchild_t *cc)
{
    ucp_trninfo_free(cc);
}

// A message, a report, an alert or the response to one, whole: the reader
// takes it in a row with the one before (connector_reader). The frame
// between STX and ETX begins "TT/LLLLL/O/OT/".
int wanted_in_row(const char *f, size_t n)
{
    // The length test comes first so that the fixed positions can be read. In "00/00050/O/51/" the
    // slashes stand at 2, 8, 10 and 13, the O or R at 9 and the operation at 11 and 12. The casts
    // are needed because isdigit is undefined for negative char values.
    if (n < UCP_HEADER_LEN || f[2] != '/' || f[8] != '/' || f[10] != '/' || f[13] != '/' ||
        (f[9] != 'O' && f[9] != 'R') || !isdigit((unsigned char)f[11]) ||
        !isdigit((unsigned char)f[12]))
        return 0;
    // Both characters are known to be digits here, so '5' and '1' give 5 * 10 + 1 = 51. A
    // well-formed frame of an operation not listed below returns 0, just like a malformed one.
    const int ot = (f[11] - '0') * 10 + (f[12] - '0');
    return ot == UCP_OP_SUBMIT_SHORT_MESSAGE || ot == UCP_OP_DELIVERY_SHORT_MESSAGE ||
           ot == UCP_OP_DELIVERY_NOTIFICATION || ot == UCP_OP_MT_ALERT;
}

int request_buffered(connectorthread_t *ct)
{
    return cc_frame_buffered(ct, UCP_STX, UCP_ETX, wanted_in_row);
}

} // namespace

extern "C" {

// ==== the framework's calls ======================================================================

void ucp_func_setup(struct connector_t *connector)
{
    if (!connector)
        return;
    connector->func_keepalive = ucp_op_mt_alert;
    connector->func_login = ucp_login;
    connector->func_readoperation = ucp_readop;
    connector->func_request_buffered = request_buffered;
    connector->func_send = ucp_send;
    connector->func_trninfo_init = ucp_trninfo_init;
    connector->func_trninfo_free = trninfo_free_slot;
    connector->func_clear_trn = ucp_clear_trn;
}

// The result depends on the connectors that exist at the time of the call: the built-in rows go in
// only if at least one that is not closing has proxies set. A connector added later does not
// change a map that is already published.
void ucp_populate_network_tree(void)
{
    if (g_network_errors.load(std::memory_order_acquire))
        return;
    map_t *m = map_create(MAP_INT_INT);
    bool proxied = false;
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all) && !proxied; i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c || (connector_getflags(c, 1) & CONN_F2_CLOSING))
            continue;
        // The configuration is used only between pin and unpin. The one fact needed is copied into
        // proxied first, so nothing refers to the configuration after the unpin.
        connector_pin_t pin{};
        const connconf_t *conf = connector_pin(c, &pin);
        proxied = conf && conf->proxies;
        connector_unpin(&pin);
    }
    pbuf_free(all);
    if (proxied)
        add_rows(m, builtin_network_errors,
                 sizeof builtin_network_errors / sizeof builtin_network_errors[0]);
    // The configured file is read last, on top of any built-in rows, and also when no connector is
    // proxied. With neither source an empty map is published, which still keeps later calls from
    // repeating the work.
    map_read_configged(m, CONF_SMPP_NEC_TO_UCP_MAP);
    publish(g_network_errors, m);
}

// Can be called for one connector after another: the texts and the message-error map are built by
// the first call, and only the EC map belongs to the connector given. The network-error map is not
// built here; ucp_populate_network_tree looks at all connectors and needs a call of its own.
void ucp_load_maps(struct connector_t *connector, const char *file)
{
    ucp_init_acision_messages();
    populate_smpp_to_ec_map(connector);
    populate_message_tree();
    // Without a file name the global map stays null, so a later call that brings one can still
    // load it.
    if (!g_merr_to_mers.load(std::memory_order_acquire) && file && *file)
        ucp_read_merr_to_mers_map(nullptr, file);
}

int ucp_read_esme_to_ec_map(struct connector_t *connector, const char *file)
{
    connconf_t *d = connector_conf_draft(connector);
    if (!d || !file)
        return -1;
    // the file's rows add to the built-in ones and replace those they name
    populate_smpp_to_ec_map(connector);
    // The map stays in the draft even if the read fails, so the connector keeps at least the
    // built-in codes while the caller gets the error code.
    int rc = map_read(d->smpp_to_ucp_ec_map, file);
    if (rc != 0)
        xlog(XLOG_ERROR, "%s: %s cannot read all of SMPP_ESME_TO_UCP_EC_MAP `%s'\n",
             "ucp_read_esme_to_ec_map", conn_name(connector), file);
    return rc;
}

// Unlike the EC map, this one gets no built-in rows. A code the file does not name falls through
// to the general map in ucp_from_network_error.
int ucp_read_smpp_nec_to_ucp_map(struct connector_t *connector, const char *file)
{
    connconf_t *d = connector_conf_draft(connector);
    if (!d || !file)
        return -1;
    map_t *m = map_create(MAP_INT_INT);
    int rc = map_read(m, file);
    if (rc != 0)
        xlog(XLOG_ERROR, "%s: %s cannot read all of SMPP_NEC_TO_UCP_MAP `%s'\n",
             "ucp_read_smpp_nec_to_ucp_map", conn_name(connector), file);
    // A second file replaces the first instead of adding to it. The new map is installed even when
    // map_read reported an error.
    map_free(d->smpp_nec_to_ucp_map);
    d->smpp_nec_to_ucp_map = m;
    return rc;
}

// With a connector, the file goes into that connector's draft and a repeat replaces the earlier
// map; without one, it fills the global map and a repeat is ignored. A missing file name counts as
// nothing to do and gives 0, where the two readers above give -1.
int ucp_read_merr_to_mers_map(struct connector_t *connector, const char *file)
{
    static const char *fn = "ucp_read_merr_to_mers_map";
    if (!file)
        return 0;
    if (connector) {
        connconf_t *d = connector_conf_draft(connector);
        if (!d)
            return -1;
        xlog(XLOG_DEBUG2, "%s: %s read merr2mers map %s\n", fn, conn_name(connector), file);
        map_t *m = map_create(MAP_STRING);
        int rc = map_read(m, file);
        if (rc != 0)
            xlog(XLOG_ERROR, "%s: %s cannot read all of UCP_MERR_TO_MERS_MAP `%s'\n", fn,
                 conn_name(connector), file);
        map_free(d->merr_to_mers_map);
        d->merr_to_mers_map = m;
        return rc;
    }
    // the global map is read once: instance threads may be reading it
    if (g_merr_to_mers.load(std::memory_order_acquire))
        return 0;
    xlog(XLOG_DEBUG2, "%s: read global merr2mers map %s\n", fn, file);
    map_t *m = map_create(MAP_STRING);
    int rc = map_read(m, file);
    if (rc != 0)
        xlog(XLOG_ERROR, "%s: cannot read all of the general UCP_MERR_TO_MERS_MAP `%s'\n", fn,
             file);
    // Also published after an incomplete read, so the next call returns 0 at the test above and
    // does not try the file again. The caller learns of the failure only from this rc.
    publish(g_merr_to_mers, m);
    return rc;
}

// Frees the three code maps, while conf itself stays with the caller. The pointers are cleared so
// that a second call or a later look-up does not meet a freed map.
void ucp_cleanup_connector(struct connconf_t *conf)
{
    if (!conf)
        return;
    map_free(conf->smpp_to_ucp_ec_map);
    conf->smpp_to_ucp_ec_map = nullptr;
    map_free(conf->smpp_nec_to_ucp_map);
    conf->smpp_nec_to_ucp_map = nullptr;
    map_free(conf->merr_to_mers_map);
    conf->merr_to_mers_map = nullptr;
}

// Must run only when no instance thread can still do a look-up: readers hold neither a lock nor a
// reference, so a map loaded just before the exchange would be freed while in use. Swapping in
// null keeps a second call from freeing anything twice and lets the loaders build the maps again.
int ucp_cleanup(void)
{
    map_free(g_message_errors.exchange(nullptr));
    map_free(g_network_errors.exchange(nullptr));
    map_free(g_merr_to_mers.exchange(nullptr));
    delete g_texts.exchange(nullptr);
    scts_db_shutdown();
    return 0;
}

// ==== code maps ==================================================================================

void populate_smpp_to_ec_map(struct connector_t *connector)
{
    // A map already in the draft is left alone. ucp_load_maps may therefore come after
    // ucp_read_esme_to_ec_map without losing the rows of the connector's file.
    connconf_t *d = connector_conf_draft(connector);
    if (!d || d->smpp_to_ucp_ec_map)
        return;
    map_t *m = map_create(MAP_INT_STRING);
    for (const EcRange &r : builtin_smpp_to_ec)
        for (int code = r.first; code <= r.last; code++)
            map_add_int_string(m, code, r.ec, nullptr);
    d->smpp_to_ucp_ec_map = m;
}

// The built-in rows go in whether or not a connector is proxied, unlike those for network errors.
// The configured file has to be read before publish, because the map may not change afterwards.
void populate_message_tree(void)
{
    if (g_message_errors.load(std::memory_order_acquire))
        return;
    map_t *m = map_create(MAP_INT_INT);
    add_rows(m, builtin_message_errors,
             sizeof builtin_message_errors / sizeof builtin_message_errors[0]);
    map_read_configged(m, CONF_SMPP_ESME_TO_UCP_MAP);
    publish(g_message_errors, m);
}

// Returns 0 both when the file was read and when none is configured, so a map with only built-in
// rows is no error. The key is passed as a plain int and cast back to conf_name_t here.
int map_read_configged(struct map_t *map, int key)
{
    std::string file = general_text((conf_name_t)key);
    if (!map || file.empty())
        return 0;
    int rc = map_read(map, file.c_str());
    if (rc != 0)
        xlog(XLOG_ERROR, "%s: cannot read all of %s `%s'\n", "map_read_configged",
             dynconf3_get_keyname((conf_name_t)key), file.c_str());
    return rc;
}

// The connector's own row wins and the general map serves the codes it lacks. rsn and merr count
// only when the result is not 0.
int ucp_from_network_error(struct connectorchild_t *cc, int code, int *rsn, int *merr)
{
    const connconf_t *conf = conf_of(cc);
    if (conf && map_get_values(conf->smpp_nec_to_ucp_map, code, rsn, merr))
        return 1;
    return map_get_values(g_network_errors.load(std::memory_order_acquire), code, rsn, merr);
}

int ucp_from_message_error(int code, int *rsn, int *merr)
{
    return map_get_values(g_message_errors.load(std::memory_order_acquire), code, rsn, merr);
}

// Tries the general map, then the connector's own, then the built-in texts. Where both maps
// explain a MERR the general text is used, the reverse of the order in ucp_from_network_error.
// Returns 0 if none of the three has a text.
int append_mers(struct connectorchild_t *cc, vbuf_t *out, int merr)
{
    if (!out)
        return 0;
    if (map_get_string(g_merr_to_mers.load(std::memory_order_acquire), merr, out))
        return 1;
    const connconf_t *conf = conf_of(cc);
    if (conf && map_get_string(conf->merr_to_mers_map, merr, out))
        return 1;
    const char *text = builtin_mers_text(merr);
    if (!text)
        return 0;
    vbuf_append(out, text);
    return 1;
}

// ==== notification texts ====================================================================

acision_msg_t *acision_parse_msg(const char *text)
{
    // The text is cut into parts, each a run of plain text followed by one keyword. "(@MOAD)."
    // gives two: "(" with ACISION_MOAD, then ")." with ACISION_NONE. Whoever renders a message
    // walks the parts in order.
    static const struct {
        const char *name;
        acision_key_t key;
    } names[] = {{"MOAD", ACISION_MOAD},   {"MRAD", ACISION_MRAD},   {"MERR", ACISION_MERR},
                 {"MERS", ACISION_MERS},   {"MSCTS", ACISION_MSCTS}, {"MADD4", ACISION_MADD4},
                 {"MADT2", ACISION_MADT2}};
    std::vector<acision_msgpart_t> parts;
    // An empty run is stored as a null text, which happens when a keyword opens the text or
    // directly follows another, so users of the parts must expect null.
    auto add = [&](const std::string &t, acision_key_t key) {
        parts.push_back({t.empty() ? nullptr : xstrdup(t.c_str()), key});
    };
    std::string pending;
    for (const char *p = text ? text : ""; *p;) {
        if (*p != '@') {
            pending += *p++;
            continue;
        }
        const char *n = ++p;
        // The name takes all capitals and digits that follow, so "@MRADX" is looked up as MRADX
        // and not as MRAD followed by X. A lone @ yields an empty name and counts as unknown.
        while ((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
            p++;
        std::string name(n, (size_t)(p - n));
        acision_key_t key = ACISION_NONE;
        bool known = false;
        for (const auto &k : names)
            if (name == k.name) {
                key = k.key;
                known = true;
            }
        if (!known)
            xlog(XLOG_WARNING, "%s: unknown keyword @%s in the notification text `%s', left out\n",
                 "acision_parse_msg", name.c_str(), text);
        // An unknown keyword also closes the part, with ACISION_NONE, so the text before it is
        // kept and only the keyword disappears.
        add(pending, key);
        pending.clear();
    }
    if (!pending.empty())
        add(pending, ACISION_NONE);
    acision_msg_t *msg = (acision_msg_t *)zorv_calloc(1, sizeof *msg);
    msg->nparts = (int)parts.size();
    if (!parts.empty()) {
        msg->parts = (acision_msgpart_t *)zorv_calloc(parts.size(), sizeof(acision_msgpart_t));
        // Only the pointers are copied. The vector does not free the texts when it goes, so they
        // now belong to the message and are released by acision_msg_free.
        for (size_t i = 0; i < parts.size(); i++)
            msg->parts[i] = parts[i];
    }
    return msg;
}

void acision_msg_free(acision_msg_t *msg)
{
    if (!msg)
        return;
    for (int i = 0; i < msg->nparts; i++)
        zorv_free(msg->parts[i].text);
    zorv_free(msg->parts);
    zorv_free(msg);
}

void ucp_init_acision_messages(void)
{
    // Because of this early return, a changed text in the configuration has no effect until
    // ucp_cleanup has dropped the published ones.
    if (g_texts.load(std::memory_order_acquire))
        return;
    Texts *t = new Texts;
    for (const Template &k : templates) {
        std::string value = general_text(k.key);
        t->slot[k.status] = acision_parse_msg(value.empty() ? k.builtin : value.c_str());
    }
    Texts *none = nullptr;
    if (!g_texts.compare_exchange_strong(none, t, std::memory_order_acq_rel))
        delete t;
}

// The result belongs to the global texts: callers must not free it, and it is valid only until
// ucp_cleanup. It is NULL before ucp_init_acision_messages has run. The connector child plays no
// part in the choice.
const acision_msg_t *ucp_get_acision_msg(struct connectorchild_t *, int status)
{
    const Texts *t = g_texts.load(std::memory_order_acquire);
    if (!t)
        return nullptr;
    // Statuses without a text of their own borrow one: a message still on its way reads as
    // buffered, and the other unsuccessful or unclear ends read as failed.
    switch (status) {
    case QAP_STATUS_INPROCESS:
    case QAP_STATUS_RELAYED:
        status = QAP_STATUS_QUEUED;
        break;
    case QAP_STATUS_EXPIRED:
    case QAP_STATUS_REJECTED:
    case QAP_STATUS_CANCELED:
    case QAP_STATUS_ORPHANED:
    case QAP_STATUS_UNKNOWN:
        status = QAP_STATUS_FAILED;
        break;
    }
    // Guards the array index against a status outside the table. A status inside the range but
    // without a text passes and yields its NULL slot.
    if (status < 0 || status > QAP_STATUS_LAST)
        return nullptr;
    return t->slot[status];
}

} // extern "C"
