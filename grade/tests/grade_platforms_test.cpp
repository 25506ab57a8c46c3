// grade where instructors already grade: each platform's mode on a root laid out as the platform
// lays it, the roster and the exports on a class, and a class graded in three shards merged.

#include "grade_e2e_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <vector>

namespace {

namespace fs = std::filesystem;
using grade_test::client_in_sandbox;
using grade_test::quoted;
using grade_test::Ran;
using grade_test::read_file;
using grade_test::run;
using grade_test::TempFolder;
using Json = nlohmann::json;

// The platform runs and the class runs start with this, so the trailing space matters. The --merge
// runs use GRADE_BINARY without these options.
const std::string grade_binary = std::string(GRADE_BINARY) + " " + CLIENT_MEMORY_OPTION + " --timeout 5 ";

// A fixture's run script, copied where the platform puts the submission.
void lay_out(const std::string& fixture, const fs::path& folder) {
  fs::create_directories(folder);
  // Only the run script is copied, so a fixture laid out on a platform's root must need nothing
  // else from its folder.
  fs::copy_file(fs::path(SUBMISSIONS_DIR) / fixture / "run", folder / "run", fs::copy_options::overwrite_existing);
}

// Collects six bits from each character and gives out a byte whenever eight are there. For "Zg==",
// Z is 25 and g is 32: after g there are 12 bits, 011001100000, whose top eight are 0x66, the
// letter f, and the four left over are dropped at the first "=". The text must hold base64
// characters only, with no line breaks in it.
std::string decoded_base64(std::string_view text) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    group = group << 6 | static_cast<std::uint32_t>(digits.find(c));
    // The condition adds six before the shift takes eight off, so bits ends as the number left
    // under the new byte. group is never cleared: older bits stay above the byte and the mask
    // takes them off.
    if ((bits += 6) >= 8) out += static_cast<char>(group >> (bits -= 8) & 0xff);
  }
  return out;
}

struct Platform {
  std::string name;
  // A "." here is the root itself.
  std::string submission;  // under the root
  std::string results;     // under the root; empty for github, which writes $GITHUB_OUTPUT
};

const Platform platforms[] = {
    {"gradescope", "submission", "results/results.json"},
    {"prairielearn", "student", "results/results.json"},
    {"classroom50", ".", "result.json"},
    {"github-classroom", ".", ""},
};

// grade --platform on a fresh root holding fixture; the result file read back as JSON.
struct PlatformRun {
  Ran ran;
  // Discarded, in the JSON library's sense, when the file is absent, empty or not JSON.
  Json results;
};

// Runs grade once and reads the result from where the platform would. It asserts nothing itself:
// the status, the output and the JSON go back to the test, which knows whether a failure is
// expected. The Classroom 50 variables are set for each platform, so one command line serves them
// all.
PlatformRun grade_on(const Platform& platform, const fs::path& root, const std::string& options) {
  // The file stands beside the root, since for two of the platforms the root is itself the
  // submission, and is named after it, so that runs on different roots do not share it.
  const fs::path output = root.parent_path() / (root.filename().string() + ".github_output");
  // What a Classroom 50 runner tells its autograder.
  const std::string variables = "env GITHUB_OUTPUT=" + quoted(output.string()) +
                                " CLASSROOM=cs-principles ASSIGNMENT=hybrid USERNAME=alice SUBMISSION_TAG=submit/t-1 "
                                "COMMIT_URL=https://c.example/1 RELEASE_URL=https://r.example/1 ";
  const Ran ran = run(variables + grade_binary + client_in_sandbox() + " --platform " + platform.name + " --platform-root " +
                          quoted(root.string()) + " " + options,
                      root.parent_path());
  std::string text;
  if (platform.results.empty()) {
    const std::string lines = read_file(output);
    // The value starts 7 characters on, the length of "result=", and runs to the end of its line.
    // Without such a line text stays empty and the JSON below comes out discarded.
    const std::size_t at = lines.find("result=");
    if (at != std::string::npos) text = decoded_base64(lines.substr(at + 7, lines.find('\n', at) - at - 7));
  } else {
    text = read_file(root / platform.results);
  }
  // With exceptions off, a missing or broken file gives a discarded value instead of ending the
  // test, which the failure cases rely on.
  return {ran, Json::parse(text, nullptr, false)};
}

