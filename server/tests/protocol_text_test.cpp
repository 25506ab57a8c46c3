/*
 * Checks how text from a peer is made fit for a single printed line: decode_utf8_lossy turns bytes
 * into valid UTF-8, and quote_text puts the result in quotes and escapes what would not show
 * plainly. Both are driven by tables of named cases, and the last test chains them. Non-ASCII text
 * is spelled as UTF-8 bytes, so the tests do not depend on the encoding of the source.
 */
#include "protocol/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One row for quote_text; shown includes the surrounding quotes.
struct Quoted {
  std::string_view what;
  std::string text;
  std::string shown;
};

TEST(QuoteText, EscapesWhatWouldBreakOrHideInALine) {
  // Literals such as "\xFF" "b" are split because a hex escape takes in every hex digit that
  // follows, and b is one.
  const std::vector<Quoted> cases = {
      {"empty", "", R"("")"},
      {"plain", "Hello, world", R"("Hello, world")"},
      {"double quote", "say \"hi\"", R"("say \"hi\"")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"tab, carriage return, line feed", "a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {"NUL", std::string("a\0b", 3), R"("a\0b")"},
      {"other controls", "\x01\x08\x0C\x1B\x1F", R"("\u{1}\u{8}\u{c}\u{1b}\u{1f}")"},
      {"DEL", "\x7F", R"("\u{7f}")"},
      {"C1 control", "\xC2\x85", R"("\u{85}")"},
      {"combining acute accent", "e\xCC\x81", R"("e\u{301}")"},
      {"variation selector", "\xE2\x9D\xA4\xEF\xB8\x8F", "\"\xE2\x9D\xA4\\u{fe0f}\""},
      {"format characters", "\xE2\x80\x8B\xE2\x80\x8D\xE2\x80\xAE\xEF\xBB\xBF\xC2\xAD",
       R"("\u{200b}\u{200d}\u{202e}\u{feff}\u{ad}")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},
      {"separators other than the space", "a b\xC2\xA0" "c\xE3\x80\x80",
       R"("a b\u{a0}c\u{3000}")"},
      {"private use", "\xEE\x80\x80\xF3\xB0\x80\x80", R"("\u{e000}\u{f0000}")"},
      {"unassigned", "\xCD\xB8\xEF\xBF\xBF", R"("\u{378}\u{ffff}")"},
      {"tag character", "\xF3\xA0\x80\x81", R"("\u{e0001}")"},
      {"apostrophe, slash and replacement character", "it's a/b \xEF\xBF\xBD",
       "\"it's a/b \xEF\xBF\xBD\""},
      {"letters of other scripts", "\xC3\xA9\xCE\xA9\xE4\xB8\xAD\xF0\x90\x80\x80",
       "\"\xC3\xA9\xCE\xA9\xE4\xB8\xAD\xF0\x90\x80\x80\""},
      {"emoji", "\xF0\x9F\x98\x80\xF0\x9F\x87\xA6", "\"\xF0\x9F\x98\x80\xF0\x9F\x87\xA6\""},
      {"bytes that are not UTF-8", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  for (const Quoted& quoted : cases) {
    SCOPED_TRACE(quoted.what);
    EXPECT_EQ(protocol::quote_text(quoted.text), quoted.shown);
  }
}

// EF BF BD is U+FFFD, the replacement character, so the result is three bytes long for each count.
std::string repeat_replacement(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "\xEF\xBF\xBD";
  return out;
}

struct Lossy {
  std::string_view what;
  std::string bytes;
  std::string text;
};

// A cut-off sequence that was valid so far becomes one replacement: F0 9F 98 before A gives a
// single one. A byte that cannot continue the sequence starts afresh: after ED only 80 to 9F may
// follow, so ED A0 80 gives three.
TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<Lossy> cases = {
      {"valid text is unchanged", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"a lone 0xFF", "Hello\xFF", "Hello" + replacement},
      {"a truncated four-byte sequence", "\xF0\x9F\x98" "A", replacement + "A"},
      {"a truncated sequence at the end", "a\xE4\xB8", "a" + replacement},
      {"an encoded surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
      {"an overlong NUL", "\xC0\x80", replacement + replacement},
      {"an overlong three-byte form", "\xE0\x80\x80", replacement + replacement + replacement},
      {"above U+10FFFF", "\xF4\x90\x80\x80", repeat_replacement(4)},
      {"bytes that never begin a sequence", "\xF5\xF8\xFE", repeat_replacement(3)},
      {"a stray continuation byte", "a\x80" "b", "a" + replacement + "b"},
      {"a lead byte followed by a new sequence", "\xC3\xC3\xA9", replacement + "\xC3\xA9"},
      {"the largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const Lossy& lossy : cases) {
    SCOPED_TRACE(lossy.what);
    EXPECT_EQ(protocol::decode_utf8_lossy(as_bytes(lossy.bytes)), lossy.text);
    // Valid input decodes to itself and invalid input gains a replacement, so comparing the two
    // columns yields the expected verdict.
    EXPECT_EQ(protocol::is_valid_utf8(as_bytes(lossy.bytes)), lossy.bytes == lossy.text);
  }
}

// Decoding comes first, so the stray FF is already a replacement character when quoting escapes
// the line feed and the quote.
TEST(DecodeUtf8Lossy, ThenQuotedAPlaintextStaysOnOneLine) {
  EXPECT_EQ(protocol::quote_text(protocol::decode_utf8_lossy(as_bytes("Hello\n\"\xFF"))),
            "\"Hello\\n\\\"\xEF\xBF\xBD\"");
}

}  // namespace
