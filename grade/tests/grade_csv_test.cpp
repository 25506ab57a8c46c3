#include "text/csv.hpp"
#include "text/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CsvCell, GuardsFormulasQuotesAndMendsUtf8) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // plain text and numbers stay as they are
      {"Smith", "Smith"},
      {"100", "100"},
      {"", ""},
      {"a=b", "a=b"},
      // what a spreadsheet would run gets a leading '
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      // and so does a piece a spreadsheet that splits on ; or a tab would take for a cell
      {"lost my way;=7*191;", "lost my way;'=7*191;"},
      {"a\t=1", "a\t'=1"},
      {"a; -1;@x", "a; '-1;'@x"},
      {" =1", " '=1"},
      {"a;b=1", "a;b=1"},
      // controls that would act on a terminal or reorder the text show as what they are
      {"red \x1b[31m\x7f", "red \u241b[31m\u2421"},
      {"csi \xc2\x9b osc \xc2\x9d", "csi <U+009B> osc <U+009D>"},
      {"abc\u202edcba\u2066", "abc<U+202E>dcba<U+2066>"},
      {"zo\u00eb", "zo\u00eb"},
      // RFC 4180 quoting
      {"Smith, J", "\"Smith, J\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      // invalid UTF-8 becomes U+FFFD
      {"a\xff", "a\xEF\xBF\xBD"},
  };
  for (const auto& [text, cell] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(grade::csv_cell(text), cell);
  }
  EXPECT_EQ(grade::csv_cell("user1", true), "\"user1\"");
  const std::vector<std::string> row = {"a", "=b", "c,d"};
  EXPECT_EQ(grade::csv_row(row), "a,'=b,\"c,d\"\r\n");
}

// What a submission wrote reaches a terminal, a page or a file as text: no control acts.
TEST(VisibleText, ShowsEveryControlAsWhatItIs) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain z\u00eb \u4e2d", "plain z\u00eb \u4e2d"},
      {"\x1b[2J\a\x7f\n", "\u241b[2J\u2407\u2421\u240a"},
      {"csi \xc2\x9b" "2J osc \xc2\x9d" "0;t\xc2\x9c nel \xc2\x85", "csi <U+009B>2J osc <U+009D>0;t<U+009C> nel <U+0085>"},
      {"a\u202eb\u2066c\u2069\u200fd\u061c\u200b\ufeff", "a<U+202E>b<U+2066>c<U+2069><U+200F>d<U+061C><U+200B><U+FEFF>"},
      {"bad \xff", "bad \uFFFD"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(grade::visible_text(text), shown) << text;
  EXPECT_EQ(grade::visible_text("a\tb\nc", "\t\n"), "a\tb\nc");
  EXPECT_EQ(grade::with_hidden_characters_escaped("\"a\xc2\x9b\u202e\u00e9\""), "\"a\\u009b\\u202e\u00e9\"");
}

TEST(ParseCsv, ReadsWhatCsvCellWrites) {
  // The byte order mark and the blank line yield nothing, both line ends count, and the comma at
  // the end makes an empty last cell.
  const std::string text = "\xEF\xBB\xBFname,email\r\n\"Smith, \"\"J\"\"\",j@x\n\nsolo\n\"two\nlines\",\r\n";
  const auto rows = grade::parse_csv(text);
  ASSERT_TRUE(rows) << rows.error();
  const std::vector<std::vector<std::string>> expected = {
      {"name", "email"}, {"Smith, \"J\"", "j@x"}, {"solo"}, {"two\nlines", ""}};
  EXPECT_EQ(*rows, expected);
}

TEST(ParseCsv, RefusalsNameTheLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a,b\n\"open,c\n", "line 2: a quoted cell is not closed"},
      {"a,b\nx\"y\",c\n", "line 2: a quote inside a cell that does not start with one"},
      {"a\n\"q\"tail\n", "line 2: text after a quoted cell's closing quote"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto rows = grade::parse_csv(text);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), error);
  }
}

}  // namespace
