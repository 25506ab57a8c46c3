/*
 * Reads grade's command line, writes its --help, and converts options to and from the values a
 * gradebook's run records, all from one table with a row per option. The parser finds an option's
 * row by name and calls its reader on the GradeOptions; --help prints the rows group by group;
 * recording and restoring go through the same rows by key. Small tables of enum names serve
 * reading, writing and refusals alike. Options are read first, then submissions, and only then are
 * the options checked against each other, so their order among themselves does not matter to that
 * check.
 */
#include "options/options.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace grade {
namespace {

// --help's text before the options, for the program run as program.
constexpr std::string_view usage_head = R"( [options] SUBMISSION...
       grade --platform gradescope|prairielearn|classroom50|github-classroom [options]
       grade --merge [options] --out DIR SHARD_OUT...

Grades a class: runs each student's client against a server of its own and writes the gradebook.
Each SUBMISSION is a folder holding one student's client (an argument that is not a folder stops
grade before it grades anything); its name is the folder's name unless a manifest line names it.
Options come before the first SUBMISSION: every argument from it on is a SUBMISSION.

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
)";

// The options' groups in --help, in its order: a heading, the options, and what follows them.
enum class Group { grading, platform, lms, scale };
// heading is printed between line feeds that grade_usage_text adds, but after is printed as it
// stands, so a text there must bring its own final line feed.
struct GroupText {
  Group group;
  std::string_view heading;
  std::string_view after;
};
// The order here is the order of the groups in --help. A Group left out would lose its options'
// rows there without an error, though they would still be parsed.
constexpr std::array group_texts = {
    GroupText{Group::grading, "Options:", ""},
    GroupText{Group::platform, "On an autograding platform (one submission, laid out by the platform; no gradebook written):", ""},
    GroupText{Group::lms, "Into the learning-management system:",
              "Every cell of a CSV that starts with =, +, -, @, a tab or a carriage return, and every piece of\n"
              "one after a ; or a tab that starts with =, +, - or @, gets a leading '.\n"},
    GroupText{Group::scale, "Past one machine:", ""},
};

// The line feed right after the opening parenthesis is part of the string and makes the blank line
// between the last option and this text.
constexpr std::string_view usage_tail = R"(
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

// These tables are read both ways: value_named turns a text into its value and name_in turns a
// value back. Their order is the order in which a refusal lists the names.
constexpr std::array platform_names = {std::pair{Platform::gradescope, std::string_view("gradescope")},
                                       std::pair{Platform::prairielearn, std::string_view("prairielearn")},
                                       std::pair{Platform::classroom50, std::string_view("classroom50")},
                                       std::pair{Platform::github, std::string_view("github-classroom")}};
constexpr std::array visibility_names = {std::pair{Visibility::visible, std::string_view("visible")},
                                         std::pair{Visibility::after_due_date, std::string_view("after_due_date")},
                                         std::pair{Visibility::after_published, std::string_view("after_published")},
                                         std::pair{Visibility::hidden, std::string_view("hidden")}};
constexpr std::array score_rule_names = {std::pair{ScoreRule::best, std::string_view("best")},
                                         std::pair{ScoreRule::last, std::string_view("last")}};
constexpr std::array export_names = {std::pair{Export::canvas, std::string_view("canvas")},
                                     std::pair{Export::moodle, std::string_view("moodle")},
                                     std::pair{Export::blackboard, std::string_view("blackboard")}};

// Gives an empty view for a value the table does not hold, so a new enum value needs its pair in
// the table. The views point to string literals and outlive the call.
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
  // Built while searching and thrown away on a match. The separator depends on the position:
  // nothing before the first name, " or " before the last, a comma between, which gives "canvas,
  // moodle or blackboard".
  std::string listed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].second == text) return names[i].first;
    listed += std::string(i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + std::string(names[i].second);
  }
  return std::unexpected(std::string(option) + " takes " + listed + ", not \"" + std::string(text) + "\"");
}

