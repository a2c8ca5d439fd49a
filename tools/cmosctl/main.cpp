// cmosctl: runs the CMOS PEIM on the simulated platform and answers questions
// about CMOS images with the module's own code.
#include <exception>
#include <iostream>

#include "CliOptions.h"
#include "ImageSource.h"
#include "Output.h"

int main(int argc, char **argv) {
  try {
    return cmosctl::ParseAndRun(argc, argv);
  } catch (const cmosctl::NoSavedImage &E) {
    std::cerr << "cmosctl: " << E.what() << "\n";
    return cmosctl::kExitNoSaved;
  } catch (const cmosctl::UsageError &E) {
    std::cerr << "cmosctl: " << E.what() << "\n";
    return cmosctl::kExitUsage;
  } catch (const std::exception &E) {
    std::cerr << "cmosctl: internal error: " << E.what() << "\n";
    return cmosctl::kExitUsage;
  }
}
