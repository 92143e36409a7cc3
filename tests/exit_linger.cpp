// SPDX-License-Identifier: MIT
// A step of process exit that comes after the library's unload hook: loaded
// after the library, this is finalized after it, and waits there (at most
// a second) until the flag it was given is set.
#include <unistd.h>

#include <atomic>

namespace {
const std::atomic<bool> *flag = nullptr;
} // namespace

extern "C" __attribute__((visibility("default"))) void
zq_linger_until(const std::atomic<bool> *done) {
  flag = done;
}

__attribute__((destructor)) static void linger() {
  for (int i = 0; flag != nullptr && !flag->load() && i < 100; ++i) {
    usleep(10000);
  }
}
