// SPDX-License-Identifier: MIT
// Platform layer for Windows: KERNEL32 communications functions on
// synchronous handles, the performance counter and critical sections.
//
// This is the only file of the library that includes <windows.h>; the DLL
// imports nothing but KERNEL32 and the C runtime. Network lines use
// Winsock, loaded when the first one is opened (LoadLibrary and
// GetProcAddress), so that programs without them never load it.
#include "platform.h"

#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h> // before windows.h; types and constants only
#include <ws2tcpip.h>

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

// Read timeouts: return when the count has arrived or `total_ms` after the
// read began; 0 means "return at once with what is waiting".
bool set_read_timeouts(HANDLE h, DWORD total_ms) {
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = total_ms == 0 ? MAXDWORD : 0;
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = total_ms;
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = 0;
  return SetCommTimeouts(h, &t) != 0;
}

// The serial driver's timeouts are whole milliseconds; a read's limit is
// what is left until the deadline, rounded up, and never more than
// 2^31 - 1 ms (larger constants are not honoured by every driver).
DWORD read_limit_ms(Ticks deadline) {
  constexpr std::int64_t kMaxMs = 0x7FFFFFFF;
  const Ticks left = deadline - now();
  if (left <= 0) {
    return 0;
  }
  const std::int64_t freq = ticks_per_second();
  const std::int64_t whole = left / freq;
  if (whole >= kMaxMs / 1000) {
    return static_cast<DWORD>(kMaxMs);
  }
  const std::int64_t ms = whole * 1000 + ((left % freq) * 1000 + freq - 1) / freq;
  return static_cast<DWORD>(ms < kMaxMs ? ms : kMaxMs);
}

// A driver may round a speed to one its clock can make: the speed read back
// must be within 3 % of the request, or the line is refused rather than left
// silently at another speed. A driver that reports no speed is taken at its
// word.
bool speed_took(HANDLE h, std::int32_t baudrate) {
  DCB check{};
  check.DCBlength = sizeof(DCB);
  if (GetCommState(h, &check) == 0) {
    return false;
  }
  return check.BaudRate == 0 || speed_within(baudrate, check.BaudRate);
}

bool configure(HANDLE h, std::int32_t baudrate) {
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
  return SetCommState(h, &dcb) != 0 && speed_took(h, baudrate);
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

Ticks ticks_per_second() noexcept {
  LARGE_INTEGER f{};
  QueryPerformanceFrequency(&f);
  return f.QuadPart > 0 ? static_cast<Ticks>(f.QuadPart) : 1;
}

Ticks now() noexcept {
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  return static_cast<Ticks>(c.QuadPart);
}

void sleep_until(Ticks deadline) noexcept {
  // Sleep takes whole milliseconds and may end a little early: sleep the
  // rounded-up rest until the deadline has passed.
  for (;;) {
    const Ticks left = deadline - now();
    if (left <= 0) {
      return;
    }
    const std::int64_t ms = (left * 1000 + ticks_per_second() - 1) / ticks_per_second();
    Sleep(static_cast<DWORD>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms));
  }
}

void set_error(Error e) noexcept {
  switch (e) {
  case Error::kInvalidArgument:
    SetLastError(ERROR_INVALID_PARAMETER);
    break;
  case Error::kTooManyPorts:
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    break;
  case Error::kNoMemory:
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    break;
  case Error::kLinkTimedOut:
    SetLastError(ERROR_TIMEOUT);
    break;
  case Error::kLinkRefused:
    SetLastError(ERROR_NOT_SUPPORTED);
    break;
  }
}

static_assert(sizeof(DCB) <= sizeof(SavedLine::bytes));

