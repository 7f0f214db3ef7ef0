#include "core/base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvel {
namespace {

struct FormatCase {
  std::string tmpl;
  std::vector<FormatArg> args;
  std::string expected;
};

TEST(TextFormatTest, TemplatesFillLikeTheLogger) {
  const std::vector<FormatCase> cases = {
      {"plain 100%", {}, "plain 100%"},  // no arguments: written unchanged
      {"%s and %d", {"abc", 42}, "abc and 42"},
      {"100%% of %s", {"x"}, "100% of x"},
      {"sent %r", {Bytes("MDL\r")}, "sent b'MDL\\r'"},
      {"%s", {Bytes("GLG\r")}, "b'GLG\\r'"},
      {"%r", {"it's"}, "\"it's\""},
      {"%r", {"text"}, "'text'"},
      {"%s %s", {true, false}, "True False"},
      {"%s", {None}, "None"},
      {"%s", {std::optional<int>()}, "None"},
      {"%s", {std::optional<int>(7)}, "7"},
      {"%.1f", {2.25}, "2.2"},     // binary value just below the tie
      {"%.1f", {0.35}, "0.3"},
      {"%.2f", {1.005}, "1.00"},
      {"%.0f", {2.5}, "2"},        // ties to even
      {"%.1f", {3}, "3.0"},
      {"%d", {2.7}, "2"},          // %d truncates a float
      {"%d", {true}, "1"},
      {"%s", {0.5}, "0.5"},
      {"%s", {1.0}, "1.0"},
      {"%-7s|", {"INFO"}, "INFO   |"},
      {"%5d", {42}, "   42"},
      {"%05.1f", {3.14159}, "003.1"},
      {"%x", {255}, "ff"},
      {"%.3s", {"abcdef"}, "abc"},
      {"%s", {-3LL}, "-3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_template(c.tmpl, c.args), c.expected) << c.tmpl;
  }
}

TEST(TextFormatTest, MismatchesAreErrors) {
  EXPECT_THROW(format("%s %s", "one"), FormatError);
  EXPECT_THROW(format("%s", "one", "two"), FormatError);
  EXPECT_THROW(format("%d", "text"), FormatError);
  EXPECT_THROW(format("%f", None), FormatError);
  EXPECT_THROW(format("trailing %", 1), FormatError);
  EXPECT_THROW(format("%q", 1), FormatError);
}

TEST(TextReprTest, ByteStringsAndTexts) {
  const std::vector<std::pair<std::string, std::string>> bytes = {
      {"MDL\r", "b'MDL\\r'"},
      {std::string("\x00\x7f\xff", 3), "b'\\x00\\x7f\\xff'"},
      {"a\\b\tc\n", "b'a\\\\b\\tc\\n'"},
      {"it's", "b\"it's\""},
      {"both ' and \"", "b'both \\' and \"'"},
      {"", "b''"},
  };
  for (const auto& [in, out] : bytes) EXPECT_EQ(repr_bytes(in), out);

  EXPECT_EQ(repr_text("caf\xC3\xA9"), "'caf\xC3\xA9'");  // printable non-ASCII kept
  EXPECT_EQ(repr_text(std::string("a\x01" "b", 3)), "'a\\x01b'");
  EXPECT_EQ(repr_text("say \"hi\" it's"), "'say \"hi\" it\\'s'");
  EXPECT_EQ(repr_text("\xFF"), "'\xEF\xBF\xBD'");  // invalid bytes shown as U+FFFD
}

TEST(TextNumberTest, FloatReprMatchesShortestForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.5, "0.5"},      {1.0, "1.0"},          {0.1, "0.1"},
      {1e-05, "1e-05"},  {0.0001, "0.0001"},    {1e16, "1e+16"},
      {123456789012345.0, "123456789012345.0"}, {1.5e300, "1.5e+300"},
      {-2.75, "-2.75"},  {0.0, "0.0"},          {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [v, s] : cases) EXPECT_EQ(float_repr(v), s) << s;
  EXPECT_EQ(format_fixed(2.675, 2), "2.67");
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");
  EXPECT_EQ(format_fixed(-0.05, 1), "-0.1");
}

TEST(TextNumberTest, IntegerParsing) {
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"32", 32},          {" 32\n", 32},     {"+7", 7},          {"-7", -7},
      {"1_000", 1000},     {"32.0", {}},      {"", {}},           {"  ", {}},
      {"1__0", {}},        {"_1", {}},        {"1_", {}},         {"0x10", {}},
      {"12abc", {}},       {"99999999999999999999", {}},          {"- 1", {}},
      {"007", 7},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_int(in), out) << "'" << in << "'";
}

