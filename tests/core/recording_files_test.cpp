#include "core/recording_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/mp3_encoder.h"
#include "core/platform/id3.h"
#include "support/recording_fixture.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using detail::continuation_part_number;
using detail::continuation_temp_path;

// A name of exactly `bytes` bytes ending in `tail`, the rest two-byte characters ("é") and
// one "x" to make the length even out, so that a cut can land inside a character.
std::string long_name(size_t bytes, const std::string& tail) {
  std::string stem;
  while (stem.size() + 2 + tail.size() <= bytes) stem += "\xc3\xa9";
  while (stem.size() + tail.size() < bytes) stem += "x";
  return stem + tail;
}

// Every name the recorder gives a part of a recording is read back as that part of that
// recording, and of no other recording in the folder.
TEST(RecordingFilesNamesTest, EveryPartNameReadsBackAsItsOwnRecordingAndNumber) {
  const std::string folder = "/rec/ESN/2026-12-18/Sys/Dept/Main/";
  const std::vector<std::string> names = {
      "Main_2026-12-18_10-00-00.mp3",  // the default mask
      "Main_154.4300.mp3",             // ends in the frequency: "." and digits
      "Main_10.20.30.mp3",             // times written with dots
      "Main_154.mp3",                  // the shorter stem a dotted name could be read as
      "Main_154.4300-2.mp3",           // numbered
      "x-2.mp3",
      "a.b.c.d.mp3",                   // several dots
      "..hidden.mp3",                  // leading dots
      "...",                           // only dots: no extension
      "noext",
      "Main 12",                       // ends in digits without a dot
      "Main.12",                       // the extension itself is digits
      long_name(255, ".mp3"),          // at the limit, cut in the middle of a character
      long_name(255, ".4300.mp3"),
      long_name(250, ".mp3"),
      long_name(255, "-2.mp3"),
  };
  std::vector<std::string> recordings;
  for (const auto& n : names) recordings.push_back(folder + n);
  for (const std::string& target : recordings) {
    for (int n : {1, 2, 9, 10, 12, 4300, 99999}) {
      const std::string part = continuation_temp_path(target, n);
      SCOPED_TRACE(target + " part " + std::to_string(n) + ": " + part);
      const std::string file_name = part.substr(part.rfind('/') + 1);
      EXPECT_LE(file_name.size(), detail::kMaxFileNameBytes);
      EXPECT_TRUE(detail::named_like_part(file_name));
      EXPECT_EQ(continuation_part_number(target, part), n);
      // Some reading of the name leads back to the recording's stem (its beginning when cut).
      const std::string stem = detail::split_recording_name(target).stem;
      bool found = false;
      for (const auto& r : detail::part_name_readings(file_name)) {
        found = found || (r.number == n && (r.stem == stem || (r.cut && stem.rfind(r.stem, 0) == 0)));
      }
      EXPECT_TRUE(found);
      // Read as a part of any other recording, the name gives another number or none:
      // never this number of another recording.
      for (const std::string& other : recordings) {
        if (other == target) continue;
        const std::optional<int> m = continuation_part_number(other, part);
        if (m) {
          EXPECT_EQ(continuation_temp_path(other, *m), part) << other;
        }
      }
    }
  }
}

TEST(RecordingFilesNamesTest, ADottedNameIsPartOneOfItsOwnRecording) {
  // The name that the recorder gives the first part of "Main_154.4300.mp3" is also the
  // name it would give part 4300 of "Main_154.mp3"; both readings are offered and each
  // recording reads its own number.
  const std::string part = "/r/Main_154.4300.tmp.mp3";
  EXPECT_EQ(continuation_temp_path("/r/Main_154.4300.mp3", 1), part);
  EXPECT_EQ(continuation_part_number("/r/Main_154.4300.mp3", part), 1);
  EXPECT_EQ(continuation_part_number("/r/Main_154.mp3", part), 4300);
  EXPECT_EQ(continuation_part_number("/r/Main_154.43.mp3", part), std::nullopt);
  EXPECT_EQ(continuation_part_number("/other/Main_154.4300.mp3", part), std::nullopt);
  const auto readings = detail::part_name_readings("Main_154.4300.tmp.mp3");
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].stem, "Main_154.4300");
  EXPECT_EQ(readings[0].number, 1);
  EXPECT_EQ(readings[1].stem, "Main_154");
  EXPECT_EQ(readings[1].number, 4300);
}

