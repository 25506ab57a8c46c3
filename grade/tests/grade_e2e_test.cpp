// grade on the fixture submissions: the gradebook in parallel, in sequence and updated, the
// report in a real browser, the command line's failures, the lock on --out and interruptions.

#include "grade_e2e_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using grade_test::poll_until;
using grade_test::processes_running;
using grade_test::quoted;
using grade_test::Ran;
using grade_test::reachable_client;
using grade_test::read_file;
using grade_test::run;
using grade_test::start_child;
using grade_test::TempFolder;

// The submissions of the fixture set, and two more given by a manifest: one under a name that
// holds HTML and control characters, and one whose folder is not there.
const std::vector<std::string> fixtures = {
    "connects-twice", "correct", "crashes", "hangs-after-hello", "long-nonce", "never-connects", "oaep-sha1",
    "pkcs1", "prints-a-lot", "reuse-key", "reuse-nonce", "short-key", "syntax-error", "tamper-tag",
};
// The name mixes markup, an escape sequence, a bell, quotes, a comma and an ampersand, so that a
// single row tries the escaping of the CSV, the JSON and the pages at once. The browser test looks
// for it with its two controls shown as pictures.
const std::string odd_name = "<img src=x onerror=alert(1)>\x1b[31m\a \"quoted\", & more";

// The fixtures' run scripts start the reference client, which the sandbox shows them read-only.
// A value handed to the clients that the gradebook must not keep.
constexpr std::string_view secret_value = "s3cr3t-token";

// GRADE_TEST_CLIENT is passed by name alone, so grade takes its value from its own environment,
// where run puts it. GRADE_TEST_SECRET is passed with its value on the command line, which is the
// form whose value must not be recorded.
std::string client_in_sandbox() {
  return "--env GRADE_TEST_CLIENT --env GRADE_TEST_SECRET=" + std::string(secret_value) + " --bind-ro " +
         quoted(reachable_client().parent_path().string());
}

// Writes the manifest as a side effect, then builds the command line. The fourteen fixtures and
// the manifest's two lines make the 16 submissions that the tests count. The caller's options go
// in before the fixtures, because options come before the submissions.
std::string grade_command(const fs::path& folder, const std::string& options) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before grade reads it. Each line is a name, a folder and a command separated by tabs, with the
  // command left empty.
  std::ofstream(folder / "manifest") << odd_name << "\t" << SUBMISSIONS_DIR << "/html-and-controls\t\n"
                                     << "absent\t" << SUBMISSIONS_DIR << "/absent\t\n";
  std::string command = std::string(GRADE_BINARY) + " " + CLIENT_MEMORY_OPTION + " --jobs 2 --timeout 5 " +
                        client_in_sandbox() + " --manifest " + quoted((folder / "manifest").string()) + " " + options;
  for (const std::string& fixture : fixtures) command += " " + quoted(std::string(SUBMISSIONS_DIR) + "/" + fixture);
  return command;
}

// Replaces the number after each occurrence of prefix, unless it is keep, by replacement.
std::string replace_numbers_after(const std::string& text, std::string_view prefix, std::string_view keep,
                                  std::string_view replacement) {
  // Copies text in slices: from marks the end of what has been dealt with, and each pass adds what
  // lies between there and the end of the prefix, then the number or its replacement. The rest
  // after the last match is added on return.
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(prefix, from)) != std::string::npos;) {
    const std::size_t start = at + prefix.size();
    std::size_t end = start;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
    out += text.substr(from, start - from);
    const std::string_view number = std::string_view(text).substr(start, end - start);
    out += number.empty() || number == keep ? number : replacement;
    from = end;
  }
  return out + text.substr(from);
}

// Replaces every UTC time of the form 2026-12-21T16:40:03Z in text by replacement.
std::string with_times_replaced(const std::string& text, std::string_view replacement) {
  // A d stands for one digit and any other character for itself, which makes the shape 20
  // characters long.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  std::string out;
  std::size_t from = 0;
  // The sum is compared, not a difference: the sizes are unsigned, so for a text shorter than the
  // shape text.size() - shape.size() would wrap round to a huge number.
  for (std::size_t at = 0; at + shape.size() <= text.size(); ++at) {
    const auto fits = [](char want, char got) {
      return want == 'd' ? std::isdigit(static_cast<unsigned char>(got)) != 0 : want == got;
    };
    const bool time = std::equal(shape.begin(), shape.end(), text.begin() + static_cast<std::ptrdiff_t>(at), fits);
    if (!time) continue;
    out += text.substr(from, at - from);
    out += replacement;
    from = at + shape.size();
    // The loop's own ++at makes up for the one taken off, so the search goes on with the character
    // right after the stamp.
    at = from - 1;
  }
  return out + text.substr(from);
}

// grades.json's run object, from its opening line to its closing one.
std::string run_object(const std::string& json) {
  // The line feed and the two spaces tie the match to a member at the top level of the document,
  // so that a deeper member of the same name is not taken for it.
  const std::size_t start = json.find("\n  \"run\": {\n");
  // Matches a closing bracket at the same depth and followed by a comma, so the run object must
  // not be the last member of the document.
  const std::size_t end = json.find("\n  },\n", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  // Leaves out the line feed before the object and the one after it. From end, the closing line
  // feed, two spaces, bracket and comma are 5 characters, and starting one past start takes one
  // off the count, hence end + 4 - start.
  return json.substr(start + 1, end + 4 - start);
}

// What differs from run to run: ports, times, where the fixtures are, and the run itself, which
// a test of its own checks.
std::string stable(std::string text) {
  // The run object goes as a whole, before the other replacements. A CSV or a single row holds
  // none, run_object then returns an empty string, and the text goes on unchanged, so stable
  // serves all of them.
  if (const std::string run = run_object(text); !run.empty()) text.replace(text.find(run), run.size(), "  \"run\": {RUN},");
  text = with_times_replaced(text, "TIME");
  // 2222 is the port at which clients find the server, the same in each run, so it stays and a
  // wrong one would show up. Other ports vary and become PORT.
  text = replace_numbers_after(text, "127.0.0.1:", "2222", "PORT");
  // The empty keep means that each duration is replaced, whatever its digits: 0.123 and 4.5 both
  // become 0.
  text = replace_numbers_after(text, "\"wall_seconds\": ", "", "0");
  // Each search starts at the beginning again, which ends because a replaced path leaves only the
  // word SUBMISSIONS behind.
  for (std::size_t at; (at = text.find(SUBMISSIONS_DIR)) != std::string::npos;) {
    text.replace(at, std::string_view(SUBMISSIONS_DIR).size(), "SUBMISSIONS");
  }
  return text;
}

// Compares with a file of expected/, writing what was found beside it for a reader.
void expect_as_file(const std::string& found, const std::string& expected_name, const fs::path& folder) {
  // Compares byte for byte, so found must already have gone through stable. A difference is
  // reported without ending the test, so one run shows what changed in both the CSV and the JSON.
  const std::string expected = read_file(fs::path(EXPECTED_DIR) / expected_name);
  if (found != expected) {
    // The file lands in the suite's scratch folder, which TearDownTestSuite leaves in place after
    // a failure, so the path in the message can still be opened.
    std::ofstream(folder / expected_name, std::ios::binary) << found;
    ADD_FAILURE() << expected_name << " differs from " << EXPECTED_DIR << "/" << expected_name
                  << "; what grade wrote is in " << (folder / expected_name) << " (kept)";
  }
}

// Runs grade once on the whole set and lets the tests share the outcome: folder_ is the scratch
// folder, parallel_ the status and output of that run. The tests only read the gradebook under
// parallel, because others compare with it; a test that needs another run writes to a folder of
// its own beside it.
class GradeFixtureSet : public ::testing::Test {
 protected:
  // Called once, before the first test of the suite. A failed run is not reported here but by
  // WritesTheExpectedGradebook, which asserts the status.
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    // run writes its output files into the same scratch folder each time, so later runs overwrite
    // them. parallel_ holds the first run's output as strings and does not depend on those files.
    parallel_ = new Ran(run(grade_command(folder_->path(), "--out " + quoted((folder_->path() / "parallel").string())),
                            folder_->path()));
  }
  static void TearDownTestSuite() {
    // Passed covers the whole test program, not this suite alone, so a failure in a suite that ran
    // earlier keeps the folder too.
    if (!::testing::UnitTest::GetInstance()->Passed()) {
      std::cerr << "grade's output stays in " << folder_->path() << '\n';
      return;
    }
    delete folder_;
    delete parallel_;
  }
  static fs::path out(std::string_view name) { return folder_->path() / "parallel" / name; }
  static TempFolder* folder_;
  static Ran* parallel_;
};

