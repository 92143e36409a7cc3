// SPDX-License-Identifier: MIT
// Port table and lifecycle: open, reopen, close, the table limit, exclusive
// access, line speed and timeout offset.
#include "fixture.h"

#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace zqtest {
namespace {

class PortTest : public BusTest {};

TEST_F(PortTest, OpenCloseAndActive) {
  ComPort *port = open();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(ZQ_Active(port), 1);
  EXPECT_TRUE(close(port));
  EXPECT_EQ(ZQ_Active(nullptr), 0);
}

TEST_F(PortTest, RefusedOpens) {
  EXPECT_EQ(ZQ_OpenPort(nullptr, kBaud), nullptr);
  EXPECT_EQ(ZQ_OpenPort("/nonexistent/zq-port", kBaud), nullptr);
  const std::string name = sim().port_name(kBus);
  // A zero or negative speed would divide every reply budget by zero.
  EXPECT_EQ(ZQ_OpenPort(name.c_str(), 0), nullptr);
  EXPECT_EQ(ZQ_OpenPort(name.c_str(), -9600), nullptr);
  // Nothing stays registered: the device is still free.
  EXPECT_NE(open(), nullptr);
}

TEST_F(PortTest, CloseRefusesUnknownPointers) {
  int not_a_port = 0;
  // No port open at all.
  EXPECT_EQ(ZQ_ClosePort(nullptr), 0);
  EXPECT_EQ(ZQ_ClosePort(reinterpret_cast<ComPort *>(&not_a_port)), 0);
  ComPort *port = open();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(ZQ_ClosePort(reinterpret_cast<ComPort *>(&not_a_port)), 0);
  EXPECT_EQ(ZQ_Active(port), 1) << "an unknown pointer must change nothing";
}

TEST_F(PortTest, ReopenOfSamePathReplacesEarlierRecord) {
  sim().add_device(kBus, 1);
  ComPort *first = open();
  ASSERT_NE(first, nullptr);
  // The earlier record is closed before the device is opened again, so the
  // exclusive open succeeds.
  const std::string name = sim().port_name(kBus);
  ComPort *second = ZQ_OpenPort(name.c_str(), kBaud);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, first) << "a new record, not the memory of the one just closed";
  opened_ = {second};
  ZQ_SetTimeOutOffset(second, kTestOffset);
  EXPECT_EQ(ZQ_Ping(second, 1, nullptr), 1);
}

TEST_F(PortTest, SecondOpenOfHeldDeviceFails) {
  ComPort *port = open();
  ASSERT_NE(port, nullptr);
  // Another name for the same device.
#ifdef _WIN32
  const std::string other = "\\\\.\\" + sim().port_name(kBus);
#else
  const std::string other = testing::TempDir() + "zq-alias-" + std::to_string(getpid());
  ::unlink(other.c_str());
  ASSERT_EQ(::symlink(sim().port_name(kBus).c_str(), other.c_str()), 0);
#endif
  EXPECT_EQ(ZQ_OpenPort(other.c_str(), kBaud), nullptr);
  EXPECT_EQ(ZQ_Active(port), 1);
  ASSERT_TRUE(close(port));
  ComPort *again = ZQ_OpenPort(other.c_str(), kBaud);
  EXPECT_NE(again, nullptr) << "the device is free once closed";
  if (again != nullptr) {
    opened_.push_back(again);
  }
#ifndef _WIN32
  ::unlink(other.c_str());
#endif
}

