// SPDX-License-Identifier: MIT
// The limits of every argument, in one place: the command line checks them,
// the commands rely on them.
#pragma once

namespace zqtool {

inline constexpr int kMaxDeviceId = 253;  // 254 is the broadcast ID
inline constexpr int kBroadcast = 254;    // "every device" where a write allows it
inline constexpr int kMaxRead = 143;      // bytes one read returns
inline constexpr int kMaxWrite = 142;     // bytes one write carries
inline constexpr int kMaxSyncBlock = 143; // parameters of one sync write
inline constexpr int kTableSize = 256;    // addresses of a device's register table
inline constexpr long long kMaxBaud = 100000000;
inline constexpr int kMaxOffsetMs = 60000;   // added to every reply timeout
inline constexpr double kMaxRateHz = 1000;   // monitor samples per second
inline constexpr double kMinRateHz = 0.001;  // one sample in about 17 minutes
inline constexpr double kMaxSeconds = 1e7;   // durations (about 115 days)
inline constexpr int kMaxCount = 1000000000; // samples, cycles
inline constexpr double kMaxLatencyMs = 1000;
// Registers below this address keep their value without power (ID, speed,
// limits, return delay, ...): zqtool journals every write to them.
inline constexpr int kPersistentEnd = 0x18;

} // namespace zqtool
