/*
 * Checks how command-line arguments become GradeOptions, or else one message saying why they were
 * refused. The first tests cover defaults, accepted values and the exact wording of refusals. The
 * later ones cover two rules that reach beyond a single option: a folder's name must not be taken
 * for an option, and the options recorded with a gradebook must read back through
 * restore_recorded_option. One test changes the current folder of the whole process and has to put
 * it back.
 */
#include "options/options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace {

// Lets a test write its arguments as a braced list, without the program's name in front. The views
// point at string literals, so they stay valid after the list itself is gone.
std::expected<grade::GradeOptions, std::string> parse(std::vector<std::string_view> arguments) {
  return grade::parse_grade_options(arguments);
}

TEST(GradeOptions, DefaultsAndEveryOption) {
  const auto defaults = parse({"a", "b/"});
  // Ends the test on a refusal, because reading options through a result that holds an error is
  // undefined. The message is only evaluated when the check fails, which is when there is an error
  // to print.
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->submissions, (std::vector<std::string>{"a", "b/"}));
  EXPECT_EQ(defaults->timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults->memory_mib, 1024u);
  // --jobs refuses anything under 1, so 0 here stands for no number given.
  EXPECT_EQ(defaults->jobs, 0u);
  EXPECT_EQ(defaults->score, grade::ScoreRule::best);
  EXPECT_EQ(defaults->out, "grades");
  EXPECT_FALSE(defaults->sequential);
  EXPECT_FALSE(defaults->command);
  EXPECT_EQ(defaults->processes, 256u);
  EXPECT_EQ(defaults->disk_mib, 256u);
  EXPECT_FALSE(defaults->no_sandbox);
  EXPECT_FALSE(defaults->update);
  EXPECT_FALSE(defaults->missing_as_zero);

  // --bind-ro and --env may be repeated and mixed, and each collects its values in the order
  // given. Only the first = in A=b=c ends the name. The closing "--" makes "-x" a submission
  // instead of an unknown option.
  const auto all = parse({"--command", "python3 client.py", "--manifest", "m.tsv", "--server", "/s", "--timeout", "5",
                          "--memory", "256", "--jobs", "3", "--score", "last", "--out", "o", "--sequential", "--processes", "64", "--disk", "32",
                          "--bind-ro", "/opt/jdk", "--env", "JAVA_HOME", "--bind-ro", "/opt/go", "--env", "GO_1", "--env", "A=b=c",
                          "--no-sandbox", "--update", "--missing-as-zero", "--", "-x"});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->command, "python3 client.py");
  EXPECT_EQ(all->manifest, "m.tsv");
  EXPECT_EQ(all->server, "/s");
  EXPECT_EQ(all->timeout, std::chrono::seconds(5));
  EXPECT_EQ(all->memory_mib, 256u);
  EXPECT_EQ(all->jobs, 3u);
  EXPECT_EQ(all->score, grade::ScoreRule::last);
  EXPECT_EQ(all->out, "o");
  EXPECT_TRUE(all->sequential);
  EXPECT_EQ(all->processes, 64u);
  EXPECT_EQ(all->disk_mib, 32u);
  EXPECT_EQ(all->read_only, (std::vector<std::string>{"/opt/jdk", "/opt/go"}));
  EXPECT_EQ(all->environment, (std::vector<std::string>{"JAVA_HOME", "GO_1", "A=b=c"}));
  EXPECT_TRUE(all->no_sandbox);
  EXPECT_TRUE(all->update);
  EXPECT_TRUE(all->missing_as_zero);
  EXPECT_EQ(all->submissions, std::vector<std::string>{"-x"});

  EXPECT_TRUE(parse({"--manifest", "m"})) << "a manifest alone names submissions";
  // Zero is an exception to the minimum: other values under 16, such as 8, are refused.
  EXPECT_EQ(parse({"--memory", "0", "a"})->memory_mib, 0u) << "no limit";
  EXPECT_TRUE(parse({"-h"})->help);
  EXPECT_TRUE(parse({"--help"})->help);
  EXPECT_EQ(parse({"--guide", "https://example.edu/guide", "a"})->guide, "https://example.edu/guide");
  // The default folder is also called "grades", so the value alone cannot tell whether --out was
  // given. This flag does.
  EXPECT_FALSE(parse({"a"})->out_given);
  EXPECT_TRUE(parse({"--out", "grades", "a"})->out_given);
}

