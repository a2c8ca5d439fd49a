/*
 * Declares the whole command line with CLI11, parses it, and hands the filled arguments to the one
 * Run function of the chosen command, whose result becomes the exit status. Options are bound by
 * reference to locals of ParseAndRun, which live until that function returns. What the parser
 * cannot settle by itself, such as numbers, the words of write and a --saved without a path, is
 * collected raw and interpreted after the parse. Bad input leaves as UsageError, while help and
 * version requests return normally.
 */
#include "CliOptions.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>

#include <CLI/CLI.hpp>

#include "BoardCmos.h"
#include "CaptureCommand.h"
#include "Commands.h"
#include "ImageSource.h"
#include "Output.h"

namespace cmosctl {

namespace {

// Numbers are decimal, or hexadecimal with a 0x prefix; nothing else is taken.
uint64_t ParseNumber(const std::string &Text, uint64_t Maximum, const std::string &What) {
  // A bare "0x" is not longer than two characters, so it is taken as decimal and refused for its
  // x. A leading zero does not mean octal: "010" is ten.
  const bool IsHex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const std::string Digits = IsHex ? Text.substr(2) : Text;
  const std::string Allowed = IsHex ? "0123456789abcdefABCDEF" : "0123456789";
  // Sixteen digits fit 64 bits in either base, so stoull cannot overflow. Signs and spaces are
  // refused too, not being among the allowed characters.
  if (Digits.empty() || Digits.find_first_not_of(Allowed) != std::string::npos || Digits.size() > 16) {
    throw UsageError("bad " + What + " '" + Text + "': give a decimal number or 0x-prefixed hex");
  }
  const uint64_t Value = std::stoull(Digits, nullptr, IsHex ? 16 : 10);
  // The callers cast the result to a narrower type. Checking against their Maximum here means that
  // 0x100 given as a byte is refused, not cut down to 0.
  if (Value > Maximum) {
    throw UsageError("bad " + What + " '" + Text + "': at most " + Hex(Maximum));
  }
  return Value;
}

// For commands that cannot do without an image file. Image and Json are bound by reference and
// filled during App.parse, so they must still exist then.
CLI::App *AddImageCommand(CLI::App &App, const char *Name, const char *Help, std::string &Image, bool &Json) {
  CLI::App *Command = App.add_subcommand(Name, Help);
  Command->add_option("IMAGE", Image, "256-byte CMOS image or 260-byte variable file")->required();
  Command->add_flag("--json", Json, "Print the result as JSON");
  return Command;
}

// Shared by the commands that can reach the board; What says what --live does for the one at hand.
// The parser does not tie the other options to --live: each such command passes the whole LiveArgs
// to CheckSource after the parse.
void AddLiveOptions(CLI::App *Command, LiveArgs &Live, const char *What) {
  Command->add_flag("--live", Live.Live, What);
  Command->add_option("--device", Live.Device,
                      std::string("With --live: the board's CMOS device (default ") + kNvmemDevice +
                          "); /dev/port is reached through its ports, /dev/nvram is refused");
  Command->add_flag("--port-io", Live.PortIo,
                    "With --live: reach CMOS through the index/data ports of /dev/port (character device 1:4), "
                    "refused while the kernel's rtc-cmos driver is bound");
  Command->add_flag("--force", Live.Force,
                    "With --port-io: go ahead although rtc-cmos is bound (its accesses can split ours: another "
                    "offset, the clock's registers among them, may be read or written)");
  Command->add_option("--wait", Live.Wait,
                      "With --live: seconds to wait for another cmosctl run's lock on the board (default 10)")
      ->check(CLI::Range(0.0, 86400.0));
}

// A command that reads an image from a file, from the board (--live) or, when
// Saved is given, from the saved variable (--saved [PATH]).
struct SourceOptions {
  // Asked after the parse whether --saved was given at all, which SavedPath cannot tell, as the
  // option may stand without a path. Stays null for a command that has no --saved.
  CLI::Option *Saved = nullptr;
  std::string SavedPath;
};

CLI::App *AddSourceCommand(CLI::App &App, const char *Name, const char *Help, SourceArgs &Source, bool &Json,
                           SourceOptions *Saved) {
  CLI::App *Command = App.add_subcommand(Name, Help);
  // Not marked as required, because --live or --saved can take its place; CheckSource looks at the
  // combination later.
  Command->add_option("IMAGE", Source.Image, "256-byte CMOS image or 260-byte variable file");
  Command->add_flag("--json", Json, "Print the result as JSON");
  AddLiveOptions(Command, Source.Live, "Read the board's CMOS 0x0E..0xFF instead of an image file");
  if (Saved != nullptr) {
    // With zero or one value expected, a word right after --saved is taken as its path and not as
    // IMAGE.
    Saved->Saved = Command->add_option("--saved", Saved->SavedPath,
                                       "Read the saved variable \"RtcData0000\" as efivarfs shows it (default " +
                                           SavedVariablePath() + ")")
                       ->expected(0, 1);
  }
  return Command;
}

// Carries --saved over into Source, whose Saved stays unset when the option was not on the command
// line. Has to run after the parse and before CheckSource, which is given the result.
void TakeSaved(SourceArgs &Source, const SourceOptions &Saved) {
  if (Saved.Saved != nullptr && Saved.Saved->count() > 0) {
    Source.Saved = Saved.SavedPath;
  }
}

}  // namespace

// Works in four steps: declare the commands, check the first word, parse, then go through the
// commands to find the one that was given. Exceptions from the Run functions pass through to the
// caller.
int ParseAndRun(int argc, char **argv) {
  CLI::App App{"cmosctl: inspects and repairs the CMOS RAM of a PC real-time clock, in image files and, with --live,\n"
               "on the running board under Linux, keeping the two checksums that the firmware checks at every boot.\n"
               "For firmware engineers it also boots the CMOS PEIM (the firmware module that owns CMOS at boot) on a\n"
               "simulated platform and calls its PPI (the interface through which other firmware modules read and\n"
               "write CMOS).\n"
               "IMAGE is a raw 256-byte CMOS image, or a 260-byte UEFI variable file as efivarfs shows it.\n"
               "Exit status, the same for image files, the saved variable and the board:\n"
               "  0  healthy, or the command succeeded\n"
               "  1  the next boot resets CMOS (full checksum wrong), or a fault found (a byte changed after it was written)\n"
               "  2  an error of input, device or permission: nothing written\n"
               "  3  nothing to show: no saved variable in efivarfs\n"
               "  4  the next boot repairs CMOS silently: only the low checksum is stale (as after the kernel wrote 0x0F)\n"
               "With --json every run prints one JSON object on standard output, an error as {\"error\": ..., \"exit\": N}.\n"
               "cmosctl help COMMAND shows a command's options.",
               "cmosctl"};
  // Exactly one subcommand per run, so at most one of the branches at the end applies.
  App.require_subcommand(1);
  App.set_version_flag("--version", std::string("cmosctl ") + CMOSCTL_VERSION);
  std::string HelpTopic;
  CLI::App *HelpCmd = App.add_subcommand("help", "Show this help, or with COMMAND that command's options");
  HelpCmd->add_option("COMMAND", HelpTopic, "A subcommand");
  bool HelpJson = false;
  HelpCmd->add_flag("--json", HelpJson, "Accepted for scripts; the help is text");

  // The fault switches below go straight into Boot.Faults, which RunBoot passes to the simulated
  // platform.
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

  VerifyArgs Verify;
  SourceOptions VerifySaved;
  CLI::App *VerifyCmd = AddSourceCommand(App, "verify", "Both checksums, stored and computed, and the boot's verdict",
                                         Verify.Source, Verify.Json, &VerifySaved);

  FixArgs Fix;
  // Not built with AddSourceCommand, whose --live reads: here --live writes to the board, and
  // there is no --saved. IMAGE is optional for the parser, since --live replaces it.
  CLI::App *FixCmd = App.add_subcommand("fix", "Recompute both checksum fields as a write through the PPI would");
  FixCmd->add_option("IMAGE", Fix.Image, "256-byte CMOS image or 260-byte variable file");
  FixCmd->add_flag("--json", Fix.Json, "Print the result as JSON");
  AddLiveOptions(FixCmd, Fix.Live, "Write the recomputed checksum fields to the board's CMOS");
  FixCmd->add_option("-o,--out", Fix.Out, "Write the result to OUT instead of replacing IMAGE");

  ShowArgs Show;
  SourceOptions ShowSaved;
  CLI::App *ShowCmd = AddSourceCommand(App, "show", "A 16 x 16 map of IMAGE with its regions marked", Show.Source,
                                       Show.Json, &ShowSaved);
  // Show.Diff is filled by the parser and left to RunShow; CheckSource is given the main source
  // alone.
  ShowCmd->add_option("--diff", Show.Diff, "Mark the bytes that differ from OTHER");

  DumpArgs Dump;
  SourceOptions DumpSaved;
  CLI::App *DumpCmd = AddSourceCommand(App, "dump", "The 256 bytes of the board (--live), printed or stored as a raw image",
                                       Dump.Source, Dump.Json, &DumpSaved);
  DumpCmd->add_option("-o,--out", Dump.Out, "Store the bytes in FILE as a raw 256-byte image (0x00..0x0D as 0)");

  ReadArgs Read;
  // Offset and count are taken as text so that ParseNumber applies its rules to them, the default
  // count of "1" included.
  std::string ReadOffset;
  std::string ReadCount = "1";
  CLI::App *ReadCmd = AddImageCommand(App, "read", "Boot on IMAGE and read COUNT bytes at OFFSET through the PPI",
                                      Read.Image, Read.Json);
  ReadCmd->add_option("OFFSET", ReadOffset, "First CMOS offset")->required();
  ReadCmd->add_option("COUNT", ReadCount, "Number of bytes (default 1)");

  WriteArgs Write;
  // One list for all the words, because what the first one means depends on --live, which may come
  // after it. They are sorted out once the parse is done.
  std::vector<std::string> WriteWords;
  CLI::App *WriteCmd = App.add_subcommand(
      "write", "Boot on IMAGE, write BYTE... at OFFSET through the PPI and store CMOS in IMAGE; "
               "with --live, write them to the board as the PPI's Write does");
  WriteCmd->add_option("WORDS", WriteWords, "IMAGE OFFSET BYTE..., or with --live OFFSET BYTE...");
  WriteCmd->add_flag("--json", Write.Json, "Print the result as JSON");
  AddLiveOptions(WriteCmd, Write.Live, "Write the board's CMOS instead of an image file");
  // Accepted by the parser in both modes, like --derive below; the branch for write refuses each
  // one in the mode it does not belong to.
  WriteCmd->add_flag("--allow-reset", Write.AllowReset,
                     "Image files only: store the result even when the boot reset the image (a live write boots "
                     "nothing and resets nothing)");
  WriteCmd->add_flag("--derive", Write.Derive,
                     "With --live: write a range that covers derived bytes (0x31, the checksum fields) with those "
                     "recomputed and the values given for them ignored");

  ResetArgs Reset;
  CLI::App *ResetCmd = AddImageCommand(
      App, "reset", "Boot on IMAGE, call the PPI's ResetToDefaults and store CMOS in IMAGE", Reset.Image, Reset.Json);
  ResetCmd->add_flag("--allow-reset", Reset.AllowReset, "Store the result even when the boot reset the image");

  CaptureArgs Capture;
  CLI::App *CaptureCmd = AddCaptureCommand(App, Capture);

  // Looked at before the parse, so that a mistyped command gets a message listing the valid ones.
  // A first argument starting with a dash, such as --version, is left to the parser.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string Word = argv[1];
    // The filter that accepts everything is needed: called without one, get_subcommands returns
    // those that were parsed, and nothing has been parsed yet.
    const std::vector<CLI::App *> Known = App.get_subcommands([](CLI::App *) { return true; });
    if (std::none_of(Known.begin(), Known.end(), [&](CLI::App *C) { return C->get_name() == Word; })) {
      throw UsageError("unknown subcommand '" + Word +
                       "': one of boot, verify, fix, show, dump, read, write, reset, capture, help (cmosctl help)");
    }
  }
  try {
    App.parse(argc, argv);
  } catch (const CLI::CallForHelp &E) {
    return App.exit(E);
  } catch (const CLI::CallForAllHelp &E) {
    return App.exit(E);
  } catch (const CLI::CallForVersion &E) {
    return App.exit(E);
  } catch (const CLI::ParseError &E) {
    // The parser's own words, with the tool's prefix as every message has.
    throw UsageError(std::string(E.what()) + " (cmosctl help for the commands and their options)");
  }

