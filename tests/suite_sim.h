// SPDX-License-Identifier: MIT
// The simulator as the suite uses it: one client per test program, whose
// refused requests fail the current test.
#pragma once

#include "sim_client.h"

#include <gtest/gtest.h>

#include <string>

namespace zqtest {

using Sim = zqsim::SimClient;

inline Sim &suite_sim() {
  static Sim sim([](const std::string &request, const std::string &reply) {
    ADD_FAILURE() << "zqsim: '" << request << "' -> '" << reply << "'";
  });
  return sim;
}

} // namespace zqtest
