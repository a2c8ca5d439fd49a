// The live board access: the order in which a write reaches the board and how
// a byte that does not stick is put right, on a recording board; CMOS through
// the index/data ports, on a recording model of the RTC's ports; the port file
// form on a real file; and fix and write on an nvmem file whose upper bank is
// lost as on QEMU.
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BoardCmos.h"
#include "BoardDevice.h"
#include "BoardWrite.h"
#include "LiveCommands.h"
#include "Output.h"
#include "Probes.h"

namespace cmosctl {
namespace {

// A board whose every byte access is logged. Writes to Dropped offsets are
// lost; writes to Failing offsets are lost and report an error; writes to
// StoredButFailing offsets are stored and report an error all the same (the
// first write only); an
// offset in OnlyOnce keeps its first write and loses the later ones; a write
// to a key of ThenChanges is followed by the RTC or another writer setting
// the byte it names.
class RecordingBoard : public BoardCmos {
 public:
  explicit RecordingBoard(const CmosImage &Image) : Bytes(Image) {}
  std::string Describe() const override { return "recording board"; }
  void ReadAll(CmosImage &Image) override {
    Log.push_back("read all");
    Image = Bytes;
    std::fill(Image.begin(), Image.begin() + 0x0E, 0);
  }
  bool ReadByte(uint8_t Offset, uint8_t &Value, std::string &) override {
    Log.push_back("read " + Hex(Offset));
    Value = Bytes[Offset];
    return true;
  }
  bool WriteByte(uint8_t Offset, uint8_t Value, std::string &Error) override {
    Log.push_back("write " + Hex(Offset) + " " + Hex(Value));
    if (Failing.count(Offset)) {
      Error = "Input/output error";
      return false;
    }
    if (!Dropped.count(Offset) && !Written.count(Offset)) {
      Bytes[Offset] = Value;
    }
    if (OnlyOnce.count(Offset)) {
      Written.insert(Offset);
    }
    const auto Then = ThenChanges.find(Offset);
    if (Then != ThenChanges.end()) {
      Bytes[Then->second.first] = Then->second.second;
    }
    if (StoredButFailing.erase(Offset) > 0) {
      Error = "Input/output error";
      return false;
    }
    return true;
  }

