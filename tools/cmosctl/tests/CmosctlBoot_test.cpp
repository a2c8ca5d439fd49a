// cmosctl boot: the report of each boot path, judged against the files the
// tool writes and against a second boot of what it wrote, and its errors.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "CliHarness.h"

using nlohmann::json;

namespace {

using BootCli = DefaultImageCliTest;

TEST_F(BootCli, HealthyDefaultImageBootsCleanAndIsStoredUnchanged) {
  const CliResult R = Run({"boot", "--out", "after.bin"});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  // Each expected string is a fragment looked up on its own, so the order of the report lines is
  // not checked. The checksum fragment stops at "0x" because the value after it depends on the
  // image.
  for (const char *Line : {"image: embedded default\n",
                           "RTC initialised: register A <- 0x26, register B <- 0x82 (SET) then 0x02\n",
                           "checksums: healthy (low 0x", "mirror HOB created: Valid 1, image equal to CMOS at 0x0E..0xFF\n",
                           "CMOS_ACCESS_PPI installed\n", "entry returned EFI_SUCCESS\n"}) {
    EXPECT_TRUE(Contains(R.Out, Line)) << Line << "\n" << R.Out;
  }
  // Default already holds what boot --out stores, so register A and B writes leave no difference
  // here as long as a boot repeats its own result.
  EXPECT_EQ(ReadFile("after.bin"), Default);

  // A file holding the same image gives the same report.
  WriteFile("board.bin", Default);
  const json FromFile = Json({"boot", "board.bin", "--json"}, 0);
  json FromDefault = Json({"boot", "--json"}, 0);
  // The two reports are expected to differ in the image name alone. Overwriting it lets one
  // comparison cover every other field, including ones added later.
  FromDefault["image"] = "board.bin";
  EXPECT_EQ(FromFile, FromDefault);
  EXPECT_EQ(FromFile["verdict"], "healthy");
  // These keys must be present with a null value: operator[] on a const json does not insert a
  // missing key, so the report may not simply leave them out.
  EXPECT_EQ(FromFile["reset"], nullptr);
  EXPECT_EQ(FromFile["saved_variable"], nullptr);
}

TEST_F(BootCli, WrongLowChecksumIsRepairedInCmosOnly) {
  // XOR with a nonzero mask changes the byte whatever the default holds, for example 0x00 becomes
  // 0x55 and 0x55 becomes 0x00. A fixed replacement value could happen to equal the original and
  // damage nothing.
  WriteFile("low.bin", WithByte(Default, 0x20, Default[0x20] ^ 0x55));
  // The last argument is the expected exit status. A repaired low checksum gives 4, which sets it
  // apart from a healthy boot (0) and from a full reset (1).
  const json J = Json({"boot", "low.bin", "--json", "--out", "after.bin", "--saved", "saved.bin"}, 4);
  EXPECT_EQ(J["verdict"], "low_checksum_repaired");
  EXPECT_EQ(J["reset"], nullptr);
  EXPECT_EQ(J["saved_variable"], nullptr);
  // --saved was passed, yet a low repair stores no variable, so the option alone must not create
  // the file.
  EXPECT_FALSE(Exists("saved.bin"));

  // Only the low field changed, to the value reported, and the result boots clean.
  const std::vector<uint8_t> Before = ReadFile("low.bin");
  const std::vector<uint8_t> After = ReadFile("after.bin");
  // ASSERT rather than EXPECT, because the loop below indexes up to 255 and must not run on a
  // shorter file.
  ASSERT_EQ(After.size(), 256u);
  for (size_t I = 0; I < 256; ++I) {
    if (I != 0x3E && I != 0x3F) {
      EXPECT_EQ(After[I], Before[I]) << "offset " << I;
    }
  }
  char Field[8];
  std::snprintf(Field, sizeof(Field), "0x%04X", After[0x3E] | (After[0x3F] << 7));
  EXPECT_EQ(J["low_checksum"]["repaired_to"], Field);
  EXPECT_NE(J["low_checksum"]["found"], Field);
  EXPECT_EQ(Json({"boot", "after.bin", "--json"}, 0)["verdict"], "healthy");

  // Booting low.bin a second time needs the damage to be still there, so this also fails if the
  // first boot wrote its repair back to the input file.
  const CliResult Text = Run({"boot", "low.bin", "--trace"});
  EXPECT_TRUE(Contains(Text.Out, "checksums: low checksum repaired from ")) << Text.Out;
  EXPECT_TRUE(Contains(Text.Out, "write  0x3E  low checksum, byte 0")) << Text.Out;
  EXPECT_TRUE(Contains(Text.Out, "write  0x3F  low checksum, byte 1")) << Text.Out;
}

TEST_F(BootCli, WrongFullChecksumSavesTheDamagedImageThenResets) {
  const std::vector<uint8_t> Damaged = WithByte(Default, 0x40, Default[0x40] ^ 0x01);
  WriteFile("full.bin", Damaged);
  const json J = Json({"boot", "full.bin", "--json", "--out", "after.bin", "--saved", "saved.bin"}, 1);
  EXPECT_EQ(J["verdict"], "full_checksum_reset");
  // Comparing the whole object also rejects extra or missing keys.
  EXPECT_EQ(J["saved_variable"], json({{"name", "RtcData0000"},
                                       {"guid", "5B0A9C37-71E2-4F08-B6D4-2E93A7C1F560"},
                                       {"attributes", "0x06"},
                                       {"size", 256}}));
  // 242 is 256 minus the 14 RTC bytes at 0x00..0x0D, so the reset covers 0x0E..0xFF.
  EXPECT_EQ(J["reset"]["bytes_written"], 242);
  EXPECT_EQ(J["mirror"]["differs_from_cmos_at"], json::array());

  // The variable holds the damaged image as found; the boot image's RTC bytes are zero.
  const std::vector<uint8_t> Saved = ReadFile("saved.bin");
  // The slices below step 0x0E bytes into the vector, which is valid only once the size is known.
  ASSERT_EQ(Saved.size(), 256u);
  EXPECT_EQ(std::vector<uint8_t>(Saved.begin(), Saved.begin() + 0x0E), std::vector<uint8_t>(0x0E, 0));
  EXPECT_EQ(std::vector<uint8_t>(Saved.begin() + 0x0E, Saved.end()),
            std::vector<uint8_t>(Damaged.begin() + 0x0E, Damaged.end()));

  // The reset image boots clean and kept the RTC registers.
  const std::vector<uint8_t> After = ReadFile("after.bin");
  EXPECT_EQ(std::vector<uint8_t>(After.begin(), After.begin() + 0x0E),
            std::vector<uint8_t>(Damaged.begin(), Damaged.begin() + 0x0E));
  // The register comparison above would also hold for an untouched copy of the input, so this
  // shows that the rest was rewritten.
  EXPECT_NE(After, Damaged);
  EXPECT_EQ(Json({"boot", "after.bin", "--json"}, 0)["verdict"], "healthy");

  const CliResult Text = Run({"boot", "full.bin"});
  EXPECT_TRUE(Contains(Text.Out, "full checksum wrong (stored 0x")) << Text.Out;
  EXPECT_TRUE(Contains(Text.Out, "so the image was saved to \"RtcData0000\" and CMOS reset (242 bytes written"))
      << Text.Out;
}

TEST_F(BootCli, WithoutTheVariablePpiNothingIsSavedButCmosIsStillReset) {
  WriteFile("full.bin", WithByte(Default, 0x40, Default[0x40] ^ 0x01));
  // Same damage and options as the previous test apart from --no-variable-ppi, so the missing save
  // is due to that switch. The exit status and the 242 bytes written stay the same.
  const json J =
      Json({"boot", "full.bin", "--no-variable-ppi", "--json", "--saved", "saved.bin", "--out", "after.bin"}, 1);
  EXPECT_EQ(J["verdict"], "full_checksum_reset");
  EXPECT_EQ(J["saved_variable"], nullptr);
  EXPECT_EQ(J["reset"]["bytes_written"], 242);
  EXPECT_FALSE(Exists("saved.bin"));
  EXPECT_EQ(Json({"boot", "after.bin", "--json"}, 0)["verdict"], "healthy");

  const CliResult Text = Run({"boot", "full.bin", "--no-variable-ppi", "--saved", "saved.bin"});
  EXPECT_TRUE(Contains(Text.Out, "with no variable-write PPI the image was not saved")) << Text.Out;
  EXPECT_TRUE(Contains(Text.Out, "no variable was saved; saved.bin not written")) << Text.Out;
}

TEST_F(BootCli, RecoveryOverABrokenPairLeavesTheMirrorBehindCmos) {
  // 0x31 no longer the complement of 0x30, and the full checksum wrong.
  std::vector<uint8_t> Image = WithByte(Default, 0x31, Default[0x31] ^ 0x10);
  // Starts from Image, not Default, so that both changes end up in the one file.
  Image = WithByte(Image, 0x41, Image[0x41] ^ 0x01);
  WriteFile("pair.bin", Image);
  const json J = Json({"boot", "pair.bin", "--json", "--out", "after.bin"}, 1);
  EXPECT_EQ(J["verdict"], "full_checksum_reset");
  // The mirror keeps the 0x31 the reset read; CMOS got the complement of 0x30.
  const json Differs = J["mirror"]["differs_from_cmos_at"];
  // Looks for the one offset instead of comparing the whole list, so other differing offsets do
  // not fail the test.
  EXPECT_NE(std::find(Differs.begin(), Differs.end(), "0x31"), Differs.end()) << Differs;
  const std::vector<uint8_t> After = ReadFile("after.bin");
  // ~ promotes its operand to int, so the cast is needed. With 0x0F at 0x30, ~ gives -16, which
  // never equals the stored 240 (0xF0); the cast brings it back to 0xF0.
  EXPECT_EQ(After[0x31], static_cast<uint8_t>(~After[0x30]));
}

TEST_F(BootCli, PlatformFaultsShowInTheReport) {
  // Failing to create the HOB is not fatal: the PPI is still installed, the entry succeeds and the
  // exit status stays 0.
  const json NoHob = Json({"boot", "--fail-create-hob", "--json", "--read-time"}, 0);
  EXPECT_EQ(NoHob["mirror"], json({{"created", false}, {"create_hob_status", "EFI_OUT_OF_RESOURCES"}}));
  EXPECT_TRUE(NoHob["ppi_installed"]);
  EXPECT_EQ(NoHob["entry_status"], "EFI_SUCCESS");
  EXPECT_EQ(NoHob["read_time"]["status"], "EFI_SUCCESS");

  // Failing to install the PPI does decide the entry status and the exit status. The mirror is
  // still created, and the time read has no PPI to go through, so its report carries no status.
  const json NoPpi = Json({"boot", "--fail-install-ppi", "--json", "--read-time"}, 1);
  EXPECT_TRUE(NoPpi["mirror"]["created"]);
  EXPECT_FALSE(NoPpi["ppi_installed"]);
  EXPECT_EQ(NoPpi["entry_status"], "EFI_OUT_OF_RESOURCES");
  EXPECT_EQ(NoPpi["read_time"], json({{"ppi_present", false}}));

  const CliResult Text = Run({"boot", "--fail-install-ppi", "--fail-create-hob"});
  EXPECT_EQ(Text.Exit, 1);
  EXPECT_TRUE(Contains(Text.Out, "mirror HOB not created: CreateHob returned EFI_OUT_OF_RESOURCES\n")) << Text.Out;
  EXPECT_TRUE(Contains(Text.Out, "CMOS_ACCESS_PPI not installed: InstallPpi failed\n")) << Text.Out;
  EXPECT_TRUE(Contains(Text.Out, "entry returned EFI_OUT_OF_RESOURCES\n")) << Text.Out;
}

TEST_F(BootCli, ReadTimeReturnsTheRtcRegistersOrTimesOutWhenTheRtcIsStuck) {
  const json Good = Json({"boot", "--json", "--read-time"}, 0);
  json Expected = json::array();
  // Registers 0x00 to 0x09, the range that the PPI read covers. The expected bytes come from the
  // image, so the test does not depend on the clock.
  for (size_t I = 0; I < 10; ++I) {
    char Text[8];
    std::snprintf(Text, sizeof(Text), "0x%02X", Default[I]);
    Expected.push_back(Text);
  }
  EXPECT_EQ(Good["read_time"]["status"], "EFI_SUCCESS");
  EXPECT_EQ(Good["read_time"]["bytes"], Expected);

  const json Stuck = Json({"boot", "--json", "--read-time", "--rtc-stuck"}, 1);
  EXPECT_EQ(Stuck["read_time"], json({{"ppi_present", true}, {"status", "EFI_TIMEOUT"}, {"register_a_polls", 100}}));
  // The boot never reads the time registers, so the fault leaves it as it was.
  json StuckBoot = Stuck;
  // Stuck and Good are const, so the read_time part is removed from copies before the rest is
  // compared.
  json GoodBoot = Good;
  StuckBoot.erase("read_time");
  GoodBoot.erase("read_time");
  EXPECT_EQ(StuckBoot, GoodBoot);
  // Neither run asks for --read-time, so the traces must match access for access.
  EXPECT_EQ(Run({"boot", "--trace", "--rtc-stuck"}).Out, Run({"boot", "--trace"}).Out);

  const CliResult Text = Run({"boot", "--read-time", "--rtc-stuck"});
  EXPECT_TRUE(Contains(Text.Out, "PPI Read of 0x00..0x09: EFI_TIMEOUT after 100 polls of register A")) << Text.Out;
}

TEST_F(BootCli, TraceNamesOffsetsBanksAndServices) {
  const CliResult R = Run({"boot", "--trace"});
  EXPECT_EQ(R.Exit, 0);
  // The padding between columns is part of the match, so a change of column width in the trace
  // breaks these strings. Reads whose value depends on the image end at the arrow.
  for (const char *Line : {"write  0x0A  register A                lower  <- 0x26",
                           "read   0x0B  register B                lower  -> 0x02",
                           "read   0x58  full checksum, high byte  lower  -> ",
                           "read   0xFF  storage                   upper  -> ",
                           "PEI service GetHobList", "PEI service CreateHob (type 0x0004, length 0x011C)",
                           "PEI service InstallPpi", "PEI service NotifyPpi (memory-discovered PPI)"}) {
    EXPECT_TRUE(Contains(R.Out, Line)) << Line << "\n" << R.Out;
  }
  // A healthy image leaves nothing to save, and the trace shows no PPI lookup in that case.
  EXPECT_FALSE(Contains(R.Out, "LocatePpi"));
}

TEST_F(BootCli, VariableFileInputIsRecognisedBySize) {
  // Four attribute bytes come before the image, 260 bytes in all. They are little-endian, so 0x07
  // in the first byte reads as 0x00000007.
  std::vector<uint8_t> Variable(4 + Default.size(), 0);
  Variable[0] = 0x07;
  std::copy(Default.begin(), Default.end(), Variable.begin() + 4);
  WriteFile("RtcData0000-5b0a9c37", Variable);
  const json J = Json({"boot", "RtcData0000-5b0a9c37", "--json"}, 0);
  EXPECT_EQ(J["image"], "RtcData0000-5b0a9c37 (variable file, attributes 0x00000007)");
  EXPECT_EQ(J["verdict"], "healthy");
}

TEST_F(BootCli, BadInputIsRefusedWithExitTwoAndNothingWritten) {
  WriteFile("short.bin", std::vector<uint8_t>(100, 0));
  WriteFile("existing.bin", {1, 2, 3});
  // Several rows pair a bad input with a usable output path, so a tool that opened its output
  // before checking its input would be caught. In the a.bin b.bin row neither file exists, and the
  // message must still name the surplus argument.
  const struct {
    std::vector<std::string> Args;
    const char *Message;
  } kCases[] = {
      {{"boot", "missing.bin", "--out", "out.bin"}, "cannot read missing.bin: No such file or directory"},
      {{"boot", "short.bin", "--out", "out.bin"}, "short.bin holds 100 bytes: a CMOS image is 256 bytes"},
      {{"boot", ".", "--out", "out.bin"}, "cannot read .: not a regular file"},
      {{"boot", "short.bin", "--out", "existing.bin"}, "short.bin holds 100 bytes"},
      {{"boot", "--out", "no/such/dir/out.bin", "--saved", "saved.bin"}, "directory no/such/dir is missing"},
      {{"boot", "--bogus", "--out", "out.bin"}, "--bogus"},
      {{"boot", "a.bin", "b.bin"}, "b.bin"},
      {{}, "A subcommand is required"},
  };
  // Taken after the two input files are written and before any run, so it is the baseline for
  // every case.
  const std::vector<std::string> Files = Listing();
  for (const auto &Case : kCases) {
    const CliResult R = Run(Case.Args);
    EXPECT_EQ(R.Exit, 2) << Case.Message;
    EXPECT_TRUE(Contains(R.Err, Case.Message)) << R.Err;
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(Listing(), Files) << Case.Message;
  }
  // A listing of files need not reveal changed contents, so the file named as --out in one case is
  // compared byte by byte.
  EXPECT_EQ(ReadFile("existing.bin"), std::vector<uint8_t>({1, 2, 3}));
}

}  // namespace
