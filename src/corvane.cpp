// The Corvane peer cluster: node, peers, worker, wire format and keys.
#include "corvane.h"

#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "corvane-internal.h"
#include "log.h"
#include "matcher.h"
#include "periodiclog.h"
#include "qap.h"
#include "tcp.h"
#include "util.h"
#include "vbuf.h"

namespace {

// The largest message the listener takes: counters of a few hundred users
// fit many times over.
constexpr size_t max_message = 1 << 20;
// The 8 bytes are the number and length in front of a field. check_auth counts this size back from
// the end of a message to find the auth field.
constexpr size_t auth_field_len = 8 + CVN_AUTH_LEN;

// Guards the two settings below. cvn_init copies both under it, so a change reaches nodes started
// afterwards and not one already running.
std::mutex secret_mutex;
std::string configured_secret;
int configured_skew = CVN_MAX_SKEW_DEFAULT;

// Indexed by field number in cvn_field_name, so the order must follow the CVN_FIELD_ constants up
// to CVN_FIELD_AUTH. A new field needs its name at the matching place.
const char *const field_names[] = {"me",
                                   "peer",
                                   "rsa_key",
                                   "i_have_no_rsa_key",
                                   "aes_key",
                                   "request_new_aes_key",
                                   "sender_aes_digest",
                                   "recipient_aes_digest",
                                   "aes_init_vector",
                                   "encrypted_data",
                                   "empty",
                                   "credit",
                                   "auth"};

// Indexed by cvn_peer_state_t in the same way, with CVN_PEER_STATE_TERMINATED last.
const char *const state_names[] = {"PROSPECT",    "CONTACTED", "GREET_BACK", "ACTIVE",
                                   "SCHRODINGER", "ARNOLD",    "TERMINATED"};

// Logs the oldest queued OpenSSL error and clears the rest, so that a later failure is not
// reported with a leftover of this one.
void log_crypto_error(const char *fn)
{
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    xlog(LOGFAC_CORVANE | XLOG_WARNING, "%s: error: %s\n", fn, buf);
    ERR_clear_error();
}

cvn_time_t now_tv()
{
    cvn_time_t t;
    xgettime2(&t.secs, &t.usecs);
    return t;
}

// whole seconds from a to b
long whole_secs(const cvn_time_t &a, const cvn_time_t &b)
{
    long d = (long)(b.secs - a.secs);
    // A started second does not count: from 10 s 900000 us to 12 s 100000 us the difference is 2,
    // and the negative microseconds take it down to 1.
    if (b.usecs - a.usecs < 0)
        d--;
    return d;
}

// Microseconds are the unit of the stamps in the auth field, written by peer_sendmsg and compared
// with the receiver's own clock in check_auth.
uint64_t now_us()
{
    cvn_time_t t = now_tv();
    return (uint64_t)t.secs * 1000000u + (uint64_t)t.usecs;
}

bool sha256(const unsigned char *in, size_t len, unsigned char out[CVN_DIGEST_LEN])
{
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (!md)
        return false;
    unsigned int outlen = 0;
    int ok = EVP_Digest(in, len, out, &outlen, md, nullptr);
    EVP_MD_free(md);
    return ok == 1 && outlen == CVN_DIGEST_LEN;
}

// The digest names a key on the wire without showing it: the sender sends the digest of its
// outgoing key and the receiver compares it with those of its incoming keys. A failure is only
// logged, since callers get no result.
void digest_key(const unsigned char key[CVN_AES_KEY_LEN], unsigned char out[CVN_DIGEST_LEN])
{
    if (!sha256(key, CVN_AES_KEY_LEN, out))
        log_crypto_error("cvn_digest");
}

// A relative name is taken from zorv_basedir(), not from the working directory of the process.
bool read_file(const std::string &name, std::string &out)
{
    std::string path = name;
    if (!path.empty() && path[0] != '/')
        path = std::string(zorv_basedir()) + "/" + path;
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return true;
}

// The caller owns the returned key. On null the reason is still in OpenSSL's error queue, for the
// caller to log or clear.
EVP_PKEY *pem_public(const std::string &pem)
{
    BIO *b = BIO_new_mem_buf(pem.data(), (int)pem.size());
    if (!b)
        return nullptr;
    EVP_PKEY *k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return k;
}

// Loads a key file into info: the private key and the public PEM derived
// from it (is_public 0), or a public key. 0 or -1 (logged).
int load_key(cvn_peer_info_t *info, const std::string &file, int is_public)
{
    static const char *fn = "cvn_load_key";
    std::string text;
    if (!read_file(file, text)) {
        xlog(LOGFAC_CORVANE | XLOG_WARNING, "%s: cannot open file `%s'\n", fn, file.c_str());
        return -1;
    }
    if (is_public) {
        EVP_PKEY *k = pem_public(text);
        if (!k) {
            xlog(LOGFAC_CORVANE | XLOG_WARNING, "%s: could not read public key\n", fn);
            ERR_clear_error();
            return -1;
        }
        // The old key goes only after the new one was parsed, so an unreadable file leaves info as
        // it was. EVP_PKEY_free accepts null.
        EVP_PKEY_free(info->rsa_key_out);
        info->rsa_key_out = k;
        info->rsa_key_public_pem = text;
    } else {
        BIO *b = BIO_new_mem_buf(text.data(), (int)text.size());
        EVP_PKEY *k = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(b);
        // The text is the private key in the clear. It is wiped before the result is checked,
        // which covers the failure path too.
        OPENSSL_cleanse(text.data(), text.size());
        if (!k) {
            xlog(LOGFAC_CORVANE | XLOG_WARNING, "%s: could not read private key\n", fn);
            ERR_clear_error();
            return -1;
        }
        // The public PEM is derived from the private key, so no second file is needed.
        // add_peer_info sends it inside our ME field.
        BIO *out = BIO_new(BIO_s_mem());
        if (!out || PEM_write_bio_PUBKEY(out, k) != 1) {
            BIO_free(out);
            EVP_PKEY_free(k);
            log_crypto_error(fn);
            return -1;
        }
        char *data = nullptr;
        long len = BIO_get_mem_data(out, &data);
        // data points into the memory of the BIO, so the copy has to be made before BIO_free.
        info->rsa_key_public_pem.assign(data, (size_t)len);
        BIO_free(out);
        EVP_PKEY_free(info->rsa_key_out);
        info->rsa_key_out = k;
    }
    info->keyfile = file;
    return 0;
}

// Runs the operation twice: the call with a null buffer gives an upper bound for the output, the
// second fills it and gives the real length. With a 2048-bit key the bound can be 256 bytes while
// a decrypted AES key is much shorter, hence the resize. On failure out is empty and the error
// logged.
bool rsa_crypt(EVP_PKEY *key, int encrypt, const unsigned char *in, size_t inlen, std::string &out)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = false;
    size_t outlen = 0;
    if (ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        (encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &outlen, in, inlen)
                 : EVP_PKEY_decrypt(ctx, nullptr, &outlen, in, inlen)) == 1) {
        out.assign(outlen, '\0');
        auto *o = reinterpret_cast<unsigned char *>(out.data());
        if ((encrypt ? EVP_PKEY_encrypt(ctx, o, &outlen, in, inlen)
                     : EVP_PKEY_decrypt(ctx, o, &outlen, in, inlen)) == 1) {
            out.resize(outlen);
            ok = true;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        out.clear();
        log_crypto_error(encrypt ? "cvn_rsa_encrypt" : "cvn_rsa_decrypt");
    }
    return ok;
}

// The record has no destructor, so each owner calls this before deleting it. A copy of the record
// would share the key pointer and must not be freed as well. Setting the pointer to null makes a
// second call harmless.
void info_free(cvn_peer_info_t *info)
{
    EVP_PKEY_free(info->rsa_key_out);
    info->rsa_key_out = nullptr;
    OPENSSL_cleanse(info->aes_key_bytes_in, sizeof info->aes_key_bytes_in);
    OPENSSL_cleanse(info->aes_key_bytes_out, sizeof info->aes_key_bytes_out);
}

// ---- configuration values -----------------------------------------------

struct address_t {
    std::string hostport; // "" when the address has no port
    std::string rsa;      // key file
};

