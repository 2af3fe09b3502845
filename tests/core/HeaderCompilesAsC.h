/* What the C unit built against the public header reports to the C++ tests. */
#ifndef QX_TESTS_HEADER_COMPILES_AS_C_H
#define QX_TESTS_HEADER_COMPILES_AS_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A record ("ScanParameter": value is its size, fieldSize 0) or a field
   ("ScanParameter.wCtrlMode": value is its offset). */
typedef struct QxCLayoutEntry {
  const char *name;
  size_t value;
  size_t fieldSize;
} QxCLayoutEntry;

const QxCLayoutEntry *QxCLayout(size_t *count);

/* Calls a C ScanCallback through the callback type with a status whose first code is given;
   the callback returns 1 for an end of page, else 0. */
int32_t QxCCallThroughCallback(int32_t firstCode);

#ifdef __cplusplus
}
#endif

#endif