// Both stay null until SetUpTestSuite has run, so nothing outside the suite's tests may use them.
TempFolder* GradeFixtureSet::folder_ = nullptr;
Ran* GradeFixtureSet::parallel_ = nullptr;

TEST_F(GradeFixtureSet, WritesTheExpectedGradebook) {
  // An assertion that ends the test: after a failed run the comparisons below would only add noise
  // to the error shown here.
  ASSERT_EQ(parallel_->status, 0) << parallel_->err;
  expect_as_file(stable(read_file(out("grades.csv"))), "grades.csv", folder_->path());
  expect_as_file(stable(read_file(out("grades.json"))), "grades.json", folder_->path());
  // Of the 16, only absent is not graded, as its folder does not exist, which leaves 15. Clients
  // that crash, hang or never connect still count as graded.
  EXPECT_NE(parallel_->out.find("Graded 15 of 16 submissions; 1 not submitted; gradebook in "), std::string::npos)
      << parallel_->out;
  EXPECT_NE(parallel_->err.find("grade: absent was not submitted: no folder " + std::string(SUBMISSIONS_DIR) + "/absent\n"),
            std::string::npos)
      << parallel_->err;
}

// Written for the student: every submission has its feedback, which names no folder of the
// machine that graded it and nothing of another submission.
TEST_F(GradeFixtureSet, WritesFeedbackForEachStudentWithoutMachinePaths) {
  for (const std::string& fixture : fixtures) {
    SCOPED_TRACE(fixture);
    for (const std::string_view extension : {".md", ".html"}) {
      const std::string feedback = read_file(out("feedback") / (fixture + std::string(extension)));
      // An empty text would pass all the searches below, since each of them expects to find
      // nothing.
      ASSERT_FALSE(feedback.empty());
      // The first two are the folders this run is known to use; /home/ catches other paths of the
      // machine that may have slipped in.
      for (const std::string& machine_path : {std::string(SUBMISSIONS_DIR), folder_->path().string(), std::string("/home/")}) {
        EXPECT_EQ(feedback.find(machine_path), std::string::npos) << machine_path << " in\n" << feedback;
      }
      for (const std::string& other : fixtures) {
        if (other == fixture) continue;
        // The colon makes it a mention in the form in which grade prints a submission with its
        // result. The bare name would not do: a word such as correct may well stand in anyone's
        // feedback.
        EXPECT_EQ(feedback.find(other + ":"), std::string::npos) << other;
      }
    }
  }
  // A crash is the student's to see, where the points went.
  const std::string crashes = read_file(out("feedback") / "crashes.md");
  EXPECT_NE(crashes.find("| New key and nonce for every message | 0/20 | killed by SIGSEGV after message 1 |"),
            std::string::npos)
      << crashes;
  // A hang's hint names the limit, and the guide by its section's title, not a path of the machine.
  const std::string hangs = read_file(out("feedback") / "hangs-after-hello.md");
  // The 5 s is the --timeout that grade_command passes, so the two must change together.
  EXPECT_NE(hangs.find("when its time limit of 5 s ran out"), std::string::npos) << hangs;
  EXPECT_NE(hangs.find("section 5 (\"How messages travel: one read is one message\") of the guide"), std::string::npos) << hangs;
  // Advice that belongs to another fault would mislead the student, so a hang must not bring up
  // the hint for a reset connection.
  EXPECT_EQ(hangs.find("read every answer before closing"), std::string::npos) << "the fix for a reset, in\n" << hangs;
  const std::string syntax_error = read_file(out("feedback") / "syntax-error.md");
  // The error's place is kept, but relative to the submission's folder, so that the student finds
  // the line without seeing where the class's folders are.
  EXPECT_NE(syntax_error.find("File \"./client.py\", line 3"), std::string::npos) << syntax_error;
  EXPECT_NE(syntax_error.find("**What cost the points:** never connected; exited with status 1: SyntaxError: expected ':'"),
            std::string::npos);
  const std::string oaep = read_file(out("feedback") / "oaep-sha1.md");
  EXPECT_NE(oaep.find("| Symmetric key encrypted with the server's public key | 0/20 | message 1: could not decrypt the AES "
                      "key (it must be encrypted with RSA-OAEP and SHA-256): decryption error |"),
            std::string::npos)
      << oaep;
  EXPECT_EQ(read_file(out("report.html")).find(SUBMISSIONS_DIR), std::string::npos) << "the report shows a machine path";
}

// One line of the run object, in the order written.
struct RunLine {
  // what names the entry in a failure's trace. line is matched exactly, indentation and line feeds
  // included, so a member at another depth or with a longer value does not pass for it.
  std::string_view what;
  std::string line;
};

