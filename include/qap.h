/* Option sets: the keyed, typed values carried by every message and every
 * management request, the keyword table that names the keys, and the
 * printers, status names and operation names built on them. */
#ifndef ZORV_QAP_H
#define ZORV_QAP_H

#include <stdint.h>
#include <time.h>
#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

/* Defines the keys, value types and sets of options that carry a message or a management request,
   and declares the functions that build, search, change and print them. The keyword list expands
   into the QAP_OPTION_ constants, and the same numbers index the table that qap_init_options must
   build before the first parse or print. An option holds one key with a typed value and its text,
   and a set owns an array of pointers to such options. Values go in through the add and replace
   calls, come out through the typed getters and reach a vbuf_t through the printers. */
ZORV_BEGIN_DECLS

/* ---- keyword table ---------------------------------------------------- */

/* Flag bits of a keyword entry. */
#define QAP_KWH_SYSTEM 0x1 /* only the system sets it; dropped when a client sends it */
#define QAP_KWH_COLUMN 0x8 /* a column of the message tables */

/* Every keyword: key number, keyword, flags. The numbers are wire and
 * storage contracts: never renumber. */
#define QAP_KEYWORDS(X) \
    X(1, ID, QAP_KWH_SYSTEM | QAP_KWH_COLUMN) \
    X(2, SOURCEADDR, QAP_KWH_COLUMN) \
    X(3, SOURCEADDRTON, QAP_KWH_COLUMN) \
    X(4, SOURCEADDRNPI, QAP_KWH_COLUMN) \
    X(5, SOURCESUBADDRESS, 0) \
    X(6, SOURCEPORT, 0) \
    X(8, DESTADDR, 0) \
    X(9, DESTADDRTON, 0) \
    X(10, DESTADDRNPI, 0) \
    X(11, DESTSUBADDRESS, 0) \
    X(12, DESTPORT, 0) \
    X(14, UDH, 0) \
    X(15, UDHLEN, 0) \
    X(16, MESSAGE, 0) \
    X(17, MESSAGELEN, 0) \
    X(18, VP, QAP_KWH_COLUMN) \
    X(19, DLR, QAP_KWH_COLUMN) \
    X(20, DELTIME, 0) \
    X(21, SCTS, 0) \
    X(22, USERNAME, QAP_KWH_SYSTEM) \
    X(23, PASSWORD, QAP_KWH_SYSTEM) \
    X(24, NEWPASSWORD, 0) \
    X(25, MSGTYPE, QAP_KWH_SYSTEM | QAP_KWH_COLUMN) \
    X(26, MSGSUBTYPE, 0) \
    X(27, MSGCLASS, 0) \
    X(28, CHARCODE, QAP_KWH_COLUMN) \
    X(29, AUTHCODE, 0) \
    X(31, REPLYPATH, 0) \
    X(32, PRIORITY, 0) \
    X(33, TARIFFCLASS, 0) \
    X(34, REMOTEIP, QAP_KWH_SYSTEM | QAP_KWH_COLUMN) \
    X(35, SYSTEMTYPE, 0) \
    X(36, SMSCOP, 0) \
    X(38, ROUTE, QAP_KWH_SYSTEM) \
    X(39, ROUTEDLR, QAP_KWH_SYSTEM) \
    X(40, RETCODE, QAP_KWH_SYSTEM) \
    X(41, SERVICETYPE, 0) \
    X(42, MESSAGEMODE, 0) \
    X(43, PROTOCOLID, 0) \
    X(44, REPLACEIFPRESENT, 0) \
    X(46, USERRESPONSECODE, 0) \
    X(52, MESSAGESTATE, 0) \
    X(54, LONGMESSAGE, 0) \
    X(55, LONGMODE, 0) \
    X(57, CANCELMODE, 0) \
    X(58, INTERFACEVERSION, 0) \
    X(59, CONNECTOR, QAP_KWH_SYSTEM | QAP_KWH_COLUMN) \
    X(60, OUTCONNECTOR, QAP_KWH_SYSTEM | QAP_KWH_COLUMN) \
    X(61, STATUS, QAP_KWH_SYSTEM | QAP_KWH_COLUMN) \
    X(62, SOURCENETWORKTYPE, 0) \
    X(64, SMSCID, QAP_KWH_SYSTEM | QAP_KWH_COLUMN) \
    X(65, OPSENTEXPIRES, 0) \
    X(66, DLREXPIRES, 0) \
    X(68, TCPSOURCEPORT, 0) \
    X(69, MAPPING, 0) \
    X(70, DLRADDRESS, 0) \
    X(71, DLRPID, 0) \
    X(72, DOMAIN, 0) \
    X(73, CONCATSMSREF, 0) \
    X(74, CONCATSMSSEQ, 0) \
    X(75, CONCATSMSMAX, 0) \
    X(76, REQUIREPREFIX, 0) \
    X(77, AUTHTON, 0) \
    X(78, AUTHNPI, 0) \
    X(79, BILLINGID, 0) \
    X(80, SINGLESHOT, 0) \
    X(81, DLRID, 0) \
    X(82, CONNECTORNAME, 0) \
    X(83, STATE, QAP_KWH_SYSTEM) \
    X(84, PROTOCOL, QAP_KWH_SYSTEM) \
    X(85, INSTANCES, QAP_KWH_SYSTEM) \
    X(86, QUEUESIZE, QAP_KWH_SYSTEM) \
    X(87, TYPE, QAP_KWH_SYSTEM) \
    X(88, QSTATS1, QAP_KWH_SYSTEM) \
    X(89, QSTATS5, QAP_KWH_SYSTEM) \
    X(90, QSTATS15, QAP_KWH_SYSTEM) \
    X(91, INSTANCE, QAP_KWH_SYSTEM) \
    X(93, STARTSECS, QAP_KWH_SYSTEM | QAP_KWH_COLUMN) \
    X(94, STARTMSECS, QAP_KWH_SYSTEM | QAP_KWH_COLUMN) \
    X(95, ENDSECS, QAP_KWH_SYSTEM | QAP_KWH_COLUMN) \
    X(96, ENDMSECS, QAP_KWH_SYSTEM | QAP_KWH_COLUMN) \
    X(97, NOTE, 0) \
    X(98, CLIENTCONFIG, QAP_KWH_SYSTEM) \
    X(99, COMPANY, QAP_KWH_SYSTEM) \
    X(100, NAME, QAP_KWH_SYSTEM) \
    X(101, PBNAME, QAP_KWH_SYSTEM) \
    X(102, PBTYPE, QAP_KWH_SYSTEM) \
    X(103, REASON, 0) \
    X(104, PBID, QAP_KWH_SYSTEM) \
    X(105, ISADMIN, QAP_KWH_SYSTEM) \
    X(106, UDHI, 0) \
    X(107, REPLACEPID, 0) \
    X(108, LRADDR, 0) \
    X(109, LRPID, 0) \
    X(110, HPLMNADDR, 0) \
    X(111, SUBJECT, 0) \
    X(113, DCS, 0) \
    X(115, HEADER, QAP_KWH_SYSTEM) \
    X(116, KEYWORD, 0) \
    X(117, REMOVEPREFIX, 0) \
    X(118, QPRIORITY, QAP_KWH_SYSTEM | QAP_KWH_COLUMN) \
    X(119, XUSERNAME, QAP_KWH_SYSTEM) \
    X(120, MAXINSTANCES, 0) \
    X(121, AVGINSTANCES1, 0) \
    X(123, MODE, 0) \
    X(124, DBSQL, 0) \
    X(125, DBNAME, 0) \
    X(126, DBDATA, 0) \
    X(127, CREDITS, 0) \
    X(128, SOURCEADDRTYPE, 0) \
    X(129, DESTADDRTYPE, QAP_KWH_SYSTEM) \
    X(130, REQUIREPREFIX_SOURCEADDR, 0) \
    X(131, REMOVEPREFIX_SOURCEADDR, 0) \
    X(132, PDUSEQ, 0) \
    X(133, PDUSEQMAX, 0) \
    X(134, ORIGSOURCEADDR, QAP_KWH_SYSTEM) \
    X(135, ORIGDESTADDR, QAP_KWH_SYSTEM) \
    X(136, SERVICEDESCRIPTION, 0) \
    X(137, SENDERTS, 0) \
    X(138, IMSI, 0) \
    X(139, VLR, 0) \
    X(140, ORIGID, 0) \
    X(142, ACLENTRYWHOID, 0) \
    X(143, ACLENTRYWHEREID, 0) \
    X(144, PLUGINARG, 0) \
    X(145, MMSDESTADDR, QAP_KWH_SYSTEM) \
    X(146, MSISDN, 0) \
    X(147, XPRIORITY, 0) \
    X(148, TCPSOURCEIP, QAP_KWH_SYSTEM) \
    X(149, SENDERADDRESS, 0) \
    X(150, ORIGIN, 0) \
    X(151, SUBMITTS, 0) \
    X(152, DONETS, 0) \
    X(153, MESSAGEID, 0) \
    X(154, INREPLYTO, 0) \
    X(155, REFERENCES, 0) \
    X(156, QUOTEDREPLY, QAP_KWH_SYSTEM) \
    X(157, QUOTEDREPLY_SEPARATOR, QAP_KWH_SYSTEM) \
    X(158, SERVICETYPEIN, 0) \
    X(159, SOURCEFULLNAME, 0) \
    X(160, CONTENTTYPE, 0) \
    X(161, CONTENTLOCATION, 0) \
    X(162, DESTFULLNAME, 0) \
    X(163, MESSAGEIDIN, QAP_KWH_SYSTEM) \
    X(164, ARCOR_MOD, 0) \
    X(165, ARCOR_FUNC, 0) \
    X(166, ARCOR_UNIT, 0) \
    X(167, SCAADDR, QAP_KWH_SYSTEM) \
    X(168, SCAADDRTON, QAP_KWH_SYSTEM) \
    X(169, SCAADDRNPI, QAP_KWH_SYSTEM) \
    X(170, REASONTEXT, 0) \
    X(171, ITSSESSIONINFO, 0) \
    X(172, LASTDLRSECS, 0) \
    X(173, LASTDLRMSECS, 0) \
    X(174, SMTP_RET, QAP_KWH_SYSTEM) \
    X(175, INSTANCES_INUSE, QAP_KWH_SYSTEM) \
    X(176, DESTNETWORK, 0) \
    X(177, TARIFFNAME, 0) \
    X(178, SMPPOPTION, 0) \
    X(179, BUFFEREDSTATUS, QAP_KWH_SYSTEM) \
    X(180, WAPAPPLICATION, QAP_KWH_SYSTEM) \
    X(181, XSER_EXTRA, 0) \
    X(182, MMS_RELAY_SERVER_ID, 0) \
    X(185, OPERATOR, 0) \
    X(186, MESSAGE_ERROR, 0) \
    X(187, NETWORK_ERROR, 0) \
    X(188, AUROUTE, QAP_KWH_SYSTEM) \
    X(189, AUROUTELIST, QAP_KWH_SYSTEM) \
    X(190, PROXY, QAP_KWH_SYSTEM) \
    X(191, CHARGE, QAP_KWH_SYSTEM) \
    X(192, CHARGE_COST, QAP_KWH_SYSTEM) \
    X(193, CHARGE_PRICE_ID, 0) \
    X(194, CHARGE_COST_PRICE_ID, 0) \
    X(195, SMPP_PDU_HEADER, QAP_KWH_SYSTEM) \
    X(196, SMPP_PDU_BODY, QAP_KWH_SYSTEM) \
    X(197, MMS, 0) \
    X(198, SMPP_DLR_TEXT, 0) \
    X(199, CUSTOM_OPTION, 0) \
    X(201, CHARGE_RESELLER, QAP_KWH_SYSTEM) \
    X(202, CHARGE_RESELLER_PRICE_ID, 0) \
    X(203, SMPP_USSD_SERVICE_OP, 0) \
    X(204, MAXQUEUESIZE, 0) \
    X(205, MAXQUEUESIZE_SOFT, 0) \
    X(206, MCC, 0) \
    X(207, MNC, 0) \
    X(208, MSC, 0) \
    X(209, UCP_LRQ, 0) \
    X(210, ORIGINAL_UDH, QAP_KWH_SYSTEM) \
    X(211, ORIGINAL_DCS, QAP_KWH_SYSTEM) \
    X(212, MESSAGE_NOT_PERSISTED, 0) \
    X(213, ROUTESAT, QAP_KWH_SYSTEM) \
    X(214, GROUP, 0) \
    X(215, DLR_MCC, 0) \
    X(216, DLR_MNC, 0) \
    X(217, PART_ID, 0) \
    X(218, REMOTEIP_OUT, QAP_KWH_SYSTEM) \
    X(219, HTTP_HEADERS, 0) \
    X(220, REMOTEPORT, QAP_KWH_SYSTEM) \
    X(221, EXTRA_DESTADDR, 0) \
    X(222, IMPERSONATED, 0) \
    X(223, ORIGINAL_CHARGE, 0) \
    X(224, ADDRESS, 0) \
    X(226, ORIGINAL_CHARCODE, QAP_KWH_SYSTEM) \
    X(227, ORIGINAL_ID, 0) \
    X(228, ORIGINAL_DLR, 0)

