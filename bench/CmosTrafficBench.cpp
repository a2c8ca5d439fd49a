// Port traffic of each boot path and PPI operation on the simulated platform,
// side by side with its floor: the accesses that the CMOS rules prescribe for
// that operation, written out below by hand. On a board every CMOS port access
// costs about a microsecond on the LPC bus, so an access above the floor is
// waste, and one below it means a rule was skipped. Every row runs on every
// build this binary has; beside the traffic stand the shipped image's exact
// figures, measured in the emulated guest: instructions executed and peak
// stack, against the static stack report's figure for the same function.
//
//   cmos_traffic_bench                     prints the table
//   cmos_traffic_bench --check             also exits 1 when a row is off its
//                                          floor on any build, when a build's
//                                          log differs from the host build's,
//                                          or when the image's peak stack
//                                          exceeds the static report's figure
//   cmos_traffic_bench --size-report FILE  the PEIM's flash and stack report
//                                          (from the IA32 build): its figures
//                                          beside the image's, and the report
//                                          printed after the table
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <map>
#include <memory>
#include <sstream>

#include "CmosAccessPpi.h"
#include "ModuleBuild.h"
#include "SimPlatform.h"
#ifdef CMOS_WITH_EMULATOR
#include "ImageRunner.h"
#endif

namespace {

// Port costs of the building blocks, in port accesses.
constexpr int kByte = 2;                // index write + data access, any bank
constexpr int kRtcInitialize = 10;      // A := 0x26, then B read, SET, read, SET cleared
constexpr int kUserBytes = 242;         // offsets 0x0E..0xFF
constexpr int kPairRecheck = kByte;     // 0x31 read again whenever a range read covers 0x30
constexpr int kHardwareRangeRead = kUserBytes * kByte + kPairRecheck;  // 486: no mirror
constexpr int kMirrorCheck = 4 * kByte; // 0x3E, 0x3F, 0x58, 0x59 against the mirror's fields
constexpr int kGuardedRtcByte = kByte + kByte;  // one poll of register A (UIP clear), then the byte
constexpr int kResetReads = (50 + 9) * kByte;   // 0x0E..0x3F and the nine preserved offsets

// The board's CMOS for every row: healthy, with both checksums known in closed
// form. The low range holds 01..06 at 0x0E..0x13 and a sound pair 0x5A/0xA5 at
// 0x30/0x31: low checksum 0x1D51, stored as 0x51, 0x3A. Above the low field
// only 0x40 is nonzero (0x01). The running checksum returns to zero after a
// current low field, so the full checksum is that of 0x40..0xFF alone: 0x11ED,
// stored big-endian as 0x11, 0xED.
std::vector<uint8_t> BoardCmos() {
  std::vector<uint8_t> Image(256, 0);
  // RTC registers as a running clock leaves them; no row depends on them.
  const uint8_t Rtc[14] = {0x30, 0, 0x15, 0, 0x09, 0, 0x03, 0x23, 0x12, 0x26, 0x26, 0x02, 0x00, 0x80};
  std::memcpy(Image.data(), Rtc, sizeof(Rtc));
  const uint8_t Low[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(&Image[0x0E], Low, sizeof(Low));
  Image[0x30] = 0x5A;
  Image[0x31] = 0xA5;
  Image[0x3E] = 0x51;
  Image[0x3F] = 0x3A;
  Image[0x40] = 0x01;
  Image[0x58] = 0x11;
  Image[0x59] = 0xED;
  return Image;
}

struct Counts {
  size_t Ports = 0;
  size_t Msr = 0;
  size_t Mmio = 0;
  size_t CmosBytesWritten = 0;  // data-port writes, 0x71 or 0x73
};

Counts CountSince(const sim::Log &Trace, size_t Mark) {
  Counts C;
  const auto &Events = Trace.All();
  for (size_t I = Mark; I < Events.size(); ++I) {
    const sim::Event &E = Events[I];
    switch (E.Kind) {
      case sim::EventKind::PortRead:
        ++C.Ports;
        break;
      case sim::EventKind::PortWrite:
        ++C.Ports;
        C.CmosBytesWritten += E.Address == 0x71 || E.Address == 0x73;
        break;
      case sim::EventKind::MsrRead:
        ++C.Msr;
        break;
      case sim::EventKind::MmioRead:
        ++C.Mmio;
        break;
      default:
        break;
    }
  }
  return C;
}

// One row: how the platform is prepared (untimed), the operation measured, its
// port floor and the CMOS bytes it must write. No row polls UIP long enough to
// stall, so every row must read no MSR and no APIC register.
// Root is the function of the static stack report the operation enters.
struct Row {
  const char *Name;
  std::function<void(sim::Platform &, builds::ModuleBuild &)> Prepare;
  std::function<EFI_STATUS(sim::Platform &, builds::ModuleBuild &)> Run;
  int Floor;
  int BytesFloor;
  const char *Root;
};

const CMOS_ACCESS_PPI *Ppi(sim::Platform &P) {
  return static_cast<const CMOS_ACCESS_PPI *>(P.Pei.FindPpi(gCmosAccessPpiGuid));
}

EFI_STATUS PpiRead(sim::Platform &P, uint32_t Count, uint32_t Offset) {
  uint8_t Buffer[256];
  return Ppi(P)->Read(P.Pei.Services(), Ppi(P), Buffer, Count, Offset);
}

EFI_STATUS PpiWrite(sim::Platform &P, const std::vector<uint8_t> &Bytes, uint32_t Offset) {
  return Ppi(P)->Write(P.Pei.Services(), Ppi(P), Bytes.data(), static_cast<uint32_t>(Bytes.size()),
                       Offset);
}

EFI_STATUS PpiReset(sim::Platform &P, builds::ModuleBuild &) {
  return Ppi(P)->ResetToDefaults(P.Pei.Services(), Ppi(P));
}

void LoadBoard(sim::Platform &P, builds::ModuleBuild &) { P.Cmos.Load(BoardCmos()); }

void BootBoard(sim::Platform &P, builds::ModuleBuild &M) {
  LoadBoard(P, M);
  if (M.Entry() != EFI_SUCCESS || Ppi(P) == nullptr) {
    throw std::runtime_error("the board did not boot");
  }
}

std::vector<Row> Rows() {
  std::vector<Row> R;
  auto Boot = [](sim::Platform &, builds::ModuleBuild &M) { return M.Entry(); };

  // RTC initialisation, then 0x0E..0xFF from the hardware (no mirror yet);
  // both checksums hold, so nothing is written back.
  R.push_back({"healthy boot", LoadBoard, Boot,
               kRtcInitialize + kHardwareRangeRead,  // 10 + 242 x 2 + 2 = 496
               3,                                    // A, B with SET, B without SET
               "CmosPeiEntryPoint"});

  // Dispatched once the Foundation runs from permanent memory: the same
  // traffic, and the notification called at once from inside NotifyPpi.
  R.push_back({"healthy boot after the move",
               [](sim::Platform &P, builds::ModuleBuild &M) {
                 P.Pei.MoveToPermanentMemory();
                 LoadBoard(P, M);
               },
               Boot, kRtcInitialize + kHardwareRangeRead, 3, "CmosPeiEntryPoint"});

  // The Foundation's move after a boot in temporary memory: the notification
  // stores the new services pointer and touches no port.
  R.push_back({"move to permanent memory", BootBoard,
               [](sim::Platform &P, builds::ModuleBuild &) {
                 P.Pei.MoveToPermanentMemory();
                 const auto &Calls = P.Pei.NotificationCalls();
                 return Calls.size() == 1 && P.StoredServices == P.Pei.Services() ? Calls[0].Status : EFI_NOT_FOUND;
               },
               0, 0, "CmosMemoryDiscoveredNotify"});

  // As above, plus the repaired low field written back: 0x3E and 0x3F.
  R.push_back({"boot, low checksum repaired",
               [](sim::Platform &P, builds::ModuleBuild &M) {
                 LoadBoard(P, M);
                 P.Cmos.Poke(0x3E, 0);
                 P.Cmos.Poke(0x3F, 0);
               },
               Boot, kRtcInitialize + kHardwareRangeRead + 2 * kByte,  // 496 + 4 = 500
               3 + 2, "CmosPeiEntryPoint"});

  // Full field wrong: the image is saved, then reset before the mirror
  // exists, so the reset's range write reads 0x0E..0xFF from the hardware
  // again and stores all 242 bytes.
  R.push_back({"boot, full checksum recovery",
               [](sim::Platform &P, builds::ModuleBuild &M) {
                 LoadBoard(P, M);
                 P.Cmos.Poke(0x58, 0);
                 P.Cmos.Poke(0x59, 0);
               },
               Boot,
               kRtcInitialize + kHardwareRangeRead  // boot read: 496
                   + kResetReads                    // 0x0E..0x3F and the preserved offsets: 118
                   + kHardwareRangeRead             // the range write's own read: 486
                   + kUserBytes * kByte,            // every offset stored: 484; 1584 in all
               3 + kUserBytes, "CmosPeiEntryPoint"});

  // A mirror whose fields agree serves 0x0E..0xFF without a port access.
  R.push_back({"Read 0x0E..0xFF (mirror)", BootBoard,
               [](sim::Platform &P, builds::ModuleBuild &) { return PpiRead(P, 242, 0x0E); },
               kMirrorCheck,  // 8
               0, "CmosPpiRead"});

  // The RTC's registers always come from the hardware; 0x00..0x09 each after
  // one poll of register A.
  R.push_back({"Read 0x00..0x0D", BootBoard,
               [](sim::Platform &P, builds::ModuleBuild &) { return PpiRead(P, 14, 0x00); },
               kMirrorCheck + 10 * kGuardedRtcByte + 4 * kByte,  // 8 + 40 + 8 = 56
               0, "CmosPpiRead"});

  // 0x40 from 0x01 to 0x00 leaves 0x40..0xFF all zero: the full checksum
  // becomes 0x0000, so both of its bytes change; the low field does not.
  R.push_back({"Write 1 changed byte at 0x40", BootBoard,
               [](sim::Platform &P, builds::ModuleBuild &) { return PpiWrite(P, {0x00}, 0x40); },
               kMirrorCheck            // the write's own read
                   + kMirrorCheck      // the mirror obtained again before the store
                   + 3 * kByte,        // 0x40, 0x58, 0x59: 8 + 8 + 6 = 22
               3, "CmosPpiWrite"});

  // All of 0x0E..0xFF: the board's low range kept, 0x40 cleared, 0x80 at 0x57
  // and 0x11 at 0x80. The full checksum of that image is 0x0E00: 0x58 and 0x59
  // both change; 0x31 follows the unchanged 0x30, and the low field stays.
  R.push_back({"Write 242 bytes", BootBoard,
               [](sim::Platform &P, builds::ModuleBuild &) {
                 std::vector<uint8_t> Image = BoardCmos();
                 Image[0x40] = 0x00;
                 Image[0x57] = 0x80;
                 Image[0x80] = 0x11;
                 Image[0x58] = Image[0x59] = 0xEE;  // the caller's checksum bytes are replaced
                 return PpiWrite(P, std::vector<uint8_t>(Image.begin() + 0x0E, Image.end()), 0x0E);
               },
               kMirrorCheck + kMirrorCheck + 5 * kByte,  // 0x40, 0x57, 0x58, 0x59, 0x80: 26
               5, "CmosPpiWrite"});

  // Bytes that CMOS already holds: same image, same checksums, nothing stored.
  R.push_back({"Write unchanged bytes", BootBoard,
               [](sim::Platform &P, builds::ModuleBuild &) { return PpiWrite(P, {1, 2, 3, 4, 5, 6}, 0x0E); },
               kMirrorCheck + kMirrorCheck,  // 16
               0, "CmosPpiWrite"});

  // Without a mirror a write stores every offset of 0x0E..0xFF.
  R.push_back({"Write 1 byte, no mirror",
               [](sim::Platform &P, builds::ModuleBuild &M) {
                 LoadBoard(P, M);
                 P.Pei.Fail.CreateHob = true;
                 if (M.Entry() != EFI_SUCCESS) {
                   throw std::runtime_error("the board did not boot");
                 }
               },
               [](sim::Platform &P, builds::ModuleBuild &) { return PpiWrite(P, {0x00}, 0x40); },
               kHardwareRangeRead + kUserBytes * kByte,  // 486 + 484 = 970
               kUserBytes, "CmosPpiWrite"});

  // The reset keeps 0x0E..0x3F, so only 0x40 and the full field (0x11ED to
  // 0x0000, as above) differ from the mirror.
  R.push_back({"ResetToDefaults", BootBoard, PpiReset,
               kResetReads                                // preserved bytes from the hardware: 118
                   + kMirrorCheck + kMirrorCheck          // the range write's two mirror checks
                   + 3 * kByte,                           // 0x40, 0x58, 0x59: 140
               3, "CmosPpiResetToDefaults"});

  // A second reset finds nothing different.
  R.push_back({"ResetToDefaults again",
               [](sim::Platform &P, builds::ModuleBuild &M) {
                 BootBoard(P, M);
                 if (PpiReset(P, M) != EFI_SUCCESS) {
                   throw std::runtime_error("the first reset failed");
                 }
               },
               PpiReset, kResetReads + kMirrorCheck + kMirrorCheck,  // 134
               0, "CmosPpiResetToDefaults"});
  return R;
}

// The static report's peak stack of each root, from its lines
// "    CmosPpiRead                      80 bytes   CmosPpiRead > ...".
std::map<std::string, uint32_t> StaticPeaks(const std::string &Report) {
  std::map<std::string, uint32_t> Peaks;
  std::istringstream In(Report);
  std::string Line;
  bool InStack = false;
  while (std::getline(In, Line)) {
    if (Line.find("peak stack depth") != std::string::npos) {
      InStack = true;
      continue;
    }
    std::istringstream Words(Line);
    std::string Root, Unit;
    uint32_t Bytes = 0;
    if (InStack && (Words >> Root >> Bytes >> Unit) && Unit == "bytes") {
      Peaks[Root] = Bytes;
    }
  }
  return Peaks;
}

// One row on one build: its traffic, its whole transcript, and for the
// image the figures of the measured call.
struct Measured {
  EFI_STATUS Status = EFI_SUCCESS;
  Counts C;
  std::vector<std::string> Log;
  std::vector<std::string> Faults;
  uint64_t Instructions = 0;
  uint32_t Stack = 0;
};

Measured Measure(const Row &R, const builds::Kind &Build) {
  Measured Out;
  sim::Platform P;
  const std::unique_ptr<builds::ModuleBuild> M = builds::Make(Build, P);
#ifdef CMOS_WITH_EMULATOR
  if (M->Runner() != nullptr) {
    // The figures come from per-block counts and the stack's stores; each
    // call's are checked against a count at every instruction (a fault, so
    // the row fails, when they differ).
    M->Runner()->CheckFigures(true);
  }
#endif
  R.Prepare(P, *M);
  const size_t Mark = P.Trace.Mark();
  Out.Status = R.Run(P, *M);
  Out.C = CountSince(P.Trace, Mark);
  Out.Log = builds::Transcript(P);
  Out.Faults = P.Faults;
#ifdef CMOS_WITH_EMULATOR
  if (M->Runner() != nullptr) {
    Out.Instructions = M->Runner()->LastCall().Instructions;
    Out.Stack = M->Runner()->LastCall().PeakStack;
  }
#endif
  return Out;
}

bool OffFloor(const Row &R, const Measured &M) {
  return M.Status != EFI_SUCCESS || M.C.Ports != static_cast<size_t>(R.Floor) || M.C.Msr != 0 ||
         M.C.Mmio != 0 || M.C.CmosBytesWritten != static_cast<size_t>(R.BytesFloor) || !M.Faults.empty();
}

}  // namespace

int main(int argc, char **argv) {
  bool Check = false;
  const char *SizeReport = nullptr;
  for (int I = 1; I < argc; ++I) {
    if (std::strcmp(argv[I], "--check") == 0) {
      Check = true;
    } else if (std::strcmp(argv[I], "--size-report") == 0 && I + 1 < argc) {
      SizeReport = argv[++I];
    } else {
      std::fprintf(stderr, "usage: %s [--check] [--size-report FILE]\n", argv[0]);
      return 2;
    }
  }
  std::string Report;
  if (SizeReport != nullptr) {
    std::ifstream In(SizeReport);
    if (!In) {
      std::fprintf(stderr, "no flash and stack report at %s: build the ia32 preset first\n", SizeReport);
      return 2;
    }
    Report.assign(std::istreambuf_iterator<char>(In), {});
  }

  const std::map<std::string, uint32_t> Peaks = StaticPeaks(Report);
  bool Image = false;
  for (const builds::Kind &Build : builds::All()) {
    Image = Image || Build.Image;
  }
  int Failures = 0;
  std::printf("%-30s %6s %6s %5s %5s %8s %8s", "operation", "ports", "floor", "MSR", "MMIO", "written", "w-floor");
  if (Image) {
    std::printf(" | image: %12s %6s %7s", "instructions", "stack", "static");
  }
  std::printf("\n");
  for (const Row &Row : Rows()) {
    const Measured Host = Measure(Row, builds::Host());
    std::vector<std::string> Notes;
    bool Off = OffFloor(Row, Host);
    const Measured *Shown = nullptr;
    std::vector<Measured> Images;
    for (const builds::Kind &Build : builds::All()) {
      if (!Build.Image) {
        continue;
      }
      Images.push_back(Measure(Row, Build));
      const Measured &M = Images.back();
      Off = Off || OffFloor(Row, M);
      const std::string Difference = builds::FirstDifference(Host.Log, M.Log);
      if (!Difference.empty()) {
        Notes.push_back(Build.Name + " differs from the host build at " + Difference);
      }
      if (M.Instructions != Images.front().Instructions || M.Stack != Images.front().Stack) {
        Notes.push_back(Build.Name + " has other figures than the image at its first base");
      }
    }
    if (!Images.empty()) {
      Shown = &Images.front();
    }
    std::printf("%-30s %6zu %6d %5zu %5zu %8zu %8d", Row.Name, Host.C.Ports, Row.Floor, Host.C.Msr, Host.C.Mmio,
                Host.C.CmosBytesWritten, Row.BytesFloor);
    if (Shown != nullptr) {
      const auto Peak = Peaks.find(Row.Root);
      std::printf(" |        %12llu %6u %7s", static_cast<unsigned long long>(Shown->Instructions), Shown->Stack,
                  Peak == Peaks.end() ? "-" : std::to_string(Peak->second).c_str());
      if (Peak != Peaks.end() && Shown->Stack > Peak->second) {
        Notes.push_back(std::string("the image's peak stack exceeds the static report's figure for ") + Row.Root);
      }
    }
    std::printf("%s\n", Off ? "  OFF FLOOR" : "");
    if (Host.Status != EFI_SUCCESS) {
      std::printf("  status %s\n", sim::Hex(Host.Status, 8).c_str());
    }
    for (const Measured *M = &Host; M != nullptr; M = M == &Host && !Images.empty() ? &Images.front() : nullptr) {
      for (const std::string &Fault : M->Faults) {
        std::printf("  fault: %s\n", Fault.c_str());
      }
    }
    for (const std::string &Note : Notes) {
      std::printf("  %s\n", Note.c_str());
    }
    Failures += Off || !Notes.empty();
  }
  if (Image) {
    std::printf("\nimage: instructions executed in the image by the measured call, and its peak stack in bytes\n"
                "(lowest ESP reached, return addresses and service arguments included), against the static\n"
                "report's figure for the function it enters; the same at both load bases.\n");
  }

  if (!Report.empty()) {
    std::printf("\n%s", Report.c_str());
  }

  if (Check && Failures != 0) {
    std::fprintf(stderr, "%d row(s) off their floor, differing between builds or over the static stack figure\n",
                 Failures);
    return 1;
  }
  return 0;
}