TEST_F(GradeFixtureSet, RecordsTheRunInTheGradebookAndTheReport) {
  const std::string run = run_object(read_file(out("grades.json")));
  // grade_command put the value on grade's command line, and the run object records that command
  // line. The variable's name must stay readable while an ellipsis takes the place of its value.
  EXPECT_EQ(run.find(secret_value), std::string::npos) << "--env's value kept in\n" << run;
  EXPECT_NE(run.find("\"--env\",\n      \"GRADE_TEST_SECRET=…\""), std::string::npos) << run;
  // The entries stand in the order of the file, because the loop below looks for each one after
  // the end of the one before. An entry moved here, or a member moved in the file, makes the test
  // fail.
  std::vector<RunLine> lines = {
      {"started", "    \"started\": \"TIME\",\n"},
      {"finished", "    \"finished\": \"TIME\",\n"},
      {"not interrupted", "    \"interrupted_by\": null,\n"},
      {"version", "    \"grade_version\": \"" PROJECT_VERSION "\",\n"},
      {"the command as given", "    \"command_line\": [\n      \"" GRADE_BINARY "\",\n"},
      {"the server", "    \"server\": \"" SERVER_BINARY "\",\n"},
      {"no guide's address", "    \"guide\": \"\",\n"},
      {"time limit", "    \"timeout_seconds\": 5,\n"},
      {"processes", "    \"processes\": 256,\n"},
      {"disk", "    \"disk_mib\": 256,\n"},
      {"sandbox", "    \"sandbox\": true,\n"},
      {"read-only folders", "    \"bind_ro\": [\n      \"" + reachable_client().parent_path().string() + "\"\n    ],\n"},
      // After the sanitizers' own variable, in their builds.
      {"variables", "      \"GRADE_TEST_CLIENT\",\n      \"GRADE_TEST_SECRET\"\n    ],\n"},
      {"jobs", "    \"jobs\": 2,\n"},
      {"sequential", "    \"sequential\": false,\n"},
      {"score rule", "    \"score_rule\": \"best\",\n"},
      {"update", "    \"update\": false,\n"},
      {"missing folders", "    \"missing_as_zero\": false\n"},
  };
  // Only the times are replaced. stable would not do here, as it puts a placeholder in the place
  // of the whole run object that this test is about.
  const std::string found = with_times_replaced(run, "TIME");
  std::size_t from = 0;
  for (const RunLine& line : lines) {
    SCOPED_TRACE(line.what);
    // Searching from the end of the last match checks the order but allows other lines in between,
    // such as a variable that a sanitizer's build adds.
    const std::size_t at = found.find(line.line, from);
    // Ends the test on a miss, since without a match there is no offset from which to look for the
    // next line.
    ASSERT_NE(at, std::string::npos) << line.line << " after offset " << from << " in\n" << found;
    from = at + line.line.size();
  }

  // The report shows the run plainly: the class's folders relative to the class, the fixtures'
  // folder, and what lies outside it (grade, the server) by its own path, never by a climb of ../.
  const std::string page = read_file(out("report.html"));
  // Cuts out the run's table, because the same names may stand elsewhere on the page. If the table
  // is missing, start is npos and substr throws, so the test fails instead of searching an empty
  // text.
  const std::size_t start = page.find("<table id=\"run\">");
  const std::string table = page.substr(start, page.find("</table>", start) - start);
  // The braced list needs one element type, so plain literals are wrapped in std::string. The list
  // lives as long as the loop, which keeps the views into its strings valid.
  for (const std::string_view shown :
       {"<tr><th>Command</th><td><code>" + fs::path(GRADE_BINARY).lexically_normal().string() + " ",
        " --bind-ro " + reachable_client().parent_path().lexically_normal().string() + " ",
        std::string(" correct crashes hangs-after-hello "),
        "<tr><th>Server</th><td><code>" + fs::path(SERVER_BINARY).lexically_normal().string() + "</code>",
        std::string("<tr><th>Limits</th><td>5 s, ")}) {
    EXPECT_NE(table.find(shown), std::string::npos) << shown << " in\n" << table;
  }
  EXPECT_EQ(table.find("../"), std::string::npos) << "a climb out of the class's folder in\n" << table;
  EXPECT_EQ(table.find(SUBMISSIONS_DIR), std::string::npos) << "the class's own folder in\n" << table;
  EXPECT_EQ(page.find(secret_value), std::string::npos) << "--env's value shown on the page";
}

TEST_F(GradeFixtureSet, PrintsOnePlainLineWithItsReasonPerSubmissionWhenNotOnATerminal) {
  // run sends grade's output to a file, so grade is not on a terminal here. Each line is looked
  // for with its line feed, so nothing may follow the reason, while a score of 100 stands without
  // one.
  for (const std::string_view line :
       {"correct: 100/100\n", "connects-twice: 100/100 (exit status 1)\n",
        "never-connects: 0/100: never connected; exited with status 3\n",
        "hangs-after-hello: 20/100: timed out after the hello answer\n", "crashes: 80/100: killed by SIGSEGV after message 1\n",
        "syntax-error: 0/100: never connected; exited with status 1: SyntaxError: expected ':'\n",
        "reuse-nonce: 80/100: message 2: REUSED a nonce from an earlier message\n",
        "oaep-sha1: 40/100: message 1: could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): "
        "decryption error\n"}) {
    EXPECT_NE(parallel_->out.find(line), std::string::npos) << line << " in\n" << parallel_->out;
  }
  // The odd name holds a raw escape character, so this fails both when grade colours its lines and
  // when it prints that name unchanged.
  EXPECT_EQ(parallel_->out.find('\x1b'), std::string::npos) << "terminal controls or a raw name in\n" << parallel_->out;
}

TEST_F(GradeFixtureSet, SequentialModeGivesTheSameGradebook) {
  const fs::path sequential = folder_->path() / "sequential";
  // grade_command writes the manifest again with the same contents, so both runs grade the same
  // submissions under the same names.
  const Ran ran = run(grade_command(folder_->path(), "--sequential --out " + quoted(sequential.string())), folder_->path());
  ASSERT_EQ(ran.status, 0) << ran.err;
  // Compared with the parallel run, not with the expected files: whichever client finished first
  // there, the rows must come in the same order and say the same.
  EXPECT_EQ(stable(read_file(sequential / "grades.csv")), stable(read_file(out("grades.csv"))));
  EXPECT_EQ(stable(read_file(sequential / "grades.json")), stable(read_file(out("grades.json"))));
}

// The lines of a CSV, and the objects of a grades.json's submissions, each with the submission's
// name first.
std::vector<std::pair<std::string, std::string>> rows_of(const std::string& text, bool json) {
  std::vector<std::pair<std::string, std::string>> rows;
  // For JSON a row is an object at an indentation of four. For CSV the line end before a row opens
  // it, so the header, which has none before it, is left out.
  const std::string_view opening = json ? "\n    {\n" : "\r\n";
  const std::string_view closing = json ? "\n    }" : "\r\n";
  // Goes on from at + 1, not from the row's end: in a CSV the CR LF that closes one row also opens
  // the next, and a search from behind it would skip every second row.
  for (std::size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, at + 1)) {
    const std::size_t start = at + opening.size();
    const std::size_t end = text.find(closing, start);
    // The CR LF after a CSV's last row opens nothing, so the search for a closing one fails and
    // the loop ends here.
    if (end == std::string::npos) break;
    const std::string row = text.substr(start, end - start);
    // 8 is the length of the quoted member name with its colon and space. A JSON name runs to the
    // end of its line and so keeps its quotes and any comma after it.
    const std::size_t name = json ? row.find("\"name\": ") + 8 : 0;
    // The odd name is cut at the comma within it, in a CSV, which does no harm: the names are only
    // compared with names cut in the same way.
    rows.emplace_back(row.substr(name, row.find(json ? "\n" : ",", name) - name), row);
  }
  return rows;
}

