/*
 * Builds submission results in memory and checks what the gradebook code makes of them: a score, a
 * one-line note, the CSV, JSON and HTML gradebooks, and feedback files. The two builders below
 * stand in for a real run, and a test then sets the exit, timeout or captured output it needs.
 * score_submission fills score and scored_connection from the connections, so it has to run before
 * a result is summarized or written if the score matters. Only the WriteGradebook case touches the
 * disk, in a temporary folder of its own.
 */
#include "gradebook/gradebook.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Passes the first score / 20 items and fails the others, so 60 passes items 1 to 3. Keep scores
// to multiples of 20: the division drops the remainder, and 50 would pass two items, worth 40.
grade::Connection connection_scoring(int score, std::optional<std::string> error = std::nullopt) {
  grade::Connection connection;
  connection.address = "127.0.0.1:1";
  connection.score = score;
  for (std::size_t i = 0; i < grade::rubric_size; ++i) {
    connection.items.push_back({static_cast<int>(i) < score / 20, "item " + std::to_string(i + 1)});
  }
  connection.error = std::move(error);
  return connection;
}

// Leaves score at 0 and picks no connection, so a test that wants the connections' score must call
// score_submission itself.
grade::SubmissionResult result_named(std::string name, std::vector<grade::Connection> connections) {
  grade::SubmissionResult result;
  result.submission.name = std::move(name);
  result.client.started = true;
  result.connections = std::move(connections);
  result.score = 0;
  return result;
}

TEST(ScoreSubmission, BestOrLastConnection) {
  struct Case {
    std::vector<int> scores;
    grade::ScoreRule rule;
    int score;
    // Index from 0 into scores, empty when there was no connection to pick.
    std::optional<std::size_t> scored;
  };
  // Of equal best scores the earliest connection wins: 40, 100, 100 gives index 1, not 2. Two
  // zeros still pick index 0, which keeps a run that scored nothing apart from one that never
  // connected.
  const Case cases[] = {
      {{}, grade::ScoreRule::best, 0, std::nullopt},
      {{}, grade::ScoreRule::last, 0, std::nullopt},
      {{100, 40}, grade::ScoreRule::best, 100, 0},
      {{100, 40}, grade::ScoreRule::last, 40, 1},
      {{40, 100, 100}, grade::ScoreRule::best, 100, 1},
      {{0, 0}, grade::ScoreRule::best, 0, 0},
  };
  for (const Case& test : cases) {
    std::vector<grade::Connection> connections;
    for (const int score : test.scores) connections.push_back(connection_scoring(score));
    grade::SubmissionResult result = result_named("x", connections);
    grade::score_submission(result, test.rule);
    EXPECT_EQ(result.score, test.score);
    EXPECT_EQ(result.scored_connection, test.scored);
  }
}

TEST(ScoreSubmission, AnUnreportedConnectionCountsAsZero) {
  // Gets no score on purpose. As the last connection it is the one that counts, and it gives 0
  // instead of falling back to the 20 before it.
  grade::Connection open;
  grade::SubmissionResult result = result_named("x", {connection_scoring(20), open});
  grade::score_submission(result, grade::ScoreRule::last);
  EXPECT_EQ(result.score, 0);
  const grade::Summary summary = grade::summarize(result);
  EXPECT_EQ(summary.note, "a connection has no score report (still open when grading ended, or abandoned by the server)");
}

TEST(Summarize, NotesHowTheRunWent) {
  grade::SubmissionResult never = result_named("a", {});
  never.client.exit.code = 3;
  EXPECT_EQ(grade::summarize(never).note, "never connected; exit status 3");
  grade::SubmissionResult killed = result_named("b", {connection_scoring(20)});
  killed.client.timed_out = true;
  // A timeout outranks the signal: with both set the note says only "timed out", and signal 11 is
  // named once timed_out is cleared.
  killed.client.exit.signal = 9;
  EXPECT_EQ(grade::summarize(killed).note, "timed out");
  killed.client.timed_out = false;
  killed.client.exit.signal = 11;
  EXPECT_EQ(grade::summarize(killed).note, "killed by SIGSEGV");
  grade::SubmissionResult not_run;
  not_run.submission.name = "c";
  not_run.not_run = "the folder c does not exist";
  EXPECT_EQ(grade::summarize(not_run).note, "not run: the folder c does not exist");
}

TEST(Gradebook, CsvQuotesWhatNeedsItAndGivesTheHint) {
  // The comma, the quotes and the newline each call for a quoted CSV field, and the inner quotes
  // are doubled.
  grade::SubmissionResult result =
      result_named("Smith, \"J\"\n", {connection_scoring(60, "message 1: the nonce must be 96 bits")});
  grade::score_submission(result, grade::ScoreRule::best);
  const std::string csv = grade::gradebook_csv(std::span(&result, 1));
  // Skips the header by its CRLF. The name's own newline is a bare \n and comes later, so it
  // cannot be mistaken for the end of the header.
  const std::string row = csv.substr(csv.find("\r\n") + 2);
  // After the total of 60 come the points per item, 20 for the three passed and 0 for the rest.
  // The error text stays bare, as colons and spaces need no quotes, while the hint contains a
  // comma and is quoted. In the file name each of the five special characters becomes one
  // underscore.
  EXPECT_EQ(row,
            "\"Smith, \"\"J\"\"\n\",60,20,20,20,0,0,1,0,no,message 1: the nonce must be 96 bits,message 1: the nonce must "
            "be 96 bits,\"nonce_bytes is not 12 "
            "bytes: a 16-byte IV out of CBC habit, or the 32-byte hello nonce reused. Fix: 12 fresh random bytes for "
            "every message.\",,feedback/Smith___J__.md,\r\n");
}