#ifndef _WIN32
// Long paths made with POSIX symlinks: the native builds only.
TEST_F(PortTest, LongPathsAreComparedWhole) {
  // Paths such as /dev/serial/by-id/... are longer than the 30 characters
  // a record reports; reopening must still find the earlier record.
  const std::string longer =
      testing::TempDir() + "zq-a-rather-long-alias-of-the-port-" + std::to_string(getpid());
  const std::string prefix = longer.substr(0, 30);
  ASSERT_GT(longer.size(), 30u);
  const int other_bus = sim().add_bus();
  ::unlink(longer.c_str());
  ::unlink(prefix.c_str());
  ASSERT_EQ(::symlink(sim().port_name(kBus).c_str(), longer.c_str()), 0);
  ASSERT_EQ(::symlink(sim().port_name(other_bus).c_str(), prefix.c_str()), 0);

  ComPort *first = ZQ_OpenPort(longer.c_str(), kBaud);
  ASSERT_NE(first, nullptr);
  ComPort *again = ZQ_OpenPort(longer.c_str(), kBaud);
  ASSERT_NE(again, nullptr) << "the same long path replaces its earlier record";
  opened_.push_back(again);
  // A different path that shares its first 30 characters is another port.
  ComPort *other = ZQ_OpenPort(prefix.c_str(), kBaud);
  ASSERT_NE(other, nullptr);
  opened_.push_back(other);
  EXPECT_EQ(ZQ_Active(again), 1);
  EXPECT_EQ(ZQ_Active(other), 1);
  ::unlink(longer.c_str());
  ::unlink(prefix.c_str());
}

TEST_F(PortTest, CloseLeavesTheLineAsOpenFoundIt) {
  // A terminal in cooked mode at 9600 bit/s, as one someone types on: the
  // port makes it raw at 1 Mbit/s, and its close (or a refused open) puts
  // every setting back.
  const std::string path = sim().port_name(kBus);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios cooked{};
  ASSERT_EQ(::tcgetattr(fd, &cooked), 0);
  cooked.c_lflag |= ICANON | ECHO | ISIG;
  cooked.c_iflag |= ICRNL;
  cooked.c_oflag |= OPOST | ONLCR;
  ::cfsetispeed(&cooked, B9600);
  ::cfsetospeed(&cooked, B9600);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &cooked), 0);
  ASSERT_EQ(::tcgetattr(fd, &cooked), 0);
  auto same_as_cooked = [&] {
    termios now{};
    EXPECT_EQ(::tcgetattr(fd, &now), 0);
    return now.c_lflag == cooked.c_lflag && now.c_iflag == cooked.c_iflag &&
           now.c_oflag == cooked.c_oflag && now.c_cflag == cooked.c_cflag &&
           ::cfgetospeed(&now) == B9600;
  };

  ComPort *port = ZQ_OpenPort(path.c_str(), kBaud);
  ASSERT_NE(port, nullptr);
  EXPECT_FALSE(same_as_cooked()) << "the open made the line raw";
  EXPECT_EQ(ZQ_ClosePort(port), 1);
  EXPECT_TRUE(same_as_cooked()) << "after close";
  ::close(fd);
}
#endif

TEST_F(PortTest, PointersNoLongerRegisteredAreRefused) {
  // A reopen of the same path, or a close, leaves the earlier pointer
  // dangling; every call looks it up and refuses it like a null one.
  const std::string name = sim().port_name(kBus);
  ComPort *first = ZQ_OpenPort(name.c_str(), kBaud);
  ASSERT_NE(first, nullptr);
  ComPort *second = ZQ_OpenPort(name.c_str(), kBaud);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, first) << "a new record, not the memory of the one just closed";
  auto expect_refused = [](ComPort *stale) {
    std::uint8_t data[4] = {};
    std::uint16_t status = 0;
    EXPECT_EQ(ZQ_ReadBlockData(stale, 1, 0, data, 4, &status), 0);
    EXPECT_EQ(status, STATUS_NOT_READY);
    EXPECT_EQ(ZQ_TxPacket(stale, 1, INST_PING, nullptr, 0, &status), 0);
    EXPECT_EQ(status, STATUS_NOT_READY);
    EXPECT_EQ(ZQ_Active(stale), 0);
    EXPECT_EQ(ZQ_SetBaudrate(stale, 57600), 0);
    ZQ_SetTimeOutOffset(stale, 5); // must not write into freed memory
    EXPECT_EQ(ZQ_ClosePort(stale), 0);
  };
  expect_refused(first);
  ASSERT_EQ(ZQ_ClosePort(second), 1);
  expect_refused(second);
}