// Splits "host:port, rsa=file" into its parts. For "db1:7000 , rsa=k.pem" hostport becomes
// "db1:7000" and rsa "k.pem". An address without a port leaves hostport empty, which callers treat
// as an error.
address_t parse_address(const char *cfg)
{
    static const char *fn = "cvn_parse_address";
    address_t a;
    // Zeroed, because the && chain may stop before the later matchers are set up, while all three
    // are destroyed at the end.
    regexp_matcher_t whole{}, hp{}, kv{};
    if (matcher_init_regexp(&whole, "\\s*([^,]+)\\s*(,\\s*(.+))?") == 0 &&
        matcher_init(&hp, REGEXP_MATCHER_HOST_PORT) == 0 &&
        matcher_init(&kv, REGEXP_MATCHER_KEY_EQ_VALUE) == 0 && cfg &&
        matcher_match_quiet(&whole, cfg) >= 2) {
        std::string first = matcher_result(&whole, 1);
        // The first group takes everything up to the comma, blanks included, so they are cut here
        // before the host and port are matched.
        while (!first.empty() && isspace((unsigned char)first.back()))
            first.pop_back();
        std::string rest = matcher_result(&whole, 3);
        if (matcher_match_quiet(&hp, first.c_str()) >= 2) {
            const char *host = matcher_result_host(&hp);
            const char *port = matcher_result_port(&hp);
            if (port && *host) {
                // an IPv6 address goes back into brackets for the URL
                bool v6 = strchr(host, ':') != nullptr;
                a.hostport.clear();
                // Host "::1" with port "7000" gives "[::1]:7000"; without the brackets the port
                // could not be told from the address.
                if (v6)
                    a.hostport.push_back('[');
                a.hostport.append(host).append(v6 ? "]:" : ":").append(port);
            }
        }
        // Options are split at commas, so a key file name cannot contain one. Blank parts and
        // parts that are not key=value are skipped without a message; an unknown name is logged,
        // and the rest is still read.
        std::stringstream ss(rest);
        std::string part;
        while (std::getline(ss, part, ',')) {
            if (part.find_first_not_of(" \t") == std::string::npos)
                continue;
            if (matcher_match_quiet(&kv, part.c_str()) < 3)
                continue;
            std::string name = matcher_result(&kv, 1);
            if (name == "rsa")
                a.rsa = matcher_result(&kv, 2);
            else
                xlog(LOGFAC_CORVANE | XLOG_WARNING, "%s: not supported option name `%s' in `%s'\n",
                     fn, name.c_str(), cfg);
        }
    }
    matcher_destroy(&whole);
    matcher_destroy(&hp);
    matcher_destroy(&kv);
    return a;
}

// ---- writing ----------------------------------------------------------------

void add_peer_info(std::string &msg, int32_t number, const cvn_peer_info_t &info, bool own,
                   bool with_key)
{
    std::string payload = info.url;
    payload.push_back('\0');
    corvane::append_i32(payload, info.nodeid);
    if (with_key) {
        if (own) {
            // For ourselves the absence of a key is stated too. The receiver then sets
            // CVN_PEER_NO_RSA_KEY and sends us plain fields, even if it holds a public key for us.
            if (info.rsa_key_out && !info.rsa_key_public_pem.empty())
                corvane::append_field(payload, CVN_FIELD_RSA_KEY, info.rsa_key_public_pem.data(),
                                      info.rsa_key_public_pem.size());
            else
                corvane::append_field(payload, CVN_FIELD_I_HAVE_NO_RSA_KEY, "\0", 1);
        } else if ((info.flags & CVN_PEER_TRUSTED) && !info.rsa_key_public_pem.empty()) {
            // The key of another node is passed on only when that node carries CVN_PEER_TRUSTED;
            // otherwise just its URL and id travel.
            corvane::append_field(payload, CVN_FIELD_RSA_KEY, info.rsa_key_public_pem.data(),
                                  info.rsa_key_public_pem.size());
        }
    }
    corvane::append_field(msg, number, payload.data(), payload.size());
}

void add_me(corvane_t *gn, std::string &msg, bool with_key)
{
    add_peer_info(msg, CVN_FIELD_ME, gn->url_info, true, with_key);
}

// Makes peer_add_peers list the peers again in the next suitable message to each of them. Call it
// whenever a peer is added or its id, key or trust flag changes, or the others keep the old list.
// Needs state_lock.
void clear_peers_sent(corvane_t *gn)
{
    for (cvn_peer_t *p : gn->peers)
        p->url_info.flags &= ~CVN_PEER_PEERS_SENT;
}

// ---- peers --------------------------------------------------------------------

void set_state(cvn_peer_t *peer, cvn_peer_state_t state)
{
    // cvn_generate_qap reads the state under this lock. The callers already hold the node's
    // state_lock, so the order is node first, then peer.
    nng_mtx_lock(peer->state_lock);
    peer->state = state;
    nng_mtx_unlock(peer->state_lock);
}

// Also takes a half-built peer from peer_create, whose lock may not exist yet. The peer must not
// stay reachable through gn->peers afterwards.
void peer_free(cvn_peer_t *peer)
{
    if (!peer)
        return;
    nng_close(peer->socket);
    if (peer->state_lock)
        nng_mtx_free(peer->state_lock);
    info_free(&peer->url_info);
    delete peer;
}

// Opens a socket and starts dialling, but does not add the peer to gn->peers: the caller sets
// flags, key and state first and then appends it. Returns null for an empty URL or when random
// bytes or a socket step fail.
cvn_peer_t *peer_create(corvane_t *gn, const std::string &url, int32_t nodeid)
{
    static const char *fn = "cvn_peer_create";
    if (url.empty())
        return nullptr;
    auto *peer = new cvn_peer_t;
    peer->gn = gn;
    peer->url_info.url = url;
    peer->url_info.nodeid = nodeid;
    // The key for our traffic to this peer is drawn once and kept for the life of the record. A
    // repeated offer in peer_update sends this same key again.
    if (RAND_bytes(peer->url_info.aes_key_bytes_out, CVN_AES_KEY_LEN) != 1) {
        log_crypto_error(fn);
        peer_free(peer);
        return nullptr;
    }
    digest_key(peer->url_info.aes_key_bytes_out, peer->url_info.aes_digest_out);
    digest_key(peer->url_info.aes_key_bytes_in, peer->url_info.aes_digest_in);
    int rv;
    const char *step = nullptr;
    // Each peer has a push socket of its own. A push socket spreads its messages over its
    // connections, so a shared one would not deliver a message to a chosen peer.
    if ((rv = nng_push0_open(&peer->socket)) != 0)
        step = "nng_push0_open";
    // room for a few messages while the previous one is still being
    // written, so that a busy connection does not drop the next step's
    else if ((rv = nng_socket_set_int(peer->socket, NNG_OPT_SENDBUF, 16)) != 0)
        step = "nng_socket_set_int sendbuf";
    else if ((rv = nng_mtx_alloc(&peer->state_lock)) != 0)
        step = "nng_mtx_alloc state_lock";
    else if ((rv = nng_dial(peer->socket, url.c_str(), nullptr, NNG_FLAG_NONBLOCK)) != 0)
        step = "nng_dial";
    // The dial does not block: a peer that is down does not fail here, and the library keeps
    // trying in the background. An error at this point means a bad URL or a lack of resources, for
    // instance.
    if (step) {
        xlog(LOGFAC_CORVANE | XLOG_WARNING, "%s: func %s returned %d\n", fn, step, rv);
        peer_free(peer);
        return nullptr;
    }
    xlog(LOGFAC_CORVANE | XLOG_DEBUG, "%s: peer at %s nodeid %d\n", fn, url.c_str(), nodeid);
    return peer;
}

cvn_peer_t *find_peer(corvane_t *gn, const std::string &url)
{
    for (cvn_peer_t *p : gn->peers)
        if (p->url_info.url == url)
            return p;
    return nullptr;
}

// data from the peer arrived
void peer_update_state(cvn_peer_t *peer)
{
    // From CONTACTED or ACTIVE our own greeting is already out, so the peer becomes or stays
    // ACTIVE. From any other state, a pause or TERMINATED included, it goes to GREET_BACK and the
    // next step greets it first.
    cvn_peer_state_t s = peer->state;
    set_state(peer, s == CVN_PEER_STATE_CONTACTED || s == CVN_PEER_STATE_ACTIVE
                        ? CVN_PEER_STATE_ACTIVE
                        : CVN_PEER_STATE_GREET_BACK);
    // Restarts the silence count that peer_ping uses to pause a peer.
    peer->last_received = now_tv();
}

struct node_payload_t {
    std::string url;
    int32_t nodeid = 0;
    const unsigned char *sub = nullptr;
    size_t sublen = 0;
};

// Needs a NUL and at least four bytes after it. For a 9-byte URL the id is read at offset 10 and
// sub starts at 14, with len - 14 bytes. sub points into the received message and is valid only
// while that is handled.
bool parse_node_payload(const unsigned char *p, size_t len, node_payload_t &out)
{
    const void *nul = memchr(p, '\0', len);
    if (!nul)
        return false;
    size_t ulen = (size_t)((const unsigned char *)nul - p);
    if (len - ulen - 1 < 4)
        return false;
    out.url.assign((const char *)p, ulen);
    out.nodeid = corvane::get_i32(p + ulen + 1);
    out.sub = p + ulen + 5;
    out.sublen = len - ulen - 5;
    return true;
}