// --update on one submission: its rows are graded again, and every other row of the three files is
// kept byte for byte, even a time stamp no run of this test could have written.
TEST_F(GradeFixtureSet, UpdateReplacesOnlyTheRowsOfTheSubmissionsGiven) {
  const fs::path updated = folder_->path() / "updated";
  fs::create_directory(updated);
  const std::string earlier = "2000-01-01T00:00:00Z";
  for (const std::string_view name : {"grades.csv", "grades.json"}) {
    // Gives the first run's files an old time throughout. A row graded again then shows by its new
    // stamp, and the start and end of the recorded run become the times that the checks of
    // earlier_runs and of the report look for.
    std::ofstream(updated / name, std::ios::binary) << with_times_replaced(read_file(out(name)), earlier);
  }
  // Read before grade runs, because the update writes over these very files.
  const std::string kept_csv = read_file(updated / "grades.csv");
  const std::string kept_json = read_file(updated / "grades.json");
  const std::string updated_one = "tamper-tag";
  // Put together here and not by grade_command, which would name all the submissions, so that
  // nothing would be left to keep.
  const Ran ran = run(std::string(GRADE_BINARY) + " " + CLIENT_MEMORY_OPTION + " --update --timeout 5 " + client_in_sandbox() +
                          " --out " + quoted(updated.string()) + " " + quoted(std::string(SUBMISSIONS_DIR) + "/" + updated_one),
                      folder_->path());
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("Graded 1 of 1 submissions; gradebook in "), std::string::npos) << ran.out;
  // The count includes the rows this run did not touch, among them the two that came from the
  // manifest, although no manifest is given now.
  EXPECT_NE(ran.out.find(", " + std::to_string(fixtures.size() + 2) + " rows in all\n"), std::string::npos) << ran.out;
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "grades.json" : "grades.csv");
    const auto before = rows_of(json ? kept_json : kept_csv, json);
    const auto after = rows_of(read_file(updated / (json ? "grades.json" : "grades.csv")), json);
    // The loop indexes both lists with the same i, so their sizes must agree first. The check
    // after it stops two empty lists, from files that could not be split into rows, from passing.
    ASSERT_EQ(after.size(), before.size());
    ASSERT_EQ(before.size(), fixtures.size() + 2);
    for (std::size_t i = 0; i < before.size(); ++i) {
      SCOPED_TRACE(before[i].first);
      ASSERT_EQ(after[i].first, before[i].first) << "the rows' order changed";
      // Uses find and not equality, because a name taken from the JSON still has its quotes and
      // comma around it.
      if (before[i].first.find(updated_one) == std::string::npos) {
        EXPECT_EQ(after[i].second, before[i].second);
      } else {
        // Without the old stamp the row must be new. stable then turns the old and the new time
        // both into TIME, so that what is left has to show the same result.
        EXPECT_EQ(after[i].second.find(earlier), std::string::npos) << "not graded again:\n" << after[i].second;
        EXPECT_EQ(stable(after[i].second), stable(before[i].second));
      }
    }
  }
  const std::string json = read_file(updated / "grades.json");
  EXPECT_NE(run_object(json).find("    \"update\": true,\n"), std::string::npos) << run_object(json);
  // The run whose rows were kept stays on record, and the report's head shows both runs.
  EXPECT_NE(run_object(json).find("    \"earlier_runs\": [\n      {\n        \"started\": \"" + earlier + "\",\n"),
            std::string::npos)
      << run_object(json);
  const std::string page = read_file(updated / "report.html");
  // The heading is in the plural because the report now covers two runs, the one whose rows were
  // kept and the update. The assertion prints only the first 3000 characters of the page.
  const std::size_t head = page.find("<tr><th>Commands</th><td><code>" + fs::path(GRADE_BINARY).lexically_normal().string() + " ");
  ASSERT_NE(head, std::string::npos) << page.substr(0, 3000);
  const std::string commands = page.substr(head, page.find("</td>", head) - head);
  // Both ends of the earlier run show the same time, as its start and its finish were both
  // overwritten above.
  EXPECT_NE(commands.find(" (" + earlier + " to " + earlier + ")<br><code>"), std::string::npos) << commands;
  EXPECT_NE(commands.find(" --update "), std::string::npos) << commands;
  std::size_t rows = 0;
  // The loop's ++at moves one past the start of a match, so the same row is not found twice.
  for (std::size_t at = 0; (at = page.find("<tr class=\"submission\">", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, fixtures.size() + 2);
}

// The gradebook of a run without the sandbox, with the note that says so taken out.
std::string without_unsandboxed_notes(std::string csv) {
  // The note stands either before another note or alone in its cell. Before another, it goes with
  // its separator; alone, both commas must stay so that the columns keep their places: ",run
  // without a sandbox,feedback" becomes ",,feedback".
  for (const std::string_view note : {"run without a sandbox; ", ",run without a sandbox,"}) {
    const std::string_view replacement = note.front() == ',' ? ",," : "";
    for (std::size_t at; (at = csv.find(note)) != std::string::npos;) csv.replace(at, note.size(), replacement);
  }
  return csv;
}

// In a user namespace that may hold no more user namespaces, grade will not run students' code
// unless told to run it unconfined; then it grades one submission after another against one
// server, in a network namespace of the test's own, and every row says it ran unconfined.
TEST_F(GradeFixtureSet, RefusesWithoutUserNamespacesUnlessToldToRunUnconfined) {
  const fs::path refused = folder_->path() / "refused";
  const fs::path unconfined = folder_->path() / "unconfined";
  // Runs grade as root of a new user namespace with a network of its own, so that port 2222 cannot
  // clash with a server on the host. It captures folder_ through the class, and both runs below go
  // through it.
  const auto in_namespace_without_more = [&](const std::string& options) {
    // The limit is written from inside the new namespace and so holds for that namespace, not for
    // the host. A new network namespace starts with its loopback down, which has to come up before
    // clients can reach the server. exec leaves grade's status as that of the command.
    const std::string inside = "echo 0 >/proc/sys/user/max_user_namespaces && ip link set lo up && exec " +
                               grade_command(folder_->path(), options);
    return run("unshare --map-root-user --net sh -c " + quoted(inside), folder_->path());
  };
  const Ran refusal = in_namespace_without_more("--out " + quoted(refused.string()));
  // Status 1 stands for clients that cannot be run on this machine; a wrong command line gives 2.
  EXPECT_EQ(refusal.status, 1);
  EXPECT_NE(refusal.err.find("grade: cannot run students' clients in a sandbox here: the kernel refuses new user "
                             "namespaces ("),
            std::string::npos)
      << refusal.err;
  EXPECT_NE(refusal.err.find("pass --no-sandbox.\n"), std::string::npos) << refusal.err;
  EXPECT_FALSE(fs::exists(refused)) << "a gradebook was written without running anything";

  const Ran ran = in_namespace_without_more("--no-sandbox --out " + quoted(unconfined.string()));
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.err.find("): grading one submission at a time against one server on 127.0.0.1:2222\n"), std::string::npos);
  const std::string csv = stable(read_file(unconfined / "grades.csv"));
  EXPECT_NE(csv.find("correct,100,20,20,20,20,20,1,2,no,,,,run without a sandbox,feedback/correct.md,TIME\r\n"),
            std::string::npos)
      << csv;
  // With the notes taken out, the two gradebooks must be equal: neither the sandbox nor the shared
  // server may change a score, a reason or the order of the rows.
  EXPECT_EQ(without_unsandboxed_notes(csv), stable(read_file(out("grades.csv"))));
}