TEST(Gradebook, JsonEscapesControlsAndMendsBadUtf8) {
  // The byte 0xff can never occur in UTF-8, so it comes out as U+FFFD.
  grade::SubmissionResult result = result_named("a\x1b\x01\"\\\xff", {});
  result.client.out.add("line\n\t\x7f");
  const std::string json = grade::gradebook_json(std::span(&result, 1), {});
  EXPECT_NE(json.find("\"name\": \"a\\u001b\\u0001\\\"\\\\\uFFFD\""), std::string::npos) << json;
  // JSON demands escapes only for control characters below U+0020, so 0x7f stays as it is.
  EXPECT_NE(json.find("\"stdout\": \"line\\n\\t\x7f\""), std::string::npos) << json;
  // Counts the bytes captured, not the escaped text: four letters, newline, tab and 0x7f make 7.
  EXPECT_NE(json.find("\"stdout_bytes\": 7"), std::string::npos) << json;
}

TEST(Gradebook, HtmlShowsStudentTextAsTextOnly) {
  grade::SubmissionResult result = result_named("<script>x</script>&'\"\x1b", {connection_scoring(100)});
  result.connections[0].lines = {"[127.0.0.1:1] message 1: decrypted to \"</pre><b>\""};
  result.client.err.add("<img src=x>\a\ttab");
  const std::string page = grade::report_html(std::span(&result, 1), {});
  EXPECT_EQ(page.find("<script>x"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("</pre><b>"), std::string::npos);
  // Control characters are shown as the picture at U+2400 plus their code, so 0x1b gives U+241B
  // and the bell, 0x07, gives U+2407. A tab is kept.
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;&amp;&#39;&quot;\u241b"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x&gt;\u2407\ttab"), std::string::npos);
  EXPECT_EQ(page.find('\x1b'), std::string::npos);
  EXPECT_EQ(page.find('\a'), std::string::npos);
}

TEST(FeedbackFileNames, ReadableUniqueAndWithinTheFileSystemsLimit) {
  const std::string long_name(250, 'x');
  std::string e_acute;
  for (int i = 0; i < 200; ++i) e_acute += "\u00e9";
  // "a/b" and "a_b" clean up to the same name, and the two long names are the same once cut, so
  // both pairs need a suffix to stay apart.
  const std::vector<std::string> names = {"zo\u00eb smith", "a/b", "rtl\u202eevil\xc2\x9b", "..", long_name,
                                          long_name + "y", e_acute, "a_b"};
  std::vector<grade::SubmissionResult> results;
  for (const std::string& name : names) results.push_back(result_named(name, {}));
  const std::vector<std::string> files = grade::feedback_file_names(results);
  ASSERT_EQ(files.size(), names.size());
  EXPECT_EQ(files[0], "zo\u00eb_smith");
  EXPECT_EQ(files[1], "a_b");
  EXPECT_EQ(files[2], "rtl_evil_");
  EXPECT_EQ(files[3], "_.");
  // The limit is 255 bytes less the 13 of "." and ".html.XXXXXX", which leaves 242. A suffix
  // counts too, so the next name keeps 240 bytes before its "-2".
  EXPECT_EQ(files[4], std::string(242, 'x'));
  EXPECT_EQ(files[5], std::string(240, 'x') + "-2");
  EXPECT_EQ(files[6].size(), 242u);
  EXPECT_TRUE(files[6].ends_with("\u00e9")) << "cut inside a character";
  EXPECT_EQ(files[7], "a_b-2");
  for (const std::string& file : files) {
    // The longest file and its temporary name as write_whole makes it.
    EXPECT_LE(("." + file + ".html.XXXXXX").size(), 255u) << file;
  }
}

// A feedback file that cannot be written is named, and every other file is written all the same.
TEST(WriteGradebook, AFileThatCannotBeWrittenKeepsNoOtherFromBeingWritten) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/grade_gradebook_test_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  std::filesystem::create_directories(folder / "feedback" / "bob.md");  // a folder where bob's file goes
  std::ofstream(folder / "feedback" / "bob.md" / "keep") << "x";
  const std::vector<grade::SubmissionResult> results = {result_named("bob", {}), result_named("alice", {})};
  const auto written = grade::write_gradebook(folder, results, {});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("cannot write " + (folder / "feedback" / "bob.md").string() + ": ")) << written.error();
  // Bob comes first and his .md fails, so his own .html and both of Alice's files prove that
  // writing went on after the error.
  for (const char* file : {"grades.csv", "grades.json", "report.html", "feedback/bob.html", "feedback/alice.md", "feedback/alice.html"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / file)) << file;
  }
  std::filesystem::remove_all(folder);
}

TEST(Capture, KeepsTheFirst64KibAndCountsTheRest) {
  grade::Capture capture;
  capture.add(std::string(60 * 1024, 'a'));
  // Only 4 KiB of these 10 still fit after the first 60, so the last byte kept is a 'b' while
  // total reaches 70 KiB.
  capture.add(std::string(10 * 1024, 'b'));
  EXPECT_EQ(capture.head.size(), grade::output_kept_bytes);
  EXPECT_EQ(capture.head.back(), 'b');
  EXPECT_EQ(capture.total, 70u * 1024);
}

}  // namespace