struct Submission {
  std::string fixture;
  // Must equal the sum of points: the one is compared with the platform's total, the other with
  // its items.
  int score;
  std::vector<int> points;
  std::string lost;  // the reason of the first item lost
};

// The two mistakes first cost points at different items: oaep-sha1 at the third, long-nonce at the
// fourth, after a key that was accepted.
const Submission submissions[] = {
    {"correct", 100, {20, 20, 20, 20, 20}, ""},
    {"oaep-sha1", 40, {20, 20, 0, 0, 0},
     "message 1: could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): decryption error"},
    {"long-nonce", 60, {20, 20, 20, 0, 0}, "message 1: the nonce must be 96 bits"},
};

// Each test of a platform's file: its name, points and the reason of the first item lost.
void expect_tests(const Json& tests, const Submission& submission, std::string_view points, std::string_view text) {
  // points and text are the names of the fields to read, which differ by platform. An ASSERT here
  // returns from this function only; the caller goes on with its own checks.
  ASSERT_EQ(tests.size(), 5u) << tests.dump(2);
  bool first_lost = true;
  for (std::size_t i = 0; i < tests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tests[i][std::string(points)], submission.points[i]);
    const std::string said = tests[i][std::string(text)].get<std::string>();
    // Of the lost items just the first has its reason checked here; for the later ones the points
    // are enough.
    if (submission.points[i] == 20) {
      EXPECT_EQ(said, "");
    } else if (first_lost) {
      // A prefix is enough, because some platforms put the hint after the reason in the same
      // field.
      EXPECT_TRUE(said.starts_with(submission.lost)) << said;
      first_lost = false;
    }
  }
  // Classroom 50 calls the field test-name, the others name.
  EXPECT_EQ(tests[0][tests[0].contains("test-name") ? "test-name" : "name"], "Valid Hello Message");
}

TEST(PlatformModes, EachPlatformsFileForTheReferenceClientAndTwoMistakes) {
  TempFolder folder;
  for (const Platform& platform : platforms) {
    // Four platforms times three submissions make twelve runs of grade, each on a root of its own,
    // so a result cannot be left over from another pair.
    for (const Submission& submission : submissions) {
      SCOPED_TRACE(platform.name + " " + submission.fixture);
      const fs::path root = folder.path() / (platform.name + "-" + submission.fixture);
      lay_out(submission.fixture, root / platform.submission);
      // The option goes to Gradescope alone, whose tests carry a visibility each.
      const std::string visibility = platform.name == "gradescope" ? "--visibility after_due_date" : "";
      const PlatformRun graded = grade_on(platform, root, visibility);
      ASSERT_EQ(graded.ran.status, 0) << graded.ran.err;
      const Json& results = graded.results;
      ASSERT_FALSE(results.is_discarded()) << graded.ran.out;
      if (platform.name == "gradescope") {
        EXPECT_EQ(results["score"], submission.score);
        EXPECT_TRUE(results["execution_time"].is_number_integer());
        EXPECT_EQ(results["output_format"], "md");
        EXPECT_EQ(results["stdout_visibility"], "hidden");
        // No metadata file is laid out in the root, so the title falls back to "Your submission".
        EXPECT_TRUE(results["output"].get<std::string>().starts_with("# Your submission: " + std::to_string(submission.score) + "/100"));
        expect_tests(results["tests"], submission, "score", "output");
        for (const Json& test : results["tests"]) {
          EXPECT_EQ(test["max_score"], 20);
          EXPECT_EQ(test["status"], test["score"] == 20 ? "passed" : "failed");
          EXPECT_EQ(test["visibility"], "after_due_date");
          EXPECT_EQ(test["output_format"], "text");
        }
      } else if (platform.name == "prairielearn") {
        EXPECT_EQ(results["gradable"], true);
        // Dividing by 100.0 keeps the fraction: 60 gives 0.6, where whole numbers would give 0.
        EXPECT_DOUBLE_EQ(results["score"].get<double>(), submission.score / 100.0);
        EXPECT_EQ(results["message"], submission.lost.empty() ? "Every rubric item passed." : submission.lost);
        EXPECT_TRUE(results["output"].get<std::string>().starts_with("Your submission: " + std::to_string(submission.score) + "/100\n\n"));
        expect_tests(results["tests"], submission, "points", "message");
        for (const Json& test : results["tests"]) EXPECT_EQ(test["max_points"], 20);
      } else if (platform.name == "classroom50") {
        EXPECT_EQ(results["schema"], "classroom50/result/v1");
        EXPECT_EQ(results["owner"], "alice");
        EXPECT_EQ(results["submission"], "submit/t-1");
        // grade_on sets no REVIEW_URL, so the review falls back to COMMIT_URL.
        EXPECT_EQ(results["review"], "https://c.example/1");
        EXPECT_EQ(results["score"], submission.score);
        EXPECT_EQ(results["max-score"], 100);
        expect_tests(results["tests"], submission, "score", "output");
        for (const Json& test : results["tests"]) EXPECT_EQ(test["passed"], test["score"] == 20);
        EXPECT_TRUE(read_file(root / "release-body.md").starts_with("# alice: " + std::to_string(submission.score) + "/100\n"));
      } else {
        EXPECT_EQ(results["version"], 1);
        // One lost item is enough for "fail", however many points are left.
        EXPECT_EQ(results["status"], submission.score == 100 ? "pass" : "fail");
        EXPECT_EQ(results["max_score"], 100);
        expect_tests(results["tests"], submission, "score", "message");
        for (const Json& test : results["tests"]) {
          EXPECT_EQ(test["status"], test["score"] == 20 ? "pass" : "fail");
          EXPECT_TRUE(test["line_no"].is_null());
          EXPECT_TRUE(test["duration"].is_number());
        }
        // The feedback goes to stdout on this platform, not into the result.
        EXPECT_TRUE(graded.ran.out.starts_with("# Your submission: " + std::to_string(submission.score) + "/100\n"))
            << graded.ran.out;
        EXPECT_NE(graded.ran.out.find("\n| Rubric item | Points | Why it scored 0 |\n"), std::string::npos) << "the feedback is printed";
      }
    }
  }
}

