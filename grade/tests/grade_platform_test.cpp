/*
 * Checks the results that grade writes for Gradescope, PrairieLearn, Classroom 50 and GitHub
 * Classroom, without running a client or a server. Two hand-made reports feed most tests:
 * long_nonce wrapped by graded, worth 40 of 100, and failed, which holds a reason and no result.
 * Some tests call one platform's formatter and parse its JSON; others go through
 * write_platform_result on a scratch root, with the environment passed in as a function, and look
 * at what was written, removed or printed. Hints, titles and item names are compared word for
 * word, so a change of wording shows up here.
 */
#include "platforms/platform.hpp"
#include "text/text.hpp"

#include "gradebook/gradebook.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>


namespace {

using Json = nlohmann::json;

// A submission whose first message had a nonce of the wrong size: 40/100.
grade::SubmissionResult long_nonce() {
  // The score set on the connection has to agree with its items: two of the five pass at 20 points
  // each, which makes 40. Item 2 is the first one lost, and the tests below look for the hint
  // there. The label "item" shows in no expected result.
  grade::SubmissionResult result;
  result.submission.name = "student";
  result.client.started = true;
  grade::Connection connection;
  connection.address = "127.0.0.1:1";
  connection.score = 40;
  for (std::size_t i = 0; i < grade::rubric_size; ++i) connection.items.push_back({i < 2, "item"});
  connection.error = "message 1: the nonce must be 96 bits";
  result.connections.push_back(connection);
  // Scoring reads the connections, so it comes after the push_back; the best rule then has just
  // this one to choose from.
  grade::score_submission(result, grade::ScoreRule::best);
  return result;
}

grade::PlatformReport graded(grade::SubmissionResult result) {
  grade::PlatformReport report;
  report.result = std::move(result);
  // A fraction shows how the formats differ: Gradescope's execution_time is expected as 2,
  // GitHub's duration as 2.4.
  report.seconds = 2.4;
  return report;
}

grade::PlatformReport failed() {
  // result stays unset, which is how this report differs from a submission that scored 0: there is
  // nothing to read a score from.
  grade::PlatformReport report;
  report.failure = "the server did not start: Error: no key today";
  report.seconds = 0.2;
  return report;
}

const std::string nonce_hint =
    "nonce_bytes is not 12 bytes: a 16-byte IV out of CBC habit, or the 32-byte hello nonce reused. Fix: 12 fresh random "
    "bytes for every message.";

TEST(PlatformTests, EachRubricItemWithTheFeedbacksReasonAndTheHintOnTheFirstLost) {
  const auto report = graded(long_nonce());
  const auto tests = grade::platform_tests(report);
  // Names, points and reasons are compared with the summary rather than with literals, so the
  // platform tests cannot drift away from it.
  const auto items = grade::summarize(*report.result).items;
  ASSERT_EQ(tests.size(), grade::rubric_size);
  for (std::size_t i = 0; i < tests.size(); ++i) {
    EXPECT_EQ(tests[i].name, items[i].name);
    EXPECT_EQ(tests[i].points, items[i].points);
    EXPECT_EQ(tests[i].reason, items[i].reason);
    // Items 3 and 4 are lost as well, but only as a result of item 2, so the hint must not be
    // repeated on them.
    EXPECT_EQ(tests[i].hint, i == 2 ? nonce_hint : "") << i;
  }
  EXPECT_EQ(tests[2].output(), "message 1: the nonce must be 96 bits\n\nHint: " + nonce_hint);
  EXPECT_TRUE(grade::platform_tests(failed()).empty());
}

TEST(Gradescope, ResultsHaveTheDocumentedFields) {
  grade::PlatformReport report = graded(long_nonce());
  report.visibility = grade::Visibility::after_due_date;
  const Json results = Json::parse(grade::gradescope_results(report));
  EXPECT_EQ(results["score"], 40);
  EXPECT_EQ(results["execution_time"], 2);
  EXPECT_EQ(results["output"], grade::feedback_markdown(*report.result, {}));
  EXPECT_EQ(results["output_format"], "md");
  EXPECT_EQ(results["stdout_visibility"], "hidden");
  ASSERT_EQ(results["tests"].size(), grade::rubric_size);
  const Json& lost = results["tests"][2];
  // The whole object is compared, so a field too many fails as well as a wrong one. The expected
  // output passes through dump, which escapes its line breaks and adds the quotes that the
  // surrounding JSON needs.
  EXPECT_EQ(lost, Json::parse(R"({"name": "Symmetric key encrypted with the server's public key", "score": 0, "max_score": 20,
      "status": "failed", "output_format": "text", "visibility": "after_due_date", "output": )" +
                              Json("message 1: the nonce must be 96 bits\n\nHint: " + nonce_hint).dump() + "}"));
  EXPECT_EQ(results["tests"][0]["status"], "passed");
  EXPECT_EQ(results["tests"][0]["score"], 20);

}

