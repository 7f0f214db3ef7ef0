#include "core/platform/id3.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "core/mp3_encoder.h"
#include "support/test_support.h"

namespace korvel::id3 {
namespace {

using namespace std::string_literals;

// ---- an independent reader, written from the ID3v2.3 format, for checking what we wrote

std::string utf8_of(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return s;
}

// Reads one UTF-16 string with BOM at `pos` up to a 00 00 terminator or `end`.
std::string read_utf16(const std::string& b, size_t& pos, size_t end, bool& had_bom) {
  had_bom = false;
  bool le = true;
  if (pos + 2 <= end) {
    auto b0 = static_cast<unsigned char>(b[pos]), b1 = static_cast<unsigned char>(b[pos + 1]);
    if (b0 == 0xFF && b1 == 0xFE) {
      had_bom = true;
      pos += 2;
    } else if (b0 == 0xFE && b1 == 0xFF) {
      had_bom = true;
      le = false;
      pos += 2;
    }
  }
  std::string out;
  while (pos + 2 <= end) {
    auto lo = static_cast<unsigned char>(b[pos]), hi = static_cast<unsigned char>(b[pos + 1]);
    pos += 2;
    uint32_t u = le ? (lo | (hi << 8)) : ((lo << 8) | hi);
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && pos + 2 <= end) {
      auto l2 = static_cast<unsigned char>(b[pos]), h2 = static_cast<unsigned char>(b[pos + 1]);
      uint32_t u2 = le ? (l2 | (h2 << 8)) : ((l2 << 8) | h2);
      pos += 2;
      u = 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00);
    }
    out += utf8_of(u);
  }
  return out;
}

struct ReadFrame {
  std::string id, description, language, text;
  int encoding = -1;
  bool all_boms = true;
};

struct ReadTag {
  int major = 0, revision = 0;
  size_t total = 0;  // header + size field
  std::vector<ReadFrame> frames;
  size_t padding = 0;
};

ReadTag parse_tag(const std::string& b) {
  ReadTag t;
  if (b.size() < 10 || b.compare(0, 3, "ID3") != 0) return t;
  t.major = b[3];
  t.revision = b[4];
  size_t size = (size_t(b[6]) << 21) | (size_t(b[7]) << 14) | (size_t(b[8]) << 7) | size_t(b[9]);
  t.total = 10 + size;
  size_t pos = 10;
  while (pos + 10 <= t.total) {
    if (b[pos] == '\0') {
      t.padding = t.total - pos;
      for (size_t i = pos; i < t.total; ++i) EXPECT_EQ(b[i], '\0') << "padding not zero";
      break;
    }
    ReadFrame f;
    f.id = b.substr(pos, 4);
    size_t fsize = (size_t(static_cast<unsigned char>(b[pos + 4])) << 24) |
                   (size_t(static_cast<unsigned char>(b[pos + 5])) << 16) |
                   (size_t(static_cast<unsigned char>(b[pos + 6])) << 8) |
                   size_t(static_cast<unsigned char>(b[pos + 7]));
    size_t body = pos + 10, end = body + fsize;
    f.encoding = b[body];
    size_t p = body + 1;
    bool bom = false;
    if (f.id == "TXXX") {
      f.description = read_utf16(b, p, end, bom);
      f.all_boms = f.all_boms && bom;
    } else if (f.id == "COMM") {
      f.language = b.substr(p, 3);
      p += 3;
      f.description = read_utf16(b, p, end, bom);
      f.all_boms = f.all_boms && bom;
    }
    f.text = read_utf16(b, p, end, bom);
    f.all_boms = f.all_boms && bom;
    t.frames.push_back(f);
    pos = end;
  }
  return t;
}

using testsupport::run_command;

