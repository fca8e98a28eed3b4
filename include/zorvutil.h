/* Common helpers of every module: C linkage for the public interface, so
 * that plugins and driver libraries written in C can call back into us. */
#ifndef ZORV_ZORVUTIL_H
#define ZORV_ZORVUTIL_H

#ifdef __cplusplus
#define ZORV_BEGIN_DECLS extern "C" {
#define ZORV_END_DECLS }
#else
#define ZORV_BEGIN_DECLS
#define ZORV_END_DECLS
#endif

#define ZORV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define ZORV_UNUSED(x) ((void)(x))

#endif
