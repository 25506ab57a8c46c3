// grade on the fixture submissions: the gradebook in parallel and in sequence, the report in a
// real browser, and the command line's failures.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each wait is bounded: every program runs under timeout(1).
constexpr std::string_view run_limit = "timeout --kill-after=10 600 ";

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// The reference client where the sandbox's unprivileged user can reach it: a checkout may lie in a
// folder of root's alone, as a fresh clone under mktemp -d does.
struct ReachableClient {
  fs::path folder;
  ~ReachableClient() { fs::remove_all(folder); }
};

const fs::path& reachable_client() {
  static const ReachableClient copy = [] {
    std::string pattern = (fs::temp_directory_path() / "grade_test_client_XXXXXX").string();
    const fs::path folder = mkdtemp(pattern.data());
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(CLIENT_BINARY, folder / "client");
    return ReachableClient{folder};
  }();
  static const fs::path client = copy.folder / "client";
  return client;
}

Ran run(const std::string& command, const fs::path& folder) {
  const fs::path out = folder / "stdout.txt";
  const fs::path err = folder / "stderr.txt";
  const std::string line = "GRADE_TEST_CLIENT=" + quoted(reachable_client().string()) + " " + std::string(run_limit) + command +
                           " >" + quoted(out.string()) + " 2>" + quoted(err.string()) + " </dev/null";
  const int status = std::system(line.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "grade_test_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The submissions of the fixture set, and one more under a name that holds HTML and control
// characters, given by a manifest.
const std::vector<std::string> fixtures = {
    "connects-twice", "correct", "crashes", "hangs-after-hello", "long-nonce", "never-connects", "oaep-sha1",
    "pkcs1", "prints-a-lot", "reuse-key", "reuse-nonce", "short-key", "syntax-error", "tamper-tag",
};
const std::string odd_name = "<img src=x onerror=alert(1)>\x1b[31m\a \"quoted\", & more";

// The fixtures' run scripts start the reference client, which the sandbox shows them read-only.
std::string client_in_sandbox() {
  return "--env GRADE_TEST_CLIENT --bind-ro " + quoted(reachable_client().parent_path().string());
}

std::string grade_command(const fs::path& folder, const std::string& options) {
  std::ofstream(folder / "manifest") << odd_name << "\t" << SUBMISSIONS_DIR << "/html-and-controls\t\n";
  std::string command = std::string(GRADE_BINARY) + " " + CLIENT_MEMORY_OPTION + " --jobs 2 --timeout 5 " +
                        client_in_sandbox() + " --manifest " + quoted((folder / "manifest").string()) + " " + options;
  for (const std::string& fixture : fixtures) command += " " + quoted(std::string(SUBMISSIONS_DIR) + "/" + fixture);
  return command;
}

// Replaces the number after each occurrence of prefix, unless it is keep, by replacement.
std::string replace_numbers_after(const std::string& text, std::string_view prefix, std::string_view keep,
                                  std::string_view replacement) {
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

// What differs from run to run: ports, times and where the fixtures are.
std::string stable(std::string text) {
  text = replace_numbers_after(text, "127.0.0.1:", "2222", "PORT");
  text = replace_numbers_after(text, "\"wall_seconds\": ", "", "0");
  for (std::size_t at; (at = text.find(SUBMISSIONS_DIR)) != std::string::npos;) {
    text.replace(at, std::string_view(SUBMISSIONS_DIR).size(), "SUBMISSIONS");
  }
  return text;
}

// Compares with a file of expected/, writing what was found beside it for a reader.
void expect_as_file(const std::string& found, const std::string& expected_name, const fs::path& folder) {
  const std::string expected = read_file(fs::path(EXPECTED_DIR) / expected_name);
  if (found != expected) {
    std::ofstream(folder / expected_name, std::ios::binary) << found;
    ADD_FAILURE() << expected_name << " differs from " << EXPECTED_DIR << "/" << expected_name
                  << "; what grade wrote is in " << (folder / expected_name) << " (kept)";
  }
}

class GradeFixtureSet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    parallel_ = new Ran(run(grade_command(folder_->path(), "--out " + quoted((folder_->path() / "parallel").string())),
                            folder_->path()));
  }
  static void TearDownTestSuite() {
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

TempFolder* GradeFixtureSet::folder_ = nullptr;
Ran* GradeFixtureSet::parallel_ = nullptr;

TEST_F(GradeFixtureSet, WritesTheExpectedGradebook) {
  ASSERT_EQ(parallel_->status, 0) << parallel_->err;
  expect_as_file(read_file(out("grades.csv")), "grades.csv", folder_->path());
  expect_as_file(stable(read_file(out("grades.json"))), "grades.json", folder_->path());
  EXPECT_NE(parallel_->out.find("Graded 15 of 15 submissions"), std::string::npos) << parallel_->out;
}

// Written for the student: every submission has its feedback, which names no folder of the
// machine that graded it and nothing of another submission.
TEST_F(GradeFixtureSet, WritesFeedbackForEachStudentWithoutMachinePaths) {
  for (const std::string& fixture : fixtures) {
    SCOPED_TRACE(fixture);
    for (const std::string_view extension : {".md", ".html"}) {
      const std::string feedback = read_file(out("feedback") / (fixture + std::string(extension)));
      ASSERT_FALSE(feedback.empty());
      for (const std::string& machine_path : {std::string(SUBMISSIONS_DIR), folder_->path().string(), std::string("/home/")}) {
        EXPECT_EQ(feedback.find(machine_path), std::string::npos) << machine_path << " in\n" << feedback;
      }
      for (const std::string& other : fixtures) {
        if (other == fixture) continue;
        EXPECT_EQ(feedback.find(other + ":"), std::string::npos) << other;
      }
    }
  }
  const std::string syntax_error = read_file(out("feedback") / "syntax-error.md");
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

TEST_F(GradeFixtureSet, PrintsOnePlainLineWithItsReasonPerSubmissionWhenNotOnATerminal) {
  for (const std::string_view line :
       {"correct: 100/100\n", "connects-twice: 100/100 (exit status 1)\n",
        "never-connects: 0/100: never connected; exited with status 3\n",
        "hangs-after-hello: 20/100: timed out after the hello answer\n", "crashes: 80/100: sent only one message\n",
        "syntax-error: 0/100: never connected; exited with status 1: SyntaxError: expected ':'\n",
        "reuse-nonce: 80/100: message 2: REUSED a nonce from an earlier message\n",
        "oaep-sha1: 40/100: message 1: could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): "
        "decryption error\n"}) {
    EXPECT_NE(parallel_->out.find(line), std::string::npos) << line << " in\n" << parallel_->out;
  }
  EXPECT_EQ(parallel_->out.find('\x1b'), std::string::npos) << "terminal controls or a raw name in\n" << parallel_->out;
}

TEST_F(GradeFixtureSet, SequentialModeGivesTheSameGradebook) {
  const fs::path sequential = folder_->path() / "sequential";
  const Ran ran = run(grade_command(folder_->path(), "--sequential --out " + quoted(sequential.string())), folder_->path());
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(read_file(sequential / "grades.csv"), read_file(out("grades.csv")));
  EXPECT_EQ(stable(read_file(sequential / "grades.json")), stable(read_file(out("grades.json"))));
}

// The gradebook of a run without the sandbox, with the note that says so taken out.
std::string without_unsandboxed_notes(std::string csv) {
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
  const auto in_namespace_without_more = [&](const std::string& options) {
    const std::string inside = "echo 0 >/proc/sys/user/max_user_namespaces && ip link set lo up && exec " +
                               grade_command(folder_->path(), options);
    return run("unshare --map-root-user --net sh -c " + quoted(inside), folder_->path());
  };
  const Ran refusal = in_namespace_without_more("--out " + quoted(refused.string()));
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
  const std::string csv = read_file(unconfined / "grades.csv");
  EXPECT_NE(csv.find("correct,100,20,20,20,20,20,1,2,no,,,,run without a sandbox,feedback/correct.md\r\n"), std::string::npos) << csv;
  EXPECT_EQ(without_unsandboxed_notes(csv), read_file(out("grades.csv")));
}

TEST_F(GradeFixtureSet, ReportShowsEveryRowInABrowserWithoutScriptErrors) {
  const fs::path profile = folder_->path() / "browser-profile";
  const fs::path dom = folder_->path() / "dom.html";
  fs::create_directory(profile);
  std::string command = "chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
                        "--disable-component-update --disable-sync --enable-logging=stderr --v=0 --user-data-dir=" +
                        quoted(profile.string());
  if (geteuid() == 0) command += " --no-sandbox";
  command += " --dump-dom " + quoted("file://" + out("report.html").string());
  const Ran browser = run(command, folder_->path());
  ASSERT_EQ(browser.status, 0) << browser.err;
  const std::string& page = browser.out;
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = page.find("<tr class=\"submission\">", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, fixtures.size() + 1);
  EXPECT_NE(page.find("<body data-script=\"ran\">"), std::string::npos) << "the page's script did not finish";
  EXPECT_EQ(browser.err.find("Uncaught"), std::string::npos) << browser.err;
  // What the students wrote is shown, never run or parsed as markup.
  EXPECT_EQ(page.find("data-hacked=\"yes\""), std::string::npos);
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  EXPECT_EQ(page.find("<b>bold"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;\u241b[31m\u2407 \"quoted\", &amp; more"), std::string::npos);
}

struct Refusal {
  std::string_view what;
  std::string arguments;
  int status;
  std::string says;
};

TEST(GradeCommandLine, RefusesWhatItCannotRunWithClearErrors) {
  TempFolder folder;
  fs::create_directory(folder.path() / "empty");
  const std::string empty = quoted((folder.path() / "empty").string());
  const std::string out = " --out " + quoted((folder.path() / "grades").string());
  std::vector<Refusal> refusals = {
      {"unknown option", "--frobnicate x", 2, "grade: unknown option --frobnicate\nRun grade --help"},
      {"no submission", "--timeout 3", 2, "grade: no submission given"},
      {"bad number", "--jobs 0 x", 2, "grade: --jobs takes a whole number of at least 1, not \"0\""},
      {"bad score rule", "--score worst x", 2, "grade: --score takes best or last, not \"worst\""},
      {"missing manifest", "--manifest /nonexistent/manifest", 2, "grade: cannot read the manifest /nonexistent/manifest"},
      {"gradebook inside a submission", "--out " + quoted((folder.path() / "empty" / "grades").string()) + " " + empty, 2,
       "grade: --out " + (folder.path() / "empty" / "grades").string() +
           " is inside the folder of the submission empty: write the gradebook elsewhere\n"},
      {"variable not set", "--env GRADE_NO_SUCH_VARIABLE " + empty, 2,
       "grade: --env GRADE_NO_SUCH_VARIABLE: grade's environment has no GRADE_NO_SUCH_VARIABLE\n"},
      {"server not there", "--server /nonexistent/server " + empty, 1, "grade: --server /nonexistent/server: not an executable file"},
      {"missing folder", "/nonexistent/folder" + out, 1, "grade: folder could not be run: the folder /nonexistent/folder does not exist"},
      {"no way to start", empty + out, 1, "grade: empty could not be run: no way to start it: the folder holds no executable file named run, and no --command was given"},
  };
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
  }
}

// Writes an executable shell script at path.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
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
  write_script(submission / "run", "ulimit -v\n");
  const fs::path out = folder.path() / "grades";
  const Ran ran = run(std::string(GRADE_BINARY) + " --memory 64 --out " + quoted(out.string()) + " " +
                          quoted(submission.string()),
                      folder.path());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(read_file(out / "grades.json").find("\"stdout\": \"65536\\n\""), std::string::npos);
}

// The host's processes whose command line is exactly argv.
std::vector<pid_t> processes_running(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const std::string& argument : argv) wanted += argument + '\0';
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(entry.path() / "cmdline") == wanted) found.push_back(std::stoi(name));
  }
  return found;
}

