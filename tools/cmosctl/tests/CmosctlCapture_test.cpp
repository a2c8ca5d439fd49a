// capture: the saved variable kept byte for byte beside what verify says of
// it, once a boot, the folder pruned of its own oldest captures only, every
// error a status 2 with nothing half-written, and the journal line's priority.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "CliHarness.h"

using nlohmann::json;

namespace {

std::string BootId() {
  std::ifstream In("/proc/sys/kernel/random/boot_id");
  std::string Id;
  std::getline(In, Id);
  return Id;
}

class CaptureCli : public DefaultImageCliTest {
 protected:
  void SetUp() override {
    DefaultImageCliTest::SetUp();
    // As efivarfs shows the variable: attributes 6, then the damaged image (one byte of the full range spoiled).
    Variable = {6, 0, 0, 0};
    const std::vector<uint8_t> Damaged = WithByte(Default, 0x40, 0x55);
    Variable.insert(Variable.end(), Damaged.begin(), Damaged.end());
    WriteFile("RtcData0000", Variable);
    ASSERT_EQ(mkdir(PathOf("saved").c_str(), 0700), 0);
  }
  CliResult Capture(std::vector<std::string> Extra = {}) const {
    std::vector<std::string> Args = {"capture", "--dir", "saved", "--saved", "RtcData0000"};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    return Run(Args);
  }
  std::vector<std::string> Saved() const { return ListingOf("saved"); }
  std::vector<std::string> ListingOf(const std::string &Sub) const {
    const CliResult R = Shell("ls -A " + Sub);
    std::vector<std::string> Names;
    size_t Start = 0;
    for (size_t End; (End = R.Out.find('\n', Start)) != std::string::npos; Start = End + 1) {
      Names.push_back(R.Out.substr(Start, End - Start));
    }
    return Names;
  }
  std::string Text(const std::string &Name) const {
    const std::vector<uint8_t> Bytes = ReadFile(Name);
    return std::string(Bytes.begin(), Bytes.end());
  }
  std::vector<uint8_t> Variable;
};

TEST_F(CaptureCli, KeepsTheVariableWholeWithVerifysJsonOnceABoot) {
  const CliResult First = Capture();
  ASSERT_EQ(First.Exit, 0) << First.Err;
  const std::vector<std::string> Files = Saved();
  ASSERT_EQ(Files.size(), 2u);
  const std::string Stem = Files[0].substr(0, Files[0].size() - 5);
  EXPECT_EQ(Files[0], Stem + ".json");
  EXPECT_EQ(Files[1], Stem + ".var");
  // rtcdata-000001-YYYYMMDDTHHMMSSZ-BOOTID
  const std::string Time = Stem.substr(15, 16);
  EXPECT_EQ(Stem.substr(0, 15), "rtcdata-000001-");
  EXPECT_EQ(Time.find_first_not_of("0123456789"), 8u) << Time;
  EXPECT_EQ(Time.substr(8, 1) + Time.substr(15), "TZ") << Time;
  EXPECT_EQ(Time.substr(9, 6).find_first_not_of("0123456789"), std::string::npos) << Time;
  EXPECT_EQ(Stem.substr(31), "-" + BootId());
  const std::string Capture = "saved/" + Stem + ".var";
  EXPECT_EQ(ReadFile(Capture), Variable);
  EXPECT_TRUE(Contains(First.Out, "CMOS was reset this boot")) << First.Out;
  EXPECT_TRUE(Contains(First.Out, "kept as " + Capture + ": full checksum wrong (stored 0x35FF, computed 0x338A)"))
      << First.Out;

  // The JSON beside it is what verify says of the capture, and verify and show take the capture as --saved.
  const CliResult Verify = Run({"verify", "--saved", Capture, "--json"});
  EXPECT_EQ(Verify.Exit, 1);
  EXPECT_EQ(Text("saved/" + Stem + ".json"), Verify.Out);
  EXPECT_EQ(json::parse(Verify.Out)["verdict"], "full_checksum_reset");
  const CliResult Show = Run({"show", "--saved", Capture});
  EXPECT_TRUE(Contains(Show.Out, "verdict at boot: full checksum wrong")) << Show.Out << Show.Err;

  // A second run in the same boot adds nothing, even with the JSON lost, which it writes again.
  ASSERT_EQ(unlink(PathOf("saved/" + Stem + ".json").c_str()), 0);
  const json Again = Json({"capture", "--dir", "saved", "--saved", "RtcData0000", "--json"}, 0);
  EXPECT_EQ(Again["new"], false);
  EXPECT_EQ(Again["capture"], Capture);
  EXPECT_EQ(Saved(), Files);
  EXPECT_EQ(Text("saved/" + Stem + ".json"), Verify.Out);
}

// The unit and an operator at once: the folder's lock lets one of them
// capture and the other find the capture made.
TEST_F(CaptureCli, TwoRunsAtOnceKeepOneCapture) {
  for (int Trial = 0; Trial < 10; ++Trial) {
    SCOPED_TRACE(Trial);
    const std::string Run = "\"$CMOSCTL\" capture --dir together --saved RtcData0000 --json";
    const CliResult R = Shell("rm -rf together; " + Run + " >a & " + Run + " >b; wait $!; cat a b");
    EXPECT_EQ(ListingOf("together").size(), 2u) << R.Out;
    EXPECT_EQ(std::count(R.Out.begin(), R.Out.end(), '{'), 2) << R.Out;
    EXPECT_TRUE(Contains(R.Out, "\"new\": true") && Contains(R.Out, "\"new\": false")) << R.Out;
  }
}

TEST_F(CaptureCli, NothingSavedThisBootWritesNothing) {
  const CliResult R = Run({"capture", "--dir", "new-folder", "--saved", "RtcData0000-absent"});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_TRUE(Contains(R.Out, "no CMOS image was saved this boot")) << R.Out;
  EXPECT_FALSE(Exists("new-folder"));
}

// The newest --keep captures stay, by sequence number and not by the time in
// their names (a board whose CMOS was just reset may have a wrong clock);
// files not named as captures are never touched.
TEST_F(CaptureCli, KeepsTheNewestCapturesAndOnlyEverRemovesItsOwn) {
  const std::vector<std::string> Old = {
      "rtcdata-000001-20260101T000000Z-11111111-1111-1111-1111-111111111111",
      "rtcdata-000002-20260301T000000Z-22222222-2222-2222-2222-222222222222",
      "rtcdata-000003-20000101T000000Z-33333333-3333-3333-3333-333333333333",
  };
  for (const std::string &Stem : Old) {
    WriteFile("saved/" + Stem + ".var", Variable);
    WriteFile("saved/" + Stem + ".json", {'{', '}'});
  }
  const std::vector<std::string> Foreign = {"notes.txt", "rtcdata-1-x.var", "rtcdata-000004-bad.var",
                                            "rtcdata-000009-20260101T000000Z-99999999-9999-9999-9999-999999999999.json"};
  for (const std::string &Name : Foreign) {
    WriteFile("saved/" + Name, {1});
  }
  const json J = Json({"capture", "--dir", "saved", "--saved", "RtcData0000", "--keep", "2", "--json"}, 0);
  EXPECT_EQ(J["new"], true);
  const std::string New = J["capture"];
  EXPECT_TRUE(Contains(New, "saved/rtcdata-000004-")) << New;
  EXPECT_EQ(J["removed"], json::array({"saved/" + Old[0] + ".var", "saved/" + Old[1] + ".var"}));
  std::vector<std::string> Expected = Foreign;
  for (const std::string &Stem : {Old[2], New.substr(6, New.size() - 10)}) {
    Expected.push_back(Stem + ".json");
    Expected.push_back(Stem + ".var");
  }
  std::sort(Expected.begin(), Expected.end());
  std::vector<std::string> Actual = Saved();
  std::sort(Actual.begin(), Actual.end());
  EXPECT_EQ(Actual, Expected);
}

TEST_F(CaptureCli, ErrorsExitTwoNamingTheCauseWithNothingHalfWritten) {
  WriteFile("short", std::vector<uint8_t>(100, 0));
  WriteFile("a-file", {1});
  const struct {
    const char *Name;
    std::vector<std::string> Args;
    const char *Message;
  } kCases[] = {
      {"a variable of another size", {"capture", "--dir", "saved", "--saved", "short"},
       "the saved variable short holds 100 bytes, not a CMOS image"},
      {"a folder that cannot be made", {"capture", "--dir", "a-file/saved", "--saved", "RtcData0000"},
       "cannot create the capture folder a-file/saved: Not a directory"},
      {"--keep 0", {"capture", "--dir", "saved", "--saved", "RtcData0000", "--keep", "0"}, "--keep"},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Name);
    const CliResult R = Run(Case.Args);
    EXPECT_EQ(R.Exit, 2) << R.Out;
    EXPECT_TRUE(Contains(R.Err, Case.Message)) << R.Err;
    EXPECT_TRUE(Saved().empty());
  }
}

