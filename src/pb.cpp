// Phone books (see pb.h).
#include "pb.h"

#include <cstring>
#include <string>

#include "charset.h"
#include "dbresult.h"
#include "log.h"
#include "vbuf.h"

namespace {

// An option's value with its length; pb_action takes a null ptr as a missing option.
struct Text {
    const char *ptr = nullptr;
    int len = 0;
};

Text text_option(const qap_oh_t *oh, int key)
{
    Text t;
    t.ptr = qap_oh_get2(oh, key, &t.len);
    return t;
}

// Turns a missing row or a null column into an empty string, so that callers can use the result
// without a test.
const char *cell(vbuf_t **row, int i)
{
    return row && row[i] ? vbuf_tostring(row[i]) : "";
}

// The owner and type of a book, by book or by entry id; false when there
// is no such book.
bool book_of(DBH *dbh, int id, int kind, int *type, std::string *owner)
{
    vbuf_t sql;
    vbuf_init3(&sql, 256, 128);
    if (kind == PB_QUERY_BOOK) {
        vbuf_append(&sql, "SELECT pbtype, username FROM ");
        db_appendtablename(&sql, "pb");
        vbuf_append(&sql, " WHERE pbid=");
    } else {
        // The rights hang on the book, so the join leads from the entry's id to the row of the
        // book that holds it.
        vbuf_append(&sql, "SELECT pb1.pbtype, pb1.username FROM ");
        db_appendtablename(&sql, "pb");
        vbuf_append(&sql, " pb1, ");
        db_appendtablename(&sql, "pbentry");
        vbuf_append(&sql, " pbentry1 WHERE pb1.pbid=pbentry1.pbid AND pbentry1.id=");
    }
    vbuf_appendint(&sql, id);
    dbresult_t *r = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    vbuf_t **row = dbresult_fetchrow(r);
    bool found = row != nullptr;
    // The values are copied out before the result is freed below. Without a row both outputs keep
    // what the caller put there.
    if (found) {
        *type = row[0] ? vbuf_atoi(row[0], 0) : 0;
        *owner = cell(row, 1);
    }
    dbresult_free(r);
    return found;
}

// Whether a user without the administration permission may change the
// book (or the entry's book): own private books only.
bool may_change(DBH *dbh, int id, int kind, const char *user)
{
    int type = 0;
    std::string owner;
    if (!book_of(dbh, id, kind, &type, &owner))
        return false;
    // A shared book is refused even to the user named as its owner. The test for a null user has
    // to come before the comparison, as a std::string must not be compared with a null pointer.
    return type != PB_TYPE_SHARED && user && owner == user;
}

} // namespace