// For auto, index and count stay 0 here, since the two numbers are not on the command line's K/N
// but come from the job's environment.
std::expected<ShardChoice, std::string> parse_shard(std::string_view text) {
  if (text == "auto") return ShardChoice{true, 0, 0};
  const std::size_t slash = text.find('/');
  // True only when all of digits is one number that fits; on failure out may already hold the
  // leading digits, so the caller must not use it then.
  const auto whole = [](std::string_view digits, std::size_t& out) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
  };
  ShardChoice choice;
  // The slash is tested first, because substr(slash + 1) makes no sense without one. K counts from
  // 0, so 3/4 is the last of four shards and 4/4 is refused. The order of the tests also
  // guarantees that both numbers were read before they are compared.
  if (slash == std::string_view::npos || !whole(text.substr(0, slash), choice.index) ||
      !whole(text.substr(slash + 1), choice.count) || choice.count == 0 || choice.index >= choice.count) {
    return std::unexpected("--shard takes K/N with 0 <= K < N, or auto, not \"" + std::string(text) + "\"");
  }
  return choice;
}

// Accepts only text that is a number from end to end. from_chars alone would read "8x" as 8, which
// the comparison of end prevents; a sign, a space, an empty text or a number too large for size_t
// is refused as well.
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


using Read = std::expected<void, std::string>;

// read_text: an option whose value is a text that may not be empty, into the member it names.
template <auto member>
Read read_text(GradeOptions& options, std::string_view name, std::string_view text) {
  if (text.empty()) return std::unexpected(std::string(name) + " needs a value that is not empty");
  options.*member = std::string(text);
  return {};
}

// Sets out only when text is one of the names, so a refused value leaves the option as it was.
template <class Names, class Value>
Read read_named(const Names& names, std::string_view name, std::string_view text, Value& out) {
  const auto value = value_named(names, name, text);
  if (!value) return std::unexpected(value.error());
  out = *value;
  return {};
}

// parse_number's result put into the form a row's reader returns; out keeps its old value on a
// refusal.
Read read_number(std::string_view name, std::string_view text, std::size_t minimum, std::size_t& out) {
  const auto number = parse_number(name, text, minimum);
  if (!number) return std::unexpected(number.error());
  out = *number;
  return {};
}

// One row per option: how it is spelled, what it takes, what --help says of it (where "{}" stands
// for its default), how it is read, and how a gradebook's run records it and a merge reads it back.
// The run records them in the table's order.
struct Option {
  using Reader = Read (*)(GradeOptions& options, std::string_view name, std::string_view value);
  using Recorder = RecordedValue (*)(const GradeOptions& options);
  using Restorer = void (*)(GradeOptions& options, const RecordedValue& value);
  // The last four arguments may be left out, so a row states only what it has. A row with a key
  // must have a recorder too, because recorded_options calls it without asking; a row may have a
  // recorder and no key, which then only supplies the default shown in --help.
  constexpr Option(std::string_view spelled, std::string_view takes, Group in_group, std::string_view help_text,
                   Reader reader = nullptr, std::string_view key = {}, Recorder recorder = nullptr, Restorer restorer = nullptr)
      : name(spelled), argument(takes), group(in_group), help(help_text), read(reader), recorded_as(key), record(recorder),
        restore(restorer) {}

  // What the user types, compared whole by option_named.
  std::string_view name;
  // Also decides parsing: an option with an empty argument here never consumes the next one.
  std::string_view argument;  // the value's name in --help; empty for an option that takes none
  Group group;
  std::string_view help;  // its lines, each after the first indented as --help shows it
  Reader read;            // none: the parser's own (--, --help), or another row's
  std::string_view recorded_as;  // the key in a gradebook's run; empty: not recorded
  Recorder record;
  Restorer restore;
};

