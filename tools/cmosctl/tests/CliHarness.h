// Runs the cmosctl binary in a scratch directory and captures its exit status,
// standard output and standard error, for tests of the command line as users see it.
#ifndef CMOSCTL_CLI_HARNESS_H_
#define CMOSCTL_CLI_HARNESS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct CliResult {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // cmosctl with Args, run in the scratch directory.
  CliResult Run(const std::vector<std::string> &Args) const;
  // A shell command line run in the scratch directory; "$CMOSCTL" names the binary.
  CliResult Shell(const std::string &Command) const;
  // Runs cmosctl with Args (which should include --json) and parses its output.
  nlohmann::json Json(const std::vector<std::string> &Args, int ExpectedExit) const;

  std::string PathOf(const std::string &Name) const { return Dir + "/" + Name; }
  bool Exists(const std::string &Name) const;
  std::vector<uint8_t> ReadFile(const std::string &Name) const;
  void WriteFile(const std::string &Name, const std::vector<uint8_t> &Bytes) const;
  // The embedded default image, as boot --out stores it.
  std::vector<uint8_t> DefaultImage() const;
  // Files in the scratch directory, for checks that nothing else was created.
  std::vector<std::string> Listing() const;

  std::string Dir;
};

// A CLI test that starts from the tool's embedded default image, as boot --out stores it.
class DefaultImageCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    Default = DefaultImage();
  }
  std::vector<uint8_t> Default;
};

std::vector<uint8_t> WithByte(std::vector<uint8_t> Image, size_t Offset, uint8_t Value);
inline bool Contains(const std::string &Text, const std::string &Part) { return Text.find(Part) != std::string::npos; }
// A byte as the tool prints it: 0x followed by two upper-case hex digits.
std::string HexByte(uint8_t Value);

#endif
