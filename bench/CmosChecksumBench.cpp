// Cost per byte of the checksum engine on the host, beside a plain
// table-driven loop over the same bytes: compare bytes_per_second, or its
// inverse per_byte. The baseline's table is built here from the bit rule, so
// it shares nothing with the engine but the rule.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "image/CmosChecksum.h"

namespace {

// Time per byte, beside the throughput that SetBytesProcessed reports.
void CountBytes(benchmark::State &State, int64_t BytesPerIteration) {
  State.SetBytesProcessed(State.iterations() * BytesPerIteration);
  State.counters["per_byte"] = benchmark::Counter(
      static_cast<double>(BytesPerIteration),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::array<uint16_t, 256> BaselineTable() {
  std::array<uint16_t, 256> Table{};
  for (unsigned I = 0; I < 256; ++I) {
    unsigned Entry = __builtin_parity(I);
    for (unsigned K = 0; K <= 6; ++K) {
      Entry |= static_cast<unsigned>(__builtin_parity(I & ((2u << K) - 1))) << (7 + K);
    }
    Table[I] = static_cast<uint16_t>(Entry);
  }
  return Table;
}

const std::array<uint16_t, 256> kBaseline = BaselineTable();

uint16_t BaselineChecksum(const uint8_t *Image, unsigned First, unsigned Last) {
  uint16_t Running = 0;
  for (unsigned Offset = First; Offset <= Last; ++Offset) {
    Running = static_cast<uint16_t>(((Running >> 7) & 0xFE) ^ kBaseline[(Running ^ Image[Offset]) & 0xFF]);
  }
  return Running;
}

// A busy image: every byte differs, so no branch or table line is favoured.
std::array<uint8_t, 256> SampleImage() {
  std::array<uint8_t, 256> Image{};
  uint32_t State = 0x12345678;
  for (uint8_t &Byte : Image) {
    State = State * 1103515245u + 12345u;
    Byte = static_cast<uint8_t>(State >> 16);
  }
  return Image;
}

constexpr unsigned kFirst = 0x0E;
constexpr unsigned kLast = 0xFF;
constexpr int64_t kBytes = kLast - kFirst + 1;

void EngineFullRange(benchmark::State &State) {
  std::array<uint8_t, 256> Image = SampleImage();
  for (auto _ : State) {
    benchmark::DoNotOptimize(Image.data());
    benchmark::DoNotOptimize(CmosChecksumCompute(Image.data(), kFirst, kLast));
  }
  CountBytes(State, kBytes);
}

void BaselineFullRange(benchmark::State &State) {
  std::array<uint8_t, 256> Image = SampleImage();
  if (BaselineChecksum(Image.data(), kFirst, kLast) != CmosChecksumCompute(Image.data(), kFirst, kLast)) {
    State.SkipWithError("the baseline and the engine disagree");
    return;
  }
  for (auto _ : State) {
    benchmark::DoNotOptimize(Image.data());
    benchmark::DoNotOptimize(BaselineChecksum(Image.data(), kFirst, kLast));
  }
  CountBytes(State, kBytes);
}

// What a range write pays after its merge: the low range (48 bytes), then the
// full range (242 bytes), with the field encodings in between.
void EngineUpdateChecksums(benchmark::State &State) {
  std::array<uint8_t, 256> Image = SampleImage();
  for (auto _ : State) {
    CmosUpdateChecksums(Image.data());
    benchmark::ClobberMemory();
  }
  CountBytes(State, 48 + kBytes);
}

}  // namespace

BENCHMARK(EngineFullRange);
BENCHMARK(BaselineFullRange);
BENCHMARK(EngineUpdateChecksums);

BENCHMARK_MAIN();