// A pointer into value, or nullptr when it holds another type, which is how restorers pass over a
// record of the wrong kind. It lives no longer than value does.
template <class T>
const T* as(const RecordedValue& value) { return std::get_if<T>(&value); }

// An option that takes no value and sets the flag it names.
template <auto member>
Read set_flag(GradeOptions& options, std::string_view, std::string_view) {
  options.*member = true;
  return {};
}

// A member recorded as it is, and read back when the record holds a value of its kind.
template <auto member>
RecordedValue recorded(const GradeOptions& options) { return options.*member; }
// The member's own type picks which kind of value is accepted, so recorder and restorer agree as
// long as both name the same member. A value of another kind leaves the member unchanged.
template <auto member>
void restored(GradeOptions& options, const RecordedValue& value) {
  if (const auto* held = as<std::remove_cvref_t<decltype(options.*member)>>(value)) options.*member = *held;
}

// Within a group, --help shows the rows in this order. Keys are what restore_recorded_option
// matches, so after a key is renamed the values in gradebooks written before are passed over. A
// member that is no size_t, text, flag or list as it stands, such as a duration or an enum, needs
// recorder and restorer lambdas that convert it.
constexpr std::array option_table = {
    Option{"--command", "CMD", Group::grading, "the shell command line that starts a client, e.g. 'python3 client.py'",
           read_text<&GradeOptions::command>},
    Option{"--manifest", "FILE", Group::grading,
           "one submission per line: name<TAB>folder<TAB>command (folders relative to\n"
           "the manifest's own folder; an empty command means run or --command); a\n"
           "folder that is not there is \"not submitted\", with an empty score",
           read_text<&GradeOptions::manifest>},
    Option{"--server", "PATH", Group::grading,
           "the server binary (default: ../server/server from grade's own folder, as\n"
           "built, else " GRADE_INSTALLED_SERVER_NAME " in grade's folder, as installed)",
           read_text<&GradeOptions::server>},
    // Recorded so that a merge's hints name the guide as the shards' did.
    Option{"--guide", "URL", Group::grading,
           "where the class reads the students' guide, which hints name beside the\n"
           "section's number and title (default: none; they say \"the guide\")",
           read_text<&GradeOptions::guide>,
           "guide", [](const GradeOptions& o) -> RecordedValue { return o.guide.value_or(""); },
           [](GradeOptions& o, const RecordedValue& v) {
             // The recorder writes an empty text when no guide was given; skipping it here keeps
             // "none given" from coming back as a guide with an empty address.
             if (const auto* text = as<std::string>(v); text && !text->empty()) o.guide = *text;
           }},
    Option{"--timeout", "SECONDS", Group::grading, "time limit of each client, after which all its processes are killed ({})",
           [](GradeOptions& o, std::string_view n, std::string_view v) -> Read {
             // Read into a plain number first, because read_number writes a size_t and the member
             // is a duration.
             std::size_t seconds = 0;
             if (auto read = read_number(n, v, 1, seconds); !read) return read;
             o.timeout = std::chrono::seconds(seconds);
             return {};
           },
           "timeout_seconds", [](const GradeOptions& o) -> RecordedValue { return static_cast<std::size_t>(o.timeout.count()); },
           [](GradeOptions& o, const RecordedValue& v) { if (const auto* n = as<std::size_t>(v)) o.timeout = std::chrono::seconds(*n); }},
    Option{"--memory", "MIB", Group::grading,
           "memory limit of each submission: of all its processes together, and of each\n"
           "one's address space ({}, 0 for none)",
           [](GradeOptions& o, std::string_view n, std::string_view v) -> Read {
             // 0 stands for no limit and is below the minimum of 16, so it is taken before
             // read_number could refuse it. The comma sets the member and then returns an empty
             // Read, which means success. --memory 8 is refused, --memory 16 accepted.
             if (v == "0") return o.memory_mib = 0, Read{};
             return read_number(n, v, 16, o.memory_mib);
           },
           "memory_mib", recorded<&GradeOptions::memory_mib>,
           restored<&GradeOptions::memory_mib>},
    Option{"--processes", "N", Group::grading, "processes and threads of each submission at the most ({})",
           [](GradeOptions& o, std::string_view n, std::string_view v) { return read_number(n, v, 4, o.processes); },
           "processes", recorded<&GradeOptions::processes>,
           restored<&GradeOptions::processes>},
    Option{"--disk", "MIB", Group::grading,
           "size of each file it writes, and of its working folder, /tmp and /dev/shm\n"
           "each ({})",
           [](GradeOptions& o, std::string_view n, std::string_view v) { return read_number(n, v, 1, o.disk_mib); },
           "disk_mib", recorded<&GradeOptions::disk_mib>,
           restored<&GradeOptions::disk_mib>},
    Option{"--no-sandbox", "", Group::grading,
           "run clients as grade's own children, able to reach whatever grade can; the\n"
           "gradebook notes it for every submission",
           set_flag<&GradeOptions::no_sandbox>,
           "sandbox", [](const GradeOptions& o) -> RecordedValue { return !o.no_sandbox; },
           [](GradeOptions& o, const RecordedValue& v) { if (const bool* b = as<bool>(v)) o.no_sandbox = !*b; }},
    Option{"--bind-ro", "PATH", Group::grading,
           "one more folder shown read-only at its own path, e.g. a language's runtime\n"
           "under /opt (repeatable)",
           [](GradeOptions& o, std::string_view, std::string_view v) -> Read {
             // Tests only that the path starts with a slash; whether the folder exists is not
             // looked at here.
             if (!v.starts_with('/')) return std::unexpected("--bind-ro takes an absolute path, not \"" + std::string(v) + "\"");
             o.read_only.emplace_back(v);
             return {};
           },
           "bind_ro", recorded<&GradeOptions::read_only>,
           restored<&GradeOptions::read_only>},
    // A gradebook records the variables' names only: a value handed to clients may be a secret.
    Option{"--env", "NAME[=VALUE]", Group::grading,
           "hand grade's variable NAME, or NAME with VALUE, to every client, beside\n"
           "PATH, HOME, LANG and TMPDIR (repeatable)",
           [](GradeOptions& o, std::string_view, std::string_view v) -> Read {
             // Without a = find gives npos and the whole text is the name. Only the name is
             // checked: for A=b=c that is A, and the text is kept whole, value included. Since the
             // recorder writes names alone, restoring this option brings back names without their
             // values.
             const std::string_view name = v.substr(0, v.find('='));
             const bool valid = !name.empty() && !std::isdigit(static_cast<unsigned char>(name.front())) &&
                                std::ranges::all_of(name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
             if (!valid) return std::unexpected("--env takes a variable's name, or NAME=VALUE, not \"" + std::string(v) + "\"");
             o.environment.emplace_back(v);
             return {};
           },
           "env", [](const GradeOptions& o) -> RecordedValue { return variable_names(o.environment); },
           restored<&GradeOptions::environment>},
    // The run records how many ran at once, which grade fills in when none was given.
    Option{"--jobs", "N", Group::grading, "submissions graded at the same time (default: the number of CPUs)",
           [](GradeOptions& o, std::string_view n, std::string_view v) { return read_number(n, v, 1, o.jobs); },
           "jobs", recorded<&GradeOptions::jobs>,
           restored<&GradeOptions::jobs>},
    Option{"--sequential", "", Group::grading,
           "one submission at a time against one server, each connection counted for\n"
           "the submission running at the time (without a sandbox, and where user\n"
           "namespaces are not available, on the machine's shared 127.0.0.1:2222)",
           set_flag<&GradeOptions::sequential>,
           "sequential", recorded<&GradeOptions::sequential>,
           restored<&GradeOptions::sequential>},
    Option{"--score", "best|last", Group::grading, "a submission's score: its best connection's, or its last one's ({})",
           [](GradeOptions& o, std::string_view n, std::string_view v) { return read_named(score_rule_names, n, v, o.score); },
           "score_rule", [](const GradeOptions& o) -> RecordedValue { return std::string(name_in(score_rule_names, o.score)); },
           [](GradeOptions& o, const RecordedValue& v) {
             // The option's name is left empty because the refusal is never shown: a text that is
             // no known rule becomes best.
             if (const auto* text = as<std::string>(v)) o.score = value_named(score_rule_names, "", *text).value_or(ScoreRule::best);
           }},
    Option{"--out", "DIR", Group::grading,
           "where grades.csv, grades.json and report.html go ({}); one grade at a\n"
           "time may use it",
           [](GradeOptions& o, std::string_view n, std::string_view v) -> Read {
             // Tells a folder that was named from the default, which the text alone could not do
             // when someone gives the default's own name. The row has no key, so the folder is not
             // recorded; its recorder is there to fill in {} in --help.
             o.out_given = true;
             return read_text<&GradeOptions::out>(o, n, v);
           },
           "", recorded<&GradeOptions::out>},
    Option{"--update", "", Group::grading,
           "grade only the given submissions and replace their rows in the gradebook\n"
           "already in --out, keeping every other row as it was",
           set_flag<&GradeOptions::update>,
           "update", recorded<&GradeOptions::update>},
    Option{"--missing-as-zero", "", Group::grading, "score a manifest's missing folder 0 rather than leaving its score empty",
           set_flag<&GradeOptions::missing_as_zero>,
           "missing_as_zero", recorded<&GradeOptions::missing_as_zero>,
           restored<&GradeOptions::missing_as_zero>},
    Option{"--platform", "NAME", Group::platform,
           "gradescope, prairielearn, classroom50 or github-classroom: grade the\n"
           "submission the platform put in DIR/submission, DIR/student or the working\n"
           "folder, and write its result file: DIR/results/results.json (classroom50:\n"
           "result.json and release-body.md in the working folder; github-classroom:\n"
           "the feedback on standard output, and result= for the classroom's grading\n"
           "reporter in $GITHUB_OUTPUT)",
           [](GradeOptions& o, std::string_view n, std::string_view v) -> Read {
             Platform platform{};
             if (auto read = read_named(platform_names, n, v, platform); !read) return read;
             o.platform = platform;
             return {};
           }},
    Option{"--platform-root", "DIR", Group::platform,
           "the platform's folder (/autograder, /grade; classroom50 and\n"
           "github-classroom: the working folder)",
           read_text<&GradeOptions::platform_root>},
    Option{"--visibility", "WHEN", Group::platform,
           "when a Gradescope student sees the tests: visible, after_due_date,\n"
           "after_published or hidden ({})",
           [](GradeOptions& o, std::string_view n, std::string_view v) { return read_named(visibility_names, n, v, o.visibility); },
           "", [](const GradeOptions& o) -> RecordedValue { return std::string(name_in(visibility_names, o.visibility)); }},
    Option{"--roster", "FILE", Group::lms,
           "a CSV with a header: name (the submission's) and any of id, sis_id, login,\n"
           "email, section; the gradebook gains those columns, and a student with no\n"
           "submission gets a row \"not submitted\" with an empty score",
           read_text<&GradeOptions::roster>},
    Option{"--export", "LMS", Group::lms,
           "also write canvas.csv, moodle.csv or blackboard.csv into --out for the LMS's\n"
           "grade import (repeatable; needs --roster and --assignment)",
           [](GradeOptions& o, std::string_view n, std::string_view v) -> Read {
             Export format{};
             if (auto read = read_named(export_names, n, v, format); !read) return read;
             // Naming a format twice keeps one entry, at the place of its first mention.
             if (std::ranges::find(o.exports, format) == o.exports.end()) o.exports.push_back(format);
             return {};
           }},
    Option{"--assignment", "NAME", Group::lms, "the exports' column that holds the score",
           read_text<&GradeOptions::assignment>},
    Option{"--shard", "K/N", Group::scale,
           "grade only shard K (0 to N-1) of N, chosen by a hash of each submission's\n"
           "name, and write results/NAME.json for each beside the gradebook",
           [](GradeOptions& o, std::string_view, std::string_view v) -> Read {
             // The text is only taken apart here; that --shards goes with auto is for
             // check_combination, as --shards may come later on the line.
             const auto shard = parse_shard(v);
             if (!shard) return std::unexpected(shard.error());
             o.shard = *shard;
             return {};
           }},
    // Its own row in --help; the parser reads it with --shard's.
    Option{"--shard", "auto", Group::scale,
           "K and N from a Kubernetes Indexed Job (JOB_COMPLETION_INDEX, N from\n"
           "--shards) or a Slurm job array (SLURM_ARRAY_TASK_ID, _MIN and _COUNT)"},
    Option{"--shards", "N", Group::scale, "the number of shards of --shard auto in a Kubernetes Indexed Job",
           [](GradeOptions& o, std::string_view n, std::string_view v) -> Read {
             // The member is optional, to tell "not given" from a count, so the number is read
             // into a local first.
             std::size_t count = 0;
             if (auto read = read_number(n, v, 1, count); !read) return read;
             o.shards = count;
             return {};
           }},
    Option{"--merge", "", Group::scale,
           "each argument is a shard's --out: join their results/ into one gradebook in\n"
           "--out (and the exports), naming every submission missing or graded twice",
           set_flag<&GradeOptions::merge>},
    // -- and --help are the parser's own.
    Option{"--", "", Group::scale, "every argument after it is a SUBMISSION"},
    Option{"-h, --help", "", Group::scale, "show this text"},
};

// The option spelled name, or nullptr.
const Option* option_named(std::string_view name) {
  // Rows without a reader are for --help alone and are skipped. That makes --shard find the K/N
  // row, whose reader takes auto as well, and not the second row of that name. The pointer is into
  // the constant table and stays valid.
  const auto found = std::ranges::find_if(option_table, [&](const Option& option) { return option.name == name && option.read; });
  return found == option_table.end() ? nullptr : &*found;
}

// Gives text for numbers and strings only; a flag or a list yields an empty text, so {} is of no
// use in the help of such an option.
std::string recorded_text(const RecordedValue& value) {
  if (const auto* number = as<std::size_t>(value)) return std::to_string(*number);
  if (const auto* text = as<std::string>(value)) return *text;
  return {};
}

// An option's rows in --help: its name and argument, then its help from the 22nd column.
std::string usage_rows(const Option& option) {
  // "  --jobs N" is 10 characters long and gets 11 spaces, so its help starts after 21. A head of
  // 21 or more, such as "  --platform-root DIR", gets two spaces and its first line starts further
  // right, while the lines below keep to the column.
  constexpr std::size_t help_column = 21;
  std::string head = "  " + std::string(option.name) + (option.argument.empty() ? "" : " " + std::string(option.argument));
  head += head.size() < help_column ? std::string(help_column - head.size(), ' ') : "  ";
  std::string help(option.help);
  // Runs the row's recorder on a fresh GradeOptions, so the default shown is the struct's own and
  // cannot drift from it: --timeout's {} becomes the initial number of seconds. Only the first {}
  // is replaced, and a row without a recorder would show it as it is.
  if (const std::size_t at = help.find("{}"); at != std::string::npos && option.record) {
    help.replace(at, 2, recorded_text(option.record(GradeOptions{})));
  }
  std::string rows = head;
  for (const char c : help) rows += c == '\n' ? "\n" + std::string(help_column, ' ') : std::string(1, c);
  return rows + "\n";
}

// Options that cannot go together, or that need another: the first such pair's text.
std::expected<void, std::string> check_combination(const GradeOptions& options) {
  // Only a run over a class needs submissions or a manifest by this rule; --platform and --merge
  // have their own rules for what is given.
  const bool grades_a_class = !options.platform && !options.merge;
  if (options.platform) {
    if (!options.submissions.empty() || options.manifest) {
      return std::unexpected("--platform grades the one submission the platform put in place: give no SUBMISSION and no --manifest");
    }
    // These pairs are tried in order and the first one given is named, so --update together with
    // --merge is reported as --update. --merge is refused here, which is why the code below may
    // take merge to mean no platform.
    for (const auto& [given, name] : {std::pair{options.update, "--update"}, std::pair{options.shard.has_value(), "--shard"},
                                      std::pair{options.merge, "--merge"}, std::pair{options.roster.has_value(), "--roster"},
                                      std::pair{!options.exports.empty(), "--export"}, std::pair{options.sequential, "--sequential"}}) {
      if (given) return std::unexpected(std::string("--platform grades one submission: ") + name + " is for a class");
    }
  } else if (options.platform_root) {
    return std::unexpected(std::string("--platform-root needs --platform"));
  }
  // An empty platform also differs from gradescope, so the option is refused without any
  // --platform. Only the value is compared, not whether the option was given: --visibility visible
  // passes on any run.
  if (options.visibility != Visibility::visible && options.platform != Platform::gradescope) {
    return std::unexpected(std::string("--visibility is Gradescope's: it needs --platform gradescope"));
  }
  // Here the submissions are the shards' --out folders, so they are required, while whatever would
  // choose what to grade is refused.
  if (options.merge) {
    for (const auto& [given, name] : {std::pair{options.update, "--update"}, std::pair{options.shard.has_value(), "--shard"},
                                      std::pair{options.manifest.has_value(), "--manifest"}}) {
      if (given) return std::unexpected(std::string("--merge joins shards' gradebooks: it grades nothing, so ") + name + " has no use");
    }
    if (options.submissions.empty()) return std::unexpected(std::string("--merge needs the --out folders of the shards to join"));
  }
  // --shard 2/8 carries its own count, so --shards 8 beside it is refused, as is --shards with no
  // --shard. The reverse, --shard auto without --shards, passes here.
  if (options.shards && !(options.shard && options.shard->automatic)) {
    return std::unexpected(std::string("--shards N is the count of --shard auto"));
  }
  // The list is known not to be empty, so front() is valid; it is the first format named on the
  // command line.
  if (!options.exports.empty() && !options.roster) {
    return std::unexpected("--export " + std::string(export_name(options.exports.front())) +
                           " needs --roster: the LMS knows students by the roster's IDs, not by their folders");
  }
  if (!options.exports.empty() && !options.assignment) {
    return std::unexpected(std::string("--export needs --assignment NAME: the LMS's column that the scores go into"));
  }
  // Comes last, so that a wrong pair of options is reported before a missing submission.
  if (grades_a_class && !options.help && options.submissions.empty() && !options.manifest) {
    return std::unexpected(std::string("no submission given: name one or more folders, or a --manifest"));
  }
  return {};
}

}  // namespace