// Polls what until it holds or the deadline passes.
template <class What>
bool eventually(What what, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (what()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    poll(nullptr, 0, 20);
  }
}

TEST(GradeCommandLine, AnInterruptedGradeEndsTheClientsItRuns) {
  TempFolder folder;
  const fs::path submission = folder.path() / "sleeper";
  fs::create_directory(submission);
  const std::vector<std::string> sleeper = {"sleep", std::to_string(900000 + getpid() % 100000)};
  write_script(submission / "run", sleeper[0] + " " + sleeper[1] + " &\nwait\n");
  const pid_t grade = fork();
  ASSERT_GE(grade, 0);
  if (grade == 0) {
    const std::string out = (folder.path() / "grades").string();
    execl(GRADE_BINARY, GRADE_BINARY, "--timeout", "600", "--out", out.c_str(), submission.c_str(), nullptr);
    _exit(127);
  }
  const int exited = static_cast<int>(syscall(SYS_pidfd_open, grade, 0));
  const bool started = eventually([&] { return !processes_running(sleeper).empty(); }, std::chrono::seconds(120));
  kill(grade, SIGINT);
  pollfd ended{exited, POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 60'000), 1) << "grade did not end after SIGINT";
  int status = 0;
  if (ended.revents == 0) kill(grade, SIGKILL);
  waitpid(grade, &status, 0);
  close(exited);
  ASSERT_TRUE(started) << "the client never started";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
  EXPECT_TRUE(eventually([&] { return processes_running(sleeper).empty(); }, std::chrono::seconds(60)))
      << "the client's child still runs";
}

TEST(GradeCommandLine, HelpNamesEveryOption) {
  TempFolder folder;
  const Ran ran = run(std::string(GRADE_BINARY) + " --help", folder.path());
  EXPECT_EQ(ran.status, 0);
  for (std::string_view option : {"--command", "--manifest", "--server", "--timeout", "--memory", "--processes",
                                  "--disk", "--bind-ro", "--env", "--no-sandbox", "--jobs", "--score", "--out",
                                  "--sequential", "--help"}) {
    EXPECT_NE(ran.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