// A scratch folder as a platform's root.
struct Root {
  std::filesystem::path path;
  Root() {
    // mkdtemp writes the folder's name over the six X characters, so it needs a string of its own
    // to change; path then takes the finished name.
    std::string pattern = (std::filesystem::temp_directory_path() / "grade_platform_test_XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Root() { std::filesystem::remove_all(path); }
};

std::string read(const std::filesystem::path& path) {
  // A file that is not there reads as an empty string, which a later Json::parse would throw on.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// An environment with nothing set, for the tests whose result comes from the root alone.
const char* no_variable(const char*) { return nullptr; }

TEST(Gradescope, AFailedGradingWritesNoScoreAndTakesAwayAnEarlierFile) {
  Root root;
  std::filesystem::create_directories(root.path / "results");
  // A score from an earlier run is put in place: left there, it would pass for the result of the
  // grading that failed.
  std::ofstream(root.path / "results" / "results.json") << R"({"score": 100})";
  testing::internal::CaptureStdout();
  const auto written = grade::write_platform_result(grade::Platform::gradescope, {root.path, no_variable}, failed());
  // The capture ends before the first ASSERT, which returns from the test on failure and would
  // leave stdout captured.
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(written) << written.error();
  // An empty path is still success: it says that no result file was written.
  EXPECT_EQ(*written, "");
  EXPECT_FALSE(std::filesystem::exists(root.path / "results" / "results.json"));
  EXPECT_EQ(printed, "# Grading failed\n\nYour submission could not be graded, through no fault of its own: the server did not "
                     "start: Error: no key today.\n\nNo score was given for it; your instructor can grade it again.\n");
}

TEST(Gradescope, TheFeedbackIsTitledWithTheSubmittersNames) {
  // The user without a name is passed over and leaves no stray comma behind. Metadata that is not
  // JSON costs the title, not the grade.
  const std::pair<std::string, std::string> cases[] = {
      // one student, a group, and metadata that names nobody
      {R"({"users": [{"email": "ada@uni.example", "id": 1, "name": "Ada Lovelace"}]})", "# Ada Lovelace: 40/100\n"},
      {R"({"users": [{"name": "Ada Lovelace"}, {"name": "Bob"}, {"id": 3}]})", "# Ada Lovelace, Bob: 40/100\n"},
      {R"({"users": []})", "# Your submission: 40/100\n"},
      {"not json", "# Your submission: 40/100\n"},
  };
  for (const auto& [metadata, title] : cases) {
    SCOPED_TRACE(metadata);
    // Each case has a root of its own without a results folder, so the writer has to make it.
    Root root;
    std::ofstream(root.path / "submission_metadata.json") << metadata;
    const auto written = grade::write_platform_result(grade::Platform::gradescope, {root.path, no_variable}, graded(long_nonce()));
    ASSERT_TRUE(written) << written.error();
    const Json results = Json::parse(read(root.path / "results" / "results.json"));
    EXPECT_TRUE(results["output"].get<std::string>().starts_with(title)) << results["output"];
  }
}

// The variables a Classroom 50 runner sets for its autograder.
const std::map<std::string, std::string> classroom50_variables = {
    {"CLASSROOM", "cs-principles"},
    {"ASSIGNMENT", "hybrid"},
    {"USERNAME", "alice"},
    {"SUBMISSION_TAG", "submit/2026-06-01T14-32-05Z-a1b2c3d"},
    {"COMMIT_URL", "https://github.com/org/hybrid-alice/commit/a1b2c3d"},
    {"RELEASE_URL", "https://github.com/org/hybrid-alice/releases/tag/submit%2F2026-06-01T14-32-05Z-a1b2c3d"},
    {"REVIEW_URL", "https://github.com/org/hybrid-alice/compare/0000000...a1b2c3d"},
    {"COMMIT_DATETIME", "2026-06-01T14:32:01Z"},
};

grade::EnvironmentReader reader(const std::map<std::string, std::string>& variables) {
  // The map is held by reference and the pointer returned points into it, so the map must outlive
  // the reader and stay unchanged while a pointer is in use. A variable set to nothing comes back
  // as an empty string, not as null.
  return [&variables](const char* name) -> const char* {
    const auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  };
}

TEST(Classroom50, ResultsHaveTheContractsFields) {
  const auto submission = grade::classroom50_submission(reader(classroom50_variables), "2026-06-01T14:33:11Z");
  ASSERT_TRUE(submission) << submission.error();
  Json results = Json::parse(grade::classroom50_results(graded(long_nonce()), *submission));
  // tests is copied out before the erase, so the remaining fields can be compared as one object
  // and an unexpected one among them fails.
  const Json tests = results["tests"];
  results.erase("tests");
  EXPECT_EQ(results, Json::parse(R"({"schema": "classroom50/result/v1", "classroom": "cs-principles", "assignment": "hybrid",
      "owner": "alice", "submission": "submit/2026-06-01T14-32-05Z-a1b2c3d",
      "commit": "https://github.com/org/hybrid-alice/commit/a1b2c3d",
      "release": "https://github.com/org/hybrid-alice/releases/tag/submit%2F2026-06-01T14-32-05Z-a1b2c3d",
      "review": "https://github.com/org/hybrid-alice/compare/0000000...a1b2c3d",
      "datetime": "2026-06-01T14:32:01Z", "graded_at": "2026-06-01T14:33:11Z", "score": 40, "max-score": 100})"));
  ASSERT_EQ(tests.size(), grade::rubric_size);
  EXPECT_EQ(tests[2], Json({{"test-name", "Symmetric key encrypted with the server's public key"}, {"passed", false}, {"score", 0},
                            {"max-score", 20}, {"output", "message 1: the nonce must be 96 bits\n\nHint: " + nonce_hint}}));
  EXPECT_EQ(tests[0]["passed"], true);
  EXPECT_EQ(tests[0]["score"], 20);
}

TEST(Classroom50, WhatTheRunnerMayLeaveOutAndWhatItMayNot) {
  std::map<std::string, std::string> variables = classroom50_variables;
  variables.erase("REVIEW_URL");  // no starter code: the review is the commit
  variables.erase("COMMIT_DATETIME");  // then the time of grading
  variables.erase("USERNAME");
  // With USERNAME gone, OWNER names the student.
  variables["OWNER"] = "bob";
  const auto submission = grade::classroom50_submission(reader(variables), "2026-06-01T14:33:11Z");
  ASSERT_TRUE(submission) << submission.error();
  EXPECT_EQ(submission->review, classroom50_variables.at("COMMIT_URL"));
  EXPECT_EQ(submission->datetime, "2026-06-01T14:33:11Z");
  EXPECT_EQ(submission->owner, "bob");
  for (const char* required : {"CLASSROOM", "ASSIGNMENT", "SUBMISSION_TAG", "COMMIT_URL", "RELEASE_URL"}) {
    std::map<std::string, std::string> missing = classroom50_variables;
    // Set but empty rather than erased, which shows that an empty value counts as not set.
    missing[required] = "";
    const auto refused = grade::classroom50_submission(reader(missing), "");
    ASSERT_FALSE(refused) << required;
    EXPECT_EQ(refused.error(), std::string(required) + " is not set: --platform classroom50 runs as the autograder of a "
                                                       "Classroom 50 runner, which sets it");
  }
}

TEST(Classroom50, TheReleaseTextAndTheResultInTheCheckoutNeitherWhenGradingFailed) {
  Root root;
  std::ofstream(root.path / "result.json") << R"({"score": 100, "max-score": 100})";  // the student's own
  std::ofstream(root.path / "release-body.md") << "all good";
  // The same place serves both calls, so the failed grading below finds the files that the first
  // one wrote.
  const grade::PlatformPlace place{root.path, reader(classroom50_variables)};
  const auto written = grade::write_platform_result(grade::Platform::classroom50, place, graded(long_nonce()));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (root.path / "result.json").string());
  EXPECT_EQ(Json::parse(read(root.path / "result.json"))["score"], 40);
  EXPECT_TRUE(read(root.path / "release-body.md").starts_with("# alice: 40/100\n\n**What cost the points:**"));

  testing::internal::CaptureStdout();
  const auto failure = grade::write_platform_result(grade::Platform::classroom50, place, failed());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("through no fault of its own"), std::string::npos);
  ASSERT_TRUE(failure) << failure.error();
  // Both files must go: the first call's 40 would otherwise stand as the result of a grading that
  // gave none.
  EXPECT_FALSE(std::filesystem::exists(root.path / "result.json"));
  EXPECT_FALSE(std::filesystem::exists(root.path / "release-body.md"));
}

// Every platform the command line names has its own row: none is written by another's.
TEST(PlatformRows, EveryPlatformHasItsOwnRowAndWriter) {
  const std::string usage = grade::grade_usage_text("grade");
  // The names are cut out of the usage text: they start 11 characters on, the length of
  // "--platform ", and end where " [options]" begins. A platform added to the usage text is
  // therefore tried by the loop at once, and the set of names below must be given it too.
  const std::string listed = usage.substr(usage.find("--platform ") + 11, usage.find(" [options]", usage.find("--platform ")) - usage.find("--platform ") - 11);
  std::set<std::string> seen;
  std::set<const void*> writers;
  // bar is the next separator or the end of the list, and start moves one past it. For "a|b", of
  // size 3, start goes 0, 2, 4 and the loop ends after b.
  for (std::size_t start = 0; start <= listed.size();) {
    const std::size_t bar = std::min(listed.find('|', start), listed.size());
    const std::string name = listed.substr(start, bar - start);
    start = bar + 1;
    const std::string_view arguments[] = {"--platform", name};
    const auto options = grade::parse_grade_options(arguments);
    ASSERT_TRUE(options && options->platform) << name;
    const grade::PlatformRow& row = grade::platform_row(*options->platform);
    EXPECT_EQ(row.platform, *options->platform) << name;
    EXPECT_EQ(grade::platform_name(row.platform), name);
    seen.insert(name);
    // Two platforms sharing a writer would leave one address for two names, and the sizes compared
    // below would differ.
    writers.insert(reinterpret_cast<const void*>(row.write));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"gradescope", "prairielearn", "classroom50", "github-classroom"}));
  EXPECT_EQ(writers.size(), seen.size());
}

