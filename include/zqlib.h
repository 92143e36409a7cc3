// SPDX-License-Identifier: MIT
/*
 * zqlib - host-side access to a chain of addressable devices on one
 * half-duplex serial line.
 *
 * Conventions
 * - Every function runs to completion on the caller's thread. Nothing is
 *   printed, logged or written anywhere; the library starts no threads.
 * - Results are one byte: 1 for success, 0 for failure.
 * - Packet-level calls report details through a 16-bit status word (the
 *   STATUS_ bits below) behind their last argument. The pointer may be null.
 *   The low byte is the error byte of the last status packet whose header was
 *   accepted; the high byte says why a call failed.
 * - Arguments are checked first, in a fixed order (not ready, port, ID,
 *   count, pointer), and a failed check leaves exactly its own bit in the
 *   status word.
 * - Every wait for a device ends by a deadline derived from the byte count,
 *   the port's line speed and its timeout offset (20 ms after open).
 * - 16-bit values travel low byte first, on the wire and in result blocks.
 * - A ComPort pointer is valid from a successful ZQ_OpenPort until
 *   ZQ_ClosePort of it. Calls on one port may come from several threads. A
 *   close waits for the calls in progress on its port to end (each ends by
 *   its deadline) and refuses the ones that come after it began. A pointer
 *   kept past its close is refused (STATUS_NOT_READY) for at least 65,536
 *   later opens; it never names another port before then.
 * - Unloading the library (dlclose, FreeLibrary) while another thread is
 *   inside one of its calls is the caller's error: the code would be
 *   unmapped under that thread. Ports still open at unload are closed.
 *
 * Windows: winnt.h defines STATUS_TIMEOUT as an NTSTATUS value. This header
 * replaces that macro with the library's own. A host that includes
 * <windows.h> after this header gets the Windows meaning back and must use
 * the ZQ_-prefixed names (ZQ_STATUS_TIMEOUT, ...), which are always safe.
 */
#ifndef ZQLIB_H
#define ZQLIB_H

/* Library version. The soname, the DLLs' version resource and the packages
 * carry the same numbers. */
#define ZQLIB_VERSION_MAJOR 0
#define ZQLIB_VERSION_MINOR 1
#define ZQLIB_VERSION_PATCH 0
#define ZQLIB_VERSION "0.1.0"

#include <stdint.h>

#if defined(_WIN32)
#if defined(_M_IX86) || defined(__i386__)
#define ZQ_CALL __stdcall
#else
#define ZQ_CALL
#endif
#if defined(ZQLIB_BUILDING)
#define ZQ_API __declspec(dllexport)
#else
#define ZQ_API __declspec(dllimport)
#endif
#else
#define ZQ_CALL
#if defined(ZQLIB_BUILDING)
#define ZQ_API __attribute__((visibility("default")))
#else
#define ZQ_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The per-port record. Opaque: the host only holds the pointer. */
typedef struct ComPort ComPort;

/* One-byte boolean result: 1 success, 0 failure. */
typedef uint8_t ZQ_BOOL;

/* Status word bits. */
#define ZQ_STATUS_DEVICE_MASK 0x00FFu /* error byte of the last accepted reply */
#define ZQ_STATUS_TIMEOUT 0x0100u     /* no complete reply in time */
#define ZQ_STATUS_CHECKSUM 0x0200u    /* the reply's checksum does not match */
#define ZQ_STATUS_PORT 0x0400u        /* port not open, write failed, null rx buffer */
#define ZQ_STATUS_INVALID 0x0800u     /* bad header, bad pointer or size, device error */
#define ZQ_STATUS_LENGTH 0x1000u      /* count out of range or reply of wrong length */
#define ZQ_STATUS_ID_MISMATCH 0x2000u /* the reply came from another ID */
#define ZQ_STATUS_BAD_ID 0x4000u      /* ID not allowed for this operation */
#define ZQ_STATUS_NOT_READY 0x8000u   /* null port, or no port open */

