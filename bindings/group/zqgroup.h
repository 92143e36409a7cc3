// SPDX-License-Identifier: MIT
/*
 * zqgroup - the group read of zqlib (zq::GroupRead of zqlib.hpp) behind a
 * small C interface, so that every language reads groups with the same
 * code: the Python package loads this library with ctypes.
 *
 * A separate library beside libzqlib: libzqlib keeps its 19 functions, and
 * this one links it and exports only the ZQG_ functions below.
 *
 * Conventions
 * - A group is an opaque ZQG_Group, made by ZQG_Create and freed by
 *   ZQG_Destroy. A null group is refused by every call (0, -1 or null, as
 *   each says); ZQG_Destroy of null does nothing.
 * - A group is used by one thread at a time (a group in a running bus set:
 *   the set's). Groups on different ports may
 *   run at once; runs on one port must take turns (a run is a request and
 *   several receptions, which another thread's calls would break up).
 * - Devices are numbered from 0 in the order they were added. An index out
 *   of range is refused and writes nothing.
 * - ZQG_BOOL results are one byte: 1 success, 0 failure or refusal.
 * - Output pointers may be null: that part is not written.
 * - No C++ exception leaves the library; running out of memory is a
 *   refusal (ZQG_Create returns null, ZQG_Add ZQG_NO_MEMORY).
 * - Nothing is printed or written. No thread is started, except by a bus
 *   set (ZQG_BusSetStart: a thread per bus, until ZQG_BusSetStop or
 *   ZQG_BusSetDestroy). A run's every wait ends by a deadline derived from
 *   the port's line speed and timeout offset, which the caller passes (the
 *   caller set them on the port).
 * - The calling convention is zqlib's: __stdcall on 32-bit Windows.
 */
#ifndef ZQGROUP_H
#define ZQGROUP_H

#include "zqlib.h"

#include <stdint.h>

#define ZQG_CALL ZQ_CALL
#if defined(_WIN32)
#if defined(ZQGROUP_BUILDING)
#define ZQG_API __declspec(dllexport)
#else
#define ZQG_API __declspec(dllimport)
#endif
#else
#if defined(ZQGROUP_BUILDING)
#define ZQG_API __attribute__((visibility("default")))
#else
#define ZQG_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One group of devices read together. Opaque. */
typedef struct ZQG_Group ZQG_Group;

/* One-byte boolean result: 1 success, 0 failure. */
typedef uint8_t ZQG_BOOL;

/* How a group asks its devices (the order of zq::GroupMode). */
#define ZQG_MODE_EACH 0u /* one read per device: works with every device */
#define ZQG_MODE_SYNC 1u /* one request, the same registers of every device (0x82) */
#define ZQG_MODE_BULK 2u /* one request, each device its own registers (0x92) */

/* What became of a device in the last run (the order of zq::Outcome). */
#define ZQG_OUTCOME_OK 0u           /* a fresh, sound answer */
#define ZQG_OUTCOME_TIMEOUT 1u      /* no reply, or none in time */
#define ZQG_OUTCOME_ABSENT 2u       /* out of the group request after silent cycles */
#define ZQG_OUTCOME_COLLISION 3u    /* a second reply from one ID spoilt the cycle */
#define ZQG_OUTCOME_CHECKSUM 4u     /* a reply whose checksum did not match */
#define ZQG_OUTCOME_DEVICE_ERROR 5u /* a reply with an error bit set */
#define ZQG_OUTCOME_OTHER 6u        /* wrong ID or length, noise, or the port failed */

/* ZQG_Add's refusals (a device's index is 0 or more). */
#define ZQG_REFUSED (-1)   /* null group, or the device does not fit the group */
#define ZQG_NO_MEMORY (-2) /* the group could not grow */

/* What a device's reads have come to. Every attempt that asked the device
 * counts once, as a success or as the first failure that fits; a success
 * with a warning bit counts as a device error as well. */
typedef struct ZQG_Health {
  double last_ms;  /* the last attempt's time */
  double worst_ms; /* the longest attempt's time */
  uint32_t successes;
  uint32_t timeouts;        /* no reply, or none in time */
  uint32_t checksum_errors; /* a reply whose checksum did not match */
  uint32_t device_errors;   /* a reply with an error bit set */
  uint32_t other_errors;    /* a reply of the wrong ID or length, or noise */
  uint32_t collisions;      /* a second reply from one ID spoilt the attempt */
  uint32_t departures;      /* times it left the group request, silent */
  uint32_t returns;         /* times it answered again after leaving */
  uint32_t present;         /* 1, or 0 while it is absent */
} ZQG_Health;

/* A new, empty group: mode one of ZQG_MODE_*, retries the extra attempts a
 * run makes for the devices that failed (0 or more). Null when the mode or
 * the retry count is out of range, or memory ran out. */
ZQG_API ZQG_Group *ZQG_CALL ZQG_Create(uint8_t mode, int32_t retries);

