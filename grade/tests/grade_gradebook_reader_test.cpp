/*
 * Checks that a gradebook written as JSON can be read back without loss, that malformed ones are
 * refused with an error naming the faulty member, and that fresh rows merge into kept ones. Sample
 * rows built in memory go through the writer, and its text goes to the parser, either whole or
 * with one piece swapped. The error tests lean on the second sample row, so changing that row or
 * the order of the samples changes what they find. The merge tests use smaller rows, told apart by
 * name and a marker in the grading time.
 */
#include "gradebook/gradebook_reader.hpp"

#include "gradebook/gradebook.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// The items passed follow from the score by whole-number division: 40 gives 40 / 20 = 2, so items
// 0 and 1 pass and the rest fail. Use multiples of 20, since 50 would also pass just two items and
// no longer agree with them.
grade::Connection reported_connection(std::string address, int score) {
  grade::Connection connection;
  connection.address = address;
  connection.lines = {"[" + address + "] connected", "[" + address + "] disconnected. Score: " + std::to_string(score) + "/100"};
  connection.score = score;
  for (std::size_t i = 0; i < grade::rubric_size; ++i) {
    connection.items.push_back({static_cast<int>(i) < score / 20, std::string(connection::rubric_item_names[i])});
  }
  return connection;
}

grade::SubmissionResult graded(std::string name) {
  grade::SubmissionResult result;
  result.submission.name = std::move(name);
  // The folder is built from the stored name because the parameter has already been moved from.
  result.submission.folder = "/class/" + result.submission.name;
  result.submission.start_text = "./run";
  result.graded_at = "2026-12-21T16:40:03Z";
  result.client.started = true;
  result.client.exit.code = 0;
  result.client.wall_seconds = 1.234;
  return result;
}

// Rows of every kind the gradebook holds, each field away from its default somewhere.
std::vector<grade::SubmissionResult> every_kind_of_row() {
  std::vector<grade::SubmissionResult> rows;

  // The quote marks and the escape character in the name must survive both the writer's escaping
  // and the parser.
  grade::SubmissionResult full = graded("full \"name\"\x1b");
  full.submission.start_text = "python3 client.py";
  full.submission.start_note = "its file run has no execute bit, so --command started it";
  full.connections = {reported_connection("127.0.0.1:1", 40), reported_connection("127.0.0.1:2", 60)};
  full.connections[1].error = "message 1: could not decrypt the message with the AES key and nonce";
  full.connections[1].messages = 3;
  full.connections[1].lines_left_out = 7;
  full.server_lines = {"a line of no connection"};
  full.client.exit.code = 1;
  // The space after \xfe has to stay: a hex escape takes in every hex digit that follows, so the
  // "a" of "and" would become part of it.
  full.client.out.add("out\n\t\x7f tab, DEL, bad UTF-8: \xff\xfe and more");
  // Ten bytes more than output_kept_bytes, so this row also covers output longer than that limit.
  full.client.err.add(std::string(grade::output_kept_bytes + 10, 'e'));
  full.sandboxed = false;
  grade::score_submission(full, grade::ScoreRule::best);
  rows.push_back(full);

  grade::SubmissionResult crashed = graded("crashed");
  // Ended by a signal, so there is no exit code. The case that swaps SIGSEGV for an unknown name
  // relies on this signal.
  crashed.client.exit = {std::nullopt, SIGSEGV};
  crashed.client.timed_out = true;
  grade::Connection unreported;
  unreported.address = "127.0.0.1:4";
  crashed.connections = {reported_connection("127.0.0.1:3", 20), unreported};
  // Under the last rule the unreported connection counts, at index 1 counted from 0, although the
  // one before it has a score. The error test looks for that 1 in the JSON.
  grade::score_submission(crashed, grade::ScoreRule::last);
  rows.push_back(crashed);

  grade::SubmissionResult not_run = graded("not run");
  // Clears the started flag, exit code and run time that the helper filled in, as no client ran
  // for this row.
  not_run.client = {};
  not_run.not_run = "the server did not start";
  rows.push_back(not_run);

  grade::SubmissionResult missing = graded("missing");
  missing.client = {};
  missing.submission.missing = true;
  missing.ungraded = grade::Ungraded::not_submitted;
  missing.scored = false;
  rows.push_back(missing);
  // The earlier push stored a copy, so the same object can be altered and added again as a second
  // row.
  missing.submission.name = "missing, as zero";
  missing.scored = true;
  rows.push_back(missing);

  grade::SubmissionResult interrupted = grade::not_graded(graded("interrupted").submission);
  rows.push_back(interrupted);
  return rows;
}

// The times are fixed, so separate calls give the same run and the texts written with it can be
// compared whole.
grade::RunRecord a_run() {
  grade::RunRecord run;
  run.started = "2026-12-21T16:40:00Z";
  run.finished = "2026-12-21T16:41:00Z";
  run.command_line = {"grade", "/class/full"};
  return run;
}

TEST(ReadGradebook, GivesBackEveryRowAsItWasWritten) {
  const std::vector<grade::SubmissionResult> rows = every_kind_of_row();
  const std::string json = grade::gradebook_json(rows, a_run());
  const auto read = grade::parse_gradebook(json);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), rows.size());
  // Rows are compared through their written form, so a field shows up here only if a writer puts
  // it out.
  EXPECT_EQ(grade::gradebook_json(*read, a_run()), json);
  EXPECT_EQ(grade::gradebook_csv(*read), grade::gradebook_csv(rows));
  EXPECT_EQ(grade::report_html(*read, a_run()), grade::report_html(rows, a_run()));
}

