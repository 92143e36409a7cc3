// SPDX-License-Identifier: MIT
// Devices behind the in-memory line (Linux): every write the core makes is
// cut into requests, and the simulator's device model answers them. The
// line may echo what the host writes; replies arrive kReplyDelay after the
// request, several replies (a broadcast ping's) kReplyGap apart in ID order.
#pragma once

#ifndef _WIN32

#include "device.h"
#include "fake/fake_platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zqtest {

class FakeBus {
public:
  static constexpr zq::fake::Ticks kReplyDelay = zq::fake::ms(0.5);
  static constexpr zq::fake::Ticks kReplyGap = zq::fake::ms(0.2);

  // Devices with these IDs and fresh register tables, answering every write
  // on the in-memory line (fake::on_write) until the bus is destroyed. Make
  // it after fake::reset(), which forgets the hook.
  explicit FakeBus(const std::vector<std::uint8_t> &ids = {1});
  ~FakeBus();
  FakeBus(const FakeBus &) = delete;
  FakeBus &operator=(const FakeBus &) = delete;

  // The line returns every byte the host writes, at the moment it is
  // written, ahead of any reply.
  bool echo = false;
  // With echo: one byte of what comes back flipped.
  bool corrupt_echo = false;

  // The device with this ID (throws std::out_of_range if there is none).
  zqsim::Device &device(std::uint8_t id);
  // Error bits the device sets in every reply.
  void set_error(std::uint8_t id, std::uint8_t error);
  // A fault of the simulator's ("silent", "delay", "badsum", ...; see
  // zqsim::make_fault) on each of the device's replies; false if there is no
  // such fault.
  bool set_fault(std::uint8_t id, const std::string &kind, int arg = 0, const Bytes &bytes = {});
  // `count` registers of a device from `address`, and writing them without
  // the read-only check.
  Bytes registers(std::uint8_t id, int address, int count);
  void poke(std::uint8_t id, int address, const Bytes &bytes);

  // The next request, whoever it addresses, is answered with exactly
  // `bytes` (two packets back to back, a torn one, ...), kReplyDelay after
  // it; the devices still carry the request out.
  void reply_next(const Bytes &bytes);

  // The complete requests the host has written, in order.
  const std::vector<Bytes> &requests() const { return requests_; }

private:
  void on_write(const Bytes &bytes, zq::fake::Ticks at);

  std::vector<zqsim::Device> devices_;
  zqsim::FrameParser frames_;
  std::optional<Bytes> scripted_;
  std::vector<Bytes> requests_;
};

} // namespace zqtest

#endif