TEST(PrairieLearn, ResultsHaveTheDocumentedFields) {
  const grade::PlatformReport report = graded(long_nonce());
  const Json results = Json::parse(grade::prairielearn_results(report));
  EXPECT_EQ(results["gradable"], true);
  // PrairieLearn takes a fraction: 40 of 100 is 0.4.
  EXPECT_DOUBLE_EQ(results["score"].get<double>(), 0.4);
  EXPECT_EQ(results["message"], "message 1: the nonce must be 96 bits");
  EXPECT_EQ(results["output"], grade::feedback_text(*report.result, {}));
  ASSERT_EQ(results["tests"].size(), grade::rubric_size);
  // Here the reason and the hint go into fields of their own, where the other platforms join them
  // in one text.
  EXPECT_EQ(results["tests"][2], Json({{"name", "Symmetric key encrypted with the server's public key"}, {"points", 0},
                                       {"max_points", 20}, {"message", "message 1: the nonce must be 96 bits"},
                                       {"output", nonce_hint}}));
  EXPECT_EQ(results["tests"][1]["points"], 20);

  const Json failure = Json::parse(grade::prairielearn_results(failed()));
  EXPECT_EQ(failure["gradable"], false);
  EXPECT_EQ(failure["format_errors"], Json::array({"grading failed: the server did not start: Error: no key today"}));
  EXPECT_FALSE(failure.contains("score"));

  // A third kind of report: there is a result, yet the client could not be started, so it is
  // neither a score nor a failure of grade. The problem has two wordings. The instructor's names
  // --command; the student's is the one that must appear in format_errors and output.
  grade::SubmissionResult unstartable;
  unstartable.submission.name = "student";
  unstartable.submission.problem = "no way to start it: the folder holds no executable file named run, and no --command was given";
  unstartable.submission.problem_for_student = "your folder has no executable file named run to start your client";
  unstartable.not_run = unstartable.submission.problem;
  unstartable.not_run_for_student = unstartable.submission.problem_for_student;
  const Json format = Json::parse(grade::prairielearn_results(graded(unstartable)));
  EXPECT_EQ(format["gradable"], false);
  EXPECT_EQ(format["format_errors"], Json::array({*unstartable.submission.problem_for_student}));
  // Not graded, so no score: the student reads why, and nothing of grade's options.
  EXPECT_EQ(format["output"], "Your submission: not graded\n\nYour submission was not graded: your folder has no "
                              "executable file named run to start your client.\n");
}