// Applies a node payload to a peer; true when anything changed.
bool peer_update_from_field(cvn_peer_t *peer, const node_payload_t &np)
{
    static const char *fn = "cvn_peer_update_from_field";
    bool changed = false;
    cvn_peer_info_t &info = peer->url_info;
    if (np.nodeid != info.nodeid) {
        xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: peer at %s nodeid %d -> %d\n", fn,
             info.url.c_str(), info.nodeid, np.nodeid);
        info.nodeid = np.nodeid;
        changed = true;
    }
    size_t off = 0;
    // off grows only by lengths checked against the rest, so it never passes sublen and the
    // subtraction cannot wrap.
    while (np.sublen - off >= 8) {
        int32_t number = corvane::get_i32(np.sub + off);
        int32_t flen = corvane::get_i32(np.sub + off + 4);
        if (flen < 0 || (size_t)flen > np.sublen - off - 8)
            break;
        const unsigned char *data = np.sub + off + 8;
        // Advanced before the field is looked at, because the branches below leave with continue
        // and would otherwise read the same field for ever.
        off += 8 + (size_t)flen;
        if (number == CVN_FIELD_RSA_KEY) {
            std::string pem((const char *)data, (size_t)flen);
            if (info.key_pinned) {
                if (pem != info.rsa_key_public_pem)
                    xlog(LOGFAC_CORVANE | XLOG_WARNING,
                         "%s: peer at %s sent a public key that differs from the configured one; "
                         "keeping the configured key\n",
                         fn, info.url.c_str());
                continue;
            }
            // A repeated key is not a change. Plain keep-alives carry the key, and counting each
            // as new would make clear_peers_sent send the peer lists over and over.
            if (pem == info.rsa_key_public_pem && info.rsa_key_out) {
                if (info.flags & CVN_PEER_NO_RSA_KEY) {
                    info.flags &= ~CVN_PEER_NO_RSA_KEY;
                    changed = true;
                }
                continue;
            }
            // A PEM that cannot be parsed leaves the former key and its text in place.
            EVP_PKEY *k = pem_public(pem);
            if (!k) {
                log_crypto_error(fn);
                continue;
            }
            EVP_PKEY_free(info.rsa_key_out);
            info.rsa_key_out = k;
            info.rsa_key_public_pem = pem;
            info.flags &= ~CVN_PEER_NO_RSA_KEY;
            changed = true;
        } else if (number == CVN_FIELD_I_HAVE_NO_RSA_KEY) {
            if (!(info.flags & CVN_PEER_NO_RSA_KEY)) {
                xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: peer at %s has no RSA key\n", fn,
                     info.url.c_str());
                info.flags |= CVN_PEER_NO_RSA_KEY;
                changed = true;
            }
        }
    }
    return changed;
}

// ---- reading -------------------------------------------------------------------

struct read_ctx_t {
    corvane_t *gn;
    // Null until a ME field was handled. Fields that act for a sender are skipped while it is
    // null, so ME has to come first in a message.
    cvn_peer_t *sender = nullptr;
};

