// Addresses of messages through their connectors: TON and NPI, the address
// rules on reception and sending, the list check, masquerading and the
// alphanumeric originator encoding.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "connectoraddr.h"

#include <pcre2.h>

#include <cstring>
#include <string>
#include <vector>

#include "access.h"
#include "accesstype.h"
#include "connectorutil.h"
#include "failure.h"
#include "gsm.h"
#include "log.h"
#include "masq.h"
#include "mutex.h"
#include "queue.h"
#include "sat.h"
#include "security.h"
#include "subst.h"
#include "vbuf.h"

namespace {

// Stands in for a missing configuration or name, so the log calls that print it with %s never
// receive a null pointer.
const char *cname(const connconf_t *b)
{
    return b && b->name ? b->name : "<unknown>";
}

const char *ccname(const connectorchild_t *cc)
{
    return cc && cc->nameno ? cc->nameno : "(<unknown>,-1)";
}

// the addressinfo slot of a kind (CONN_ADDR_DEFAULT, CONN_ADDR_FORCED)
const addressinfo_t *slot(const connconf_t *b, int kind, int sourcedest, int inout)
{
    // With no configuration there is no slot; slot_address then yields null and slot_value yields
    // -1, both of which the callers take as "not configured".
    if (!b)
        return nullptr;
    // The index is a sum: the kind gives the base, then the side and the direction each add their
    // offset. The CONN_ADDR_ constants must therefore keep each combination on its own element of
    // addressinfo.
    int i = kind + (sourcedest == ADDR_DEST ? CONN_ADDR_DEST : CONN_ADDR_SOURCE) +
            (inout == ADDR_IN ? CONN_ADDR_IN : CONN_ADDR_OUT);
    return &b->addressinfo[i];
}

const char *slot_address(const connconf_t *b, int kind, int sourcedest, int inout)
{
    const addressinfo_t *a = slot(b, kind, sourcedest, inout);
    return a ? a->address : nullptr;
}

// -1 is the "not set" value throughout this code. It is returned for a missing configuration too,
// so callers need no separate null check before falling back to the next source of a value.
int slot_value(const connconf_t *b, int kind, int sourcedest, int inout, bool npi)
{
    const addressinfo_t *a = slot(b, kind, sourcedest, inout);
    if (!a)
        return -1;
    return npi ? a->npi : a->ton;
}

// Resolves a TON or NPI by priority: the forced slot, then the option stored on the entry, then
// the automatic choice or the default slot. The first value other than -1 wins, and -1 is returned
// when nothing is configured. With forced -1 and a stored option of 5, the result is 5 whatever
// the default says.
int getaddrvalue(connector_t *connector, const QE *qe, int sourcedest, int inout,
                 const char *addr, bool npi)
{
    const connconf_t *b = connector_conf(connector);
    xlog(XLOG_DEBUG2, "%s: %s %s %s address `%s'\n",
         npi ? "connector_getaddrnpi" : "connector_getaddrton", cname(b),
         inout == ADDR_IN ? "incoming" : "outgoing", sourcedest == ADDR_DEST ? "dest" : "source",
         addr ? addr : "");
    int v = slot_value(b, CONN_ADDR_FORCED, sourcedest, inout, npi);
    if (v != -1)
        return v;
    int key = sourcedest == ADDR_DEST ? (npi ? QAP_OPTION_DESTADDRNPI : QAP_OPTION_DESTADDRTON)
                                      : (npi ? QAP_OPTION_SOURCEADDRNPI : QAP_OPTION_SOURCEADDRTON);
    v = qe_option_getint(qe, key, -1);
    if (v != -1)
        return v;
    // Destinations never take part in the automatic choice. They end here with the default slot,
    // as do sources on connectors without the automatic flag.
    if (sourcedest == ADDR_DEST || !(connector_getflags(connector, 0) & CONN_F_AUTOMATICTONNPI))
        return slot_value(b, CONN_ADDR_DEFAULT, sourcedest, inout, npi);
    if (!b)
        return -1;
    // The choice follows the look of the address: "INFO" is alphanumeric, "12345" a short code,
    // and "46701234567" falls to the default branch. A missing address has length 0 and so counts
    // as a short code.
    switch (connector_automatictype(addr, addr ? (int)strlen(addr) : 0)) {
    case ADDR_AUTOTYPE_ALPHANUMERIC:
        return npi ? b->autotonnpi_alphanumeric_npi : b->autotonnpi_alphanumeric_ton;
    case ADDR_AUTOTYPE_SHORTCODE:
        return npi ? b->autotonnpi_shortcode_npi : b->autotonnpi_shortcode_ton;
    default:
        v = npi ? b->autotonnpi_default_npi : b->autotonnpi_default_ton;
        // Just this branch goes on to the default slot when its setting is -1. The alphanumeric
        // and short code settings are returned as they are, even when unset.
        return v != -1 ? v : slot_value(b, CONN_ADDR_DEFAULT, ADDR_SOURCE, ADDR_OUT, npi);
    }
}

// Stores a TON or NPI on the entry, where getaddrvalue later finds it as its second choice. A
// caller passes -1 for "no value received".
void setaddrvalue(connector_t *connector, QE *qe, int sourcedest, int inout, int value, bool npi)
{
    const connconf_t *b = connector_conf(connector);
    int force = slot_value(b, CONN_ADDR_FORCED, sourcedest, inout, npi);
    int dflt = slot_value(b, CONN_ADDR_DEFAULT, sourcedest, inout, npi);
    // Forced beats the received value, which beats the default. With force=-1, value=5 and dflt=1
    // the entry gets 5; with value=-1 it gets 1.
    int newval = force != -1 ? force : value != -1 ? value : dflt;
    if (!npi)
        xlog(XLOG_DEBUG, "%s: %s %s %s force=%d default=%d val=%d -> newval=%d\n",
             "connector_setaddrton", cname(b), sourcedest == ADDR_DEST ? "dest" : "source",
             inout == ADDR_IN ? "in" : "out", force, dflt, value, newval);
    // When nothing supplies a value the entry is left alone, so an option already stored there
    // survives.
    if (newval == -1)
        return;
    int key = sourcedest == ADDR_DEST ? (npi ? QAP_OPTION_DESTADDRNPI : QAP_OPTION_DESTADDRTON)
                                      : (npi ? QAP_OPTION_SOURCEADDRNPI : QAP_OPTION_SOURCEADDRTON);
    qe_option_replaceint(qe, key, newval);
}

// The length test must come first, as it keeps memcmp inside the buffer. A zero length matches
// every address, which is why callers rule out empty prefixes before asking.
bool begins_with(const vbuf_t *v, const char *prefix, size_t n)
{
    return v->len >= n && memcmp(v->ptr, prefix, n) == 0;
}

bool is_empty(const char *s)
{
    return !s || !*s;
}

// the text of an entry's option into v (emptied first)
void option_text(const QE *qe, int key, vbuf_t *v)
{
    // Emptying comes before the lookup, so a missing or empty option leaves v empty instead of
    // holding its earlier text.
    vbuf_init(v);
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    if (p && len > 0)
        vbuf_append2(v, p, len);
}

// Tests a received destination against the connector's compiled pattern; without a pattern, all
// destinations pass. An empty destination is matched too, so a pattern that needs at least one
// character also turns down messages that may otherwise lack a destination.
bool valid_dest(const connconf_t *b, const vbuf_t *dest)
{
    if (!b || !b->valid_destaddr_in)
        return true;
    const pcre2_code *re = (const pcre2_code *)b->valid_destaddr_in;
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    // No anchoring option is passed here, so unless the pattern itself is anchored, a match
    // anywhere in the address is enough.
    int rc = pcre2_match(re, (PCRE2_SPTR)dest->ptr, dest->len, 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    // Negative results cover both "no match" and matching errors, so an address that could not be
    // evaluated is rejected as well.
    if (rc < 0) {
        xlog(XLOG_DEBUG2, "%s: pcre2_match returned %d for `%s'\n", "connector_formatdest", rc,
             dest->ptr);
        return false;
    }
    return true;
}

// masquerading in either direction; 0 or the function's error
int transform(const char *func, const char *name, const char *key, int prefixlength, vbuf_t *addr,
              bool reverse)
{
    if (!key || !addr || prefixlength < 0)
        return 0;
    size_t len = addr->len;
    // The first prefixlength characters stay readable and are not converted. An address with
    // nothing beyond them is left unchanged and counts as success. This test also guarantees len
    // >= 1, so len - 1 below cannot wrap around.
    if (len <= (size_t)prefixlength)
        return 0;
    // Upper bound for the result, reckoned from the whole length and so with slack. Masking 11
    // characters with prefix 4 gives 4 + 10/9*10 + 12 = 26; unmasking 12 gives 4 + 10/10*9 + 20 =
    // 33. The len >= 2 test keeps the unsigned len - 2 from wrapping.
    size_t room = reverse ? (size_t)prefixlength + (len >= 2 ? (len - 2) / 10 * 9 : 0) + 20
                          : (size_t)prefixlength + (len - 1) / 9 * 10 + 12;
    std::vector<char> out(room + 1);
    memcpy(out.data(), addr->ptr, (size_t)prefixlength);
    // Carries the space after the prefix into the call and the length of the result out of it. The
    // buffer has one byte more than is announced here.
    int outlen = (int)(room - (size_t)prefixlength);
    const char *rest = addr->ptr + prefixlength;
    int restlen = (int)(len - (size_t)prefixlength);
    int rc = reverse ? demasquerade(key, rest, restlen, out.data() + prefixlength, &outlen)
                     : masquerade(key, rest, restlen, out.data() + prefixlength, &outlen);
    // A reported length outside the buffer is treated as an error of its own, -3, even if the call
    // returned 0. On any error addr keeps its old text.
    if (rc != 0 || outlen < 0 || (size_t)outlen > room - (size_t)prefixlength) {
        xlog(XLOG_WARNING, "%s: %s Masquerade error %d for address %.*s\n", func, name,
             rc ? rc : -3, (int)len, addr->ptr);
        return rc ? rc : -3;
    }
    int total = prefixlength + outlen;
    xlog(XLOG_DEBUG, reverse ? "%s: %s Unmasqed %.*s -> %.*s\n" : "%s: %s Masqed %.*s -> %.*s\n",
         func, name, (int)len, addr->ptr, total, out.data());
    // The result is built in a separate buffer because the input is read from addr itself; addr
    // may be emptied only now, after the conversion and the log line have used it.
    vbuf_init(addr);
    vbuf_append2(addr, out.data(), total);
    return 0;
}

} // namespace

extern "C" {

// ---- TON and NPI ---------------------------------------------------------------------

int connector_getaddrton(connector_t *connector, const QE *qe, int sourcedest, int inout,
                         const char *addr)
{
    return getaddrvalue(connector, qe, sourcedest, inout, addr, false);
}

int connector_getaddrnpi(connector_t *connector, const QE *qe, int sourcedest, int inout,
                         const char *addr)
{
    return getaddrvalue(connector, qe, sourcedest, inout, addr, true);
}

void connector_setaddrton(connector_t *connector, QE *qe, int sourcedest, int inout, int value)
{
    setaddrvalue(connector, qe, sourcedest, inout, value, false);
}

void connector_setaddrnpi(connector_t *connector, QE *qe, int sourcedest, int inout, int value)
{
    setaddrvalue(connector, qe, sourcedest, inout, value, true);
}

// One character other than a digit or '+' makes the address alphanumeric; a '+' is accepted at any
// position. The '+' counts towards the length, so "+1234" (5) is a short code while "+12345" (6)
// is not.
int connector_automatictype(const char *addr, int len)
{
    for (int i = 0; addr && i < len; i++) {
        char c = addr[i];
        if (!(c >= '0' && c <= '9') && c != '+')
            return ADDR_AUTOTYPE_ALPHANUMERIC;
    }
    return len < 6 ? ADDR_AUTOTYPE_SHORTCODE : ADDR_AUTOTYPE_OTHER;
}

// ---- address rules -------------------------------------------------------------------------

int connector_replace_prefix(const replace_t *pair, vbuf_t *addr)
{
    if (!pair || !addr)
        return 0;
    if (pair->oldstr.len > 0) {
        if (!begins_with(addr, pair->oldstr.ptr, pair->oldstr.len))
            return 0;
        vbuf_replacehead(addr, (int)pair->oldstr.len, &pair->newstr);
        return 1;
    }
    // An empty old prefix means an unconditional insertion of the new string, so two empty strings
    // make a rule that does nothing.
    if (pair->newstr.len == 0)
        return 0;
    vbuf_insertbuf(addr, &pair->newstr);
    return 1;
}

// Shared rewriting for both sides and both directions. The order matters, since each step works on
// the result of the one before: forced or default address, cut at '@', prefix removal, required
// prefix, replacement list, regular expressions. Callers switch off a prefix step by passing -1 as
// its option.
void connector_formataddr(connector_t *connector, int msgtype, const char *force_addr,
                          const char *default_addr, vbuf_t *addr, int removeop,
                          const pbuf_t *rep_list, int requireop, const sublist_t *regexps)
{
    if (!addr)
        return;
    const connconf_t *b = connector_conf(connector);
    char beforespace[64];
    vbuf_t before;
    vbuf_initbuf(&before, beforespace, (int)sizeof beforespace);
    // A copy of the incoming text, needed at the end to tell whether anything changed and to log
    // both forms.
    vbuf_appendbuf(&before, addr);
    // A forced address replaces whatever was there, while the default is used just when the
    // address is empty.
    if (!is_empty(force_addr)) {
        vbuf_init(addr);
        vbuf_append(addr, force_addr);
    } else if (addr->len == 0 && !is_empty(default_addr)) {
        vbuf_append(addr, default_addr);
    }
    // An address still empty at this point skips all rules, so a required prefix or an insertion
    // rule cannot turn "no address" into a bare prefix.
    if (addr->len > 0) {
        if (msgtype == QAP_MSGTYPE_EMAIL && b && b->default_msgtype == QAP_MSGTYPE_NORMAL)
            vbuf_cuton(addr, '@');
        if (removeop >= 0) {
            const char *p = connector_option_get(connector, removeop);
            size_t n = p ? strlen(p) : 0;
            if (n && begins_with(addr, p, n))
                vbuf_truncatehead(addr, (unsigned)n);
        }
        if (requireop >= 0) {
            const char *p = connector_option_get(connector, requireop);
            size_t n = p ? strlen(p) : 0;
            // The prefix is added only if absent, so an address that already carries it does not
            // get it twice.
            if (n && !begins_with(addr, p, n))
                vbuf_insert(addr, p);
        }
        // The list does not stop at the first hit; later pairs see the output of earlier ones.
        // With 07 -> 467 followed by 46 -> +46, 0701 becomes 46701 and then +46701, so reordering
        // the list changes results.
        for (int i = 0; i < pbuf_size(rep_list); i++)
            connector_replace_prefix((const replace_t *)pbuf_getat(rep_list, i), addr);
        if (regexps) {
            vbuf_t out;
            vbuf_init0(&out);
            // The output goes to a separate buffer and is copied back only on a positive result;
            // otherwise the address stays as the replacement list left it.
            if (sublist_exec(regexps, addr, &out) > 0) {
                vbuf_init(addr);
                vbuf_appendbuf(addr, &out);
            }
            vbuf_freeptr(&out);
        }
    }
    if (vbuf_compare(&before, addr) != 0)
        xlog(XLOG_DEBUG, "%s: %s Rewrote `%s' -> `%s'\n", __func__, cname(b), before.ptr,
             addr->ptr);
    vbuf_freeptr(&before);
}

// Returns 0 when the list check accepts the address and -1 otherwise. Callers here pass usertype 0
// for a source and 1 for a destination. Any answer but 1 is a rejection, logged as an event with
// the address and, if known, the remote IP after a space.
int connector_check_address(connectorchild_t *cc, const char *addr, int usertype)
{
    if (security_docheck(cc, addr, usertype) == 1)
        return 0;
    vbuf_t reason;
    vbuf_init0(&reason);
    vbuf_append(&reason, addr ? addr : "");
    if (cc && cc->remoteip && *cc->remoteip) {
        vbuf_appendbyte(&reason, ' ');
        vbuf_append(&reason, cc->remoteip);
    }
    connector_log(XLOG_INFO, CONNECTOR_EVENT_REJECT, cc, logdata_create2(0, 3, reason.ptr));
    vbuf_freeptr(&reason);
    return -1;
}

// Runs a received source through the rules, the account's validation and the list check, in that
// order, so the list check judges the final form. Returns 0 or ADDR_RC_INVALID_SOURCE.
int connector_formatsource(connectorchild_t *cc, vbuf_t *sourceaddr, int msgtype,
                           int *forced_source)
{
    connector_t *connector = cc ? cc->connector : nullptr;
    const connconf_t *b = connector_conf(connector);
    const char *forced = slot_address(b, CONN_ADDR_FORCED, ADDR_SOURCE, ADDR_IN);
    // the logged-in user's own forced source goes before the connector's;
    // copied, since a reload may replace the account once the lock is gone
    std::string user_forced;
    bool user_has_forced = false;
    if (cc && cc->userlock) {
        mutex_lock(cc->userlock);
        if (cc->au && !is_empty(cc->au->forcesourceaddr)) {
            user_forced = cc->au->forcesourceaddr;
            user_has_forced = true;
        }
        mutex_unlock(cc->userlock);
    }
    if (user_has_forced)
        forced = user_forced.c_str();
    // The flag is set but never cleared here, so the caller has to initialise it.
    if (forced_source && !is_empty(forced))
        *forced_source = 1;
    connector_formataddr(connector, msgtype, forced,
                         slot_address(b, CONN_ADDR_DEFAULT, ADDR_SOURCE, ADDR_IN), sourceaddr, -1,
                         b ? b->replacements_source_in : nullptr, -1,
                         b ? b->regexp_sourceaddr_in : nullptr);
    // The lock is not held while the rules run, so the account is looked up afresh here and may
    // differ from the one that supplied the forced source.
    if (cc && cc->userlock) {
        mutex_lock(cc->userlock);
        if (cc->au)
            au_validate_source(cc->au, sourceaddr);
        mutex_unlock(cc->userlock);
    }
    if (connector_check_address(cc, sourceaddr->ptr, 0) != 0)
        return ADDR_RC_INVALID_SOURCE;
    return 0;
}

int connector_formatdest(connectorchild_t *cc, QE *qe, vbuf_t *destaddr, int msgtype)
{
    connector_t *connector = cc ? cc->connector : nullptr;
    const connconf_t *b = connector_conf(connector);
    // Unmasking has to come first, so that the replacement rules, the pattern and the checks below
    // work on the real address and not on its masked form.
    qe_unmasq(connector, destaddr);
    connector_formataddr(connector, msgtype, slot_address(b, CONN_ADDR_FORCED, ADDR_DEST, ADDR_IN),
                         nullptr, destaddr, -1, b ? b->replacements_in : nullptr, -1,
                         b ? b->regexp_destaddr_in : nullptr);
    ZORV_UNUSED(qe);
    if (!valid_dest(b, destaddr))
        return ADDR_RC_INVALID_DEST;
    // Queries and deletions may come without a destination; for other message types an empty one
    // is refused.
    if (destaddr->len == 0 && msgtype != QAP_MSGTYPE_QUERY && msgtype != QAP_MSGTYPE_DELETE)
        return ADDR_RC_INVALID_DEST;
    if (destaddr->len > 0 && failure_blocked(destaddr->ptr))
        return ADDR_RC_INVALID_DEST;
    if (connector_check_address(cc, destaddr->ptr, 1) != 0)
        return ADDR_RC_INVALID_DEST;
    return 0;
}

// Saves the final addresses on the entry. The sat calls receive both buffers and must come before
// the options are written; a nonzero result from either ends the function with the entry's address
// options untouched.
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr,
                                    vbuf_t *destaddr)
{
    int rc = sat_restore(cc, qe, 1, sourceaddr, destaddr);
    if (rc == 0)
        rc = sat_create(cc, qe, 1, sourceaddr, destaddr);
    if (rc != 0)
        return rc;
    // Both options are removed first, so an address that is now empty leaves no option behind
    // instead of an outdated one.
    qe_option_delete(qe, QAP_OPTION_SOURCEADDR);
    qe_option_delete(qe, QAP_OPTION_DESTADDR);
    if (sourceaddr->len > 0)
        qe_option_replace2(qe, QAP_OPTION_SOURCEADDR, sourceaddr->ptr, (int)sourceaddr->len);
    if (destaddr->len > 0)
        qe_option_replace2(qe, QAP_OPTION_DESTADDR, destaddr->ptr, (int)destaddr->len);
    xlog(XLOG_DEBUG, "%s: %s saving source `%s' dest `%s'\n", __func__, ccname(cc),
         sourceaddr->ptr, destaddr->ptr);
    return 0;
}

// Entry point for reception: formats source, then destination, then stores both. The first error
// stops the chain and is returned, so a bad source is reported even if the destination is bad too.
int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                           int *forced_source)
{
    // The addresses as received are recorded before any rewriting, and they stay on the entry even
    // if a later step rejects the message.
    if (!is_empty(source))
        qe_option_replace(qe, QAP_OPTION_ORIGSOURCEADDR, source);
    if (!is_empty(dest))
        qe_option_replace(qe, QAP_OPTION_ORIGDESTADDR, dest);
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    char srcspace[64], dstspace[64];
    vbuf_t src, dst;
    vbuf_initbuf(&src, srcspace, (int)sizeof srcspace);
    vbuf_initbuf(&dst, dstspace, (int)sizeof dstspace);
    vbuf_append(&src, source ? source : "");
    vbuf_append(&dst, dest ? dest : "");
    int rc = connector_formatsource(cc, &src, msgtype, forced_source);
    if (rc == 0)
        rc = connector_formatdest(cc, qe, &dst, msgtype);
    if (rc == 0)
        rc = connector_setformattedaddresses(cc, qe, &src, &dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    return rc;
}

// Counterpart of connector_setaddresses for sending: reads the stored addresses and applies the
// outgoing rules. A null sourceaddr asks for the destination alone and skips the sat calls and all
// source steps.
int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr)
{
    if (!destaddr)
        return ADDR_RC_INVALID_DEST;
    connector_t *connector = cc ? cc->connector : nullptr;
    const connconf_t *b = connector_conf(connector);
    if (sourceaddr)
        option_text(qe, QAP_OPTION_SOURCEADDR, sourceaddr);
    vbuf_init(destaddr);
    // For this protocol the MMS destination has priority; the ordinary one is the fallback when
    // that is missing or empty.
    if (b && b->protocol == PROTOCOL_PAP)
        option_text(qe, QAP_OPTION_MMSDESTADDR, destaddr);
    if (destaddr->len == 0)
        option_text(qe, QAP_OPTION_DESTADDR, destaddr);
    xlog(XLOG_DEBUG, "%s: %s preparing source `%s' dest `%s'\n", __func__, ccname(cc),
         sourceaddr ? sourceaddr->ptr : "", destaddr->ptr);
    if (sourceaddr) {
        sat_restore(cc, qe, 0, sourceaddr, destaddr);
        int rc = sat_create(cc, qe, 0, sourceaddr, destaddr);
        if (rc != 0)
            return rc;
    }
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    connector_formataddr(connector, msgtype,
                         slot_address(b, CONN_ADDR_FORCED, ADDR_DEST, ADDR_OUT), nullptr,
                         destaddr, QAP_OPTION_REMOVEPREFIX, b ? b->replacements : nullptr,
                         QAP_OPTION_REQUIREPREFIX, b ? b->regexp_destaddr : nullptr);
    // Tested after the rules, because a forced destination may have filled an empty address. Only
    // the message types listed here may go out without one.
    if (destaddr->len == 0) {
        bool allowed =
            (msgtype == QAP_MSGTYPE_NORMAL &&
             qe_option_getint(qe, QAP_OPTION_MSGSUBTYPE, 0) == 131) ||
            msgtype == QAP_MSGTYPE_QUERY || msgtype == QAP_MSGTYPE_DELETE ||
            msgtype == QAP_MSGTYPE_MODIFY || msgtype == QAP_MSGTYPE_LOGIN;
        if (!allowed)
            return ADDR_RC_INVALID_DEST;
    }
    if (connector_check_address(cc, destaddr->ptr, 1) != 0)
        return ADDR_RC_INVALID_DEST;
    if (!sourceaddr)
        return 0;
    connector_formataddr(connector, msgtype,
                         slot_address(b, CONN_ADDR_FORCED, ADDR_SOURCE, ADDR_OUT),
                         slot_address(b, CONN_ADDR_DEFAULT, ADDR_SOURCE, ADDR_OUT), sourceaddr,
                         QAP_OPTION_REMOVEPREFIX_SOURCEADDR,
                         b ? b->replacements_source : nullptr, QAP_OPTION_REQUIREPREFIX_SOURCEADDR,
                         b ? b->regexp_sourceaddr : nullptr);
    if (connector_check_address(cc, sourceaddr->ptr, 0) != 0)
        return ADDR_RC_INVALID_SOURCE;
    // Masking comes last, so that the prefix rules and the list check see the real source. It
    // mirrors reception, where unmasking is the first step on the destination.
    qe_masq(connector, sourceaddr);
    return 0;
}