std::string_view platform_name(Platform platform) { return name_in(platform_names, platform); }
std::string_view visibility_name(Visibility visibility) { return name_in(visibility_names, visibility); }
std::string_view export_name(Export format) { return name_in(export_names, format); }

// Cuts each entry at its first =, so TOKEN=a=b gives TOKEN and an entry without = is kept whole.
// Order and duplicates stay as they are.
std::vector<std::string> variable_names(const std::vector<std::string>& variables) {
  std::vector<std::string> names;
  for (const std::string& variable : variables) names.push_back(variable.substr(0, variable.find('=')));
  return names;
}

// Puts together the head, each group with its rows, and the tail. The program's name must be
// replaced while text holds only the head, so that nothing in the options' help is touched.
std::string grade_usage_text(std::string_view program) {
  std::string text = "Usage: " + std::string(program) + std::string(usage_head);
  // The other forms' lines, under the first, name the program as it was run too.
  const std::string_view other_form = "\n       grade --";
  // The 8 skips the line feed and the seven spaces, to land on the word grade. Searching goes on
  // from behind the match, so a name that was just put in is not looked at again and the loop ends
  // when no further form is found.
  for (std::size_t at = 0; (at = text.find(other_form, at)) != std::string::npos; at += other_form.size()) {
    text.replace(at + 8, std::string_view("grade").size(), program);
  }
  for (const GroupText& group : group_texts) {
    text += "\n" + std::string(group.heading) + "\n";
    for (const Option& option : option_table) {
      if (option.group == group.group) text += usage_rows(option);
    }
    text += group.after;
  }
  return text + std::string(usage_tail);
}

