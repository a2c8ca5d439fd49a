// A fresh simulated platform for every test, checked afterwards for accesses
// that no model implements.
#ifndef SIM_FIXTURE_H_
#define SIM_FIXTURE_H_

#include <gtest/gtest.h>

#include <vector>

#include "SimPlatform.h"

class SimTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string &Fault : P.Faults) {
      ADD_FAILURE() << Fault;
    }
  }

  // Port traffic logged since Mark.
  std::vector<sim::Event> PortsSince(size_t Mark) const { return P.Trace.Ports(Mark); }

  sim::Platform P;
};

#endif