  CmosImage Bytes;  // the back door
  std::set<uint8_t> Dropped, Failing, StoredButFailing, OnlyOnce, Written;
  std::map<uint8_t, std::pair<uint8_t, uint8_t>> ThenChanges;  // written offset -> (offset, byte)
  std::vector<std::string> Log;
};

CmosImage Changed(CmosImage Image, const std::vector<std::pair<uint8_t, uint8_t>> &Bytes) {
  for (const auto &B : Bytes) {
    Image[B.first] = B.second;
  }
  return Image;
}

std::string W(uint8_t Offset, uint8_t Value) { return "write " + Hex(Offset) + " " + Hex(Value); }
std::string R(uint8_t Offset) { return "read " + Hex(Offset); }

TEST(BoardWrite, ChangedBytesGoFirstInAscendingOrderThenTheFieldsAndAStrayByteIsPutBack) {
  const CmosImage Before = DefaultImage();
  const uint8_t B7F = Before[0x7F], B80 = Before[0x80], B40 = Before[0x40], B58 = Before[0x58];
  // The bytes changed, two of them in the checksum fields; which fields'
  // values are right does not matter to the order.
  const CmosImage Target = Changed(Before, {{0x80, 0x12}, {0x59, 0x00}, {0x20, 0x77}, {0x3E, 0x01}, {0x7F, 0x55}});
  const CmosImage FieldTarget = Changed(Before, {{0x40, 0x09}, {0x58, 0x01}, {0x59, 0x02}});
  const struct {
    const char *Name;
    CmosImage Target;
    std::set<uint8_t> Dropped, Failing, StoredButFailing;
    std::vector<std::string> Traffic;
    std::vector<uint8_t> NotKept;
    bool BoardEndsAsTarget;
  } kCases[] = {
      {"all stick", Target, {}, {}, {},
       {W(0x20, 0x77), R(0x20), W(0x7F, 0x55), R(0x7F), W(0x80, 0x12), R(0x80), W(0x3E, 0x01), R(0x3E), W(0x59, 0x00), R(0x59)},
       {}, true},
      // QEMU: no upper bank. Every data byte is still tried, no field is
      // written, and only 0x7F, which did change, is put back.
      {"upper bank lost", Target, {0x80, 0x81, 0xFF}, {}, {},
       {W(0x20, 0x77), R(0x20), W(0x7F, 0x55), R(0x7F), W(0x80, 0x12), R(0x80), W(0x7F, B7F), R(0x7F), W(0x20, Before[0x20]), R(0x20)},
       {0x80}, false},
      {"write refused by the driver", Target, {}, {0x20}, {},
       {W(0x20, 0x77), R(0x20), W(0x7F, 0x55), R(0x7F), W(0x80, 0x12), R(0x80), W(0x80, B80), R(0x80), W(0x7F, B7F), R(0x7F)},
       {0x20}, false},
      // A field byte that does not stick: the field written before it and the data are put back, latest first.
      // A byte that reads back as written after its write reported an error is
      // not trusted: the board may hold it by chance, or only for now.
      {"stored but an error reported", Target, {}, {}, {0x7F},
       {W(0x20, 0x77), R(0x20), W(0x7F, 0x55), R(0x7F), W(0x80, 0x12), R(0x80), W(0x80, B80), R(0x80), W(0x7F, B7F), R(0x7F), W(0x20, Before[0x20]), R(0x20)},
       {0x7F}, false},
      {"full field's second byte lost", FieldTarget, {0x59}, {}, {},
       {W(0x40, 0x09), R(0x40), W(0x58, 0x01), R(0x58), W(0x59, 0x02), R(0x59), W(0x58, B58), R(0x58), W(0x40, B40), R(0x40)},
       {0x59}, false},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Name);
    RecordingBoard Board(Before);
    Board.Dropped = Case.Dropped;
    Board.Failing = Case.Failing;
    Board.StoredButFailing = Case.StoredButFailing;
    const BoardWriteResult Result = WriteToBoard(Board, Before, Case.Target);
    EXPECT_EQ(Board.Log, Case.Traffic);
    std::vector<uint8_t> NotKept;
    for (const ByteWrite &B : Result.NotKept) {
      NotKept.push_back(B.Offset);
    }
    EXPECT_EQ(NotKept, Case.NotKept);
    EXPECT_TRUE(Result.NotRestored.empty());
    EXPECT_EQ(Board.Bytes, Case.BoardEndsAsTarget ? Case.Target : Before);
  }
}

TEST(BoardWrite, APutBackThatDoesNotStickIsReported) {
  const CmosImage Before = DefaultImage();
  RecordingBoard Board(Before);
  Board.OnlyOnce = {0x40};
  Board.Dropped = {0x80};
  const BoardWriteResult Result = WriteToBoard(Board, Before, Changed(Before, {{0x40, 0x09}, {0x80, 0x33}}));
  ASSERT_EQ(Result.NotKept.size(), 1u);
  EXPECT_EQ(Result.NotKept[0].Offset, 0x80);
  ASSERT_EQ(Result.NotRestored.size(), 1u);
  EXPECT_EQ(Result.NotRestored[0].Offset, 0x40);
  EXPECT_EQ(Result.NotRestored[0].ReadBack, 0x09);
  EXPECT_EQ(Board.Bytes[0x40], 0x09);
}

// After the writes the board is read again: a byte that changed since it was
// written is reported, with who else writes it, and the run exits 1.
TEST(WriteLive, AByteThatChangesRightAfterTheWriteIsReportedAndTheRunExitsOne) {
  const CmosImage Before = DefaultImage();
  const struct {
    const char *Name;
    uint8_t Changed;
    const char *Message;
  } kCases[] = {
      {"another writer", 0x40, "the board changed at 0x40 after it was written: wrote 0x09, reads 0x77 (another writer)"},
      {"the RTC's century", 0x32, "the board changed at 0x32 after it was written: wrote 0x20, reads 0x77 (the RTC's century byte: the RTC and the kernel write it)"},
      {"the kernel", 0x0F, "reads 0x77 (the shutdown status byte: the kernel writes it"},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Name);
    RecordingBoard Board(Before);
    // Set when the full checksum field's last byte is written, the run's last write.
    Board.ThenChanges[0x59] = {Case.Changed, 0x77};
    WriteArgs Args;
    Args.Offset = 0x40;
    Args.Bytes = {0x09};
    Args.Live.FadtPath = "/nonexistent";
    testing::internal::CaptureStdout();
    const int Exit = WriteLive(Board, "board", Args);
    const std::string Out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Exit, kExitResets);
    EXPECT_NE(Out.find(Case.Message), std::string::npos) << Out;
  }
}

