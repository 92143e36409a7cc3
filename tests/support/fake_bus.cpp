// SPDX-License-Identifier: MIT
#include "fake_bus.h"

#include <stdexcept>

namespace zqtest {

namespace fake = zq::fake;

FakeBus::FakeBus(const std::vector<std::uint8_t> &ids) {
  for (std::uint8_t id : ids) {
    devices_.emplace_back(id);
  }
  // The hook captures `this`, so the bus must stay at one address until the destructor clears the
  // hook.
  fake::on_write([this](const Bytes &bytes, fake::Ticks at) { on_write(bytes, at); });
}

FakeBus::~FakeBus() {
  fake::on_write(nullptr);
}

zqsim::Device &FakeBus::device(std::uint8_t id) {
  for (zqsim::Device &d : devices_) {
    if (d.id() == id) {
      return d;
    }
  }
  throw std::out_of_range("no device " + std::to_string(id) + " on the fake bus");
}

void FakeBus::set_error(std::uint8_t id, std::uint8_t error) {
  device(id).forced_error = error;
}

bool FakeBus::set_fault(std::uint8_t id, const std::string &kind, int arg, const Bytes &bytes) {
  // The kind is checked before the device is looked up: an unknown kind returns false and leaves
  // the current fault in place, even if no device has that ID.
  auto fault = zqsim::make_fault(kind, arg, bytes);
  if (fault) {
    device(id).fault = *fault;
  }
  return fault.has_value();
}

Bytes FakeBus::registers(std::uint8_t id, int address, int count) {
  const auto &table = device(id).table();
  return Bytes(table.begin() + address, table.begin() + address + count);
}

void FakeBus::poke(std::uint8_t id, int address, const Bytes &bytes) {
  device(id).poke(address, bytes);
}

void FakeBus::reply_next(const Bytes &bytes) {
  scripted_ = bytes;
}

void FakeBus::on_write(const Bytes &bytes, fake::Ticks at) {
  if (echo) {
    Bytes back = bytes;
    if (corrupt_echo && !back.empty()) {
      // Flips one bit and keeps the length: in the six bytes FF FF 01 02 01 FB, index 3 turns from
      // 02 into 42.
      back[back.size() / 2] ^= 0x40;
    }
    fake::arrive(at, back);
  }
  // The parser outlives this call, so a request may span several writes, and one write may
  // complete several requests.
  for (std::uint8_t b : bytes) {
    const auto frame = frames_.push(b);
    if (!frame) {
      continue;
    }
    requests_.push_back(*frame);
    // The in-memory line has no speed: devices hear every request.
    const std::vector<zqsim::Reply> replies = zqsim::respond(devices_, *frame, {});
    // respond() has already run, so the script replaces only the answer; a request that would get
    // no reply uses it up too.
    if (scripted_) {
      fake::arrive(at + kReplyDelay, *scripted_);
      scripted_.reset();
      continue;
    }
    fake::Ticks due = at + kReplyDelay;
    for (const zqsim::Reply &reply : replies) {
      for (const zqsim::Piece &piece : reply.pieces) {
        // Each piece's delay counts from the start of its own reply, so a late piece does not push
        // back the next reply.
        const auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(piece.delay);
        fake::arrive(due + late.count(), piece.bytes);
      }
      due += kReplyGap;
    }
  }
}

} // namespace zqtest