enum {
/* Turns a list row into one enumerator and drops its flags: X(8, DESTADDR, 0) becomes
   QAP_OPTION_DESTADDR = 8. The name is pasted with ##, so it is not macro-expanded first, and a
   macro called DOMAIN or STATE in some other header cannot change the constant. */
#define QAP_KEYWORD_ENUM(key, name, flags) QAP_OPTION_##name = key,
    /* The compiler rejects a repeated name here but accepts a repeated number, so a new row needs
       a check by hand that its key is unused. QAP_OPTION_LAST is also kept by hand and must follow
       the highest key. With 230 slots the table has indexes 0 to 229, so key 229 would still fit,
       while key 230 needs QAP_KEYWORD_SLOTS raised too. */
    QAP_KEYWORDS(QAP_KEYWORD_ENUM)
#undef QAP_KEYWORD_ENUM
    QAP_OPTION_LAST = 228
};

/* Slots of the key-indexed table: every key below this may have an entry. */
#define QAP_KEYWORD_SLOTS 230
/* Longest keyword (REQUIREPREFIX_SOURCEADDR, CHARGE_RESELLER_PRICE_ID)
 * plus its terminating zero: the size of a qap_getkeyword2 buffer. */
#define QAP_KEYWORD_MAXLEN 25

/* One keyword of the table. The key numbers have holes (7, 13 and 30 are not in the list), so a
   key inside the valid range can still be without an entry. */