// The century byte's offset comes from the FADT; tables made here stand in for
// /sys/firmware/acpi/tables/FACP.
class FadtFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/cmosctl-fadt-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  // A whole revision-1 FADT (116 bytes) naming Century, its byte sum zero; Spoil breaks the sum.
  std::string Table(uint8_t Century, bool Spoil = false, size_t Size = 116) {
    std::vector<uint8_t> T(Size, 0);
    std::copy_n("FACP", 4, T.begin());
    for (int I = 0; I < 4; ++I) {
      T[4 + I] = static_cast<uint8_t>(Size >> (8 * I));
    }
    T[8] = 1;
    if (Size > 108) {
      T[108] = Century;
    }
    uint8_t Sum = 0;
    for (uint8_t B : T) {
      Sum = static_cast<uint8_t>(Sum + B);
    }
    T[9] = static_cast<uint8_t>(-Sum + (Spoil ? 1 : 0));
    const std::string Path = Dir + "/FACP-" + std::to_string(Count++);
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(T.data()), T.size());
    return Path;
  }
  std::string Dir;
  int Count = 0;
};

TEST_F(FadtFixture, WriteLiveRefusesTheCenturyByteTheFadtNamesAndItsAliasBeforeAnyDevice) {
  const struct {
    const char *Name;
    std::string Fadt;
    std::vector<uint8_t> Refused;  // among 0x32, 0x37, 0x48, 0x33
  } kCases[] = {
      {"QEMU's 0x32", Table(0x32), {0x32, 0x37}},
      {"0x37 named", Table(0x37), {0x32, 0x37}},
      {"another offset", Table(0x48), {0x48}},
      {"none named", Table(0x00), {0x32, 0x37}},
      {"sum not zero", Table(0x48, true), {0x32, 0x37}},
      {"too short for CENTURY", Table(0x48, false, 100), {0x32, 0x37}},
      {"no FADT", Dir + "/missing", {0x32, 0x37}},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Name);
    for (uint8_t Offset : {0x32, 0x37, 0x48, 0x33}) {
      WriteArgs Args;
      Args.Live.Device = Dir + "/no-device";  // checked before any device: none is needed
      Args.Live.FadtPath = Case.Fadt;
      Args.Offset = Offset;
      Args.Bytes = {0x21};
      const bool Refuse = std::count(Case.Refused.begin(), Case.Refused.end(), Offset) > 0;
      std::string Error;
      try {
        CheckLiveWrite(Args);
      } catch (const UsageError &E) {
        Error = E.what();
      }
      EXPECT_EQ(!Error.empty(), Refuse) << Hex(Offset) << ": " << Error;
      if (Refuse) {
        EXPECT_NE(Error.find("the RTC's century byte"), std::string::npos) << Error;
      }
    }
  }
  // A range over the century names it, and --derive does not lift the refusal.
  WriteArgs Range;
  Range.Live.FadtPath = Table(0x32);
  Range.Offset = 0x30;
  Range.Bytes = {1, 2, 3};
  Range.Derive = true;
  EXPECT_THROW(
      {
        try {
          CheckLiveWrite(Range);
        } catch (const UsageError &E) {
          EXPECT_NE(std::string(E.what()).find("refuses 3 bytes at 0x30, which cover 0x32: the RTC's century byte "
                                               "(the FADT's CENTURY field names 0x32"),
                    std::string::npos)
              << E.what();
          throw;
        }
      },
      UsageError);
}

