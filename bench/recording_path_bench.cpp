// What the whole recording path costs, side by side with the one-line commands a person
// would use instead, on the same speech-like audio and the same datagrams:
//
//   whole path   RTSP handshake with the scanner simulator, RTP receive, mu-law decode,
//                LAME encode, file write, tags and database rows, in a child process
//                (RTSPClient -> AudioRecorder -> DatabaseBackend in a temporary folder)
//   vs ffmpeg    ffmpeg -protocol_whitelist file,udp,rtp -i x.sdp -c:a libmp3lame -b:a 32k
//                fed the very same RTP datagrams
//   recorder     AudioRecorder (with its database row and tags) fed the decoded PCM as fast
//   vs lame      as it takes it, against the lame command on the same PCM
//
// The datagrams are sent by this program (not measured) at real time and faster than real
// time; runs alternate between the two sides. For each run it prints the CPU seconds of
// the child (user + system, all threads, start-up included), CPU seconds per hour of audio,
// the peak resident memory, the private memory (pages no other process maps, its own
// libraries' pages included) and the resident anonymous memory (heap, stacks) at the end of
// the audio, the child's context switches per second while the audio flowed, and for the
// whole path the datagrams received and its C++ heap allocations per datagram.
//
//   recording_path_bench [--realtime-seconds 120] [--fast-seconds 3600] [--speed 40]
//                        [--rounds 2] [--skip-realtime] [--skip-fast] [--skip-encoder]
//                        [--baseline EXE] [--gap-seconds 30] [--skip-gap] [--skip-reference]
//
// With --baseline (this program built against an earlier version of the core), the same
// children run from both programs in one run, alternating: the whole path at --speed and
// the recorder alone, CPU per hour of audio of each; and, with every sync of the disk made
// 0.5 s and then 2 s slow (as on a board's SD card), --gap-seconds of audio at real time
// through the whole path into a new folder tree: the longest time feed_pcm held the thread
// that reads RTP, the longest gap between two deliveries of RTP, and the longest wait of
// notify_snapshot (a poller every 0.5 s). --skip-reference leaves ffmpeg and lame out.
//
// Needs ffmpeg and lame on the PATH. Everything goes to a temporary folder removed at the
// end; all traffic stays on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "core/base/fileio.h"
#include "core/config.h"
#include "core/database.h"
#include "core/logger.h"
#include "core/models.h"
#include "core/recorder.h"
#include "core/rtsp.h"
#include "peers/rtsp_sim.h"

namespace fs = std::filesystem;

// Every C++ heap allocation of the process is counted, so the whole path can show how many
// it makes per datagram once audio flows. (The replacements pair operator new with free by
// design; GCC cannot see that through inlining.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<long> g_allocations{0};
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr int kRate = 8000;
constexpr int kPayload = 160;  // 20 ms of mu-law per datagram

// ---- speech-like audio ------------------------------------------------------------------