TEST_F(GradeFixtureSet, ReportShowsEveryRowInABrowserWithoutScriptErrors) {
  const fs::path profile = folder_->path() / "browser-profile";
  const fs::path dom = folder_->path() / "dom.html";
  // A profile of its own keeps settings and extensions of the user who runs the tests out of the
  // result, and goes away with the scratch folder.
  fs::create_directory(profile);
  // Logging to stderr matters to the test: errors of the page's script are written there, where
  // the search for Uncaught finds them. The other switches keep the browser from work of its own
  // that has nothing to do with the page.
  std::string command = "chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
                        "--disable-component-update --disable-sync --enable-logging=stderr --v=0 --user-data-dir=" +
                        quoted(profile.string());
  // Chromium does not start as root with its sandbox on. This option is the browser's and has
  // nothing to do with grade's option of the same name.
  if (geteuid() == 0) command += " --no-sandbox";
  // --dump-dom prints the document as it is after loading, so the checks see what the browser
  // parsed and what the script did, not the source of the file.
  command += " --dump-dom " + quoted("file://" + out("report.html").string());
  const Ran browser = run(command, folder_->path());
  ASSERT_EQ(browser.status, 0) << browser.err;
  const std::string& page = browser.out;
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = page.find("<tr class=\"submission\">", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, fixtures.size() + 2);
  EXPECT_NE(page.find("<body data-script=\"ran\">"), std::string::npos) << "the page's script did not finish";
  EXPECT_EQ(browser.err.find("Uncaught"), std::string::npos) << browser.err;
  // What the students wrote is shown, never run or parsed as markup.
  EXPECT_EQ(page.find("data-hacked=\"yes\""), std::string::npos);
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  EXPECT_EQ(page.find("<b>bold"), std::string::npos);
  // The browser writes text out anew, with <, > and & as entities and quotes left plain. The name
  // must come out in this form, with the escape and the bell as pictures; had it been parsed as
  // markup, an element would stand here.
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;\u241b[31m\u2407 \"quoted\", &amp; more"), std::string::npos);
}

// One row of the table: arguments are put behind grade's path as shell words, status is the exit
// status expected, and says must occur somewhere in standard error.
struct Refusal {
  std::string_view what;
  std::string arguments;
  int status;
  std::string says;
};

// Writes a shell script at path, executable unless told otherwise.
void write_script(const fs::path& path, const std::string& body, bool executable = true) {
  // The temporary stream closes at the end of the statement. A script still open for writing could
  // not be executed, so this has to come before any run.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

TEST(GradeCommandLine, RefusesWhatItCannotRunWithClearErrors) {
  TempFolder folder;
  fs::create_directory(folder.path() / "empty");
  fs::create_directory(folder.path() / "unzipped");
  write_script(folder.path() / "unzipped" / "run", "exit 0\n", false);
  std::ofstream(folder.path() / "notes.txt") << "not a submission\n";
  // A stray file whose name would set the terminal's title and clear its screen.
  const std::string stray = (folder.path() / "stray\x1b]0;owned\x07\x1b[2J\xc2\x9b").string();
  std::ofstream(stray) << "not a submission\n";
  std::ofstream(folder.path() / "bad.tsv") << "# a comment\nname only\n";
  const std::string empty = quoted((folder.path() / "empty").string());
  const std::string unzipped = quoted((folder.path() / "unzipped").string());
  const std::string notes = (folder.path() / "notes.txt").string();
  const std::string grades = (folder.path() / "grades").string();
  // Options come before the submissions.
  const std::string out = "--out " + quoted(grades) + " ";
  // Each text is searched for within standard error, so an entry may give only the beginning of a
  // message; one that ends in a line feed fixes the end of the line too. The bad options come with
  // x, which is no folder, and the option is what grade must complain about.
  std::vector<Refusal> refusals = {
      // the command line
      {"unknown option", "--frobnicate x", 2, "grade: unknown option --frobnicate\nRun grade --help"},
      {"no submission", "--timeout 3", 2, "grade: no submission given"},
      {"bad number", "--jobs 0 x", 2, "grade: --jobs takes a whole number of at least 1, not \"0\""},
      {"bad score rule", "--score worst x", 2, "grade: --score takes best or last, not \"worst\""},
      {"arguments that are not folders", out + "'*' /nonexistent/folder " + quoted(notes) + " " + empty, 2,
       "grade: not folders, so nothing was graded: * (does not exist: a pattern that matched nothing stays as typed), "
       "/nonexistent/folder (does not exist), " + notes + " (not a folder)\n"},
      {"a stray file's name, its controls shown", out + quoted(stray) + " " + empty, 2,
       "grade: not folders, so nothing was graded: " + folder.path().string() +
           "/stray\u241b]0;owned\u2407\u241b[2J<U+009B> (not a folder)\n"},
      {"gradebook inside a submission", "--out " + quoted((folder.path() / "empty" / "grades").string()) + " " + empty, 2,
       "grade: --out " + (folder.path() / "empty" / "grades").string() +
           " is inside the folder of the submission empty: write the gradebook elsewhere\n"},
      {"variable not set", "--env GRADE_NO_SUCH_VARIABLE " + empty, 2,
       "grade: --env GRADE_NO_SUCH_VARIABLE: grade's environment has no GRADE_NO_SUCH_VARIABLE\n"},
      {"update without a gradebook", "--update " + out + empty, 2,
       "grade: --update: " + grades + " holds no gradebook to update (no grades.json)\n"},
      // the manifest, by the path tried
      {"missing manifest", "--manifest /nonexistent/manifest", 2,
       "grade: cannot read the manifest /nonexistent/manifest: No such file or directory\n"},
      {"missing manifest, relative", "--manifest no-such.tsv", 2,
       "grade: cannot read the manifest no-such.tsv (" + (fs::current_path() / "no-such.tsv").string() +
           "): No such file or directory\n"},
      {"malformed manifest line", "--manifest " + quoted((folder.path() / "bad.tsv").string()), 2,
       "grade: the manifest " + (folder.path() / "bad.tsv").string() + ", line 2: expected name<TAB>folder<TAB>command\n"},
      // what cannot be run
      {"server not there", "--server /nonexistent/server " + empty, 1, "grade: --server /nonexistent/server: not an executable file"},
      {"no way to start", out + empty, 1, "grade: empty could not be run: no way to start it: the folder holds no executable file named run, and no --command was given"},
      {"run without its execute bit", out + unzipped, 1,
       "grade: unzipped could not be run: the folder holds a file named run without its execute bit: chmod +x run, or give "
       "--command\n"},
      {"run without its execute bit, --command given", "--command 'exit 0' " + out + unzipped, 0,
       "grade: unzipped: its file run has no execute bit, so --command started it\n"},
  };
  // Added only for root, since the case depends on clients running as another user than the one
  // who owns the folder.
  if (geteuid() == 0) {
    // The folder is the test's own, readable by root alone, and clients run as user 65534.
    refusals.push_back({"folder the clients cannot read", "--bind-ro " + quoted(folder.path().string()) + " " + empty, 1,
                        "grade: cannot run students' clients in a sandbox here: --bind-ro " + folder.path().string() +
                            ": user 65534, whom clients run as, cannot read it (Permission denied)"});
  }
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    const Ran ran = run(std::string(GRADE_BINARY) + " " + refusal.arguments, folder.path());
    EXPECT_EQ(ran.status, refusal.status);
    EXPECT_NE(ran.err.find(refusal.says), std::string::npos) << ran.err;
    // Status 2 means that grade stopped before doing anything, so not even an empty folder may be
    // left. With 0 or 1 submissions were tried, and a gradebook may be there.
    if (refusal.status == 2) {
      EXPECT_FALSE(fs::exists(grades)) << "a wrong command line made the gradebook's folder";
    }
    // Takes away what this case may have written, or the next case with status 2 would find the
    // folder and fail for no fault of its own.
    fs::remove_all(grades);
  }
}