typedef struct qap_kwh_t {
    int key;
    char *keyword;
    /* Despite its name this is not a yes/no value, so test it with a mask. CONNECTOR has 0x1 | 0x8
       = 0x9, while SOURCEADDR has 0x8: non-zero, yet not a system keyword. */
    int system; /* QAP_KWH_ flag bits */
} qap_kwh_t;

/* values of MSGTYPE */
typedef enum qap_msgtype_t {
    QAP_MSGTYPE_NOT_SET = 0,
    QAP_MSGTYPE_NORMAL = 1,
    QAP_MSGTYPE_NUMERIC = 2,
    QAP_MSGTYPE_BINARY = 3,
    QAP_MSGTYPE_NOKIASMART = 4,
    QAP_MSGTYPE_DLR = 5,
    QAP_MSGTYPE_EMAIL = 6,
    QAP_MSGTYPE_MMS = 7,
    QAP_MSGTYPE_FAX = 8,
    QAP_MSGTYPE_WAPPUSH = 9,
    /* The numbers jump from 9 to 13, so code that walks the types must expect values without a
       name. */
    QAP_MSGTYPE_QUERY = 13,
    QAP_MSGTYPE_DELETE = 14,
    /* For query and delete the response is the request plus 2 (13 to 15, 14 to 16). The pattern
       stops there: 17 is MODIFY and not a response, so map the types by name and not by
       arithmetic. */
    QAP_MSGTYPE_QUERY_RESP = 15,
    QAP_MSGTYPE_DELETE_RESP = 16,
    QAP_MSGTYPE_MODIFY = 17,
    QAP_MSGTYPE_LOGIN = 18,
    QAP_MSGTYPE_RAW = 19,
    QAP_MSGTYPE_TUNNEL_DLR = 20,
    QAP_MSGTYPE_HLR_LOOKUP = 21
} qap_msgtype_t;