// Every form of the usage names the program as it was run.
TEST(GradeUsage, NamesTheProgramAsItWasRun) {
  const std::string usage = grade::grade_usage_text("hecheck-grade");
  EXPECT_TRUE(usage.starts_with("Usage: hecheck-grade [options] SUBMISSION...\n"
                                "       hecheck-grade --platform gradescope|prairielearn|classroom50|github-classroom [options]\n"
                                "       hecheck-grade --merge [options] --out DIR SHARD_OUT...\n"))
      << usage;
  // Looks for a fixed name at the indent of the later usage lines, where the name of the program
  // as run belongs. The word "grade" may still appear elsewhere in the text.
  EXPECT_EQ(usage.find("\n       grade "), std::string::npos) << usage;
}

TEST(GradeOptions, PlatformsRostersExportsAndShards) {
  // No submission is named, which is refused in a plain run but required here, as the platform has
  // already put the one submission in place.
  const auto platform = parse({"--platform", "gradescope", "--platform-root", "/tmp/ag", "--visibility", "after_published"});
  ASSERT_TRUE(platform) << platform.error();
  EXPECT_EQ(platform->platform, grade::Platform::gradescope);
  EXPECT_EQ(platform->platform_root, "/tmp/ag");
  EXPECT_EQ(platform->visibility, grade::Visibility::after_published);
  EXPECT_TRUE(platform->submissions.empty());

  // The roster and the assignment are needed, not decoration: the refusals below show an export
  // turned down for lack of either. The second moodle is dropped, and the first keeps its place
  // ahead of canvas.
  const auto lms = parse({"--roster", "r.csv", "--export", "moodle", "--export", "canvas", "--export", "moodle",
                          "--assignment", "Week 3", "--shard", "2/5", "a"});
  ASSERT_TRUE(lms) << lms.error();
  EXPECT_EQ(lms->roster, "r.csv");
  EXPECT_EQ(lms->exports, (std::vector{grade::Export::moodle, grade::Export::canvas})) << "each once, in the order given";
  EXPECT_EQ(lms->assignment, "Week 3");
  ASSERT_TRUE(lms->shard);
  EXPECT_FALSE(lms->shard->automatic);
  // Shards count from 0, so 2/5 is the third of five and 4/5 would be the last.
  EXPECT_EQ(lms->shard->index, 2u);
  EXPECT_EQ(lms->shard->count, 5u);

  // With auto the count comes from --shards instead of the N in K/N. Giving --shards without auto
  // is refused.
  const auto automatic = parse({"--shard", "auto", "--shards", "8", "a"});
  ASSERT_TRUE(automatic) << automatic.error();
  EXPECT_TRUE(automatic->shard->automatic);
  EXPECT_EQ(automatic->shards, 8u);

  // A merge reuses the submissions field for the shards' output folders, so code that reads it
  // must look at merge first.
  const auto merge = parse({"--merge", "--out", "all", "s0", "s1"});
  ASSERT_TRUE(merge) << merge.error();
  EXPECT_TRUE(merge->merge);
  EXPECT_EQ(merge->submissions, (std::vector<std::string>{"s0", "s1"}));
}