Handle serial_open(const char *path, std::int32_t baudrate, SavedLine &saved) noexcept {
  if (path == nullptr || baudrate <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kInvalidHandle;
  }
  // Device names above COM9 exist only in the device namespace, and the
  // "\\.\COMn" form works for every port number.
  char device[280];
  const char *open_name = path;
  if (is_bare_com_name(path)) {
    const std::size_t len = std::strlen(path);
    if (len + 5 > sizeof(device)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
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
  // No timeouts, no line events, then the line; whatever those say, stale
  // input is purged before the result is judged. The output is not: every
  // close lets its bytes leave first, so nothing stale waits there, and a
  // driver that maps the purge onto a pseudo-terminal would drop what an
  // earlier opener wrote and its peer has not read yet.
  DCB found{};
  found.DCBlength = sizeof(DCB);
  saved.valid = GetCommState(h, &found) != 0;
  std::memcpy(saved.bytes, &found, sizeof found);
  COMMTIMEOUTS none{};
  const bool timeouts_ok = SetCommTimeouts(h, &none) != 0;
  const bool events_ok = SetCommMask(h, 0) != 0;
  const bool line_ok = configure(h, baudrate);
  const DWORD error = GetLastError();
  PurgeComm(h, PURGE_RXCLEAR);
  if (!timeouts_ok || !events_ok || !line_ok) {
    PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    CloseHandle(h);
    SetLastError(error != 0 ? error : ERROR_INVALID_PARAMETER);
    return kInvalidHandle;
  }
  return reinterpret_cast<Handle>(h);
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
  // The output was drained by the caller; only the input is purged.
  PurgeComm(native(h), PURGE_RXCLEAR);
  if (baudrate <= 0) {
    return false;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  if (GetCommState(native(h), &dcb) == 0) {
    return false;
  }
  DCB old = dcb;
  dcb.BaudRate = static_cast<DWORD>(baudrate);
  if (SetCommState(native(h), &dcb) == 0) {
    return false;
  }
  if (!speed_took(native(h), baudrate)) {
    SetCommState(native(h), &old); // the old speed is kept
    return false;
  }
  return true;
}

void serial_discard_input(Handle h) noexcept {
  DWORD errors = 0;
  COMSTAT stat{};
  ClearCommError(native(h), &errors, &stat);
  PurgeComm(native(h), PURGE_RXABORT | PURGE_RXCLEAR);
}

bool serial_drain(Handle h, Ticks) noexcept {
  // Writes are synchronous and the driver's flush returns once the bytes
  // have been sent; what could not be is dropped.
  if (FlushFileBuffers(native(h)) != 0) {
    return true;
  }
  PurgeComm(native(h), PURGE_TXABORT | PURGE_TXCLEAR);
  return false;
}

bool serial_write(Handle h, const std::uint8_t *data, std::uint32_t n, Ticks,
                  std::uint32_t *written) noexcept {
  // Write timeouts stay zero: a write on a line without flow control
  // completes in its wire time.
  DWORD done = 0;
  const BOOL ok = WriteFile(native(h), data, n, &done, nullptr);
  *written = done;
  return ok != 0;
}

bool serial_read(Handle h, std::uint8_t *data, std::uint32_t n, Ticks deadline, bool,
                 std::uint32_t *got) noexcept {
  *got = 0;
  // One read that returns when all `n` bytes are in or the deadline has
  // passed, its limit taken at the moment of the read.
  if (!set_read_timeouts(native(h), read_limit_ms(deadline))) {
    return false;
  }
  DWORD done = 0;
  const BOOL ok = ReadFile(native(h), data, n, &done, nullptr);
  *got = done;
  return ok != 0;
}

void serial_close(Handle h, const SavedLine &saved) noexcept {
  PurgeComm(native(h), PURGE_RXABORT | PURGE_RXCLEAR);
  if (saved.valid) {
    DCB found{};
    std::memcpy(&found, saved.bytes, sizeof found);
    SetCommState(native(h), &found);
  }
  CloseHandle(native(h));
}

namespace {

// The Winsock functions the network lines use, found in ws2_32.dll when the
// first one is opened; the DLL stays loaded until the process ends.
struct Winsock {
  decltype(&::WSAStartup) startup;
  decltype(&::WSAGetLastError) last_error;
  decltype(&::getaddrinfo) getaddrinfo;
  decltype(&::freeaddrinfo) freeaddrinfo;
  decltype(&::socket) socket;
  decltype(&::ioctlsocket) ioctlsocket;
  decltype(&::connect) connect;
  decltype(&::select) select;
  decltype(&::getsockopt) getsockopt;
  decltype(&::setsockopt) setsockopt;
  decltype(&::send) send;
  decltype(&::recv) recv;
  decltype(&::closesocket) closesocket;
  decltype(&::WSAIoctl) ioctl;
};

Winsock ws{};
// TCP_MAXRT: seconds that sent data may stay unacknowledged. And
// SIO_KEEPALIVE_VALS with its record (mstcpip.h, which needs more of the
// system's headers than this file takes).
constexpr int kTcpMaxRetransmitTime = 5;
constexpr DWORD kSioKeepaliveValues = 0x98000004;
struct KeepaliveValues {
  ULONG onoff;
  ULONG keepalivetime;
  ULONG keepaliveinterval;
};
bool wsLoaded = false; // written once, under the library's open lock

template <typename F> bool find(HMODULE m, const char *name, F &f) {
  f = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
  return f != nullptr;
}

// Loads Winsock once; opens are serialised by the library, and every other
// network call comes after an open.
bool load_winsock() {
  if (wsLoaded) {
    return true;
  }
  HMODULE m = LoadLibraryA("ws2_32.dll");
  if (m == nullptr) {
    return false;
  }
  Winsock w{};
  const bool all = find(m, "WSAStartup", w.startup) && find(m, "WSAGetLastError", w.last_error) &&
                   find(m, "getaddrinfo", w.getaddrinfo) &&
                   find(m, "freeaddrinfo", w.freeaddrinfo) && find(m, "socket", w.socket) &&
                   find(m, "ioctlsocket", w.ioctlsocket) && find(m, "connect", w.connect) &&
                   find(m, "select", w.select) && find(m, "getsockopt", w.getsockopt) &&
                   find(m, "setsockopt", w.setsockopt) && find(m, "send", w.send) &&
                   find(m, "recv", w.recv) && find(m, "closesocket", w.closesocket) &&
                   find(m, "WSAIoctl", w.ioctl);
  WSADATA data{};
  if (!all || w.startup(MAKEWORD(2, 2), &data) != 0) {
    FreeLibrary(m);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return false;
  }
  ws = w;
  wsLoaded = true;
  return true;
}

SOCKET sock_of(Handle h) {
  return static_cast<SOCKET>(h);
}

// Waits until the socket is ready to read (or to write) or the deadline
// passes; once passed, looks once without waiting. >0 ready, 0 not, <0 an
// error. A set's count after select says whether its socket is ready (no
// FD_ISSET, which would import Winsock).
int wait_socket(SOCKET s, bool write, Ticks deadline, bool *failed = nullptr) {
  for (;;) {
    const Ticks left = deadline - now();
    const std::int64_t us = left > 0 ? left * 1000000 / ticks_per_second() : 0;
    timeval tv{};
    tv.tv_sec = static_cast<long>(us / 1000000);
    tv.tv_usec = static_cast<long>(us % 1000000);
    fd_set ready{};
    fd_set error{};
    ready.fd_count = 1;
    ready.fd_array[0] = s;
    error.fd_count = 1;
    error.fd_array[0] = s;
    const int rc = ws.select(0, write ? nullptr : &ready, write ? &ready : nullptr, &error, &tv);
    if (rc < 0) {
      return -1;
    }
    if (failed != nullptr) {
      *failed = error.fd_count != 0;
    }
    if (rc > 0) {
      return ready.fd_count != 0 ? 1 : -1;
    }
    if (now() >= deadline) {
      return 0;
    }
  }
}

} // namespace

Handle net_connect(const char *host, const char *service, Ticks deadline) noexcept {
  if (!load_winsock()) {
    return kInvalidHandle;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *list = nullptr;
  if (ws.getaddrinfo(host, service, &hints, &list) != 0) {
    SetLastError(WSAHOST_NOT_FOUND);
    return kInvalidHandle;
  }
  int error = WSAETIMEDOUT;
  SOCKET found = INVALID_SOCKET;
  for (const addrinfo *a = list; a != nullptr && found == INVALID_SOCKET; a = a->ai_next) {
    const SOCKET s = ws.socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      error = ws.last_error();
      continue;
    }
    u_long nonblocking = 1;
    ws.ioctlsocket(s, static_cast<long>(FIONBIO), &nonblocking);
    if (ws.connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
      found = s;
      break;
    }
    const int why = ws.last_error();
    if (why != WSAEWOULDBLOCK) {
      error = why;
      ws.closesocket(s);
      continue;
    }
    bool failed = false;
    const int ready = wait_socket(s, true, deadline, &failed);
    int so_error = 0;
    int len = sizeof so_error;
    if (ready > 0 && !failed &&
        ws.getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&so_error), &len) == 0 &&
        so_error == 0) {
      found = s;
      break;
    }
    if (ready != 0) {
      ws.getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&so_error), &len);
    }
    error = ready == 0 ? WSAETIMEDOUT : so_error != 0 ? so_error : WSAECONNREFUSED;
    ws.closesocket(s);
    if (now() >= deadline) {
      break;
    }
  }
  ws.freeaddrinfo(list);
  if (found == INVALID_SOCKET) {
    SetLastError(static_cast<DWORD>(error));
    return kInvalidHandle;
  }
  const BOOL one = TRUE;
  ws.setsockopt(found, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
  // A peer gone without a word ends the connection within kLinkDeadMs:
  // probes after 2 s of silence, ten (the system's count) 300 ms apart;
  // sent data unacknowledged for 5 s (where the system has the option).
  KeepaliveValues keep{};
  keep.onoff = 1;
  keep.keepalivetime = 2000;
  keep.keepaliveinterval = 300;
  DWORD returned = 0;
  ws.ioctl(found, kSioKeepaliveValues, &keep, sizeof keep, nullptr, 0, &returned, nullptr, nullptr);
  const DWORD max_retransmit_s = kLinkDeadMs / 1000;
  ws.setsockopt(found, IPPROTO_TCP, kTcpMaxRetransmitTime,
                reinterpret_cast<const char *>(&max_retransmit_s), sizeof max_retransmit_s);
  return static_cast<Handle>(found);
}