// The RTC's index/data ports: 0x70 selects offsets 0x00..0x7F (bit 7 masks
// NMI), 0x72 selects 0x80..0xFF (bit 7 ignored), the data ports read and write
// the selected byte. Without an upper bank 0x73 reads 0xFF and drops writes.
class RecordingPorts : public PortIo {
 public:
  RecordingPorts(CmosImage &Cmos, std::vector<std::string> &Log, bool UpperBank)
      : Cmos_(Cmos), Log_(Log), UpperBank_(UpperBank) {}
  bool In(uint16_t Port, uint8_t &Value, std::string &Error) override {
    Log_.push_back("in " + Hex(Port));
    if (Port == 0x71) {
      Value = Cmos_[Lower_ & 0x7F];
    } else if (Port == 0x73) {
      Value = UpperBank_ ? Cmos_[0x80 | Upper_] : 0xFF;
    } else {
      Error = "no such port in the model";
      return false;
    }
    return true;
  }
  bool Out(uint16_t Port, uint8_t Value, std::string &Error) override {
    Log_.push_back("out " + Hex(Port) + " " + Hex(Value));
    switch (Port) {
      case 0x70: Lower_ = Value; break;
      case 0x72: Upper_ = Value; break;
      case 0x71: Cmos_[Lower_ & 0x7F] = Value; break;
      case 0x73:
        if (UpperBank_) {
          Cmos_[0x80 | Upper_] = Value;
        }
        break;
      default: Error = "no such port in the model"; return false;
    }
    return true;
  }

 private:
  CmosImage &Cmos_;
  std::vector<std::string> &Log_;
  bool UpperBank_;
  uint8_t Lower_ = 0, Upper_ = 0;
};

TEST(PortCmos, ReadsEachOffsetThroughItsBanksIndexAndDataPortAndNeverTheRtcRegisters) {
  CmosImage Cmos = DefaultImage();
  std::vector<std::string> Log;
  std::unique_ptr<BoardCmos> Board = MakePortCmos(std::make_unique<RecordingPorts>(Cmos, Log, true), "ports");
  CmosImage Read;
  Board->ReadAll(Read);
  std::vector<std::string> Expected;
  for (unsigned Offset = 0x0E; Offset < 0x100; ++Offset) {
    const bool Upper = Offset >= 0x80;
    Expected.push_back("out " + Hex(Upper ? 0x72 : 0x70) + " " + Hex(Offset));
    Expected.push_back("in " + Hex(Upper ? 0x73 : 0x71));
  }
  EXPECT_EQ(Log, Expected);
  CmosImage Want = Cmos;
  std::fill(Want.begin(), Want.begin() + 0x0E, 0);
  EXPECT_EQ(Read, Want);
}

// write --live through the ports: the board read through them, each changed
// byte written and read back, the board read again, as whole traffic.
TEST(PortCmos, WriteLiveReadsAndWritesTheBoardThroughTheIndexAndDataPorts) {
  const CmosImage Stored = DefaultImage();
  CmosImage Cmos = Stored;
  std::vector<std::string> Log;
  std::unique_ptr<BoardCmos> Board = MakePortCmos(std::make_unique<RecordingPorts>(Cmos, Log, true), "ports");
  WriteArgs Args;
  Args.Offset = 0x90;
  Args.Bytes = {0x42};
  testing::internal::CaptureStdout();
  EXPECT_EQ(WriteLive(*Board, "ports", Args), kExitOk);
  testing::internal::GetCapturedStdout();

  std::vector<std::string> ReadAll;
  for (unsigned Offset = 0x0E; Offset < 0x100; ++Offset) {
    ReadAll.push_back("out " + Hex(Offset >= 0x80 ? 0x72 : 0x70) + " " + Hex(Offset));
    ReadAll.push_back("in " + Hex(Offset >= 0x80 ? 0x73 : 0x71));
  }
  CmosImage View = Stored;
  std::fill(View.begin(), View.begin() + 0x0E, 0);
  EFI_STATUS Status;
  const CmosImage Target = WriteAsThePpi(View, Args.Bytes.data(), 1, 0x90, Status);
  std::vector<std::string> Expected = ReadAll;
  for (uint8_t Offset : {0x90, 0x58, 0x59}) {
    ASSERT_NE(Target[Offset], View[Offset]) << Hex(Offset);
    const bool Upper = Offset >= 0x80;
    const std::vector<std::string> Pair = {"out " + Hex(Upper ? 0x72 : 0x70) + " " + Hex(Offset),
                                           "out " + Hex(Upper ? 0x73 : 0x71) + " " + Hex(Target[Offset]),
                                           "out " + Hex(Upper ? 0x72 : 0x70) + " " + Hex(Offset),
                                           "in " + Hex(Upper ? 0x73 : 0x71)};
    Expected.insert(Expected.end(), Pair.begin(), Pair.end());
  }
  Expected.insert(Expected.end(), ReadAll.begin(), ReadAll.end());
  EXPECT_EQ(Log, Expected);
  EXPECT_TRUE(std::equal(Cmos.begin() + 0x0E, Cmos.end(), Target.begin() + 0x0E));
}