// Establishes who sent the message. A known URL refreshes that peer; an unknown one creates a peer
// without CVN_PEER_TRUSTED. If the payload is malformed or no peer can be made, ctx.sender stays
// as it was.
void handle_field_me(read_ctx_t &ctx, const unsigned char *p, size_t len)
{
    static const char *fn = "cvn_handle_field_me";
    corvane_t *gn = ctx.gn;
    node_payload_t np;
    if (!parse_node_payload(p, len, np))
        return;
    cvn_peer_t *peer = find_peer(gn, np.url);
    if (peer) {
        peer_update_state(peer);
        // A new id or key has to reach the other nodes as well, so the lists are marked for
        // sending again.
        if (peer_update_from_field(peer, np)) {
            clear_peers_sent(gn);
            digest_key(peer->url_info.aes_key_bytes_in, peer->url_info.aes_digest_in);
        }
        ctx.sender = peer;
        return;
    }
    peer = peer_create(gn, np.url, np.nodeid);
    if (!peer) {
        xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: no peer for `%s'\n", fn, np.url.c_str());
        return;
    }
    peer_update_from_field(peer, np);
    // Written without the peer's lock, as nobody else can see the peer before the push_back below.
    // GREET_BACK makes the next step answer with our own ME.
    peer->state = CVN_PEER_STATE_GREET_BACK;
    peer->last_received = now_tv();
    gn->peers.push_back(peer);
    clear_peers_sent(gn);
    xlog(LOGFAC_CORVANE | XLOG_INFO, "Incoming data from new peer at %s\n", np.url.c_str());
    ctx.sender = peer;
}

// Learns of a third node from the sender. A new one stays in PROSPECT, so the next step contacts
// it. parse_fields calls this only with a sender set, which is why ctx.sender is used unchecked.
void handle_field_peer(read_ctx_t &ctx, const unsigned char *p, size_t len)
{
    static const char *fn = "cvn_handle_field_peer";
    corvane_t *gn = ctx.gn;
    node_payload_t np;
    if (!parse_node_payload(p, len, np))
        return;
    xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: peer %s nodeid %d from %s\n", fn, np.url.c_str(),
         np.nodeid, ctx.sender->url_info.url.c_str());
    bool sender_trusted = ctx.sender->url_info.flags & CVN_PEER_TRUSTED;
    cvn_peer_t *peer = find_peer(gn, np.url);
    if (peer) {
        // A sender without CVN_PEER_TRUSTED can introduce an unknown node, but cannot change the
        // id, key or flags of one already in the list.
        if (!sender_trusted)
            return;
        bool changed = false;
        if (!(peer->url_info.flags & CVN_PEER_TRUSTED)) {
            peer->url_info.flags |= CVN_PEER_TRUSTED;
            changed = true;
        }
        if (peer_update_from_field(peer, np))
            changed = true;
        if (changed)
            clear_peers_sent(gn);
        return;
    }
    clear_peers_sent(gn);
    peer = peer_create(gn, np.url, np.nodeid);
    if (!peer)
        return;
    // Trust is handed on: what a peer with the flag lists gets the flag too, and with it the way
    // to encrypted traffic in peer_update.
    if (sender_trusted)
        peer->url_info.flags |= CVN_PEER_TRUSTED;
    peer_update_from_field(peer, np);
    gn->peers.push_back(peer);
}

// Writes the first four bytes of the digest as eight hex digits; out needs room for nine
// characters.
void print_digest(char *out, const unsigned char *d)
{
    snprintf(out, 9, "%02x%02x%02x%02x", d[0], d[1], d[2], d[3]);
}

// Reads the fields of data; false when the handling of the message ends.
bool parse_fields(read_ctx_t &ctx, const unsigned char *data, size_t len, int depth)
{
    static const char *fn = "cvn_parse_field_with_recursion";
    corvane_t *gn = ctx.gn;
    unsigned char iv[CVN_IV_LEN] = {};
    bool digest_ok = false; // a SENDER_AES_DIGEST at this level matched
    // Walks over number, length and payload: a field with 40 bytes of payload at offset 0 moves
    // off to 48. The loop relies on off never passing len, which the two checks below ensure.
    size_t off = 0;
    while (off < len) {
        // A truncated field ends the reading but returns true. What the fields before it did stays
        // in effect, and an outer level goes on.
        if (len - off < 8) {
            xlog(LOGFAC_CORVANE | XLOG_WARNING, "%s: remaining data is too short\n", fn);
            return true;
        }
        int32_t number = corvane::get_i32(data + off);
        int32_t flen = corvane::get_i32(data + off + 4);
        if (flen < 0 || (size_t)flen > len - off - 8) {
            xlog(LOGFAC_CORVANE | XLOG_WARNING, "%s: remaining field data is too short\n", fn);
            return true;
        }
        const unsigned char *p = data + off + 8;
        size_t plen = (size_t)flen;
        off += 8 + plen;
        // Taken anew for each field, because a ME field earlier in the same message sets it.
        cvn_peer_t *sender = ctx.sender;
        switch (number) {
        case CVN_FIELD_ME:
            handle_field_me(ctx, p, plen);
            break;
        case CVN_FIELD_PEER:
            if (sender)
                handle_field_peer(ctx, p, plen);
            break;
        case CVN_FIELD_RSA_KEY:
        case CVN_FIELD_EMPTY:
            break;
        case CVN_FIELD_AES_KEY: {
            if (!sender)
                break;
            std::string key;
            // Without a private key of our own, or when the decryption fails, the sender is
            // marked. peer_update then answers with CVN_OP_INVALID_KEY and gives the peer up.
            if (!gn->url_info.rsa_key_out ||
                !rsa_crypt(gn->url_info.rsa_key_out, 0, p, plen, key)) {
                sender->url_info.flags |= CVN_PEER_INVALID_KEY;
                return false;
            }
            if (key.size() < CVN_AES_KEY_LEN) {
                xlog(LOGFAC_CORVANE | XLOG_WARNING, "%s: only got %d with keys, expected %d\n", fn,
                     (int)key.size(), CVN_AES_KEY_LEN);
                break;
            }
            cvn_peer_info_t &si = sender->url_info;
            memcpy(si.aes_key_bytes_in, key.data(), CVN_AES_KEY_LEN);
            si.aes_key_in_set = true;
            OPENSSL_cleanse(key.data(), key.size());
            digest_key(si.aes_key_bytes_in, si.aes_digest_in);
            si.flags &= ~CVN_PEER_INVALID_KEY;
            // The next peer_update sends both digests back. The peer finds its own outgoing digest
            // among them and sets CVN_PEER_KEY_CONFIRMED on its side.
            si.flags |= CVN_PEER_CONFIRM_DUE;
            char d[9];
            print_digest(d, si.aes_digest_in);
            xlog(LOGFAC_CORVANE | XLOG_INFO,
                 "Peer at %s will use an AES key with digest %s... when sending traffic to us.\n",
                 si.url.c_str(), d);
            break;
        }
        case CVN_FIELD_REQUEST_NEW_AES_KEY:
            // With both flags gone, the next peer_update offers our key again, provided the
            // traffic to this peer is encrypted.
            if (sender)
                sender->url_info.flags &= ~(CVN_PEER_KEY_OFFERED | CVN_PEER_KEY_CONFIRMED);
            break;
        case CVN_FIELD_SENDER_AES_DIGEST: {
            if (!sender)
                break;
            cvn_peer_t *match = nullptr;
            // a peer that never handed us a key has none to match: the digest
            // of the unset key is known to everyone
            if (plen == CVN_DIGEST_LEN)
                for (cvn_peer_t *q : gn->peers)
                    if (q->url_info.aes_key_in_set &&
                        CRYPTO_memcmp(q->url_info.aes_digest_in, p, CVN_DIGEST_LEN) == 0) {
                        match = q;
                        break;
                    }
            if (!match) {
                // Has peer_update ask the sender for a new key. The rest of the message is given
                // up, as its encrypted part could not be read.
                sender->url_info.flags |= CVN_PEER_UNKNOWN_KEY;
                return false;
            }
            peer_update_state(match);
            digest_ok = true;
            break;
        }
        case CVN_FIELD_RECIPIENT_AES_DIGEST: {
            if (!sender)
                break;
            cvn_peer_t *match = nullptr;
            if (plen == CVN_DIGEST_LEN)
                for (cvn_peer_t *q : gn->peers)
                    if (CRYPTO_memcmp(q->url_info.aes_digest_out, p, CVN_DIGEST_LEN) == 0) {
                        match = q;
                        break;
                    }
            if (!match) {
                // The digest belongs to none of our outgoing keys, for example because we
                // restarted and peer_create drew new ones. Clearing the flags starts a new offer.
                sender->url_info.flags &= ~(CVN_PEER_KEY_OFFERED | CVN_PEER_KEY_CONFIRMED);
                return false;
            }
            match->url_info.flags |= CVN_PEER_KEY_CONFIRMED;
            char d[9];
            print_digest(d, match->url_info.aes_digest_out);
            xlog(LOGFAC_CORVANE | XLOG_INFO,
                 "Peer at %s confirmed our AES key with digest %s... to be used for traffic to "
                 "them.\n",
                 match->url_info.url.c_str(), d);
            break;
        }
        case CVN_FIELD_AES_INIT_VECTOR:
            if (plen == CVN_IV_LEN)
                memcpy(iv, p, CVN_IV_LEN);
            break;
        case CVN_FIELD_ENCRYPTED_DATA: {
            // one level of nesting: an encrypted block inside an encrypted
            // block would let a message recurse without bound
            if (!sender || !digest_ok || depth > 0)
                break;
            // The sender digest and the init vector must come before this field in the same level,
            // which is the order peer_update writes. A failed decryption skips only this field.
            unsigned char *plain = nullptr;
            size_t plainlen = 0;
            if (cvn_aes_crypt(0, sender->url_info.aes_key_bytes_in, iv, p, plen, &plain,
                              &plainlen) != 0)
                break;
            bool go = true;
            // The plain text is what make_block built: a length, the fields and zero padding. For
            // 24 bytes of fields it has 32 bytes, l is 24, and the 4 bytes behind the fields are
            // never parsed.
            if (plainlen >= 4) {
                int32_t l = corvane::get_i32(plain);
                if (l < 0 || (size_t)l > plainlen - 4)
                    xlog(LOGFAC_CORVANE | XLOG_WARNING,
                         "%s: field with length %ld cannot contain %d bytes of plain text\n", fn,
                         (long)plainlen, (int)l);
                else
                    go = parse_fields(ctx, plain + 4, (size_t)l, depth + 1);
            }
            OPENSSL_cleanse(plain, plainlen);
            free(plain);
            // A stop inside the encrypted block also ends the outer fields.
            if (!go)
                return false;
            break;
        }
        case CVN_FIELD_CREDIT:
            if (sender)
                corvane::handle_field_credit(gn, sender, p, plen);
            break;
        default:
            xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: ignoring field %d (%s)\n", fn, (int)number,
                 cvn_field_name(number));
            break;
        }
    }
    return true;
}

// Counts the drop for cvn_auth_drops and logs the reason. Needs state_lock, which read_cb holds.
void auth_drop(corvane_t *gn, const char *why)
{
    gn->auth_drops++;
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "cvn_read_cb: dropped a message: ");
    vbuf_append(&v, why);
    vbuf_append(&v, "\n");
    periodic_entry(nullptr, LOGFAC_CORVANE | XLOG_WARNING, &v);
    vbuf_freeptr(&v);
}

// With a secret: checks the auth field at the end of the message and
// returns the length of what precedes it, or 0 to drop the message.
size_t check_auth(corvane_t *gn, const unsigned char *data, size_t len)
{
    // The 1 is the op byte. An accepted message therefore always leaves at least one byte, and 0
    // is free to mean a refusal.
    if (len < 1 + auth_field_len) {
        auth_drop(gn, "no authentication");
        return 0;
    }
    const unsigned char *f = data + len - auth_field_len;
    if (corvane::get_i32(f) != CVN_FIELD_AUTH || corvane::get_i32(f + 4) != CVN_AUTH_LEN) {
        auth_drop(gn, "no authentication");
        return 0;
    }
    unsigned char mac[CVN_DIGEST_LEN];
    unsigned int maclen = 0;
    // The code covers everything before it, including the op byte, the header of the auth field
    // and the stamp, just as append_auth computes it. CVN_AUTH_LEN must stay 8 plus CVN_DIGEST_LEN
    // for the offsets to agree.
    if (!HMAC(EVP_sha256(), gn->secret.data(), (int)gn->secret.size(), data,
              len - CVN_DIGEST_LEN, mac, &maclen) ||
        maclen != CVN_DIGEST_LEN ||
        CRYPTO_memcmp(mac, data + len - CVN_DIGEST_LEN, CVN_DIGEST_LEN) != 0) {
        auth_drop(gn, "wrong authentication code");
        return 0;
    }
    uint64_t stamp = 0;
    for (int i = 7; i >= 0; i--)
        stamp = (stamp << 8) | f[8 + i];
    uint64_t now = now_us();
    uint64_t skew = (uint64_t)gn->max_skew * 1000000u;
    // The smaller value is taken from the larger because both are unsigned. With max_skew 5 the
    // limit is 5000000 us, and a stamp 6 s ahead or 6 s behind is dropped.
    if ((stamp > now ? stamp - now : now - stamp) > skew) {
        auth_drop(gn, "time stamp out of range");
        return 0;
    }
    // the sender's URL: replays are judged per sender
    std::string url;
    size_t body = len - auth_field_len;
    // Offset 0 holds the op, 1 to 4 the number of the first field, 5 to 8 its length, and its
    // payload starts at 9. The messages of peer_update start with ME for this reason among others.
    if (body >= 9 && corvane::get_i32(data + 1) == CVN_FIELD_ME) {
        int32_t flen = corvane::get_i32(data + 5);
        node_payload_t np;
        if (flen >= 0 && (size_t)flen <= body - 9 &&
            parse_node_payload(data + 9, (size_t)flen, np))
            url = np.url;
    }
    // A sender not met before starts with stamp 0. The entry is touched only after the code and
    // the clock were checked, so a refused message cannot push a sender's stamp forward. Equal
    // stamps are refused too.
    uint64_t &last = gn->last_stamp_in[url];
    if (stamp <= last) {
        auth_drop(gn, "replayed time stamp");
        return 0;
    }
    last = stamp;
    return body;
}

void handle_message(corvane_t *gn, const unsigned char *data, size_t len)
{
    static const char *fn = "cvn_read_cb";
    if (len == 0)
        return;
    if (!gn->secret.empty()) {
        len = check_auth(gn, data, len);
        if (len == 0)
            return;
    }
    int op = data[0];
    if (op > CVN_OP_INVALID_KEY) {
        xlog(LOGFAC_CORVANE | XLOG_WARNING, "%s: got unsupported protocol op %d\n", fn, op);
        return;
    }
    read_ctx_t ctx{gn};
    parse_fields(ctx, data + 1, len - 1, 0);
    // Done after the fields were read: they name the sender, and their handling would otherwise
    // move the state away from TERMINATED again.
    if (op == CVN_OP_INVALID_KEY && ctx.sender) {
        set_state(ctx.sender, CVN_PEER_STATE_TERMINATED);
        xlog(LOGFAC_CORVANE | XLOG_WARNING, "%s: got 'invalid key' from sender at %p with url `%s'\n",
             fn, (void *)ctx.sender, ctx.sender->url_info.url.c_str());
    }
}

