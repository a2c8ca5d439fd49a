#include "CliOptions.h"

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "Output.h"

namespace cmosctl {

int ParseAndRun(int argc, char **argv) {
  CLI::App App{"cmosctl: runs the CMOS PEIM on a simulated platform and inspects CMOS images"};
  App.require_subcommand(1);

  BootArgs Boot;
  CLI::App *BootCmd = App.add_subcommand(
      "boot", "Boot the module on a simulated platform loaded with IMAGE (default: a healthy board image)");
  BootCmd->add_option("IMAGE", Boot.Image, "256-byte CMOS image or 260-byte variable file");
  BootCmd->add_flag("--trace", Boot.Trace, "Print the port traffic of the boot");
  BootCmd->add_flag("--json", Boot.Json, "Print the report as JSON");
  BootCmd->add_option("--out", Boot.Out, "Write the resulting CMOS image to FILE");
  BootCmd->add_option("--saved", Boot.Saved, "Write the saved variable's data to FILE when one was written");
  BootCmd->add_flag("--no-variable-ppi", Boot.Faults.NoVariablePpi, "Boot without the variable-write PPI");
  BootCmd->add_flag("--fail-create-hob", Boot.Faults.FailCreateHob, "Make CreateHob fail");
  BootCmd->add_flag("--fail-install-ppi", Boot.Faults.FailInstallPpi, "Make InstallPpi fail");
  BootCmd->add_flag("--read-time", Boot.ReadTime, "After the boot, read RTC registers 0x00..0x09 through the PPI");
  BootCmd->add_flag("--rtc-stuck", Boot.Faults.RtcStuck, "Hold the RTC in its update cycle");

  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError &E) {
    const int Code = App.exit(E);
    return Code == 0 ? kExitOk : kExitUsage;
  }

  if (BootCmd->parsed()) {
    return RunBoot(Boot);
  }
  return kExitUsage;
}

}  // namespace cmosctl