bool net_send(Handle h, const std::uint8_t *data, std::uint32_t n, Ticks deadline,
              std::uint32_t *written) noexcept {
  const SOCKET s = sock_of(h);
  *written = 0;
  while (*written < n) {
    const int rc = ws.send(s, reinterpret_cast<const char *>(data + *written),
                           static_cast<int>(n - *written), 0);
    if (rc > 0) {
      *written += static_cast<std::uint32_t>(rc);
      continue;
    }
    if (rc == SOCKET_ERROR && ws.last_error() == WSAEWOULDBLOCK) {
      const int ready = wait_socket(s, true, deadline);
      if (ready == 0) {
        return true; // not taken by the deadline: a short write
      }
      if (ready < 0) {
        return false;
      }
      continue;
    }
    return false;
  }
  return true;
}

bool net_recv(Handle h, std::uint8_t *data, std::uint32_t n, Ticks deadline,
              std::uint32_t *got) noexcept {
  const SOCKET s = sock_of(h);
  *got = 0;
  for (;;) {
    const int ready = wait_socket(s, false, deadline);
    if (ready < 0) {
      return false;
    }
    if (ready == 0) {
      return true;
    }
    const int rc = ws.recv(s, reinterpret_cast<char *>(data), static_cast<int>(n), 0);
    if (rc > 0) {
      *got = static_cast<std::uint32_t>(rc);
      return true;
    }
    if (rc == 0 || ws.last_error() != WSAEWOULDBLOCK) {
      return false; // closed by the server, or reset
    }
    if (now() >= deadline) {
      return true;
    }
  }
}

