// SPDX-License-Identifier: MIT
// Exits while another thread is inside a call of the library: loads the
// library, starts a 200 ms reception on the port named by argv[1] in a
// second thread, and calls exit() 50 ms later. A small library loaded
// after it, and finalized after its unload hook (unrelated libraries are
// finalized in the order they were loaded), keeps the process
// alive until that reception has ended, so that a record freed by the hook
// would be used. Exit status 0 when all went well.
#include "zqlib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Where the build put the two libraries (a generated source).
extern const char kZqlibPath[];
extern const char kLingerPath[];

namespace {
std::atomic<bool> reception_over{false};
} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  // The library first: it is then finalized before the lingering one.
  void *library = dlopen(kZqlibPath, RTLD_NOW | RTLD_LOCAL);
  void *linger = dlopen(kLingerPath, RTLD_NOW | RTLD_LOCAL);
  using Arm = void (*)(const std::atomic<bool> *);
  Arm arm = linger != nullptr ? reinterpret_cast<Arm>(dlsym(linger, "zq_linger_until")) : nullptr;
  if (library == nullptr || arm == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto open = reinterpret_cast<decltype(&ZQ_OpenPort)>(dlsym(library, "ZQ_OpenPort"));
  auto receive = reinterpret_cast<decltype(&ZQ_RxPacket)>(dlsym(library, "ZQ_RxPacket"));
  ComPort *port = open != nullptr ? open(argv[1], 1000000) : nullptr;
  if (port == nullptr || receive == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 4;
  }
  std::thread([port, receive] {
    unsigned char buffer[16];
    unsigned short status = 0;
    receive(port, buffer, sizeof buffer, nullptr, 200, &status);
    reception_over = true;
  }).detach();
  usleep(50000);
  arm(&reception_over);
  std::exit(0);
}