/* values of SMSCOP */
typedef enum qap_operation_t {
    QAP_SMSCOP_NONE = 0,
    /* The numbered send operations run from 1 to 5 without a gap. BEFORESEND is 11, so a range
       test on 1 to 5 does not include it. */
    QAP_SMSCOP_SEND = 1,
    QAP_SMSCOP_SEND2 = 2,
    QAP_SMSCOP_SEND3 = 3,
    QAP_SMSCOP_SEND4 = 4,
    QAP_SMSCOP_SEND5 = 5,
    QAP_SMSCOP_DELETE = 6,
    QAP_SMSCOP_REPLACE = 7,
    QAP_SMSCOP_QUERY = 8,
    QAP_SMSCOP_KEEPALIVE = 9,
    QAP_SMSCOP_CHANGEPASSWORD = 10,
    QAP_SMSCOP_BEFORESEND = 11,
    /* Responses have no fixed distance from their requests here: QUERY goes from 8 to 12 and
       DELETE from 6 to 13. The numbers also differ from MSGTYPE, where DELETE is 14, so a value of
       one option cannot be used as the other. */
    QAP_SMSCOP_QUERY_RESP = 12,
    QAP_SMSCOP_DELETE_RESP = 13
} qap_operation_t;

/* type of number (SOURCEADDRTON, DESTADDRTON and the other TON options) */
typedef enum qap_addrton_t {
    /* Absence needs -1 because 0 is a real value, UNKNOWN. Testing a type of number for zero would
       mix up the two. */
    QAP_ADDRTON_NOT_SET = -1,
    QAP_ADDRTON_UNKNOWN = 0,
    QAP_ADDRTON_INTERNATIONAL = 1,
    QAP_ADDRTON_NATIONAL = 2,
    QAP_ADDRTON_NETWORK = 3,
    QAP_ADDRTON_SUBSCRIBER = 4,
    QAP_ADDRTON_ALPHANUMERIC = 5,
    QAP_ADDRTON_SHORTCODE = 6
} qap_addrton_t;