TEST(GradeCommandLine, ServerThatCannotStartIsNamed) {
  TempFolder folder;
  const fs::path broken = folder.path() / "server";
  write_script(broken, "echo 'Error: no key today' >&2\nexit 1\n");
  const Ran ran = run(std::string(GRADE_BINARY) + " --server " + quoted(broken.string()) + " --out " +
                          quoted((folder.path() / "grades").string()) + " " + SUBMISSIONS_DIR + "/correct",
                      folder.path());
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("correct could not be run: the server did not start: Error: no key today"), std::string::npos)
      << ran.err;
}

TEST(GradeCommandLine, LimitsTheClientsMemory) {
  TempFolder folder;
  const fs::path submission = folder.path() / "limited";
  fs::create_directory(submission);
  // The client does nothing but print its own limit, which grade keeps as the submission's
  // standard output.
  write_script(submission / "run", "ulimit -v\n");
  const fs::path out = folder.path() / "grades";
  const Ran ran = run(std::string(GRADE_BINARY) + " --memory 64 --out " + quoted(out.string()) + " " +
                          quoted(submission.string()),
                      folder.path());
  // A client that never connects is still graded, so grade itself ends with 0.
  EXPECT_EQ(ran.status, 0) << ran.err;
  // ulimit -v counts in units of 1024 bytes, so 64 MiB shows as 64 × 1024 = 65536. The backslash
  // and n are the JSON escape of the line feed after the number.
  EXPECT_NE(read_file(out / "grades.json").find("\"stdout\": \"65536\\n\""), std::string::npos);
}

using Stream = sys::ChildProcess::Stream;

// A submission whose client leaves a child that sleeps, unmistakable among the host's processes,
// until it is ended; and its command line.
std::vector<std::string> make_sleeper(const fs::path& folder, int salt) {
  // The length of the sleep doubles as a mark to find the process by. With pid 1234 and salt 2,
  // (9872 + 2) % 100000 gives sleep 909874. Tests that run at the same time thus seldom share a
  // command line, and at more than ten days none ends by itself.
  const std::vector<std::string> sleeper = {"sleep", std::to_string(900000 + (getpid() * 8 + salt) % 100000)};
  fs::create_directory(folder);
  // The shell starts sleep in the background and waits for it, so the sleeper is a child of the
  // client. Ending the client alone would leave it running, which is what the tests look for.
  write_script(folder / "run", sleeper[0] + " " + sleeper[1] + " &\nwait\n");
  return sleeper;
}

// A submission that is graded at once: it never connects, scores 0 and leaves the exit status 3,
// which the expected rows name.
void make_quick(const fs::path& folder) {
  fs::create_directory(folder);
  write_script(folder / "run", "exit 3\n");
}

// Ctrl-C or SIGTERM while one submission is done, one runs and one waits: the client that runs is
// ended with its children, and the gradebook holds the one done and two rows not graded.
TEST(GradeCommandLine, AnInterruptedGradeEndsItsClientsAndWritesWhatItFinished) {
  struct Case {
    int signal;
    std::string_view name;
  };
  for (const Case& test : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(test.name);
    TempFolder folder;
    make_quick(folder.path() / "done");
    // The signal's number is the salt, so the sleeper of the second case cannot be mistaken for
    // one left over from the first.
    const std::vector<std::string> sleeper = make_sleeper(folder.path() / "sleeping", test.signal);
    make_quick(folder.path() / "waiting");
    const fs::path out = folder.path() / "grades";
    // With one job the submissions are taken one by one in the order given, so done is finished
    // when sleeping starts and waiting has not begun. The limit of 600 s is far beyond the wait
    // below, so no time limit ends the client before the signal does.
    const auto grade = start_child({GRADE_BINARY, "--jobs", "1", "--timeout", "600", "--out", out.string(),
                                      (folder.path() / "done").string(), (folder.path() / "sleeping").string(),
                                      (folder.path() / "waiting").string()});
    // The result is only kept for now. The signal and the wait come first, so that grade is told
    // to end even when the client never started.
    const bool started = poll_until(std::chrono::seconds(120), [&] { return !processes_running(sleeper).empty(); });
    kill(grade->pid(), test.signal);
    const auto status = grade->wait_for_exit(std::chrono::seconds(60));
    ASSERT_TRUE(started) << "the client never started";
    ASSERT_TRUE(status) << "grade did not end after " << test.name;
    // The shell's convention for a process ended by a signal: 130 after SIGINT, 143 after SIGTERM.
    EXPECT_EQ(*status, 128 + test.signal);
    EXPECT_TRUE(poll_until(std::chrono::seconds(60), [&] { return processes_running(sleeper).empty(); }))
        << "the client's child still runs";

    const std::string csv = with_times_replaced(read_file(out / "grades.csv"), "TIME");
    // Leaves out the header and compares all the rows at once, so an extra row fails too. The two
    // submissions not graded have empty scores, not zeros, and no time in the last column.
    EXPECT_EQ(csv.substr(csv.find("\r\n") + 2),
              "done,0,0,0,0,0,0,0,0,no,never connected; exited with status 3,,,never connected; exit status 3,"
              "feedback/done.md,TIME\r\n"
              "sleeping,,,,,,,0,0,no,,,,not graded (interrupted),feedback/sleeping.md,\r\n"
              "waiting,,,,,,,0,0,no,,,,not graded (interrupted),feedback/waiting.md,\r\n");
    // The student graded while grade was stopped is told so, not that the client never connected.
    EXPECT_EQ(read_file(out / "feedback" / "sleeping.md"),
              "# sleeping: not graded (interrupted)\n\nGrading was interrupted before it had graded your submission, so "
              "this is no grade of it: your instructor can grade it again.\n");
    const std::string json = read_file(out / "grades.json");
    EXPECT_NE(json.find("    \"interrupted_by\": \"" + std::string(test.name) + "\",\n"), std::string::npos) << json;
    // null in the JSON answers to the empty time in the CSV: no moment of grading is made up for a
    // submission that was not graded.
    EXPECT_NE(json.find("      \"not_graded\": \"not graded (interrupted)\",\n      \"graded_at\": null,\n"),
              std::string::npos)
        << json;
    EXPECT_NE(grade->text(Stream::out).find("Graded 1 of 3 submissions; 2 not graded (interrupted); gradebook in "),
              std::string::npos)
        << grade->text(Stream::out);
    EXPECT_NE(grade->text(Stream::err).find("grade: interrupted by " + std::string(test.name) +
                               ": the gradebook holds every submission finished, the others as not graded (interrupted)\n"),
              std::string::npos)
        << grade->text(Stream::err);
  }
}

