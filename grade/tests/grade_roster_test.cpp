/*
 * Checks how a class roster is read, joined to graded submissions and written out again. Roster
 * text is parsed into rows, the rows are matched to results by the submission's name, and students
 * without a submission are added as results of their own. The joined results then go into the
 * gradebook's CSV or into the format of one LMS. The fixture does the parsing and joining once for
 * each test, so the expected cells all come from the one roster text and the scores given there.
 */
#include "class/roster.hpp"

#include "class/exports.hpp"
#include "gradebook/gradebook.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The score is meant as a multiple of 20: 60 passes the first three items. Anything below 100 also
// gets a connection error, which later shows up as the feedback in the Moodle export.
grade::SubmissionResult graded(std::string name, int score) {
  grade::SubmissionResult result;
  result.submission.name = std::move(name);
  // The name is read back from the result because the parameter has been moved from.
  result.submission.folder = "/class/" + result.submission.name;
  result.client.started = true;
  grade::Connection connection;
  connection.address = "127.0.0.1:1";
  connection.score = score;
  for (std::size_t i = 0; i < grade::rubric_size; ++i) connection.items.push_back({static_cast<int>(i) < score / 20, "item"});
  connection.messages = score == 100 ? 2 : 0;
  if (score < 100) connection.error = "message 1: the nonce must be 96 bits";
  result.connections.push_back(connection);
  grade::score_submission(result, grade::ScoreRule::best);
  return result;
}

// The header is out of the gradebook's order, has a capital in Email and ends with a column the
// roster does not know. Carol's address starts with an equals sign, which a spreadsheet would take
// for a formula.
constexpr std::string_view roster_text =
    "Email,name,section,id,sis_id,login,extra\r\n"
    "ada@uni.example,ada,A1,101,S-1,ada1,x\r\n"
    "bob@uni.example,bob,A2,102,S-2,bob2,y\r\n"
    "=cmd@uni.example,carol,A1,103,S-3,carol3,z\r\n";

TEST(Roster, ReadsItsColumnsInAnyOrderAndCase) {
  const auto roster = grade::parse_roster(roster_text);
  ASSERT_TRUE(roster) << roster.error();
  ASSERT_EQ(roster->rows.size(), 3u);
  EXPECT_EQ(roster->rows[1].name, "bob");
  for (const auto& [column, value] : {std::pair{"id", "102"}, {"sis_id", "S-2"}, {"login", "bob2"}, {"email", "bob@uni.example"},
                                      {"section", "A2"}}) {
    EXPECT_EQ(roster->rows[1].student.field(column), value) << column;
  }
  // A name column alone is enough, and lines may end in a bare line feed instead of CR LF.
  const auto only_names = grade::parse_roster("name\nada\n");
  ASSERT_TRUE(only_names);
  EXPECT_FALSE(only_names->rows[0].student.fields[0].has_value()) << "a column the roster lacks is none, not empty";
}

TEST(Roster, RefusalsNameTheRow) {
  // Rows are counted with the header as row 1, so the second ada, the third student, is on row 4
  // and the first on row 2.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "it has no header line"},
      {"email,id\na@x,1\n",
       "line 1: the header has no column name (the submission's name), beside any of id, sis_id, login, email, section"},
      {"name,id\nada,1\n,2\n", "row 3: the name is empty"},
      {"name,id\nada,1\nbob,2\nada,3\n", "row 4: the name ada is on row 2 already"},
      {"name\n\"ada\n", "line 2: a quoted cell is not closed"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto roster = grade::parse_roster(text);
    ASSERT_FALSE(roster);
    EXPECT_EQ(roster.error(), error);
  }
}

// A roster with a student who handed nothing in (carol) and a submission no row names (dave).
class RosterOfAClass : public ::testing::Test {
 protected:
  void SetUp() override {
    roster_ = *grade::parse_roster(roster_text);
    // The results come in another order than the roster's. The function accepts each name, so no
    // missing student is left to another shard, and the final false keeps a missing student
    // unscored.
    results_ = grade::apply_roster({graded("bob", 60), graded("ada", 100), graded("dave", 40)}, roster_,
                                   [](std::string_view) { return true; }, false);
  }
  grade::Roster roster_;
  std::vector<grade::SubmissionResult> results_;
};

