// cmosctl's live mode on a regular file standing in for the rtc-cmos nvmem
// device (242 bytes, file offset k = CMOS offset 0x0E + k): the live write and
// fix store what the image commands store, only changed bytes are written,
// every refusal leaves the device as it was, and --saved finds the variable.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CliHarness.h"

using nlohmann::json;

namespace {

constexpr size_t kFirst = 0x0E;

std::vector<uint8_t> DeviceOf(const std::vector<uint8_t> &Image) {
  return std::vector<uint8_t>(Image.begin() + kFirst, Image.end());
}

// As efivarfs shows a variable: attributes 6 (boot-service and runtime access), little-endian, then the data.
std::vector<uint8_t> VariableFile(const std::vector<uint8_t> &Data) {
  std::vector<uint8_t> File(4 + Data.size(), 0);
  File[0] = 6;
  std::copy(Data.begin(), Data.end(), File.begin() + 4);
  return File;
}

class LiveCli : public DefaultImageCliTest {
 protected:
  // A board holding Image, as its nvmem device shows it.
  void Board(const std::vector<uint8_t> &Image) const { WriteFile("nvmem", DeviceOf(Image)); }
  std::vector<std::string> Live(std::vector<std::string> Args) const {
    Args.insert(Args.begin() + 1, {"--live", "--device", "nvmem"});
    return Args;
  }
};

TEST_F(LiveCli, WriteStoresWhatThePpiWriteStoresWithOnlyChangedBytesWrittenChecksumFieldsLast) {
  const struct {
    const char *Name;
    std::vector<uint8_t> Image;
    std::vector<std::string> Write;  // OFFSET BYTE...
    std::vector<std::string> Ignored;  // with --derive: the derived offsets whose given values are ignored
  } kCases[] = {
      {"healthy", Default, {"0x60", "0x1E"}, {}},
      {"across the low field, with --derive", Default, {"0x3C", "1", "2", "3", "4", "5", "6"}, {"0x3E", "0x3F"}},
      {"the paired byte", Default, {"0x30", "0x5A"}, {}},
      {"broken pair, 0x30 stored as read", WithByte(Default, 0x31, 0x00), {"0x40", "0x01"}, {}},
      {"stale low checksum", WithByte(Default, 0x20, 0x77), {"0xA0", "0x04"}, {}},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Name);
    // The image write boots the module and calls its PPI; the board is written without a boot.
    WriteFile("image.bin", Case.Image);
    std::vector<std::string> ImageWrite = {"write", "image.bin"};
    ImageWrite.insert(ImageWrite.end(), Case.Write.begin(), Case.Write.end());
    const CliResult ImageRun = Run(ImageWrite);
    ASSERT_LE(ImageRun.Exit, 1) << ImageRun.Err;
    const std::vector<uint8_t> Want = ReadFile("image.bin");

    Board(Case.Image);
    std::vector<std::string> LiveWrite = Live({"write", "--json"});
    if (!Case.Ignored.empty()) {
      LiveWrite.push_back("--derive");
    }
    LiveWrite.insert(LiveWrite.end(), Case.Write.begin(), Case.Write.end());
    const json J = Json(LiveWrite, 0);
    EXPECT_EQ(ReadFile("nvmem"), DeviceOf(Want));
    EXPECT_EQ(J["board_now"], "healthy");
    EXPECT_EQ(J["ignored"], json(Case.Ignored));

    // Written: exactly the offsets that differ, data in ascending order, then the fields.
    std::vector<std::string> Data, Fields;
    for (size_t Offset = kFirst; Offset < 256; ++Offset) {
      if (Case.Image[Offset] != Want[Offset]) {
        const bool Field = Offset == 0x3E || Offset == 0x3F || Offset == 0x58 || Offset == 0x59;
        (Field ? Fields : Data).push_back(HexByte(static_cast<uint8_t>(Offset)));
      }
    }
    Data.insert(Data.end(), Fields.begin(), Fields.end());
    std::vector<std::string> Written;
    for (const json &C : J["changed"]) {
      Written.push_back(C["offset"]);
    }
    EXPECT_EQ(Written, Data);
  }
}