extern "C" {

// Returns 0 for an unknown kind and for a missing book, so a caller can't tell these from a book
// whose stored type is 0 or null.
int pb_gettype(DBH *dbh, int id, int kind)
{
    // book_of treats everything but PB_QUERY_BOOK as an entry id, so other kinds have to stop
    // here.
    if (kind != PB_QUERY_BOOK && kind != PB_QUERY_ENTRY)
        return 0;
    int type = 0;
    std::string owner;
    return book_of(dbh, id, kind, &type, &owner) ? type : 0;
}

// Makes one change in four steps: check the options, check the rights, build a single statement,
// run it. Returns 2 for a missing option or an unknown operation, 10 when the user lacks the
// right, 14 without a database handle or a result, and otherwise the err of the result. The number
// read into pbid is a book id for delete and add, but an entry id for update and remove.
int pb_action(const qap_oh_t *options, int operation, const char *user, int admin)
{
    int pbid = qap_oh_getint(options, QAP_OPTION_PBID, -1);
    int pbtype = qap_oh_getint(options, QAP_OPTION_PBTYPE, -1);
    Text pbname = text_option(options, QAP_OPTION_PBNAME);
    Text company = text_option(options, QAP_OPTION_COMPANY);
    Text name = text_option(options, QAP_OPTION_NAME);
    Text destaddr = text_option(options, QAP_OPTION_DESTADDR);

    switch (operation) {
    case PB_OP_CREATE:
        if (pbtype == -1 || !pbname.ptr)
            return 2;
        // A new book has no owner to compare with, so this is the only check of rights for a
        // create.
        if (pbtype == PB_TYPE_SHARED && !admin)
            return 10;
        break;
    case PB_OP_DELETE:
    case PB_OP_REMOVE:
        // -1 is the default given to qap_oh_getint above, so a sent value of -1 counts as missing
        // too.
        if (pbid == -1)
            return 2;
        break;
    case PB_OP_ADD:
    case PB_OP_UPDATE:
        if (pbid == -1 || !company.ptr || !name.ptr || !destaddr.ptr)
            return 2;
        break;
    default:
        return 2;
    }
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh)
        return 14;
    if (!admin) {
        bool allowed = true;
        // A missing book or entry also ends in 10, since may_change is false for it. A create
        // matches neither branch and stays allowed.
        if (operation == PB_OP_DELETE || operation == PB_OP_ADD)
            allowed = may_change(dbh, pbid, PB_QUERY_BOOK, user);
        else if (operation == PB_OP_UPDATE || operation == PB_OP_REMOVE)
            allowed = may_change(dbh, pbid, PB_QUERY_ENTRY, user);
        if (!allowed) {
            dbh_release(dbh);
            return 10;
        }
    }
    vbuf_t sql;
    vbuf_init3(&sql, 512, 256);
    vbuf_t id;
    vbuf_init0(&id);
    switch (operation) {
    case PB_OP_CREATE:
        db_appendid(dbh, &id, "pb");
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, "pb");
        // When db_appendid yields no id, the column is left out of the insert and the database has
        // to fill it. For id 7 and type 1 the values begin with 7,1 and without an id with 1
        // alone; column list and values must change together.
        if (id.len > 0) {
            vbuf_append(&sql, " (pbid, pbtype, pbname, username) VALUES (");
            vbuf_appendbuf(&sql, &id);
            vbuf_append(&sql, ",");
        } else {
            vbuf_append(&sql, " (pbtype, pbname, username) VALUES (");
        }
        vbuf_appendint(&sql, pbtype);
        vbuf_append(&sql, ", ");
        db_appendstring2(dbh, &sql, pbname.ptr, pbname.len);
        vbuf_append(&sql, ", ");
        db_appendstring(dbh, &sql, user ? user : "");
        vbuf_append(&sql, ")");
        break;
    case PB_OP_DELETE:
        vbuf_append(&sql, "DELETE FROM ");
        db_appendtablename(&sql, "pb");
        vbuf_append(&sql, " WHERE pbid=");
        vbuf_appendint(&sql, pbid);
        break;
    case PB_OP_ADD:
        db_appendid(dbh, &id, "pbentry");
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, "pbentry");
        if (id.len > 0) {
            vbuf_append(&sql, " (id, pbid, company, name, destaddr) VALUES (");
            vbuf_appendbuf(&sql, &id);
            vbuf_append(&sql, ",");
        } else {
            vbuf_append(&sql, " (pbid, company, name, destaddr) VALUES (");
        }
        vbuf_appendint(&sql, pbid);
        vbuf_append(&sql, ", ");
        // Text from the options goes through db_appendstring2 with its length, while numbers are
        // appended as integers; new columns should take one of these two ways.
        db_appendstring2(dbh, &sql, company.ptr, company.len);
        vbuf_append(&sql, ", ");
        db_appendstring2(dbh, &sql, name.ptr, name.len);
        vbuf_append(&sql, ", ");
        db_appendstring2(dbh, &sql, destaddr.ptr, destaddr.len);
        vbuf_append(&sql, ")");
        break;
    // All three columns are written anew, which is why the option check asks for each of them. The
    // entry stays in its book.
    case PB_OP_UPDATE:
        vbuf_append(&sql, "UPDATE ");
        db_appendtablename(&sql, "pbentry");
        vbuf_append(&sql, " SET company=");
        db_appendstring2(dbh, &sql, company.ptr, company.len);
        vbuf_append(&sql, ", name=");
        db_appendstring2(dbh, &sql, name.ptr, name.len);
        vbuf_append(&sql, ", destaddr=");
        db_appendstring2(dbh, &sql, destaddr.ptr, destaddr.len);
        vbuf_append(&sql, " WHERE id=");
        vbuf_appendint(&sql, pbid);
        break;
    // Only a remove gets here, as the first switch has already returned for unknown operations.
    default: // PB_OP_REMOVE
        vbuf_append(&sql, "DELETE FROM ");
        db_appendtablename(&sql, "pbentry");
        vbuf_append(&sql, " WHERE id=");
        vbuf_appendint(&sql, pbid);
        break;
    }
    dbresult_t *r = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    // The string appenders and the fetch all take the handle, so it can't be given back any
    // earlier.
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    vbuf_freeptr(&id);
    int rc = r ? r->err : 14;
    dbresult_free(r);
    return rc;
}

