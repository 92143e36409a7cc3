/* SPDX-License-Identifier: MIT */
/* An outside program built against an installed zqlib: prints the version
 * it was compiled with and, given a port, pings device 1 and reads its model
 * number. Usage: consumer [PORT [BAUD]]. Replies get 200 ms beyond their
 * wire time, so that a simulator on a busy machine is not taken for absent. */
#include <zqlib.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  printf("zqlib %s (%d.%d.%d)\n", ZQLIB_VERSION, ZQLIB_VERSION_MAJOR, ZQLIB_VERSION_MINOR,
         ZQLIB_VERSION_PATCH);
  const double t0 = GetQueryPerformanceCounter();
  if (!(t0 >= 0.0 && GetQueryPerformanceCounter() >= t0)) {
    fprintf(stderr, "the clock does not run forward\n");
    return 1;
  }
  if (argc < 2)
    return 0;

  ComPort *port = ZQ_OpenPort(argv[1], argc > 2 ? atoi(argv[2]) : 1000000);
  if (port == NULL) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  ZQ_SetTimeOutOffset(port, 200);
  uint16_t status = 0, model = 0;
  int ok = ZQ_Ping(port, 1, &status) && ZQ_ReadWordData(port, 1, 0x00, &model, &status);
  if (ok)
    printf("device 1 answers, model number 0x%04X\n", model);
  else
    fprintf(stderr, "device 1: status 0x%04X\n", status);
  ZQ_ClosePort(port);
  return ok ? 0 : 1;
}