TEST(RecordingFilesNamesTest, NamesThatNoPartOfTheRecordingHas) {
  const std::string target = "/r/Main.mp3";
  for (const char* part : {"/r/Main.1.tmp.mp3", "/r/Main.01.tmp.mp3", "/r/Main.02.tmp.mp3",
                           "/r/Main.100000.tmp.mp3", "/r/Main.tmp.mp3.tmp.mp3", "/r/Main.mp3",
                           "/r/Main.x.tmp.mp3", "/r/main.tmp.mp3", "/r/.tmp.mp3", "/r/Main.tmp.MP3"}) {
    EXPECT_EQ(continuation_part_number(target, part), std::nullopt) << part;
  }
  EXPECT_FALSE(detail::named_like_part(".tmp.mp3"));
  EXPECT_TRUE(detail::part_name_readings("Main.mp3").empty());
}

TEST(RecordingFilesNamesTest, NumberedNamesAndTheTagWritersCopy) {
  struct Case {
    std::string path;
    int n;
    std::string numbered;
  };
  const std::vector<Case> cases = {
      {"/r/x.mp3", 1, "/r/x.mp3"},
      {"/r/x.mp3", 2, "/r/x-2.mp3"},
      {"/r/Main_154.4300.mp3", 3, "/r/Main_154.4300-3.mp3"},
      {"/r/..hidden", 2, "/r/..hidden-2"},
      {"/r/" + long_name(255, ".mp3"), 2, ""},
  };
  for (const Case& c : cases) {
    const std::string got = detail::numbered_recording_path(detail::split_recording_name(c.path), c.n);
    if (!c.numbered.empty()) {
      EXPECT_EQ(got, c.numbered);
    }
    EXPECT_LE(got.size() - 3, detail::kMaxFileNameBytes) << got;
    const auto stem = detail::split_recording_name(got).stem;
    if (c.n >= 2) {
      const auto numbered = detail::numbered_stem(stem);
      ASSERT_TRUE(numbered) << got;
      EXPECT_EQ(numbered->second, c.n);
    }
  }
  EXPECT_EQ(detail::numbered_stem("x-02"), std::nullopt);
  EXPECT_EQ(detail::numbered_stem("x-1"), std::nullopt);
  EXPECT_EQ(detail::numbered_stem("-2"), std::nullopt);
  const std::string copy = detail::tag_copy_template("/r/" + long_name(255, ".mp3"));
  EXPECT_EQ(copy, "/r/.id3tmp-XXXXXX");
  EXPECT_TRUE(detail::named_like_tag_copy(".id3tmp-Ab12Cd"));
  EXPECT_FALSE(detail::named_like_tag_copy("id3tmp-Ab12Cd.mp3"));
}

// One read of a file tells whether it holds audio, and how long.
TEST(RecordingFilesAudioTest, OneReadTellsAudioNothingOrUnreadable) {
  testsupport::TempDir dir;
  const std::string whole = dir.file("whole.mp3");
  {
    Mp3Encoder enc(whole, 16000);
    for (int k = 0; k < 100; ++k) {
      const std::string pcm = testsupport::sine_pcm(800, 440.0, k * 800);
      enc.encode(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
    }
    enc.finish();
  }
  const detail::AudioMeasure m = detail::measure_mp3_audio(whole);
  EXPECT_TRUE(m.has_audio());
  EXPECT_NEAR(m.seconds, 10.0, 0.2);
  EXPECT_EQ(detail::mp3_audio_seconds(whole), m.seconds);
  EXPECT_FALSE(detail::holds_no_mp3_audio(whole));

  const std::string empty = dir.file("empty.mp3");
  testsupport::write_file(empty, "");
  const std::string header_only = dir.file("header.mp3");
  { Mp3Encoder enc(header_only, 16000); }
  const std::string noise = dir.file("noise.mp3");
  testsupport::write_file(noise, std::string(5000, 'z'));
  for (const std::string& p : {empty, header_only, noise}) {
    EXPECT_TRUE(detail::measure_mp3_audio(p).holds_nothing()) << p;
    EXPECT_TRUE(detail::holds_no_mp3_audio(p)) << p;
    EXPECT_EQ(detail::mp3_audio_seconds(p), std::nullopt) << p;
  }

  // Not known to hold nothing: gone, a link (never followed), a folder, a FIFO (never
  // waited on).
  const std::string link = dir.file("link.mp3");
  ASSERT_EQ(::symlink(whole.c_str(), link.c_str()), 0);
  const std::string fifo = dir.file("fifo.mp3");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {dir.file("gone.mp3"), link, dir.path(), fifo}) {
    const detail::AudioMeasure u = detail::measure_mp3_audio(p);
    EXPECT_FALSE(u.has_audio()) << p;
    EXPECT_FALSE(u.holds_nothing()) << p;
  }
}