// A short real MP3 file as the muxer writes it (it starts with the muxer's ID3v2.4 tag).
std::string make_mp3(const std::string& path) {
  Mp3Encoder enc(path, 32000);
  std::string pcm(16000, '\0');
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    auto v = static_cast<int16_t>(6000 * std::sin(i * 0.3));
    pcm[2 * i] = static_cast<char>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  enc.encode(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
  enc.finish();
  return testsupport::read_file(path);
}

size_t v2_length(const std::string& b) {
  if (b.compare(0, 3, "ID3") != 0) return 0;
  return 10 + ((size_t(b[6]) << 21) | (size_t(b[7]) << 14) | (size_t(b[8]) << 7) | size_t(b[9]));
}

Tag sample_tag() {
  Tag t;
  t.add_text("TIT2", "CH1");
  t.add_text("TPE1", "Zürich Ω");
  t.add_text("TALB", "");  // left out
  t.add_text("TDRC", "2026-01-05");
  t.add_user_text("Frequency", "154.4300");
  t.add_user_text("Tone", "");  // left out
  t.add_user_text("Clef", "\xF0\x9D\x84\x9E");  // outside the BMP: a surrogate pair
  t.add_comment("eng", "", "ESN:E1 CH:");
  return t;
}

TEST(Id3Test, FramesAreUtf16InOrderWithEmptyOnesLeftOut) {
  std::string bytes = sample_tag().render(100);
  ReadTag t = parse_tag(bytes);
  EXPECT_EQ(t.major, 3);
  EXPECT_EQ(t.revision, 0);
  EXPECT_EQ(bytes[5], '\0') << "no flags";
  EXPECT_EQ(t.total, bytes.size());
  EXPECT_EQ(t.padding, 100u);
  ASSERT_EQ(t.frames.size(), 6u);
  const char* ids[] = {"TIT2", "TPE1", "TDRC", "TXXX", "TXXX", "COMM"};
  const char* texts[] = {"CH1", "Zürich Ω", "2026-01-05", "154.4300", "\xF0\x9D\x84\x9E",
                         "ESN:E1 CH:"};
  for (size_t i = 0; i < t.frames.size(); ++i) {
    EXPECT_EQ(t.frames[i].id, ids[i]);
    EXPECT_EQ(t.frames[i].text, texts[i]);
    EXPECT_EQ(t.frames[i].encoding, 1) << t.frames[i].id;
    EXPECT_TRUE(t.frames[i].all_boms) << t.frames[i].id;
  }
  EXPECT_EQ(t.frames[3].description, "Frequency");
  EXPECT_EQ(t.frames[4].description, "Clef");
  EXPECT_EQ(t.frames[5].language, "eng");
  EXPECT_EQ(t.frames[5].description, "");
  // Invalid UTF-8 in a text still gives a well-formed frame.
  Tag bad;
  bad.add_text("TIT2", std::string("a\xFF" "b"));
  ReadTag rb = parse_tag(bad.render(0));
  ASSERT_EQ(rb.frames.size(), 1u);
  EXPECT_EQ(rb.frames[0].text, "a\xEF\xBF\xBD" "b");
  EXPECT_THROW(bad.add_text("TXXX", "x"), std::invalid_argument);
}

TEST(Id3Test, ReplacesTheMuxersTagAndKeepsTheAudioBytes) {
  testsupport::TempDir dir;
  std::string path = dir.file("rec.mp3");
  std::string original = make_mp3(path);
  ASSERT_EQ(original.compare(0, 4, "ID3\x04"), 0) << "the muxer writes a 2.4 tag";
  std::string audio = original.substr(v2_length(original));

  save_tag(path, sample_tag());
  std::string tagged = testsupport::read_file(path);
  ReadTag t = parse_tag(tagged);
  EXPECT_EQ(t.major, 3);
  EXPECT_EQ(t.frames.size(), 6u);
  for (const auto& f : t.frames) EXPECT_NE(f.id, "TSSE") << "old frame survived";
  EXPECT_EQ(tagged.substr(t.total), audio) << "audio bytes changed";
  EXPECT_NE(tagged.substr(tagged.size() - 128, 3), "TAG") << "no ID3v1 tag is added";

  // An independent reader sees the tag, TDRC included, and the audio decodes as before.
  std::string probe = run_command("ffprobe -v error -show_entries format_tags -of default=nw=1 '" +
                          path + "'");
  EXPECT_NE(probe.find("title=CH1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("Frequency=154.4300"), std::string::npos) << probe;
  EXPECT_NE(probe.find("2026-01-05"), std::string::npos) << probe;
  std::string pcm = run_command("ffmpeg -v error -i '" + path + "' -f s16le -");
  EXPECT_EQ(pcm.size(), 16000u);
}

// A name at the 255-byte limit: the file written beside it has a short name of its own
// (appending to the name failed with "File name too long" and left the file untagged).
TEST(Id3Test, NamesAtTheLengthLimitAreTaggedAndNothingIsLeftBeside) {
  testsupport::TempDir dir;
  std::string path = dir.file(std::string(251, 'n') + ".mp3");
  std::string original = make_mp3(path);
  std::string audio = original.substr(v2_length(original));
  save_tag(path, sample_tag());
  std::string tagged = testsupport::read_file(path);
  ReadTag t = parse_tag(tagged);
  EXPECT_EQ(t.major, 3);
  EXPECT_EQ(tagged.substr(t.total), audio);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Id3Test, TaggingTwiceLeavesOneTagOfTheSecondCall) {
  testsupport::TempDir dir;
  std::string path = dir.file("rec.mp3");
  std::string original = make_mp3(path);
  std::string audio = original.substr(v2_length(original));
  save_tag(path, sample_tag());
  size_t size_after_first = testsupport::read_file(path).size();

  Tag second;
  second.add_text("TIT2", "second");
  save_tag(path, second);  // smaller: rewritten in place, the rest is padding
  std::string b = testsupport::read_file(path);
  EXPECT_EQ(b.size(), size_after_first);
  ReadTag t = parse_tag(b);
  ASSERT_EQ(t.frames.size(), 1u);
  EXPECT_EQ(t.frames[0].text, "second");
  EXPECT_EQ(b.substr(t.total), audio);

  Tag big;
  big.add_text("TIT2", std::string(3000, 'x'));  // does not fit: the file is rewritten
  save_tag(path, big);
  b = testsupport::read_file(path);
  t = parse_tag(b);
  ASSERT_EQ(t.frames.size(), 1u);
  EXPECT_EQ(t.frames[0].text.size(), 3000u);
  EXPECT_EQ(b.substr(t.total), audio);
  EXPECT_NE(b.substr(t.total, 3), "ID3") << "a second tag follows the first";
}

TEST(Id3Test, OldTagsOfAnyShapeAreRemovedWhole) {
  testsupport::TempDir dir;
  std::string path = dir.file("rec.mp3");
  std::string audio = std::string("\xFF\xE3") + std::string(400, 'A');
  // A 2.4 tag with a footer, followed directly by a 2.3 tag.
  std::string v24 = std::string("ID3\x04\x00\x10\x00\x00\x00\x05", 10) + "abcde" +
                    std::string("3DI\x04\x00\x10\x00\x00\x00\x05", 10);
  std::string v23 = std::string("ID3\x03\x00\x00\x00\x00\x00\x02", 10) + "zz";
  testsupport::write_file(path, v24 + v23 + audio);
  save_tag(path, sample_tag());
  std::string b = testsupport::read_file(path);
  ReadTag t = parse_tag(b);
  EXPECT_EQ(b.substr(t.total), audio);
  ::chmod(path.c_str(), 0640);
  save_tag(path, sample_tag(), 0);  // in place (same size)
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A file without any tag gets one in front of its audio, keeping its mode bits.
  testsupport::write_file(path, audio);
  ::chmod(path.c_str(), 0604);
  save_tag(path, sample_tag());
  b = testsupport::read_file(path);
  t = parse_tag(b);
  EXPECT_EQ(b.substr(t.total), audio);
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
}

TEST(Id3Test, AnExistingV1TagIsRewrittenFromTheNewFrames) {
  testsupport::TempDir dir;
  std::string path = dir.file("rec.mp3");
  std::string audio = std::string("\xFF\xE3") + std::string(300, 'B');
  std::string old_v1 = "TAG" + std::string(125, 'q');
  testsupport::write_file(path, audio + old_v1);

  Tag t;
  t.add_text("TIT2", "Fire Dispatch Zürich with a long name over thirty");
  t.add_text("TPE1", "County Ω");
  t.add_text("TALB", "Dept");
  t.add_text("TDRC", "2026-01-05");
  t.add_comment("eng", "", "ESN:E1 FREQ:F1");
  save_tag(path, t);
  std::string b = testsupport::read_file(path);
  ReadTag rt = parse_tag(b);
  ASSERT_EQ(b.size(), rt.total + audio.size() + 128);
  EXPECT_EQ(b.substr(rt.total, audio.size()), audio);
  std::string v1 = b.substr(b.size() - 128);
  EXPECT_EQ(v1.substr(0, 3), "TAG");
  EXPECT_EQ(v1.substr(3, 30), std::string("Fire Dispatch Z\xFCrich with a lo"));
  EXPECT_EQ(v1.substr(33, 30), std::string("County ?") + std::string(22, '\0'));
  EXPECT_EQ(v1.substr(63, 4), "Dept");
  EXPECT_EQ(v1.substr(93, 4), "2026");
  EXPECT_EQ(v1.substr(97, 15), "ESN:E1 FREQ:F1\0"s);
  EXPECT_EQ(static_cast<unsigned char>(v1[127]), 0xFF);
}

TEST(Id3Test, FailuresLeaveTheFileAlone) {
  testsupport::TempDir dir;
  EXPECT_THROW(save_tag(dir.file("missing.mp3"), sample_tag()), std::system_error);
  EXPECT_THROW(save_tag(dir.path(), sample_tag()), std::system_error);
  // A tag that would break the 28-bit size field is refused before the file is touched.
  std::string path = dir.file("rec.mp3");
  testsupport::write_file(path, "\xFF\xE3xyz");
  EXPECT_THROW(save_tag(path, sample_tag(), size_t{1} << 28), std::length_error);
  EXPECT_EQ(testsupport::read_file(path), "\xFF\xE3xyz");
}

// A link planted in place of a recording (a folder others can write to): the tag must not
// reach the file it points at, whether the tag would fit in place or needs a copy.
TEST(Id3Test, ALinkInPlaceOfTheFileIsNeverFollowed) {
  testsupport::TempDir dir;
  std::string roomy = dir.file("outside/roomy.mp3");  // its tag leaves room: rewritten in place
  std::string bare = dir.file("outside/bare.mp3");    // no tag at all: rewritten through a copy
  std::filesystem::create_directory(dir.file("outside"));
  std::filesystem::create_directory(dir.file("rec"));
  make_mp3(roomy);
  save_tag(roomy, sample_tag(), 4096);
  testsupport::write_file(bare, "\xFF\xE3" + std::string(500, 'a'));
  for (const std::string& outside : {roomy, bare}) {
    SCOPED_TRACE(outside);
    const std::string before = testsupport::read_file(outside);
    const std::string link = dir.file("rec/x.mp3");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(outside, link);
    try {
      save_tag(link, sample_tag());
      ADD_FAILURE() << "tagged through a link";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ELOOP) << e.what();
    }
    EXPECT_TRUE(testsupport::read_file(outside) == before) << "the file outside changed";
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link is left where it is";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("rec")),
                            std::filesystem::directory_iterator()),
              1)
        << "nothing left beside it";
  }
}