/* Frees a group (null: nothing). */
ZQG_API void ZQG_CALL ZQG_Destroy(ZQG_Group *group);

/* Adds a device's `length` bytes from `address`; returns its index, or
 * ZQG_REFUSED when the group cannot take it (length 0 or above 143, ID
 * 254 or 255, a sync read's devices not sharing one address and length, a
 * request that would pass 143 parameter bytes), or ZQG_NO_MEMORY. */
ZQG_API int32_t ZQG_CALL ZQG_Add(ZQG_Group *group, uint8_t id, uint8_t address, uint8_t length);

/* The number of devices added (0 for a null group). */
ZQG_API uint32_t ZQG_CALL ZQG_Size(const ZQG_Group *group);

/* When a silent device leaves the group request: after `cycles` runs in a
 * row without a reply from it while others answered (0: never); it is then
 * asked alone at most every `every_ms` until it answers. Defaults: 3 runs,
 * 250 ms. Refused for a null group or a negative or non-finite time. */
ZQG_API ZQG_BOOL ZQG_CALL ZQG_SetAbsence(ZQG_Group *group, uint32_t cycles, double every_ms);

/* One cycle on `port` (opened through zqlib, and left open), retried for
 * the devices that failed. `baudrate` and `timeout_offset` are the line
 * speed and the offset in ms set on the port (20 after ZQ_OpenPort): the
 * reply budgets are computed from them. Returns 1 when every device
 * answered soundly, 0 when one or more failed (see ZQG_Result), -1 when
 * refused without asking anything: null group or port, no device, a
 * baudrate below 1 or a negative offset. */
ZQG_API int32_t ZQG_CALL ZQG_Run(ZQG_Group *group, ComPort *port, int32_t baudrate,
                                 int32_t timeout_offset);

/* Device `index`'s outcome of the last run: its ID, 1 in `ok` when its
 * bytes are this run's, the status word of its reply (or why it failed,
 * zqlib.h's STATUS_ bits), its outcome (ZQG_OUTCOME_*), and its bytes: up
 * to `capacity` of them are copied to `data` (stale ones when not ok), and
 * `length` gets how many it has. Before the first run a device reports
 * not ok, outcome ZQG_OUTCOME_TIMEOUT. */
ZQG_API ZQG_BOOL ZQG_CALL ZQG_Result(const ZQG_Group *group, uint32_t index, uint8_t *id,
                                     uint8_t *ok, uint16_t *status, uint8_t *outcome, uint8_t *data,
                                     uint32_t capacity, uint32_t *length);

/* Device `index`'s counters so far. */
ZQG_API ZQG_BOOL ZQG_CALL ZQG_GetHealth(const ZQG_Group *group, uint32_t index, ZQG_Health *health);

/* Every device's counters back to zero; whether a device is present, and
 * its faults present now, are kept (they are the device's state, not
 * counts), and so are the fault events not yet taken. */
ZQG_API ZQG_BOOL ZQG_CALL ZQG_ResetHealth(ZQG_Group *group);

/* ---- Faults ------------------------------------------------------------ */

/* A device's fault that started or cleared: an error bit that its answer
 * carries and its previous answer did not (started), or the reverse
 * (cleared). Every answer carries an error byte, in each mode: a sound one
 * (ZQG_OUTCOME_OK, bits 0x01 0x02 0x04 0x20 0x80 as warnings) and one failed
 * for its bits of 0x58 (ZQG_OUTCOME_DEVICE_ERROR). A device that gave no
 * such answer in a run neither starts nor clears a fault. */
typedef struct ZQG_FaultEvent {
  double at_ms;     /* zqlib's clock (GetQueryPerformanceCounter) at the end of the run */
  uint32_t device;  /* the device's index */
  uint8_t id;       /* its ID */
  uint8_t bit;      /* the error bit, by its mask (0x01 .. 0x80) */
  uint8_t started;  /* 1: it started; 0: it cleared */
  uint8_t reserved; /* 0 */
} ZQG_FaultEvent;

/* Device `index`'s faults present now (the error bits of its last answer,
 * 0 before one) in `faults`, and in `starts` (8 entries) how many times each
 * bit started: bit k (mask 1 << k) at starts[k]. ZQG_ResetHealth sets the
 * starts to zero and keeps the faults present. */
ZQG_API ZQG_BOOL ZQG_CALL ZQG_GetFaults(const ZQG_Group *group, uint32_t index, uint8_t *faults,
                                        uint32_t *starts);

/* Moves up to `capacity` of the fault events waiting, oldest first, into
 * `events`; returns how many (each event is taken once), or -1 for a null
 * group, or null events with a capacity above 0. */
ZQG_API int32_t ZQG_CALL ZQG_TakeEvents(ZQG_Group *group, ZQG_FaultEvent *events,
                                        uint32_t capacity);

