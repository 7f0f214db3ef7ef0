// Decoding cost of the scanner's audio: one RTP datagram of 20 ms (160 mu-law bytes) into
// 16-bit PCM, as the receive loop does 50 times a second. Reports packets per second.
#include <benchmark/benchmark.h>

#include <string>

#include "core/rtsp.h"

namespace {

std::string packet(size_t payload, int csrc_count) {
  std::string p;
  p.push_back(static_cast<char>(0x80 | csrc_count));
  p.push_back(0x00);  // payload type 0
  p += std::string("\x12\x34\x00\x00\x01\x40\x5c\xa7\x7e\x12", 10);
  p += std::string(4 * static_cast<size_t>(csrc_count), '\x01');
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<char>(i * 37 + 11));
  return p;
}

void BM_DecodeRtpPcmu(benchmark::State& state) {
  const std::string pkt = packet(static_cast<size_t>(state.range(0)), 0);
  for (auto _ : state) {
    auto pcm = korvel::RTSPClient::_decode_rtp_pcmu(pkt);
    benchmark::DoNotOptimize(pcm);
  }
  state.SetItemsProcessed(state.iterations());  // packets
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pkt.size()));
  state.counters["audio_s_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)) / 8000.0,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeRtpPcmu)->Arg(160)->Arg(4084);

// Datagrams that are dropped (another payload type) must cost next to nothing.
void BM_RejectOtherPayloadType(benchmark::State& state) {
  std::string pkt = packet(160, 0);
  pkt[1] = 0x08;
  for (auto _ : state) {
    auto pcm = korvel::RTSPClient::_decode_rtp_pcmu(pkt);
    benchmark::DoNotOptimize(pcm);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RejectOtherPayloadType);

}  // namespace
