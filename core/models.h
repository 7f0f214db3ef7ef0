// What the scanner reports about itself, and how a recording is named from it.
//
// - Plain records for the parsed reply of each status command (MDLData, ESNData, STSData,
//   GLGData, GSIData), the record of one poll cycle (ScannerSnapshot) and the four scanner
//   states as texts (ScannerState). Every field has a default, so a record made without
//   arguments is the empty record of its kind and stands for a missing or unusable reply.
// - The reply parsers parse_mdl/parse_esn/parse_sts/parse_glg/parse_gsi. They are lenient:
//   a reply of the wrong kind, a short reply or an empty text gives the empty record (for
//   GSI: no record). They never throw for any input and never log.
// - RecordingMeta, the channel identity of a recording, its split key, and the folder tree
//   and file name of a recording (build_recording_path).
//
// Everything here is a value or a pure function: no state, no lock, callable from any
// thread. Records carry no thread affinity; once built and handed on they are only read.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/config.h"

namespace korvel {

// The scanner states. A state travels as one of these exact texts (snapshots, the fleet
// status report), and is compared as text.
namespace ScannerState {
inline constexpr char PLAYING[] = "PLAYING";
inline constexpr char SCANNING[] = "SCANNING";
inline constexpr char MENU[] = "MENU";
inline constexpr char OFFLINE[] = "OFFLINE";
}  // namespace ScannerState

// MDL reply: the model name.
struct MDLData {
  std::string model;
  bool operator==(const MDLData&) const = default;
};

// ESN reply. An empty `esn` means that no serial number was learned.
struct ESNData {
  std::string esn;
  std::string firmware;  // the field after the serial number
  bool operator==(const ESNData&) const = default;
};

// STS reply: the display form (one character per display line) and the lines in screen
// order as (text, mode) pairs.
struct STSData {
  std::string dsp_form;
  std::vector<std::pair<std::string, std::string>> lines;
  bool operator==(const STSData&) const = default;
};

// GLG reply: what the scanner is receiving now.
struct GLGData {
  bool is_populated = false;  // the reply carries a non-empty frequency
  std::string frequency;
  std::string modulation;
  std::string attenuation;
  std::string ctcss_dcs;
  std::string name1;  // system
  std::string name2;  // department
  std::string name3;  // channel
  std::string squelch;
  std::string mute;
  std::string sys_tag;
  std::string chan_tag;
  std::string rvs;  // twelfth field, unchanged
  bool operator==(const GLGData&) const = default;
};

// GSI reply (XML). "Menu tree" in `mode_raw` means the scanner is in its menu.
struct GSIData {
  std::string mode_raw;
  std::string v_screen;
  std::string system_name;
  std::string dept_name;
  std::string chan_name;
  std::string frequency;
  std::string modulation;
  std::string sad;
  std::string talkgroup;
  std::string unit_id;
  std::string site_name;
  std::string service_type;
  int sig = 0;
  int rssi = -999;  // dBm; -999 stands for no value
  int volume = 0;
  int squelch = 0;
  std::string mute;  // "Unmute" when the audio is not muted
  std::string rec;
  std::string p25_status;
  std::string overwrite;
  bool func_on = false;
  std::string attenuation;
  std::string key_lock;
  std::string direction;
  std::string avoid_system;
  std::string avoid_dept;
  std::string avoid_channel;
  std::string p_ch;
  std::string ifx;
  std::string lvl;
  std::string dual_watch_pri;
  std::string dual_watch_cc;
  std::string dual_watch_wx;
  std::string monitor_list_name;
  bool operator==(const GSIData&) const = default;
};

namespace detail {
// The local time of day now, "%H:%M:%S".
std::string local_time_of_day();
}  // namespace detail

// The result of one poll cycle.
struct ScannerSnapshot {
  std::string state = ScannerState::OFFLINE;
  MDLData mdl;
  STSData sts;
  GLGData glg;
  GSIData gsi;
  std::string timestamp = detail::local_time_of_day();  // "%H:%M:%S" when made
  std::string error;  // why the scanner counts as offline; empty otherwise

