/*
 * Declares the subcommands with CLI11, which fills one argument struct for each, then runs the one
 * that was given and returns its exit code. Offsets, counts and bytes are taken as strings and
 * converted by ParseNumber after parsing, so they share one syntax and one form of error. CLI11's
 * own parse errors become exit codes here, while a UsageError passes through to the caller.
 */
#include "CliOptions.h"

#include <algorithm>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "Output.h"

namespace cmosctl {

namespace {

// Numbers are decimal, or hexadecimal with a 0x prefix; nothing else is taken.
uint64_t ParseNumber(const std::string &Text, uint64_t Maximum, const std::string &What) {
  // A bare "0x" is too short to count as hex; it is then checked as decimal and refused because of
  // the x.
  const bool IsHex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const std::string Digits = IsHex ? Text.substr(2) : Text;
  const std::string Allowed = IsHex ? "0123456789abcdefABCDEF" : "0123456789";
  // Checking the digits first keeps out signs and spaces, which stoull would accept, wrapping "-1"
  // to a huge value. Sixteen digits fit in 64 bits in either base, so stoull cannot overflow;
  // leading zeros count towards the limit.
  if (Digits.empty() || Digits.find_first_not_of(Allowed) != std::string::npos || Digits.size() > 16) {
    throw UsageError("bad " + What + " '" + Text + "': give a decimal number or 0x-prefixed hex");
  }
  // The base is given explicitly, so "010" is ten and not octal eight.
  const uint64_t Value = std::stoull(Digits, nullptr, IsHex ? 16 : 10);
  if (Value > Maximum) {
    throw UsageError("bad " + What + " '" + Text + "': at most " + Hex(Maximum));
  }
  return Value;
}

// CLI11 keeps references to Image and Json and fills them during the parse, so both must outlive
// it. boot does not use this helper because its IMAGE may be left out.
CLI::App *AddImageCommand(CLI::App &App, const char *Name, const char *Help, std::string &Image, bool &Json) {
  CLI::App *Command = App.add_subcommand(Name, Help);
  Command->add_option("IMAGE", Image, "256-byte CMOS image or 260-byte variable file")->required();
  Command->add_flag("--json", Json, "Print the result as JSON");
  return Command;
}

}  // namespace

int ParseAndRun(int argc, char **argv) {
  CLI::App App{"cmosctl: runs the CMOS PEIM on a simulated platform and inspects CMOS images.\n"
               "IMAGE is a raw 256-byte CMOS image, or a 260-byte UEFI variable file as efivarfs shows it.\n"
               "Exit status: 0 success and a healthy image, 1 a fault found, 2 bad usage or input."};
  // Exactly one subcommand must be given; none at all is a parse error.
  App.require_subcommand(1);

  BootArgs Boot;
  CLI::App *BootCmd = App.add_subcommand(
      "boot", "Boot the module on a simulated platform loaded with IMAGE (default: a healthy board image)");
  // Not required: an empty Boot.Image makes RunBoot use the embedded default.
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

  VerifyArgs Verify;
  CLI::App *VerifyCmd = AddImageCommand(App, "verify", "Both checksums, stored and computed, and the boot's verdict",
                                        Verify.Image, Verify.Json);

  FixArgs Fix;
  CLI::App *FixCmd = AddImageCommand(App, "fix", "Recompute both checksum fields as a write through the PPI would",
                                     Fix.Image, Fix.Json);
  FixCmd->add_option("-o,--out", Fix.Out, "Write the result to OUT instead of replacing IMAGE");

  ShowArgs Show;
  CLI::App *ShowCmd = AddImageCommand(App, "show", "A 16 x 16 map of IMAGE with its regions marked", Show.Image,
                                      Show.Json);
  ShowCmd->add_option("--diff", Show.Diff, "Mark the bytes that differ from OTHER");

  ReadArgs Read;
  std::string ReadOffset;
  // Stays "1" when COUNT is omitted and goes through ParseNumber like a typed value.
  std::string ReadCount = "1";
  CLI::App *ReadCmd = AddImageCommand(App, "read", "Boot on IMAGE and read COUNT bytes at OFFSET through the PPI",
                                      Read.Image, Read.Json);
  ReadCmd->add_option("OFFSET", ReadOffset, "First CMOS offset")->required();
  ReadCmd->add_option("COUNT", ReadCount, "Number of bytes (default 1)");

  WriteArgs Write;
  std::string WriteOffset;
  std::vector<std::string> WriteBytes;
  CLI::App *WriteCmd = AddImageCommand(
      App, "write", "Boot on IMAGE, write BYTE... at OFFSET through the PPI and store CMOS in IMAGE", Write.Image,
      Write.Json);
  WriteCmd->add_option("OFFSET", WriteOffset, "First CMOS offset")->required();
  // Bound to a vector, so one or more bytes may follow OFFSET.
  WriteCmd->add_option("BYTE", WriteBytes, "Bytes to write")->required();
  WriteCmd->add_flag("--allow-reset", Write.AllowReset, "Store the result even when the boot reset the image");

  ResetArgs Reset;
  CLI::App *ResetCmd = AddImageCommand(
      App, "reset", "Boot on IMAGE, call the PPI's ResetToDefaults and store CMOS in IMAGE", Reset.Image, Reset.Json);
  ResetCmd->add_flag("--allow-reset", Reset.AllowReset, "Store the result even when the boot reset the image");

  // Checked before CLI11 parses, so a mistyped command gets an error that lists the valid ones.
  // Anything starting with '-', such as --help, is left to CLI11.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string Word = argv[1];
    // The filter that accepts everything is needed: without one, get_subcommands returns just the
    // subcommands already parsed, and none are yet.
    const std::vector<CLI::App *> Known = App.get_subcommands([](CLI::App *) { return true; });
    if (std::none_of(Known.begin(), Known.end(), [&](CLI::App *C) { return C->get_name() == Word; })) {
      throw UsageError("unknown subcommand '" + Word + "': one of boot, verify, fix, show, read, write, reset (--help)");
    }
  }
  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError &E) {
    // CLI11 reports --help as a ParseError too. exit() prints the help or the error and returns 0
    // for help, so any other code becomes kExitUsage.
    const int Code = App.exit(E);
    return Code == 0 ? kExitOk : kExitUsage;
  }

  if (BootCmd->parsed()) {
    return RunBoot(Boot);
  }
  if (VerifyCmd->parsed()) {
    return RunVerify(Verify);
  }
  if (FixCmd->parsed()) {
    return RunFix(Fix);
  }
  if (ShowCmd->parsed()) {
    return RunShow(Show);
  }
  if (ReadCmd->parsed()) {
    // The limit of 0xFFFFFFFF is checked before the cast, so the cast loses nothing. Whether the
    // range fits in CMOS is not checked here.
    Read.Offset = static_cast<uint32_t>(ParseNumber(ReadOffset, 0xFFFFFFFF, "offset"));
    Read.Count = static_cast<uint32_t>(ParseNumber(ReadCount, 0xFFFFFFFF, "count"));
    return RunRead(Read);
  }
  if (WriteCmd->parsed()) {
    Write.Offset = static_cast<uint32_t>(ParseNumber(WriteOffset, 0xFFFFFFFF, "offset"));
    // The whole list is converted before RunWrite is called, so one bad byte such as 256 refuses
    // the command before any boot.
    for (const std::string &Byte : WriteBytes) {
      Write.Bytes.push_back(static_cast<uint8_t>(ParseNumber(Byte, 0xFF, "byte")));
    }
    return RunWrite(Write);
  }
  if (ResetCmd->parsed()) {
    return RunReset(Reset);
  }
  // A fallback for the compiler's sake as much as anything: require_subcommand(1) already makes
  // the parse fail when no command is given.
  return kExitUsage;
}

}  // namespace cmosctl
