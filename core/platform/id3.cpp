#include "core/platform/id3.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/base/fileio.h"
#include "core/base/text.h"
#include "core/recording_files.h"

namespace korvel::id3 {

namespace {

constexpr size_t kMaxTagSize = (1u << 28) - 1;  // the synchsafe size field holds 28 bits
constexpr size_t kV1Size = 128;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Code points of a valid UTF-8 text.
std::vector<uint32_t> code_points(std::string_view utf8) {
  std::string valid = decode_utf8(utf8);
  std::vector<uint32_t> out;
  out.reserve(valid.size());
  size_t i = 0;
  while (i < valid.size()) {
    auto c = static_cast<unsigned char>(valid[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    for (size_t k = 1; k < len && i + k < valid.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

void put_u16le(std::string& out, uint32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

void put_u32be(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put_synchsafe(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 21) & 0x7F));
  out.push_back(static_cast<char>((v >> 14) & 0x7F));
  out.push_back(static_cast<char>((v >> 7) & 0x7F));
  out.push_back(static_cast<char>(v & 0x7F));
}

constexpr char kEncodingUtf16 = 0x01;
const std::string kTerminator16("\0\0", 2);

// ISO-8859-1 bytes of a text, other characters as '?', cut or zero-padded to `width`.
std::string latin1_field(std::string_view utf8, size_t width) {
  std::string out;
  for (uint32_t cp : code_points(utf8)) {
    if (out.size() == width) break;
    out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
  }
  out.resize(width, '\0');
  return out;
}

const Frame* find_frame(const std::vector<Frame>& frames, std::string_view id) {
  for (const auto& f : frames) {
    if (f.id == id && !f.text.empty()) return &f;
  }
  return nullptr;
}

ssize_t pread_full(int fd, char* buf, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, off + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

void pwrite_full(int fd, const char* buf, size_t len, off_t off, const std::string& what) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, buf + done, len - done, off + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(what);
    }
    done += static_cast<size_t>(n);
  }
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Length of the ID3v2 tags at the start of the open file (0 when none).
uint64_t leading_tags_length(int fd, uint64_t file_size, const std::string& path) {
  uint64_t offset = 0;
  for (;;) {
    if (offset + 10 > file_size) return offset;
    unsigned char h[10];
    ssize_t n = pread_full(fd, reinterpret_cast<char*>(h), 10, static_cast<off_t>(offset));
    if (n < 0) throw_errno("cannot read " + path);
    if (n < 10) return offset;
    bool valid = h[0] == 'I' && h[1] == 'D' && h[2] == '3' && h[3] >= 2 && h[3] <= 4 &&
                 h[4] != 0xFF && (h[6] | h[7] | h[8] | h[9]) < 0x80;
    if (!valid) return offset;
    uint64_t size = (uint64_t{h[6]} << 21) | (uint64_t{h[7]} << 14) | (uint64_t{h[8]} << 7) |
                    uint64_t{h[9]};
    uint64_t total = 10 + size + ((h[3] == 4 && (h[5] & 0x10)) ? 10 : 0);
    if (offset + total > file_size) {
      // A header claiming more than the file holds is damaged: treat the file as untagged
      // audio from here rather than throw away bytes we cannot account for.
      return offset;
    }
    offset += total;
  }
}

}  // namespace

std::string utf16_with_bom(std::string_view utf8) {
  std::string out;
  out.reserve(2 + utf8.size() * 2);
  put_u16le(out, 0xFEFF);
  for (uint32_t cp : code_points(utf8)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_u16le(out, 0xD800 + (cp >> 10));
      put_u16le(out, 0xDC00 + (cp & 0x3FF));
    } else {
      put_u16le(out, cp);
    }
  }
  return out;
}

void Tag::add_text(std::string_view id, std::string_view text) {
  if (id.size() != 4 || id[0] != 'T' || id == "TXXX") {
    throw std::invalid_argument("not a plain text frame id: " + std::string(id));
  }
  frames_.push_back(Frame{Frame::Kind::Text, std::string(id), "", "", std::string(text)});
}

void Tag::add_user_text(std::string_view description, std::string_view text) {
  frames_.push_back(
      Frame{Frame::Kind::UserText, "TXXX", std::string(description), "", std::string(text)});
}

void Tag::add_comment(std::string_view language, std::string_view description,
                      std::string_view text) {
  if (language.size() != 3) throw std::invalid_argument("comment language must be 3 letters");
  frames_.push_back(Frame{Frame::Kind::Comment, "COMM", std::string(description),
                          std::string(language), std::string(text)});
}

std::string Tag::render_frames() const {
  std::string out;
  for (const auto& f : frames_) {
    if (f.text.empty()) continue;
    std::string body(1, kEncodingUtf16);
    switch (f.kind) {
      case Frame::Kind::Text:
        body += utf16_with_bom(f.text);
        break;
      case Frame::Kind::UserText:
        body += utf16_with_bom(f.description) + kTerminator16;
        body += utf16_with_bom(f.text);
        break;
      case Frame::Kind::Comment:
        body += f.language;
        body += utf16_with_bom(f.description) + kTerminator16;
        body += utf16_with_bom(f.text);
        break;
    }
    if (body.size() > kMaxTagSize) throw std::length_error("ID3 frame too large: " + f.id);
    out += f.id;
    put_u32be(out, static_cast<uint32_t>(body.size()));
    out.append(2, '\0');  // frame flags
    out += body;
  }
  return out;
}

std::string Tag::render(size_t padding) const {
  std::string frames = render_frames();
  if (frames.size() > kMaxTagSize || padding > kMaxTagSize - frames.size()) {
    throw std::length_error("ID3 tag too large");
  }
  std::string out = "ID3";
  out.push_back(3);  // version 2.3.0
  out.push_back(0);
  out.push_back(0);  // flags
  put_synchsafe(out, static_cast<uint32_t>(frames.size() + padding));
  out += frames;
  out.append(padding, '\0');
  return out;
}

std::string Tag::render_v1() const {
  auto text_of = [&](std::string_view id) {
    const Frame* f = find_frame(frames_, id);
    return f ? f->text : std::string();
  };
  std::string out = "TAG";
  out += latin1_field(text_of("TIT2"), 30);
  out += latin1_field(text_of("TPE1"), 30);
  out += latin1_field(text_of("TALB"), 30);
  out += latin1_field(text_of("TDRC").substr(0, 4), 4);
  out += latin1_field(text_of("COMM"), 28);
  out.push_back('\0');  // ID3v1.1 marker
  out.push_back('\0');  // no track number
  out.push_back(static_cast<char>(0xFF));
  return out;
}

void save_tag(const std::string& path, const Tag& tag, size_t padding) {
  save_tag_beneath("", path, tag, padding);
}

void save_tag_beneath(const std::string& root, const std::string& path, const Tag& tag, size_t padding) {
  std::string frames = tag.render_frames();

  // Every open, the copy's create, its rename and removal act in the folder the kernel found
  // below `root`: a folder swapped for a link between two of them leads nowhere else.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  std::string folder_error;
  Fd folder;
  folder.fd = open_folder_beneath(root, parent_folder_of(path), folder_error);
  if (folder.fd < 0) throw_errno("cannot open " + path + " for writing");
  Fd file;
  // Never through a link: a link planted in place of a recording must not make us rewrite
  // whatever file it points at.
  do {
    file.fd = ::openat(folder.fd, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) throw_errno("cannot open " + path + " for writing");
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw_errno("cannot stat " + path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file: " + path);
  if (const int fl = ::fcntl(file.fd, F_GETFL); fl >= 0) ::fcntl(file.fd, F_SETFL, fl & ~O_NONBLOCK);
  const auto file_size = static_cast<uint64_t>(st.st_size);

  const uint64_t old_len = leading_tags_length(file.fd, file_size, path);
  bool has_v1 = false;
  if (file_size >= old_len + kV1Size) {
    char head[3];
    ssize_t n = pread_full(file.fd, head, 3, static_cast<off_t>(file_size - kV1Size));
    if (n < 0) throw_errno("cannot read " + path);
    has_v1 = n == 3 && std::memcmp(head, "TAG", 3) == 0;
  }
  const std::string v1 = has_v1 ? tag.render_v1() : std::string();

  if (old_len >= 10 + frames.size() && old_len - 10 <= kMaxTagSize) {
    // Fits where the old tag was: no audio byte moves.
    std::string bytes = tag.render(static_cast<size_t>(old_len - 10 - frames.size()));
    pwrite_full(file.fd, bytes.data(), bytes.size(), 0, "cannot write " + path);
    if (has_v1) {
      pwrite_full(file.fd, v1.data(), v1.size(), static_cast<off_t>(file_size - kV1Size),
                  "cannot write " + path);
    }
    if (::fsync(file.fd) != 0) throw_errno("cannot flush " + path);
    return;
  }

  // A complete copy beside the original, then an atomic rename over it.
  std::string bytes = tag.render(padding);
  // A short name of its own in the same folder: the recording's name may already be at the
  // length limit, so nothing may be appended to it.
  std::string tmp = detail::tag_copy_template(path);
  const size_t random_at = tmp.size() - 6;
  std::string tmp_name;
  Fd out;
  // A new name of our own (exclusive create in the folder found above), never a link that
  // someone put there.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; out.fd < 0; ++attempt) {
    uint64_t bits = 0;
    if (::getentropy(&bits, sizeof bits) != 0) bits = static_cast<uint64_t>(::getpid()) * 2654435761u + attempt;
    for (size_t i = random_at; i < tmp.size(); ++i, bits /= 62) tmp[i] = kLetters[bits % 62];
    tmp_name = tmp.substr(tmp.find_last_of('/') + 1);
    out.fd = ::openat(folder.fd, tmp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out.fd < 0 && !((errno == EEXIST && attempt < 100) || errno == EINTR)) {
      throw_errno("cannot create a file beside " + path);
    }
  }
  try {
    if (::fchmod(out.fd, st.st_mode & 07777) != 0) throw_errno("cannot set mode of " + tmp);
    if (::fchown(out.fd, st.st_uid, st.st_gid) != 0) {
      // Only the owner of the original can keep it; the content matters more.
    }
    if (!write_all(out.fd, bytes)) throw_errno("cannot write " + tmp);
    const uint64_t audio_end = has_v1 ? file_size - kV1Size : file_size;
    std::vector<char> buf(1 << 16);
    uint64_t pos = old_len;
    while (pos < audio_end) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), audio_end - pos));
      ssize_t n = pread_full(file.fd, buf.data(), want, static_cast<off_t>(pos));
      if (n < 0) throw_errno("cannot read " + path);
      if (n == 0) throw std::runtime_error("file shrank while tagging: " + path);
      if (!write_all(out.fd, std::string_view(buf.data(), static_cast<size_t>(n)))) throw_errno("cannot write " + tmp);
      pos += static_cast<uint64_t>(n);
    }
    if (has_v1 && !write_all(out.fd, v1)) throw_errno("cannot write " + tmp);
    if (::fsync(out.fd) != 0) throw_errno("cannot flush " + tmp);
    if (::renameat(folder.fd, tmp_name.c_str(), folder.fd, name.c_str()) != 0) {
      throw_errno("cannot replace " + path);
    }
  } catch (...) {
    ::unlinkat(folder.fd, tmp_name.c_str(), 0);
    throw;
  }
  // The rename is part of the folder: without this a power cut may bring the untagged file
  // (or none) back.
  sync_descriptor(folder.fd, parent_folder_of(path));
}

}  // namespace korvel::id3