TEST(PortCmos, AWriteToAMissingUpperBankIsFoundByItsReadBackAndNothingIsLeftChanged) {
  const CmosImage Stored = DefaultImage();
  CmosImage Cmos = Stored;
  std::vector<std::string> Log;
  std::unique_ptr<BoardCmos> Board = MakePortCmos(std::make_unique<RecordingPorts>(Cmos, Log, false), "ports");
  CmosImage Before;
  Board->ReadAll(Before);
  EXPECT_EQ(Before[0x80], 0xFF);
  Log.clear();
  const BoardWriteResult Result = WriteToBoard(*Board, Before, Changed(Before, {{0x7F, 0x01}, {0x80, 0x02}}));
  const std::vector<std::string> Expected = {
      "out 0x70 0x7F", "out 0x71 0x01", "out 0x70 0x7F", "in 0x71",  // 0x7F sticks
      "out 0x72 0x80", "out 0x73 0x02", "out 0x72 0x80", "in 0x73",  // 0x80 reads 0xFF
      "out 0x70 0x7F", "out 0x71 " + Hex(Before[0x7F]), "out 0x70 0x7F", "in 0x71",  // put back
  };
  EXPECT_EQ(Log, Expected);
  ASSERT_EQ(Result.NotKept.size(), 1u);
  EXPECT_EQ(Result.NotKept[0].ReadBack, 0xFF);
  EXPECT_TRUE(Result.NotRestored.empty());
  EXPECT_EQ(Cmos, Stored);
}

class ScratchFile : public ::testing::Test {
 protected:
  static std::unique_ptr<BoardCmos> OpenNvmem(const std::string &Path) {
    LiveArgs Live;
    Live.Device = Path;
    return OpenBoardCmos(Live, true);
  }
  void SetUp() override {
    char Template[] = "/tmp/cmosctl-board-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  void Put(const std::string &Path, const std::vector<uint8_t> &Bytes) {
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(Bytes.data()), Bytes.size());
  }
  std::vector<uint8_t> Get(const std::string &Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  }
  std::string Dir;
};

// The port device's form (file offset = port number) on a regular file, which
// the tool itself refuses as a port device: only 1:4 is /dev/port.
TEST_F(ScratchFile, PortFormReachesThePortsAtTheirFileOffsets) {
  const std::string Path = Dir + "/ports";
  Put(Path, std::vector<uint8_t>(0x74, 0xEE));
  const int Descriptor = open(Path.c_str(), O_RDWR);
  ASSERT_GE(Descriptor, 0);
  std::unique_ptr<BoardCmos> Board = MakePortCmos(MakeFilePortIo(Descriptor), Path);
  std::string Error;
  ASSERT_TRUE(Board->WriteByte(0x40, 0x55, Error)) << Error;
  ASSERT_TRUE(Board->WriteByte(0x85, 0x66, Error)) << Error;
  std::vector<uint8_t> Want(0x74, 0xEE);
  Want[0x70] = 0x40;
  Want[0x71] = 0x55;
  Want[0x72] = 0x85;
  Want[0x73] = 0x66;
  EXPECT_EQ(Get(Path), Want);
  uint8_t Value = 0;
  ASSERT_TRUE(Board->ReadByte(0x41, Value, Error)) << Error;
  EXPECT_EQ(Value, 0x55);  // a file has no CMOS behind its data port
  EXPECT_EQ(Get(Path)[0x70], 0x41);
}

