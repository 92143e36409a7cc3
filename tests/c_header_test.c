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

/* A call that must fail, and for packet-level calls the status it leaves. */
static void expect(const char *what, int failed, uint16_t status, uint16_t expected) {
  if (!failed || status != expected) {
    printf("%s: %s, status 0x%04x (expected 0x%04x)\n", what, failed ? "failed" : "succeeded",
           (unsigned)status, (unsigned)expected);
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
  uint16_t status = 0;
  ZQ_BOOL(ZQ_CALL * ping)(ComPort *, uint8_t, uint16_t *) = ZQ_Ping;

  expect("ZQ_OpenPort(NULL)", ZQ_OpenPort(NULL, 1000000) == NULL, 0, 0);
  expect("ZQ_ClosePort", ZQ_ClosePort(NULL) == 0, 0, 0);
  expect("ZQ_Active", ZQ_Active(NULL) == 0, 0, 0);
  expect("ZQ_SetBaudrate", ZQ_SetBaudrate(NULL, 57600) == 0, 0, 0);
  ZQ_SetTimeOutOffset(NULL, 5);
  expect("GetQueryPerformanceCounter", GetQueryPerformanceCounter() >= 0.0, 0, 0);
  expect("ZQ_TxPacket", ZQ_TxPacket(NULL, 1, INST_PING, NULL, 0, &status) == 0, status,
         STATUS_NOT_READY);
  expect("ZQ_RxPacket", ZQ_RxPacket(NULL, bytes, sizeof bytes, &count, 20, &status) == 0, status,
         STATUS_NOT_READY);
  expect("ZQ_ReadBlockData", ZQ_ReadBlockData(NULL, 1, 0, bytes, 4, &status) == 0, status,
         STATUS_NOT_READY);
  expect("ZQ_ReadWordData", ZQ_ReadWordData(NULL, 1, 0, &word, &status) == 0, status,
         STATUS_NOT_READY);
  expect("ZQ_ReadByteData", ZQ_ReadByteData(NULL, 1, 0, bytes, &status) == 0, status,
         STATUS_NOT_READY);
  expect("ZQ_WriteBlockData", ZQ_WriteBlockData(NULL, 1, 0, bytes, 4, &status) == 0, status,
         STATUS_NOT_READY);
  expect("ZQ_WriteWordData", ZQ_WriteWordData(NULL, 1, 0, 7, &status) == 0, status,
         STATUS_NOT_READY);
  expect("ZQ_WriteByteData", ZQ_WriteByteData(NULL, 1, 0, 7, &status) == 0, status,
         STATUS_NOT_READY);
  expect("ZQ_Ping (through a pointer)", ping(NULL, 1, &status) == 0, status, STATUS_NOT_READY);
  expect("ZQ_Reset", ZQ_Reset(NULL, 1, &status) == 0, status, STATUS_NOT_READY);
  expect("ZQ_WriteSyncData", ZQ_WriteSyncData(NULL, bytes, 4, &status) == 0, status,
         STATUS_NOT_READY);
  expect("ZQ_ReadSyncData", ZQ_ReadSyncData(NULL, bytes, 3, bytes, &status) == 0, status,
         STATUS_NOT_READY);
  expect("ZQ_Ping2", ZQ_Ping2(NULL, &count, bytes, &status) == 0, status, STATUS_NOT_READY);
  if (failures == 0) {
    printf("header ok\n");
  }
  return failures == 0 ? 0 : 1;
}
