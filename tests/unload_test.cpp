// SPDX-License-Identifier: MIT
// Unloading the library closes the ports that are still open. This program
// does not link the library: it loads and unloads it with dlopen/dlclose.
#include "suite_sim.h"
#include "zqlib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdlib>

#include <string>

// Where the build put the library and the exit probe (a generated source).
extern const char kZqlibPath[];
extern const char kExitProbe[];

namespace {

struct Library {
  void *handle = nullptr;
  decltype(&ZQ_OpenPort) open = nullptr;
  decltype(&ZQ_Ping) ping = nullptr;
  decltype(&ZQ_SetTimeOutOffset) set_offset = nullptr;

  bool load() {
    handle = dlopen(kZqlibPath, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      return false;
    }
    open = reinterpret_cast<decltype(open)>(dlsym(handle, "ZQ_OpenPort"));
    ping = reinterpret_cast<decltype(ping)>(dlsym(handle, "ZQ_Ping"));
    set_offset = reinterpret_cast<decltype(set_offset)>(dlsym(handle, "ZQ_SetTimeOutOffset"));
    return open != nullptr && ping != nullptr && set_offset != nullptr;
  }
};

TEST(UnloadTest, ClosesPortsLeftOpen) {
  zqtest::Sim &sim = zqtest::suite_sim();
  sim.reset();
  sim.add_device(1, 1);
  const std::string name = sim.port_name(1);

  Library first;
  ASSERT_TRUE(first.load()) << dlerror();
  ComPort *port = first.open(name.c_str(), 1000000);
  ASSERT_NE(port, nullptr);
  first.set_offset(port, 200); // a simulator under sanitizers may answer slowly
  EXPECT_EQ(first.ping(port, 1, nullptr), 1);
  ASSERT_EQ(dlclose(first.handle), 0);

  // A fresh copy of the library can take the device: the first one let go
  // of it when it was unloaded.
  Library second;
  ASSERT_TRUE(second.load()) << dlerror();
  ComPort *again = second.open(name.c_str(), 1000000);
  ASSERT_NE(again, nullptr);
  second.set_offset(again, 200);
  EXPECT_EQ(second.ping(again, 1, nullptr), 1);
  dlclose(second.handle);
}

TEST(UnloadTest, ExitWhileAnotherThreadWaits) {
  // The unload hook also runs at exit(), while other threads go on: it must
  // not free a port that a waiting call still uses. The probe program exits
  // while a thread waits 200 ms for a reply that never comes, and lingers
  // in a later exit step until that wait is over; a use of freed memory
  // makes it fail (under ThreadSanitizer, which sees the mutex of a freed
  // record destroyed while held, with a report).
  zqtest::Sim &sim = zqtest::suite_sim();
  sim.reset();
  const std::string name = sim.port_name(1);
  const std::string command = std::string(kExitProbe) + " '" + name + "'";
  const int rc = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(rc)) << command;
  EXPECT_EQ(WEXITSTATUS(rc), 0) << command;
}

} // namespace
