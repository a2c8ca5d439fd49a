// cmosctl verify, fix and show: verdicts agree with what a boot of the same
// image does, fixed images boot clean, the map marks regions, and colour
// appears only on a terminal.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "CliHarness.h"

using nlohmann::json;

namespace {

using ImageCli = DefaultImageCliTest;

// Each case goes through four routes that must agree: verify on the image, boot on the image,
// show, and the live reads of a device file. They share one expected exit status, so a change to a
// verdict or status in one command alone fails here.
TEST_F(ImageCli, VerifyReachesTheVerdictTheBootReachesAndExitsWithItsStatusOnImagesAndTheBoard) {
  // The default image's low field is 0xD6 0x18; 0xD6 0x19 decodes alike (bit 0
  // of 0x3F lands on bit 7), so it escapes the repair and spoils the full checksum.
  ASSERT_EQ(Default[0x3E] & 0x80, 0x80);
  // Exit status: 0 healthy, 4 the next boot repairs the low checksum silently, 1 it resets CMOS.
  const struct {
    const char *Name;
    std::vector<uint8_t> Image;
    const char *Verdict;
    bool LowRight;
    bool FullRight;
    int Exit;
  } kCases[] = {
      {"healthy", Default, "healthy", true, true, 0},
      {"low range byte", WithByte(Default, 0x20, 0x77), "low_checksum_repaired", false, true, 4},
      {"the kernel's shutdown byte", WithByte(Default, 0x0F, 0x0A), "low_checksum_repaired", false, true, 4},
      {"full range byte", WithByte(Default, 0x90, 0x01), "full_checksum_reset", true, false, 1},
      {"both", WithByte(WithByte(Default, 0x20, 0x77), 0x90, 1), "full_checksum_reset", false, false, 1},
      {"low field alias", WithByte(Default, 0x3F, Default[0x3F] | 1), "full_checksum_reset", true, false, 1},
      {"broken pair", WithByte(Default, 0x31, 0x00), "low_checksum_repaired", false, true, 4},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Name);
    WriteFile("image.bin", Case.Image);
    // The device file starts at CMOS offset 0x0E, so the first 14 bytes are cut and 256 becomes
    // 242. The lowest byte a case changes, 0x0F, lands at file offset 1 and survives the cut.
    WriteFile("nvmem", std::vector<uint8_t>(Case.Image.begin() + 0x0E, Case.Image.end()));
    const json Verify = Json({"verify", "image.bin", "--json"}, Case.Exit);
    EXPECT_EQ(Verify["verdict"], Case.Verdict);
    // "right" compares decoded values, not raw bytes: the alias case stores 0x19 where 0x18 was
    // and the low checksum still counts as right.
    EXPECT_EQ(Verify["low_checksum"]["right"], Case.LowRight);
    EXPECT_EQ(Verify["full_checksum"]["right"], Case.FullRight);
    const json Boot = Json({"boot", "image.bin", "--json"}, Case.Exit);
    EXPECT_EQ(Boot["verdict"], Case.Verdict);
    // The repair does not depend on the final verdict. In the "both" case the boot still repairs
    // the low field to the value verify computed, although the full checksum then makes it reset
    // CMOS.
    if (!Case.LowRight) {
      EXPECT_EQ(Boot["low_checksum"]["repaired_to"], Verify["low_checksum"]["computed"]);
    }
    EXPECT_EQ(Boot["low_checksum"]["found"], Verify["low_checksum"]["stored"]);
    // This runs after boot on the same file and still expects the damaged status, so it also holds
    // boot to leaving image.bin unrepaired.
    EXPECT_EQ(Run({"show", "image.bin"}).Exit, Case.Exit);
    EXPECT_EQ(Json({"verify", "--live", "--device", "nvmem", "--json"}, Case.Exit)["verdict"], Case.Verdict);
    EXPECT_EQ(Run({"show", "--live", "--device", "nvmem"}).Exit, Case.Exit);
  }

  WriteFile("image.bin", WithByte(Default, 0x90, 0x01));
  const CliResult Text = Run({"verify", "image.bin"});
  EXPECT_TRUE(Contains(Text.Out, "verdict: full checksum wrong: the boot would save this image to \"RtcData0000\" and reset CMOS"))
      << Text.Out;
}