/* How many events wait at most (64 after ZQG_Create): when that many wait,
 * a new one drops the oldest. Set before the first run: drops those
 * waiting. Refused for a null group, 0 or above 65536, or no memory. */
ZQG_API ZQG_BOOL ZQG_CALL ZQG_SetEventCapacity(ZQG_Group *group, uint32_t capacity);

/* How many events were dropped because the ring was full (0 for a null
 * group). */
ZQG_API uint64_t ZQG_CALL ZQG_DroppedEvents(const ZQG_Group *group);

/* The name of an error bit given by its mask ("input voltage", "angle
 * limit", "overheating", "range", "checksum", "overload", "instruction",
 * "bit 7"); null for a value that is not one bit. */
ZQG_API const char *ZQG_CALL ZQG_ErrorBitName(uint8_t bit);

/* The name of an outcome code ("ok", "timeout", "absent", "collision",
 * "checksum", "device_error", "other"); null for a code out of range. */
ZQG_API const char *ZQG_CALL ZQG_OutcomeName(uint8_t outcome);

/* ---- Several buses in one cycle (zq::BusSet of zqlib_buses.hpp) ------- */

/* Several buses cycled at once, a thread a bus: on each, its sync write
 * (if it has one) and, right behind it, its group's read. Opaque. */
typedef struct ZQG_BusSet ZQG_BusSet;

/* A bus's timing and health of its cycles so far. */
typedef struct ZQG_BusTiming {
  double last_ms;  /* the last cycle's time on this bus */
  double worst_ms; /* the longest */
  double total_ms; /* all its cycles' time */
  double cpu_ms;   /* the bus thread's CPU time; -1 where the system does not tell */
  uint64_t cycles;
  uint64_t failed_cycles;  /* a device failed, or the write was not sent */
  uint64_t write_failures; /* the write was not sent */
  uint32_t pinned;         /* 1 when its thread got the CPU asked for */
  uint32_t realtime;       /* 1 when its thread got the real-time priority asked for */
} ZQG_BusTiming;

/* A new, empty set; null when memory ran out. */
ZQG_API ZQG_BusSet *ZQG_CALL ZQG_BusSetCreate(void);

/* Stops the set's threads and frees it (null: nothing). Its groups and
 * ports are the caller's, left as they are. */
ZQG_API void ZQG_CALL ZQG_BusSetDestroy(ZQG_BusSet *set);

/* Adds a bus: `group` (not freed while the set lives; used by the set's
 * thread while it runs), `port` (left open; nothing else may use it while
 * the set runs) with its line speed and offset, and the parameters of a
 * sync write sent right before each read (address, L, then ID and L bytes
 * per device, as ZQ_WriteSyncData takes them; null or 0 bytes: no write).
 * Returns the bus's index, or -1 when refused: null set, group or port, a
 * group without devices, a baudrate below 1, a negative offset, a write
 * block of a wrong shape, a set already started, or no memory. */
ZQG_API int32_t ZQG_CALL ZQG_BusSetAdd(ZQG_BusSet *set, ZQG_Group *group, ComPort *port,
                                       int32_t baudrate, int32_t timeout_offset,
                                       const uint8_t *write, uint32_t write_length);

/* Replaces a bus's write bytes: the same address, length and devices, new
 * data (a block of another shape is refused). Between runs. */
ZQG_API ZQG_BOOL ZQG_CALL ZQG_BusSetWrite(ZQG_BusSet *set, uint32_t bus, const uint8_t *write,
                                          uint32_t write_length);

/* Starts a thread per bus: the thread of bus i is pinned to cpus[i] when
 * i < n_cpus and cpus[i] >= 0, and runs at SCHED_FIFO `realtime_priority`
 * when it is above 0; each only where permitted (ZQG_BusSetTiming says
 * what was granted). 0 when there is no bus, it runs already, or a thread
 * could not start. */
ZQG_API ZQG_BOOL ZQG_CALL ZQG_BusSetStart(ZQG_BusSet *set, const int32_t *cpus, uint32_t n_cpus,
                                          int32_t realtime_priority);

/* One cycle on every bus at once; returns when all have finished: 1 when
 * every device of every bus answered soundly and every write was sent, 0
 * when something failed (each group's ZQG_Result says what), -1 when
 * refused (null set, not started) or a bus overran 10 s. */
ZQG_API int32_t ZQG_CALL ZQG_BusSetRun(ZQG_BusSet *set);

/* Stops the threads after the cycle in progress; the set can be started
 * again. */
ZQG_API ZQG_BOOL ZQG_CALL ZQG_BusSetStop(ZQG_BusSet *set);

/* Bus `bus`'s timing so far (between runs). */
ZQG_API ZQG_BOOL ZQG_CALL ZQG_BusSetTiming(const ZQG_BusSet *set, uint32_t bus,
                                           ZQG_BusTiming *timing);

#ifdef __cplusplus
}
#endif

#endif
