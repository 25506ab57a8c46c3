/*
 * Turns grade's command line into a GradeOptions and holds the text of --help. One pass from left
 * to right starts from the struct's defaults: each argument adds a submission or sets a field, so
 * folders and options may be mixed, and an option that holds one value keeps the last one given.
 * Helpers inside the loop share its index, so reading an option's value also steps over it. The
 * first argument that is refused ends the pass with one line of text, and whether there is
 * anything to grade is asked only after the loop.
 */
#include "options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace grade {
namespace {

// Begins with a space because grade_usage_text puts "Usage: " and the program's name right before
// it. GRADE_INSTALLED_SERVER_NAME is joined in as a neighbouring string literal, so the build must
// define it with its quotes. The defaults named here (30, 1024, 256, best, grades) are typed by
// hand and must change together with GradeOptions' initializers.
constexpr std::string_view usage_text =
    R"( [options] SUBMISSION...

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
  --                 every argument after it is a SUBMISSION
  -h, --help         show this text

grade refuses to run clients where the kernel does not allow the sandbox, and says what to allow.
A client that never connects scores 0. On a terminal grade shows its progress on one line;
otherwise it prints one line per submission graded. Each file of the gradebook is replaced whole;
each row says when it was graded, and grades.json records the run. Ctrl-C or SIGTERM ends the
clients and writes the gradebook: every submission finished, the others not graded (interrupted).
Exit status: 0 when every submission was graded (whatever the scores), 1 when one could not be
run or the server could not be started, 2 for a wrong command line or an --out in use by another
grade, 130 after Ctrl-C (128 and the signal's number after another signal).
)";

// Reads the whole of text as a decimal number, or returns a refusal that names the option, the
// minimum and the text as it was given.
std::expected<std::size_t, std::string> parse_number(std::string_view option, std::string_view text,
                                                     std::size_t minimum) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit and reports success for what came
  // before, so end must be compared too: "12x" would otherwise pass as 12. For an unsigned type it
  // accepts no sign and no leading space, and a number too large for size_t sets error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < minimum) {
    return std::unexpected(std::string(option) + " takes a whole number of at least " +
                           std::to_string(minimum) + ", not \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace

std::string grade_usage_text(std::string_view program) { return "Usage: " + std::string(program) + std::string(usage_text); }

// Each branch below either sets its field or returns, so a caller gets complete options or a text,
// never options read halfway.
std::expected<GradeOptions, std::string> parse_grade_options(std::span<const std::string_view> arguments) {
  GradeOptions options;
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // A lone "-" counts as a submission, and so does everything after "--", even a second "--":
    // the arguments -- --jobs give one submission named --jobs.
    if (options_ended || !argument.starts_with("-") || argument == "-") {
      options.submissions.emplace_back(argument);
      continue;
    }
    // Takes the next argument whatever it looks like, so --command --out makes "--out" the
    // command. It moves the loop's own i, so it must be called once at most for each option; a
    // second call would swallow another argument.
    const auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (i + 1 == arguments.size()) return std::unexpected(std::string(argument) + " needs a value");
      return arguments[++i];
    };
    // Passes on value's refusal when nothing follows the option, so a missing number and a wrong
    // one get different texts.
    const auto number = [&](std::size_t minimum) -> std::expected<std::size_t, std::string> {
      const auto text = value();
      if (!text) return std::unexpected(text.error());
      return parse_number(argument, *text, minimum);
    };
    if (argument == "-h" || argument == "--help") {
      // Reading goes on after --help, so a wrong option later on is still refused; help only lifts
      // the need for a submission.
      options.help = true;
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument == "--command" || argument == "--manifest" || argument == "--server" ||
               argument == "--out") {
      const auto text = value();
      if (!text) return std::unexpected(text.error());
      if (text->empty()) return std::unexpected(std::string(argument) + " needs a value that is not empty");
      if (argument == "--command") options.command = *text;
      if (argument == "--manifest") options.manifest = *text;
      if (argument == "--server") options.server = *text;
      if (argument == "--out") options.out = *text;
    } else if (argument == "--timeout") {
      const auto seconds = number(1);
      if (!seconds) return std::unexpected(seconds.error());
      options.timeout = std::chrono::seconds(*seconds);
    } else if (argument == "--memory") {
      // 0 means no limit and would fail the minimum of 16, so it is recognised before number is
      // called, and ++i steps over it as value would have done. Only the exact text "0" counts:
      // "00" goes to number and is refused.
      const auto mib = arguments.size() > i + 1 && arguments[i + 1] == "0" ? (++i, std::size_t{0}) : number(16);
      if (!mib) return std::unexpected(mib.error());
      options.memory_mib = *mib;
    } else if (argument == "--jobs") {
      // --jobs 0 is refused, since 0 is the field's default and stands for the number of CPUs.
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
        // Without a = find gives npos and the whole text is the name; for A=b=c the name is A, as
        // only the first = divides.
        const std::string_view name = text->substr(0, text->find('='));
        // The casts are needed because isdigit and isalnum are undefined for a negative char,
        // which a byte above 127 can be.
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
  // Asked last, because a folder or --manifest may stand anywhere on the line. A manifest alone is
  // enough.
  if (!options.help && options.submissions.empty() && !options.manifest) {
    return std::unexpected("no submission given: name one or more folders, or a --manifest");
  }
  return options;
}

}  // namespace grade
