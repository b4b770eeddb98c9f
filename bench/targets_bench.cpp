// Matching one alert's targets against every known workstation, as the server does on its event
// loop for each send: a thousand targets against 5,000 workstations, by names and by patterns,
// indexed against the baseline of matching each target in turn.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "delivery/Types.h"

namespace vigilon::server {
namespace {

constexpr int kWorkstations = 5000;
constexpr int kTargets = 1000;

std::vector<WorkstationKey> Workstations() {
  std::vector<WorkstationKey> keys;
  char machine[32], login[32];
  for (int i = 0; i < kWorkstations; ++i) {
    std::snprintf(machine, sizeof machine, "PC-SITE-%05d", i);
    std::snprintf(login, sizeof login, "utilisateur%05d", i);
    keys.push_back({machine, login});
  }
  return keys;
}

// range(0): 0 names, 1 patterns. Every other target names a workstation that exists.
std::vector<Target> Targets(int64_t patterns) {
  std::vector<Target> targets;
  char text[48];
  for (int i = 0; i < kTargets; ++i) {
    std::snprintf(text, sizeof text, patterns ? "machine:pc-site-%05d*" : "machine:pc-site-%05d",
                  i * 2 * kWorkstations / kTargets / 2 + (i % 2) * 100000);
    targets.push_back(*Target::Parse(text));
  }
  return targets;
}

void BM_MatchTargetsIndexed(benchmark::State& state) {
  const std::vector<WorkstationKey> keys = Workstations();
  const std::vector<Target> targets = Targets(state.range(0));
  int64_t matched = 0;
  for (auto _ : state) {
    const TargetIndex index(targets, nullptr);
    for (const WorkstationKey& key : keys) matched += index.Matches(key);
  }
  benchmark::DoNotOptimize(matched);
}

void BM_MatchTargetsBaseline(benchmark::State& state) {
  const std::vector<WorkstationKey> keys = Workstations();
  const std::vector<Target> targets = Targets(state.range(0));
  int64_t matched = 0;
  for (auto _ : state) {
    for (const WorkstationKey& key : keys) matched += MatchesAny(targets, key);
  }
  benchmark::DoNotOptimize(matched);
}

BENCHMARK(BM_MatchTargetsIndexed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchTargetsBaseline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vigilon::server
