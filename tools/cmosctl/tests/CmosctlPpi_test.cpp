// cmosctl read, write and reset: the PPI's answers and refusals, what is
// stored back and in which form, the --allow-reset rule, and the usage errors
// of every image subcommand.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "CliHarness.h"

using nlohmann::json;

namespace {

// Runs cmosctl subcommands on image files and checks four things together: exit status, JSON
// report, text output and the bytes left on disk. The fixture writes an intact image and a copy
// with one byte altered before each test, so a test may overwrite either. Inside a test the
// commands run in order on the same files, so a later expectation includes what earlier writes
// stored. The in-memory images stay as they were and serve as the reference for what changed or
// was left alone.
json HexBytes(const std::vector<uint8_t> &Image, size_t First, size_t Count) {
  // Starting from an array keeps a Count of 0 as [] instead of null, and a single byte as a
  // one-element list. The range isn't checked, so First + Count must not exceed Image.size().
  json List = json::array();
  for (size_t I = First; I < First + Count; ++I) {
    List.push_back(HexByte(Image[I]));
  }
  return List;
}

class PpiCli : public DefaultImageCliTest {
 protected:
  void SetUp() override {
    // An override replaces the base version, so the base set-up runs only through this call.
    DefaultImageCliTest::SetUp();
    // 0x90 reads as 0x00 once the boot has reset the image, so the 0x01 put here tells a reset
    // image from the file as written.
    Damaged = WithByte(Default, 0x90, 0x01);
    WriteFile("board.bin", Default);
    WriteFile("damaged.bin", Damaged);
  }
  std::vector<uint8_t> Damaged;
};

TEST_F(PpiCli, ReadDeliversWhatThePpiReturns) {
  const json Whole = Json({"read", "board.bin", "0", "256", "--json"}, 0);
  EXPECT_EQ(Whole["status"], "EFI_SUCCESS");
  EXPECT_EQ(Whole["bytes"], HexBytes(Default, 0, 256));

  // 0x30 counts only with its complement at 0x31; 0x31 reads as stored.
  WriteFile("pair.bin", WithByte(Default, 0x31, 0x00));
  // 0x00 is the complement of 0xFF alone, so this needs a Default whose byte at 0x30 is something
  // else. That byte is still in the file, yet it must read as 0x00.
  EXPECT_EQ(Json({"read", "pair.bin", "0x30", "2", "--json"}, 1)["bytes"], json({"0x00", "0x00"}));
  // The offset just below the pair keeps its stored value, so a broken pair doesn't blank its
  // neighbour. Without a count, one byte is read.
  EXPECT_EQ(Json({"read", "pair.bin", "0x2F", "--json"}, 1)["bytes"], HexBytes(Default, 0x2F, 1));

  // After the boot reset a damaged image, reads see the reset image.
  const json Reset = Json({"read", "damaged.bin", "0x90", "--json"}, 1);
  EXPECT_EQ(Reset["boot"]["verdict"], "full_checksum_reset");
  EXPECT_EQ(Reset["bytes"], json({"0x00"}));

  const CliResult Text = Run({"read", "board.bin", "0x30", "2"});
  EXPECT_EQ(Text.Exit, 0);
  // HexByte gives the form "0x5A", while the text dump prints bare digits, so substr(2) drops the
  // prefix.
  EXPECT_TRUE(Contains(Text.Out, "PPI Read of 2 bytes at 0x30: EFI_SUCCESS\n0x30: " + HexByte(Default[0x30]).substr(2) +
                                     " " + HexByte(Default[0x31]).substr(2) + "\n"))
      << Text.Out;
}

TEST_F(PpiCli, RangesThePpiRefusesAreReportedByStatusName) {
  // Each case sits on an edge: 1 + 256 ends one past the last offset, 256 is the first offset
  // outside, and 0xFF with two bytes runs to 0x100. 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a
  // check on the sum alone would accept it. 0x0D is one below the lowest offset a write accepts.
  const struct {
    std::vector<std::string> Args;
  } kCases[] = {
      {{"read", "board.bin", "1", "256"}},   {{"read", "board.bin", "256"}},
      {{"read", "board.bin", "0x10", "0"}},  {{"read", "board.bin", "0xFFFFFFFF", "2"}},
      {{"write", "board.bin", "0x0D", "1"}}, {{"write", "board.bin", "0xFF", "1", "2"}},
  };
  for (const auto &Case : kCases) {
    std::vector<std::string> Args = Case.Args;
    Args.push_back("--json");
    const json J = Json(Args, 2);
    EXPECT_EQ(J["status"], "EFI_INVALID_PARAMETER") << Args[2];
    const CliResult R = Run(Case.Args);
    EXPECT_TRUE(Contains(R.Err, "the PPI refused")) << R.Err;
    EXPECT_TRUE(Contains(R.Err, "EFI_INVALID_PARAMETER")) << R.Err;
  }
  // Must come before the accepted writes below, which do change the file.
  EXPECT_EQ(ReadFile("board.bin"), Default);
  // The edges the PPI accepts.
  EXPECT_EQ(Json({"write", "board.bin", "0xFF", "7", "--json"}, 0)["status"], "EFI_SUCCESS");
  // Works on the file the previous write left, so exit status 0 also shows that the first write
  // stored an image the boot accepts.
  EXPECT_EQ(Json({"write", "board.bin", "0x0E", "1", "--json"}, 0)["status"], "EFI_SUCCESS");
}

TEST_F(PpiCli, WriteStoresCmosBackWithChecksumsAndThePair) {
  const json J = Json({"write", "board.bin", "0x30", "0x5A", "0x00", "--json"}, 0);
  EXPECT_TRUE(J["stored"]);
  const std::vector<uint8_t> After = ReadFile("board.bin");
  EXPECT_EQ(After[0x30], 0x5A);
  EXPECT_EQ(After[0x31], 0xA5);  // derived from 0x30; the byte given for 0x31 is ignored
  EXPECT_EQ(Json({"verify", "board.bin", "--json"}, 0)["verdict"], "healthy");
  // The report lists exactly the bytes that differ from the file as it was.
  std::vector<std::string> Changed;
  for (const json &C : J["changed"]) {
    Changed.push_back(C["offset"]);
  }
  std::vector<std::string> Expected;
  for (size_t I = 0; I < 256; ++I) {
    if (After[I] != Default[I]) {
      Expected.push_back(HexByte(static_cast<uint8_t>(I)));
    }
  }
  // Vectors compare in order, so the report must list offsets ascending and without repeats.
  EXPECT_EQ(Changed, Expected);
  // 0x3E wasn't given to the command; finding it shows that bytes the write updates by itself are
  // reported too.
  EXPECT_NE(std::find(Changed.begin(), Changed.end(), "0x3E"), Changed.end());

  // A variable file is written back as one, attributes first.
  std::vector<uint8_t> Variable(260, 0);
  Variable[0] = 0x07;
  // Four attribute bytes come first, so CMOS offset N is at file index 4 + N: 0x40 lands at 0x44.
  std::copy(Default.begin(), Default.end(), Variable.begin() + 4);
  WriteFile("RtcData0000", Variable);
  Json({"write", "RtcData0000", "0x40", "0x11", "--json"}, 0);
  const std::vector<uint8_t> Written = ReadFile("RtcData0000");
  // Stops the test on a wrong size, since the indexing below would otherwise run past the end.
  ASSERT_EQ(Written.size(), 260u);
  EXPECT_EQ(Written[0], 0x07);
  EXPECT_EQ(Written[4 + 0x40], 0x11);
  EXPECT_EQ(Json({"verify", "RtcData0000", "--json"}, 0)["verdict"], "healthy");
}

TEST_F(PpiCli, AnImageTheBootResetIsStoredOnlyWithAllowReset) {
  for (const std::vector<std::string> &Args :
       {std::vector<std::string>{"write", "damaged.bin", "0x40", "1"}, std::vector<std::string>{"reset", "damaged.bin"}}) {
    const CliResult R = Run(Args);
    EXPECT_EQ(R.Exit, 1) << Args[0];
    EXPECT_TRUE(Contains(R.Err, "the boot reset this image (full checksum wrong), so damaged.bin was left as it was"))
        << R.Err;
    // The second command needs this as well: it expects the same damaged file the first one was
    // given.
    EXPECT_EQ(ReadFile("damaged.bin"), Damaged);
  }
  std::vector<std::string> Allowed{"write", "damaged.bin", "0x40", "1", "--allow-reset", "--json"};
  // The status stays 1 although the image is stored, because it reports the boot that came before
  // the write. The verify below sees the stored result and gives 0.
  const json J = Json(Allowed, 1);
  EXPECT_TRUE(J["stored"]);
  EXPECT_EQ(J["boot"]["verdict"], "full_checksum_reset");
  EXPECT_EQ(ReadFile("damaged.bin")[0x40], 0x01);
  // The whole reset image is stored, not just the byte at 0x40 patched into the damaged file.
  EXPECT_EQ(ReadFile("damaged.bin")[0x90], 0x00);
  EXPECT_EQ(Json({"verify", "damaged.bin", "--json"}, 0)["verdict"], "healthy");
}

TEST_F(PpiCli, ResetKeepsWhatTheResetKeepsAndStoresIt) {
  const json J = Json({"reset", "board.bin", "--json"}, 0);
  EXPECT_EQ(J["status"], "EFI_SUCCESS");
  const std::vector<uint8_t> After = ReadFile("board.bin");
  const json Kept = Json({"show", "board.bin", "--json"}, 0)["regions"]["kept_by_reset"];
  EXPECT_EQ(Kept, "0x0E..0x30, 0x32..0x3D, 0x57, 0x78..0x7F");
  // 0x31 is outside the kept ranges but still comes out unchanged, as it is derived from 0x30,
  // which is kept. A failure prints the offset in decimal, so 0x57 shows as 87.
  for (size_t I : {0x0Eu, 0x10u, 0x30u, 0x31u, 0x57u, 0x78u, 0x7Cu}) {
    EXPECT_EQ(After[I], Default[I]) << I;
  }
  for (size_t I : {0x40u, 0x41u, 0x60u, 0x80u, 0x81u, 0xA0u, 0xFEu}) {
    EXPECT_EQ(After[I], 0) << I;
  }
  EXPECT_EQ(Json({"verify", "board.bin", "--json"}, 0)["verdict"], "healthy");
  // A second reset finds nothing to change.
  EXPECT_EQ(Json({"reset", "board.bin", "--json"}, 0)["changed"], json::array());
}

TEST_F(PpiCli, UsageAndInputErrorsExitTwoAndLeaveFilesAlone) {
  WriteFile("short.bin", std::vector<uint8_t>(255, 0));
  const struct {
    std::vector<std::string> Args;
    const char *Message;
  } kCases[] = {
      {{"verify", "short.bin"}, "short.bin holds 255 bytes"},
      {{"fix", "short.bin"}, "short.bin holds 255 bytes"},
      {{"show", "board.bin", "--diff", "missing.bin"}, "cannot read missing.bin"},
      {{"read", "missing.bin", "0"}, "cannot read missing.bin"},
      {{"write", "short.bin", "0x40", "1"}, "short.bin holds 255 bytes"},
      {{"reset", "missing.bin"}, "cannot read missing.bin"},
      {{"fix", "board.bin", "-o", "nodir/out.bin"}, "directory nodir is missing"},
      {{"read", "board.bin", "0x1G"}, "bad offset '0x1G'"},
      {{"read", "board.bin", "0", "many"}, "bad count 'many'"},
      {{"write", "board.bin", "0x40", "0x100"}, "bad byte '0x100': at most 0xFF"},
      {{"write", "board.bin", "0x40", "x1"}, "bad byte 'x1'"},
      {{"write", "board.bin", "0x40"}, "BYTE is required"},
      {{"read", "board.bin"}, "OFFSET is required"},
      {{"verify"}, "IMAGE is required"},
      {{"verify", "board.bin", "--colour"}, "--colour"},
      {{"frobnicate"}, "frobnicate"},
      {{"help", "frobnicate"}, "help: no command 'frobnicate'"},
      // Meant for the board, without --live: the number is no image file.
      {{"write", "0x40", "1"}, "write: 0x40 is no image file: give IMAGE OFFSET BYTE... for an image file, or --live"},
  };
  // Taken after short.bin is written, so that file isn't mistaken for one a failing command left
  // behind.
  const std::vector<std::string> Files = Listing();
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Message);
    const CliResult R = Run(Case.Args);
    EXPECT_EQ(R.Exit, 2);
    // rfind with position 0 matches only at the start, so the message must begin with the program
    // name.
    EXPECT_EQ(R.Err.rfind("cmosctl: ", 0), 0u) << R.Err;
    EXPECT_TRUE(Contains(R.Err, Case.Message)) << R.Err;
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(Listing(), Files);
    // With --json the same run prints one object on standard output: the error and the status.
    std::vector<std::string> WithJson = Case.Args;
    WithJson.push_back("--json");
    const json J = Json(WithJson, 2);
    // is_object() is tested first because value() throws on anything but an object. The size of 2
    // rules out extra keys beside the error and the exit status.
    EXPECT_TRUE(J.is_object() && J.size() == 2 && Contains(J.value("error", ""), Case.Message)) << J.dump();
    EXPECT_EQ(J["exit"], 2);
  }
  EXPECT_EQ(ReadFile("board.bin"), Default);
  EXPECT_EQ(ReadFile("damaged.bin"), Damaged);

  // A range the PPI refuses: the command's object, with the error and the status.
  const json Refused = Json({"read", "board.bin", "0xFF", "2", "--json"}, 2);
  // Unlike the usage errors above, this object also carries a status, because the request reached
  // the PPI.
  EXPECT_EQ(Refused["status"], "EFI_INVALID_PARAMETER");
  EXPECT_EQ(Refused["exit"], 2);
  EXPECT_TRUE(Refused["error"].is_string());
}

