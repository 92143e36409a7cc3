/* SPDX-License-Identifier: MIT */
/* zqlib from C: open a port, scan the bus, read and write a register, and
 * handle a failure. Usage: example PORT [BAUD [OFFSET_MS]]
 *
 *   gcc example.c $(pkg-config --cflags --libs zqlib) -o example   */
#include <zqlib.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Prints why a call failed, from its status word. */
static void print_failure(const char *what, uint16_t status) {
  static const struct {
    uint16_t bit;
    const char *name;
  } bits[] = {
      {STATUS_TIMEOUT, "timeout"},
      {STATUS_CHECKSUM, "checksum"},
      {STATUS_PORT, "port"},
      {STATUS_INVALID, "invalid"},
      {STATUS_LENGTH, "length"},
      {STATUS_ID_MISMATCH, "ID mismatch"},
      {STATUS_BAD_ID, "ID not allowed"},
      {STATUS_NOT_READY, "not ready"},
  };
  printf("%s failed (status 0x%04X:", what, status);
  for (size_t i = 0; i < sizeof bits / sizeof bits[0]; ++i)
    if (status & bits[i].bit)
      printf(" %s", bits[i].name);
  if (status & STATUS_DEVICE_MASK)
    printf(" device error 0x%02X", status & STATUS_DEVICE_MASK);
  printf(")\n");
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PORT [BAUD [OFFSET_MS]]\n", argv[0]);
    return 2;
  }
  ComPort *port = ZQ_OpenPort(argv[1], argc > 2 ? atoi(argv[2]) : 1000000);
  if (port == NULL) {
    /* errno says why (GetLastError() on Windows). */
    fprintf(stderr, "cannot open %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  /* Extra milliseconds for every reply (20 by default): a slow adapter, or a
   * simulator on a busy machine, may need more. */
  if (argc > 3)
    ZQ_SetTimeOutOffset(port, atoi(argv[3]));

  /* Which devices answer? One 3-byte entry per device: ID, status word. */
  uint8_t found[254 * ZQ_SCAN_ENTRY_SIZE];
  uint32_t count = 254;
  uint16_t status = 0;
  if (!ZQ_Ping2(port, &count, found, &status)) {
    print_failure("scan", status);
    ZQ_ClosePort(port);
    return 1;
  }
  printf("%u device(s):", (unsigned)count);
  for (uint32_t i = 0; i < count; ++i)
    printf(" %u", found[i * ZQ_SCAN_ENTRY_SIZE]);
  printf("\n");
  const uint8_t id = found[0];

  /* Read a word, write a new goal, read it back. */
  uint16_t position = 0, goal = 0;
  int ok = ZQ_ReadWordData(port, id, 0x24, &position, &status) &&
           ZQ_WriteWordData(port, id, 0x1E, 0x0300, &status) &&
           ZQ_ReadWordData(port, id, 0x1E, &goal, &status);
  if (ok)
    printf("device %u: position 0x%04X, goal now 0x%04X\n", id, position, goal);
  else
    print_failure("register access", status);

  /* A device that is not there: the call fails with a timeout. */
  if (!ZQ_Ping(port, 200, &status))
    print_failure("ping of 200", status);

  ZQ_ClosePort(port);
  return ok && goal == 0x0300 ? 0 : 1;
}
