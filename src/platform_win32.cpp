// Platform layer for Windows: KERNEL32 communications functions on
// synchronous handles, the performance counter and critical sections.
//
// This is the only file of the library that includes <windows.h>; the DLL
// imports nothing but KERNEL32 and the C runtime.
#include "platform.h"

#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace zq::sys {
namespace {

HANDLE native(Handle h) {
  return reinterpret_cast<HANDLE>(h);
}

CRITICAL_SECTION *native(MutexStorage &m) {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof(MutexStorage::bytes));
  static_assert(alignof(CRITICAL_SECTION) <= alignof(MutexStorage));
  return reinterpret_cast<CRITICAL_SECTION *>(m.bytes);
}

// "COM" in any case followed by one or more digits and nothing else.
bool is_bare_com_name(const char *path) {
  if ((path[0] != 'C' && path[0] != 'c') || (path[1] != 'O' && path[1] != 'o') ||
      (path[2] != 'M' && path[2] != 'm')) {
    return false;
  }
  const char *p = path + 3;
  if (*p == '\0') {
    return false;
  }
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return false;
    }
  }
  return true;
}

bool set_timeouts(HANDLE h, DWORD read_total_ms) {
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = 0;
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = read_total_ms;
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = 0;
  return SetCommTimeouts(h, &t) != 0;
}

} // namespace

void mutex_init(MutexStorage &m) noexcept {
  InitializeCriticalSection(native(m));
}
void mutex_destroy(MutexStorage &m) noexcept {
  DeleteCriticalSection(native(m));
}
void mutex_lock(MutexStorage &m) noexcept {
  EnterCriticalSection(native(m));
}
void mutex_unlock(MutexStorage &m) noexcept {
  LeaveCriticalSection(native(m));
}

std::int64_t counter_frequency() noexcept {
  LARGE_INTEGER f{};
  QueryPerformanceFrequency(&f);
  return f.QuadPart > 0 ? static_cast<std::int64_t>(f.QuadPart) : 1;
}

std::int64_t counter_now() noexcept {
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  return static_cast<std::int64_t>(c.QuadPart);
}

void sleep_ms(std::uint32_t ms) noexcept {
  Sleep(ms);
}

Handle serial_open(const char *path) noexcept {
  // Device names above COM9 exist only in the device namespace, and the
  // "\\.\COMn" form works for every port number.
  char device[280];
  const char *open_name = path;
  if (is_bare_com_name(path)) {
    const std::size_t len = std::strlen(path);
    if (len + 5 > sizeof(device)) {
      return kInvalidHandle;
    }
    std::memcpy(device, "\\\\.\\", 4);
    std::memcpy(device + 4, path, len + 1);
    open_name = device;
  }
  HANDLE h =
      CreateFileA(open_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    return kInvalidHandle;
  }
  return reinterpret_cast<Handle>(h);
}

bool serial_set_no_timeouts(Handle h) noexcept {
  return set_timeouts(native(h), 0);
}

bool serial_set_no_events(Handle h) noexcept {
  return SetCommMask(native(h), 0) != 0;
}

bool serial_configure(Handle h, std::int32_t baudrate) noexcept {
  if (baudrate <= 0) {
    return false;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = static_cast<DWORD>(baudrate);
  dcb.fBinary = 1;
  dcb.fParity = 0;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = 0;
  dcb.fTXContinueOnXoff = 1;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fErrorChar = 0;
  dcb.fNull = 0;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = 0;
  dcb.XonLim = 512;
  dcb.XoffLim = 512;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.ErrorChar = 0;
  dcb.EofChar = 0x03;
  dcb.EvtChar = 0;
  return SetCommState(native(h), &dcb) != 0;
}

bool serial_query(Handle h) noexcept {
  if (h == kInvalidHandle) {
    return false;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  return GetCommState(native(h), &dcb) != 0;
}

bool serial_set_speed(Handle h, std::int32_t baudrate) noexcept {
  if (baudrate <= 0) {
    return false;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  if (GetCommState(native(h), &dcb) == 0) {
    return false;
  }
  dcb.BaudRate = static_cast<DWORD>(baudrate);
  return SetCommState(native(h), &dcb) != 0;
}

void serial_purge(Handle h, unsigned flags) noexcept {
  static_assert(kPurgeTxAbort == PURGE_TXABORT && kPurgeRxAbort == PURGE_RXABORT &&
                kPurgeTxClear == PURGE_TXCLEAR && kPurgeRxClear == PURGE_RXCLEAR);
  PurgeComm(native(h), flags);
}

void serial_clear_errors(Handle h) noexcept {
  DWORD errors = 0;
  COMSTAT stat{};
  ClearCommError(native(h), &errors, &stat);
}

bool serial_write(Handle h, const std::uint8_t *data, std::uint32_t n,
                  std::uint32_t *written) noexcept {
  DWORD done = 0;
  const BOOL ok = WriteFile(native(h), data, n, &done, nullptr);
  *written = done;
  return ok != 0;
}

bool serial_read(Handle h, std::uint8_t *data, std::uint32_t n, std::uint32_t total_ms,
                 std::uint32_t *got) noexcept {
  *got = 0;
  // One read that returns when all `n` bytes are in or `total_ms` has passed.
  set_timeouts(native(h), total_ms);
  DWORD done = 0;
  const BOOL ok = ReadFile(native(h), data, n, &done, nullptr);
  *got = done;
  return ok != 0;
}

void serial_close(Handle h) noexcept {
  CloseHandle(native(h));
}

} // namespace zq::sys

// The DLL's load and unload hook.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
  case DLL_PROCESS_ATTACH:
    zq::on_load();
    break;
  case DLL_PROCESS_DETACH:
    zq::on_unload();
    break;
  default: // thread attach and detach: nothing to do
    break;
  }
  return TRUE;
}