// G.711 mu-law of a 16-bit sample.
uint8_t mulaw_of(int16_t pcm) {
  constexpr int kBias = 0x84, kClip = 32635;
  int sample = pcm;
  int sign = (sample >> 8) & 0x80;
  if (sign) sample = -sample;
  if (sample > kClip) sample = kClip;
  sample += kBias;
  int exponent = 7;
  for (int mask = 0x4000; !(sample & mask) && exponent > 0; --exponent, mask >>= 1) {
  }
  int mantissa = (sample >> (exponent + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

// A two-pole resonator (one formant).
struct Resonator {
  double a1 = 0, a2 = 0, b0 = 0, y1 = 0, y2 = 0;
  void tune(double freq, double bandwidth) {
    double r = std::exp(-M_PI * bandwidth / kRate);
    a1 = 2 * r * std::cos(2 * M_PI * freq / kRate);
    a2 = -r * r;
    b0 = 1 - r;
  }
  double step(double x) {
    double y = b0 * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// Phrases of words of syllables: a voiced vowel (glottal pulses through three gliding
// formants, pitch falling over the phrase) after an optional fricative or plosive burst,
// short gaps between words, longer pauses between phrases, and a little radio hiss. It
// encodes at about the cost of real speech (a pure tone costs half as much).
std::string speech_mulaw(double seconds, uint32_t seed) {
  std::mt19937 rng(seed);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  std::normal_distribution<double> gauss(0.0, 1.0);
  const size_t total = static_cast<size_t>(seconds * kRate);
  std::vector<double> out;
  out.reserve(total);
  Resonator f1, f2, f3, fric;
  double phase = 0;
  auto silence = [&](double s) {
    for (int i = 0; i < static_cast<int>(s * kRate); ++i) out.push_back(0.0);
  };
  const double vowels[][2] = {{730, 1090}, {270, 2290}, {530, 1840}, {660, 1720}, {300, 870},
                              {570, 840},  {440, 1020}, {490, 1350}, {390, 1990}};
  while (out.size() < total) {
    const int words = static_cast<int>(uni(3, 9));
    const double f0_start = uni(100, 190);
    const size_t phrase_start = out.size();
    const double phrase_len = words * 0.35;
    for (int w = 0; w < words && out.size() < total; ++w) {
      const int syllables = static_cast<int>(uni(1, 4));
      for (int s = 0; s < syllables; ++s) {
        if (uni(0, 1) < 0.6) {  // consonant: filtered noise burst
          const int n = static_cast<int>(uni(0.03, 0.09) * kRate);
          fric.tune(uni(2000, 3600), uni(300, 800));
          const double amp = uni(0.05, 0.25);
          for (int i = 0; i < n; ++i) {
            double env = std::sin(M_PI * i / n);
            out.push_back(amp * env * fric.step(gauss(rng)) * 4);
          }
        }
        const int n = static_cast<int>(uni(0.08, 0.22) * kRate);
        const auto& v0 = vowels[static_cast<size_t>(uni(0, 9))];
        const auto& v1 = vowels[static_cast<size_t>(uni(0, 9))];
        const double amp = uni(0.3, 1.0);
        for (int i = 0; i < n; ++i) {
          const double t = static_cast<double>(i) / n;
          const double progress = static_cast<double>(out.size() - phrase_start) / (phrase_len * kRate);
          const double f0 = f0_start * (1.0 - 0.25 * std::min(progress, 1.0)) *
                            (1.0 + 0.02 * std::sin(2 * M_PI * 5.5 * i / kRate));
          phase += f0 / kRate;
          double pulse = 0;
          if (phase >= 1.0) {
            phase -= 1.0;
            pulse = 1.0;
          }
          if (i % 16 == 0) {
            f1.tune(v0[0] + (v1[0] - v0[0]) * t, 90);
            f2.tune(v0[1] + (v1[1] - v0[1]) * t, 110);
            f3.tune(2500 + 200 * std::sin(t * 3), 160);
          }
          double x = pulse + 0.02 * gauss(rng);  // a breathy source
          double y = f3.step(f2.step(f1.step(x)) * 6) * 6;
          double env = std::min({1.0, t / 0.08, (1.0 - t) / 0.12});
          out.push_back(amp * env * y);
        }
      }
      silence(uni(0.03, 0.12));
    }
    silence(uni(0.3, 1.2));
  }
  out.resize(total);
  double peak = 1e-9;
  for (double v : out) peak = std::max(peak, std::abs(v));
  const double scale = 14000.0 / peak;
  std::string mulaw(total, '\0');
  for (size_t i = 0; i < total; ++i) {
    double v = out[i] * scale + 40.0 * gauss(rng);  // the radio's hiss under everything
    v = std::clamp(v, -32768.0, 32767.0);
    mulaw[i] = static_cast<char>(mulaw_of(static_cast<int16_t>(std::lround(v))));
  }
  return mulaw;
}

std::string rtp_packet(uint16_t seq, uint32_t ts, std::string_view payload) {
  std::string p(12, '\0');
  p[0] = static_cast<char>(0x80);
  p[1] = 0;  // PCMU
  p[2] = static_cast<char>(seq >> 8);
  p[3] = static_cast<char>(seq & 0xFF);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
  p[8] = 0x12, p[9] = 0x34, p[10] = 0x56, p[11] = 0x78;
  return p.append(payload);
}

// PCM as the client decodes it.
std::string decoded_pcm(const std::string& mulaw) {
  std::string out, chunk;
  out.reserve(mulaw.size() * 2);
  for (size_t at = 0; at < mulaw.size(); at += kPayload) {
    korvel::RTSPClient::_decode_rtp_pcmu_into(
        rtp_packet(0, 0, std::string_view(mulaw).substr(at, kPayload)), chunk);
    out += chunk;
  }
  return out;
}

// Sends `seconds` of the audio as 20 ms datagrams from 127.0.0.1 to `port`, `speed` times
// faster than real time, paced on absolute times so that no drift builds up.
long send_audio(const std::string& mulaw, double seconds, double speed, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to = from;
  to.sin_port = htons(static_cast<uint16_t>(port));
  const long packets = static_cast<long>(seconds * kRate / kPayload);
  const auto interval = std::chrono::duration<double>(kPayload / static_cast<double>(kRate) / speed);
  const auto t0 = std::chrono::steady_clock::now();
  long sent = 0;
  for (long i = 0; i < packets; ++i) {
    size_t at = (static_cast<size_t>(i) * kPayload) % (mulaw.size() - kPayload);
    std::string pkt = rtp_packet(static_cast<uint16_t>(i), static_cast<uint32_t>(i * kPayload),
                                 std::string_view(mulaw).substr(at, kPayload));
    if (::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
    std::this_thread::sleep_until(t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval * (i + 1)));
  }
  ::close(fd);
  return sent;
}

int free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool udp_port_bound(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X ", port);
  while (std::getline(in, line)) {
    size_t colon = line.find(':');  // after the slot number
    if (colon == std::string::npos) continue;
    std::string local = line.substr(colon + 1, 16);
    if (local.find(want) != std::string::npos) return true;
  }
  return false;
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

long file_size_or_zero(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<long>(n);
}

long bytes_under(const std::string& dir) {
  long total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".mp3") total += file_size_or_zero(it->path());
  }
  return total;
}

// ---- the measured children --------------------------------------------------------------

korvel::ScannerSnapshot playing() {
  korvel::ScannerSnapshot s;
  s.state = korvel::ScannerState::PLAYING;
  s.gsi.system_name = "County";
  s.gsi.dept_name = "Fire";
  s.gsi.chan_name = "Dispatch";
  s.gsi.frequency = "154.4300";
  s.gsi.modulation = "FM";
  s.gsi.rssi = -60;
  return s;
}

struct Stack {
  std::shared_ptr<korvel::ConfigMap> cfg;
  std::shared_ptr<korvel::DatabaseBackend> db;
  std::shared_ptr<korvel::AudioRecorder> rec;
};

Stack make_stack(const std::string& workdir) {
  korvel::_reset_logging_for_tests(workdir + "/main.log", workdir + "/protocol.log",
                                   workdir + "/uploader.log");
  korvel::log->set_level(korvel::LogLevel::Info);
  Stack s;
  s.cfg = std::make_shared<korvel::ConfigMap>(korvel::build_default_config());
  s.cfg->set("recording", "folder", workdir + "/rec");
  // Audio fed faster than real time lasts a fraction of its length on the clock: keep it.
  s.cfg->set("recording", "min_audio_seconds", "0");
  s.db = std::make_shared<korvel::DatabaseBackend>(workdir + "/trelane.db");
  s.rec = std::make_shared<korvel::AudioRecorder>(s.cfg, "BENCH", nullptr, nullptr, nullptr, s.db);
  return s;
}

// The whole path against the simulator at `port`; stops when told on standard input.
int child_path(int port, const std::string& workdir) {
  Stack s = make_stack(workdir);
  s.rec->notify_snapshot(playing());
  auto rec = s.rec;
  korvel::RTSPClient::Options o;
  o.port = port;
  // Allocations are counted from the 100th datagram on: the file is open by then.
  auto seen = std::make_shared<std::atomic<long>>(0);
  auto allocations_at_100 = std::make_shared<std::atomic<long>>(0);
  auto client = std::make_shared<korvel::RTSPClient>(
      "127.0.0.1", "rtsp://127.0.0.1:554/au:scanner.au",
      [rec, seen, allocations_at_100](std::string_view pcm) {
        if (seen->fetch_add(1) + 1 == 100) allocations_at_100->store(g_allocations.load());
        rec->feed_pcm(pcm);
      },
      nullptr, 5, o);
  client->start();
  std::printf("STARTED\n");
  std::fflush(stdout);
  char line[64];
  if (!std::fgets(line, sizeof line, stdin)) return 2;
  const long allocations = g_allocations.load() - allocations_at_100->load();
  const long datagrams = seen->load() - 100;
  client->stop(10.0);
  s.rec->notify_snapshot(korvel::ScannerSnapshot{});
  s.rec->stop();
  std::printf("RTP %lld %.3f\n", client->rtp_count(),
              datagrams > 0 ? static_cast<double>(allocations) / datagrams : -1.0);
  std::fflush(stdout);
  korvel::flush_all_logs();
  _exit(0);
}

// Waits until the recorder has handled what it was given, where it hands its work to a
// thread of its own; an earlier recorder did it on the caller's thread already.
template <class R>
void catch_up(R& rec) {
  if constexpr (requires { rec.flush(1.0); }) rec.flush(-1.0);
}

// Every sync of the process takes this long (the board's SD card).
std::atomic<double> g_sync_delay{0.0};
void slow_sync(const std::string&) {
  std::this_thread::sleep_for(std::chrono::duration<double>(g_sync_delay.load()));
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void store_max(std::atomic<double>& at, double v) {
  for (double cur = at.load(); v > cur && !at.compare_exchange_weak(cur, v);) {
  }
}

// The whole path into a new folder tree with every sync `delay` seconds slow, and a poller
// giving a PLAYING snapshot every 0.5 s; stops when told on standard input and prints
// "GAP <longest feed_pcm> <longest gap between deliveries> <longest notify_snapshot>
// <datagrams>" before the recording is closed.
int child_gap(double delay, int port, const std::string& workdir) {
  Stack s = make_stack(workdir);
  g_sync_delay = delay;
  korvel::detail::set_sync_observer(&slow_sync);
  auto rec = s.rec;
  auto longest_feed = std::make_shared<std::atomic<double>>(0.0);
  auto longest_gap = std::make_shared<std::atomic<double>>(0.0);
  auto longest_snapshot = std::make_shared<std::atomic<double>>(0.0);
  auto last = std::make_shared<std::atomic<double>>(0.0);
  std::atomic<bool> polling{true};
  rec->notify_snapshot(playing());
  std::thread poller([&] {
    while (polling) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const double t = steady_seconds();
      rec->notify_snapshot(playing());
      store_max(*longest_snapshot, steady_seconds() - t);
    }
  });
  korvel::RTSPClient::Options o;
  o.port = port;
  auto client = std::make_shared<korvel::RTSPClient>(
      "127.0.0.1", "rtsp://127.0.0.1:554/au:scanner.au",
      [rec, longest_feed, longest_gap, last](std::string_view pcm) {
        const double t = steady_seconds();
        if (last->load() > 0) store_max(*longest_gap, t - last->load());
        last->store(t);
        rec->feed_pcm(pcm);
        store_max(*longest_feed, steady_seconds() - t);
      },
      nullptr, 5, o);
  client->start();
  std::printf("STARTED\n");
  std::fflush(stdout);
  char line[64];
  if (!std::fgets(line, sizeof line, stdin)) return 2;
  polling = false;
  poller.join();
  std::printf("GAP %.3f %.3f %.3f %lld\n", longest_feed->load(), longest_gap->load(),
              longest_snapshot->load(), client->rtp_count());
  std::fflush(stdout);
  client->stop(10.0);
  korvel::flush_all_logs();
  _exit(0);
}

// The RTP port the child asked for in its SETUP, once its handshake is through (0 when it
// never came).
int wait_for_client_port(testpeers::RtspSimulator& sim) {
  sim.wait_for_requests(4, 10.0);
  for (int i = 0; i < 200; ++i) {
    for (const auto& r : sim.requests()) {
      const auto pos = r.raw.find("client_port=");
      if (r.method == "SETUP" && pos != std::string::npos) return std::atoi(r.raw.c_str() + pos + 12);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// The recorder alone, fed the PCM of `pcm_path` in 20 ms chunks as fast as it takes them.
int child_recorder(const std::string& pcm_path, const std::string& workdir) {
  std::ifstream in(pcm_path, std::ios::binary);
  std::string pcm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Stack s = make_stack(workdir);
  std::printf("STARTED\n");
  std::fflush(stdout);
  s.rec->notify_snapshot(playing());
  size_t chunks = 0;
  for (size_t at = 0; at + 2 * kPayload <= pcm.size(); at += 2 * kPayload) {
    s.rec->feed_pcm(std::string_view(pcm).substr(at, 2 * kPayload));
    // A recorder with a writer queue drops what finds it full: let it catch up every
    // 20 s of audio, as real time would.
    if (++chunks % 1000 == 0) catch_up(*s.rec);
  }
  s.rec->notify_snapshot(korvel::ScannerSnapshot{});
  s.rec->stop();
  std::printf("DONE\n");
  std::fflush(stdout);
  korvel::flush_all_logs();
  _exit(0);
}

// ---- runs -------------------------------------------------------------------------------

struct Result {
  std::string what;
  double audio_s = 0;
  double cpu_s = 0;
  long peak_kb = 0;
  long private_kb = 0;
  long anon_kb = 0;
  double wakeups_per_s = -1;
  long out_bytes = 0;
  std::string note;
  double cpu_per_hour() const { return cpu_s * 3600.0 / audio_s; }
};

Result run_ours(const std::string& tmp, const std::string& mulaw, double seconds, double speed, int n,
                const std::string& exe = self_exe(), const std::string& label = "whole path") {
  const std::string work = tmp + "/ours-" + std::to_string(n);
  fs::create_directories(work);
  testpeers::RtspSimulator::Options so;
  testpeers::RtspSimulator sim(so);
  testpeers::RtspSimulator::Faults f;
  f.stop_after = 0;  // the audio comes from send_audio, the same as ffmpeg gets
  sim.set_faults(f);
  sim.start();
  auto child = benchproc::spawn({exe, "--path", std::to_string(sim.port()), work}, work + "/stderr");
  benchproc::read_line(child);  // STARTED
  const int client_port = wait_for_client_port(sim);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // PLAY answered
  const long switches = benchproc::context_switches(child.pid);
  const auto t0 = std::chrono::steady_clock::now();
  long sent = send_audio(mulaw, seconds, speed, client_port);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long woken = benchproc::context_switches(child.pid) - switches;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last batch
  benchproc::Memory mem = benchproc::memory_of(child.pid);
  benchproc::write_line(child, "stop");
  std::string rtp_line = benchproc::read_line(child);
  benchproc::Usage u = benchproc::wait_for(child.pid);
  benchproc::close_child(child);
  sim.stop();
  Result r;
  r.what = label;
  r.audio_s = seconds;
  r.cpu_s = u.cpu_s;
  r.peak_kb = u.max_rss_kb;
  r.private_kb = mem.private_kb;
  r.anon_kb = mem.anon_kb;
  r.wakeups_per_s = woken / wall;
  r.out_bytes = bytes_under(work + "/rec");
  // "RTP <received> <C++ allocations per datagram>"
  std::vector<std::string> parts;
  for (size_t at = 0; at < rtp_line.size();) {
    size_t sp = rtp_line.find(' ', at);
    parts.push_back(rtp_line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
    at = sp == std::string::npos ? rtp_line.size() : sp + 1;
  }
  r.note = "datagrams " + (parts.size() > 1 ? parts[1] : "?") + "/" + std::to_string(sent) +
           ", C++ allocations per datagram " + (parts.size() > 2 ? parts[2] : "?");
  // Faster than real time, the writer's queue of 30 s of audio lasts a fraction of that on
  // the clock: a slow moment of the disk may drop audio, which the run must show.
  std::ifstream log_in(work + "/main.log");
  int full = 0;
  for (std::string line; std::getline(log_in, line);) full += line.find("REC audio queue full") != std::string::npos;
  if (full > 0) r.note += ", audio dropped " + std::to_string(full) + "x (queue full)";
  return r;
}

Result run_ffmpeg(const std::string& tmp, const std::string& mulaw, double seconds, double speed, int n) {
  const std::string work = tmp + "/ffmpeg-" + std::to_string(n);
  fs::create_directories(work);
  const int port = free_udp_port();
  {
    std::ofstream sdp(work + "/x.sdp");
    sdp << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=bench\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        << "m=audio " << port << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  }
  auto child = benchproc::spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist",
                                 "file,udp,rtp", "-i", work + "/x.sdp", "-c:a", "libmp3lame", "-b:a",
                                 "32k", "-y", work + "/out.mp3"},
                                work + "/stderr");
  for (int i = 0; i < 1000 && !udp_port_bound(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long switches = benchproc::context_switches(child.pid);
  const auto t0 = std::chrono::steady_clock::now();
  long sent = send_audio(mulaw, seconds, speed, port);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long woken = benchproc::context_switches(child.pid) - switches;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  benchproc::Memory mem = benchproc::memory_of(child.pid);
  ::kill(child.pid, SIGINT);
  benchproc::Usage u = benchproc::wait_for(child.pid);
  benchproc::close_child(child);
  Result r;
  r.what = "ffmpeg";
  r.audio_s = seconds;
  r.cpu_s = u.cpu_s;
  r.peak_kb = u.max_rss_kb;
  r.private_kb = mem.private_kb;
  r.anon_kb = mem.anon_kb;
  r.wakeups_per_s = woken / wall;
  r.out_bytes = file_size_or_zero(work + "/out.mp3");
  r.note = "datagrams sent " + std::to_string(sent);
  return r;
}

Result run_recorder(const std::string& tmp, const std::string& pcm_path, double seconds, int n,
                    const std::string& exe = self_exe(), const std::string& label = "recorder alone") {
  const std::string work = tmp + "/rec-" + std::to_string(n);
  fs::create_directories(work);
  auto child = benchproc::spawn({exe, "--recorder", pcm_path, work}, work + "/stderr");
  benchproc::read_line(child);  // STARTED
  benchproc::read_line(child);  // DONE
  benchproc::Usage u = benchproc::wait_for(child.pid);
  benchproc::close_child(child);
  Result r;
  r.what = label;
  r.audio_s = seconds;
  r.cpu_s = u.cpu_s;
  r.peak_kb = u.max_rss_kb;
  r.out_bytes = bytes_under(work + "/rec");
  return r;
}

Result run_lame(const std::string& tmp, const std::string& pcm_path, double seconds, int n) {
  const std::string work = tmp + "/lame-" + std::to_string(n);
  fs::create_directories(work);
  auto child = benchproc::spawn({"lame", "--quiet", "-r", "-s", "8", "--bitwidth", "16", "--signed",
                                 "--little-endian", "-m", "m", "-b", "32", pcm_path,
                                 work + "/out.mp3"},
                                work + "/stderr");
  benchproc::Usage u = benchproc::wait_for(child.pid);
  benchproc::close_child(child);
  Result r;
  r.what = "lame";
  r.audio_s = seconds;
  r.cpu_s = u.cpu_s;
  r.peak_kb = u.max_rss_kb;
  r.out_bytes = file_size_or_zero(work + "/out.mp3");
  return r;
}

// The whole path of `exe` at real time with every sync `delay` seconds slow; the child's
// "GAP ..." line.
std::string run_gap(const std::string& exe, const std::string& tmp, const std::string& mulaw,
                    double seconds, double delay, int n) {
  const std::string work = tmp + "/gap-" + std::to_string(n);
  fs::create_directories(work);
  testpeers::RtspSimulator::Options so;
  testpeers::RtspSimulator sim(so);
  testpeers::RtspSimulator::Faults f;
  f.stop_after = 0;
  sim.set_faults(f);
  sim.start();
  char delay_text[32];
  std::snprintf(delay_text, sizeof delay_text, "%.3f", delay);
  auto child = benchproc::spawn({exe, "--gap", delay_text, std::to_string(sim.port()), work}, work + "/stderr");
  benchproc::read_line(child);  // STARTED
  const int client_port = wait_for_client_port(sim);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send_audio(mulaw, seconds, 1.0, client_port);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  benchproc::write_line(child, "stop");
  std::string line = benchproc::read_line(child);
  benchproc::wait_for(child.pid);
  benchproc::close_child(child);
  sim.stop();
  return line;
}

void print_row(const Result& r) {
  char wake[16] = "-";
  if (r.wakeups_per_s >= 0) std::snprintf(wake, sizeof wake, "%.1f", r.wakeups_per_s);
  std::printf("| %-15s | %7.0f | %8.2f | %9.1f | %7.1f | %7.1f | %7.1f | %7s | %9ld | %s\n",
              r.what.c_str(), r.audio_s, r.cpu_s, r.cpu_per_hour(), r.peak_kb / 1024.0,
              r.private_kb / 1024.0, r.anon_kb / 1024.0, wake, r.out_bytes, r.note.c_str());
  std::fflush(stdout);
}

void print_header(const std::string& title) {
  std::printf("\n%s\n", title.c_str());
  std::printf("| %-15s | %7s | %8s | %9s | %7s | %7s | %7s | %7s | %9s | note\n", "run", "audio s",
              "CPU s", "CPU s/h", "peak MB", "priv MB", "anon MB", "wake/s", "mp3 bytes");
  std::printf("|-----------------|---------|----------|-----------|---------|---------|---------|---------|-----------|-----\n");
  std::fflush(stdout);
}

double mean_cpu_per_hour(const std::vector<Result>& v) {
  double sum = 0;
  for (const auto& r : v) sum += r.cpu_per_hour();
  return v.empty() ? 0 : sum / v.size();
}

// Alternating rounds of two runs; prints every run and the ratio of the means.
void compare(const std::string& title, int rounds, const std::function<Result(int)>& ours,
             const std::function<Result(int)>& reference) {
  print_header(title);
  std::vector<Result> a, b;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      a.push_back(ours(round));
      print_row(a.back());
      b.push_back(reference(round));
      print_row(b.back());
    } else {
      b.push_back(reference(round));
      print_row(b.back());
      a.push_back(ours(round));
      print_row(a.back());
    }
  }
  const double ma = mean_cpu_per_hour(a), mb = mean_cpu_per_hour(b);
  std::printf("mean CPU s per audio hour: %s %.1f, %s %.1f, ratio %.2f\n", a[0].what.c_str(), ma,
              b[0].what.c_str(), mb, mb > 0 ? ma / mb : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--path") return child_path(std::stoi(args[1]), args[2]);
  if (args.size() == 3 && args[0] == "--recorder") return child_recorder(args[1], args[2]);
  if (args.size() == 4 && args[0] == "--gap") return child_gap(std::stod(args[1]), std::stoi(args[2]), args[3]);

  double realtime_s = 120, fast_s = 3600, speed = 40;
  int rounds = 2;
  bool do_realtime = true, do_fast = true, do_encoder = true, do_gap = true, do_reference = true;
  double gap_s = 30;
  std::string baseline;
  for (size_t i = 0; i < args.size(); ++i) {
    auto next = [&] { return i + 1 < args.size() ? args[++i] : std::string("0"); };
    if (args[i] == "--realtime-seconds") realtime_s = std::stod(next());
    else if (args[i] == "--fast-seconds") fast_s = std::stod(next());
    else if (args[i] == "--speed") speed = std::stod(next());
    else if (args[i] == "--rounds") rounds = std::stoi(next());
    else if (args[i] == "--skip-realtime") do_realtime = false;
    else if (args[i] == "--skip-fast") do_fast = false;
    else if (args[i] == "--skip-encoder") do_encoder = false;
    else if (args[i] == "--skip-gap") do_gap = false;
    else if (args[i] == "--skip-reference") do_reference = false;
    else if (args[i] == "--gap-seconds") gap_s = std::stod(next());
    else if (args[i] == "--baseline") baseline = next();
    else {
      std::fprintf(stderr, "unknown argument %s\n", args[i].c_str());
      return 2;
    }
  }
  std::string tmp = (fs::temp_directory_path() / "trelane-bench-XXXXXX").string();
  if (!mkdtemp(tmp.data())) return 1;
  korvel::_reset_logging_for_tests(tmp + "/bench.log", tmp + "/bench-protocol.log",
                                   tmp + "/bench-uploader.log");
  korvel::log->set_level(korvel::LogLevel::Warning);

  const double longest = std::max({do_realtime ? realtime_s : 0.0, do_fast ? fast_s : 0.0,
                                   do_encoder ? fast_s : 0.0, 1.0});
  std::printf("speech-like audio: %.0f s, 20 ms datagrams, 32 kbit/s MP3 on both sides\n", longest);
  const std::string mulaw = speech_mulaw(longest, 20261217);
  const std::string pcm_path = tmp + "/speech.s16le";
  {
    std::ofstream out(pcm_path, std::ios::binary);
    out << decoded_pcm(mulaw.substr(0, static_cast<size_t>(fast_s * kRate)));
  }

  int n = 0;
  if (do_realtime && do_reference) {
    compare("whole path vs ffmpeg, real time (" + std::to_string(static_cast<int>(realtime_s)) + " s)",
            rounds, [&](int) { return run_ours(tmp, mulaw, realtime_s, 1.0, n++); },
            [&](int) { return run_ffmpeg(tmp, mulaw, realtime_s, 1.0, n++); });
  }
  if (do_fast && do_reference) {
    compare("whole path vs ffmpeg, " + std::to_string(static_cast<int>(speed)) + "x real time (" +
                std::to_string(static_cast<int>(fast_s)) + " s)",
            rounds, [&](int) { return run_ours(tmp, mulaw, fast_s, speed, n++); },
            [&](int) { return run_ffmpeg(tmp, mulaw, fast_s, speed, n++); });
  }
  if (do_encoder && do_reference) {
    compare("recorder alone vs lame, as fast as they go (" + std::to_string(static_cast<int>(fast_s)) + " s)",
            rounds, [&](int) { return run_recorder(tmp, pcm_path, fast_s, n++); },
            [&](int) { return run_lame(tmp, pcm_path, fast_s, n++); });
  }
  if (!baseline.empty()) {
    const std::string self = self_exe();
    if (do_fast) {
      compare("this build vs baseline, whole path, " + std::to_string(static_cast<int>(speed)) +
                  "x real time (" + std::to_string(static_cast<int>(fast_s)) + " s)",
              rounds, [&](int) { return run_ours(tmp, mulaw, fast_s, speed, n++, self, "this build"); },
              [&](int) { return run_ours(tmp, mulaw, fast_s, speed, n++, baseline, "baseline"); });
    }
    if (do_encoder) {
      compare("this build vs baseline, recorder alone (" + std::to_string(static_cast<int>(fast_s)) + " s)",
              rounds, [&](int) { return run_recorder(tmp, pcm_path, fast_s, n++, self, "this build"); },
              [&](int) { return run_recorder(tmp, pcm_path, fast_s, n++, baseline, "baseline"); });
    }
    if (do_gap) {
      std::printf("\nsyncs made slow, %.0f s at real time into a new folder tree (seconds)\n", gap_s);
      std::printf("| %-10s | %-10s | %12s | %12s | %14s | %9s\n", "sync delay", "run", "feed_pcm max",
                  "RTP gap max", "snapshot max", "datagrams");
      std::printf("|------------|------------|--------------|--------------|----------------|----------\n");
      for (double delay : {0.5, 2.0}) {
        for (const auto& [exe, label] : {std::pair{baseline, "baseline"}, std::pair{self, "this build"}}) {
          std::string line = run_gap(exe, tmp, mulaw, gap_s, delay, n++);
          double feed = -1, gap = -1, snap = -1;
          long long dgrams = -1;
          std::sscanf(line.c_str(), "GAP %lf %lf %lf %lld", &feed, &gap, &snap, &dgrams);
          std::printf("| %10.1f | %-10s | %12.3f | %12.3f | %14.3f | %9lld\n", delay, label, feed, gap,
                      snap, dgrams);
          std::fflush(stdout);
        }
      }
    }
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