TEST(PlatformFeedback, TitledWithTheStudentsNameWhereThePlatformGivesOne) {
  grade::PlatformReport report = graded(long_nonce());
  EXPECT_TRUE(grade::platform_feedback(report).starts_with("# Your submission: 40/100\n")) << grade::platform_feedback(report);
  report.student_name = "Zoë Smith";
  EXPECT_TRUE(grade::platform_feedback(report).starts_with("# Zoë Smith: 40/100\n")) << grade::platform_feedback(report);
  report.guarantees = "The container refuses new namespaces, so it is the submission's sandbox: the server as root";
  EXPECT_EQ(grade::platform_feedback(report).find("as root"), std::string::npos) << "the instructor's matter in the student's file";
}

TEST(PrairieLearn, TheFeedbackIsPlainTextAsPrairieLearnShowsIt) {
  grade::SubmissionResult result = long_nonce();
  result.connections[0].lines = {"[127.0.0.1:1] connected", "[127.0.0.1:1] valid Hello Message"};
  // The 9 is the byte count: four letters, the escape, three characters and the line break. The
  // escape is expected below as the visible symbol U+241B instead of the control character itself.
  result.client.out = {"sent\x1b[2J\n", 9};
  EXPECT_EQ(grade::feedback_text(result, {}), "Your submission: 40/100\n\n"
                                          "What cost the points: message 1: the nonce must be 96 bits\n\n"
                                          "20/20  Valid Hello Message\n"
                                          "20/20  Valid Encrypted Message\n"
                                          " 0/20  Symmetric key encrypted with the server's public key: message 1: the nonce must be 96 bits\n"
                                          " 0/20  Message correctly encrypted with the symmetric key and nonce: not reached: message 1: "
                                          "the nonce must be 96 bits\n"
                                          " 0/20  New key and nonce for every message: not reached: message 1: the nonce must be 96 bits\n\n"
                                          "The server's error: message 1: the nonce must be 96 bits\n\n"
                                          "Hint: " + nonce_hint + "\n\n"
                                          "What the server saw\n\n"
                                          "Connection 1 (scored):\n"
                                          "[127.0.0.1:1] connected\n"
                                          "[127.0.0.1:1] valid Hello Message\n\n"
                                          "Your client's output\n\n"
                                          "Standard output (9 bytes):\n"
                                          "sent\u241b[2J\n\n"
                                          "Standard error (0 bytes):\n");
}