/* winnt.h has its own STATUS_TIMEOUT (0x102); ours must win here. */
#ifdef STATUS_TIMEOUT
#undef STATUS_TIMEOUT
#endif
#define STATUS_DEVICE_MASK ZQ_STATUS_DEVICE_MASK
#define STATUS_TIMEOUT ZQ_STATUS_TIMEOUT
#define STATUS_CHECKSUM ZQ_STATUS_CHECKSUM
#define STATUS_PORT ZQ_STATUS_PORT
#define STATUS_INVALID ZQ_STATUS_INVALID
#define STATUS_LENGTH ZQ_STATUS_LENGTH
#define STATUS_ID_MISMATCH ZQ_STATUS_ID_MISMATCH
#define STATUS_BAD_ID ZQ_STATUS_BAD_ID
#define STATUS_NOT_READY ZQ_STATUS_NOT_READY

/* Error-byte bits that fail a reception, and an exchange. */
#define RX_ERROR_MASK 0x50u
#define EXCHANGE_ERROR_MASK 0x58u

/* Instruction codes. */
#define INST_PING 0x01u
#define INST_READ 0x02u
#define INST_WRITE 0x03u
#define INST_RESET 0x06u
#define INST_SYNC_WRITE 0x83u

#define BROADCAST_ID 0xFEu
#define MAX_PARAMS 143u
#define MAX_PORTS 256u

/* Scan result entry: ID, then its status word low byte first (3 bytes). */
#define ZQ_SCAN_ENTRY_SIZE 3u

/* ---- Ports and clock ---------------------------------------------------- */

/* Opens the serial device at `name` (8N1, binary, no flow control, DTR on,
 * RTS off) at `baudrate` bit/s and registers it. Reopening a path that is
 * already open closes the earlier record first (the earlier pointer is then
 * no longer valid). Returns null on a null name, a full table (256 ports), a
 * device that cannot be opened exclusively or configured, or a line speed of
 * 0 or less. */
ZQ_API ComPort *ZQ_CALL ZQ_OpenPort(const char *name, int32_t baudrate);

/* Lets bytes already written leave, drops unread input, puts back the line
 * settings the device had before the open, closes the port and frees its
 * record. On Linux the wait for the bytes is bounded by their wire
 * time plus a margin; on Windows it lasts until the driver has sent them
 * (their wire time on a working line; longer only if the driver stalls). 0
 * when the pointer is null, no port is open, or the pointer is not
 * registered. */
ZQ_API ZQ_BOOL ZQ_CALL ZQ_ClosePort(ComPort *port);

/* 1 when the port's device still answers a read of its line settings. */
ZQ_API ZQ_BOOL ZQ_CALL ZQ_Active(ComPort *port);

/* Changes the line speed after bytes already written have left at the old
 * one; unread input is dropped. Fails when the driver refuses the speed or
 * sets one more than 3 % off it. On failure (including a speed of 0 or less)
 * the port keeps its old speed. Waits for a send or receive in progress. */
ZQ_API ZQ_BOOL ZQ_CALL ZQ_SetBaudrate(ComPort *port, int32_t baudrate);

/* Sets the milliseconds added to every reply timeout (20 after open). The
 * value is used as unsigned 32-bit in timeout arithmetic. */
ZQ_API void ZQ_CALL ZQ_SetTimeOutOffset(ComPort *port, int32_t offset);

/* A monotonic clock in milliseconds with an arbitrary origin. */
ZQ_API double ZQ_CALL GetQueryPerformanceCounter(void);

/* ---- Raw packets -------------------------------------------------------- */

/* Builds and writes one instruction packet: FF FF id n+2 instruction
 * params... checksum. Unread input is dropped first. Refuses, in this order,
 * a null or closed port (NOT_READY, PORT), id 0xFF (BAD_ID), n > 143 (LENGTH)
 * and a null parameter pointer with n > 0 (INVALID). A write that fails or
 * cannot complete (the device stopped taking bytes) sets PORT. */
ZQ_API ZQ_BOOL ZQ_CALL ZQ_TxPacket(ComPort *port, uint8_t id, uint8_t instruction,
                                   const uint8_t *parameters, uint32_t n, uint16_t *status);

/* Receives one status packet into `buffer` within `timeout` ms: a 5-byte
 * header within the budget plus 1 ms (a header completed after the budget is
 * refused), then exactly the rest it announces within what is left plus 1 ms
 * (at least 1 ms; a body completed late but sound gives 1 with TIMEOUT). No
 * single wait exceeds 2^31 - 1 ms. 1 for a sound packet whose error byte has
 * no bit of RX_ERROR_MASK. Refuses a null or closed port (NOT_READY, PORT), a
 * null buffer (PORT) and a size of 4 or less (INVALID), leaving `received`
 * alone; otherwise `received` (may be null) gets the bytes placed in
 * `buffer`, also on failure. */
