#include "core/base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <locale.h>

namespace korvel {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Number of code points in a UTF-8 text (for padding to a width, as characters count).
size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to how many bytes form
// the maximal invalid subpart (always at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = (k == 1) ? lo : 0x80;
    unsigned char h = (k == 1) ? hi : 0xBF;
    if (d < l || d > h) {
      bad = k;
      return 0;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  return need + 1;
}

std::string pad(std::string s, int width, bool left_align) {
  size_t len = utf8_length(s);
  if (width > 0 && len < static_cast<size_t>(width)) {
    std::string fill(static_cast<size_t>(width) - len, ' ');
    return left_align ? s + fill : fill + s;
  }
  return s;
}

std::string printf_number(const std::string& flags, int width, int precision, char conv,
                          long long iv, double fv, bool is_float) {
  std::string spec = "%" + flags;
  if (width >= 0) spec += std::to_string(width);
  if (precision >= 0) spec += "." + std::to_string(precision);
  if (is_float) {
    spec += conv;
  } else {
    spec += "ll";
    spec += conv;
  }
  char buf[512];
  int n = is_float ? std::snprintf(buf, sizeof buf, spec.c_str(), fv)
                   : std::snprintf(buf, sizeof buf, spec.c_str(), iv);
  if (n < 0) throw FormatError("number formatting failed");
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  if (is_float) {
    std::snprintf(big.data(), big.size(), spec.c_str(), fv);
  } else {
    std::snprintf(big.data(), big.size(), spec.c_str(), iv);
  }
  big.resize(static_cast<size_t>(n));
  return big;
}

}  // namespace

std::string FormatArg::str() const {
  switch (kind_) {
    case Kind::Text:
      return text_;
    case Kind::Bytes:
      return repr_bytes(text_);
    case Kind::Int:
      return std::to_string(int_);
    case Kind::Float:
      return float_repr(float_);
    case Kind::Bool:
      return py_bool(int_ != 0);
    case Kind::None:
      return "None";
  }
  return {};
}

std::string FormatArg::repr() const {
  if (kind_ == Kind::Text) return repr_text(text_);
  return str();
}

