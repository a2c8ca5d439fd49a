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
  } kCases[] = {
      {"healthy", Default, {"0x60", "0x1E"}},
      {"across the low field", Default, {"0x3C", "1", "2", "3", "4", "5", "6"}},
      {"the paired byte", Default, {"0x30", "0x5A"}},
      {"broken pair, 0x30 stored as read", WithByte(Default, 0x31, 0x00), {"0x40", "0x01"}},
      {"stale low checksum", WithByte(Default, 0x20, 0x77), {"0xA0", "0x04"}},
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
    LiveWrite.insert(LiveWrite.end(), Case.Write.begin(), Case.Write.end());
    const json J = Json(LiveWrite, 0);
    EXPECT_EQ(ReadFile("nvmem"), DeviceOf(Want));
    EXPECT_EQ(J["board_now"], "healthy");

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
      {{"fix", "--live", "--device", "short"}, "short read: short gave 241 of the 242 bytes of CMOS 0x0E..0xFF"},
      {{"write", "--live", "--device", "short", "0x40", "1"}, "short read"},
      {{"write", "--live", "--device", "board.bin", "0x40", "1"}, "board.bin holds more than 242 bytes"},
      {{"fix", "--live", "--device", "variable.bin"}, "variable.bin holds more than 242 bytes"},
      {{"write", "--live", "--device", "/dev/nvram", "0x40", "1"}, "/dev/nvram is refused"},
      {{"write", "--live", "--device", "nvmem", "0x0D", "1"}, "the range write refuses 1 byte at 0x0D"},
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