TEST(PlatformModes, AGraderThatFailsSaysSoInTheFileAndExitsWith3) {
  TempFolder folder;
  const fs::path broken = folder.path() / "broken-server";
  // A server that prints a reason and exits at once: the line it wrote to stderr must come back
  // inside grade's own message.
  std::ofstream(broken) << "#!/bin/sh\necho 'Error: no key today' >&2\nexit 1\n";
  fs::permissions(broken, fs::perms::owner_all);
  for (const Platform& platform : platforms) {
    SCOPED_TRACE(platform.name);
    // Two ways to fail: the submission is there but the server does not start, or no broken server
    // is named and the submission's folder is absent. Both must end with status 3, which keeps
    // them apart from a low score, where grade exits with 0.
    for (const bool laid_out : {true, false}) {
      // github and classroom50 grade the working folder, which is always there.
      if (!laid_out && platform.submission == ".") continue;
      const fs::path root = folder.path() / (platform.name + (laid_out ? "-laid-out" : "-empty"));
      fs::create_directories(root);
      if (laid_out) lay_out("correct", root / platform.submission);
      const PlatformRun graded = grade_on(platform, root, laid_out ? "--server " + quoted(broken.string()) : "");
      EXPECT_EQ(graded.ran.status, 3) << graded.ran.err;
      // The same text is looked for in stderr and in the JSON, so the instructor's log and the
      // platform's file cannot tell different stories.
      const std::string why = laid_out ? "grading failed: the server did not start: Error: no key today"
                                  : "grading failed: no submission in " + (root / platform.submission).string();
      EXPECT_NE(graded.ran.err.find("grade: " + why + "\n"), std::string::npos) << graded.ran.err;
      const Json& results = graded.results;
      if (platform.name == "gradescope" || platform.name == "classroom50") {
        // Their documented failure: no result file, and the reason where the instructor reads it.
        EXPECT_TRUE(results.is_discarded()) << results.dump();
        // On stdout the reason follows a sentence of its own, so the 16 characters of "grading
        // failed: " are cut off first.
        EXPECT_NE(graded.ran.out.find("through no fault of its own: " + why.substr(std::string("grading failed: ").size())),
                  std::string::npos) << graded.ran.out;
        continue;
      }
      // The two platforms left, PrairieLearn and GitHub, report the failure inside the result, so
      // here a file without JSON is an error.
      ASSERT_FALSE(results.is_discarded());
      if (platform.name == "prairielearn") {
        EXPECT_EQ(results["gradable"], false);
        EXPECT_EQ(results["format_errors"], Json::array({why}));
      } else {
        EXPECT_EQ(results["status"], "error");
        EXPECT_EQ(results["tests"][0]["message"], why);
      }
    }
  }
}