TEST_F(LiveCli, FixStoresTheChecksumsOverWhatTheBoardHoldsAndTheNextBootFindsItHealthy) {
  const std::vector<uint8_t> Damaged = WithByte(Default, 0x90, 0x01);
  Board(Damaged);
  const CliResult Verify = Run(Live({"verify"}));
  EXPECT_EQ(Verify.Exit, 1);
  EXPECT_TRUE(Contains(Verify.Out, "verdict: full checksum wrong")) << Verify.Out;

  WriteFile("damaged.bin", Damaged);
  ASSERT_EQ(Run({"fix", "damaged.bin", "-o", "fixed.bin"}).Exit, 0);
  const json Fix = Json(Live({"fix", "--json"}), 0);
  EXPECT_EQ(Fix["changed_offsets"], json({"0x58", "0x59"}));
  EXPECT_EQ(ReadFile("nvmem"), DeviceOf(ReadFile("fixed.bin")));

  // What the next boot does with the board as it is now.
  std::vector<uint8_t> Next(kFirst, 0);
  const std::vector<uint8_t> Device = ReadFile("nvmem");
  Next.insert(Next.end(), Device.begin(), Device.end());
  WriteFile("next.bin", Next);
  EXPECT_EQ(Json({"boot", "next.bin", "--json"}, 0)["verdict"], "healthy");

  // A second fix has nothing to write and writes nothing.
  const CliResult Again = Run(Live({"fix"}));
  EXPECT_EQ(Again.Exit, 0);
  EXPECT_TRUE(Contains(Again.Out, "nothing written: the board already holds these bytes")) << Again.Out;
  EXPECT_EQ(ReadFile("nvmem"), Device);
}

// 0x30 reads as 0 while 0x31 does not hold its complement; a fix stores the
// checksums over that and writes neither byte of the pair.
TEST_F(LiveCli, FixOverABrokenPairLeavesBothBytesOfThePairAsFound) {
  const std::vector<uint8_t> Broken = WithByte(WithByte(Default, 0x31, 0x00), 0x90, 0x01);
  Board(Broken);
  const json Fix = Json(Live({"fix", "--json"}), 0);
  EXPECT_EQ(Fix["changed_offsets"], json({"0x3E", "0x3F", "0x58", "0x59"}));
  const std::vector<uint8_t> After = ReadFile("nvmem");
  EXPECT_EQ(After[0x30 - kFirst], Broken[0x30]);
  EXPECT_EQ(After[0x31 - kFirst], 0x00);
  EXPECT_EQ(Json(Live({"verify", "--json"}), 0)["verdict"], "healthy");
}

TEST_F(LiveCli, DumpShowAndVerifyReadTheBoardWithTheRtcRegistersAsZero) {
  Board(Default);
  std::vector<uint8_t> Want = Default;
  std::fill(Want.begin(), Want.begin() + kFirst, 0);

  const CliResult Dump = Run(Live({"dump", "-o", "now.bin"}));
  EXPECT_EQ(Dump.Exit, 0) << Dump.Err;
  EXPECT_EQ(ReadFile("now.bin"), Want);
  const json Show = Json(Live({"show", "--json", "--diff", "now.bin"}), 0);
  EXPECT_EQ(Show["diff"]["differences"], json::array());
  EXPECT_EQ(Show["verdict"], "healthy");
  EXPECT_FALSE(Show["upper_bank_reads_ff"]);

  // A board without an upper bank reads 0xFF there: the tool says so.
  std::vector<uint8_t> Qemu = Default;
  std::fill(Qemu.begin() + 0x80, Qemu.end(), 0xFF);
  Board(Qemu);
  const CliResult Verify = Run(Live({"verify"}));
  EXPECT_EQ(Verify.Exit, 1);
  EXPECT_TRUE(Contains(Verify.Out, "note: 0x80..0xFF all read 0xFF: the board may have no upper bank")) << Verify.Out;
}