// Below the recordings folder, a folder on the way that is a link is never passed: the join
// neither reads a part nor writes a recording through it, and the measure reads nothing.
TEST(RecordingFilesAudioTest, JoinAndMeasureBeneathTheRootNeverPassALinkedFolder) {
  testsupport::TempDir dir;
  const std::string root = dir.file("rec");
  const std::string outside = dir.file("outside");
  std::filesystem::create_directories(root + "/E1");
  std::filesystem::create_directories(outside);
  const std::string audio = outside + "/x.mp3";
  {
    Mp3Encoder enc(audio, 16000);
    const std::string pcm = testsupport::sine_pcm(8000, 440.0);
    enc.encode(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
    enc.finish();
  }
  testsupport::write_file(outside + "/x.tmp.mp3", testsupport::read_file(audio));
  const std::string before = testsupport::read_file(audio);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/E2").c_str()), 0);
  const std::string through = root + "/E2/x.mp3";
  EXPECT_TRUE(detail::measure_mp3_audio(through).has_audio()) << "only the last name guarded without a root";
  EXPECT_FALSE(detail::measure_mp3_audio(through, root).has_audio());
  EXPECT_FALSE(detail::measure_mp3_audio(through, root).holds_nothing());
  try {
    detail::join_continuation_file(through, root + "/E2/x.tmp.mp3", -1, root);
    ADD_FAILURE() << "joined through a link";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "symbolic link, not followed: '" + root + "/E2'");
  }
  EXPECT_TRUE(testsupport::read_file(audio) == before) << "written through the link";
}

// ---- joined files -----------------------------------------------------------------------

// A whole encoder output: its ID3v2 tag, its header frame, `seconds` of a tone.
std::string encoded(const std::string& path, double seconds, int64_t bit_rate = 32000, double hz = 440.0) {
  {
    Mp3Encoder enc(path, bit_rate);
    const std::string pcm = testsupport::sine_pcm(static_cast<int>(seconds * 8000), hz, 0, 7000);
    enc.encode(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
    enc.finish();
  }
  return testsupport::read_file(path);
}

// Audio frames of an encoder's own output, as its header frame counts them.
int64_t frames_of(const std::string& bytes) {
  const testsupport::Mp3Shape s = testsupport::mp3_shape(bytes);
  EXPECT_TRUE(s.clean);
  EXPECT_EQ(s.stated_frames, s.frames);
  return s.frames;
}

constexpr double kFrameSeconds = 576.0 / 8000.0;

// What ffprobe says of a file: its warnings (nothing when it reads as one clean MP3) and
// its length.
struct Probe {
  std::string warnings;
  double seconds = -1;
};
Probe probe(const std::string& path) {
  Probe p;
  const std::string out = testsupport::run_command("ffprobe -v warning -show_entries format=duration -of "
                                                   "default=nw=1:nk=1 '" + path + "' 2>&1");
  std::string last;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(at, nl - at);
    if (!line.empty() && line.find_first_not_of("0123456789.") == std::string::npos) {
      p.seconds = std::stod(line);
    } else if (!line.empty()) {
      p.warnings += line + "\n";
    }
    at = nl + 1;
  }
  return p;
}