// In a user namespace that may hold no more user namespaces and maps no user but root, neither
// the sandbox nor the container's own can be made (its client's user does not exist there): the
// result says that grading failed, and the student is not at fault.
TEST(PlatformModes, WhereNoSandboxCanBeMadeTheFileSaysGradingFailed) {
  TempFolder folder;
  const fs::path root = folder.path() / "grade";
  lay_out("correct", root / "student");
  // The limit is set to 0 inside the new user namespace before grade starts, so it holds for
  // whatever grade tries. A new network namespace has its loopback down, and lo is brought up for
  // client and server to meet. exec puts grade in the shell's place, so its status is the one that
  // comes back.
  const std::string inside = "echo 0 >/proc/sys/user/max_user_namespaces && ip link set lo up && exec " + grade_binary +
                             client_in_sandbox() + " --platform prairielearn --platform-root " + quoted(root.string());
  const Ran ran = run("unshare --map-root-user --net sh -c " + quoted(inside), folder.path());
  EXPECT_EQ(ran.status, 3) << ran.err;
  const Json results = Json::parse(read_file(root / "results" / "results.json"), nullptr, false);
  ASSERT_FALSE(results.is_discarded()) << ran.err;
  EXPECT_EQ(results["gradable"], false);
  ASSERT_EQ(results["format_errors"].size(), 1u);
  const std::string why = results["format_errors"][0].get<std::string>();
  EXPECT_TRUE(why.starts_with("grading failed: ")) << why;
  // File and stderr are compared with each other, since the wording after the prefix is not fixed
  // by this test.
  EXPECT_NE(ran.err.find("grade: " + why + "\n"), std::string::npos) << ran.err;
  EXPECT_EQ(why.find("--no-sandbox"), std::string::npos) << "the advice is the instructor's, not the student's";
}