TEST(GradeOptions, RefusalsNameTheArgument) {
  // Outside the --platform cases, a closing "a" supplies a submission, so that the refusal is due
  // to the option under test and not to having nothing to grade. The word after an option is its
  // value even with a dash in front: "--jobs -1" is a bad number, not an unknown option. Numbers
  // must match as a whole, so 1.5 is refused and not cut to 1.
  const std::pair<std::vector<std::string_view>, std::string_view> cases[] = {
      {{}, "no submission given: name one or more folders, or a --manifest"},
      {{"--timeout"}, "--timeout needs a value"},
      {{"--timeout", "0", "a"}, "--timeout takes a whole number of at least 1, not \"0\""},
      {{"--timeout", "1.5", "a"}, "--timeout takes a whole number of at least 1, not \"1.5\""},
      {{"--memory", "8", "a"}, "--memory takes a whole number of at least 16, not \"8\""},
      {{"--jobs", "-1", "a"}, "--jobs takes a whole number of at least 1, not \"-1\""},
      {{"--score", "first", "a"}, "--score takes best or last, not \"first\""},
      {{"--command", "", "a"}, "--command needs a value that is not empty"},
      {{"--grade", "a"}, "unknown option --grade"},
      {{"--processes", "2", "a"}, "--processes takes a whole number of at least 4, not \"2\""},
      {{"--disk", "0", "a"}, "--disk takes a whole number of at least 1, not \"0\""},
      {{"--bind-ro", "opt/jdk", "a"}, "--bind-ro takes an absolute path, not \"opt/jdk\""},
      {{"--env", "JAVA-HOME", "a"}, "--env takes a variable's name, or NAME=VALUE, not \"JAVA-HOME\""},
      {{"--env", "1X", "a"}, "--env takes a variable's name, or NAME=VALUE, not \"1X\""},
      {{"--env", "=x", "a"}, "--env takes a variable's name, or NAME=VALUE, not \"=x\""},
      // platforms, rosters and exports, shards
      {{"--platform", "moodle"}, "--platform takes gradescope, prairielearn, classroom50 or github-classroom, not \"moodle\""},
      {{"--platform", "github-classroom", "a"}, "--platform grades the one submission the platform put in place: give no SUBMISSION and no --manifest"},
      {{"--platform", "github-classroom", "--shard", "0/2"}, "--platform grades one submission: --shard is for a class"},
      {{"--platform", "github-classroom", "--roster", "r.csv"}, "--platform grades one submission: --roster is for a class"},
      {{"--platform-root", "/x", "a"}, "--platform-root needs --platform"},
      {{"--platform", "github-classroom", "--visibility", "hidden"}, "--visibility is Gradescope's: it needs --platform gradescope"},
      {{"--platform", "gradescope", "--visibility", "later"},
       "--visibility takes visible, after_due_date, after_published or hidden, not \"later\""},
      {{"--export", "sakai", "a"}, "--export takes canvas, moodle or blackboard, not \"sakai\""},
      {{"--export", "canvas", "--assignment", "W3", "a"},
       "--export canvas needs --roster: the LMS knows students by the roster's IDs, not by their folders"},
      {{"--export", "moodle", "--roster", "r.csv", "a"}, "--export needs --assignment NAME: the LMS's column that the scores go into"},
      {{"--shard", "3/3", "a"}, "--shard takes K/N with 0 <= K < N, or auto, not \"3/3\""},
      {{"--shard", "0/0", "a"}, "--shard takes K/N with 0 <= K < N, or auto, not \"0/0\""},
      {{"--shard", "1", "a"}, "--shard takes K/N with 0 <= K < N, or auto, not \"1\""},
      {{"--shard", "-1/2", "a"}, "--shard takes K/N with 0 <= K < N, or auto, not \"-1/2\""},
      {{"--shards", "3", "a"}, "--shards N is the count of --shard auto"},
      {{"--merge"}, "--merge needs the --out folders of the shards to join"},
      {{"--merge", "--shard", "0/2", "o"}, "--merge joins shards' gradebooks: it grades nothing, so --shard has no use"},
  };
  for (const auto& [arguments, text] : cases) {
    const auto parsed = parse(arguments);
    ASSERT_FALSE(parsed) << text;
    // Compares the whole message, so any change of wording in the parser has to be made here too.
    EXPECT_EQ(parsed.error(), text);
  }
}

}  // namespace