ZQ_API ZQ_BOOL ZQ_CALL ZQ_RxPacket(ComPort *port, uint8_t *buffer, uint32_t bufferSize,
                                   uint32_t *received, uint32_t timeout, uint16_t *status);

/* ---- Registers ---------------------------------------------------------- */

/* Reads `count` (1..143) bytes from register `address` (low 8 bits sent) of
 * device `id`. Checks, in order: port, id 0xFE (BAD_ID; 0xFF is refused by
 * the send, also with BAD_ID), count (LENGTH), destination (INVALID). Reply
 * checks, in order: ID (ID_MISMATCH), length (LENGTH), error bits 0x58
 * (INVALID). The destination is written only on success. */
ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadBlockData(ComPort *port, uint8_t id, uint16_t address, uint8_t *data,
                                        uint32_t count, uint16_t *status);
ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadWordData(ComPort *port, uint8_t id, uint16_t address, uint16_t *value,
                                       uint16_t *status);
ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadByteData(ComPort *port, uint8_t id, uint16_t address, uint8_t *value,
                                       uint16_t *status);

/* Writes `count` bytes (1..142) at register `address` of device `id`. Checks,
 * in order: port, count 1..143 (LENGTH), data (INVALID); no ID check of its
 * own (the send refuses 0xFF with BAD_ID, and 143 bytes with LENGTH, as
 * address plus data exceed one packet). Reply checks, in order: length
 * (LENGTH), ID (ID_MISMATCH), error bits 0x58 (INVALID). A write to
 * BROADCAST_ID returns 1 once sent; no reply is awaited. */
ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteBlockData(ComPort *port, uint8_t id, uint16_t address,
                                         const uint8_t *data, uint32_t count, uint16_t *status);
ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteWordData(ComPort *port, uint8_t id, uint16_t address, uint16_t value,
                                        uint16_t *status);
ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteByteData(ComPort *port, uint8_t id, uint16_t address, uint8_t value,
                                        uint16_t *status);

/* ---- Ping and reset ----------------------------------------------------- */

/* 1 when device `id` answers with a sound 6-byte reply from that ID without
 * error bits 0x58. The reply checks add no bit of their own. */
ZQ_API ZQ_BOOL ZQ_CALL ZQ_Ping(ComPort *port, uint8_t id, uint16_t *status);

/* Resets device `id`, then holds the port's exchanges back for 1000 ms, also
 * after a failed or refused send. 1 when that ID acknowledged with a 6-byte
 * reply (error bits count only as far as RX_ERROR_MASK). */
ZQ_API ZQ_BOOL ZQ_CALL ZQ_Reset(ComPort *port, uint8_t id, uint16_t *status);

/* ---- Group access ------------------------------------------------------- */

/* Sends one broadcast SYNC_WRITE with `block` (1..143 bytes) as parameters. */
ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteSyncData(ComPort *port, const uint8_t *block, uint32_t length,
                                        uint16_t *status);

/* request: start address, L, then N IDs (length N + 2). result: N entries of
 * L + 3 bytes (ID, status word low byte first, L data bytes, written only
 * when that device's read succeeded). One ZQ_ReadBlockData per device, in
 * order; a failure does not stop the series. 1 when every device's read
 * succeeded. The caller's status word reports only the call's own argument
 * checks: it stays 0 when a device fails, whose entry carries why. */
ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadSyncData(ComPort *port, const uint8_t *request, uint32_t length,
                                       uint8_t *result, uint16_t *status);

/* ---- Bus scan ----------------------------------------------------------- */

/* Broadcast ping; records every answering ID as a 3-byte entry (ID, then the
 * status word of its reply, low byte first), in order of arrival. `count` is
 * in: capacity (1..254, else INVALID and `count` unchanged), out: entries
 * written. Listens for a window of offset + 320 ms, each receive being given
 * the whole window: the scan ends one receive after the window has passed
 * (up to about twice the window when a device answers late), or at once
 * when the block is full. A null `results` sends nothing and gives 0 with
 * `count` 0. 1 if any device answered. */
ZQ_API ZQ_BOOL ZQ_CALL ZQ_Ping2(ComPort *port, uint32_t *count, uint8_t *results, uint16_t *status);

#ifdef __cplusplus
}
#endif

#endif /* ZQLIB_H */
