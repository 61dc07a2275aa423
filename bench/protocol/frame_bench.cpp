// Records per second through the frame codec: a full data fragment (the
// bulk of a file transfer) and a typical chat record.
#include <benchmark/benchmark.h>

#include "protocol/frame.hpp"

namespace {

// Builds a data frame whose payload fills kMaxPayload bytes, the same fragment size the transfer
// bench sends, placed at an offset of 5 MiB.
protocol::Frame full_fragment() {
  protocol::Frame::Data d;
  d.id = *protocol::uuid_from_text("123e4567-e89b-42d3-a456-426614174000");
  d.offset = 5 * 1048576;
  d.data.assign(protocol::Frame::kMaxPayload, 0x5A);
  return d;
}

protocol::Frame typical_chat() {
  return protocol::Control(protocol::Control::Chat{
      "123e4567-e89b-42d3-a456-426614174000",
      "Hi! The slides are in the shared folder, \"final-v3.pdf\" \xE2\x80\x94 see you at 10.",
      1765540000000});
}

// Counts one record per iteration, and bytes as iterations times the encoded record size.
void report(benchmark::State& state, size_t record_bytes) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(record_bytes));
}

template <protocol::Frame (*make)()>
void BM_Encode(benchmark::State& state) {
  const protocol::Frame f = make();
  // DoNotOptimize keeps each encode from being dropped. The encode after the loop only measures
  // the record's size and is not timed.
  for (auto _ : state) benchmark::DoNotOptimize(f.encode());
  report(state, f.encode().size());
}

template <protocol::Frame (*make)()>
void BM_Decode(benchmark::State& state) {
  // Encodes once before the loop, so each iteration times only the decode of the same bytes.
  const auto record = make().encode();
  for (auto _ : state) benchmark::DoNotOptimize(protocol::Frame::decode(record));
  report(state, record.size());
}

}  // namespace

BENCHMARK(BM_Encode<full_fragment>);
BENCHMARK(BM_Decode<full_fragment>);
BENCHMARK(BM_Encode<typical_chat>);
BENCHMARK(BM_Decode<typical_chat>);
