#include "platforms/platform.hpp"
#include "text/text.hpp"

#include "gradebook/gradebook.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// A submission whose first message had a nonce of the wrong size: 40/100.
grade::SubmissionResult long_nonce() {
  grade::SubmissionResult result;
  result.submission.name = "student";
  result.client.started = true;
  grade::Connection connection;
  connection.address = "127.0.0.1:1";
  connection.score = 40;
  for (std::size_t i = 0; i < grade::rubric_size; ++i) connection.items.push_back({i < 2, "item"});
  connection.error = "message 1: the nonce must be 96 bits";
  result.connections.push_back(connection);
  grade::score_submission(result, grade::ScoreRule::best);
  return result;
}

grade::PlatformReport graded(grade::SubmissionResult result) {
  grade::PlatformReport report;
  report.result = std::move(result);
  report.seconds = 2.4;
  return report;
}

grade::PlatformReport failed() {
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
  const auto items = grade::summarize(*report.result).items;
  ASSERT_EQ(tests.size(), grade::rubric_size);
  for (std::size_t i = 0; i < tests.size(); ++i) {
    EXPECT_EQ(tests[i].name, items[i].name);
    EXPECT_EQ(tests[i].points, items[i].points);
    EXPECT_EQ(tests[i].reason, items[i].reason);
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
  EXPECT_EQ(lost, Json::parse(R"({"name": "Symmetric key encrypted with the server's public key", "score": 0, "max_score": 20,
      "status": "failed", "output_format": "text", "visibility": "after_due_date", "output": )" +
                              Json("message 1: the nonce must be 96 bits\n\nHint: " + nonce_hint).dump() + "}"));
  EXPECT_EQ(results["tests"][0]["status"], "passed");
  EXPECT_EQ(results["tests"][0]["score"], 20);

  const Json failure = Json::parse(grade::gradescope_results(failed()));
  EXPECT_EQ(failure["score"], 0);
  ASSERT_EQ(failure["tests"].size(), 1u);
  EXPECT_EQ(failure["tests"][0]["output"], "grading failed: the server did not start: Error: no key today");
  EXPECT_NE(failure["output"].get<std::string>().find("through no fault of its own: the server did not start"), std::string::npos);
}

TEST(PrairieLearn, ResultsHaveTheDocumentedFields) {
  const grade::PlatformReport report = graded(long_nonce());
  const Json results = Json::parse(grade::prairielearn_results(report));
  EXPECT_EQ(results["gradable"], true);
  EXPECT_DOUBLE_EQ(results["score"].get<double>(), 0.4);
  EXPECT_EQ(results["message"], "message 1: the nonce must be 96 bits");
  EXPECT_EQ(results["output"], grade::feedback_markdown(*report.result, {}));
  ASSERT_EQ(results["tests"].size(), grade::rubric_size);
  EXPECT_EQ(results["tests"][2], Json({{"name", "Symmetric key encrypted with the server's public key"}, {"points", 0},
                                       {"max_points", 20}, {"message", "message 1: the nonce must be 96 bits"},
                                       {"output", nonce_hint}}));
  EXPECT_EQ(results["tests"][1]["points"], 20);

  const Json failure = Json::parse(grade::prairielearn_results(failed()));
  EXPECT_EQ(failure["gradable"], false);
  EXPECT_EQ(failure["format_errors"], Json::array({"grading failed: the server did not start: Error: no key today"}));
  EXPECT_FALSE(failure.contains("score"));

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
  EXPECT_EQ(format["output"], "# Your submission: not graded\n\nYour submission was not graded: your folder has no "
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

TEST(PrairieLearn, AHugeFeedbackIsCutToFitTheLimit) {
  grade::SubmissionResult result = long_nonce();
  for (int i = 0; i < 40; ++i) {
    grade::Connection connection = result.connections.front();
    connection.lines.assign(500, std::string(100, 'x') + "\u00e9");
    result.connections.push_back(connection);
  }
  const std::string text = grade::prairielearn_results(graded(result));
  EXPECT_LT(text.size(), grade::prairielearn_size_limit);
  const Json results = Json::parse(text);  // still whole JSON, cut on a character's edge
  EXPECT_NE(results["output"].get<std::string>().find("left out to keep the result small"), std::string::npos);
  EXPECT_EQ(results["tests"].size(), grade::rubric_size);
}

TEST(GitHub, ReportOfTheClassroomReporter) {
  const grade::PlatformReport report = graded(long_nonce());
  const Json results = Json::parse(grade::github_results(report));
  EXPECT_EQ(results["version"], 1);
  EXPECT_EQ(results["status"], "fail");
  EXPECT_EQ(results["max_score"], 100);
  ASSERT_EQ(results["tests"].size(), grade::rubric_size);
  EXPECT_EQ(results["tests"][2], Json({{"name", "Symmetric key encrypted with the server's public key"}, {"status", "fail"},
                                       {"score", 0}, {"message", "message 1: the nonce must be 96 bits\n\nHint: " + nonce_hint},
                                       {"line_no", nullptr}, {"duration", 2.4}}));
  EXPECT_EQ(results["tests"][0]["status"], "pass");
  EXPECT_EQ(Json::parse(grade::github_results(failed()))["status"], "error");
  EXPECT_EQ(Json::parse(grade::github_results(failed()))["tests"][0]["status"], "error");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string_view("\xff\x00\x80", 3), "/wCA"},
  };
  for (const auto& [bytes, text] : vectors) EXPECT_EQ(grade::base64(bytes), text) << bytes;
}

}  // namespace
