// SPDX-License-Identifier: MIT
// Request/reply exchanges, each under the port's transaction lock: block
// reads and writes, ping, reset, the sync write and the bus scan. Their
// arguments are checked by the caller (zqlib.cpp).
#pragma once

#include "port.h"

#include <cstdint>

namespace zq {

// Reads `count` bytes (1..143) at `address` of device `id` (not broadcast).
bool read_block(ComPort *port, std::uint8_t id, std::uint16_t address, std::uint8_t *data,
                std::uint32_t count, Status &st) noexcept;

// Writes `count` bytes (1..142) at `address` of device `id`; to the
// broadcast ID without waiting for a reply.
bool write_block(ComPort *port, std::uint8_t id, std::uint16_t address, const std::uint8_t *data,
                 std::uint32_t count, Status &st) noexcept;

bool ping(ComPort *port, std::uint8_t id, Status &st) noexcept;

// Resets device `id`, then gives it a second to come back.
bool reset(ComPort *port, std::uint8_t id, Status &st) noexcept;

// Sends the caller's sync-write block (1..143 bytes) to every device.
bool write_sync(ComPort *port, const std::uint8_t *block, std::uint32_t length,
                Status &st) noexcept;

// Broadcasts a ping and collects up to `*count` (1..254) answers into
// `results` (none sent when it is null); `*count` gets how many.
bool scan(ComPort *port, std::uint32_t *count, std::uint8_t *results, Status &st) noexcept;

} // namespace zq