// Takes each row that has a key, options left at their defaults included, so that a record is
// complete without knowing what the defaults were. A row's recorder must exist wherever its key
// does.
std::vector<RecordedOption> recorded_options(const GradeOptions& options) {
  std::vector<RecordedOption> recorded;
  for (const Option& option : option_table) {
    if (!option.recorded_as.empty()) recorded.push_back({option.recorded_as, option.record(options)});
  }
  return recorded;
}

// An unknown key changes nothing, and neither does one whose row has no restorer: update is
// recorded but does not come back, as it tells how a gradebook was written. Keys are restored one
// at a time and no combination is checked.
void restore_recorded_option(GradeOptions& options, std::string_view key, const RecordedValue& value) {
  for (const Option& option : option_table) {
    if (option.recorded_as == key && option.restore) option.restore(options, value);
  }
}

// Two loops share i: the first reads options up to the first submission, the second takes the rest
// as it stands. For --jobs 2 a --update the submissions are a and --update. A refusal returns at
// once; the options are handed out only after all was read.
std::expected<GradeOptions, std::string> parse_grade_options(std::span<const std::string_view> arguments) {
  GradeOptions options;
  std::size_t i = 0;
  // Options come first: from the first SUBMISSION on, nothing is an option, so that no folder's
  // name that a shell's * puts after it can become one.
  for (; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (!argument.starts_with("-") || argument == "-") break;
    // Stepped over here, so that it does not become a submission itself; a second -- right after
    // it would be one.
    if (argument == "--") {
      ++i;
      break;
    }
    // Does not end the reading: a later unknown option or bad value is still refused, even though
    // help was asked for.
    if (argument == "-h" || argument == "--help") {
      options.help = true;
      continue;
    }
    const Option* option = option_named(argument);
    if (!option) return std::unexpected("unknown option " + std::string(argument));
    // Catches a shell's * that put a file with an option's name among the arguments. The link
    // itself is looked at, not its target, so a dangling link counts too, and so does any answer
    // other than "not found". Only the option's name is tested, never its value, and -- and --help
    // were dealt with before this point.
    if (std::error_code error; std::filesystem::symlink_status(std::string(argument), error).type() != std::filesystem::file_type::not_found) {
      return std::unexpected(std::string(argument) + " is an option, and also the name of a file here: name that folder ./" +
                             std::string(argument) + ", or put -- before the submissions");
    }
    std::string_view value;
    // The next argument is the value whatever it looks like, so --command --out makes "--out" the
    // command. Flags leave value empty, and their readers ignore it.
    if (!option->argument.empty()) {
      if (i + 1 == arguments.size()) return std::unexpected(std::string(argument) + " needs a value");
      value = arguments[++i];
    }
    if (auto read = option->read(options, argument, value); !read) return std::unexpected(read.error());
  }
  for (; i < arguments.size(); ++i) options.submissions.emplace_back(arguments[i]);
  // With --help a wrong combination is forgiven, so that grade --help --export canvas still shows
  // the text; without it the first conflict is the answer.
  if (const auto combined = check_combination(options); !combined && !options.help) return std::unexpected(combined.error());
  return options;
}

}  // namespace grade