// Files joined by earlier versions hold each part whole (its tag and header frame inside),
// maybe tags at their end, maybe a frame cut by a crash: only audio frames are measured.
TEST(RecordingFilesAudioTest, OnlyAudioFramesAreMeasuredWhereverTagsAndHeaderFramesStand) {
  testsupport::TempDir dir;
  const std::string a = encoded(dir.file("a.mp3"), 4.0);
  const std::string b = encoded(dir.file("b.mp3"), 2.0, 32000, 880.0);
  const std::string c = encoded(dir.file("c.mp3"), 3.0, 32000, 660.0);
  const int64_t fa = frames_of(a), fb = frames_of(b), fc = frames_of(c);
  std::string v1 = "TAG" + std::string(125, 'x');
  // An APE tag with header and footer (one item), then the same with a footer only.
  const auto ape = [](bool with_header) {
    const std::string item = std::string("\x05\0\0\0\0\0\0\0", 8) + "Title" + std::string(1, '\0') + "hello";
    const auto field = [](uint32_t v) {
      return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 24)};
    };
    const auto block = [&](bool header) {
      uint32_t flags = (1u << 31) | (header ? 1u << 29 : 0);
      if (!with_header) flags = 0;
      return "APETAGEX" + field(2000) + field(static_cast<uint32_t>(item.size() + 32)) + field(1) + field(flags) +
             std::string(8, '\0');
    };
    return (with_header ? block(true) : std::string()) + item + block(false);
  };
  const std::string cut_b = b.substr(0, b.size() - 100);  // its last frame cut short
  struct Case {
    const char* name;
    std::string bytes;
    int64_t frames;
  };
  const Case cases[] = {
      {"one encoder output", a, fa},
      {"joined whole three times", a + b + c + b, fa + fb + fc + fb},
      {"with an ID3v1 tail", a + b + c + v1, fa + fb + fc},
      {"with APE and ID3v1 tails", a + b + ape(true) + v1, fa + fb},
      {"with an APE footer only", a + c + ape(false), fa + fc},
      {"a part cut by a crash inside", a + cut_b + c, fa + fb - 1 + fc},
      {"cut by a crash at the end", a + cut_b, fa + fb - 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = dir.file("case.mp3");
    testsupport::write_file(path, k.bytes);
    const detail::AudioMeasure m = detail::measure_mp3_audio(path);
    ASSERT_TRUE(m.has_audio());
    EXPECT_NEAR(m.seconds, static_cast<double>(k.frames) * kFrameSeconds, 1e-9);
  }
}

// The join appends the part's audio frames only, and the recording's header frame then
// describes the whole file: ffprobe reads it as one MP3 of exactly its audio frames. The
// encoder's delay stays the first part's, its padding becomes the last part's.
TEST(RecordingFilesJoinTest, JoinedRecordingIsOneCleanMp3DescribedByItsHeaderFrame) {
  testsupport::TempDir dir;
  for (const int64_t rate : {8000, 32000, 64000}) {
    SCOPED_TRACE(rate);
    const std::string target = dir.file("rec.mp3");
    const std::string first = encoded(target, 4.0, rate);
    // The recording's own tag, as a close writes it, stands at its start.
    id3::Tag tag;
    tag.add_text("TIT2", "Dispatch");
    id3::save_tag(target, tag);
    const std::string tagged = testsupport::read_file(target);
    std::vector<std::string> parts;
    for (int k = 0; k < 3; ++k) {
      parts.push_back(encoded(dir.file("rec.tmp.mp3"), 1.5 + k, rate, 500.0 + 100 * k));
      const detail::AudioMeasure m = detail::join_continuation_file(target, dir.file("rec.tmp.mp3"));
      ASSERT_TRUE(m.has_audio());
      EXPECT_EQ(m.seconds, detail::measure_mp3_audio(target).seconds);
    }
    const std::string joined = testsupport::read_file(target);
    const testsupport::Mp3Shape shape = testsupport::mp3_shape(joined);
    EXPECT_TRUE(shape.clean) << "no tag, header frame or cut frame inside";
    EXPECT_EQ(joined.substr(0, shape.tags), tagged.substr(0, shape.tags)) << "the recording's own tag kept";
    std::string audio = testsupport::mp3_shape(first).audio;
    for (const std::string& p : parts) audio += testsupport::mp3_shape(p).audio;
    EXPECT_TRUE(shape.audio == audio) << "each part's audio frames, in order, once";
    const int64_t frames = frames_of(first) + frames_of(parts[0]) + frames_of(parts[1]) + frames_of(parts[2]);
    EXPECT_EQ(shape.frames, frames);
    EXPECT_NEAR(detail::measure_mp3_audio(target).seconds, static_cast<double>(frames) * kFrameSeconds, 1e-9);
    // The header frame: counts of the whole file, the first part's delay, the last's padding.
    EXPECT_EQ(shape.stated_frames, frames);
    EXPECT_EQ(shape.stated_bytes, static_cast<int64_t>(joined.size() - shape.tags));
    EXPECT_EQ(shape.stated_music_length, shape.stated_bytes);
    EXPECT_EQ(shape.encoder_delay, testsupport::mp3_shape(first).encoder_delay);
    EXPECT_EQ(shape.encoder_padding, testsupport::mp3_shape(parts[2]).encoder_padding);
    const Probe p = probe(target);
    EXPECT_EQ(p.warnings, "");
    EXPECT_NEAR(p.seconds, static_cast<double>(frames) * kFrameSeconds, 0.001);
  }
}