TEST_F(PortTest, AKeptPointerNeverNamesALaterPort) {
  // A program that keeps a closed port's pointer while it opens and closes
  // others: the pointer names none of them. Another bus's device would
  // otherwise take the write, and its port the close.
  const std::string name = sim().port_name(kBus);
  const std::string other = sim().port_name(sim().add_bus());
  sim().add_device(2, 1);
  ComPort *kept = ZQ_OpenPort(name.c_str(), kBaud);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(ZQ_ClosePort(kept), 1);
  ComPort *last = nullptr;
  for (int i = 0; i < 300; ++i) {
    last = ZQ_OpenPort(other.c_str(), kBaud);
    ASSERT_NE(last, nullptr);
    ASSERT_NE(last, kept) << "open " << i;
    if (i + 1 < 300) {
      ASSERT_EQ(ZQ_ClosePort(last), 1);
    }
  }
  std::uint16_t status = 0;
  EXPECT_EQ(ZQ_WriteWordData(kept, 1, 0x40, 0xBEEF, &status), 0);
  EXPECT_EQ(status, STATUS_NOT_READY);
  EXPECT_EQ(ZQ_ClosePort(kept), 0);
  EXPECT_EQ(ZQ_Active(last), 1) << "the open port is still open";
  EXPECT_NE(sim().registers(2, 1, 0x40, 2), Bytes({0xEF, 0xBE}));
  ZQ_ClosePort(last);
}

TEST_F(PortTest, TableHolds256Ports) {
  std::vector<int> buses{kBus};
  while (buses.size() < MAX_PORTS + 1) {
    buses.push_back(sim().add_bus());
  }
  for (std::size_t i = 0; i < MAX_PORTS; ++i) {
    ASSERT_NE(open(buses[i]), nullptr) << "port " << i;
  }
  // Full: a new path is refused ...
  const std::string extra = sim().port_name(buses[MAX_PORTS]);
  EXPECT_EQ(ZQ_OpenPort(extra.c_str(), kBaud), nullptr);
  // ... but reopening an open path frees its slot first and succeeds.
  const std::string again = sim().port_name(buses[7]);
  ComPort *reopened = ZQ_OpenPort(again.c_str(), kBaud);
  ASSERT_NE(reopened, nullptr);
  opened_.erase(opened_.begin() + 7);
  opened_.push_back(reopened);
  EXPECT_EQ(ZQ_Active(reopened), 1);
  // Closing one makes room for the new path.
  ASSERT_TRUE(close(opened_.front()));
  EXPECT_NE(open(buses[MAX_PORTS]), nullptr);
}

TEST_F(PortTest, SetBaudrate) {
  sim().add_device(kBus, 1);
  ComPort *port = open();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(ZQ_SetBaudrate(port, 57600), 1);
  EXPECT_EQ(ZQ_SetBaudrate(port, 2000000), 1);
  EXPECT_EQ(ZQ_SetBaudrate(port, 0), 0);
  EXPECT_EQ(ZQ_SetBaudrate(port, -1), 0);
  EXPECT_EQ(ZQ_SetBaudrate(nullptr, 57600), 0);
  EXPECT_EQ(ZQ_Ping(port, 1, nullptr), 1);
}

TEST_F(PortTest, OpensAtNonStandardSpeeds) {
  sim().add_device(kBus, 1);
  for (std::int32_t baud : {250000, 1000000, 3000000}) {
    ComPort *port = open(kBus, baud);
    ASSERT_NE(port, nullptr) << baud;
    EXPECT_EQ(ZQ_Ping(port, 1, nullptr), 1) << baud;
    ASSERT_TRUE(close(port));
  }
}

TEST_F(PortTest, ClockCountsMilliseconds) {
  const double t0 = GetQueryPerformanceCounter();
  const double wall =
      elapsed_ms([] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
  const double t1 = GetQueryPerformanceCounter();
  EXPECT_GE(t1 - t0, 29.0);
  EXPECT_LE(t1 - t0, wall + 5.0);
}

} // namespace
} // namespace zqtest