TEST_F(LiveCli, RefusalsExitTwoWithAClearMessageAndWriteNothing) {
  Board(Default);
  const std::vector<uint8_t> Device = ReadFile("nvmem");
  WriteFile("board.bin", Default);
  WriteFile("short", std::vector<uint8_t>(241, 0));
  ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
  WriteFile("variable.bin", VariableFile(Default));
  const struct {
    std::vector<std::string> Args;
    const char *Message;
  } kCases[] = {
      {{"write", "--live", "--device", "missing", "0x40", "1"}, "no CMOS device at missing: No such file or directory"},
      {{"verify", "--live", "--device", "missing"}, "no CMOS device at missing"},
      {{"fix", "--live", "--device", "."}, ". is a directory, not a CMOS device"},
      {{"verify", "--live", "--device", "fifo"}, "fifo is a pipe or socket, not a CMOS device"},
      {{"fix", "--live", "--device", "short"}, "short holds 241 bytes, not the 242 of an nvmem device of CMOS 0x0E..0xFF"},
      {{"write", "--live", "--device", "short", "0x40", "1"}, "short holds 241 bytes"},
      {{"write", "--live", "--device", "board.bin", "0x40", "1"}, "board.bin holds 256 bytes, not the 242"},
      {{"fix", "--live", "--device", "variable.bin"}, "variable.bin holds 260 bytes"},
      {{"write", "--live", "--device", "/dev/nvram", "0x40", "1"}, "/dev/nvram is refused"},
      {{"verify", "--live", "--device", "/dev/null"}, "/dev/null is a character device (1:3), neither"},
      // The port path reads by writing the index: on the nvmem file that would write it.
      {{"verify", "--live", "--port-io", "--device", "nvmem"}, "--port-io reaches CMOS only through the port device /dev/port (character device 1:4); nvmem is a regular file"},
      {{"dump", "--live", "--port-io", "--device", "nvmem"}, "--port-io reaches CMOS only through the port device"},
      {{"write", "--live", "--port-io", "--device", "nvmem", "0x40", "1"}, "--port-io reaches CMOS only through the port device"},
      {{"write", "--live", "--device", "nvmem", "--force", "0x40", "1"}, "--force is for --port-io"},
      {{"write", "--live", "--device", "nvmem", "0x0D", "1"}, "the range write refuses 1 byte at 0x0D"},
      // Input is checked before any device is opened.
      {{"write", "--live", "--device", "missing", "0x0D", "1"}, "the range write refuses 1 byte at 0x0D"},
      {{"write", "--live", "--device", "missing", "0x31", "1"}, "write --live refuses 0x31: derived bytes (0x31 is the complement of 0x30"},
      // Derived bytes: written as given they would be recomputed at once, so the tool says so instead.
      {{"write", "--live", "--device", "nvmem", "0x58", "0x12"}, "write --live refuses 0x58: derived bytes (0x58 is in the full checksum field"},
      {{"write", "--live", "--device", "nvmem", "0x3F", "0x12"}, "write --live refuses 0x3F: derived bytes (0x3F is in the low checksum field"},
      {{"write", "--live", "--device", "nvmem", "0x3C", "1", "2", "3", "4"}, "write --live refuses 4 bytes at 0x3C, which cover 0x3E..0x3F: derived bytes"},
      {{"write", "--live", "--device", "nvmem", "0x2F", "1", "2", "3"}, "refuses 3 bytes at 0x2F, which cover 0x31"},
      {{"write", "--live", "--device", "nvmem", "0x57", "1", "2", "3"}, "which cover 0x58..0x59"},
      {{"write", "board.bin", "0x40", "1", "--derive"}, "--derive is for write --live"},
      {{"write", "--live", "--device", "nvmem", "0xFF", "1", "2"}, "the range write refuses 2 bytes at 0xFF"},
      {{"write", "--live", "--device", "nvmem", "0x40"}, "BYTE is required"},
      {{"write", "--live", "--device", "nvmem", "0x40", "1", "--allow-reset"}, "--allow-reset is for image files"},
      {{"fix", "--live", "--device", "nvmem", "-o", "out.bin"}, "fix --live repairs the board itself and takes no -o"},
      {{"verify", "--live", "--device", "nvmem", "board.bin"}, "name one of IMAGE, --live, --saved"},
      // Nothing names the board without --live.
      {{"fix", "--device", "nvmem"}, "--device names the board's CMOS device: give it with --live"},
      {{"write", "--port-io", "board.bin", "0x40", "1"}, "--port-io names the board's CMOS device"},
      {{"write", "nvmem", "0x40", "1"}, "nvmem holds 242 bytes"},
      {{"fix", "nvmem"}, "nvmem holds 242 bytes"},
  };
  const std::vector<std::string> Files = Listing();
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Message);
    const CliResult R = Run(Case.Args);
    EXPECT_EQ(R.Exit, 2);
    EXPECT_TRUE(Contains(R.Err, Case.Message)) << R.Err;
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(Listing(), Files);
    EXPECT_EQ(ReadFile("nvmem"), Device);
    EXPECT_EQ(ReadFile("board.bin"), Default);
  }
}