// Without a PBID option it lists the books the user may see, with one the entries of that book.
// The outcome goes into the reply as RETCODE, followed by one run of options for each row. When no
// handle can be had, the reply stays untouched.
void pb_genlist_to(const qap_oh_t *options, const char *user, int admin, qap_oh_t *reply)
{
    static const char fn[] = "pb_genlist_to";
    xlog(XLOG_DEBUG, "%s: enter\n", fn);
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh)
        return;
    int pbid = qap_oh_getint(options, QAP_OPTION_PBID, -1);
    bool books = pbid == -1;
    if (!books && !admin) {
        int type = 0;
        std::string owner;
        // book_of has to be called first, as type and owner are set only when it returns true. A
        // shared book may be read by all users and a private one by its owner, so a null user gets
        // shared books only. A missing book gives the same 10 as a refused one.
        if (!book_of(dbh, pbid, PB_QUERY_BOOK, &type, &owner) ||
            (type != PB_TYPE_SHARED && (!user || owner != user))) {
            dbh_release(dbh);
            qap_option_addint(reply, QAP_OPTION_RETCODE, 10);
            return;
        }
    }
    vbuf_t sql;
    vbuf_init3(&sql, 256, 128);
    if (books) {
        vbuf_append(&sql, "SELECT pbid, pbtype, pbname FROM ");
        db_appendtablename(&sql, "pb");
        // Without the admin right the list holds the user's own books and the shared ones.
        if (!admin) {
            vbuf_append(&sql, " WHERE username=");
            db_appendstring(dbh, &sql, user ? user : "");
            vbuf_append(&sql, " OR pbtype=");
            vbuf_appendint(&sql, PB_TYPE_SHARED);
        }
    } else {
        vbuf_append(&sql, "SELECT id, company, name, destaddr FROM ");
        db_appendtablename(&sql, "pbentry");
        vbuf_append(&sql, " WHERE pbid=");
        vbuf_appendint(&sql, pbid);
    }
    dbresult_t *r = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    if (!r) {
        qap_option_addint(reply, QAP_OPTION_RETCODE, 14);
        return;
    }
    xlog(XLOG_DEBUG, "%s: err=%d\n", fn, r->err);
    qap_option_addint(reply, QAP_OPTION_RETCODE, r->err);
    // The number of columns selected above. The cells below are read by index up to width - 1
    // without a further check, so a result with fewer fields ends the listing.
    int width = books ? 3 : 4;
    while (vbuf_t **row = dbresult_fetchrow(r)) {
        if (r->nfields < width)
            break;
        xlog(XLOG_DEBUG, "%s: field 1=%s\n", fn, cell(row, 1));
        // PBID opens the options of each row. In a list of entries it holds the entry's id, the
        // number pb_action expects for update and remove.
        qap_option_add(reply, QAP_OPTION_PBID, cell(row, 0));
        if (books) {
            qap_option_add(reply, QAP_OPTION_PBTYPE, cell(row, 1));
            qap_option_add(reply, QAP_OPTION_PBNAME, cell(row, 2));
        } else {
            qap_option_add(reply, QAP_OPTION_COMPANY, cell(row, 1));
            qap_option_add(reply, QAP_OPTION_NAME, cell(row, 2));
            qap_option_add(reply, QAP_OPTION_DESTADDR, cell(row, 3));
        }
    }
    dbresult_free(r);
}

} // extern "C"
