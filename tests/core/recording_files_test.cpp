#include "core/recording_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/mp3_encoder.h"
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
        if (m) EXPECT_EQ(continuation_temp_path(other, *m), part) << other;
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
    if (!c.numbered.empty()) EXPECT_EQ(got, c.numbered);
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

}  // namespace
}  // namespace korvel