// Without the nvmem device the message gives the cause, then the remedy, and
// warns off the ports while the driver is bound.
TEST_F(LiveCli, NoNvmemDeviceNamesTheDriverAsTheCauseAndRemedy) {
  if (access("/sys/bus/nvmem/devices/cmos_nvram0/nvmem", F_OK) == 0) {
    GTEST_SKIP() << "this machine has the rtc-cmos nvmem device";
  }
  const CliResult R = Run({"verify", "--live", "--json"});
  EXPECT_EQ(R.Exit, 2);
  EXPECT_TRUE(Contains(R.Err, "cmosctl: no CMOS device at /sys/bus/nvmem/devices/cmos_nvram0/nvmem: No such file or "
                              "directory. The kernel shows CMOS there while its rtc-cmos driver is loaded and bound "
                              "to the RTC (modprobe rtc-cmos")) << R.Err;
  EXPECT_TRUE(Contains(R.Err, "the ports (--port-io) are for a board where that driver is not bound")) << R.Err;
  EXPECT_EQ(json::parse(R.Out)["exit"], 2);
}

// One run at a time: every live run holds a lock on the device for its whole
// run, shared to read, exclusive to write. A lock held here by flock(1)
// stands in for another run.
TEST_F(LiveCli, ARunWaitsForAnotherRunsLockAndRefusesWhenItIsNotFreedInTime) {
  if (Shell("command -v flock").Exit != 0) {
    GTEST_SKIP() << "flock(1) is not installed";
  }
  static const char kHolder[] = "'touch held; while [ -e held ]; do sleep 0.01; done'";
  static const char kUntilHeld[] = "while [ ! -e held ]; do sleep 0.01; done; ";
  Board(Default);
  const std::vector<uint8_t> Device = ReadFile("nvmem");
  const struct {
    const char *Held;  // flock(1)'s mode
    const char *Command;
    int Exit;
  } kCases[] = {
      {"-x", "write --live --device nvmem --wait 0.3 0x40 1", 2},
      {"-x", "fix --live --device nvmem --wait 0", 2},
      {"-x", "verify --live --device nvmem --wait 0", 2},
      {"-s", "write --live --device nvmem --wait 0.3 0x40 1", 2},
      {"-s", "verify --live --device nvmem --wait 0", 0},
      {"-s", "dump --live --device nvmem --wait 0", 0},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(std::string(Case.Held) + " " + Case.Command);
    // The holder says when it holds the lock, then keeps it until told to let go.
    const CliResult R = Shell(std::string("flock ") + Case.Held + " nvmem sh -c " + kHolder + " & " + kUntilHeld +
                              "\"$CMOSCTL\" " + Case.Command + "; status=$?; rm held; wait; exit $status");
    EXPECT_EQ(R.Exit, Case.Exit) << R.Out << R.Err;
    if (Case.Exit == 2) {
      EXPECT_TRUE(Contains(R.Err, "cmosctl: another run holds the lock on nvmem (pid ")) << R.Err;
      EXPECT_TRUE(Contains(R.Err, "(flock " + std::string(Case.Held) + " nvmem sh -c touch held;")) << R.Err;
      EXPECT_TRUE(Contains(R.Err, "nothing read or written")) << R.Err;
      EXPECT_EQ(R.Out, "");
    }
    EXPECT_EQ(ReadFile("nvmem"), Device);
  }

  // A lock freed within the wait: the run goes ahead once it is.
  const CliResult Waited = Shell(std::string("flock -x nvmem sh -c ") + kHolder + " & " + kUntilHeld +
                                 "(sleep 0.3; rm held) & \"$CMOSCTL\" write --live --device nvmem --wait 10 0x40 1");
  EXPECT_EQ(Waited.Exit, 0) << Waited.Err;
  EXPECT_EQ(ReadFile("nvmem")[0x40 - kFirst], 1);
}