/* numbering plan (SOURCEADDRNPI, DESTADDRNPI and the other NPI options) */
typedef enum qap_addrnpi_t {
    /* As with the type of number, -1 means absent and 0 means an unknown plan. The values are
       sparse, so being between 0 and 18 does not make a number one of these plans. */
    QAP_ADDRNPI_NOT_SET = -1,
    QAP_ADDRNPI_UNKNOWN = 0,
    QAP_ADDRNPI_ISDN = 1,
    QAP_ADDRNPI_DATA = 3,
    QAP_ADDRNPI_TELEX = 4,
    QAP_ADDRNPI_LANDMOBILE = 6,
    QAP_ADDRNPI_NATIONAL = 8,
    QAP_ADDRNPI_PRIVATE = 9,
    QAP_ADDRNPI_ERMES = 10,
    QAP_ADDRNPI_IP = 14,
    /* The one plan that needs more than four bits: stored in a four-bit field, 18 would become 18
       & 15 = 2, which is none of the plans here. */
    QAP_ADDRNPI_WAP = 18
} qap_addrnpi_t;

/* values of PRIORITY */
typedef enum qap_priority_t {
    /* The numbers are not a ranking: LOW (2) is greater than HIGH (1), and NORMAL (0) is below
       both. Compare with the names, never with < or >. */
    QAP_PRIORITY_NOT_SET = -1,
    QAP_PRIORITY_NORMAL = 0,
    QAP_PRIORITY_HIGH = 1,
    QAP_PRIORITY_LOW = 2
} qap_priority_t;

/* values of LONGMODE */
typedef enum qap_longmode_t {
    /* There is no value for "not set" in this group, so a default of 0 selects truncation. */
    QAP_LONGMODE_TRUNCATE = 0,
    QAP_LONGMODE_REJECT = 1
} qap_longmode_t;

/* values of MESSAGEMODE */
enum {
    /* Keeps an absent mode apart from DEFAULT, which is 0 and can be given explicitly. */
    QAP_MESSAGEMODE_NOT_SET = -1,
    QAP_MESSAGEMODE_DEFAULT = 0,
    QAP_MESSAGEMODE_DATAGRAM = 1,
    QAP_MESSAGEMODE_TRANSACTION = 2,
    QAP_MESSAGEMODE_STOREANDFORWARD = 3
};

/* the kind of an address */
typedef enum qap_addrtype_t {
    /* Zero is not used, so a zero-filled variable names neither a kind of address nor NONE; set it
       to NONE explicitly. */
    QAP_ADDRTYPE_NONE = -1,
    QAP_ADDRTYPE_PN = 1,
    QAP_ADDRTYPE_IPV4 = 2,
    QAP_ADDRTYPE_IPV6 = 3,
    QAP_ADDRTYPE_EMAIL = 4
} qap_addrtype_t;

/* text encodings, a bit set */
enum {
    /* Each encoding has a bit of its own, so several can be given in one int: GSM_DEFAULT | UTF16
       is 1 + 16 = 17. Test with & and not ==. The next free bit is 512. */
    QAP_ENCODING_GSM_DEFAULT = 1,
    QAP_ENCODING_GSM_PACKED = 2,
    QAP_ENCODING_GSM_CIMD2 = 4,
    QAP_ENCODING_UTF8 = 8,
    QAP_ENCODING_UTF16 = 16,
    QAP_ENCODING_LATIN1 = 32,
    QAP_ENCODING_UTF8_JSON = 64,
    QAP_ENCODING_RAW = 128,
    QAP_ENCODING_HEX = 256
};

/* message status, the values of STATUS */
typedef enum qap_status_t {
    /* Lies outside QAP_STATUS_FIRST to QAP_STATUS_LAST: zero means that no status was given, which
       is different from UNKNOWN (11), a status in its own right. */
    QAP_STATUS_NOT_SET = 0,
    QAP_STATUS_DELIVERED = 1,
    QAP_STATUS_INPROCESS = 2,
    QAP_STATUS_FAILED = 3,
    QAP_STATUS_DELETED = 4,
    QAP_STATUS_EXPIRED = 5,
    QAP_STATUS_REJECTED = 6,
    QAP_STATUS_CANCELED = 7,
    QAP_STATUS_QUEUED = 8,
    QAP_STATUS_ORPHANED = 9,
    QAP_STATUS_RELAYED = 10,
    QAP_STATUS_UNKNOWN = 11
} qap_status_t;
/* Both bounds are inclusive, so a loop over the statuses runs while the value is <=
   QAP_STATUS_LAST. A status added at the end must move QAP_STATUS_LAST and the size of
   qapstatusstrings with it. */