TEST(ClassifyDevice, OnlyARegularFileIsNvmemAndOnlyCharacterDevice1To4IsThePortDevice) {
  auto Node = [](mode_t Type, unsigned Major, unsigned Minor) {
    struct stat S {};
    S.st_mode = Type | 0600;
    S.st_rdev = makedev(Major, Minor);
    return S;
  };
  const struct {
    const char *Path;
    struct stat Info;
    DeviceKind Kind;
  } kCases[] = {
      {"/dev/nvram", Node(S_IFCHR, 10, 144), DeviceKind::Nvram},
      {"/tmp/renamed", Node(S_IFCHR, 10, 144), DeviceKind::Nvram},
      {"/dev/port", Node(S_IFCHR, 1, 4), DeviceKind::Port},
      {"/tmp/renamed", Node(S_IFCHR, 1, 4), DeviceKind::Port},
      // A file named /dev/port (in a chroot, a copy) is no port device.
      {"/dev/port", Node(S_IFREG, 0, 0), DeviceKind::Nvmem},
      {"/tmp/file", Node(S_IFREG, 0, 0), DeviceKind::Nvmem},
      {"/dev/rtc0", Node(S_IFCHR, 252, 0), DeviceKind::RtcClock},
      {"/dev/rtc", Node(S_IFCHR, 252, 0), DeviceKind::RtcClock},
      {"/dev/null", Node(S_IFCHR, 1, 3), DeviceKind::OtherDevice},
      {"/dev/mem", Node(S_IFCHR, 1, 1), DeviceKind::OtherDevice},
      {"/dev/sda", Node(S_IFBLK, 8, 0), DeviceKind::OtherDevice},
      {"/tmp", Node(S_IFDIR, 0, 0), DeviceKind::NotAFile},
      {"/tmp/fifo", Node(S_IFIFO, 0, 0), DeviceKind::NotAFile},
  };
  for (const auto &Case : kCases) {
    EXPECT_EQ(ClassifyDevice(Case.Path, Case.Info), Case.Kind) << Case.Path;
  }
}

// The driver's binding as sysfs shows it, on a small tree made here.
TEST_F(ScratchFile, RtcCmosBindingIsFoundThroughEitherBusOrTheClockDevicesName) {
  auto Make = [&](const std::string &Relative, const std::string &Text) {
    const std::string Path = Dir + "/" + Relative;
    ASSERT_EQ(std::system(("mkdir -p '" + Path.substr(0, Path.find_last_of('/')) + "'").c_str()), 0);
    Put(Path, std::vector<uint8_t>(Text.begin(), Text.end()));
  };
  EXPECT_EQ(RtcCmosBinding(Dir + "/none"), "");
  // A loaded driver bound to nothing shows only its controls.
  Make("sys1/bus/pnp/drivers/rtc_cmos/bind", "");
  Make("sys1/bus/pnp/drivers/rtc_cmos/unbind", "");
  Make("sys1/bus/pnp/drivers/rtc_cmos/uevent", "");
  EXPECT_EQ(RtcCmosBinding(Dir + "/sys1"), "");
  Make("sys1/bus/pnp/drivers/rtc_cmos/00:01/id", "PNP0b00");
  EXPECT_EQ(RtcCmosBinding(Dir + "/sys1"), "rtc_cmos bound to 00:01");
  Make("sys2/bus/platform/drivers/rtc_cmos/rtc_cmos/x", "");
  EXPECT_EQ(RtcCmosBinding(Dir + "/sys2"), "rtc_cmos bound to rtc_cmos");
  Make("sys3/class/rtc/rtc0/name", "rtc_cmos rtc_cmos\n");
  EXPECT_EQ(RtcCmosBinding(Dir + "/sys3"), "rtc_cmos, the driver of rtc0");
  Make("sys4/class/rtc/rtc0/name", "rtc-efi rtc-efi\n");
  EXPECT_EQ(RtcCmosBinding(Dir + "/sys4"), "");
}

