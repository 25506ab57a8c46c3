/*
 * Holds the program's hint table to the students' guide, which is read from the path in
 * STUDENTS_GUIDE when the tests run. One group of tests compares rows and section titles with the
 * guide's text, so an edit to either side must be made in both. The other group feeds error lines
 * to find_hint. The table keeps the guide's Markdown while find_hint returns plain text, so
 * expected causes go through plain_text before they are compared. The guide's location is state
 * shared by the tests, and the one that sets it also resets it.
 */
#include "gradebook/hints.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

// Cells keep their Markdown, backslashes included, because the hint table is compared with them
// character by character.
struct GuideRow {
  std::string text, cause, fix;
};

// The rows of every "| text | usual cause | fix |" table in the guide's section on error messages.
std::vector<GuideRow> guide_error_rows() {
  std::ifstream file(STUDENTS_GUIDE);
  std::stringstream whole;
  whole << file.rdbuf();
  const std::string guide = whole.str();
  // The section is found by its number, so renumbering the guide's headings means changing both
  // searches. With no section 9 after it, the text runs to the end of the guide.
  const std::size_t start = guide.find("\n## 8. ");
  const std::size_t end = guide.find("\n## 9. ", start);
  EXPECT_NE(start, std::string::npos) << "no section 8 in " << STUDENTS_GUIDE;
  std::istringstream section(guide.substr(start, end - start));
  std::vector<GuideRow> rows;
  // Turned on by the exact header line and off by the first line that is not a row, so tables with
  // other headers are passed over.
  bool in_table = false;
  for (std::string line; std::getline(section, line);) {
    if (line == "| text | usual cause | fix |") {
      in_table = true;
    } else if (!in_table || line.starts_with("|---")) {
      continue;
    } else if (!line.starts_with("| ")) {
      in_table = false;
    } else {
      // Cells are split at each | that no backslash escapes.
      std::vector<std::string> cells;
      std::string cell;
      // Starts after the opening |, so line[i - 1] is there from the first step. A cell is stored
      // when its closing | is reached: "| a \| b | c | d |" gives "a \| b", "c" and "d".
      for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '|' && line[i - 1] != '\\') {
          const std::size_t first = cell.find_first_not_of(' ');
          // Trims spaces at both ends. A cell of nothing but spaces has no first character to cut
          // from and becomes empty.
          cells.push_back(first == std::string::npos ? "" : cell.substr(first, cell.find_last_not_of(' ') + 1 - first));
          cell.clear();
        } else {
          cell += line[i];
        }
      }
      EXPECT_EQ(cells.size(), 3u) << line;
      if (cells.size() == 3) rows.push_back({cells[0], cells[1], cells[2]});
    }
  }
  return rows;
}

TEST(HintTable, AgreesWithTheStudentsGuideRowByRow) {
  const std::vector<GuideRow> guide = guide_error_rows();
  const auto table = grade::hint_table();
  // Tells a guide whose tables were not recognised from one that merely differs in a row.
  ASSERT_GT(guide.size(), 20u) << "the guide's error tables were not found";
  // Runs to the longer of the two, so an extra row on either side is named. The two assertions
  // stop the test before the shorter one is read past its end.
  for (std::size_t i = 0; i < std::max(guide.size(), table.size()); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    ASSERT_LT(i, guide.size()) << "only in the code: " << table[i].text;
    ASSERT_LT(i, table.size()) << "only in the guide: " << guide[i].text;
    EXPECT_EQ(table[i].text, guide[i].text);
    EXPECT_EQ(table[i].cause, guide[i].cause);
    EXPECT_EQ(table[i].fix, guide[i].fix);
  }
}

// Each row's own text, with a value in place of each "…", finds that row.
TEST(HintTable, EveryRowFindsItself) {
  for (const grade::Hint& hint : grade::hint_table()) {
    const std::vector<std::string_view> own = {hint.text};
    // A row with patterns of its own is tried with each of them, as they stand. Otherwise its text
    // serves as the pattern, and that is Markdown, so it has to be made plain first.
    for (const std::string_view pattern : hint.patterns.empty() ? own : hint.patterns) {
      std::string text = hint.patterns.empty() ? grade::plain_text(pattern) : std::string(pattern);
      // The ellipsis takes three bytes in UTF-8, hence the 3. "missing field `…`" becomes "missing
      // field `7`".
      for (std::size_t at; (at = text.find("…")) != std::string::npos;) text.replace(at, 3, "7");
      SCOPED_TRACE(text);
      const auto found = grade::find_hint(text);
      ASSERT_TRUE(found);
      EXPECT_EQ(found->cause, grade::plain_text(hint.cause));
    }
  }
}

struct ErrorLine {
  std::string_view error;
  std::string_view row;  // the guide's text of the row expected, empty for none
};