// Two writers started together, offsets side by side: each run reads the
// board, computes both checksums and writes, so runs that interleaved would
// leave checksums that match neither. Whatever their order, the board must
// end as the two writes made one after the other through the PPI.
TEST_F(LiveCli, TwoWritersStartedTogetherLeaveTheBoardAsTheTwoWritesInTurn) {
  Board(Default);
  WriteFile("image.bin", Default);
  for (int Trial = 1; Trial <= 10; ++Trial) {
    SCOPED_TRACE(Trial);
    const std::string V = std::to_string(Trial);
    ASSERT_EQ(Run({"write", "image.bin", "0x60", V}).Exit, 0);
    ASSERT_EQ(Run({"write", "image.bin", "0x61", V}).Exit, 0);
    const CliResult R = Shell("\"$CMOSCTL\" write --live --device nvmem 0x60 " + V + " >a & \"$CMOSCTL\" write --live "
                              "--device nvmem 0x61 " + V + " >b & wait %1; s1=$?; wait %2; s2=$?; rm a b; exit $((s1 + s2))");
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_EQ(ReadFile("nvmem"), DeviceOf(ReadFile("image.bin")));
  }
}

// Root passes every permission check, so the tool runs as nobody here, as an
// operator who is not root would.
TEST_F(LiveCli, WithoutPermissionTheDeviceIsNeitherReadNorWritten) {
  if (Shell("setpriv --reuid=65534 --regid=65534 --clear-groups true").Exit != 0) {
    GTEST_SKIP() << "setpriv cannot run a command as nobody here";
  }
  ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
  Board(Default);
  const std::vector<uint8_t> Device = ReadFile("nvmem");
  const struct {
    mode_t Mode;
    const char *Command;
    const char *Message;
  } kCases[] = {
      {0600, "verify --live --device nvmem", "no permission to read nvmem: Permission denied"},
      {0644, "write --live --device nvmem 0x40 1", "no permission to write nvmem: Permission denied"},
      {0644, "fix --live --device nvmem", "no permission to write nvmem"},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Command);
    ASSERT_EQ(chmod(PathOf("nvmem").c_str(), Case.Mode), 0);
    const CliResult R =
        Shell(std::string("setpriv --reuid=65534 --regid=65534 --clear-groups \"$CMOSCTL\" ") + Case.Command);
    EXPECT_EQ(R.Exit, 2);
    EXPECT_TRUE(Contains(R.Err, Case.Message)) << R.Err;
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(ReadFile("nvmem"), Device);
  }
}