// ---- masquerading --------------------------------------------------------------------------

int qe_domasq(const char *key, int prefixlength, vbuf_t *addr)
{
    return transform(__func__, "", key, prefixlength, addr, false);
}

int qe_dounmasq(const char *key, int prefixlength, vbuf_t *addr)
{
    return transform(__func__, "", key, prefixlength, addr, true);
}

// Does nothing without a configured key. A failure is logged inside transform and addr then keeps
// its unmasked text, as the caller gets no result.
void qe_masq(connector_t *connector, vbuf_t *addr)
{
    const connconf_t *b = connector_conf(connector);
    if (b && b->masqkey)
        transform(__func__, cname(b), b->masqkey, b->prefixlength, addr, false);
}

void qe_unmasq(connector_t *connector, vbuf_t *addr)
{
    const connconf_t *b = connector_conf(connector);
    if (b && b->masqkey && addr && addr->len > 0)
        transform(__func__, cname(b), b->masqkey, b->prefixlength, addr, true);
}

// ---- alphanumeric originator -----------------------------------------------------------------

void encode_alphanumeric_address(const char *addr, vbuf_t *dest)
{
    if (!dest)
        return;
    int len = addr ? (int)strlen(addr) : 0;
    vbuf_ensure(dest, (unsigned)(3 * len + 3));
    // Seven bits per character, rounded up to whole octets, two hex digits each, plus the
    // terminator. For 11 characters that is (77 + 7) / 8 = 10 octets, so 21 bytes.
    std::vector<char> hex(2 * (((size_t)7 * (size_t)len + 7) / 8) + 1);
    int n = gsm_encode(addr, hex.data(), len, 0);
    // vbuf_hex is read as a table with two characters per byte value, so n = 20 takes the pair at
    // offset 40. The mask keeps the index within 256 entries.
    vbuf_append2(dest, &vbuf_hex[2 * (n & 0xFF)], 2);
    vbuf_append(dest, hex.data());
}

} // extern "C"
