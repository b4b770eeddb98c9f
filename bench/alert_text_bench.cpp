// Reading a 64 KiB alert text into its fields.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "window/AlertText.h"

namespace vigilon::bench {
namespace {

void BM_ReadAlertText(benchmark::State& state) {
  // AlertFrame takes the whole frame size, so adding kHeaderSize back makes the text exactly
  // range(0) bytes: Arg(64 << 10) gives a 65536-byte text after a header that is then skipped.
  const std::vector<uint8_t> frame = AlertFrame(static_cast<int32_t>(state.range(0)) + kHeaderSize);
  const uint8_t* text = frame.data() + kHeaderSize;
  const auto length = static_cast<int32_t>(frame.size()) - kHeaderSize;
  for (auto _ : state) {
    AlertFields fields = ReadAlertText(text, length);
    benchmark::DoNotOptimize(fields.BodyLines.data());
  }
  // Throughput counts only the text bytes the reader parsed, not the header.
  state.SetBytesProcessed(state.iterations() * length);
}

BENCHMARK(BM_ReadAlertText)->Arg(64 << 10);

}  // namespace
}  // namespace vigilon::bench