TEST(TextNumberTest, FloatParsing) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"0.5", 0.5},   {" 2 ", 2.0},   {"-1.5e3", -1500.0}, {".5", 0.5},   {"5.", 5.0},
      {"1_0.2_5", 10.25}, {"1e-2", 0.01}, {"", {}},    {".", {}},     {"1e", {}},
      {"abc", {}},    {"1.2.3", {}},  {"1_.5", {}},   {"+3", 3.0},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_float(in), out) << "'" << in << "'";
  EXPECT_TRUE(std::isinf(*parse_float("inf")));
  EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
}

TEST(TextUtf8Test, InvalidSequencesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", R},
      {"a\xC3", "a" + R},                 // truncated two-byte sequence
      {"\xE2\x82", R},                    // truncated three-byte sequence: one replacement
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},   // euro sign
      {"\xC0\xAF", R + R},                // overlong form
      {"\xED\xA0\x80", R + R + R},        // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\x80x", R + "x"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(decode_utf8(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

TEST(TextStringTest, StripSplitAndCase) {
  EXPECT_EQ(strip(" \t a b \r\n"), "a b");
  EXPECT_EQ(lstrip("  x "), "x ");
  EXPECT_EQ(rstrip("  x "), "  x");
  EXPECT_EQ(strip_chars("--a-b--", "-"), "a-b");
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(split_ws("  a \t b  "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(to_lower("TrUe"), "true");
  EXPECT_TRUE(starts_with("MSM,OK", "MSM,OK"));
  EXPECT_FALSE(ends_with("a", "abc"));
}

TEST(TextStringTest, ScrubSecretsReplacesEveryOccurrence) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"530 Login incorrect: 'PASS hunter2'", {"hunter2"}, "530 Login incorrect: 'PASS ***'"},
      {"hunter2hunter2 and hunter2", {"hunter2"}, "****** and ***"},
      {"no secret here", {"hunter2"}, "no secret here"},
      {"empty secrets change nothing", {"", ""}, "empty secrets change nothing"},
      // The longer secret goes first, so no tail of it survives.
      {"pw=abc-long-abc", {"abc", "abc-long-abc"}, "pw=***"},
      {"read r-pw write w-pw", {"r-pw", "w-pw"}, "read *** write ***"},
      {"", {"x"}, ""},
      // A secret with a control character is also scrubbed as it shows once the control
      // characters are gone; the form as sent goes first.
      {"530 'PASS Pw-Echo7731'", {"Pw-Echo\t7731"}, "530 'PASS ***'"},
      {"530 'PASS Pw-Echo\t7731'", {"Pw-Echo\t7731"}, "530 'PASS ***'"},
      {"ab\x01" "c and abc", {"ab\x01" "c"}, "*** and ***"},
      // A secret that is nothing but control characters is too short to look for.
      {"tab\there", {"\t"}, "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_secrets(c.text, c.secrets), c.out) << repr_text(c.text);
}

TEST(TextStringTest, ScrubSecretsFindsASecretInEveryShapeAPeerEchoesIt) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string out;
  };
  const std::vector<Case> cases = {
      // Another letter case.
      {"530 Bad password TR0UB4DOR&3", {"Tr0ub4dor&3"}, "530 Bad password ***"},
      {"530 bad password tr0ub4dor&3", {"TR0UB4DOR&3"}, "530 bad password ***"},
      {"530 bad password GR\xc3\x9c\xc3\x9f" "E", {"gr\xc3\xbc\xc3\x9f" "e"}, "530 bad password ***"},
      {"530 \xc3\x97\xc3\x97\xc3\x97", {"\xc3\xb7\xc3\xb7\xc3\xb7"}, "530 \xc3\x97\xc3\x97\xc3\x97"},
      // Split by a line end, by the blank that joins a reply's lines, or by both.
      {"530 Tr0ub4\r\ndor&3 refused", {"Tr0ub4dor&3"}, "530 *** refused"},
      {"530 Tr0ub4 dor&3 refused", {"Tr0ub4dor&3"}, "530 *** refused"},
      {"530 TR0UB4 \n\t DOR&3", {"Tr0ub4dor&3"}, "530 ***"},
      // A secret holding a blank, echoed without it.
      {"550 correcthorse", {"correct horse"}, "550 ***"},
      // Percent-encoded, in either case of hex digits, and partly so.
      {"550 /p%40ss%2Fw0rd/x", {"p@ss/w0rd"}, "550 /***/x"},
      {"550 /p%40ss%2fw0rd", {"p@ss/w0rd"}, "550 /***"},
      {"550 p%40ss/w0rd", {"p@ss/w0rd"}, "550 ***"},
      {"550 Tr0ub4%0D%0Ador%263", {"Tr0ub4dor&3"}, "550 ***"},
      // A secret that holds "%XX" itself is found as it was sent.
      {"550 a%41bc here", {"a%41bc"}, "550 *** here"},
      // A "%" without two hex digits after it is an ordinary character.
      {"550 100%zz done", {"hunter2"}, "550 100%zz done"},
      // Finds that overlap are one span; separate echoes stay separate.
      {"x Tr0ub4dor&3Tr0ub4dor&3 y", {"tr0ub4dor&3"}, "x ****** y"},
      {"pw=ABC-LONG-ABC", {"abc", "abc-long-abc"}, "pw=***"},
      // What is not the secret is left as it was, letter case and line ends included.
      {"550 Not\r\nFound", {"hunter2"}, "550 Not\r\nFound"},
      // Letter case outside ASCII and Latin-1: Cyrillic, Greek (both small sigmas), Armenian.
      {"530 \xd0\x9f\xd0\x90\xd0\xa0\xd0\x9e\xd0\x9b\xd0\xac wrong", {"\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c"},
       "530 *** wrong"},
      {"530 \xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c", {"\xd0\x9f\xd0\x90\xd0\xa0\xd0\x9e\xd0\x9b\xd0\xac"}, "530 ***"},
      {"530 \xce\xa3\xce\x9f\xce\xa6\xce\x9f\xce\xa3", {"\xcf\x83\xce\xbf\xcf\x86\xce\xbf\xcf\x82"}, "530 ***"},
      {"530 \xd4\xb1\xd4\xb2\xd4\xb3", {"\xd5\xa1\xd5\xa2\xd5\xa3"}, "530 ***"},
      // Percent-encoded UTF-8 of a capital.
      {"550 /%D0%9F%D0%90%D0%A0%D0%9E%D0%9B%D0%AC/", {"\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c"}, "550 /***/"},
      // Form encoding: "+" for a blank, with and without percent-encoded bytes beside it.
      {"550 user=x&pass=correct+horse+battery&z", {"correct horse battery"}, "550 user=x&pass=***&z"},
      {"550 pass=p%40ss+w0rd", {"p@ss w0rd"}, "550 pass=***"},
      // A "+" of the secret itself, as sent or percent-encoded next to a literal one.
      {"550 a+b+c", {"a+b+c"}, "550 ***"},
      {"550 p%40ss+w0rd", {"p@ss+w0rd"}, "550 ***"},
      {"550 a+b+c", {"hunter2"}, "550 a+b+c"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_secrets(c.text, c.secrets), c.out) << repr_text(c.text);
}

