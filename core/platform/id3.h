// A small ID3v2.3 tag writer for MP3 files.
//
// Why our own: the tag libraries available here translate frames between tag versions when
// they save a 2.3 tag (a TDRC recording time becomes the 2.3 year and date frames). Our
// recordings carry TDRC inside a 2.3 tag, as the tools that read them expect, so the frames
// must be written exactly as given.
//
// What is written:
// - a tag header "ID3" 3.0 with no flags and no unsynchronisation;
// - the frames in the order they were added; a frame whose text is empty is left out;
// - every text as encoding 1 (UTF-16 with a byte-order mark, little-endian), the only
//   Unicode encoding that version 2.3 defines;
// - zero padding after the frames, so that a later tag of about the same size can be
//   rewritten in place.
//
// Thread safety: `Tag` is a plain value; `save_tag` keeps no state and may run on any
// thread, but two calls on the same file at once are not supported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::id3 {

// One frame as added to a tag. Texts are UTF-8; invalid sequences become U+FFFD on output.
struct Frame {
  enum class Kind {
    Text,      // T??? other than TXXX: `text`
    UserText,  // TXXX: `description` and `text`
    Comment,   // COMM: `language` (3 letters), `description` and `text`
  };
  Kind kind = Kind::Text;
  std::string id;  // four characters
  std::string description;
  std::string language;
  std::string text;
};

class Tag {
 public:
  // A text frame such as TIT2 or TDRC. `id` must be four characters starting with 'T' and
  // must not be TXXX (std::invalid_argument otherwise).
  void add_text(std::string_view id, std::string_view text);
  // A user-defined text frame (TXXX).
  void add_user_text(std::string_view description, std::string_view text);
  // A comment frame (COMM); `language` must be three characters.
  void add_comment(std::string_view language, std::string_view description,
                   std::string_view text);

  const std::vector<Frame>& frames() const { return frames_; }

  // The frames as written (empty-text frames left out), without tag header or padding.
  std::string render_frames() const;
  // The whole tag: header, frames and `padding` zero bytes. Throws std::length_error when
  // the tag would exceed the 28-bit size field.
  std::string render(size_t padding) const;
  // A 128-byte ID3v1.1 tag made from this tag's title (TIT2), artist (TPE1), album (TALB),
  // year (first four characters of TDRC) and comment (COMM); texts as ISO-8859-1, other
  // characters as '?'; no track, genre 255 (unknown).
  std::string render_v1() const;

 private:
  std::vector<Frame> frames_;
};

// Padding written when the tag cannot be rewritten in place.
inline constexpr size_t kDefaultPadding = 1024;

// Puts `tag` at the start of the MP3 file at `path`, replacing whole every ID3v2 tag the
// file begins with (whatever version wrote it), or in front of the audio when it has none.
// An ID3v1 tag at the end of the file is rewritten from `tag`; none is added.
//
// When the new tag fits in the space of the old one, the file is rewritten in place (the
// rest becomes padding). Otherwise a complete new file is written beside it, flushed to disk
// and renamed over the original (keeping its permission bits), so an error or a power cut
// leaves either the old file or the new one, never a mix.
//
// The file must exist and be writable by the caller; a symbolic link at `path` is refused
// (never followed, left as it is: ELOOP). Throws std::system_error for a failure
// of the operating system and std::runtime_error otherwise; the file then is as it was.
void save_tag(const std::string& path, const Tag& tag, size_t padding = kDefaultPadding);
// As save_tag, for a file below `root` (a folder other users may write): the folder is
// opened beneath `root` with no link followed on the way (see open_folder_beneath), and the
// file, the copy's create, its rename and its removal all act in that folder. A link in the
// way is refused as a link at `path` is ("cannot open PATH for writing", ELOOP).
void save_tag_beneath(const std::string& root, const std::string& path, const Tag& tag,
                      size_t padding = kDefaultPadding);

// UTF-16LE bytes with a byte-order mark for a UTF-8 text (invalid input becomes U+FFFD).
std::string utf16_with_bom(std::string_view utf8);

}  // namespace korvel::id3