// The nvmem file seen through a board with no upper bank, as on QEMU:
// 0x80..0xFF read 0xFF and writes there are lost, while the file keeps what it holds.
class NoUpperBank : public BoardCmos {
 public:
  explicit NoUpperBank(std::unique_ptr<BoardCmos> Inner) : Inner_(std::move(Inner)) {}
  std::string Describe() const override { return Inner_->Describe() + " without an upper bank"; }
  void ReadAll(CmosImage &Image) override {
    Inner_->ReadAll(Image);
    std::fill(Image.begin() + 0x80, Image.end(), 0xFF);
  }
  bool ReadByte(uint8_t Offset, uint8_t &Value, std::string &Error) override {
    if (Offset >= 0x80) {
      Value = 0xFF;
      return true;
    }
    return Inner_->ReadByte(Offset, Value, Error);
  }
  bool WriteByte(uint8_t Offset, uint8_t Value, std::string &Error) override {
    return Offset >= 0x80 || Inner_->WriteByte(Offset, Value, Error);
  }

 private:
  std::unique_ptr<BoardCmos> Inner_;
};

TEST_F(ScratchFile, OnABoardWithoutUpperBankWritesThereFailAndLeaveTheFileAsItWasWhileFixMakesItHealthy) {
  const std::string Path = Dir + "/nvmem";
  const CmosImage Image = DefaultImage();
  const std::vector<uint8_t> Device(Image.begin() + 0x0E, Image.end());
  Put(Path, Device);

  const struct {
    std::vector<uint8_t> Bytes;
    uint32_t Offset;
    const char *Message;
  } kCases[] = {
      {{0x12}, 0x80, "did not keep 0x80 (wrote 0x12, reads back 0xFF); the checksum fields were not written; nothing else had changed"},
      {{0x01, 0x02, 0x03}, 0x7F,
       "did not keep 0x80 (wrote 0x02, reads back 0xFF), 0x81 (wrote 0x03, reads back 0xFF); the checksum fields were "
       "not written; the old bytes were put back at 0x7F: the board holds what it held before"},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Message);
    NoUpperBank Board(OpenNvmem(Path));
    WriteArgs Args;
    Args.Offset = Case.Offset;
    Args.Bytes = Case.Bytes;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int Exit = WriteLive(Board, Path, Args);
    const std::string Out = testing::internal::GetCapturedStdout();
    const std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Exit, kExitUsage);
    EXPECT_EQ(Out, "");
    EXPECT_NE(Err.find(Case.Message), std::string::npos) << Err;
    EXPECT_EQ(Get(Path), Device);
  }

  // The checksums over the 0xFF bytes that the board reads are in the lower bank: fix stores them.
  NoUpperBank Board(OpenNvmem(Path));
  testing::internal::CaptureStdout();
  EXPECT_EQ(FixLive(Board, Path, FixArgs{}), kExitOk);
  const std::string Out = testing::internal::GetCapturedStdout();
  EXPECT_NE(Out.find("before: full checksum wrong"), std::string::npos) << Out;
  EXPECT_NE(Out.find("board now: healthy"), std::string::npos) << Out;
  const std::vector<uint8_t> After = Get(Path);
  for (size_t K = 0; K < After.size(); ++K) {
    const unsigned Offset = 0x0E + K;
    const bool Field = Offset == 0x58 || Offset == 0x59;
    if (!Field) {
      EXPECT_EQ(After[K], Device[K]) << Hex(Offset);
    }
  }
  CmosImage Seen;
  Board.ReadAll(Seen);
  EXPECT_EQ(AnalyseChecksums(Seen).Outcome, Verdict::Healthy);
}

}  // namespace
}  // namespace cmosctl