TEST_F(PpiCli, HelpAndVersionNameTheExitStatuses) {
  const CliResult Help = Run({"help"});
  EXPECT_EQ(Help.Exit, 0);
  // The leading and inner spaces are part of the match, so a change to the help's column layout
  // fails here too.
  for (const char *Line : {"  1  the next boot resets CMOS", "  4  the next boot repairs CMOS silently",
                           "  3  nothing to show", "PEIM (the firmware module", "PPI (the interface"}) {
    EXPECT_TRUE(Contains(Help.Out, Line)) << Line << "\n" << Help.Out;
  }
  const CliResult Write = Run({"help", "write"});
  EXPECT_EQ(Write.Exit, 0);
  EXPECT_TRUE(Contains(Write.Out, "--allow-reset               Image files only")) << Write.Out;
  EXPECT_EQ(Run({"write", "--help"}).Out, Write.Out);
  const CliResult Version = Run({"--version"});
  EXPECT_EQ(Version.Exit, 0);
  EXPECT_EQ(Version.Out.rfind("cmosctl ", 0), 0u) << Version.Out;
}

}  // namespace

namespace {

// Every command that stores an image in place: through a symbolic link it
// replaces the file the link names and leaves the link a link; a file made
// read-only (no write bit) is refused, for root too, whom access(W_OK) would let through.
TEST_F(PpiCli, StoringInPlaceWritesThroughALinkAndRefusesAReadOnlyFile) {
  const std::vector<uint8_t> Stale = WithByte(Default, 0x40, 0x55);  // full checksum wrong: fix has work
  const std::vector<std::vector<std::string>> kCommands = {
      {"fix", "IMG"}, {"write", "IMG", "0x40", "0x09"}, {"reset", "IMG"}};
  for (const auto &Command : kCommands) {
    SCOPED_TRACE(Command[0]);
    // The image is always argument 1, where "IMG" holds its place; a command added to the list
    // must keep that position.
    auto With = [&](const std::string &Image) {
      std::vector<std::string> Args = Command;
      Args[1] = Image;
      return Args;
    };
    // fix needs a wrong checksum to have something to store. write and reset need the intact
    // image, since without --allow-reset they refuse one the boot resets.
    WriteFile("real.bin", Command[0] == "fix" ? Stale : Default);
    const std::vector<uint8_t> Before = ReadFile("real.bin");
    ASSERT_EQ(Shell("rm -f link.bin && ln -s real.bin link.bin").Exit, 0);
    const CliResult Linked = Run(With("link.bin"));
    EXPECT_EQ(Linked.Exit, 0) << Linked.Err;
    // A store that replaced the link itself would leave a regular file here and fail test -L;
    // readlink checks that the target is unchanged.
    EXPECT_EQ(Shell("test -L link.bin && test \"$(readlink link.bin)\" = real.bin").Exit, 0);
    // Without this, a command that stored nothing would pass the link check.
    EXPECT_NE(ReadFile("real.bin"), Before);

    WriteFile("ro.bin", Command[0] == "fix" ? Stale : Default);
    ASSERT_EQ(Shell("chmod 0444 ro.bin").Exit, 0);
    const std::vector<uint8_t> ReadOnly = ReadFile("ro.bin");
    const CliResult Refused = Run(With("ro.bin"));
    EXPECT_EQ(Refused.Exit, 2);
    EXPECT_TRUE(Contains(Refused.Err, "cmosctl: cannot write ro.bin: the file is read-only (mode 0444)")) << Refused.Err;
    EXPECT_EQ(ReadFile("ro.bin"), ReadOnly);
    // The next round writes ro.bin afresh, which a leftover read-only file could block. Restoring
    // the write bit first keeps rm from asking for confirmation on a terminal.
    ASSERT_EQ(Shell("chmod 0644 ro.bin && rm ro.bin").Exit, 0);
  }
}

}  // namespace