// The guide's check of a client, in the student's own folder, works every run, and what the student
// hands in holds no gradebook; an --out given inside the folder is refused from the first run on.
TEST(GradeCommandLine, AStudentsCheckInItsOwnFolderWorksEveryTime) {
  TempFolder folder;
  make_quick(folder.path() / "alice");
  const fs::path cache = folder.path() / "cache";
  // Runs grade from within alice's folder, as a student would. XDG_CACHE_HOME points into the
  // scratch folder, so that the gradebook does not end up in the cache of whoever runs the tests.
  const auto in_alice = [&](const std::string& arguments) {
    return "sh -c " + quoted("cd " + quoted((folder.path() / "alice").string()) + " && XDG_CACHE_HOME=" +
                             quoted(cache.string()) + " exec " + GRADE_BINARY + " " + arguments);
  };
  // The second round finds the first one's gradebook already in the cache and must go through in
  // the same way.
  for (int time = 1; time <= 2; ++time) {
    SCOPED_TRACE(time);
    const Ran ran = run(in_alice("."), folder.path());
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The folder in the cache is called alice although the argument is only a dot, so the name
    // comes from the folder the dot stands for.
    EXPECT_NE(ran.err.find("grade: the gradebook would be inside the folder graded, which is handed in: it goes to " +
                           (cache / "hecheck" / "grades" / "alice").string() + " instead\n"),
              std::string::npos)
        << ran.err;
    EXPECT_FALSE(fs::exists(folder.path() / "alice" / "grades")) << "the gradebook is in what the student hands in";
    EXPECT_TRUE(fs::exists(cache / "hecheck" / "grades" / "alice" / "feedback" / "alice.md"));
  }
  // The default place is moved elsewhere with a message, but a place the user chose is refused,
  // with the status of a wrong command line.
  const Ran given = run(in_alice("--out grades ."), folder.path());
  EXPECT_EQ(given.status, 2);
  EXPECT_NE(given.err.find("grade: --out grades is inside the folder of the submission alice: write the gradebook elsewhere\n"),
            std::string::npos)
      << given.err;
  EXPECT_FALSE(fs::exists(folder.path() / "alice" / "grades"));
}

// A second grade into an --out in use is refused, whatever the folder is called; the lock is the
// kernel's, so a grade killed outright holds nobody up.
TEST(GradeCommandLine, OneGradeAtATimeIntoAnOutFolder) {
  TempFolder folder;
  const std::vector<std::string> sleeper = make_sleeper(folder.path() / "sleeping", 0);
  make_quick(folder.path() / "quick");
  const fs::path out = folder.path() / "grades";
  const auto first = start_child({GRADE_BINARY, "--timeout", "600", "--out", out.string(),
                                    (folder.path() / "sleeping").string()});
  // Once its client runs, the first grade is well under way with its folder. Starting the second
  // one earlier could let it get there first.
  ASSERT_TRUE(poll_until(std::chrono::seconds(120), [&] { return !processes_running(sleeper).empty(); }))
      << "the first grade's client never started: " << first->text(Stream::err);

  // The first grade was given the full path, this one a relative path from another working
  // directory. The lock must go by the folder itself, while the message repeats the path as it was
  // typed.
  const Ran second = run("sh -c " + quoted("cd " + quoted(folder.path().string()) + " && exec " + GRADE_BINARY +
                                           " --out ./grades quick"),
                         folder.path());
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("grade: the folder ./grades is in use by another grade (pid " + std::to_string(first->pid()) + ")\n"),
            std::string::npos)
      << second.err;
  EXPECT_FALSE(fs::exists(out / "grades.csv")) << "the second grade wrote a gradebook";

  // SIGKILL cannot be caught, so no code of grade's runs on the way out. That its client ends and
  // the folder becomes free must not depend on any tidying up by grade.
  kill(first->pid(), SIGKILL);
  ASSERT_TRUE(first->wait_for_exit(std::chrono::seconds(60)));
  EXPECT_TRUE(poll_until(std::chrono::seconds(60), [&] { return processes_running(sleeper).empty(); }))
      << "the killed grade's client still runs";
  // The lock file itself stays behind, and the third run shows that its mere presence holds nobody
  // up.
  EXPECT_TRUE(fs::exists(out / ".grade.lock"));
  const Ran third = run(std::string(GRADE_BINARY) + " --out " + quoted(out.string()) + " " +
                            quoted((folder.path() / "quick").string()),
                        folder.path());
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_TRUE(fs::exists(out / "grades.csv"));
}

// A manifest's folder that is not there is not submitted: an empty score, unless asked for 0.
TEST(GradeCommandLine, AMissingFolderScoresNothingUnlessAskedForZero) {
  TempFolder folder;
  std::ofstream(folder.path() / "class.tsv") << "absent\tnot-there\t\n";
  // Without the option the score cells stay empty, so the row does not read as a zero. With it
  // they are zeros, and the reason also fills the column that says what cost the points.
  for (const auto& [options, row] :
       {std::pair<std::string_view, std::string_view>{"", "absent,,,,,,,0,0,no,,,,not submitted,feedback/absent.md,TIME\r\n"},
        {"--missing-as-zero", "absent,0,0,0,0,0,0,0,0,no,not submitted,,,not submitted,feedback/absent.md,TIME\r\n"}}) {
    SCOPED_TRACE(options);
    // The same folder serves both rounds, so the second writes over the first one's gradebook
    // without --update.
    const fs::path out = folder.path() / "grades";
    const Ran ran = run(std::string(GRADE_BINARY) + " " + std::string(options) + " --manifest " +
                            quoted((folder.path() / "class.tsv").string()) + " --out " + quoted(out.string()),
                        folder.path());
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The manifest gives a relative folder, and the path expected here shows that it is taken from
    // the manifest's own folder, not from the working directory.
    EXPECT_NE(ran.err.find("grade: absent was not submitted: no folder " + (folder.path() / "not-there").string() + "\n"),
              std::string::npos)
        << ran.err;
    const std::string csv = with_times_replaced(read_file(out / "grades.csv"), "TIME");
    EXPECT_EQ(csv.substr(csv.find("\r\n") + 2), row);
  }
}