void read_cb(void *arg)
{
    static const char *fn = "cvn_read_cb";
    auto *gn = static_cast<corvane_t *>(arg);
    int rv = nng_aio_result(gn->read_aio);
    // No new receive is started after an error. That is how closing the socket in node_free ends
    // the chain of callbacks.
    if (rv != 0) {
        xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: receive failed: %s\n", fn, nng_strerror(rv));
        return;
    }
    // The message now belongs to this callback and is freed at the end on both paths, also when
    // the node is shutting down.
    nng_msg *msg = nng_aio_get_msg(gn->read_aio);
    nng_mtx_lock(gn->state_lock);
    if (gn->state == CVN_STATE_EXIT) {
        // not re-armed: the socket is about to close
        xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: returning, we are shutting down\n", fn);
    } else {
        if (msg)
            handle_message(gn, static_cast<const unsigned char *>(nng_msg_body(msg)),
                           nng_msg_len(msg));
        // Armed only after the message was handled, so one receive runs at a time and messages are
        // worked on in the order they are taken from the socket, as the rising stamps in
        // check_auth require.
        nng_recv_aio(gn->socket, gn->read_aio);
    }
    nng_mtx_unlock(gn->state_lock);
    if (msg)
        nng_msg_free(msg);
}

// ---- sending ----------------------------------------------------------------------

bool peer_sendmsg(corvane_t *gn, cvn_peer_t *peer, int op, const std::string &fields,
                  cvn_peer_state_t new_state)
{
    static const char *fn = "cvn_peer_sendmsg";
    // Set before the send, so a failed attempt counts as well and peer_ping waits its second
    // before the next.
    peer->last_sent = now_tv();
    std::string msg;
    msg.reserve(1 + fields.size() + auth_field_len);
    msg.push_back((char)op);
    msg += fields;
    if (!gn->secret.empty()) {
        uint64_t stamp = now_us();
        // Receivers refuse a stamp that is not above the sender's last one. If the clock stands
        // still or steps back, the stamp goes on by one: after 5000 a clock of 4990 gives 5001.
        // One count serves all peers of the node.
        if (stamp <= gn->last_stamp_sent)
            stamp = gn->last_stamp_sent + 1;
        gn->last_stamp_sent = stamp;
        corvane::append_auth(msg, gn->secret, stamp);
    }
    int rv = nng_send(peer->socket, msg.data(), msg.size(), NNG_FLAG_NONBLOCK);
    xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: %zu bytes op %d to %s: %d\n", fn, msg.size(), op,
         peer->url_info.url.c_str(), rv);
    // When the library refuses the message, for instance because the send buffer is full, the
    // state stays and the next step tries again.
    if (rv != 0)
        return false;
    set_state(peer, new_state);
    return true;
}

// The keep-alive: true and the ME payload in msg when one is due.
bool peer_ping(corvane_t *gn, cvn_peer_t *peer, bool with_key, std::string &msg)
{
    cvn_time_t now = now_tv();
    // Zero means the peer was never heard, and such a peer is not paused for silence.
    if (peer->last_received.secs != 0) {
        long silent = whole_secs(peer->last_received, now);
        // At 5 whole seconds of silence the peer is still served, at 6 it is paused. Only data
        // from it ends the pause, through peer_update_state.
        if (silent > 5) {
            set_state(peer, CVN_PEER_STATE_SCHRODINGER);
            xlog(LOGFAC_CORVANE | XLOG_INFO,
                 "No data from node %d at %s for %ld seconds, will pause outgoing traffic to it.\n",
                 peer->url_info.nodeid, peer->url_info.url.c_str(), silent);
            return false;
        }
    }
    if (whole_secs(peer->last_sent, now) < 1)
        return false;
    add_me(gn, msg, with_key);
    return true;
}

// Lists the peers that have been heard from, once, until clear_peers_sent resets the flag. The
// receiver itself is left out: handle_field_peer does not compare with the own URL and would make
// a node its own peer.
void peer_add_peers(corvane_t *gn, cvn_peer_t *peer, std::string &msg)
{
    if (peer->url_info.flags & CVN_PEER_PEERS_SENT)
        return;
    for (cvn_peer_t *q : gn->peers)
        if (q != peer &&
            (q->state == CVN_PEER_STATE_GREET_BACK || q->state == CVN_PEER_STATE_ACTIVE))
            add_peer_info(msg, CVN_FIELD_PEER, q->url_info, false, true);
    peer->url_info.flags |= CVN_PEER_PEERS_SENT;
}

// One step for one peer, at most one message. With encryption the key exchange goes first and
// takes the whole step; then an invalid key is reported; after that come greeting, peer list and
// credits according to the state. Runs under state_lock.
void peer_update(corvane_t *gn, cvn_peer_t *peer)
{
    static const char *fn = "cvn_peer_update";
    cvn_peer_info_t &info = peer->url_info;
    xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "%s: peer at %s state %s flags 0x%x\n", fn,
         info.url.c_str(), cvn_peer_state_name(peer->state), (unsigned)info.flags);
    if (peer->state == CVN_PEER_STATE_TERMINATED)
        return;
    // Encryption needs the trust flag, a public key of the peer and no notice that it lacks a
    // private one. Otherwise the same fields travel in plain form.
    bool encrypted = (info.flags & CVN_PEER_TRUSTED) && info.rsa_key_out &&
                     !(info.flags & CVN_PEER_NO_RSA_KEY);
    if ((info.flags & CVN_PEER_TRUSTED) && info.rsa_key_out && !encrypted)
        xlog(LOGFAC_CORVANE | XLOG_DEBUG2,
             "%s: we have a public key for peer at %s, but they do not have any key themselves.\n",
             fn, info.url.c_str());
    std::string m; // M: the fields
    std::string e; // E: the outer fields of encrypted traffic
    int op = CVN_OP_PLAIN;
    bool have_msg = false;
    cvn_peer_state_t new_state = peer->state;
    if (encrypted) {
        // Flag changes are collected here and applied only once the message was taken for sending,
        // so a failed send repeats the same exchange at the next step.
        int set_after = 0, clear_after = 0;
        bool have_me = false;
        if (!(info.flags & CVN_PEER_KEY_CONFIRMED)) {
            // The peer's traffic used a key we do not know, which suggests that it started anew.
            // Our earlier offer may be lost with it, so it is made again.
            if (info.flags & CVN_PEER_UNKNOWN_KEY)
                info.flags &= ~CVN_PEER_KEY_OFFERED;
            if (!(info.flags & CVN_PEER_KEY_OFFERED)) {
                std::string key;
                if (rsa_crypt(info.rsa_key_out, 1, info.aes_key_bytes_out, CVN_AES_KEY_LEN, key)) {
                    add_me(gn, m, true);
                    have_me = true;
                    corvane::append_field(m, CVN_FIELD_AES_KEY, key.data(), key.size());
                    op = CVN_OP_KEY_OFFER;
                    new_state = CVN_PEER_STATE_CONTACTED;
                    set_after |= CVN_PEER_KEY_OFFERED;
                }
            }
        }
        if (info.flags & CVN_PEER_CONFIRM_DUE) {
            if (!have_me)
                add_me(gn, m, false);
            have_me = true;
            corvane::append_field(m, CVN_FIELD_SENDER_AES_DIGEST, info.aes_digest_out,
                                  CVN_DIGEST_LEN);
            corvane::append_field(m, CVN_FIELD_RECIPIENT_AES_DIGEST, info.aes_digest_in,
                                  CVN_DIGEST_LEN);
            // Overrides the offer when both are due in one message. The receiver acts on the
            // fields; of the op it tests only the upper bound and CVN_OP_INVALID_KEY.
            op = CVN_OP_KEY_CONFIRM;
            new_state = CVN_PEER_STATE_ACTIVE;
            clear_after |= CVN_PEER_CONFIRM_DUE;
        }
        if (info.flags & CVN_PEER_UNKNOWN_KEY) {
            // the request must name its sender, or the peer cannot act on it
            if (!have_me)
                add_me(gn, m, false);
            corvane::append_field(m, CVN_FIELD_REQUEST_NEW_AES_KEY, nullptr, 0);
            clear_after |= CVN_PEER_UNKNOWN_KEY;
        }
        // Any key field makes this a message of its own, sent unencrypted. Peer lists and credits
        // wait for a later step.
        if (!m.empty()) {
            if (peer_sendmsg(gn, peer, op, m, new_state)) {
                info.flags |= set_after;
                info.flags &= ~clear_after;
            }
            return;
        }
        cvn_peer_state_t s = peer->state;
        if (s == CVN_PEER_STATE_SCHRODINGER || s == CVN_PEER_STATE_ARNOLD)
            return;
        // Puts ME into the outer fields. The receiver has to know the sender before it can look at
        // the digest and choose the key, so ME, digest, init vector and data keep this order.
        if (!peer_ping(gn, peer, false, e))
            return;
        op = CVN_OP_ENCRYPTED;
        corvane::append_field(e, CVN_FIELD_SENDER_AES_DIGEST, info.aes_digest_out, CVN_DIGEST_LEN);
        have_msg = true;
        new_state = peer->state;
    }
    if (info.flags & CVN_PEER_INVALID_KEY) {
        // Tells the peer that its key offer could not be read. A successful send moves it to
        // TERMINATED, and further steps skip it until data arrives.
        std::string t;
        add_me(gn, t, false);
        peer_sendmsg(gn, peer, CVN_OP_INVALID_KEY, t, CVN_PEER_STATE_TERMINATED);
        return;
    }
    switch (peer->state) {
    case CVN_PEER_STATE_GREET_BACK:
    case CVN_PEER_STATE_PROSPECT:
        // In encrypted traffic ME is already in e, and m becomes the inner part.
        if (op != CVN_OP_ENCRYPTED)
            add_me(gn, m, true);
        peer_add_peers(gn, peer, m);
        // an encrypted greeting with no other peer to list must still go
        // out, or a peer back from a pause stays in GREET_BACK for good
        if (op == CVN_OP_ENCRYPTED && m.empty())
            corvane::append_field(m, CVN_FIELD_EMPTY, nullptr, 0);
        // A PROSPECT was never heard, so after our greeting we wait in CONTACTED for its reply. In
        // GREET_BACK the peer spoke first, and the greeting completes the exchange.
        new_state = peer->state == CVN_PEER_STATE_PROSPECT ? CVN_PEER_STATE_CONTACTED
                                                           : CVN_PEER_STATE_ACTIVE;
        have_msg = true;
        break;
    case CVN_PEER_STATE_ACTIVE:
        // For plain traffic this check paces everything: lists and credits travel behind a due ME,
        // so at most one message per second leaves. Encrypted traffic passed the same check above.
        if (op != CVN_OP_ENCRYPTED && !peer_ping(gn, peer, true, m))
            return;
        peer_add_peers(gn, peer, m);
        corvane::peer_add_credit(peer, gn, now_tv().secs, m);
        if (op == CVN_OP_ENCRYPTED && m.empty())
            corvane::append_field(m, CVN_FIELD_EMPTY, nullptr, 0);
        new_state = CVN_PEER_STATE_ACTIVE;
        have_msg = true;
        break;
    default:
        break;
    }
    if (!have_msg)
        return;
    if (op == CVN_OP_ENCRYPTED) {
        // CONTACTED has no case in the switch, so m is still empty. Nothing is sent until the peer
        // answers our key offer.
        if (m.empty())
            return;
        std::string iv, ct;
        if (corvane::encrypt_fields(info.aes_key_bytes_out, m, iv, ct) != 0)
            return;
        corvane::append_field(e, CVN_FIELD_AES_INIT_VECTOR, iv.data(), iv.size());
        corvane::append_field(e, CVN_FIELD_ENCRYPTED_DATA, ct.data(), ct.size());
        peer_sendmsg(gn, peer, op, e, new_state);
        return;
    }
    peer_sendmsg(gn, peer, op, m, new_state);
}