// Below the recordings folder, a folder on the way that is a link is never passed: neither
// the file nor its copy is opened, made or renamed where the link points, whichever way
// the tag is written.
TEST(Id3Test, TagBeneathTheRootNeverPassesALinkedFolder) {
  testsupport::TempDir dir;
  const std::string root = dir.file("rec");
  const std::string outside = dir.file("outside");
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(outside);
  const std::string roomy = outside + "/roomy.mp3";  // its tag leaves room: rewritten in place
  const std::string bare = outside + "/bare.mp3";    // no tag at all: rewritten through a copy
  make_mp3(roomy);
  save_tag(roomy, sample_tag(), 4096);
  testsupport::write_file(bare, "\xFF\xE3" + std::string(500, 'a'));
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/E1").c_str()), 0);
  for (const std::string name : {"roomy.mp3", "bare.mp3"}) {
    SCOPED_TRACE(name);
    const std::string before = testsupport::read_file(outside + "/" + name);
    try {
      save_tag_beneath(root, root + "/E1/" + name, sample_tag());
      ADD_FAILURE() << "tagged through a link";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ELOOP) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("cannot open " + root + "/E1/" + name + " for writing", 0), 0u) << e.what();
    }
    EXPECT_TRUE(testsupport::read_file(outside + "/" + name) == before) << "the file outside changed";
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()), 2)
      << "no copy left beside them";
  // A real folder at the name: tagged through a copy, the copy gone afterwards.
  ASSERT_EQ(::unlink((root + "/E1").c_str()), 0);
  std::filesystem::create_directories(root + "/E1");
  testsupport::write_file(root + "/E1/bare.mp3", "\xFF\xE3" + std::string(500, 'a'));
  save_tag_beneath(root, root + "/E1/bare.mp3", sample_tag());
  EXPECT_EQ(testsupport::read_file(root + "/E1/bare.mp3").substr(0, 3), "ID3");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root + "/E1"), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace korvel::id3
