// cmosctl: runs the CMOS PEIM on the simulated platform and answers questions
// about CMOS images with the module's own code.
#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>

#include "CliOptions.h"
#include "ImageSource.h"
#include "Output.h"

namespace {

// The message on standard error and, when the run asked for JSON, the one
// object it prints on standard output.
int Fail(const std::string &Message, int Exit, bool Json) {
  std::cerr << "cmosctl: " << Message << "\n";
  if (Json) {
    cmosctl::PrintJson({{"error", Message}, {"exit", Exit}});
  }
  return Exit;
}

}  // namespace

int main(int argc, char **argv) {
  const bool Json = std::any_of(argv + 1, argv + argc, [](const char *A) { return std::strcmp(A, "--json") == 0; });
  try {
    return cmosctl::ParseAndRun(argc, argv);
  } catch (const cmosctl::NoSavedImage &E) {
    return Fail(E.what(), cmosctl::kExitNothing, Json);
  } catch (const cmosctl::UsageError &E) {
    return Fail(E.what(), cmosctl::kExitUsage, Json);
  } catch (const std::exception &E) {
    return Fail(std::string("internal error: ") + E.what(), cmosctl::kExitUsage, Json);
  }
}