// The header frame is rewritten the way the encoder writes it: a file the encoder finished
// is left byte for byte as it was (table of contents, music CRC, the LAME tag's CRC).
TEST(RecordingFilesJoinTest, HeaderFrameOfAFinishedFileIsLeftAsTheEncoderWroteIt) {
  testsupport::TempDir dir;
  for (const int64_t rate : {8000, 16000, 32000, 64000}) {
    for (const double seconds : {0.5, 3.0, 200.0}) {
      SCOPED_TRACE(std::to_string(rate) + " " + std::to_string(seconds));
      const std::string path = dir.file("f.mp3");
      const std::string bytes = encoded(path, seconds, rate);
      detail::describe_whole_file(path);
      EXPECT_TRUE(testsupport::read_file(path) == bytes);
    }
  }
}

// A join cut half-way is done again from where it began, with the same clean result; a
// part's audio is found whatever its tag's size.
TEST(RecordingFilesJoinTest, JoinCutHalfWayIsDoneAgainFromItsStart) {
  testsupport::TempDir dir;
  const std::string target = dir.file("rec.mp3");
  const std::string part = dir.file("rec.tmp.mp3");
  const std::string first = encoded(target, 3.0);
  const std::string p = encoded(part, 2.0, 32000, 880.0);
  const std::string clean = [&] {
    detail::join_continuation_file(target, part);
    return testsupport::read_file(target);
  }();
  const std::optional<detail::AudioSpan> span = detail::continuation_audio_span(part);
  ASSERT_TRUE(span);
  const testsupport::Mp3Shape part_shape = testsupport::mp3_shape(p);
  EXPECT_EQ(span->offset, static_cast<int64_t>(part_shape.tags + part_shape.header_length));
  EXPECT_EQ(span->length, static_cast<int64_t>(part_shape.audio.size()));
  for (const std::string& cut : {p.substr(static_cast<size_t>(span->offset), 1000), p.substr(0, 1000)}) {
    testsupport::write_file(target, first + cut);
    detail::join_continuation_file(target, part, static_cast<int64_t>(first.size()));
    EXPECT_TRUE(testsupport::read_file(target) == clean);
  }
  // A join that fails leaves the recording byte for byte as it was, header frame included.
  testsupport::write_file(target, first);
  detail::set_join_observer([](const char* what, const std::string&) {
    if (std::string(what) == "write") throw std::runtime_error("disk gone");
  });
  EXPECT_THROW(detail::join_continuation_file(target, part), std::runtime_error);
  detail::set_join_observer(nullptr);
  EXPECT_TRUE(testsupport::read_file(target) == first);
}

}  // namespace
}  // namespace korvel
