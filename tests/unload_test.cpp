// Unloading the library closes the ports that are still open. This program
// does not link the library: it loads and unloads it with dlopen/dlclose.
#include "suite_sim.h"
#include "zqlib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

struct Library {
  void *handle = nullptr;
  decltype(&ZQ_OpenPort) open = nullptr;
  decltype(&ZQ_Ping) ping = nullptr;

  bool load() {
    handle = dlopen(ZQLIB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      return false;
    }
    open = reinterpret_cast<decltype(open)>(dlsym(handle, "ZQ_OpenPort"));
    ping = reinterpret_cast<decltype(ping)>(dlsym(handle, "ZQ_Ping"));
    return open != nullptr && ping != nullptr;
  }
};

TEST(Unload, ClosesPortsLeftOpen) {
  zqtest::Sim &sim = zqtest::suite_sim();
  sim.reset();
  sim.add_device(1, 1);
  const std::string name = sim.port_name(1);

  Library first;
  ASSERT_TRUE(first.load()) << dlerror();
  ComPort *port = first.open(name.c_str(), 1000000);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(first.ping(port, 1, nullptr), 1);
  ASSERT_EQ(dlclose(first.handle), 0);

  // A fresh copy of the library can take the device: the first one let go
  // of it when it was unloaded.
  Library second;
  ASSERT_TRUE(second.load()) << dlerror();
  ComPort *again = second.open(name.c_str(), 1000000);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(second.ping(again, 1, nullptr), 1);
  dlclose(second.handle);
}

} // namespace