TEST_F(RosterOfAClass, ListsTheMissingStudentAndTheStranger) {
  ASSERT_EQ(results_.size(), 4u);
  // The missing student is added after the three results that were given.
  EXPECT_EQ(results_[3].submission.name, "carol");
  EXPECT_EQ(results_[3].ungraded, grade::Ungraded::not_submitted);
  EXPECT_FALSE(results_[3].scored);
  EXPECT_EQ(grade::not_on_roster(results_), std::vector<std::string>{"dave"});
  const std::string csv = grade::gradebook_csv(results_);
  EXPECT_TRUE(csv.starts_with("name,id,sis_id,login,email,section,score,")) << csv;
  EXPECT_NE(csv.find("\r\nbob,102,S-2,bob2,bob@uni.example,A2,60,20,20,20,0,0,"), std::string::npos) << csv;
  // Dave has five empty cells, id to section, before his score, as no roster row fills them.
  EXPECT_NE(csv.find("\r\ndave,,,,,,40,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",not on the roster,"), std::string::npos) << csv;
  // Carol's score and five item cells are empty rather than 0, which keeps her apart from a
  // student who scored nothing. The apostrophe before her address stops a spreadsheet from running
  // it as a formula.
  EXPECT_NE(csv.find("\r\ncarol,103,S-3,carol3,'=cmd@uni.example,A1,,,,,,,0,0,no,,,,not submitted,"), std::string::npos) << csv;
}

TEST_F(RosterOfAClass, OnlyTheShardsOwnMissingStudentsAreListed) {
  // Bob and carol are missing here too, but the function says they belong to another shard, so
  // ada's result stays alone even with missing students scored.
  const auto none = grade::apply_roster({graded("ada", 100)}, roster_, [](std::string_view name) { return name != "bob" && name != "carol"; }, true);
  ASSERT_EQ(none.size(), 1u);
  const auto zero = grade::apply_roster({}, roster_, [](std::string_view name) { return name == "carol"; }, true);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_TRUE(zero[0].scored) << "--missing-as-zero scores it";
}

TEST_F(RosterOfAClass, EachExportHasItsHeaderAndOneRowPerStudentOfTheRoster) {
  struct Case {
    grade::Export format;
    std::string header;
    std::string ada;
    std::string carol;
  };
  // Carol's grade cell stays empty in each format. Moodle's idnumber is filled from sis_id, S-1,
  // and not from id, 101.
  const Case cases[] = {
      {grade::Export::canvas, "Student,ID,SIS User ID,SIS Login ID,Section,Week 3\r\n", "ada,101,S-1,ada1,A1,100\r\n",
       "carol,103,S-3,carol3,A1,\r\n"},
      {grade::Export::moodle, "email,idnumber,Week 3,feedback\r\n", "ada@uni.example,S-1,100,\r\n",
       "'=cmd@uni.example,S-3,,\r\n"},
      {grade::Export::blackboard, "\"Username\",\"Week 3\"\r\n", "\"ada1\",\"100\"\r\n", "\"carol3\",\"\"\r\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(grade::export_name(test.format));
    const std::string csv = grade::export_csv(test.format, results_, "Week 3");
    EXPECT_TRUE(csv.starts_with(test.header)) << csv;
    // The line end in front ties the match to the start of a row, and the one inside the expected
    // text ties it to the row's end.
    EXPECT_NE(csv.find("\r\n" + test.ada), std::string::npos) << csv;
    EXPECT_NE(csv.find("\r\n" + test.carol), std::string::npos) << csv;
    EXPECT_EQ(csv.find("dave"), std::string::npos) << "a submission the LMS cannot match is left out";
    // One header and three students make four lines; dave's row or a stray line break in a cell
    // would change the count.
    EXPECT_EQ(std::ranges::count(csv, '\n'), 4) << csv;
  }
  EXPECT_NE(grade::export_csv(grade::Export::moodle, results_, "W").find("\r\nbob@uni.example,S-2,60,message 1: the nonce must be 96 bits\r\n"),
            std::string::npos);
}

TEST(Exports, EachLmsNeedsAColumnToFindStudentsBy) {
  using grade::Export;
  struct Case {
    Export format;
    std::vector<std::size_t> columns;  // into roster_columns: id, sis_id, login, email, section
    std::string_view refusal;           // empty: usable
  };
  const Case cases[] = {
      {Export::canvas, {0}, ""},
      {Export::canvas, {2}, ""},
      {Export::canvas, {3, 4}, "--export canvas needs a roster with a column id, sis_id or login: Canvas finds students by them"},
      {Export::moodle, {3}, ""},
      {Export::moodle, {1}, ""},
      {Export::moodle, {2, 4},
       "--export moodle needs a roster with a column email, sis_id or id: Moodle maps students by email or ID number"},
      {Export::blackboard, {2}, ""},
      {Export::blackboard, {0, 1, 3},
       "--export blackboard needs a roster with a column login: Blackboard finds students by their username"},
  };
  // One column that the LMS can match by is enough; the refused rows hold only columns that it
  // cannot use. Success is turned into an empty string so that both outcomes compare with one
  // expectation.
  for (const Case& test : cases) {
    const auto usable = grade::check_export(test.format, test.columns);
    EXPECT_EQ(usable ? std::string() : usable.error(), test.refusal);
  }
}

}  // namespace