#define QAP_STATUS_FIRST 1
#define QAP_STATUS_LAST 11

/* Builds the table once, before any option is parsed or printed; later
 * calls do nothing. Readers take no lock afterwards. */
void qap_init_options(void);
/* Since readers of the table take no lock, call this only when no other thread can still look up a
   keyword. */
void qap_options_shutdown(void);
/* The key is an index into the table and must stay below QAP_KEYWORD_SLOTS. Add keywords before
   other threads start reading, because the readers do not lock. */
void qap_addkeyword(int key, const char *keyword, int flags);
qap_kwh_t *qap_getkwhfromkey(int key);
/* Has the signature of qap_func_fieldname_t, so it can be passed to the printers as it is. */
const char *qap_getkeyword(int key);
/* kwname, when given, must hold QAP_KEYWORD_MAXLEN bytes. */
const char *qap_getkeyword2(int key, char *kwname);
qap_kwh_t *qap_getkwh(const char *keyword);
int qap_getkey(const char *keyword);
int qap_option_key_get(const char *keyword);
int qap_issystemkwh(const qap_kwh_t *kwh);
int qap_isdbcolumnkwh(const qap_kwh_t *kwh);
int qap_is_user_settable(const qap_kwh_t *kwh);
/* 1 for the keys whose values are secrets (PASSWORD, NEWPASSWORD): no
 * log line, dump or trace shows them. */
int qap_is_secret_key(int key);

/* ---- options and option sets ----------------------------------------- */

typedef enum qap_type_t {
    /* NONE is -1 because 0 is taken by INT: a zero-filled option therefore looks like an integer
       of value 0, and only its key of 0 shows that it is not a real option. */
    QAP_TYPE_NONE = -1,
    QAP_TYPE_INT = 0,
    QAP_TYPE_STRING = 1,
    QAP_TYPE_TIME = 2,
    QAP_TYPE_INT64 = 3
} qap_type_t;

/* Starts at 1, so a zero-filled option is in none of these states. */
typedef enum qap_state_t {
    QAP_STATE_NEW = 1,
    QAP_STATE_SAVED = 2,
    QAP_STATE_UPDATED = 3
} qap_state_t;

/* The first is a flag of a set; the others choose how qap_option_print
 * writes an option's text. */
typedef enum qap_option_flag_t {
    /* Has the same value, 1, as QAP_OPTION_FLAG_DELETED, but belongs to qap_oh_t.flags and not to
       qap_option_t.flags. The compiler does not notice when the two are mixed up. */
    QAP_FLAG_PERSISTED = 1,
    QAP_FLAG_SKIP_OPTIONS = 2,
    QAP_FLAG_HEX = 4,
    QAP_FLAG_URLENCODED = 8,
    QAP_FLAG_CDATAENCODED = 16,
    QAP_FLAG_CUSTOM_OPTION = 32,
    QAP_FLAG_CUSTOM_OPTION_FOR_MIME = 64
} qap_option_flag_t;

/* bit of qap_option_t.flags */
#define QAP_OPTION_FLAG_DELETED 0x01

/* A tagged value: valuetype tells which member of u counts, and the text in vbuf repeats it.
   Change the value through the qap_option_set functions, since a direct write to u leaves the old
   text behind. */
typedef struct qap_option_t {
    qap_type_t valuetype;
    qap_state_t state;
    /* A mark on the option and not its removal: a deleted option can stay in its set, where
       qap_oh_get_deleted looks for it. */
    unsigned char flags; /* QAP_OPTION_FLAG_DELETED */
    int key;             /* only keys above 0 are real options */
    union {
        /* Goes with QAP_TYPE_INT, value64 with QAP_TYPE_INT64 and tm with QAP_TYPE_TIME. They
           share storage, so reading value64 after only value was written can pick up stale bytes
           in the other half. */
        int value;
        int64_t value64;
        time_t tm;
    } u;
    vbuf_t vbuf; /* the value as text, always in step with u */
} qap_option_t;

/* The array holds pointers, so moving or sorting it leaves the options themselves where they are.
   The set owns what it points to, so an entry must be a heap option and not a local one set up
   with a qap_option_init function. One key may occur several times; qap_option_getpbuf collects
   such repeats. */
typedef struct qap_oh_t {
    qap_option_t **options; /* owned */
    /* Entries in use, at indexes 0 to noptions - 1; maxoptions is the room in the array and is
       never smaller. */
    int noptions;
    int maxoptions;
    int flags; /* QAP_FLAG_PERSISTED */
} qap_oh_t;