// Needs state_lock, which also keeps the receive callback from changing the list during the loop.
void step_all(corvane_t *gn)
{
    for (size_t i = 0; i < gn->peers.size(); i++)
        peer_update(gn, gn->peers[i]);
}

void worker(void *arg)
{
    static const char *fn = "cvn_worker";
    auto *gn = static_cast<corvane_t *>(arg);
    xlog(LOGFAC_CORVANE | XLOG_DEBUG, "%s: enter\n", fn);
    // Held until the thread is done, so that cvn_shutdown can wait for the worker by taking it.
    // Lock order here: exit_lock, then state_lock.
    nng_mtx_lock(gn->exit_lock);
    nng_mtx_lock(gn->state_lock);
    while (gn->state != CVN_STATE_EXIT) {
        // With the worker held, the loop only pauses, and the peers move when cvn_step is called.
        if (!gn->worker_held)
            step_all(gn);
        // the pause ends early at shut-down
        nng_time until = nng_clock() + 1000;
        // The wait releases state_lock, which lets the receive callback and the API calls in. The
        // loop repeats after a wake-up without shut-down, so the pause lasts its full 1000 ms.
        while (gn->state != CVN_STATE_EXIT && nng_cv_until(gn->wake, until) != NNG_ETIMEDOUT) {
        }
    }
    nng_mtx_unlock(gn->state_lock);
    nng_mtx_unlock(gn->exit_lock);
    xlog(LOGFAC_CORVANE | XLOG_DEBUG, "%s: exit\n", fn);
}

// How long the shut-down waits for the socket library to close the node's
// sockets; the library's close can stay blocked after traffic.
constexpr auto CLOSE_WAIT = std::chrono::seconds(10);
std::atomic<int> closes_left_open{0};

void node_free(corvane_t *gn)
{
    // closing the socket ends a pending receive (its callback sees the
    // closed socket and does not re-arm); freeing the receive then waits for
    // a callback still running; the listener goes first, with the
    // connections it accepted. The close runs on a thread of its own and
    // is waited for a bounded time: a close that never returns must not
    // hold up the daemon's shut-down. The node is then left as it is (its
    // receive may still run), rather than freed under the library.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    // The promise is captured through a shared pointer by value: after a detach the thread
    // outlives this function and still needs it.
    std::thread closer([gn, closed] {
        if (nng_listener_id(gn->listener) > 0)
            nng_listener_close(gn->listener);
        nng_close(gn->socket);
        if (gn->read_aio)
            nng_aio_free(gn->read_aio);
        // No receive runs any more, so the peer list stays as it is. The
        // peers' sockets are closed here too: their dialers keep retrying,
        // and their close can block like the listening socket's.
        for (cvn_peer_t *p : gn->peers) {
            nng_close(p->socket);
            // Resetting the handle keeps the nng_close in peer_free from meeting a live socket.
            p->socket = NNG_SOCKET_INITIALIZER;
        }
        closed->set_value();
    });
    if (done.wait_for(CLOSE_WAIT) != std::future_status::ready) {
        closer.detach();
        closes_left_open++;
        xlog(LOGFAC_CORVANE | XLOG_ERROR,
             "%s: the node's sockets did not close within %d s; left open\n", "cvn_shutdown",
             (int)CLOSE_WAIT.count());
        return;
    }
    closer.join();
    corvane::free_counters(gn);
    // The worker is gone by now or was never started, and the receive was freed by the closer, so
    // no lock is needed. wake goes before state_lock, on which it was allocated. The null checks
    // serve the failure paths of cvn_init.
    for (cvn_peer_t *p : gn->peers)
        peer_free(p);
    gn->peers.clear();
    if (gn->wake)
        nng_cv_free(gn->wake);
    if (gn->state_lock)
        nng_mtx_free(gn->state_lock);
    if (gn->exit_lock)
        nng_mtx_free(gn->exit_lock);
    if (gn->pn_lock)
        nng_mtx_free(gn->pn_lock);
    info_free(&gn->url_info);
    OPENSSL_cleanse(gn->secret.data(), gn->secret.size());
    delete gn;
}

// The general log names the address the cluster could not listen on, in
// the words of the connectors' listeners when it is in use: the operator
// reads the general log, not the cluster's.
void log_listen_failure(const char *fn, const std::string &url, int rv)
{
    std::string hostport = url.compare(0, 6, "tcp://") == 0 ? url.substr(6) : url;
    size_t colon = hostport.rfind(':');
    std::string host = hostport.substr(0, colon), port;
    if (colon != std::string::npos)
        port = hostport.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (rv == NNG_EADDRINUSE)
        tcp_log_bind_failure(fn, host.c_str(), port.c_str(), EADDRINUSE);
    else
        xlog(XLOG_WARNING, "%s: cannot listen on [%s]:%s: %s\n", fn, host.c_str(), port.c_str(),
             nng_strerror(rv));
}

} // namespace

// ---- wire helpers ---------------------------------------------------------------------

