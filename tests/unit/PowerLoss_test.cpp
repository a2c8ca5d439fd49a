// Power loss in the middle of a write or a reset: for every k from 0 to the
// number of CMOS data-port writes the operation makes, power fails after the
// k-th write lands, and the next boot runs on what CMOS then holds. That boot
// must come up with checksums valid for what a read delivers, save exactly
// the boot image when the full checksum failed, and leave a CMOS on which the
// boot after it finds nothing to repair. On every build: a cut lands between
// two data-port writes of whichever code makes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "CmosAccessPpi.h"
#include "CmosModel.h"
#include "ModelCompare.h"
#include "ModuleBuild.h"
#include "SimPlatform.h"

namespace {

struct Case {
  const char *Name;
  bool Mirror;  // whether CreateHob works at the boot before the operation
  std::vector<uint8_t> Data;  // bytes written, empty for a reset
  uint32_t Offset;
};

void PrintTo(const Case &C, std::ostream *Out) { *Out << C.Name; }

// A sound image with bytes everywhere: the pair holds, both checksums are
// valid, and the regions a reset clears are not zero.
model::Image BaseImage() {
  model::Image Image{};
  uint32_t X = 0x2545F491;
  for (unsigned N = 0x0E; N < 256; ++N) {
    X ^= X << 13;
    X ^= X >> 17;
    X ^= X << 5;
    Image[N] = static_cast<uint8_t>(X >> 11);
  }
  Image[0x31] = static_cast<uint8_t>(~Image[0x30]);
  model::Recompute(Image);
  return Image;
}

std::vector<uint8_t> NewBytes() {
  std::vector<uint8_t> Bytes(242);
  for (size_t I = 0; I < Bytes.size(); ++I) {
    Bytes[I] = static_cast<uint8_t>(I * 7 + 3);
  }
  return Bytes;
}

const CMOS_ACCESS_PPI *InstalledPpi(sim::Platform &P) {
  const EFI_GUID Guid = {0x13CFE225, 0xE07B, 0x40F3, {0x97, 0x03, 0xEB, 0xE9, 0x93, 0x18, 0x76, 0x6E}};
  return static_cast<const CMOS_ACCESS_PPI *>(P.Pei.FindPpi(Guid));
}

EFI_STATUS RunOperation(const Case &C, const CMOS_ACCESS_PPI *Ppi) {
  if (C.Data.empty()) {
    return Ppi->ResetToDefaults(nullptr, Ppi);
  }
  return Ppi->Write(nullptr, Ppi, C.Data.data(), static_cast<uint32_t>(C.Data.size()), C.Offset);
}

// Boots on the base image, runs the operation with power failing after Limit
// more data-port writes (negative: no failure), and returns what CMOS holds
// and how many data-port writes the operation made.
std::vector<uint8_t> CutPower(const builds::Kind &Build, const Case &C, int64_t Limit, uint64_t *Writes = nullptr) {
  sim::Platform P;
  const std::unique_ptr<builds::ModuleBuild> Module = builds::Make(Build, P);
  const model::Image Base = BaseImage();
  P.Cmos.Load(std::vector<uint8_t>(Base.begin(), Base.end()));
  P.Pei.Fail.CreateHob = !C.Mirror;
  EXPECT_EQ(Module->Entry(), EFI_SUCCESS);
  const CMOS_ACCESS_PPI *Ppi = InstalledPpi(P);
  EXPECT_NE(Ppi, nullptr);
  const uint64_t Before = P.Cmos.DataWrites();
  if (Limit >= 0) {
    P.Cmos.SetWriteLimit(static_cast<int64_t>(Before) + Limit);
  }
  EXPECT_EQ(RunOperation(C, Ppi), EFI_SUCCESS);
  if (Writes != nullptr) {
    *Writes = P.Cmos.DataWrites() - Before;
  }
  for (const std::string &Fault : P.Faults) {
    ADD_FAILURE() << Fault;
  }
  return P.Cmos.Snapshot();
}

// The boot's outcome as the platform shows it: a saved variable, else a
// CMOS write beyond the RTC initialisation's three, else nothing.
model::BootOutcome Observed(const sim::Platform &P, uint64_t DataWrites) {
  if (!P.Pei.VariableWrites().empty()) {
    return model::BootOutcome::Recovered;
  }
  return DataWrites > 3 ? model::BootOutcome::LowRepaired : model::BootOutcome::Healthy;
}

// The boot after power loss, judged against the model; returns its outcome.
model::BootOutcome BootAfterLoss(const builds::Kind &Build, const std::vector<uint8_t> &Cmos,
                                 const std::string &Where) {
  SCOPED_TRACE(Where);
  sim::Platform P;
  const std::unique_ptr<builds::ModuleBuild> Module = builds::Make(Build, P);
  P.Cmos.Load(Cmos);
  model::Machine M;
  std::copy(Cmos.begin(), Cmos.end(), M.Cmos.begin());

  EXPECT_EQ(Module->Entry(), EFI_SUCCESS);
  const model::BootOutcome Outcome = Observed(P, P.Cmos.DataWrites());
  EXPECT_EQ(M.Boot({}), model::Status::Success);
  EXPECT_EQ(Outcome, M.LastBoot) << "the model has " << model::Name(M.LastBoot);
  for (const std::string &D : model::Compare(P, M)) {
    ADD_FAILURE() << D;
  }
  if (Outcome == model::BootOutcome::Recovered) {
    // Exactly what the boot read and the verification made of the image.
    EXPECT_EQ(P.Pei.VariableWrites().size(), 1u);
    if (!P.Pei.VariableWrites().empty()) {
      const std::vector<uint8_t> Expected(M.BootImage.begin(), M.BootImage.end());
      EXPECT_EQ(P.Pei.VariableWrites()[0].Data, Expected);
    }
  }
  model::Image After;
  std::copy(P.Cmos.Bytes(), P.Cmos.Bytes() + 256, After.begin());
  EXPECT_TRUE(model::ChecksumsHold(model::Delivered(After)));

  // Nothing is left half done: the boot after this one finds CMOS sound.
  P.Pei.Restart();
  const uint64_t Before = P.Cmos.DataWrites();
  EXPECT_EQ(Module->Entry(), EFI_SUCCESS);
  EXPECT_EQ(P.Cmos.DataWrites() - Before, 3u) << "the second boot wrote more than the RTC registers";
  EXPECT_TRUE(P.Pei.VariableWrites().empty());
  for (const std::string &Fault : P.Faults) {
    ADD_FAILURE() << Fault;
  }
  return Outcome;
}

// Outcomes by k, runs of equal outcomes on one line.
void PrintTable(const Case &C, const std::vector<model::BootOutcome> &ByK) {
  std::printf("%s (%zu data-port writes): ", C.Name, ByK.size() - 1);
  size_t Start = 0;
  for (size_t K = 1; K <= ByK.size(); ++K) {
    if (K == ByK.size() || ByK[K] != ByK[Start]) {
      if (Start + 1 == K) {
        std::printf("k %zu %s", Start, model::Name(ByK[Start]));
      } else {
        std::printf("k %zu..%zu %s", Start, K - 1, model::Name(ByK[Start]));
      }
      std::printf(K == ByK.size() ? "\n" : "; ");
      Start = K;
    }
  }
}

class PowerLoss : public ::testing::TestWithParam<std::tuple<builds::Kind, Case>> {};

TEST_P(PowerLoss, EveryCutPointBootsToValidChecksums) {
  const builds::Kind &Build = std::get<0>(GetParam());
  const Case &C = std::get<1>(GetParam());
  uint64_t Writes = 0;
  const std::vector<uint8_t> Complete = CutPower(Build, C, -1, &Writes);
  ASSERT_GT(Writes, 0u);

  std::vector<model::BootOutcome> ByK;
  for (uint64_t K = 0; K <= Writes; ++K) {
    const std::vector<uint8_t> Cmos = CutPower(Build, C, static_cast<int64_t>(K));
    if (K == Writes) {
      EXPECT_EQ(Cmos, Complete);
    }
    ByK.push_back(BootAfterLoss(Build, Cmos, std::string(C.Name) + ", power lost after write " + std::to_string(K)));
  }
  if (!Build.Image) {
    PrintTable(C, ByK);  // the same table on every build, printed once
  }
  // Before the first write and after the last, CMOS is whole.
  EXPECT_EQ(ByK.front(), model::BootOutcome::Healthy);
  EXPECT_EQ(ByK.back(), model::BootOutcome::Healthy);
}

// One byte in each checksum region and at the paired byte, 242 bytes with and
// without a mirror (only changed bytes, or all of them, reach CMOS), and the
// reset with and without one.
INSTANTIATE_TEST_SUITE_P(
    Operations, PowerLoss,
    ::testing::Combine(::testing::ValuesIn(builds::All()), ::testing::Values(Case{"byte at 0x20", true, {0xC4}, 0x20},
                      Case{"byte at 0x30", true, {0x3C}, 0x30},
                      Case{"byte at 0x40", true, {0xC4}, 0x40},
                      Case{"byte at 0x90", true, {0xC4}, 0x90},
                      Case{"byte at 0x40, no mirror", false, {0xC4}, 0x40},
                      Case{"242 bytes", true, NewBytes(), 0x0E},
                      Case{"242 bytes, no mirror", false, NewBytes(), 0x0E},
                      Case{"reset", true, {}, 0},
                      Case{"reset, no mirror", false, {}, 0})),
    [](const ::testing::TestParamInfo<std::tuple<builds::Kind, Case>> &Info) {
      std::string Name = std::get<0>(Info.param).Name + "_";
      for (const char *P = std::get<1>(Info.param).Name; *P != 0; ++P) {
        if ((*P >= '0' && *P <= '9') || (*P >= 'A' && *P <= 'Z') || (*P >= 'a' && *P <= 'z')) {
          Name += *P;
        }
      }
      return Name;
    });

}  // namespace