TEST(TextStringTest, ScrubSecretsHidesTheWholeTextWhenASecretIsTooShortToSearchFor) {
  // Stars in place of a one-letter password spell it out: "530 L***gin inc***rrect" for
  // "o". Any secret under three characters (blanks and control characters not counted)
  // hides the text whole; a reply keeps its code.
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string secrets_out;  // scrub_secrets
    std::string reply_out;    // scrub_reply
  };
  const std::vector<Case> cases = {
      {"530 Login incorrect", {"o"}, "***", "530 ***"},
      {"530-Login incorrect", {"ok"}, "***", "530-***"},
      {"530", {"o"}, "***", "530"},
      {"Login incorrect", {"o"}, "***", "***"},
      {"", {"o"}, "", ""},
      {"530 Login incorrect", {"long-secret", "x"}, "***", "530 ***"},
      {"530 Login incorrect", {" a \t"}, "***", "530 ***"},
      // Two characters of two bytes each are still two characters.
      {"530 caf\xc3\xa9", {"\xc3\xa9\xc3\xa9"}, "***", "530 ***"},
      // Three characters are searched for; the code is never taken for an echo.
      {"530 Login incorrect", {"abc"}, "530 Login incorrect", "530 Login incorrect"},
      {"530 wrong password 530", {"530"}, "*** wrong password ***", "530 wrong password ***"},
      {"530 ABC", {"abc"}, "530 ***", "530 ***"},
      // Empty secrets are not set.
      {"530 Login incorrect", {"", ""}, "530 Login incorrect", "530 Login incorrect"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub_secrets(c.text, c.secrets), c.secrets_out) << repr_text(c.text);
    EXPECT_EQ(scrub_reply(c.text, c.secrets), c.reply_out) << repr_text(c.text);
  }
}