namespace grade {
namespace {

// A shell's * puts folder names among grade's arguments: none of them may become an option.
TEST(GradeOptions, NoFolderNameBecomesAnOption) {
  // "alice" is the first argument that is no option, and it ends the options. What follows is a
  // submission whatever it looks like, even the "--" that would have been dropped had it come
  // earlier.
  const auto after = parse({"--timeout", "5", "alice", "--no-sandbox", "--env", "SECRET", "--"});
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(after->no_sandbox);
  EXPECT_TRUE(after->environment.empty());
  EXPECT_EQ(after->submissions, (std::vector<std::string>{"alice", "--no-sandbox", "--env", "SECRET", "--"}));

  const std::filesystem::path here = std::filesystem::current_path();
  // The process ID keeps test runs going on at the same time out of each other's folders.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("grade-options-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder / "--no-sandbox");
  std::filesystem::create_directories(folder / "alice");
  // The parser looks for a file with the option's name in the current folder, so the test has to
  // stand in the folder that holds one.
  std::filesystem::current_path(folder);
  // "--no-sandbox" sorts before "alice", as * lists them.
  const auto globbed = parse({"--command", "true", "--no-sandbox", "alice"});
  const auto escaped = parse({"--command", "true", "--", "--no-sandbox", "alice"});
  // Done before the assertions, because a failed ASSERT returns at once and would leave later
  // tests in the wrong folder. It also comes before remove_all, so that the process is not
  // standing in the folder being deleted.
  std::filesystem::current_path(here);
  std::filesystem::remove_all(folder);
  ASSERT_FALSE(globbed);
  EXPECT_EQ(globbed.error(),
            "--no-sandbox is an option, and also the name of a file here: name that folder ./--no-sandbox, or put -- "
            "before the submissions");
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_FALSE(escaped->no_sandbox);
  EXPECT_EQ(escaped->submissions, (std::vector<std::string>{"--no-sandbox", "alice"}));
}

// What a gradebook records of a run is what a merge of shards reads back, and never --env's values.
TEST(GradeOptions, RecordedOptionsReadBack) {
  // The numbers all differ from the defaults, for instance 7 seconds against 30 and 9 processes
  // against 256, so one that is not recorded or not restored shows up below.
  const auto given = parse({"--timeout", "7", "--memory", "0", "--processes", "9", "--disk", "3", "--bind-ro", "/opt",
                            "--env", "TOKEN=hunter2", "--no-sandbox", "--jobs", "3", "--score", "last", "--sequential",
                            "--missing-as-zero", "a"});
  ASSERT_TRUE(given) << given.error();
  GradeOptions restored;
  for (const auto& [key, value] : recorded_options(*given)) {
    // The environment is recorded as a list of texts, so this is where the value given with TOKEN
    // would appear.
    if (const auto* texts = std::get_if<std::vector<std::string>>(&value)) {
      for (const std::string& text : *texts) EXPECT_EQ(text.find("hunter2"), std::string::npos) << key;
    }
    // Applies one key at a time to options that start from the defaults, so whatever is not
    // recorded keeps its default.
    restore_recorded_option(restored, key, value);
  }
  EXPECT_EQ(restored.timeout, std::chrono::seconds(7));
  EXPECT_EQ(restored.memory_mib, 0u);
  EXPECT_EQ(restored.processes, 9u);
  EXPECT_EQ(restored.disk_mib, 3u);
  EXPECT_EQ(restored.read_only, (std::vector<std::string>{"/opt"}));
  // Only the name comes back, so restored options cannot be used to rebuild the environment of the
  // run.
  EXPECT_EQ(restored.environment, (std::vector<std::string>{"TOKEN"}));
  EXPECT_TRUE(restored.no_sandbox);
  EXPECT_EQ(restored.jobs, 3u);
  EXPECT_EQ(restored.score, ScoreRule::last);
  EXPECT_TRUE(restored.sequential);
  EXPECT_TRUE(restored.missing_as_zero);
  // A key of another kind, or none of grade's, changes nothing.
  restore_recorded_option(restored, "timeout_seconds", std::string("9"));
  restore_recorded_option(restored, "colour", true);
  // Still 7: the text "9" is not turned into a number for a key that holds one.
  EXPECT_EQ(restored.timeout, std::chrono::seconds(7));
}

}  // namespace
}  // namespace grade
