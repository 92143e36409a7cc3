// SPDX-License-Identifier: MIT
/* The public header compiled as C99, next to <windows.h> on Windows: the
 * header must win over winnt.h's STATUS_TIMEOUT, and every function must link
 * and be called with the calling convention and names the library exports. */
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

static int failures = 0;
static uint16_t status;

/* A call that must be refused; with a status, the word it must leave. */
#define REFUSED(call) refused(#call, (call) == 0, 0, 0)
#define REFUSED_WITH(call, expected)                                                               \
  do {                                                                                             \
    int was_refused;                                                                               \
    status = 0xABCD;                                                                               \
    was_refused = (call) == 0;                                                                     \
    refused(#call, was_refused, status, expected);                                                 \
  } while (0)

static void refused(const char *call, int was_refused, uint16_t got, uint16_t expected) {
  if (!was_refused || got != expected) {
    printf("%s: %s, status 0x%04x (expected 0x%04x)\n", call, was_refused ? "refused" : "succeeded",
           (unsigned)got, (unsigned)expected);
    ++failures;
  }
}

/* Every function called from C with a null port: each is refused, and on
 * 32-bit Windows a calling convention that did not match would corrupt the
 * stack on the way back. */
int main(void) {
  uint8_t bytes[16] = {0};
  uint16_t word = 0;
  uint32_t count = 3;
  ZQ_BOOL(ZQ_CALL * ping)(ComPort *, uint8_t, uint16_t *) = ZQ_Ping;

  REFUSED(ZQ_OpenPort(NULL, 1000000));
  REFUSED(ZQ_ClosePort(NULL));
  REFUSED(ZQ_Active(NULL));
  REFUSED(ZQ_SetBaudrate(NULL, 57600));
  ZQ_SetTimeOutOffset(NULL, 5);
  if (!(GetQueryPerformanceCounter() >= 0.0)) {
    printf("clock went negative\n");
    ++failures;
  }
  REFUSED_WITH(ZQ_TxPacket(NULL, 1, INST_PING, NULL, 0, &status), STATUS_NOT_READY);
  REFUSED_WITH(ZQ_RxPacket(NULL, bytes, sizeof bytes, &count, 20, &status), STATUS_NOT_READY);
  REFUSED_WITH(ZQ_ReadBlockData(NULL, 1, 0, bytes, 4, &status), STATUS_NOT_READY);
  REFUSED_WITH(ZQ_ReadWordData(NULL, 1, 0, &word, &status), STATUS_NOT_READY);
  REFUSED_WITH(ZQ_ReadByteData(NULL, 1, 0, bytes, &status), STATUS_NOT_READY);
  REFUSED_WITH(ZQ_WriteBlockData(NULL, 1, 0, bytes, 4, &status), STATUS_NOT_READY);
  REFUSED_WITH(ZQ_WriteWordData(NULL, 1, 0, 7, &status), STATUS_NOT_READY);
  REFUSED_WITH(ZQ_WriteByteData(NULL, 1, 0, 7, &status), STATUS_NOT_READY);
  REFUSED_WITH(ping(NULL, 1, &status), STATUS_NOT_READY);
  REFUSED_WITH(ZQ_Reset(NULL, 1, &status), STATUS_NOT_READY);
  REFUSED_WITH(ZQ_WriteSyncData(NULL, bytes, 4, &status), STATUS_NOT_READY);
  REFUSED_WITH(ZQ_ReadSyncData(NULL, bytes, 3, bytes, &status), STATUS_NOT_READY);
  REFUSED_WITH(ZQ_Ping2(NULL, &count, bytes, &status), STATUS_NOT_READY);
  if (failures == 0) {
    printf("header ok\n");
  }
  return failures == 0 ? 0 : 1;
}