TEST_F(ImageCli, FixStoresChecksumsThatBootClean) {
  WriteFile("low.bin", WithByte(Default, 0x20, 0x77));
  const json InPlace = Json({"fix", "low.bin", "--json"}, 0);
  // A fix makes the checksums fit the bytes as they are. The 0x77 at 0x20 stays, and only the two
  // bytes of the low field change.
  EXPECT_EQ(InPlace["changed_offsets"], json({"0x3E", "0x3F"}));
  EXPECT_TRUE(InPlace["written"]);
  EXPECT_EQ(Json({"boot", "low.bin", "--json"}, 0)["verdict"], "healthy");

  // A separate output leaves the input as it was; only the full field changes here.
  const std::vector<uint8_t> Full = WithByte(Default, 0x90, 0x01);
  WriteFile("full.bin", Full);
  const json Out = Json({"fix", "full.bin", "-o", "fixed.bin", "--json"}, 0);
  EXPECT_EQ(Out["changed_offsets"], json({"0x58", "0x59"}));
  EXPECT_EQ(ReadFile("full.bin"), Full);
  EXPECT_EQ(Json({"verify", "fixed.bin", "--json"}, 0)["verdict"], "healthy");

  // Nothing to do in place: the file is not rewritten.
  WriteFile("good.bin", Default);
  const json Nothing = Json({"fix", "good.bin", "--json"}, 0);
  EXPECT_EQ(Nothing["changed_offsets"], json::array());
  EXPECT_FALSE(Nothing["written"]);

  // With 0x31 no complement, a write sees 0x30 as 0x00 and stores it so.
  WriteFile("pair.bin", WithByte(Default, 0x31, 0x00));
  Json({"fix", "pair.bin", "--json"}, 0);
  const std::vector<uint8_t> Pair = ReadFile("pair.bin");
  EXPECT_EQ(Pair[0x30], 0x00);
  // The pair is still broken here, since the complement of 0x00 is 0xFF, yet the verdict below is
  // healthy: it rests on the checksums alone. A live fix differs, as it writes neither byte of the
  // pair.
  EXPECT_EQ(Pair[0x31], 0x00);
  EXPECT_EQ(Json({"verify", "pair.bin", "--json"}, 0)["verdict"], "healthy");

  // Every replacement renamed its temporary file away.
  const std::vector<std::string> Files = Listing();
  // The comparison is exact and ordered, so a file added to this test must also be entered here,
  // in its place by name.
  EXPECT_EQ(Files, std::vector<std::string>({"fixed.bin", "full.bin", "good.bin", "low.bin", "pair.bin"}));
}

TEST_F(ImageCli, FixKeepsAVariableFileAVariableFile) {
  // 260 bytes are 4 of attributes, little-endian, and the 256 of the image, so CMOS offset 0x90
  // sits at file offset 0x94.
  std::vector<uint8_t> Variable(260, 0);
  Variable[0] = 0x06;
  const std::vector<uint8_t> Damaged = WithByte(Default, 0x90, 0x01);
  std::copy(Damaged.begin(), Damaged.end(), Variable.begin() + 4);
  WriteFile("RtcData0000", Variable);
  Json({"fix", "RtcData0000", "--json"}, 0);
  const std::vector<uint8_t> Fixed = ReadFile("RtcData0000");
  // The size must be asserted before the next line takes the first four bytes, which a shorter
  // vector might not have.
  ASSERT_EQ(Fixed.size(), 260u);
  EXPECT_EQ(std::vector<uint8_t>(Fixed.begin(), Fixed.begin() + 4), std::vector<uint8_t>({6, 0, 0, 0}));
  const json Verify = Json({"verify", "RtcData0000", "--json"}, 0);
  EXPECT_EQ(Verify["form"], "variable");
  EXPECT_EQ(Verify["verdict"], "healthy");
}