TEST(FindHint, MatchesTheServersErrorLines) {
  // A row may quote another value than the error does: -3 finds the row written with -56, and 300
  // the one with 256, as u8 ends at 255. A decoding error is matched with or without its position,
  // but a position after the nonce error leaves it without a row.
  const ErrorLine cases[] = {
      // decoding errors, prefixes and positions removed
      {"invalid hello message: missing field `nonce` at line 1 column 39", "missing field \\`…\\`"},
      {"message 2: invalid encrypted message: trailing characters at line 1 column 1116", "trailing characters"},
      {"invalid hello message: EOF while parsing a value at line 2 column 0", "EOF while parsing a value"},
      {"invalid hello message: invalid type: floating point `1.5`, expected u8 at line 1 column 50",
       "invalid type: floating point \\`1.0\\`, expected u8"},
      {"invalid hello message: invalid type: string \"12\", expected u8 at line 1 column 9",
       "invalid type: string \"7\", expected u8"},
      {"invalid hello message: invalid type: null, expected u8 at line 1 column 9", "invalid type: boolean \\`true\\`, expected u8"},
      {"message 1: invalid encrypted message: invalid value: integer `-3`, expected u8 at line 1 column 4",
       "invalid value: integer \\`-56\\`, expected u8"},
      {"invalid hello message: invalid value: integer `300`, expected u8 at line 1 column 46",
       "invalid value: integer \\`256\\`, expected u8"},
      {"invalid hello message: invalid length 31, expected an array of length 32 at line 1 column 105",
       "invalid length …, expected an array of length 32"},
      {"message 1: invalid encrypted message: invalid type: boolean `true`, expected struct EncryptedMessage at line 1 column 4",
       "invalid type: null, expected struct HelloMessage"},
      // cryptography and connection errors
      {"message 3: the nonce must be 96 bits", "the nonce must be 96 bits"},
      {"message 1: could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): internal error",
       "could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): rng error, or …: internal error"},
      {"Connection reset by peer (os error 104)", "Connection reset by peer (os error 104)"},
      // no row
      {"message 1: something new", ""},
      {"invalid hello message: missing field `nonce`", "missing field \\`…\\`"},
      {"the nonce must be 96 bits at line 1 column 2", ""},
  };
  for (const ErrorLine& line : cases) {
    SCOPED_TRACE(line.error);
    const auto found = grade::find_hint(line.error);
    if (line.row.empty()) {
      EXPECT_FALSE(found);
      continue;
    }
    const auto rows = grade::hint_table();
    const auto row = std::ranges::find(rows, line.row, &grade::Hint::text);
    // Checked before the hint, so that a row reworded in the table is reported as such and not as
    // a failed match.
    ASSERT_NE(row, rows.end()) << "no such row in the table";
    ASSERT_TRUE(found);
    EXPECT_EQ(found->cause, grade::plain_text(row->cause));
  }
}

TEST(FindHint, SpellsOutAFixGivenAsAbove) {
  const auto hint = grade::find_hint("invalid hello message: EOF while parsing a list at line 1 column 4096");
  ASSERT_TRUE(hint);
  // The section link turns into number and title. No address follows, which holds only while no
  // guide location is set.
  EXPECT_EQ(hint->fix, "send each message whole, in one write, under 4096 bytes (section 5 (\"How messages travel: one "
                       "read is one message\") of the guide); check your brackets");
}

// A hint names the guide's section as the student's copy of the guide shows it: by its number and
// its heading's title, and by the address where the class reads it when the instructor gave one.
TEST(PlainText, NamesTheGuidesSectionByNumberAndTitle) {
  std::ifstream file(STUDENTS_GUIDE);
  std::stringstream whole;
  whole << file.rdbuf();
  const std::string guide = whole.str();
  for (const auto& [anchor, title] : grade::guide_sections_linked()) {
    SCOPED_TRACE(anchor);
    // "#4-the-cryptography": the heading "## 4. The cryptography".
    const std::string number(anchor.substr(1, anchor.find('-') - 1));
    // The newlines on both sides make the title match the whole heading, not just its beginning.
    EXPECT_NE(guide.find("\n## " + number + ". " + std::string(title) + "\n"), std::string::npos);
  }
  std::vector<std::string> linked;
  for (const grade::Hint& hint : grade::hint_table()) {
    for (std::string_view cell : {hint.cause, hint.fix}) {
      for (std::size_t at = 0; (at = cell.find("](#", at)) != std::string_view::npos; ++at) {
        // Skips "](" but keeps the #, as the section table stores its anchors with it. In
        // "[section 4](#4-the-cryptography)" at is 10, and the 19 characters from 12 up to the
        // closing bracket are the anchor.
        linked.emplace_back(cell.substr(at + 2, cell.find(')', at) - at - 2));
      }
    }
  }
  // Without this the loop below would pass with nothing checked if no link were found.
  ASSERT_FALSE(linked.empty());
  for (const std::string& anchor : linked) {
    EXPECT_TRUE(std::ranges::any_of(grade::guide_sections_linked(), [&](const auto& section) { return section.first == anchor; }))
        << anchor << " has no title in grade's table";
  }
  grade::set_guide_location("https://example.edu/crypto/guide");
  EXPECT_EQ(grade::plain_text("see [section 4](#4-the-cryptography)"),
            "see section 4 (\"The cryptography\") of the guide at https://example.edu/crypto/guide");
  // The location outlives this test, and other tests expect "of the guide" without an address
  // after it.
  grade::set_guide_location("");
}

TEST(PlainText, ResolvesTheGuidesMarkdown) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"missing field \\`…\\`", "missing field `…`"},
      {"use `b & 0xFF` **and** MGF1", "use b & 0xFF and MGF1"},
      {"see [section 4](#4-the-cryptography)", "see section 4 (\"The cryptography\") of the guide"},
      {"control character (\\u0000-\\u001F) found", "control character (\\u0000-\\u001F) found"},
  };
  for (const auto& [markdown, plain] : cases) EXPECT_EQ(grade::plain_text(markdown), plain) << markdown;
}

}  // namespace
