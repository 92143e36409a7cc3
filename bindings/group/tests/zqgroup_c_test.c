// SPDX-License-Identifier: MIT
/* zqgroup.h compiled as C99: its types have the sizes and layout the
 * bindings declare, and every call refuses misuse (a null group, a null
 * port, an index out of range, arguments out of range) without a crash and
 * without writing through its output pointers. Needs no port. */
#if defined(_WIN32)
#include <windows.h>
#endif

#include "zqgroup.h"

#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#define ZQG_CHECK(name, condition) typedef char name[(condition) ? 1 : -1]
ZQG_CHECK(bool_is_one_byte, sizeof(ZQG_BOOL) == 1);
ZQG_CHECK(health_times_first,
          offsetof(ZQG_Health, last_ms) == 0 && offsetof(ZQG_Health, worst_ms) == 8);
ZQG_CHECK(health_counters_follow,
          offsetof(ZQG_Health, successes) == 16 && offsetof(ZQG_Health, present) == 16 + 8 * 4);
ZQG_CHECK(fault_event_layout,
          offsetof(ZQG_FaultEvent, at_ms) == 0 && offsetof(ZQG_FaultEvent, device) == 8 &&
              offsetof(ZQG_FaultEvent, id) == 12 && offsetof(ZQG_FaultEvent, bit) == 13 &&
              offsetof(ZQG_FaultEvent, started) == 14 && sizeof(ZQG_FaultEvent) == 16);
ZQG_CHECK(outcomes_in_order, ZQG_OUTCOME_OK == 0 && ZQG_OUTCOME_OTHER == 6);

static int failures = 0;

static void check(int condition, const char *what) {
  if (!condition) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}
#define CHECK(condition) check((condition) != 0, #condition)