  if (HelpCmd->parsed()) {
    // The top's help, not that of the help command App.help() would delegate to.
    if (HelpTopic.empty()) {
      std::cout << App.get_formatter()->make_help(&App, App.get_name(), CLI::AppFormatMode::Normal);
      return kExitOk;
    }
    for (CLI::App *Command : App.get_subcommands([](CLI::App *) { return true; })) {
      // The help command itself is left out of the search.
      if (Command->get_name() == HelpTopic && Command != HelpCmd) {
        std::cout << Command->help(App.get_name());
        return kExitOk;
      }
    }
    throw UsageError("help: no command '" + HelpTopic + "': one of boot, verify, fix, show, dump, read, write, reset, capture");
  }

  if (BootCmd->parsed()) {
    return RunBoot(Boot);
  }
  if (VerifyCmd->parsed()) {
    // verify, show and dump follow the same three steps: take over --saved, check the source, run.
    // The last argument of CheckSource is true for these three, which have --saved, and false for
    // fix and write, which do not.
    TakeSaved(Verify.Source, VerifySaved);
    CheckSource(Verify.Source, "verify", true);
    return RunVerify(Verify);
  }
  if (FixCmd->parsed()) {
    // fix keeps its image and live options as separate fields, so a source is put together for the
    // check, with no saved variable.
    CheckSource({Fix.Image, Fix.Live, std::nullopt}, "fix", false);
    return Fix.Live.Live ? RunFixLive(Fix) : RunFix(Fix);
  }
  if (ShowCmd->parsed()) {
    TakeSaved(Show.Source, ShowSaved);
    CheckSource(Show.Source, "show", true);
    return RunShow(Show);
  }
  if (DumpCmd->parsed()) {
    TakeSaved(Dump.Source, DumpSaved);
    CheckSource(Dump.Source, "dump", true);
    return RunDump(Dump);
  }
  if (ReadCmd->parsed()) {
    // The limit is that of the 32-bit field, so the cast loses nothing. An offset past the 256
    // bytes of CMOS, such as 0x100, is not refused here but passed on to RunRead.
    Read.Offset = static_cast<uint32_t>(ParseNumber(ReadOffset, 0xFFFFFFFF, "offset"));
    Read.Count = static_cast<uint32_t>(ParseNumber(ReadCount, 0xFFFFFFFF, "count"));
    return RunRead(Read);
  }
  if (WriteCmd->parsed()) {
    // Without --live the first word is the image file; nothing names the board but --live.
    const bool Live = Write.Live.Live;
    // This runs before the words are looked at. For an image file it is given "-" as the name, so
    // that a missing IMAGE is reported just below, in the words of write.
    CheckSource({Live ? std::string() : std::string("-"), Write.Live, std::nullopt}, "write", false);
    // The index of OFFSET, with the bytes after it. In "cmos.bin 0x40 1 2" it is 1 and the bytes
    // start at 2; in "--live 0x40 1 2" it is 0 and they start at 1.
    const size_t First = Live ? 0 : 1;
    // Has to come before the next test, which reads WriteWords[0].
    if (!Live && WriteWords.empty()) {
      throw UsageError("write: IMAGE is required (or --live for the board)");
    }
    // "write 0x40 1" meant for the board: a number where the image file belongs, and no such file.
    struct stat Info;
    // The characters allowed are those of a number in either base. A file that exists under such a
    // name, say "40", is still taken as the image.
    if (!Live && WriteWords[0].find_first_not_of("0123456789abcdefABCDEFxX") == std::string::npos &&
        stat(WriteWords[0].c_str(), &Info) != 0) {
      throw UsageError("write: " + WriteWords[0] + " is no image file: give IMAGE OFFSET BYTE... for an image file, "
                       "or --live OFFSET BYTE... for the board");
    }
    // Counted from First, so the same two tests serve both modes: "cmos.bin" alone lacks an
    // OFFSET, and "cmos.bin 0x40" lacks a BYTE.
    if (WriteWords.size() < First + 1) {
      throw UsageError("write: OFFSET is required");
    }
    if (WriteWords.size() < First + 2) {
      throw UsageError("write: BYTE is required");
    }
    if (!Live && Write.Derive) {
      throw UsageError("--derive is for write --live: a write to an image file goes through the PPI, which derives "
                       "those bytes itself");
    }
    if (Live && Write.AllowReset) {
      throw UsageError("--allow-reset is for image files: write --live boots nothing and resets nothing");
    }
    Write.Image = Live ? "" : WriteWords[0];
    Write.Offset = static_cast<uint32_t>(ParseNumber(WriteWords[First], 0xFFFFFFFF, "offset"));
    // All the words are converted before anything runs, so one bad byte at the end of the list
    // stops the command with nothing written.
    for (size_t I = First + 1; I < WriteWords.size(); ++I) {
      Write.Bytes.push_back(static_cast<uint8_t>(ParseNumber(WriteWords[I], 0xFF, "byte")));
    }
    return Live ? RunWriteLive(Write) : RunWrite(Write);
  }
  if (ResetCmd->parsed()) {
    return RunReset(Reset);
  }
  if (CaptureCmd->parsed()) {
    return RunCapture(Capture);
  }
  // The parser insists on a subcommand and each one has its branch above, so this return mainly
  // gives the function a value on every path.
  return kExitUsage;
}

}  // namespace cmosctl