std::string format_template(std::string_view tmpl, const std::vector<FormatArg>& args) {
  if (args.empty()) return std::string(tmpl);
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < tmpl.size()) {
    char c = tmpl[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= tmpl.size()) throw FormatError("incomplete format");
    if (tmpl[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::string flags;
    while (i < tmpl.size() && std::strchr("-+ 0#", tmpl[i]) != nullptr) {
      if (flags.find(tmpl[i]) == std::string::npos) flags += tmpl[i];
      ++i;
    }
    int width = -1;
    while (i < tmpl.size() && is_digit(tmpl[i])) {
      width = (width < 0 ? 0 : width) * 10 + (tmpl[i] - '0');
      if (width > 4096) throw FormatError("width too large");
      ++i;
    }
    int precision = -1;
    if (i < tmpl.size() && tmpl[i] == '.') {
      ++i;
      precision = 0;
      while (i < tmpl.size() && is_digit(tmpl[i])) {
        precision = precision * 10 + (tmpl[i] - '0');
        if (precision > 4096) throw FormatError("precision too large");
        ++i;
      }
    }
    // Length modifiers are accepted and ignored, as the dynamic-language templates do.
    while (i < tmpl.size() && (tmpl[i] == 'l' || tmpl[i] == 'h' || tmpl[i] == 'L')) ++i;
    if (i >= tmpl.size()) throw FormatError("incomplete format");
    char conv = tmpl[i++];
    if (next >= args.size()) throw FormatError("not enough arguments for format string");
    const FormatArg& a = args[next++];
    bool left = flags.find('-') != std::string::npos;
    switch (conv) {
      case 's':
      case 'r':
      case 'a': {
        std::string s = conv == 's' ? a.str() : a.repr();
        if (precision >= 0) {
          // Cut after `precision` characters, not bytes.
          size_t chars = 0, pos = 0;
          while (pos < s.size() && chars < static_cast<size_t>(precision)) {
            ++pos;
            while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
            ++chars;
          }
          s.resize(pos);
        }
        out += pad(std::move(s), width, left);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        long long v;
        if (a.kind() == FormatArg::Kind::Int || a.kind() == FormatArg::Kind::Bool) {
          v = a.as_int();
        } else if (a.kind() == FormatArg::Kind::Float && (conv == 'd' || conv == 'i' || conv == 'u')) {
          double f = a.as_float();
          if (!std::isfinite(f)) throw FormatError("cannot convert float to integer");
          v = static_cast<long long>(std::trunc(f));
        } else {
          throw FormatError(std::string("%") + conv + " format: a real number is required");
        }
        char c2 = (conv == 'i' || conv == 'u') ? 'd' : conv;
        out += printf_number(flags, width, precision, c2, v, 0.0, false);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        double v;
        if (a.kind() == FormatArg::Kind::Float) {
          v = a.as_float();
        } else if (a.kind() == FormatArg::Kind::Int || a.kind() == FormatArg::Kind::Bool) {
          v = static_cast<double>(a.as_int());
        } else {
          throw FormatError(std::string("%") + conv + " format: a real number is required");
        }
        out += printf_number(flags, width, precision, conv, 0, v, true);
        break;
      }
      default:
        throw FormatError(std::string("unsupported format character '") + conv + "'");
    }
  }
  if (next != args.size()) throw FormatError("not all arguments converted during string formatting");
  return out;
}

std::string repr_bytes(std::string_view bytes) {
  bool has_single = bytes.find('\'') != std::string_view::npos;
  bool has_double = bytes.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out = "b";
  out += quote;
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  out += quote;
  return out;
}

std::string repr_text(std::string_view text) {
  std::string s = decode_utf8(text);
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  static const char* hex = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t bad;
      uint32_t cp;
      size_t n = utf8_sequence(s, i, bad, cp);
      if (n == 0) n = 1;  // cannot happen after decode_utf8
      // C1 controls and a few invisible separators are escaped, the rest kept.
      if (cp >= 0x80 && cp < 0xA0) {
        out += "\\x";
        out += hex[cp >> 4];
        out += hex[cp & 0xF];
      } else if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        out += buf;
      } else {
        out.append(s, i, n);
      }
      i += n;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += quote;
  return out;
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

std::string float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]d[.ddd]e[+-]XX
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      size_t int_len = static_cast<size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  }
  return out;
}

std::string format_fixed(double v, int decimals) {
  if (decimals < 0) decimals = 0;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, v);
  big.resize(static_cast<size_t>(n));
  return big;
}

namespace {

// Checks "digits with single underscores between them" and appends them to `out`.
bool take_digits(std::string_view s, size_t& i, std::string& out) {
  size_t start = i;
  bool last_underscore = false;
  while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) {
    if (s[i] == '_') {
      if (i == start || last_underscore) return false;
      last_underscore = true;
    } else {
      out += s[i];
      last_underscore = false;
    }
    ++i;
  }
  if (last_underscore) return false;
  return i > start;
}

}  // namespace

