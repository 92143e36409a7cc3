/* SPDX-License-Identifier: MIT */
/* zqlib from C: open a port, scan the bus, read a register, and handle a
 * failure; with --move also write a goal position (on real hardware that
 * moves the device). Usage: example PORT [BAUD [OFFSET_MS]] [--move]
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
  const char *args[3] = {NULL, NULL, NULL}; /* PORT, BAUD, OFFSET_MS */
  int given = 0, move = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--move") == 0)
      move = 1;
    else if (given < 3)
      args[given++] = argv[i];
    else
      given = 4;
  }
  if (given < 1 || given > 3) {
    fprintf(stderr, "usage: %s PORT [BAUD [OFFSET_MS]] [--move]\n", argv[0]);
    return 2;
  }
  ComPort *port = ZQ_OpenPort(args[0], args[1] ? atoi(args[1]) : 1000000);
  if (port == NULL) {
    /* errno says why (GetLastError() on Windows). */
    fprintf(stderr, "cannot open %s: %s\n", args[0], strerror(errno));
    return 1;
  }
  /* Extra milliseconds for every reply (20 by default): a slow adapter, or a
   * simulator on a busy machine, may need more. */
  if (args[2])
    ZQ_SetTimeOutOffset(port, atoi(args[2]));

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

  /* Read a word; with --move write a new goal and read it back. */
  uint16_t position = 0, goal = 0;
  int ok = ZQ_ReadWordData(port, id, 0x24, &position, &status);
  if (ok)
    printf("device %u: position 0x%04X\n", id, position);
  if (ok && move) {
    ok = ZQ_WriteWordData(port, id, 0x1E, 0x0300, &status) &&
         ZQ_ReadWordData(port, id, 0x1E, &goal, &status) && goal == 0x0300;
    if (ok)
      printf("device %u: goal now 0x%04X\n", id, goal);
  } else if (ok) {
    printf("not moving device %u (give --move to write a goal position)\n", id);
  }
  if (!ok)
    print_failure("register access", status);

  /* A device that is not there: the call fails with a timeout. */
  if (!ZQ_Ping(port, 200, &status))
    print_failure("ping of 200", status);

  ZQ_ClosePort(port);
  return ok ? 0 : 1;
}