namespace corvane {

// Least significant byte first on any machine: 258 is written as 02 01 00 00. get_i32 reads it
// back.
void append_i32(std::string &s, int32_t v)
{
    uint32_t u = (uint32_t)v;
    for (int i = 0; i < 4; i++)
        s.push_back((char)((u >> (8 * i)) & 0xff));
}

// Sends the bit pattern of the double, low byte first, so the value arrives unrounded. Both ends
// need the same format of double.
void append_f64(std::string &s, double v)
{
    uint64_t u;
    memcpy(&u, &v, 8);
    for (int i = 0; i < 8; i++)
        s.push_back((char)((u >> (8 * i)) & 0xff));
}

int32_t get_i32(const unsigned char *p)
{
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

double get_f64(const unsigned char *p)
{
    uint64_t u = 0;
    for (int i = 7; i >= 0; i--)
        u = (u << 8) | p[i];
    double d;
    memcpy(&d, &u, 8);
    return d;
}

// The layout of every field: number, length, payload. data may be null when len is 0, as for
// CVN_FIELD_EMPTY.
void append_field(std::string &msg, int32_t number, const void *data, size_t len)
{
    append_i32(msg, number);
    append_i32(msg, (int32_t)len);
    if (len)
        msg.append(static_cast<const char *>(data), len);
}

// Puts the length in front, because the zeros filled in behind the fields would otherwise be read
// as more fields. The resize only ever grows the block, as cvn_block_size leaves room for the 4
// length bytes.
std::string make_block(const std::string &fields)
{
    std::string block;
    append_i32(block, (int32_t)fields.size());
    block += fields;
    block.resize(cvn_block_size(fields.size()), '\0');
    return block;
}

// Returns 0 with the init vector and the ciphertext, or -1 with both outputs untouched. The vector
// is drawn anew for each message and travels beside the data, since the receiver needs it to
// decrypt.
int encrypt_fields(const unsigned char key[CVN_AES_KEY_LEN], const std::string &fields,
                   std::string &iv_out, std::string &ciphertext_out)
{
    unsigned char iv[CVN_IV_LEN];
    if (RAND_bytes(iv, CVN_IV_LEN) != 1) {
        log_crypto_error("cvn_encrypt");
        return -1;
    }
    std::string block = make_block(fields);
    unsigned char *out = nullptr;
    size_t outlen = 0;
    int rc = cvn_aes_crypt(1, key, iv, reinterpret_cast<const unsigned char *>(block.data()),
                           block.size(), &out, &outlen);
    OPENSSL_cleanse(block.data(), block.size());
    if (rc != 0)
        return -1;
    iv_out.assign(reinterpret_cast<char *>(iv), CVN_IV_LEN);
    ciphertext_out.assign(reinterpret_cast<char *>(out), outlen);
    free(out);
    return 0;
}

// Must be the last thing appended to a message: the code covers all bytes before it, and
// check_auth looks for the field at the very end.
void append_auth(std::string &msg, const std::string &secret, uint64_t stamp_us)
{
    append_i32(msg, CVN_FIELD_AUTH);
    append_i32(msg, CVN_AUTH_LEN);
    for (int i = 0; i < 8; i++)
        msg.push_back((char)((stamp_us >> (8 * i)) & 0xff));
    unsigned char mac[CVN_DIGEST_LEN];
    unsigned int maclen = 0;
    if (!HMAC(EVP_sha256(), secret.data(), (int)secret.size(),
              reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), mac, &maclen))
        memset(mac, 0, sizeof mac); // a zero MAC is refused by every receiver
    msg.append(reinterpret_cast<char *>(mac), CVN_DIGEST_LEN);
}

// Parses the PEM for this one call and frees the key again; -1 stands for an unreadable PEM as
// well as a failed encryption.
int rsa_encrypt_pem(const std::string &pem, const unsigned char *in, size_t inlen,
                    std::string &out)
{
    EVP_PKEY *k = pem_public(pem);
    if (!k)
        return -1;
    bool ok = rsa_crypt(k, 1, in, inlen, out);
    EVP_PKEY_free(k);
    return ok ? 0 : -1;
}

} // namespace corvane

extern "C" {

// The next multiple of 16 above len + 4: 11 bytes give 16, but 12 give 32, so at least one byte of
// padding remains. The cipher adds its own padding on top.
size_t cvn_block_size(size_t len)
{
    return (len + 20) / 16 * 16;
}

int cvn_aes_crypt(int encrypt, const unsigned char key[CVN_AES_KEY_LEN],
                  const unsigned char iv[CVN_IV_LEN], const unsigned char *in, size_t inlen,
                  unsigned char **out, size_t *outlen)
{
    *out = nullptr;
    *outlen = 0;
    // The OpenSSL calls take int lengths, so the input and the 32 spare bytes have to stay within
    // INT32_MAX.
    if (inlen > (size_t)INT32_MAX - 32)
        return -1;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Encryption adds up to 16 bytes of padding, so 32 input bytes become 48; the 32 spare bytes
    // cover that. On success the caller owns the buffer and releases it with free.
    auto *buf = static_cast<unsigned char *>(malloc(inlen + 32));
    int l1 = 0, l2 = 0;
    bool ok = ctx && buf &&
              EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 1) == 1 &&
              EVP_CipherUpdate(ctx, buf, &l1, in, (int)inlen) == 1 &&
              EVP_CipherFinal_ex(ctx, buf + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        free(buf);
        log_crypto_error("cvn_aes_crypt");
        return -1;
    }
    *out = buf;
    *outlen = (size_t)(l1 + l2);
    return 0;
}

// Null or "" selects a cluster without authentication. The old value is wiped before it is
// replaced.
void cvn_set_secret(const char *secret)
{
    std::lock_guard<std::mutex> g(secret_mutex);
    OPENSSL_cleanse(configured_secret.data(), configured_secret.size());
    configured_secret = secret ? secret : "";
}

// Zero or a negative number brings back the default.
void cvn_set_max_skew(int seconds)
{
    std::lock_guard<std::mutex> g(secret_mutex);
    configured_skew = seconds > 0 ? seconds : CVN_MAX_SKEW_DEFAULT;
}

// Takes numbers straight from messages, so values outside the table give "unknown" instead of an
// index.
const char *cvn_field_name(int field)
{
    if (field < 0 || field > CVN_FIELD_AUTH)
        return "unknown";
    return field_names[field];
}

const char *cvn_peer_state_name(int state)
{
    if (state < 0 || state > CVN_PEER_STATE_TERMINATED)
        return "unknown";
    return state_names[state];
}

// Builds the node in order: settings, own address and key, sockets and locks, worker, first
// receive. Returns null after freeing what exists if a step fails. Node id 0 is refused because
// peers use it for an id not known yet.
corvane_t *cvn_init(const char *cfg, int32_t nodeid, const char *listen_address)
{
    static const char *fn = "cvn_init";
    if (!cfg || nodeid == 0)
        return nullptr;
    auto *gn = new corvane_t;
    {
        std::lock_guard<std::mutex> g(secret_mutex);
        gn->secret = configured_secret;
        gn->max_skew = configured_skew;
    }
    // An empty secret is allowed and means no authentication; only one that is set but too short
    // stops the start.
    if (!gn->secret.empty() && gn->secret.size() < CVN_SECRET_MIN) {
        xlog(LOGFAC_CORVANE | XLOG_ERROR, "%s: CORVANE_SECRET is shorter than 16 bytes, Corvane not started\n",
             fn);
        node_free(gn);
        return nullptr;
    }
    address_t me = parse_address(cfg);
    if (me.hostport.empty()) {
        xlog(LOGFAC_CORVANE | XLOG_ERROR, "%s: no host and port in CORVANE_ME\n", fn);
        node_free(gn);
        return nullptr;
    }
    gn->url_info.url = "tcp://" + me.hostport;
    gn->url_info.nodeid = nodeid;
    if (!me.rsa.empty() && load_key(&gn->url_info, me.rsa, 0) != 0) {
        node_free(gn);
        return nullptr;
    }
    // We listen on the announced address unless listen_address names another. Then only the
    // listening side changes, and peers are still told the URL from cfg.
    std::string listen = gn->url_info.url;
    if (listen_address && *listen_address) {
        address_t la = parse_address(listen_address);
        if (la.hostport.empty()) {
            xlog(LOGFAC_CORVANE | XLOG_ERROR, "%s: no host and port in CORVANE_LISTEN\n", fn);
            node_free(gn);
            return nullptr;
        }
        listen = "tcp://" + la.hostport;
    }
    int rv = 0;
    const char *step = nullptr;
    if ((rv = nng_pull0_open(&gn->socket)) != 0)
        step = "nng_pull0_open";
    else if ((rv = nng_socket_set_size(gn->socket, NNG_OPT_RECVMAXSZ, max_message)) != 0)
        step = "nng_socket_set_size";
    // a queue between the connections and the receive: a connection never
    // waits on the receive, which the close of the socket otherwise can
    // hang on
    else if ((rv = nng_socket_set_int(gn->socket, NNG_OPT_RECVBUF, 128)) != 0)
        step = "nng_socket_set_int recvbuf";
    else if ((rv = nng_aio_alloc(&gn->read_aio, read_cb, gn)) != 0)
        step = "nng_aio_alloc read_aio";
    else if ((rv = nng_listen(gn->socket, listen.c_str(), &gn->listener, 0)) != 0)
        step = "nng_listen";
    else if ((rv = nng_mtx_alloc(&gn->state_lock)) != 0)
        step = "nng_mtx_alloc state_lock";
    else if ((rv = nng_mtx_alloc(&gn->exit_lock)) != 0)
        step = "nng_mtx_alloc exit_lock";
    else if ((rv = nng_mtx_alloc(&gn->pn_lock)) != 0)
        step = "nng_mtx_alloc pn_lock";
    else if ((rv = nng_cv_alloc(&gn->wake, gn->state_lock)) != 0)
        step = "nng_cv_alloc";
    if (!step) {
        // the URL with the port the system chose for port 0
        int port = 0;
        if (nng_listener_get_int(gn->listener, NNG_OPT_TCP_BOUND_PORT, &port) == 0 && port > 0) {
            size_t colon = listen.rfind(':');
            bool own = listen == gn->url_info.url;
            listen = listen.substr(0, colon + 1) + std::to_string(port);
            // a node told to listen on any free port announces the one it got
            if (own)
                gn->url_info.url = listen;
        }
        gn->listen_url = listen;
        if ((rv = nng_thread_create(&gn->loop_thread, worker, gn)) != 0)
            step = "nng_thread_create";
    }
    if (step) {
        xlog(LOGFAC_CORVANE | XLOG_ERROR, "%s: func %s returned %d\n", fn, step, rv);
        // The step name doubles as the key for this test, so the text in the chain above and here
        // must stay the same.
        if (strcmp(step, "nng_listen") == 0)
            log_listen_failure(fn, listen, rv);
        node_free(gn);
        return nullptr;
    }
    // Started last: read_cb takes state_lock and may run at once, so the locks, the URLs and the
    // worker have to be ready.
    nng_recv_aio(gn->socket, gn->read_aio);
    if (gn->url_info.rsa_key_out)
        xlog(LOGFAC_CORVANE | XLOG_INFO, "Listening on %s, using private RSA key from %s\n",
             listen.c_str(), gn->url_info.keyfile.c_str());
    else
        xlog(LOGFAC_CORVANE | XLOG_INFO, "Listening on %s\n", listen.c_str());
    return gn;
}

