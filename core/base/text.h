// Text helpers for the system's own texts: log templates, repr forms, number parsing and
// formatting, UTF-8 decoding. Many of those texts follow the conventions of a dynamic
// language (b'MDL\r', True, None, 0.5), and peers and people read them, so they are
// reproduced exactly here and nowhere else. Every function is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvel {

// A byte string, as opposed to a text: %s and %r render it as b'...'.
struct Bytes {
  std::string data;
  Bytes() = default;
  explicit Bytes(std::string d) : data(std::move(d)) {}
  explicit Bytes(std::string_view d) : data(d) {}
  explicit Bytes(const char* d) : data(d) {}
  bool operator==(const Bytes&) const = default;
};

// The absent value; renders as None.
struct NoneType {
  bool operator==(const NoneType&) const = default;
};
inline constexpr NoneType None{};

// One argument of a log template.
class FormatArg {
 public:
  enum class Kind { Text, Bytes, Int, Float, Bool, None };

  FormatArg(const char* s) : kind_(s ? Kind::Text : Kind::None), text_(s ? s : "") {}
  FormatArg(std::string s) : kind_(Kind::Text), text_(std::move(s)) {}
  FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const Bytes& b) : kind_(Kind::Bytes), text_(b.data) {}
  FormatArg(NoneType) : kind_(Kind::None) {}
  FormatArg(std::nullopt_t) : kind_(Kind::None) {}
  FormatArg(bool b) : kind_(Kind::Bool), int_(b ? 1 : 0) {}
  FormatArg(double d) : kind_(Kind::Float), float_(d) {}
  FormatArg(float d) : kind_(Kind::Float), float_(d) {}
  template <typename T,
            typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                        !std::is_same_v<T, char>>>
  FormatArg(T v) : kind_(Kind::Int), int_(static_cast<long long>(v)) {}
  template <typename T>
  FormatArg(const std::optional<T>& v) : FormatArg(v ? FormatArg(*v) : FormatArg(None)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  long long as_int() const { return int_; }
  double as_float() const { return float_; }

  // %s form: a text as itself, bytes as b'...', True/False, None, floats as repr.
  std::string str() const;
  // %r form: a text quoted as 'text', bytes as b'...', the rest as %s.
  std::string repr() const;

 private:
  Kind kind_;
  std::string text_;
  long long int_ = 0;
  double float_ = 0.0;
};

// Raised when a template does not fit its arguments (too few, too many, %d of a text).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills a printf-like template: %s %r %d %i %f %x with optional flags "-0+ ", width and
// precision (%.1f, %-7s, %5d), and %%. With no arguments the template is returned
// unchanged, percent signs included. Throws FormatError on a mismatch.
std::string format_template(std::string_view tmpl, const std::vector<FormatArg>& args);

// Convenience: format("%s=%d", a, b).
template <typename... A>
std::string format(std::string_view tmpl, A&&... args) {
  return format_template(tmpl, std::vector<FormatArg>{FormatArg(std::forward<A>(args))...});
}

// b'...' form: printable ASCII as is, \\ \' \t \n \r, other bytes \xNN.
std::string repr_bytes(std::string_view bytes);
// '...' form of a UTF-8 text (double quotes when it holds ' but no "); control
// characters escaped, other characters kept.
std::string repr_text(std::string_view text);
// "True" / "False".
const char* py_bool(bool b);
// Shortest round-trip form of a float: 0.5, 1.0, 1e-05, 1e+16, inf, nan.
std::string float_repr(double v);
// printf("%.Nf") rounding (ties to even on the binary value).
std::string format_fixed(double v, int decimals);

// Integer from text: surrounding white space stripped, optional sign, '_' between digits
// allowed. "32.0", "", "1__0" and out-of-range values give nullopt.
std::optional<long long> parse_int(std::string_view s);
// Float from text: as parse_int, plus fraction, exponent, inf/infinity/nan (any case).
// Callers reject non-finite values where they must.
std::optional<double> parse_float(std::string_view s);

// Decodes UTF-8 bytes into valid UTF-8, replacing each invalid sequence by U+FFFD.
std::string decode_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// White space as the system's texts understand it: ASCII space, \t \n \r \v \f.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Strips exactly the characters of `chars` from both ends.
std::string strip_chars(std::string_view s, std::string_view chars);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// Splits on every occurrence of `sep` (a non-empty string); "" gives {""}.
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits on runs of white space, dropping empty pieces.
std::vector<std::string> split_ws(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// `text` without C0 control characters, DEL and C1 control characters (U+0080..U+009F);
// CR and LF become nothing. Valid UTF-8 in, valid UTF-8 out.
std::string strip_control_chars(std::string_view text);

// Secrets of fewer characters than this are never searched for: a text that may hold one
// is hidden whole (scrub_secrets).
inline constexpr size_t kShortestScrubbedSecret = 3;

// `text`, which holds what a peer sent and may echo what we sent it (a password quoted in a
// refusal), made fit to be logged, stored or passed on. Every occurrence of each non-empty
// secret is replaced by "***". A secret is found also when the text shows it in another
// letter case (any script the C library's UTF-8 case tables know), split by blanks, line
// breaks or other control characters, with any of its bytes percent-encoded ("%40"), or
// form-encoded ("+" for a blank); the whole stretch it covers is replaced. Overlapping
// finds become one "***". When any secret is shorter than kShortestScrubbedSecret
// characters (counted without its blanks and control characters), stars in its place
// would show where its characters stand, so the whole text becomes "***" (an empty text
// stays empty). Empty secrets are ignored.
std::string scrub_secrets(std::string_view text, const std::vector<std::string>& secrets);
// The same for a text this service wrote itself ("[Errno 111] Connection refused", a
// refused packet's reason): no peer's words are in it for a short secret to hide in, so
// such a secret is passed over and the text keeps its reason; longer secrets are still
// replaced, should one ever have been put in it.
std::string scrub_own_words(std::string_view text, const std::vector<std::string>& secrets);
// The same as scrub_secrets for a reply that starts with its three-digit code (FTP): the
// code and the blank or hyphen after it are the protocol's, not an echo, and are kept as
// they are. The same code at the start of a later line of a multi-line reply (after a
// line break or a blank) is compared as the protocol's too: a secret wrapped onto the
// next line is found across it. The rest is scrubbed ("530 ***" when a short secret is
// set). A text without such a code is scrubbed whole.
std::string scrub_reply(std::string_view text, const std::vector<std::string>& secrets);
// A peer's text made fit for a log line or a row: scrub_secrets, then the control
// characters removed (strip_control_chars).
std::string scrub_and_strip(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace korvel
