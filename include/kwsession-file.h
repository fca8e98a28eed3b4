/* The one-file-per-session form of the old file spool: the file's name in
 * the "kwsession" spool tree, its lines, and its deletion when the session
 * goes. Any thread; the directory nodes carry their own locks. */
#ifndef ZORV_KWSESSION_FILE_H
#define ZORV_KWSESSION_FILE_H

#include "dirinfo.h"
#include "kwsession.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* The session's file name into name (its own when it has one) with its
 * directory node, making directories as needed; NULL when no name can be
 * made. */
dirinfo_t *kwsession_buildfilename(kwsession_t *session, vbuf_t *name);
/* writes the session's file (mode 0600); 0 or -1 */
int kwsession_file_save(kwsession_t *session);
/* deletes the session's file; NULL is ignored */
void kwsession_file_remove(kwsession_t *session);

ZORV_END_DECLS

#endif