TEST_F(CaptureCli, WithoutAFileNeedsAMountedEfivarfs) {
  const CliResult Probe = Shell("stat -f -c %t /sys/firmware/efi/efivars 2>/dev/null");
  if (Probe.Out == "de5e81e4\n") {
    GTEST_SKIP() << "efivarfs is mounted on this machine; the Debian guest boot runs this case";
  }
  const CliResult R = Run({"capture", "--dir", "saved"});
  EXPECT_EQ(R.Exit, 2);
  EXPECT_TRUE(Contains(R.Err, "mount -t efivarfs none /sys/firmware/efi/efivars")) << R.Err;
  EXPECT_TRUE(Saved().empty());
}

#ifdef CMOSCTL_STATIC_BINARY
// Under systemd (JOURNAL_STREAM set) the one line goes to standard error with
// its priority for journald; the statically linked tool has no libsystemd, so
// this is the path it always takes.
TEST_F(CaptureCli, UnderSystemdTheLineCarriesItsJournalPriority) {
  const std::string Tool = std::string("JOURNAL_STREAM=8:1 ") + CMOSCTL_STATIC_BINARY + " capture --dir saved --saved ";
  const struct {
    const char *Name;
    std::string File;
    int Exit;
    const char *Line;
  } kCases[] = {
      {"CMOS reset", "RtcData0000", 0, "<4>CMOS was reset this boot: the firmware saved the damaged image"},
      {"nothing saved", "RtcData0000-absent", 0, "<6>no CMOS image was saved this boot"},
      {"an error", "a-folder-not-a-file", 2, "<3>cmosctl: capture failed: cannot read the saved variable"},
  };
  ASSERT_EQ(mkdir(PathOf("a-folder-not-a-file").c_str(), 0700), 0);
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Name);
    const CliResult R = Shell(Tool + Case.File);
    EXPECT_EQ(R.Exit, Case.Exit);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err.rfind(Case.Line, 0), 0u) << R.Err;
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
  }
}
#endif

}  // namespace