  // An OFFLINE snapshot carrying `error`; every other field at its default (timestamp now).
  static ScannerSnapshot offline(std::string error = "");
  bool operator==(const ScannerSnapshot&) const = default;
};

// MENU when gsi.mode_raw is exactly "Menu tree"; else PLAYING when the GLG reply is
// populated and gsi.mute is exactly "Unmute"; else SCANNING. Never OFFLINE.
std::string derive_state(const GLGData& glg, const GSIData& gsi);

// Reply parsers. `raw` is the reply text as the command link delivered it (already UTF-8),
// or empty text when no reply came. Never throw, never log.
MDLData parse_mdl(std::string_view raw);
// Needs the tag and at least two more fields: "ESN,<serial>,<firmware>[,...]".
ESNData parse_esn(std::string_view raw);
STSData parse_sts(std::string_view raw);
GLGData parse_glg(std::string_view raw);
// No record when the text holds no XML start ("<?xml" or "<ScannerInfo") or the document
// is not well-formed (text after the root element included). The XML reader resolves no
// external entity and bounds entity expansion. A Sig/Rssi/VOL/SQL attribute that is not a
// decimal integer in the int range counts as absent (its default applies).
std::optional<GSIData> parse_gsi(std::string_view raw);

// ---------------------------------------------------------------------------------------
// Recording metadata and file naming.

// A wall-clock date and time without time zone (the recorder passes local time).
struct LocalDateTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59 (60 for a leap second)
  bool operator==(const LocalDateTime&) const = default;
  // The local date and time of an epoch instant.
  static LocalDateTime from_epoch_local(double epoch_seconds);
};

// (system, dept, channel, frequency): only these decide that a new file starts.
using SplitKey = std::tuple<std::string, std::string, std::string, std::string>;

// The channel identity of a recording. Value equality over all eleven fields.
struct RecordingMeta {
  std::string esn;
  std::string system;
  std::string dept;
  std::string channel;
  std::string frequency;
  std::string mod;
  std::string tone;
  std::string talkgroup;
  std::string site;
  std::string unit_id;
  int rssi = -999;  // dBm; -999 stands for no value

  // From the snapshot's GSI record, each name falling back to its GLG counterpart when
  // empty; talkgroup, site, unit id and RSSI from GSI only. Values copied unchanged.
  static RecordingMeta from_snapshot(const ScannerSnapshot& s, const std::string& esn);
  SplitKey split_key() const;
  bool operator==(const RecordingMeta&) const = default;
};

// The file-name mask tokens and the default mask are the configuration's (one definition).
using config::FilenameToken;
using config::FILENAME_TOKENS;

// Longest name component the file systems we write to accept, in bytes.
inline constexpr size_t MAX_NAME_COMPONENT_BYTES = 255;

namespace detail {
using config::DEFAULT_MASK;

// A safe name component for `s`, or `fallback`: "none"/"null"/"n/a"/"-" in any case and the
// empty text give the fallback; each of < > : " / \ | ? * and U+0000..U+001F becomes "-";
// leading and trailing blanks, full stops and hyphens are removed; nothing left gives the
// fallback. Inner blanks stay.
std::string san(std::string_view s, std::string_view fallback = "");

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a UTF-8 character
// boundary.
std::string cut_utf8(std::string_view s, size_t max_bytes);
}  // namespace detail

// The file name for `mask` without extension: every occurrence of each token replaced by
// its value, longest tokens first (ties in table order), each on the text the previous ones
// produced, so token text inside a value is rewritten by a later token; then every blank
// turned into "_". Other mask text stays; the mask itself is not made safe, only the
// values. Not cut to any length.
std::string expand_mask(std::string_view mask, const RecordingMeta& meta, const LocalDateTime& dt);

// (full path, file name) of a recording opened at `dt`:
//   base_folder/ESN/YYYY-MM-DD/system/department/channel/<expanded mask>.mp3
// with the folder names made safe (fallbacks "SCANNER", "NoSystem", "NoDept", "NoChannel").
// Each folder name and the file name are cut to at most 255 bytes at a UTF-8 character
// boundary (the file name keeping its ".mp3"), so the file can always be created.
// Creates nothing and looks at nothing on disk.
std::pair<std::string, std::string> build_recording_path(const std::string& base_folder,
                                                         std::string_view mask,
                                                         const RecordingMeta& meta,
                                                         const LocalDateTime& dt);

// The file name `mask` gives for a fixed sample recording, with ".mp3".
std::string preview_mask(std::string_view mask);

}  // namespace korvel