TEST(TextStringTest, ScrubReplyFindsASecretWrappedOntoTheLinesOfAMultiLineReply) {
  // Each line of a multi-line reply may repeat its code: "530-" or "530 " before the rest
  // of a password is the protocol's, not part of the echo. The lines come joined by line
  // ends or, from the FTP client, by blanks.
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"530-Password hunt\r\n530 er2 refused", {"hunter2"}, "530-Password *** refused"},
      {"530-Password hunt 530-er2 530 refused", {"hunter2"}, "530-Password *** 530 refused"},
      {"530-HUNT\n530-\n530-ER2\n530 end", {"hunter2"}, "530-***\n530 end"},
      {"530-hunt\n530", {"hunt530"}, "530-***"},
      // Only the reply's own code, and only at the start of a line.
      {"530-Password hunt\n531 er2", {"hunter2"}, "530-Password hunt\n531 er2"},
      {"530-Password hunt530er2", {"hunter2"}, "530-Password hunt530er2"},
      // A secret holding the code itself is still found as it was sent.
      {"530-echo ab 530 cd", {"ab 530 cd"}, "530-echo ***"},
      {"530-echo ab\n530 cd", {"ab530cd", "ab cd"}, "530-echo ***"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_reply(c.text, c.secrets), c.out) << repr_text(c.text);
}

TEST(TextStringTest, ScrubOwnWordsKeepsTheReasonWhenASecretIsTooShortToSearchFor) {
  // A text the service wrote holds no peer's words: a one-letter password does not turn
  // "Connection refused" into "***". Secrets long enough to search for are still replaced.
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"[Errno 111] Connection refused", {"o", "w-pw"}, "[Errno 111] Connection refused"},
      {"packet refused: its write would hold the scanner in FTP write mode for about 1203s", {"ok"},
       "packet refused: its write would hold the scanner in FTP write mode for about 1203s"},
      {"timed out near w-pw", {"o", "w-pw"}, "timed out near ***"},
      {"", {"o"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_own_words(c.text, c.secrets), c.out) << repr_text(c.text);
}

TEST(TextStringTest, ScrubAndStripScrubsTheTextAsItCameBeforeAnythingIsRemoved) {
  // What a peer sends back is shown without control characters. Scrubbing only after they
  // are removed would miss a quoted secret that holds one; scrubbing only before would miss
  // one that the control characters split ("Pw-\x7f" inside it, or a second echo already
  // stripped by the peer).
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"530 Login incorrect: 'PASS Pw-Echo\t7731'", {"Pw-Echo\t7731"}, "530 Login incorrect: 'PASS ***'"},
      {"530 Pw-Echo7731 and Pw-Echo\t7731", {"Pw-Echo\t7731"}, "530 *** and ***"},
      {"550 Pw-Ech\x1bo7731", {"Pw-Echo7731"}, "550 ***"},
      {"550 no\r\nsecret\there", {"hunter2"}, "550 nosecrethere"},
      {"550 \xc2\x85hunter2\xc2\x85", {"hunter2"}, "550 ***"},
      {"", {"x"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_and_strip(c.text, c.secrets), c.out) << repr_text(c.text);
}

}  // namespace
}  // namespace korvel