// A container as the platforms run it: root (the machine's own), which may make no user namespace,
// with processes and a network of its own.
// The test maps the ordinary users into it as well, as a container's image has them, so that the
// container's own sandbox can be made: the client as user 65534 from a private copy, with a
// clean environment, nothing of it left after it, the result saying which guarantees held.
TEST(PlatformModes, WhereTheContainerRefusesNamespacesItIsTheSandbox) {
  // Writing a map of 65536 ids into the namespace takes the machine's root, so other users skip
  // the test.
  if (geteuid() != 0) GTEST_SKIP() << "the container's own sandbox is made by root only";
  TempFolder folder;
  const fs::path root = folder.path() / "autograder";
  const fs::path submission = root / "submission";
  fs::create_directories(submission);
  // The seconds also serve as a mark: process 12345 gives sleep 972345, which is unlikely to be
  // running for any other reason. At more than eleven days it cannot end by itself during the
  // test.
  const std::vector<std::string> left_behind = {"sleep", std::to_string(970000 + getpid() % 10000)};
  // The course's own files beside the submission, as Gradescope lays them out: hidden cases,
  // readable by all, in folders anybody may pass through.
  fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::create_directories(root / "source");
  // The file's mode and the folders above it would let other users read it, so when the client
  // cannot, that has to come from grade's sandbox and not from ordinary permissions.
  std::ofstream(root / "source" / "hidden-cases.txt") << "hidden case 42\n";
  fs::permissions(root / "source" / "hidden-cases.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                            fs::perms::group_read | fs::perms::others_read);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  // The script is witness and client in one. It prints its user and the token, leaves a sleep
  // behind in a session of its own, where a signal to the client's process group would not reach
  // it, tries the hidden file and then becomes the real client, so that the run can still score
  // 100.
  std::ofstream(submission / "run") << "#!/bin/sh\necho \"uid $(id -u), token [$GRADE_SECRET_TOKEN]\"\nsetsid " +
                                           left_behind[0] + " " + left_behind[1] + " &\n"
                                           "cat " + quoted((root / "source" / "hidden-cases.txt").string()) +
                                           " || echo 'course files: unreadable'\n"
                                           "exec \"$GRADE_TEST_CLIENT\"\n";
  // Others may read the script but not execute it, while the client runs as user 65534; it has to
  // start all the same.
  fs::permissions(submission / "run", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // Kept to compare at the end: the submitted file must come out of the run as it went in.
  const std::string before = read_file(submission / "run");
  // The token is put in grade's own environment; the client is expected to print empty brackets
  // for it.
  const std::string as_root = "echo 0 >/proc/sys/user/max_user_namespaces && ip link set lo up && exec env "
                              "GRADE_SECRET_TOKEN=grade-only " + grade_binary + client_in_sandbox() +
                              " --platform gradescope --platform-root " + quoted(root.string());
  // Started before the maps were written, the shell holds no capability: it runs on as root anew.
  const std::string inside = "read go <" + quoted((folder.path() / "go").string()) + " && exec sh -c " + quoted(as_root);
  // unshare maps no range by itself without newuidmap: the test writes the maps once the
  // namespace exists, then lets the container go on.
  const std::string container =
      "mkfifo " + quoted((folder.path() / "go").string()) + " && { unshare --user --net --pid --fork --mount-proc sh -c " + quoted(inside) +
      " & container=$!; own=$(readlink /proc/self/ns/user); for i in $(seq 500); do [ \"$(readlink /proc/$container/ns/user)\" != "
      "\"$own\" ] && break; sleep 0.01; done; echo '0 0 65536' >/proc/$container/uid_map && echo '0 0 65536' "
      ">/proc/$container/gid_map && echo go >" + quoted((folder.path() / "go").string()) + "; wait $container; }";
  // The steps meet through the fifo go. The inner shell blocks reading it; outside, the loop waits
  // until the user namespace of unshare's process differs from its own, at most 500 turns of 0.01
  // seconds, about 5 seconds. Then the maps are written and go is sent; sent sooner, it would let
  // grade start before its users exist. The map 0 0 65536 covers ids 0 to 65535, so user 65534 is
  // there. wait hands on the container's status, which the ASSERT below reads.
  const Ran ran = run("bash -c " + quoted(container), folder.path());
  ASSERT_EQ(ran.status, 0) << ran.err;
  const Json results = Json::parse(read_file(root / "results" / "results.json"), nullptr, false);
  ASSERT_FALSE(results.is_discarded()) << ran.err;
  EXPECT_EQ(results["score"], 100) << results.dump(2);
  const std::string output = results["output"].get<std::string>();
  // Which guarantees held is the instructor's to weigh: in grade's log, not in the student's feedback.
  EXPECT_NE(ran.err.find("The container refuses new namespaces, so it is the submission's sandbox: the client ran as "
                         "user 65534"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(output.find("The container refuses new namespaces"), std::string::npos) << output;
  EXPECT_NE(output.find("uid 65534, token []"), std::string::npos) << "the client's own evidence, in\n" << output;
  EXPECT_NE(output.find("course files: unreadable"), std::string::npos) << output;
  EXPECT_EQ(output.find("hidden case 42"), std::string::npos) << "the client read the course's files:\n" << output;
  EXPECT_EQ(read_file(submission / "run"), before) << "the submission's folder was written";
  // Found by the command line chosen above, and looked for only after grade has ended.
  EXPECT_TRUE(grade_test::processes_running(left_behind).empty()) << "a process of the client outlived it";
}

// The rows of a CSV without its last cell (grades.csv's time of grading).
std::vector<std::string> rows_without_time(const std::string& csv) {
  // The row is cut at its last comma, so "ada,100,noon" becomes "ada,100"; the last cell must hold
  // no comma of its own.
  std::vector<std::string> rows;
  std::istringstream lines(csv);
  for (std::string line; std::getline(lines, line);) rows.push_back(line.substr(0, line.rfind(',')));
  return rows;
}

// The shard test names the submissions of shard 2 outright, so a fixture added here may have to be
// added to that message too.
const std::vector<std::string> fixtures = {
    "connects-twice", "correct", "crashes", "hangs-after-hello", "long-nonce", "never-connects", "oaep-sha1",
    "pkcs1", "prints-a-lot", "reuse-key", "reuse-nonce", "short-key", "syntax-error", "tamper-tag",
};

// Each shard is given the whole class and picks its own part, so the commands differ just in out
// and options. The --jobs 2 is what the merged report later states as "2 at a time".
std::string class_command(const fs::path& out, const std::string& options) {
  std::string command = grade_binary + "--jobs 2 " + client_in_sandbox() + " --out " + quoted(out.string()) + " " + options;
  for (const std::string& fixture : fixtures) command += " " + quoted(std::string(SUBMISSIONS_DIR) + "/" + fixture);
  return command;
}

TEST(Class, TheRosterJoinsTheGradebookAndTheExportsAreWritten) {
  TempFolder folder;
  const fs::path roster = folder.path() / "roster.csv";
  // Three cases in three rows: a plain student, a login that starts with "=", and absent, who
  // handed nothing in. never-connects is graded below but left off the roster.
  std::ofstream(roster) << "name,id,login,email\ncorrect,101,ada1,ada@uni.example\noaep-sha1,102,=bob,bob@uni.example\n"
                           "absent,103,carol3,carol@uni.example\n";
  std::string command = grade_binary + client_in_sandbox() + " --jobs 2 --roster " + quoted(roster.string()) +
                        " --export canvas --export blackboard --export moodle --assignment 'Week 3' --out " +
                        quoted((folder.path() / "out").string());
  for (const std::string fixture : {"correct", "oaep-sha1", "never-connects"}) command += " " + std::string(SUBMISSIONS_DIR) + "/" + fixture;
  const Ran ran = run(command, folder.path());
  // Neither a submission off the roster nor a student without a submission makes the run fail;
  // both are just reported.
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.err.find("not on the roster " + roster.string() + ": never-connects\n"), std::string::npos) << ran.err;
  EXPECT_NE(ran.out.find("; 1 of the roster not submitted"), std::string::npos) << ran.out;
  const std::vector<std::string> rows = rows_without_time(read_file(folder.path() / "out" / "grades.csv"));
  // A header, three submissions and one row for absent, which comes after those that were graded.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0].starts_with("name,id,login,email,score,")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("correct,101,ada1,ada@uni.example,100,")) << rows[1];
  // The apostrophe keeps a spreadsheet from reading the login as a formula.
  EXPECT_TRUE(rows[2].starts_with("oaep-sha1,102,'=bob,bob@uni.example,40,")) << rows[2];
  // Being off the roster leaves id, login and email empty, but the score is a real 0. The absent
  // student in the next row has an empty score instead.
  EXPECT_TRUE(rows[3].starts_with("never-connects,,,,0,")) << rows[3];
  EXPECT_TRUE(rows[4].starts_with("absent,103,carol3,carol@uni.example,,,,,,,")) << rows[4];
  EXPECT_NE(rows[4].find(",not submitted,"), std::string::npos) << rows[4];
  const Json json = Json::parse(read_file(folder.path() / "out" / "grades.json"));
  EXPECT_EQ(json["submissions"][0]["student"], Json({{"on_roster", true}, {"id", "101"}, {"login", "ada1"}, {"email", "ada@uni.example"}}));
  EXPECT_EQ(json["submissions"][2]["student"]["on_roster"], false);
  // Each text is just the start of its file. Blackboard's shows that the absent student is
  // exported with an empty score, not with a 0 that would count, and that the apostrophe before
  // "=bob" is kept there too.
  const std::pair<std::string, std::string> exports[] = {
      {"canvas.csv", "Student,ID,SIS User ID,SIS Login ID,Section,Week 3\r\ncorrect,101,,ada1,,100\r\n"},
      {"blackboard.csv", "\"Username\",\"Week 3\"\r\n\"ada1\",\"100\"\r\n\"'=bob\",\"40\"\r\n\"carol3\",\"\"\r\n"},
      {"moodle.csv", "email,idnumber,Week 3,feedback\r\nada@uni.example,101,100,\r\n"},
  };
  for (const auto& [file, start] : exports) {
    const std::string text = read_file(folder.path() / "out" / file);
    EXPECT_TRUE(text.starts_with(start)) << file << ":\n" << text;
    // Off the roster there is no id or login to match on, so this submission must be in none of
    // the exports.
    EXPECT_EQ(text.find("never-connects"), std::string::npos) << file;
  }
}

TEST(Class, ThreeShardsMergeToTheGradebookOfOneRun) {
  TempFolder folder;
  const fs::path whole = folder.path() / "whole";
  // One run over the whole class gives the gradebook that the merged one is measured against.
  const Ran single = run(class_command(whole, ""), folder.path());
  ASSERT_EQ(single.status, 0) << single.err;
  // One shard named outright, one from a Kubernetes Indexed Job's index, one from a Slurm array's
  // task counted from 1.
  const std::string shards[] = {"--shard 0/3", "--shard auto --shards 3", "--shard auto"};
  // Slurm's tasks start at 1 here: task 3 less the minimum 1 is shard 2, and the count gives the
  // 3. The Kubernetes index is already counted from 0 but comes without a count, hence the
  // --shards 3 beside it.
  const std::string variables[] = {"", "env JOB_COMPLETION_INDEX=1 ",
                                   "env SLURM_ARRAY_TASK_ID=3 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_COUNT=3 "};
  std::vector<std::string> outs;
  std::size_t files = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    outs.push_back((folder.path() / ("shard" + std::to_string(k))).string());
    const Ran ran = run(variables[k] + class_command(outs.back(), shards[k]), folder.path());
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("(shard " + std::to_string(k) + " of 3)"), std::string::npos) << ran.out;
    // Adds 1 for each .json file. With 14 fixtures, one graded by two shards would push the sum
    // over 14, and one graded by none would leave it under.
    for (const auto& entry : fs::directory_iterator(fs::path(outs.back()) / "results")) files += entry.path().extension() == ".json";
  }
  EXPECT_EQ(files, fixtures.size()) << "one results file for each submission, in one shard each";

  const fs::path merged = folder.path() / "merged";
  // The folders are given as 2, 0, 1, so the merge cannot rest on their order.
  const Ran merge = run(std::string(GRADE_BINARY) + " --merge --out " + quoted(merged.string()) + " " + grade_test::quoted(outs[2]) + " " +
                            grade_test::quoted(outs[0]) + " " + grade_test::quoted(outs[1]),
                        folder.path());
  ASSERT_EQ(merge.status, 0) << merge.err;
  // The time of grading differs from run to run and is cut off; the other cells must agree row by
  // row, order included.
  EXPECT_EQ(rows_without_time(read_file(merged / "grades.csv")), rows_without_time(read_file(whole / "grades.csv")));
  for (const std::string& fixture : fixtures) EXPECT_TRUE(fs::exists(merged / "feedback" / (fixture + ".md"))) << fixture;
  EXPECT_TRUE(fs::exists(merged / "report.html"));
  // The report's head says how the class was graded: in its shards, each so many at a time.
  const std::string page = read_file(merged / "report.html");
  EXPECT_NE(page.find("<tr><th>Order</th><td>in 3 shards, merged; in each, 2 at a time, each against a server of its own;"),
            std::string::npos)
      << page.substr(0, 3000);

  const fs::path partial = folder.path() / "partial";
  // Shard 0 is given twice and shard 2 not at all. One run must report the repeated folder, the
  // submissions graded twice and the hole together, not stop at the first of them.
  const Ran short_one = run(std::string(GRADE_BINARY) + " --merge --out " + quoted(partial.string()) + " " + grade_test::quoted(outs[0]) + " " +
                                grade_test::quoted(outs[0]) + " " + grade_test::quoted(outs[1]),
                            folder.path());
  EXPECT_EQ(short_one.status, 1);
  EXPECT_NE(short_one.err.find("grade: shard 0 given twice: " + outs[0] + " and " + outs[0] + "\n"), std::string::npos) << short_one.err;
  EXPECT_NE(short_one.err.find(" graded twice: in " + outs[0] + " and in " + outs[0] + "\n"), std::string::npos) << short_one.err;
  EXPECT_NE(short_one.err.find("grade: no folder of shard 2 of 3\n"), std::string::npos) << short_one.err;
  // Each missing submission under its shard, the one to run again.
  EXPECT_NE(short_one.err.find("grade: missing from shard 2 of 3 (graded by no shard given): connects-twice, crashes, "
                               "hangs-after-hello, oaep-sha1, reuse-key, tamper-tag\n"),
            std::string::npos)
      << short_one.err;
  EXPECT_FALSE(fs::exists(partial / "grades.csv")) << "nothing is written for a class with a hole";
}

}  // namespace
