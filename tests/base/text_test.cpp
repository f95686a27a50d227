#include "base/text.hpp"

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/countdown_new.hpp"

namespace base {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", r},
      {"a\x80"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r},  // truncated three-byte sequence: one subpart
      {"\xe2\x82x", r + "x"},
      {"\xf0\x9f\x98", r},                  // truncated four-byte sequence
      {"\xed\xa0\x80", r + r + r},          // surrogate: lead alone is the maximal subpart
      {"\xc0\xaf", r + r},                  // overlong lead is never valid
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      // Long ASCII runs around the invalid bytes (read eight bytes at a time).
      {"0123456789abcdef\xe2\x82"
       "0123456789",
       "0123456789abcdef" + r + "0123456789"},
      {"01234567\xc3\xa9"
       "89abcdefghijklmn\xff",
       "01234567\xc3\xa9"
       "89abcdefghijklmn" +
           r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(WhiteSpaceTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, both, start, end;
  } cases[] = {
      {"", "", "", ""},
      {"a", "a", "a", "a"},
      {" \t\r\n\v\f", "", "", ""},
      {" a b ", "a b", "a b ", " a b"},
      {"\xc2\xa0x\xc2\x85", "x", "x\xc2\x85", "\xc2\xa0x"},                  // U+00A0, U+0085
      {"\xe3\x80\x80x\xe2\x80\xa8", "x", "x\xe2\x80\xa8", "\xe3\x80\x80x"},  // U+3000, U+2028
      {"\xe2\x80\x8ax\xe1\x9a\x80", "x", "x\xe1\x9a\x80", "\xe2\x80\x8ax"},  // U+200A, U+1680
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // U+200B is no space
      {"\xc2\xa1", "\xc2\xa1", "\xc2\xa1", "\xc2\xa1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_white_space_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_white_space_end(c.in), c.end) << c.in;
  }
}

TEST(FirstCharacters, CountsCharactersNotBytes) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 9, "abc"},
      {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},                                 // two-byte é
      {"\xe2\x82\xac\xf0\x9f\x98\x80x", 2, "\xe2\x82\xac\xf0\x9f\x98\x80"},  // € and an emoji
      {"\xef\xbf\xbd\xef\xbf\xbd", 1, "\xef\xbf\xbd"},  // replacement characters of a lossy text
  };
  for (const auto& c : cases) EXPECT_EQ(first_characters(c.in, c.n), c.out) << c.in << " " << c.n;
}

TEST(EqualIgnoreAsciiCase, FoldsAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"WTF", "wtf", true},
      {"Account", "aCCOUNT", true},
      {"Retry-After", "retry-after", true},
      {"WTF", "WTFx", false},
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit only
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: no Unicode folding
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
      {std::string("a\0b", 3), std::string("A\0C", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equal_ignore_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(EscapeControls, NamesEveryControlCharacterAndLeavesOtherTextAlone) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII", "Game folder: /home/a b/_retail_ ~", "Game folder: /home/a b/_retail_ ~"},
      {"UTF-8 around the C1 range", "\xc2\xa0\xc2\xbf\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc2\xa0\xc2\xbf\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"backslashes", "C:\\x1b \\u{9b} \\\\", "C:\\x1b \\u{9b} \\\\"},
      {"a forged line", "1\r\nFAKE LINE", "1\\u{d}\\u{a}FAKE LINE"},
      {"clear screen", "\x1b[2J", "\\u{1b}[2J"},
      {"window title", "\x1b]0;x\x07", "\\u{1b}]0;x\\u{7}"},
      {"C1 CSI",
       "\xc2\x9b"
       "2J",
       "\\u{9b}2J"},
      {"C1 bounds", "\xc2\x80\xc2\x9f", "\\u{80}\\u{9f}"},
      {"C0 bounds and DEL", std::string("\0\x1f\x20\x7e\x7f", 5), "\\u{0}\\u{1f} ~\\u{7f}"},
      {"tab", "a\tb", "a\\u{9}b"},
      // A lone 0x9B is not a C1 control in UTF-8; some terminals would still take it as CSI.
      {"not UTF-8",
       "\x9b"
       "2J\xc2",
       r + "2J" + r},
      {"cut sequence before a control", "\xc2\x1b", r + "\\u{1b}"},
  };
  for (const auto& c : cases) {
    const std::string shown = escape_controls(c.in);
    EXPECT_EQ(shown, c.out) << c.name;
    EXPECT_TRUE(is_valid_utf8(shown)) << c.name;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const auto b = static_cast<unsigned char>(shown[i]);
      EXPECT_FALSE(b < 0x20 || b == 0x7f) << c.name << " at " << i;
      EXPECT_FALSE(b == 0xc2 && i + 1 < shown.size() &&
                   static_cast<unsigned char>(shown[i + 1]) < 0xa0)
          << c.name << " at " << i;
    }
  }
}

}  // namespace
}  // namespace base

// simdjson makes its choice of implementation at its first check, allocating inside a call
// that cannot throw: a failing allocation there would abort the program. Chosen at the start,
// the checks of a pass need no memory, even when none can be had. In a child: the choice is
// made once per process.
TEST(Utf8Check, OnceChosenNeedsNoMemory) {
  const std::string got = testing_support::in_child(
      [] { return true; },
      [] {
        base::choose_utf8_check();
        testing_support::FailAllocation no_memory(0);
        const bool valid = base::is_valid_utf8("caf\xc3\xa9") && !base::is_valid_utf8("\xc3");
        return std::string(valid && !no_memory.failed() ? "checked" : "wrong");
      });
  EXPECT_EQ(got, "checked");
}
