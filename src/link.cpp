// SPDX-License-Identifier: MIT
// Choosing the line's backend at open, and the serial device's backend:
// the platform's serial calls on the port's handle.
#include "link.h"

#include "capture.h"
#include "port.h"

namespace zq {
namespace {

// Forwards each line operation to the platform's serial call on the handle stored in the port, and
// picks at open which backend the port uses. line_open parses the name, then either hands over to
// net_open or installs kSerialLine and opens the device; later calls reach these functions through
// port->ops.
bool serial_query(ComPort *port) noexcept {
  return sys::serial_query(handle_of(port));
}
bool serial_set_speed(ComPort *port, std::int32_t baudrate) noexcept {
  return sys::serial_set_speed(handle_of(port), baudrate);
}
void serial_discard_input(ComPort *port) noexcept {
  sys::serial_discard_input(handle_of(port));
}
bool serial_drain(ComPort *port, sys::Ticks deadline) noexcept {
  return sys::serial_drain(handle_of(port), deadline);
}
bool serial_write(ComPort *port, const std::uint8_t *data, std::uint32_t n, sys::Ticks deadline,
                  std::uint32_t *written) noexcept {
  return sys::serial_write(handle_of(port), data, n, deadline, written);
}
bool serial_read(ComPort *port, std::uint8_t *data, std::uint32_t n, sys::Ticks deadline,
                 bool arrived, std::uint32_t *got) noexcept {
  return sys::serial_read(handle_of(port), data, n, deadline, arrived, got);
}
// Hands back the same port->saved that line_open gave to serial_open.
void serial_close(ComPort *port) noexcept {
  sys::serial_close(handle_of(port), port->saved);
}

// Filled by position, so the order must follow LineOps. serial_discard_input and serial_close
// share one signature: swapped, they would still compile, and write_packet would close the port
// before sending.
constexpr LineOps kSerialLine = {serial_query, serial_set_speed, serial_discard_input, serial_drain,
                                 serial_write, serial_read,      serial_close};

} // namespace

bool line_open(ComPort *port, const char *name, std::int32_t baudrate) noexcept {
  telnet::Address a{};
  if (!telnet::parse_address(name, a)) {
    sys::set_error(sys::Error::kInvalidArgument);
    return false;
  }
  // A name that parses without a scheme is taken as a serial device's.
  bool opened = false;
  if (a.scheme != telnet::Scheme::kNone) {
    opened = net_open(port, a, baudrate);
  } else {
    port->ops = &kSerialLine;
    const sys::Handle h = sys::serial_open(name, baudrate, port->saved);
    // Stored even when the open failed, so the port then holds kInvalidHandle.
    port->handle.store(h, std::memory_order_relaxed);
    opened = h != sys::kInvalidHandle;
  }
  if (opened) {
    capture::attach(port); // when recording is asked for
  }
  return opened;
}

} // namespace zq