TEST(PrairieLearn, AHugeFeedbackIsCutToFitTheLimit) {
  grade::SubmissionResult result = long_nonce();
  // 40 connections of 500 lines, each 100 letters and a two-byte character, make 40 * 500 * 102 =
  // 2,040,000 bytes before line breaks. The two-byte characters give a cut made by counting bytes
  // the chance to land inside one.
  for (int i = 0; i < 40; ++i) {
    grade::Connection connection = result.connections.front();
    connection.lines.assign(500, std::string(100, 'x') + "\u00e9");
    result.connections.push_back(connection);
  }
  const std::string text = grade::prairielearn_results(graded(result));
  EXPECT_LT(text.size(), grade::prairielearn_size_limit);
  const Json results = Json::parse(text);  // still whole JSON, cut on a character's edge
  EXPECT_NE(results["output"].get<std::string>().find("left out to keep the result small"), std::string::npos);
  // The cut comes out of the feedback, not out of the rubric items.
  EXPECT_EQ(results["tests"].size(), grade::rubric_size);
}

TEST(GitHub, ReportOfTheClassroomReporter) {
  const grade::PlatformReport report = graded(long_nonce());
  const Json results = Json::parse(grade::github_results(report));
  EXPECT_EQ(results["version"], 1);
  EXPECT_EQ(results["status"], "fail");
  EXPECT_EQ(results["max_score"], 100);
  ASSERT_EQ(results["tests"].size(), grade::rubric_size);
  // The duration on the item is the whole grading's 2.4 seconds, not a time of its own, and
  // line_no has to be there even though it is null.
  EXPECT_EQ(results["tests"][2], Json({{"name", "Symmetric key encrypted with the server's public key"}, {"status", "fail"},
                                       {"score", 0}, {"message", "message 1: the nonce must be 96 bits\n\nHint: " + nonce_hint},
                                       {"line_no", nullptr}, {"duration", 2.4}}));
  EXPECT_EQ(results["tests"][0]["status"], "pass");
  // "error" is kept apart from "fail", which stands for lost points. A failed grading still has an
  // entry in tests, and that entry must say "error" as well.
  EXPECT_EQ(Json::parse(grade::github_results(failed()))["status"], "error");
  EXPECT_EQ(Json::parse(grade::github_results(failed()))["tests"][0]["status"], "error");
}

TEST(Base64, Rfc4648Vectors) {
  // The lengths cover no padding, one sign of it and two. The last vector needs its length given,
  // since the zero byte would end a plain literal, and its high bytes would show up a char widened
  // with its sign: ff 00 80 splits into 63, 48, 2 and 0, which are /, w, C and A.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string_view("\xff\x00\x80", 3), "/wCA"},
  };
  for (const auto& [bytes, text] : vectors) EXPECT_EQ(grade::base64(bytes), text) << bytes;
}

}  // namespace