std::optional<long long> parse_int(std::string_view s) {
  std::string t = strip(s);
  size_t i = 0;
  std::string digits;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    ++i;
  }
  if (!take_digits(t, i, digits) || i != t.size()) return std::nullopt;
  if (neg) digits.insert(digits.begin(), '-');
  long long v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float(std::string_view s) {
  std::string t = strip(s);
  size_t i = 0;
  std::string norm;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    if (t[i] == '-') norm += '-';
    ++i;
  }
  std::string rest = to_lower(std::string_view(t).substr(i));
  if (rest == "inf" || rest == "infinity") {
    return norm.empty() ? HUGE_VAL : -HUGE_VAL;
  }
  if (rest == "nan") return std::nan("");
  bool int_part = false, frac_part = false;
  if (i < t.size() && is_digit(t[i])) {
    if (!take_digits(t, i, norm)) return std::nullopt;
    int_part = true;
  }
  if (i < t.size() && t[i] == '.') {
    norm += '.';
    ++i;
    if (i < t.size() && is_digit(t[i])) {
      if (!take_digits(t, i, norm)) return std::nullopt;
      frac_part = true;
    }
  }
  if (!int_part && !frac_part) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    norm += 'e';
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) norm += t[i++];
    if (i >= t.size() || !is_digit(t[i]) || !take_digits(t, i, norm)) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(norm.data(), norm.data() + norm.size(), v);
  if (res.ptr != norm.data() + norm.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow gives an infinity, underflow a zero, as the dynamic-language parser does.
    double approx = std::strtod(norm.c_str(), nullptr);
    return approx;
  }
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad;
    uint32_t cp;
    size_t n = utf8_sequence(bytes, i, bad, cp);
    if (n > 0) {
      out.append(bytes, i, n);
      i += n;
    } else {
      append_utf8(out, 0xFFFD);
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad;
    uint32_t cp;
    size_t n = utf8_sequence(bytes, i, bad, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string strip(std::string_view s) { return lstrip(rstrip(s)); }

std::string lstrip(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && is_space(s[b])) ++b;
  return std::string(s.substr(b));
}

std::string rstrip(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && is_space(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

std::string strip_chars(std::string_view s, std::string_view chars) {
  size_t b = 0, e = s.size();
  while (b < e && chars.find(s[b]) != std::string_view::npos) ++b;
  while (e > b && chars.find(s[e - 1]) != std::string_view::npos) --e;
  return std::string(s.substr(b, e - b));
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  return out;
}

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  return out;
}

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls U+0080..U+009F are encoded C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

namespace {

// A text as the scrubber compares it: blanks, line breaks and other control characters
// left out, letters in lower case and, when asked, each "%XX" taken as the byte it encodes
// and "+" as a blank (form encoding). `begin` and `end` give, for each byte kept, the
// bytes of the text it stands for.
struct FoldedText {
  std::string bytes;
  std::vector<size_t> begin;
  std::vector<size_t> end;
};

struct FoldOptions {
  bool decode_percent = false;
  bool plus_is_blank = false;
  // A reply's code ("530"): where a line of the text starts with it and a blank or hyphen,
  // those are the protocol's, repeated on each line of a multi-line reply, and left out.
  std::string_view line_code;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank_or_control(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// The case tables of the C library's UTF-8 locale cover every script; the plain "C"
// locale knows ASCII only.
locale_t case_locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// One character in the form letter case does not change: lower case of its upper case, so
// that the two lower forms of one capital (final and medial sigma) meet as well.
char32_t fold_case(char32_t cp) {
  if (const locale_t loc = case_locale()) {
    return static_cast<char32_t>(::towlower_l(::towupper_l(static_cast<wint_t>(cp), loc), loc));
  }
  // No such locale: ASCII and Latin-1 capitals (but the multiplication sign).
  if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xc0 && cp <= 0xde && cp != 0xd7)) return cp + 0x20;
  return cp;
}

// The character of UTF-8 `b` at `i` and its length in bytes; length 0 when no valid
// character starts there.
std::pair<char32_t, size_t> utf8_char_at(const std::string& b, size_t i) {
  size_t bad = 0;
  uint32_t cp = 0;
  const size_t len = utf8_sequence(b, i, bad, cp);
  return {len ? static_cast<char32_t>(cp) : 0, len};
}

FoldedText fold_for_scrub(std::string_view t, const FoldOptions& o) {
  // First the bytes the text stands for (what "%XX" and "+" encode), then the characters
  // they spell, in one letter case, without blanks and controls.
  FoldedText raw;
  bool line_start = false;  // after a blank or control character
  for (size_t i = 0; i < t.size();) {
    if (line_start && !o.line_code.empty() && t.substr(i, o.line_code.size()) == o.line_code) {
      const size_t after = i + o.line_code.size();
      if (after == t.size() || t[after] == ' ' || t[after] == '-') {
        i = std::min(after + 1, t.size());
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(t[i]);
    size_t len = 1;
    if (o.decode_percent && c == '%' && i + 2 < t.size() && hex_digit(t[i + 1]) >= 0 && hex_digit(t[i + 2]) >= 0) {
      c = static_cast<unsigned char>(hex_digit(t[i + 1]) * 16 + hex_digit(t[i + 2]));
      len = 3;
    } else if (o.plus_is_blank && c == '+') {
      c = ' ';
    }
    line_start = is_blank_or_control(c);
    raw.bytes.push_back(static_cast<char>(c));
    raw.begin.push_back(i);
    raw.end.push_back(i + len);
    i += len;
  }
  FoldedText f;
  for (size_t i = 0; i < raw.bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(raw.bytes[i]);
    if (is_blank_or_control(c)) {
      ++i;
      continue;
    }
    auto [cp, len] = utf8_char_at(raw.bytes, i);
    if (len == 0) {  // not UTF-8: the byte as it is
      f.bytes.push_back(static_cast<char>(c));
      f.begin.push_back(raw.begin[i]);
      f.end.push_back(raw.end[i]);
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9f) {  // a C1 control
      i += len;
      continue;
    }
    std::string folded;
    append_utf8(folded, static_cast<uint32_t>(fold_case(cp)));
    for (char b : folded) {
      f.bytes.push_back(b);
      f.begin.push_back(raw.begin[i]);
      f.end.push_back(raw.end[i + len - 1]);
    }
    i += len;
  }
  return f;
}

enum class ShortSecret { HidesAll, PassedOver };

std::string scrub(std::string_view text, const std::vector<std::string>& secrets, std::string_view line_code,
                  ShortSecret short_secret) {
  std::vector<std::string> forms;
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    std::string form = fold_for_scrub(s, {}).bytes;
    if (utf8_length(form) < kShortestScrubbedSecret) {
      // Every character of so short a secret is common enough to show up in any text, where
      // stars in its place would spell the secret out: nothing of a peer's text is shown
      // then. The service's own words never held it.
      if (short_secret == ShortSecret::PassedOver) continue;
      return text.empty() ? std::string() : std::string("***");
    }
    forms.push_back(std::move(form));
  }
  if (forms.empty()) return std::string(text);
  // Spans of the text to hide, found in every form a peer may echo a secret in: as it was
  // sent, percent-encoded, form-encoded ("+" for a blank), and on the lines of a reply that
  // repeat its code.
  std::vector<FoldOptions> ways;
  for (std::string_view code : {std::string_view(), line_code}) {
    ways.push_back({false, false, code});
    ways.push_back({true, false, code});
    ways.push_back({true, true, code});
    if (line_code.empty()) break;
  }
  std::vector<std::pair<size_t, size_t>> spans;
  for (const FoldOptions& way : ways) {
    const FoldedText f = fold_for_scrub(text, way);
    for (const std::string& form : forms) {
      for (size_t pos = f.bytes.find(form); pos != std::string::npos; pos = f.bytes.find(form, pos + form.size())) {
        spans.emplace_back(f.begin[pos], f.end[pos + form.size() - 1]);
      }
    }
  }
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  size_t shown = 0;  // text before this has been copied or hidden
  for (size_t i = 0; i < spans.size();) {
    size_t begin = spans[i].first;
    size_t end = spans[i].second;
    // Overlapping finds (one secret inside another, or the same find in two passes) are
    // one span; finds that only touch stay apart, as each echo was.
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    if (begin < shown) begin = shown;
    out.append(text.substr(shown, begin - shown));
    out += "***";
    shown = std::max(shown, end);
  }
  if (shown < text.size()) out.append(text.substr(shown));
  return out;
}

}  // namespace

std::string scrub_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  return scrub(text, secrets, {}, ShortSecret::HidesAll);
}

std::string scrub_own_words(std::string_view text, const std::vector<std::string>& secrets) {
  return scrub(text, secrets, {}, ShortSecret::PassedOver);
}

std::string scrub_reply(std::string_view text, const std::vector<std::string>& secrets) {
  size_t keep = 0;
  if (text.size() >= 3 && is_digit(text[0]) && is_digit(text[1]) && is_digit(text[2])) {
    keep = 3;
    if (text.size() > 3 && (text[3] == ' ' || text[3] == '-')) keep = 4;
  }
  return std::string(text.substr(0, keep)) +
         scrub(text.substr(keep), secrets, keep > 0 ? text.substr(0, 3) : std::string_view(), ShortSecret::HidesAll);
}

std::string scrub_and_strip(std::string_view text, const std::vector<std::string>& secrets) {
  // The scrub compares the text without its control characters, so one pass before they
  // are removed finds a secret as it was sent and as it will be shown.
  return strip_control_chars(scrub_secrets(text, secrets));
}

}  // namespace korvel