// A gradebook of one row with one text replaced.
std::string gradebook_with(std::string_view from, std::string_view to) {
  // Index 1 is the crashed row, which has a signal, two connections and empty standard output for
  // the cases to alter.
  std::vector<grade::SubmissionResult> rows = {every_kind_of_row()[1]};
  std::string json = grade::gradebook_json(rows, a_run());
  const std::size_t at = json.find(from);
  // This message is not JSON itself, so a case whose text has gone stale fails on its expected
  // error, and the trace shows which text was not found.
  if (at == std::string::npos) return "\"" + std::string(from) + "\" is not in the gradebook";
  return json.replace(at, from.size(), to);
}

TEST(ReadGradebook, NamesWhereItIsNoGradebook) {
  // The first member owns its string because gradebook_with returns a temporary that a view would
  // outlive. Each replacement touches only the first match. Index 2 for the scored connection is
  // one past the end, as the row has connections 0 and 1.
  const std::pair<std::string, std::string_view> cases[] = {
      // not a gradebook at all
      {"grade,score\r\n", "it is not JSON"},
      {"{\"submissions\": []}", "it has no \"run\": a grade older than --update wrote it; grade the whole class again without --update"},
      {"{\"run\": {}, \"submissions\": {}}", "submissions: not an array"},
      {"{\"run\": {}, \"submissions\": [3]}", "submissions[0]: not an object"},
      // a member missing or of another kind
      {gradebook_with("\"sandboxed\": true", "\"sandboxed\": \"yes\""), "submissions[0].sandboxed: not true or false"},
      {gradebook_with("\"name\": \"crashed\"", "\"name\": null"), "submissions[0].name: null"},
      {gradebook_with("\"lines_left_out\"", "\"lines_dropped\""), "submissions[0].connections[0].lines_left_out: missing"},
      {gradebook_with("\"stdout_bytes\": 0", "\"stdout_bytes\": -1"), "submissions[0].client.stdout_bytes: not a whole number of at least 0"},
      {gradebook_with("\"wall_seconds\": 1.234", "\"wall_seconds\": \"1.234\""), "submissions[0].client.wall_seconds: not a number"},
      {gradebook_with("\"[127.0.0.1:3] connected\"", "3"), "submissions[0].connections[0].lines[0]: not a string"},
      // a member that names what is not there
      {gradebook_with("\"signal\": \"SIGSEGV\"", "\"signal\": \"SIGNOPE\""), "submissions[0].client.signal: not a signal's name"},
      {gradebook_with("\"scored_connection\": 1", "\"scored_connection\": 2"), "submissions[0].scored_connection: no connection of its"},
      {gradebook_with("\"not_graded\": null", "\"not_graded\": \"later\""),
       "submissions[0].not_graded: neither \"not submitted\" nor \"not graded (interrupted)\""},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto read = grade::parse_gradebook(text);
    // Stops the test if a bad text is accepted, since there would be no error to read below.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), error);
  }
}

TEST(ReadGradebook, AFileThatIsNotThereIsNamed) {
  const auto read = grade::read_gradebook("/nonexistent/grades.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "cannot read /nonexistent/grades.json: No such file or directory");
}

// A row by its name and what it stands for: "old" for a kept one, "new" for a fresh one,
// "stop" for one that was interrupted.
grade::SubmissionResult row(std::string name, std::string_view kind) {
  grade::SubmissionResult result = graded(name);
  // This replaces the whole result, so the marker has to be set after it.
  if (kind == "stop") result = grade::not_graded(result.submission);
  result.graded_at = kind;
  return result;
}

// Joining name and marker checks the order, the names and the origin of the rows in one
// comparison, with readable output on failure.
std::vector<std::string> names_and_kinds(const std::vector<grade::SubmissionResult>& rows) {
  std::vector<std::string> out;
  for (const grade::SubmissionResult& result : rows) out.push_back(result.submission.name + "/" + result.graded_at);
  return out;
}

TEST(MergeRows, ReplacesTheRowsOfTheSameNameInPlaceAndAddsTheRest) {
  struct Case {
    std::string_view what;
    std::vector<std::string> kept;
    std::vector<std::pair<std::string, std::string_view>> fresh;
    std::vector<std::string> merged;
  };
  // A fresh row takes the place of one kept row of its name, the first not yet replaced: with two
  // kept rows "a", one fresh "a" changes the first and a second changes the other. Fresh "d" then
  // "a" over "a", "b" gives "a/new", "b/old", "d/new", so new names go to the end even when they
  // come first.
  const Case cases[] = {
      {"one replaced in place", {"a", "b", "c"}, {{"b", "new"}}, {"a/old", "b/new", "c/old"}},
      {"a new name after the rest", {"a", "b"}, {{"d", "new"}, {"a", "new"}}, {"a/new", "b/old", "d/new"}},
      {"an interrupted one keeps the earlier row", {"a", "b"}, {{"b", "stop"}}, {"a/old", "b/old"}},
      {"an interrupted one of a new name is added", {"a"}, {{"e", "stop"}}, {"a/old", "e/stop"}},
      {"one of two of a name", {"a", "a"}, {{"a", "new"}}, {"a/new", "a/old"}},
      {"both of two of a name", {"a", "a"}, {{"a", "new"}, {"a", "new"}}, {"a/new", "a/new"}},
      {"nothing kept", {}, {{"a", "new"}}, {"a/new"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    std::vector<grade::SubmissionResult> kept, fresh;
    for (const std::string& name : test.kept) kept.push_back(row(name, "old"));
    for (const auto& [name, kind] : test.fresh) fresh.push_back(row(name, kind));
    EXPECT_EQ(names_and_kinds(grade::merge_rows(kept, fresh)), test.merged);
  }
}

}  // namespace