/* options: creation, copy, release */
void qap_option_init_with_key(qap_option_t *option, int key);
/* The init functions fill an option that the caller provides, to be emptied with qap_option_clear;
   the create functions and qap_option_dup return a new one for qap_option_free. There is no init
   for 64-bit values: use qap_option_init_with_key and then qap_option_setint64. */
void qap_option_init_int(qap_option_t *option, int key, int value);
void qap_option_init_time(qap_option_t *option, int key, time_t value);
void qap_option_init_string(qap_option_t *option, int key, const char *buf, int len);
void qap_option_init_from(qap_option_t *dest, const qap_option_t *source);
qap_option_t *qap_option_create(int key);
qap_option_t *qap_option_create_int(int key, int value);
qap_option_t *qap_option_create_int64(int key, int64_t value);
qap_option_t *qap_option_create_time(int key, time_t value);
qap_option_t *qap_option_create_string(int key, const char *buf, int len);
qap_option_t *qap_option_dup(const qap_option_t *option);
void qap_option_clear(qap_option_t *option);
/* also the element release function of option lists */
void qap_option_free(void *option);

/* options: values */
void qap_option_setint(qap_option_t *option, int value);
void qap_option_setint64(qap_option_t *option, int64_t value);
void qap_option_settime(qap_option_t *option, time_t value);
void qap_option_setstring(qap_option_t *option, const char *buf, int len);
void qap_option_setstate(qap_option_t *option, qap_state_t state);
void qap_option_setdeleted(qap_option_t *option, int flag);
int qap_option_isdeleted(const qap_option_t *option);
const char *qap_option_get(const qap_option_t *option);
/* Use this form when the text may contain zero bytes, as binary content can, because strlen would
   stop at the first one. */
const char *qap_option_get2(const qap_option_t *option, int *len);
int qap_option_getint(const qap_option_t *option, int defval);
int64_t qap_option_getint64(const qap_option_t *option, int64_t defval);
time_t qap_option_gettime(const qap_option_t *option, time_t defval);

/* sets: look-up */
qap_option_t *qap_option_get0(const qap_oh_t *oh, int key);
const char *qap_oh_get(const qap_oh_t *oh, int key);
const char *qap_oh_get2(const qap_oh_t *oh, int key, int *len);
/* A stored value equal to defval looks the same as a missing option, so pass one that cannot
   occur. For DESTADDRTON that is QAP_ADDRTON_NOT_SET (-1), since 0 is a valid type. */
int qap_oh_getint(const qap_oh_t *oh, int key, int defval);
int64_t qap_oh_getint64(const qap_oh_t *oh, int key, int64_t defval);
time_t qap_oh_gettime(const qap_oh_t *oh, int key, time_t defval);
/* appends pointers into the set (not copies); returns the number appended */
int qap_option_getpbuf(const qap_oh_t *oh, int wanted_key, pbuf_t *pbuf);
qap_option_t *qap_oh_get_deleted(const qap_oh_t *oh, int key);

/* sets: adding */
void qap_oh_add0(qap_oh_t *oh, qap_option_t *option);
void qap_option_add2(qap_oh_t *oh, int key, const char *value, int len);
/* Takes no length, so value must be zero-terminated; content with zero bytes inside needs
   qap_option_add2. */
void qap_option_add(qap_oh_t *oh, int key, const char *value);
void qap_option_addbuf(qap_oh_t *oh, int key, const vbuf_t *value);
void qap_option_addint(qap_oh_t *oh, int key, int value);
void qap_option_addint64(qap_oh_t *oh, int key, int64_t value);
void qap_option_addtime(qap_oh_t *oh, int key, time_t value);
/* The pointer is not const, so do not count on the fields of tm being unchanged afterwards. */
void qap_option_addtm(qap_oh_t *oh, int key, struct tm *tm);
/* Builds a loose list of options instead of a set. It takes the address of the list pointer, which
   lets the call store a list there, so pass the variable that is used and released later and not a
   copy of it. */
void qap_option_add2pbuf2(pbuf_t **pbufp, int key, const char *value, int len);
void qap_option_add2pbuf(pbuf_t **pbufp, int key, const char *value);

/* sets: replacing and deleting */
void qap_option_replace2(qap_oh_t *oh, int key, const char *value, int len);
void qap_option_replace(qap_oh_t *oh, int key, const char *value);
void qap_option_replaceint(qap_oh_t *oh, int key, int value);
void qap_option_replaceint64(qap_oh_t *oh, int key, int64_t value);
void qap_option_replacetime(qap_oh_t *oh, int key, time_t value);
void qap_oh_replace0(qap_oh_t *oh, qap_option_t *option);
int qap_option_delete(qap_oh_t *oh, int key);

