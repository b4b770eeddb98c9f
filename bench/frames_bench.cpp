// Frame reading and writing over loopback, each against a baseline that moves the same bytes
// through the same kind of socket with plain blocking calls, in the same run.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "protocol/Frames.h"
#include "protocol/TcpClient.h"

namespace vigilon::bench {
namespace {

// Each writer pass is at least this long, so small frames do not cost a system call each.
constexpr size_t kStreamBytes = 1 << 20;

bool ConnectClient(TcpClient& client, uint16_t port) {
  client.SetHost("127.0.0.1");
  client.SetPort(port);
  client.SetConnectTimeout(5000);
  return client.Connect().ok;
}

int32_t CountFrame(void* count, const std::vector<uint8_t>& frame, const TDataEntete&) {
  benchmark::DoNotOptimize(frame.data());
  ++*static_cast<int64_t*>(count);
  return 0;
}

void BM_ReceiveFrame(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  LoopbackListener server;
  TcpClient client;
  if (!ConnectClient(client, server.port())) return state.SkipWithError("connect failed");
  StreamWriter writer(server.Accept(), FrameStream(size, kStreamBytes));
  int64_t frames = 0;
  const FrameHandler handler(&frames, &CountFrame);
  for (auto _ : state) {
    if (ReceiveFrame(client, handler) != 0) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
  client.Disconnect();  // the writer's next send fails and it ends
}

// The same stream read frame by frame with blocking recv: header, then the blocks, into a
// buffer that is reused (no allocation per frame).
void BM_ReceiveBaseline(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  LoopbackListener server;
  UniqueSocket reader = ConnectBlocking(server.port());
  if (!reader.valid()) return state.SkipWithError("connect failed");
  StreamWriter writer(server.Accept(), FrameStream(size, kStreamBytes));
  uint8_t header[kHeaderSize];
  std::vector<uint8_t> blocks;
  for (auto _ : state) {
    if (!ReadExact(reader.get(), header, sizeof header)) {
      state.SkipWithError("read failed");
      break;
    }
    const TDataEntete h = TDataEntete::Read(header);
    blocks.resize(static_cast<size_t>(h.Length1) + static_cast<size_t>(h.Length2));
    if (!ReadExact(reader.get(), blocks.data(), blocks.size())) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetBytesProcessed(state.iterations() * size);
  reader.reset();
}

void BM_SendFrame(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  LoopbackListener server;
  TcpClient client;
  if (!ConnectClient(client, server.port())) return state.SkipWithError("connect failed");
  Drain drain(server.Accept());
  const std::vector<uint8_t> frame = AlertFrame(size);
  const uint8_t* block = frame.data() + kHeaderSize;
  for (auto _ : state) {
    if (SendFrame(client, MsgAlert, 0, 0, block, size - kHeaderSize, nullptr, 0) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
  client.Disconnect();
}

// The finished frame handed to a blocking socket in one send.
void BM_SendBaseline(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  LoopbackListener server;
  UniqueSocket writer = ConnectBlocking(server.port());
  if (!writer.valid()) return state.SkipWithError("connect failed");
  Drain drain(server.Accept());
  const std::vector<uint8_t> frame = AlertFrame(size);
  for (auto _ : state) {
    if (!WriteAll(writer.get(), frame.data(), frame.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
  writer.reset();
}

void FrameSizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {100, 4 << 10, 64 << 10, 1 << 20}) b->Arg(size);
  b->UseRealTime();
}

BENCHMARK(BM_ReceiveFrame)->Apply(FrameSizes);
BENCHMARK(BM_ReceiveBaseline)->Apply(FrameSizes);
BENCHMARK(BM_SendFrame)->Apply(FrameSizes);
BENCHMARK(BM_SendBaseline)->Apply(FrameSizes);

}  // namespace
}  // namespace vigilon::bench