TEST_F(ImageCli, ShowMarksRegionsDecodesFieldsAndDiffs) {
  WriteFile("board.bin", Default);
  std::vector<uint8_t> Other = WithByte(WithByte(Default, 0x40, 0x99), 0xC7, 0x42);
  WriteFile("other.bin", Other);
  // The status follows the health of board.bin alone; bytes that differ from the other image do
  // not make it non-zero.
  const json J = Json({"show", "board.bin", "--diff", "other.bin", "--json"}, 0);
  ASSERT_EQ(J["rows"].size(), 16u);
  std::string Row3;
  for (size_t I = 0x30; I < 0x40; ++I) {
    // HexByte gives "0xD6" and substr drops the prefix, so this row ends in "D6 18", with no space
    // after the last byte.
    Row3 += (I > 0x30 ? " " : "") + HexByte(Default[I]).substr(2);
  }
  EXPECT_EQ(J["rows"][3], Row3);
  // The gaps at 0x31 and 0x3E..0x3F are derived bytes: the complement of 0x30 and the low checksum
  // field.
  EXPECT_EQ(J["regions"]["kept_by_reset"], "0x0E..0x30, 0x32..0x3D, 0x57, 0x78..0x7F");
  EXPECT_EQ(J["pair"]["holds"], true);
  EXPECT_EQ(J["low_checksum"]["stored"], J["low_checksum"]["computed"]);
  EXPECT_EQ(J["diff"]["differences"],
            json::parse(R"([{"offset": "0x40", "image": ")" + HexByte(Default[0x40]) +
                        R"(", "other": "0x99"}, {"offset": "0xC7", "image": "0x00", "other": "0x42"}])"));

  // In the letters checked below for row 0x30, two P cover the pair 0x30..0x31, twelve L cover
  // 0x32..0x3D and two C cover the low checksum field, sixteen in all.
  const CliResult Piped = Run({"show", "board.bin", "--diff", "other.bin"});
  EXPECT_EQ(Piped.Exit, 0);
  EXPECT_FALSE(Contains(Piped.Out, "\x1b[")) << Piped.Out;
  // Region letters beside each row, and * after a byte that differs.
  EXPECT_TRUE(Contains(Piped.Out, "P P L L L L L L L L L L L L C C")) << Piped.Out;
  EXPECT_TRUE(Contains(Piped.Out, "0x40  " + HexByte(Default[0x40]).substr(2) + "*")) << Piped.Out;
  EXPECT_TRUE(Contains(Piped.Out, "2 bytes differ from other.bin")) << Piped.Out;
  EXPECT_TRUE(Contains(Piped.Out, "paired byte: 0x30 = " + HexByte(Default[0x30]) + ", 0x31 = " +
                                      HexByte(Default[0x31]) + ": 0x31 holds the complement"))
      << Piped.Out;

  WriteFile("broken.bin", WithByte(Default, 0x31, 0x00));
  // The operator ~ works on an int, so the cast is needed to cut the result back to one byte: 0x5A
  // gives 0xA5.
  EXPECT_TRUE(Contains(Run({"show", "broken.bin"}).Out,
                       "broken (the complement would be " + HexByte(static_cast<uint8_t>(~Default[0x30])) +
                           "), so 0x30 reads as 0x00"));
}

TEST_F(ImageCli, ColourOnlyOnATerminal) {
  WriteFile("board.bin", Default);
  WriteFile("other.bin", WithByte(Default, 0x40, 0x99));
  // script runs the command on a pseudo-terminal, and -e passes on its exit status. The single
  // quotes leave $CMOSCTL to the inner shell, so it must be in the environment.
  const CliResult Tty = Shell("script -qec '\"$CMOSCTL\" show board.bin --diff other.bin' /dev/null");
  ASSERT_EQ(Tty.Exit, 0) << Tty.Out << Tty.Err;
  EXPECT_TRUE(Contains(Tty.Out, "\x1b[34m" + HexByte(Default[0]).substr(2) + "\x1b[0m")) << Tty.Out;
  // Bold and inverse are appended to the colour the byte already has, so the match starts at the
  // semicolon and holds for any region colour.
  EXPECT_TRUE(Contains(Tty.Out, ";1;7m" + HexByte(Default[0x40]).substr(2))) << Tty.Out;
  EXPECT_FALSE(Contains(Tty.Out, "regions")) << Tty.Out;

  // The pipeline's status is that of cat, so only the output is checked.
  const CliResult Piped = Shell("\"$CMOSCTL\" show board.bin --diff other.bin | cat");
  EXPECT_FALSE(Contains(Piped.Out, "\x1b[")) << Piped.Out;
  EXPECT_TRUE(Contains(Piped.Out, "regions")) << Piped.Out;
}

}  // namespace