// What a shell's * gives grade from a class's folder: a link to the instructor's own files is named
// and not graded, and a folder named like an option stops grade rather than becoming one.
TEST(GradeCommandLine, NoLinkIsFollowedAndNoFolderBecomesAnOption) {
  TempFolder folder;
  const fs::path reference = folder.path() / "instructor" / "reference";
  fs::create_directories(reference);
  fs::create_directories(folder.path() / "class" / "alice");
  // A text that has no other reason to turn up, so finding it in a file of the gradebook means
  // that the link was followed.
  constexpr std::string_view answer_key = "answer-key-7f3a";
  std::ofstream(reference / "key.txt") << answer_key << "\n";
  fs::permissions(reference / "key.txt", fs::perms::owner_read | fs::perms::owner_write);
  // Prints the key before it starts the client: if grade ran this folder through the link, the key
  // would be in the output it keeps.
  write_script(reference / "run", "cat key.txt\nexec \"$GRADE_TEST_CLIENT\"\n");
  write_script(folder.path() / "class" / "alice" / "run", "exec \"$GRADE_TEST_CLIENT\"\n");
  // A relative target counts from the folder that holds the link, so ../instructor/reference leads
  // from class to the reference.
  fs::create_directory_symlink("../instructor/reference", folder.path() / "class" / "linked");
  // The * is left for the inner shell to expand inside class. It yields alice and linked in the
  // first run, and --no-sandbox and alice in the second.
  const std::string graded_from_class = "cd " + quoted((folder.path() / "class").string()) + " && exec " + GRADE_BINARY +
                                        " " + CLIENT_MEMORY_OPTION + " " + client_in_sandbox() + " --out ../grades *";

  const Ran linked = run("sh -c " + quoted(graded_from_class), folder.path());
  // One submission could not be run, which makes the status 1, yet the others are graded: alice
  // gets her 100 below, and linked a row of zeros with the reason.
  EXPECT_EQ(linked.status, 1) << linked.err;
  EXPECT_NE(linked.err.find("grade: linked could not be run: linked is a symbolic link (to ../instructor/reference): grade "
                            "follows no link; give the folder itself\n"),
            std::string::npos)
      << linked.err;
  for (const std::string_view file : {"grades.csv", "grades.json", "report.html", "feedback/linked.md"}) {
    EXPECT_EQ(read_file(folder.path() / "grades" / file).find(answer_key), std::string::npos) << "the key is in " << file;
  }
  const std::string csv = read_file(folder.path() / "grades" / "grades.csv");
  EXPECT_NE(csv.find("\r\nalice,100,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\nlinked,0,0,0,0,0,0,0,0,no,not run: linked is a symbolic link"), std::string::npos) << csv;

  fs::remove(folder.path() / "class" / "linked");
  // Without the first run's gradebook, the last check can show that the second run wrote none.
  fs::remove_all(folder.path() / "grades");
  // The shell passes the bare folder name on, and taken as an option it would let students' code
  // run without the sandbox. grade must stop and ask, before it grades anything.
  fs::create_directory(folder.path() / "class" / "--no-sandbox");
  const Ran option = run("sh -c " + quoted(graded_from_class), folder.path());
  EXPECT_EQ(option.status, 2);
  EXPECT_NE(option.err.find("grade: --no-sandbox is an option, and also the name of a file here: name that folder "
                            "./--no-sandbox, or put -- before the submissions\n"),
            std::string::npos)
      << option.err;
  EXPECT_FALSE(fs::exists(folder.path() / "grades"));
}

// A client that connects thousands of times gets a gradebook of bounded size, which still counts
// every connection.
TEST(GradeCommandLine, AFloodOfConnectionsKeepsTheGradebookSmall) {
  TempFolder folder;
  fs::create_directories(folder.path() / "flood");
  // Opens and closes 3000 connections without sending a message. The last line is printed only if
  // none of them failed, as an exception would end the script before it.
  std::ofstream(folder.path() / "flood" / "flood.py")
      << "import socket\n"
         "for _ in range(3000):\n"
         "    s = socket.create_connection(('127.0.0.1', 2222))\n"
         "    s.close()\n"
         "print('connected 3000 times')\n";
  write_script(folder.path() / "flood" / "run", "exec python3 flood.py\n");
  const fs::path out = folder.path() / "grades";
  const Ran ran = run(std::string(GRADE_BINARY) + " " + CLIENT_MEMORY_OPTION + " --timeout 120 --out " + quoted(out.string()) +
                          " " + quoted((folder.path() / "flood").string()),
                      folder.path());
  EXPECT_EQ(ran.status, 0) << ran.err;
  const std::string json = read_file(out / "grades.json");
  // Guards the size checks below, which a client that did nothing would pass as well.
  ASSERT_NE(json.find("connected 3000 times"), std::string::npos) << "the flood did not run:\n" << json.substr(0, 4000);
  EXPECT_NE(json.find("\"connections_left_out\": "), std::string::npos);
  // The CSV still has the full 3000, so connections left out of the record are not left out of the
  // count.
  EXPECT_NE(read_file(out / "grades.csv").find("\r\nflood,0,0,0,0,0,0,3000,0,"), std::string::npos) << read_file(out / "grades.csv");
  // Unbounded, each connection's record takes about 2 KB in grades.json and 0.5 KB in the report.
  EXPECT_LT(json.size(), 200'000u);
  // At those sizes 3000 connections would take about 6 MB in the JSON and 1.5 MB here, so the
  // limits of 200,000 bytes tell a bounded record from an unbounded one with room to spare.
  EXPECT_LT(read_file(out / "report.html").size(), 200'000u);
  const std::string feedback = read_file(out / "feedback" / "flood.md");
  EXPECT_LT(feedback.size(), 100'000u);
  EXPECT_NE(feedback.find(" more connections are counted but not shown: of many, only the first 10, the best and the last are kept."), std::string::npos);
}

// Help that was asked for is no error, so it comes on standard output with status 0. The list is
// kept by hand: an option added to grade is checked only once it is added here.
TEST(GradeCommandLine, HelpNamesEveryOption) {
  TempFolder folder;
  const Ran ran = run(std::string(GRADE_BINARY) + " --help", folder.path());
  EXPECT_EQ(ran.status, 0);
  for (std::string_view option : {"--command", "--manifest", "--server", "--timeout", "--memory", "--processes",
                                  "--disk", "--bind-ro", "--env", "--no-sandbox", "--jobs", "--score", "--out",
                                  "--sequential", "--update", "--missing-as-zero", "--platform", "--platform-root",
                                  "--visibility", "--roster", "--export", "--assignment", "--shard", "--shards",
                                  "--merge", "--guide", "--help"}) {
    EXPECT_NE(ran.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