// Adds a peer from the configuration. It stays in PROSPECT with node id 0 until the next step
// greets it and its answer brings the id. 0 means the peer was added, not that it was reached.
int cvn_contact(corvane_t *gn, const char *cfg)
{
    if (!gn || !cfg)
        return -1;
    address_t a = parse_address(cfg);
    if (a.hostport.empty())
        return -1;
    std::string url = "tcp://" + a.hostport;
    cvn_peer_t *peer = peer_create(gn, url, 0);
    if (!peer)
        return -1;
    if (!a.rsa.empty()) {
        if (load_key(&peer->url_info, a.rsa, 1) != 0) {
            peer_free(peer);
            return -1;
        }
        // Set only when the configuration names a key file. Without one, the key comes from the
        // peer's own messages and may change later.
        peer->url_info.key_pinned = true;
    }
    peer->url_info.flags |= CVN_PEER_TRUSTED;
    // The peer is completed before the lock is taken; from the push_back on, the worker and the
    // receive callback can use it.
    nng_mtx_lock(gn->state_lock);
    gn->peers.push_back(peer);
    clear_peers_sent(gn);
    nng_mtx_unlock(gn->state_lock);
    if (peer->url_info.rsa_key_out)
        xlog(LOGFAC_CORVANE | XLOG_INFO, "Contacting peer at %s, using public RSA key from %s\n",
             url.c_str(), a.rsa.c_str());
    else
        xlog(LOGFAC_CORVANE | XLOG_INFO, "Contacting peer at %s\n", url.c_str());
    return 0;
}

int cvn_closes_left_open(void)
{
    return closes_left_open.load();
}

// Stops in a fixed order: mark the exit and wake the worker, wait for it, then free the node. The
// caller's pointer is cleared first; no other thread may still use the node.
void cvn_shutdown(corvane_t **pgn)
{
    if (!pgn || !*pgn)
        return;
    corvane_t *gn = *pgn;
    *pgn = nullptr;
    nng_mtx_lock(gn->state_lock);
    gn->state = CVN_STATE_EXIT;
    nng_cv_wake(gn->wake);
    nng_mtx_unlock(gn->state_lock);
    // Taking and releasing the lock waits for a running worker. If the thread has not reached its
    // lock yet, nng_thread_destroy still waits for it, and it finds the exit state at once.
    nng_mtx_lock(gn->exit_lock);
    nng_mtx_unlock(gn->exit_lock);
    nng_thread_destroy(gn->loop_thread);
    gn->loop_thread = nullptr;
    // the socket library itself is finalised by the daemon at its end: other
    // users of it may still be running here
    node_free(gn);
}

// Counts this node too, so a node without active peers reports 1. Paused peers and those still
// being greeted do not count.
int cvn_cluster_size(corvane_t *gn)
{
    if (!gn)
        return 0;
    nng_mtx_lock(gn->state_lock);
    int n = 1;
    for (cvn_peer_t *p : gn->peers)
        if (p->state == CVN_PEER_STATE_ACTIVE)
            n++;
    nng_mtx_unlock(gn->state_lock);
    xlog(LOGFAC_CORVANE | XLOG_DEBUG2, "cvn_cluster_size: %d\n", n);
    return n;
}

// Writes the node's own address, id and number of peers, then a group per peer that starts with
// its id. The age is left out for a peer never heard from.
void cvn_generate_qap(corvane_t *gn, qap_gencorvaneinfo_t *info)
{
    if (!gn || !info || !info->oh)
        return;
    nng_mtx_lock(gn->state_lock);
    qap_oh_t *oh = info->oh;
    qap_option_add(oh, QAP_OPTION_ADDRESS, gn->url_info.url.c_str());
    qap_option_addint(oh, QAP_OPTION_ID, gn->url_info.nodeid);
    qap_option_addint(oh, QAP_OPTION_INSTANCES, (int)gn->peers.size());
    cvn_time_t now = now_tv();
    for (cvn_peer_t *p : gn->peers) {
        const cvn_peer_info_t &pi = p->url_info;
        qap_option_addint(oh, QAP_OPTION_ID, pi.nodeid);
        qap_option_add(oh, QAP_OPTION_ADDRESS, pi.url.c_str());
        nng_mtx_lock(p->state_lock);
        int state = p->state;
        nng_mtx_unlock(p->state_lock);
        qap_option_add(oh, QAP_OPTION_STATE, cvn_peer_state_name(state));
        if (p->last_received.secs != 0)
            qap_option_addint64(oh, 225, whole_secs(p->last_received, now));
        const char *mode = "-";
        // "RSA/AES" means the peer confirmed our AES key, "RSA/-" that we have its public key but
        // no confirmation, and "-" that there is no key.
        if (pi.rsa_key_out)
            mode = (pi.flags & CVN_PEER_KEY_CONFIRMED) ? "RSA/AES" : "RSA/-";
        qap_option_add(oh, QAP_OPTION_MODE, mode);
    }
    nng_mtx_unlock(gn->state_lock);
}

// The pointer belongs to the node and is valid until cvn_shutdown. The string is set before the
// worker starts and not changed afterwards, so no lock is taken.
const char *cvn_listen_url(corvane_t *gn)
{
    return gn ? gn->listen_url.c_str() : "";
}

const char *cvn_own_url(corvane_t *gn)
{
    return gn ? gn->url_info.url.c_str() : "";
}

int cvn_peer_count(corvane_t *gn)
{
    if (!gn)
        return 0;
    nng_mtx_lock(gn->state_lock);
    int n = (int)gn->peers.size();
    nng_mtx_unlock(gn->state_lock);
    return n;
}

// Copies the data out, so the view outlives the lock. A URL longer than the buffer is cut. Peers
// are only appended while the node runs, so an index keeps naming the same peer; -1 means out of
// range.
int cvn_peer_view(corvane_t *gn, int index, cvn_peer_view_t *out)
{
    if (!gn || !out)
        return -1;
    nng_mtx_lock(gn->state_lock);
    int rc = -1;
    if (index >= 0 && (size_t)index < gn->peers.size()) {
        cvn_peer_t *p = gn->peers[(size_t)index];
        snprintf(out->url, sizeof out->url, "%s", p->url_info.url.c_str());
        out->nodeid = p->url_info.nodeid;
        out->flags = p->url_info.flags;
        out->state = p->state;
        out->has_public_key = p->url_info.rsa_key_out != nullptr;
        out->last_received = p->last_received.secs;
        rc = 0;
    }
    nng_mtx_unlock(gn->state_lock);
    return rc;
}

int cvn_peer_find(corvane_t *gn, const char *url)
{
    if (!gn || !url)
        return -1;
    nng_mtx_lock(gn->state_lock);
    int rc = -1;
    for (size_t i = 0; i < gn->peers.size(); i++)
        if (gn->peers[i]->url_info.url == url) {
            rc = (int)i;
            break;
        }
    nng_mtx_unlock(gn->state_lock);
    return rc;
}

long cvn_auth_drops(corvane_t *gn)
{
    if (!gn)
        return 0;
    nng_mtx_lock(gn->state_lock);
    long n = gn->auth_drops;
    nng_mtx_unlock(gn->state_lock);
    return n;
}

// Performs one round of the worker in the caller's thread, whether or not the worker is held. Hold
// the worker first to have no rounds in between.
void cvn_step(corvane_t *gn)
{
    if (!gn)
        return;
    nng_mtx_lock(gn->state_lock);
    if (gn->state == CVN_STATE_RUNNING)
        step_all(gn);
    nng_mtx_unlock(gn->state_lock);
}

// Takes effect between rounds, since the worker keeps state_lock throughout a round: once this
// returns with hold set, no step of the worker is under way.
void cvn_worker_hold(corvane_t *gn, int hold)
{
    if (!gn)
        return;
    nng_mtx_lock(gn->state_lock);
    gn->worker_held = hold != 0;
    nng_mtx_unlock(gn->state_lock);
}

// Moves the stamps back as if secs had passed: 6 on a peer just heard from makes peer_ping pause
// it. Zero stamps stay zero, because they mean that nothing was received or sent yet.
void cvn_peer_age(corvane_t *gn, int index, int secs)
{
    if (!gn)
        return;
    nng_mtx_lock(gn->state_lock);
    if (index >= 0 && (size_t)index < gn->peers.size()) {
        cvn_peer_t *p = gn->peers[(size_t)index];
        if (p->last_received.secs)
            p->last_received.secs -= secs;
        if (p->last_sent.secs)
            p->last_sent.secs -= secs;
    }
    nng_mtx_unlock(gn->state_lock);
}

} // extern "C"
