/* Serial lines for the modem connector: raw mode with the connection's
 * speed, data bits and parity, software flow control and the modem
 * control lines, hanging up by dropping DTR, modem chat strings and
 * response lines, and the lock files by which programs on one machine
 * agree on who owns a serial device.
 *
 * Line settings are read, changed and applied within each call, so lines
 * can be configured from several threads at once.
 *
 * Lock file of a device: "<dir>/LCK..<name>", the directory "/var/lock"
 * unless lock_set_dir chose another; the name is the device path less its
 * "/dev/" (for /dev/ttyS0: LCK..ttyS0) with each further "/" as "_" (for
 * /dev/pts/3: LCK..pts_3), or the path's last component for a device
 * outside /dev. A device named through symbolic links is locked
 * under the path they lead to (/dev/serial/by-id/usb-... as ttyUSB0). Its content is the owner's process id as "%10ld\n"
 * (11 bytes), mode 0644. */
#ifndef ZORV_LOCK_H
#define ZORV_LOCK_H

#include <stdio.h>

#include "io.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

#define LOCK_DEFAULT_DIR "/var/lock"

/* Seconds get_line waits for a whole line. */
#define GET_LINE_TIMEOUT_SECS 5

/* Raw mode with FD's baud, databits (7 or 8) and parity ('E'/'e' even,
 * 'O'/'o' odd, else none); 0, or -1 for an unknown speed (nothing changed)
 * or when the settings cannot be applied. */
int set_termio(int fd, const FaxData *FD);
/* 0 no software flow control, 1 XON/XOFF for output only, 2 for input
 * only, 3 both; 5 honour the modem control lines, 6 ignore them; other
 * values change nothing. 0, or -1 when the settings cannot be applied. */
int set_flow(int fd, int mode);
/* The system's speed constant of a rate, or -1. */
int get_speed(int baud);
/* Drops DTR for one second (hangs up the modem); 0, or -1 when the line
 * has no modem control. */
int toggle_dtr(int fd);

/* Sends a chat string followed by CR: \0NN one byte of value NN (decimal),
 * \d sleeps 2 s, \p 1 s, \c nothing, \n LF, \r CR; a backslash before any
 * other character (or ending the string) is sent alone and the character
 * dropped; characters of 128 and above are not sent. Returns 0. */
int send_line(BUFF *fb, const char *message);
/* One response line within GET_LINE_TIMEOUT_SECS into buf (capacity
 * bufsize, NUL-terminated): CR dropped, LF ends it; bytes beyond the
 * capacity are read and dropped. The bytes consumed (CR and LF included),
 * or -1 when a read delivered nothing (the partial line is lost). */
int get_line(BUFF *fb, char *buf, int bufsize);

/* The directory of the lock files; NULL restores "/var/lock". Set before
 * lines are locked (tests point it elsewhere). */
void lock_set_dir(const char *dir);
/* 0 when the lock file was created with our process id; -1 when a live
 * process holds the device, the device does not exist, the lock file
 * exists or cannot be created, or not all 11 bytes were written. */
int create_lock(const char *device);
/* 1 when a live process holds the lock (or its file cannot be read), 0 for
 * no lock or a stale one (removed), -1 when the device does not exist. */
int is_locked(const char *device);
/* Removes the lock file; 0, or -1 when it could not be removed. */
int remove_lock(const char *device);

/* Skips blanks, tabs, CR, LF and comments from one "#" to the next; the
 * next character (left in the stream) or EOF. */
int fskip_space(FILE *fp);
/* Skips as fskip_space, reads decimal digits and stores their value in
 * *val when a character follows them (left in the stream); that character,
 * or EOF (nothing stored). A value too large for an int is stored as
 * INT_MAX. */
int fget_int(FILE *fp, int *val);

ZORV_END_DECLS

#endif
