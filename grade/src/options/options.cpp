#include "options/options.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <cctype>
#include <charconv>

namespace grade {
namespace {

constexpr std::string_view usage_text =
    R"( [options] SUBMISSION...
       grade --platform gradescope|prairielearn|classroom50|github-classroom [options]
       grade --merge [options] --out DIR SHARD_OUT...

Grades a class: runs each student's client against a server of its own and writes the gradebook.
Each SUBMISSION is a folder holding one student's client (an argument that is not a folder stops
grade before it grades anything); its name is the folder's name unless a manifest line names it.

For each submission grade makes a network namespace of its own, starts `server --grade` in it on
127.0.0.1:2222, waits until it listens, then starts the client in a sandbox: an unprivileged user
with no capabilities, its own processes, a file system of only the system folders (read-only) and
a private copy of its folder as its working folder (/home/student), no network but its server's,
a clean environment, and limits on time, memory, processes and disk for the submission as a whole.
Submissions run in parallel and can neither see nor reach each other, grade or the machine's files.
Nothing of a submission runs on once it has ended. The client is started by, first found:
  its line in the manifest                    (--manifest)
  an executable file named run in its folder  (a run without its execute bit is said so)
  the shell command line of --command         (run with /bin/sh -c in the folder)

Options:
  --command CMD      the shell command line that starts a client, e.g. 'python3 client.py'
  --manifest FILE    one submission per line: name<TAB>folder<TAB>command (folders relative to
                     the manifest's own folder; an empty command means run or --command); a
                     folder that is not there is "not submitted", with an empty score
  --missing-as-zero  score a manifest's missing folder 0 rather than leaving its score empty
  --server PATH      the server binary (default: ../server/server from grade's own folder, as
                     built, else )" GRADE_INSTALLED_SERVER_NAME R"( in grade's folder, as installed)
  --timeout SECONDS  time limit of each client, after which all its processes are killed (30)
  --memory MIB       memory limit of each submission: of all its processes together, and of each
                     one's address space (1024, 0 for none)
  --processes N      processes and threads of each submission at the most (256)
  --disk MIB         size of each file it writes, and of its working folder, /tmp and /dev/shm
                     each (256)
  --bind-ro PATH     one more folder shown read-only at its own path, e.g. a language's runtime
                     under /opt (repeatable)
  --env NAME[=VALUE] hand grade's variable NAME, or NAME with VALUE, to every client, beside
                     PATH, HOME, LANG and TMPDIR (repeatable)
  --no-sandbox       run clients as grade's own children, able to reach whatever grade can; the
                     gradebook notes it for every submission
  --jobs N           submissions graded at the same time (default: the number of CPUs)
  --score best|last  a submission's score: its best connection's, or its last one's (best)
  --out DIR          where grades.csv, grades.json and report.html go (grades); one grade at a
                     time may use it
  --update           grade only the given submissions and replace their rows in the gradebook
                     already in --out, keeping every other row as it was
  --sequential       one submission at a time against one server, each connection counted for
                     the submission running at the time (without a sandbox, and where user
                     namespaces are not available, on the machine's shared 127.0.0.1:2222)

On an autograding platform (one submission, laid out by the platform; no gradebook written):
  --platform NAME    gradescope, prairielearn, classroom50 or github-classroom: grade the
                     submission the platform put in DIR/submission, DIR/student or the working
                     folder, and write its result file: DIR/results/results.json (classroom50:
                     result.json and release-body.md in the working folder; github-classroom:
                     the feedback on standard output, and result= for the classroom's grading
                     reporter in $GITHUB_OUTPUT)
  --platform-root DIR  the platform's folder (/autograder, /grade; classroom50 and
                     github-classroom: the working folder)
  --visibility WHEN  when a Gradescope student sees the tests: visible, after_due_date,
                     after_published or hidden (visible)

Into the learning-management system:
  --roster FILE      a CSV with a header: name (the submission's) and any of id, sis_id, login,
                     email, section; the gradebook gains those columns, and a student with no
                     submission gets a row "not submitted" with an empty score
  --export LMS       also write canvas.csv, moodle.csv or blackboard.csv into --out for the LMS's
                     grade import (repeatable; needs --roster and --assignment)
  --assignment NAME  the exports' column that holds the score
Every cell of a CSV that starts with =, +, -, @, a tab or a carriage return gets a leading '.

Past one machine:
  --shard K/N        grade only shard K (0 to N-1) of N, chosen by a hash of each submission's
                     name, and write results/NAME.json for each beside the gradebook
  --shard auto       K and N from a Kubernetes Indexed Job (JOB_COMPLETION_INDEX, N from
                     --shards) or a Slurm job array (SLURM_ARRAY_TASK_ID, _MIN and _COUNT)
  --shards N         the number of shards of --shard auto in a Kubernetes Indexed Job
  --merge            each argument is a shard's --out: join their results/ into one gradebook in
                     --out (and the exports), naming every submission missing or graded twice
  --                 every argument after it is a SUBMISSION
  -h, --help         show this text

grade refuses to run clients where the kernel does not allow the sandbox, and says what to allow.
A client that never connects scores 0. On a terminal grade shows its progress on one line;
otherwise it prints one line per submission graded. Each file of the gradebook is replaced whole;
each row says when it was graded, and grades.json records the run. Ctrl-C or SIGTERM ends the
clients and writes the gradebook: every submission finished, the others not graded (interrupted).
Exit status: 0 when every submission was graded (whatever the scores), 1 when one could not be
run or the server could not be started, 2 for a wrong command line or an --out in use by another
grade, 130 after Ctrl-C (128 and the signal's number after another signal). On a platform: 0
when the submission was graded, whatever its score, 3 when grading itself failed (the result
file says so). --merge: 1 when a submission is missing or graded twice (nothing written).
)";

constexpr std::array platform_names = {std::pair{Platform::gradescope, std::string_view("gradescope")},
                                       std::pair{Platform::prairielearn, std::string_view("prairielearn")},
                                       std::pair{Platform::classroom50, std::string_view("classroom50")},
                                       std::pair{Platform::github, std::string_view("github-classroom")}};
constexpr std::array visibility_names = {std::pair{Visibility::visible, std::string_view("visible")},
                                         std::pair{Visibility::after_due_date, std::string_view("after_due_date")},
                                         std::pair{Visibility::after_published, std::string_view("after_published")},
                                         std::pair{Visibility::hidden, std::string_view("hidden")}};
constexpr std::array export_names = {std::pair{Export::canvas, std::string_view("canvas")},
                                     std::pair{Export::moodle, std::string_view("moodle")},
                                     std::pair{Export::blackboard, std::string_view("blackboard")}};

template <class Names>
std::string_view name_in(const Names& names, decltype(names[0].first) value) {
  for (const auto& [each, name] : names) {
    if (each == value) return name;
  }
  return {};
}

// The value named text, or the refusal that lists the names.
template <class Names>
std::expected<decltype(std::declval<Names>()[0].first), std::string> value_named(const Names& names, std::string_view option,
                                                                             std::string_view text) {
  std::string listed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].second == text) return names[i].first;
    listed += std::string(i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + std::string(names[i].second);
  }
  return std::unexpected(std::string(option) + " takes " + listed + ", not \"" + std::string(text) + "\"");
}

std::expected<ShardChoice, std::string> parse_shard(std::string_view text) {
  if (text == "auto") return ShardChoice{true, 0, 0};
  const std::size_t slash = text.find('/');
  const auto whole = [](std::string_view digits, std::size_t& out) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
  };
  ShardChoice choice;
  if (slash == std::string_view::npos || !whole(text.substr(0, slash), choice.index) ||
      !whole(text.substr(slash + 1), choice.count) || choice.count == 0 || choice.index >= choice.count) {
    return std::unexpected("--shard takes K/N with 0 <= K < N, or auto, not \"" + std::string(text) + "\"");
  }
  return choice;
}

// Options that cannot go together, or that need another: the first such pair's text.
std::expected<void, std::string> check_combination(const GradeOptions& options) {
  const bool grades_a_class = !options.platform && !options.merge;
  if (options.platform) {
    if (!options.submissions.empty() || options.manifest) {
      return std::unexpected("--platform grades the one submission the platform put in place: give no SUBMISSION and no --manifest");
    }
    for (const auto& [given, name] : {std::pair{options.update, "--update"}, std::pair{options.shard.has_value(), "--shard"},
                                      std::pair{options.merge, "--merge"}, std::pair{options.roster.has_value(), "--roster"},
                                      std::pair{!options.exports.empty(), "--export"}, std::pair{options.sequential, "--sequential"}}) {
      if (given) return std::unexpected(std::string("--platform grades one submission: ") + name + " is for a class");
    }
  } else if (options.platform_root) {
    return std::unexpected(std::string("--platform-root needs --platform"));
  }
  if (options.visibility != Visibility::visible && options.platform != Platform::gradescope) {
    return std::unexpected(std::string("--visibility is Gradescope's: it needs --platform gradescope"));
  }
  if (options.merge) {
    for (const auto& [given, name] : {std::pair{options.update, "--update"}, std::pair{options.shard.has_value(), "--shard"},
                                      std::pair{options.manifest.has_value(), "--manifest"}}) {
      if (given) return std::unexpected(std::string("--merge joins shards' gradebooks: it grades nothing, so ") + name + " has no use");
    }
    if (options.submissions.empty()) return std::unexpected(std::string("--merge needs the --out folders of the shards to join"));
  }
  if (options.shards && !(options.shard && options.shard->automatic)) {
    return std::unexpected(std::string("--shards N is the count of --shard auto"));
  }
  if (!options.exports.empty() && !options.roster) {
    return std::unexpected("--export " + std::string(export_name(options.exports.front())) +
                           " needs --roster: the LMS knows students by the roster's IDs, not by their folders");
  }
  if (!options.exports.empty() && !options.assignment) {
    return std::unexpected(std::string("--export needs --assignment NAME: the LMS's column that the scores go into"));
  }
  if (grades_a_class && !options.help && options.submissions.empty() && !options.manifest) {
    return std::unexpected(std::string("no submission given: name one or more folders, or a --manifest"));
  }
  return {};
}


std::expected<std::size_t, std::string> parse_number(std::string_view option, std::string_view text,
                                                     std::size_t minimum) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < minimum) {
    return std::unexpected(std::string(option) + " takes a whole number of at least " +
                           std::to_string(minimum) + ", not \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace

std::string_view platform_name(Platform platform) { return name_in(platform_names, platform); }
std::string_view visibility_name(Visibility visibility) { return name_in(visibility_names, visibility); }
std::string_view export_name(Export format) { return name_in(export_names, format); }

std::string grade_usage_text(std::string_view program) { return "Usage: " + std::string(program) + std::string(usage_text); }

std::expected<GradeOptions, std::string> parse_grade_options(std::span<const std::string_view> arguments) {
  GradeOptions options;
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (options_ended || !argument.starts_with("-") || argument == "-") {
      options.submissions.emplace_back(argument);
      continue;
    }
    const auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (i + 1 == arguments.size()) return std::unexpected(std::string(argument) + " needs a value");
      return arguments[++i];
    };
    const auto number = [&](std::size_t minimum) -> std::expected<std::size_t, std::string> {
      const auto text = value();
      if (!text) return std::unexpected(text.error());
      return parse_number(argument, *text, minimum);
    };
    if (argument == "-h" || argument == "--help") {
      options.help = true;
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument == "--command" || argument == "--manifest" || argument == "--server" ||
               argument == "--out" || argument == "--platform-root" || argument == "--roster" ||
               argument == "--assignment") {
      const auto text = value();
      if (!text) return std::unexpected(text.error());
      if (text->empty()) return std::unexpected(std::string(argument) + " needs a value that is not empty");
      if (argument == "--command") options.command = *text;
      if (argument == "--manifest") options.manifest = *text;
      if (argument == "--server") options.server = *text;
      if (argument == "--out") options.out = *text;
      if (argument == "--platform-root") options.platform_root = *text;
      if (argument == "--roster") options.roster = *text;
      if (argument == "--assignment") options.assignment = *text;
    } else if (argument == "--platform" || argument == "--visibility" || argument == "--export" || argument == "--shard") {
      const auto text = value();
      if (!text) return std::unexpected(text.error());
      if (argument == "--platform") {
        const auto platform = value_named(platform_names, argument, *text);
        if (!platform) return std::unexpected(platform.error());
        options.platform = *platform;
      } else if (argument == "--visibility") {
        const auto visibility = value_named(visibility_names, argument, *text);
        if (!visibility) return std::unexpected(visibility.error());
        options.visibility = *visibility;
      } else if (argument == "--export") {
        const auto format = value_named(export_names, argument, *text);
        if (!format) return std::unexpected(format.error());
        if (std::ranges::find(options.exports, *format) == options.exports.end()) options.exports.push_back(*format);
      } else {
        const auto shard = parse_shard(*text);
        if (!shard) return std::unexpected(shard.error());
        options.shard = *shard;
      }
    } else if (argument == "--shards") {
      const auto count = number(1);
      if (!count) return std::unexpected(count.error());
      options.shards = *count;
    } else if (argument == "--merge") {
      options.merge = true;
    } else if (argument == "--timeout") {
      const auto seconds = number(1);
      if (!seconds) return std::unexpected(seconds.error());
      options.timeout = std::chrono::seconds(*seconds);
    } else if (argument == "--memory") {
      const auto mib = arguments.size() > i + 1 && arguments[i + 1] == "0" ? (++i, std::size_t{0}) : number(16);
      if (!mib) return std::unexpected(mib.error());
      options.memory_mib = *mib;
    } else if (argument == "--jobs") {
      const auto jobs = number(1);
      if (!jobs) return std::unexpected(jobs.error());
      options.jobs = *jobs;
    } else if (argument == "--score") {
      const auto rule = value();
      if (!rule) return std::unexpected(rule.error());
      if (*rule == "best") {
        options.score = ScoreRule::best;
      } else if (*rule == "last") {
        options.score = ScoreRule::last;
      } else {
        return std::unexpected("--score takes best or last, not \"" + std::string(*rule) + "\"");
      }
    } else if (argument == "--processes") {
      const auto processes = number(4);
      if (!processes) return std::unexpected(processes.error());
      options.processes = *processes;
    } else if (argument == "--disk") {
      const auto mib = number(1);
      if (!mib) return std::unexpected(mib.error());
      options.disk_mib = *mib;
    } else if (argument == "--bind-ro" || argument == "--env") {
      const auto text = value();
      if (!text) return std::unexpected(text.error());
      if (argument == "--bind-ro") {
        if (!text->starts_with('/')) return std::unexpected("--bind-ro takes an absolute path, not \"" + std::string(*text) + "\"");
        options.read_only.emplace_back(*text);
      } else {
        const std::string_view name = text->substr(0, text->find('='));
        const bool valid = !name.empty() && !std::isdigit(static_cast<unsigned char>(name.front())) &&
                           std::ranges::all_of(name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
        if (!valid) return std::unexpected("--env takes a variable's name, or NAME=VALUE, not \"" + std::string(*text) + "\"");
        options.environment.emplace_back(*text);
      }
    } else if (argument == "--no-sandbox") {
      options.no_sandbox = true;
    } else if (argument == "--sequential") {
      options.sequential = true;
    } else if (argument == "--update") {
      options.update = true;
    } else if (argument == "--missing-as-zero") {
      options.missing_as_zero = true;
    } else {
      return std::unexpected("unknown option " + std::string(argument));
    }
  }
  if (const auto combined = check_combination(options); !combined && !options.help) return std::unexpected(combined.error());
  return options;
}

}  // namespace grade