/* sets: whole */
void qap_oh_init(qap_oh_t *oh, int size);
/* Returns a set on the heap, for qap_options_free. A qap_oh_t that is a local or a member of
   another struct goes through qap_oh_init and qap_oh_destroy instead. */
qap_oh_t *qap_options_alloc(int size);
void qap_oh_clear(qap_oh_t *oh);
void qap_oh_destroy(qap_oh_t *oh);
void qap_options_free(qap_oh_t *oh);
qap_oh_t *qap_oh_duplicate(const qap_oh_t *oh);
/* The source, qeoh, comes before the destination, oh, the reverse of qap_option_init_from. The
   const on qeoh catches a swap only when one of the two sets is const. */
void qap_oh_copy(const char *id, const qap_oh_t *qeoh, qap_oh_t *oh);
/* Changes the order of the array, so an index remembered from before may refer to a different
   option. */
void qap_oh_sort(qap_oh_t *oh);
void qap_oh_saved(qap_oh_t *oh);
int qap_oh_persisted(const qap_oh_t *oh);

/* ---- printing, status and operation names ----------------------------- */

/* maps a key to a field name; NULL when the key has none */
typedef const char *(*qap_func_fieldname_t)(int key);

/* flags combines the printing bits of qap_option_flag_t, from QAP_FLAG_SKIP_OPTIONS upwards; it is
   not the flags field of the option. */
void qap_option_print(const qap_option_t *option, vbuf_t *vbuf, int flags);
int qap_print_fieldname(vbuf_t *vbuf, int key, qap_func_fieldname_t get_string);
/* With qap_getkeyword as get_string the values of secret keys print as
 * "***"; other name functions name a protocol's own fields. */
void qap_print(const qap_oh_t *oh, vbuf_t *vbuf, qap_func_fieldname_t get_string,
               const int *binaryfields);
/* The value comes before the key, unlike in qap_option_addint. Both are int, so swapped arguments
   compile without a warning. */
void qap_print_int(vbuf_t *vbuf, int value, int key, qap_func_fieldname_t get_string);
void qap_print_vbuf(vbuf_t *vbuf, const vbuf_t *value, int key, qap_func_fieldname_t get_string,
                    int flag);

/* Twelve entries, for the statuses 0 (not set) to 11. The size is part of the declaration and has
   to equal QAP_STATUS_LAST + 1. */
extern const char *const qapstatusstrings[12];
const char *qap_getstatusstr(int status);
int qap_getstatus(const char *statusstr);

/* management-protocol operation codes; a reply carries the code plus 100 */
enum {
    /* Requests stay below 100 so that they cannot collide with replies: the codes 1 to 38 used
       here are answered with 101 to 138. The numbers 15 to 19 are not assigned. */
    QAP_OP_LOGON = 1,
    QAP_OP_SENDMESSAGE = 2,
    QAP_OP_LOGOFF = 3,
    QAP_OP_BEGINBATCH = 4,
    QAP_OP_ENDBATCH = 5,
    QAP_OP_GETCONNECTORINFO = 6,
    QAP_OP_REFRESH = 7,
    QAP_OP_GETCONNECTORQUEUE = 8,
    QAP_OP_GETORPHANS = 9,
    QAP_OP_QUERYMESSAGE = 10,
    QAP_OP_DELETEMESSAGE = 11,
    QAP_OP_MODIFYMESSAGE = 12,
    QAP_OP_KEEPALIVE = 13,
    QAP_OP_GETROUTELOG = 14,
    QAP_OP_PBCREATE = 20,
    QAP_OP_PBDELETE = 21,
    QAP_OP_PBADD = 22,
    QAP_OP_PBUPDATE = 23,
    QAP_OP_PBREMOVE = 24,
    QAP_OP_PBLIST = 25,
    QAP_OP_REQUESTMESSAGE = 26,
    QAP_OP_CONNECTORHOLD = 27,
    QAP_OP_DBREQUEST = 28,
    QAP_OP_GETFIRSTMESSAGE = 29,
    QAP_OP_CONFIRMMESSAGE = 30,
    QAP_OP_GETDBINFO = 31,
    QAP_OP_RELOAD = 32,
    QAP_OP_MOVEMESSAGE = 33,
    QAP_OP_FORCECLOSE = 34,
    QAP_OP_RESCHEDULEMESSAGE = 35,
    QAP_OP_GETPLUGININFO = 36,
    QAP_OP_GETGROUPINFO = 37,
    QAP_OP_GETCORVANEINFO = 38
};
/* Added to a request's code to form its reply, so SENDMESSAGE (2) is answered with 102. A request
   numbered 101 would look like the reply to LOGON. */
#define QAP_OP_RESPONSE 100

const char *qap_opname(int op);

ZORV_END_DECLS

#endif
