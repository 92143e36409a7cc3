// SPDX-License-Identifier: MIT
/* The public header compiled as C99, next to <windows.h> on Windows: the
 * header must win over winnt.h's STATUS_TIMEOUT, and every function must link
 * with the calling convention and names the library exports. */
#if defined(_WIN32)
#include <windows.h>
#endif

#include "zqlib.h"

#include <stddef.h>
#include <stdio.h>

/* Compile-time checks that work in C99 (no _Static_assert). */
#define ZQ_CHECK(name, condition) typedef char name[(condition) ? 1 : -1]
ZQ_CHECK(status_timeout_is_ours, STATUS_TIMEOUT == 0x0100);
ZQ_CHECK(prefixed_timeout, ZQ_STATUS_TIMEOUT == 0x0100);
ZQ_CHECK(status_not_ready, STATUS_NOT_READY == 0x8000);
ZQ_CHECK(bool_is_one_byte, sizeof(ZQ_BOOL) == 1);

/* Every entry point, through a pointer of the declared type (this also links
 * each one from C). */
typedef void (*AnyFunction)(void);
#define ZQ_ENTRY(f)                                                                                \
  { #f, (AnyFunction)(f) }

int main(void) {
  static const struct {
    const char *name;
    AnyFunction address;
  } entries[] = {
      ZQ_ENTRY(ZQ_OpenPort),
      ZQ_ENTRY(ZQ_ClosePort),
      ZQ_ENTRY(ZQ_Active),
      ZQ_ENTRY(ZQ_SetBaudrate),
      ZQ_ENTRY(ZQ_SetTimeOutOffset),
      ZQ_ENTRY(GetQueryPerformanceCounter),
      ZQ_ENTRY(ZQ_TxPacket),
      ZQ_ENTRY(ZQ_RxPacket),
      ZQ_ENTRY(ZQ_ReadBlockData),
      ZQ_ENTRY(ZQ_ReadWordData),
      ZQ_ENTRY(ZQ_ReadByteData),
      ZQ_ENTRY(ZQ_WriteBlockData),
      ZQ_ENTRY(ZQ_WriteWordData),
      ZQ_ENTRY(ZQ_WriteByteData),
      ZQ_ENTRY(ZQ_Ping),
      ZQ_ENTRY(ZQ_Reset),
      ZQ_ENTRY(ZQ_WriteSyncData),
      ZQ_ENTRY(ZQ_ReadSyncData),
      ZQ_ENTRY(ZQ_Ping2),
  };
  size_t i;
  int failures = 0;
  uint16_t status = 0;
  ZQ_BOOL(ZQ_CALL * ping)(ComPort *, uint8_t, uint16_t *) = ZQ_Ping;

  for (i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
    if (entries[i].address == NULL) {
      printf("missing: %s\n", entries[i].name);
      ++failures;
    }
  }
  if (sizeof entries / sizeof entries[0] != 19) {
    printf("expected 19 entry points\n");
    ++failures;
  }
  /* A few calls that need no device: they show the calling convention works
   * (a mismatch corrupts the stack on 32-bit Windows). */
  if (ZQ_OpenPort(NULL, 1000000) != NULL) {
    printf("ZQ_OpenPort(NULL) opened something\n");
    ++failures;
  }
  if (ZQ_ClosePort(NULL) != 0) {
    printf("ZQ_ClosePort(NULL) succeeded\n");
    ++failures;
  }
  if (ping(NULL, 1, &status) != 0 || (status & STATUS_NOT_READY) == 0) {
    printf("ZQ_Ping(NULL) status 0x%04x\n", (unsigned)status);
    ++failures;
  }
  if (!(GetQueryPerformanceCounter() >= 0.0)) {
    printf("clock went negative\n");
    ++failures;
  }
  if (failures == 0) {
    printf("header ok\n");
  }
  return failures == 0 ? 0 : 1;
}