int main(void) {
  ZQG_Group *(ZQG_CALL * create)(uint8_t, int32_t) = ZQG_Create;
  ZQG_Group *group;
  uint8_t id = 0xAB, ok = 0xAB, outcome = 0xAB;
  uint16_t status = 0xABCD;
  uint8_t data[4] = {0xAB, 0xAB, 0xAB, 0xAB};
  uint32_t length = 0xABCD;
  ZQG_Health health;
  ZQG_Health untouched;
  const char *names[] = {"ok",       "timeout",      "absent", "collision",
                         "checksum", "device_error", "other"};
  uint8_t code;
  uint8_t faults = 0xAB;
  uint32_t starts[8] = {0xAB};
  ZQG_FaultEvent event;
  const char *bits[] = {"input voltage", "angle limit", "overheating", "range",
                        "checksum",      "overload",    "instruction", "bit 7"};

  memset(&health, 0xAB, sizeof health);
  untouched = health;

  /* Modes and retry counts out of range make no group. */
  CHECK(ZQG_Create(3, 0) == NULL);
  CHECK(ZQG_Create(ZQG_MODE_EACH, -1) == NULL);

  /* A null group: every call refuses, nothing is written. */
  ZQG_Destroy(NULL);
  CHECK(ZQG_Add(NULL, 1, 0x30, 2) == ZQG_REFUSED);
  CHECK(ZQG_Size(NULL) == 0);
  CHECK(ZQG_SetAbsence(NULL, 3, 250) == 0);
  CHECK(ZQG_Run(NULL, NULL, 1000000, 20) == -1);
  CHECK(ZQG_Result(NULL, 0, &id, &ok, &status, &outcome, data, sizeof data, &length) == 0);
  CHECK(ZQG_GetHealth(NULL, 0, &health) == 0);
  CHECK(ZQG_ResetHealth(NULL) == 0);
  CHECK(ZQG_GetFaults(NULL, 0, &faults, starts) == 0);
  CHECK(ZQG_TakeEvents(NULL, &event, 1) == -1);
  CHECK(ZQG_SetEventCapacity(NULL, 8) == 0);
  CHECK(ZQG_DroppedEvents(NULL) == 0);
  CHECK(faults == 0xAB && starts[0] == 0xAB);
  CHECK(id == 0xAB && ok == 0xAB && status == 0xABCD && outcome == 0xAB && data[0] == 0xAB &&
        length == 0xABCD);
  CHECK(memcmp(&health, &untouched, sizeof health) == 0);

  group = create(ZQG_MODE_SYNC, 1);
  CHECK(group != NULL);
  if (group == NULL) {
    return 1;
  }
  /* An empty group does not run; nor on a null port, at no speed, or with a
   * negative offset. */
  CHECK(ZQG_Run(group, NULL, 1000000, 20) == -1);
  CHECK(ZQG_Add(group, 1, 0x30, 2) == 0);
  CHECK(ZQG_Add(group, 2, 0x30, 2) == 1);
  CHECK(ZQG_Add(group, 3, 0x32, 2) == ZQG_REFUSED); /* a sync read shares one address */
  CHECK(ZQG_Add(group, 3, 0x30, 0) == ZQG_REFUSED);
  CHECK(ZQG_Add(group, BROADCAST_ID, 0x30, 2) == ZQG_REFUSED);
  CHECK(ZQG_Size(group) == 2);
  CHECK(ZQG_Run(group, NULL, 1000000, 20) == -1);
  CHECK(ZQG_SetAbsence(group, 3, -1.0) == 0);
  CHECK(ZQG_SetAbsence(group, 3, (double)NAN) == 0);
  CHECK(ZQG_SetAbsence(group, 0, 250) == 1);

  /* Before a run: not ok, a timeout. An index out of range writes nothing. */
  CHECK(ZQG_Result(group, 1, &id, &ok, &status, &outcome, NULL, 0, &length) == 1);
  CHECK(id == 2 && ok == 0 && outcome == ZQG_OUTCOME_TIMEOUT && length == 2);
  id = 0xAB;
  CHECK(ZQG_Result(group, 2, &id, &ok, &status, &outcome, data, sizeof data, &length) == 0);
  CHECK(ZQG_Result(group, 0xFFFFFFFFu, &id, NULL, NULL, NULL, NULL, 0, NULL) == 0);
  CHECK(id == 0xAB && data[0] == 0xAB);
  CHECK(ZQG_GetHealth(group, 2, &health) == 0);
  CHECK(memcmp(&health, &untouched, sizeof health) == 0);
  CHECK(ZQG_GetHealth(group, 0, &health) == 1);
  CHECK(health.successes == 0 && health.timeouts == 0 && health.present == 1 &&
        health.worst_ms == 0.0);
  CHECK(ZQG_Result(group, 0, NULL, NULL, NULL, NULL, NULL, 0, NULL) == 1);
  CHECK(ZQG_ResetHealth(group) == 1);

  /* Faults before a run: none, no event; misuse refused. */
  CHECK(ZQG_GetFaults(group, 2, &faults, starts) == 0);
  CHECK(faults == 0xAB && starts[0] == 0xAB);
  CHECK(ZQG_GetFaults(group, 1, &faults, starts) == 1);
  CHECK(faults == 0 && starts[0] == 0 && starts[7] == 0);
  CHECK(ZQG_GetFaults(group, 1, NULL, NULL) == 1);
  CHECK(ZQG_TakeEvents(group, &event, 1) == 0);
  CHECK(ZQG_TakeEvents(group, NULL, 1) == -1);
  CHECK(ZQG_TakeEvents(group, NULL, 0) == 0);
  CHECK(ZQG_SetEventCapacity(group, 0) == 0);
  CHECK(ZQG_SetEventCapacity(group, 65537) == 0);
  CHECK(ZQG_SetEventCapacity(group, 65536) == 1);
  CHECK(ZQG_DroppedEvents(group) == 0);
  for (code = 0; code < 8; ++code) {
    const char *name = ZQG_ErrorBitName((uint8_t)(1u << code));
    CHECK(name != NULL && strcmp(name, bits[code]) == 0);
  }
  CHECK(ZQG_ErrorBitName(0) == NULL && ZQG_ErrorBitName(0x03) == NULL);

  for (code = 0; code <= ZQG_OUTCOME_OTHER; ++code) {
    CHECK(ZQG_OutcomeName(code) != NULL && strcmp(ZQG_OutcomeName(code), names[code]) == 0);
  }
  CHECK(ZQG_OutcomeName(ZQG_OUTCOME_OTHER + 1) == NULL);
  ZQG_Destroy(group);

  if (failures != 0) {
    printf("%d check(s) failed\n", failures);
    return 1;
  }
  printf("zqgroup.h from C: all checks passed\n");
  return 0;
}
