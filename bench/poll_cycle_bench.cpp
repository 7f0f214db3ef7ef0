// Parsing cost of one poll cycle: the four status replies of a playing scanner turned into
// a snapshot, as the poller does twice a second on the board. Also the parts on their own,
// and the naming of a recording from the snapshot.
#include <benchmark/benchmark.h>

#include <string>

#include "core/models.h"

namespace {

// The four replies are built once at start-up, so the timed loops pay for parsing and not for
// making these strings.
const std::string kMdl = "MDL,SDS200\r";
// Each reply spells the same frequency its own way: 0154.4300 here, 154.4300 FM in kSts, and
// 154.4300MHz after a space in kGsi.
const std::string kGlg =
    "GLG,0154.4300,FM,0,136.5,County,Fire Dispatch,Main,1,0,1,2,\r";
const std::string kSts =
    "STS,11111,  County ,________________,Fire Dispatch,________________,Main,"
    "**************__,154.4300 FM,________________,RSSI -85,________________,1,0,0,0,0,0,5,"
    "GREEN,1\r";
// XML behind a GSI prefix, with carriage returns between the elements. The monitor list's index,
// 4294967295, is 2^32 - 1 and does not fit a signed 32-bit integer.
const std::string kGsi =
    "GSI,<?xml version=\"1.0\" encoding=\"utf-8\"?>\r"
    "<ScannerInfo Mode=\"Conventional Scan\" V_Screen=\"conventional_scan\">\r"
    "<MonitorList Name=\"Full Database\" Index=\"4294967295\" ListType=\"FullDb\" Q_Key=\"None\" "
    "N_Tag=\"None\" DB_Counter=\"3\" />\r"
    "<System Name=\"County\" Index=\"1\" Avoid=\"Off\" SystemType=\"Conventional\" "
    "Type=\"Conventional\" Q_Key=\"1\" N_Tag=\"None\" Hold=\"Off\" />\r"
    "<Department Name=\"Fire Dispatch\" Index=\"2\" Avoid=\"Off\" Q_Key=\"2\" Hold=\"Off\" />\r"
    "<ConvFrequency Name=\"Main\" Index=\"3\" Avoid=\"Off\" Freq=\" 154.4300MHz\" Mod=\"FM\" "
    "N_Tag=\"None\" Hold=\"Off\" SvcType=\"Fire Dispatch\" P_Ch=\"Off\" SAD=\"C136.5\" "
    "LVL=\"0\" IFX=\"Off\" />\r"
    "<Site Name=\"North\" Index=\"4\" Avoid=\"Off\" Mod=\"AUTO\" />\r"
    "<Property F=\"Off\" VOL=\"10\" SQL=\"2\" Sig=\"4\" Att=\"Off\" Rec=\"Off\" KeyLock=\"Off\" "
    "P25Status=\"None\" Mute=\"Unmute\" Backlight=\"100\" A_Led=\"Off\" Dir=\"Up\" "
    "Rssi=\"-85\" UID=\"\" />\r"
    "<ViewDescription><InfoArea1 Text=\"F0:01234-6*89\" /><InfoArea2 Text=\"S0:-----6789\" />"
    "<PopupScreen Text=\"\" Button=\"\" /><OverWrite Text=\"\" /></ViewDescription>\r"
    "<DualWatch PRI=\"Off\" CC=\"Off\" WX=\"Off\" />\r"
    "</ScannerInfo>\r,\r";

// All four parameters are plain strings, so swapped arguments would still compile: the order is
// mdl, glg, gsi, sts.
korvel::ScannerSnapshot build(const std::string& mdl, const std::string& glg,
                              const std::string& gsi, const std::string& sts) {
  korvel::ScannerSnapshot snap;
  snap.mdl = korvel::parse_mdl(mdl);
  snap.sts = korvel::parse_sts(sts);
  snap.glg = korvel::parse_glg(glg);
  // parse_gsi may return no value; a default GSIData then takes its place, so derive_state has an
  // object to read either way.
  snap.gsi = korvel::parse_gsi(gsi).value_or(korvel::GSIData{});
  // Has to follow the glg and gsi assignments, because the state is worked out from those two; sts
  // and mdl play no part in it.
  snap.state = korvel::derive_state(snap.glg, snap.gsi);
  return snap;
}

void BM_PollCycleParse(benchmark::State& state) {
  for (auto _ : state) {
    auto snap = build(kMdl, kGlg, kGsi, kSts);
    benchmark::DoNotOptimize(snap);
  }
  // One iteration counts as the combined length of the four replies, which makes the benchmark
  // report bytes parsed per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kMdl.size() + kGlg.size() + kGsi.size() + kSts.size()));
}
BENCHMARK(BM_PollCycleParse);

void BM_ParseGsi(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvel::parse_gsi(kGsi));
}
BENCHMARK(BM_ParseGsi);

// The three parsers without XML, timed together; derive_state is left out.
void BM_ParseCommaReplies(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvel::parse_mdl(kMdl));
    benchmark::DoNotOptimize(korvel::parse_glg(kGlg));
    benchmark::DoNotOptimize(korvel::parse_sts(kSts));
  }
}
BENCHMARK(BM_ParseCommaReplies);

void BM_SilentCycle(benchmark::State& state) {
  // Nothing answered: every parser sees empty text.
  const std::string empty;
  // Goes through the same build as BM_PollCycleParse, so the gap between the two is what the reply
  // text itself costs.
  for (auto _ : state) benchmark::DoNotOptimize(build(empty, empty, empty, empty));
}
BENCHMARK(BM_SilentCycle);

void BM_RecordingPath(benchmark::State& state) {
  // Parsed once outside the loop, so only the metadata and the path are timed.
  auto snap = build(kMdl, kGlg, kGsi, kSts);
  // A fixed time gives every iteration the same input.
  const korvel::LocalDateTime dt{2026, 6, 18, 10, 34, 43};
  for (auto _ : state) {
    auto meta = korvel::RecordingMeta::from_snapshot(snap, "00000012345678");
    benchmark::DoNotOptimize(korvel::build_recording_path("/srv/rec", korvel::detail::DEFAULT_MASK, meta, dt));
  }
}
BENCHMARK(BM_RecordingPath);

}  // namespace