TEST_F(LiveCli, SavedFindsTheVariableByItsNameAndSaysPlainlyWhenThereIsNone) {
  // The variable as efivarfs shows it after a boot that reset a damaged image.
  WriteFile("damaged.bin", WithByte(Default, 0x90, 0x01));
  ASSERT_EQ(Run({"boot", "damaged.bin", "--saved", "saved-data.bin"}).Exit, 1);
  const std::vector<uint8_t> Variable = VariableFile(ReadFile("saved-data.bin"));
  const std::string Name = "RtcData0000-5b0a9c37-71e2-4f08-b6d4-2e93a7c1f560";
  WriteFile(Name, Variable);

  const json Verify = Json({"verify", "--saved", Name, "--json"}, 1);
  EXPECT_EQ(Verify["form"], "variable");
  EXPECT_EQ(Verify["verdict"], "full_checksum_reset");
  const CliResult Show = Run({"show", "--saved", Name});
  EXPECT_EQ(Show.Exit, 1);
  EXPECT_TRUE(Contains(Show.Out, "(variable file, attributes 0x00000006)")) << Show.Out;
  EXPECT_FALSE(Contains(Show.Out, "note:")) << Show.Out;

  // Without a path --saved looks where efivarfs shows the variable.
  const CliResult Help = Run({"show", "--help"});
  EXPECT_TRUE(Contains(Help.Out, "/sys/firmware/efi/efivars/" + Name)) << Help.Out;

  const CliResult Missing = Run({"verify", "--saved", "RtcData0000-none"});
  EXPECT_EQ(Missing.Exit, 3);
  EXPECT_TRUE(Contains(Missing.Err, "no saved image: RtcData0000-none does not exist")) << Missing.Err;
  EXPECT_EQ(Json({"show", "--saved", "RtcData0000-none", "--json"}, 3)["exit"], 3);
  // A path of the user's own in a missing directory: no efivarfs remedy, which would mislead.
  const CliResult NoDirectory = Run({"show", "--saved", "no/efivars/" + Name});
  EXPECT_EQ(NoDirectory.Exit, 2);
  EXPECT_TRUE(Contains(NoDirectory.Err, "directory no/efivars is missing")) << NoDirectory.Err;
  EXPECT_FALSE(Contains(NoDirectory.Err, "mount")) << NoDirectory.Err;
}

// The module saves the variable with attributes 6 (boot-service and runtime
// access); a file with others is read, and said to be unusual.
TEST_F(LiveCli, SavedVariableWithOtherAttributesIsReportedAsSuch) {
  const struct {
    uint32_t Attributes;
    const char *Named;
  } kCases[] = {
      {0x00000007, "attributes 0x00000007 (non-volatile, boot-service access, runtime access), not 0x00000006"},
      {0x00000000, "attributes 0x00000000 (none), not 0x00000006"},
      {0x80000006, "attributes 0x80000006 (boot-service access, runtime access, unknown bit 31), not 0x00000006"},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Named);
    std::vector<uint8_t> File = VariableFile(Default);
    for (int I = 0; I < 4; ++I) {
      File[I] = static_cast<uint8_t>(Case.Attributes >> (8 * I));
    }
    WriteFile("saved", File);
    for (const char *Command : {"verify", "show", "dump"}) {
      const CliResult R = Run({Command, "--saved", "saved"});
      EXPECT_EQ(R.Exit, 0) << Command << R.Err;
      EXPECT_TRUE(Contains(R.Out, std::string("note: ") + Case.Named)) << Command << R.Out;
    }
    const json J = Json({"verify", "--saved", "saved", "--json"}, 0);
    ASSERT_EQ(J["notes"].size(), 1u) << J.dump();
    EXPECT_TRUE(Contains(J["notes"][0], Case.Named)) << J.dump();
  }
}

// Where efivarfs is not mounted its directory may still be there, empty: a
// missing file there is no all-clear. (On a board with efivarfs mounted this
// case cannot be made here; the Linux-guest boot runs it.)
TEST_F(LiveCli, SavedWithoutPathNeedsAMountedEfivarfs) {
  const CliResult Probe = Shell("stat -f -c %t /sys/firmware/efi/efivars 2>/dev/null");
  if (Probe.Out == "de5e81e4\n") {
    GTEST_SKIP() << "efivarfs is mounted on this machine";
  }
  const CliResult R = Run({"verify", "--saved"});
  EXPECT_EQ(R.Exit, 2);
  EXPECT_TRUE(Contains(R.Err, "cmosctl: cannot look for the saved variable: /sys/firmware/efi/efivars")) << R.Err;
  EXPECT_TRUE(Contains(R.Err, "mount -t efivarfs none /sys/firmware/efi/efivars")) << R.Err;
}

}  // namespace
