// SPDX-License-Identifier: MIT
// A simulated line that echoes every byte the host sends, on a real
// pseudo-terminal: the echo cases of echo_cases.h against the simulator.
#include "echo_cases.h"
#include "fixture.h"

namespace zqtest {
namespace {

// Runs the shared echo cases against simulated devices on one bus. Each test passes the fixture
// itself to a case function, which sees it only as an EchoBus. fresh() rebuilds the bus and opens
// the port, and the other overrides then change or inspect that same bus.
class EchoLineTest : public BusTest, public echo_cases::EchoBus {
protected:
  ComPort *fresh(bool echo) override {
    sim().reset();
    for (int id : {1, 2, 3}) {
      sim().add_device(kBus, id);
      // The second byte differs per device, so a word read at 0x34 gives 0x1334 from device 1 and
      // 0x1434 from device 2.
      sim().set_registers(kBus, id, 0x34, {0x34, static_cast<std::uint8_t>(0x12 + id)});
    }
    sim().set_echo(kBus, echo);
    return open();
  }
  // The qualified name matters: a bare close(port) would call this override again without end.
  void close(ComPort *port) override { BusTest::close(port); }
  void set_echo(bool on) override { sim().set_echo(kBus, on); }
  void set_error(int id, std::uint8_t error) override { sim().set_error(kBus, id, error); }
  void set_bad_checksum(int id) override { sim().set_fault(kBus, id, "badsum"); }
  void script_reply(const Bytes &bytes) override { sim().script_reply(kBus, bytes); }
  Bytes wire(std::size_t expected) override { return BusTest::wire(expected); }
  Bytes registers(int id, int address, int count) override {
    return BusTest::registers(id, address, count);
  }
};

TEST_F(EchoLineTest, EveryExchangeAsOnACleanLine) {
  echo_cases::every_exchange_as_on_a_clean_line(*this);
}

TEST_F(EchoLineTest, WrongLearningRecoversWithinOneExchange) {
  echo_cases::wrong_learning_recovers_within_one_exchange(*this);
}

TEST_F(EchoLineTest, AReplyLikeTheRequestAsksTheLineOnce) {
  echo_cases::a_reply_like_the_request_asks_the_line_once(*this);
}

TEST_F(EchoLineTest, ASecondEchoIsInvalid) {
  echo_cases::a_second_echo_is_invalid(*this);
}

} // namespace
} // namespace zqtest