bool net_alive(Handle h) noexcept {
  char byte = 0;
  const int rc = ws.recv(sock_of(h), &byte, 1, MSG_PEEK);
  return rc > 0 || (rc == SOCKET_ERROR && ws.last_error() == WSAEWOULDBLOCK);
}

void net_close(Handle h) noexcept {
  ws.closesocket(sock_of(h));
}

bool environment(const char *name, char *out, std::uint32_t size) noexcept {
  const DWORD n = GetEnvironmentVariableA(name, out, size);
  return n > 0 && n < size;
}

Handle file_create(const char *path) noexcept {
  const HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? kInvalidHandle : reinterpret_cast<Handle>(h);
}

bool file_append(Handle h, const std::uint8_t *data, std::uint32_t n) noexcept {
  while (n > 0) {
    DWORD done = 0;
    if (WriteFile(native(h), data, n, &done, nullptr) == 0 || done == 0) {
      return false;
    }
    data += done;
    n -= done;
  }
  return true;
}

void file_close(Handle h) noexcept {
  CloseHandle(native(h));
}

} // namespace zq::sys

// The DLL's load and unload hook. At process exit (a non-null reserved
// argument) the other threads have been stopped wherever they were, possibly
// holding a lock: nothing is closed, locked or freed then, the system closes
// the handles.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
  case DLL_PROCESS_ATTACH:
    zq::on_load();
    break;
  case DLL_PROCESS_DETACH:
    zq::on_unload(reserved != nullptr);
    break;
  default: // thread attach and detach: nothing to do
    break;
  }
  return TRUE;
}
