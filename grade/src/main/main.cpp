// grade: runs a class's clients, each against a server of its own, and writes the gradebook.

#include "gradebook/gradebook.hpp"
#include "system/signal_name.hpp"
#include "text/text.hpp"
#include "gradebook/gradebook_reader.hpp"
#include "gradebook/hints.hpp"
#include "options/options.hpp"
#include "files/out_folder.hpp"
#include "system/spawn.hpp"
#include "gradebook/progress.hpp"
#include "run/runner.hpp"
#include "class/submissions.hpp"
#include "sandbox/control_groups.hpp"
#include "class/exports.hpp"
#include "platforms/platform.hpp"
#include "class/roster.hpp"
#include "sandbox/sandbox.hpp"
#include "system/processors.hpp"
#include "class/shards.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef GRADE_VERSION
#define GRADE_VERSION "unknown"
#endif

namespace {

// The name grade was run as, which its messages speak of: hecheck-grade, as installed.
std::string program = "grade";


std::size_t available_cpus() { return std::max<std::size_t>(1, sys::allowed_processors().size()); }

// Interrupting grade ends the clients it runs (each in a process group of its own, so the
// terminal's signal does not reach them); its servers end with it by themselves. The signal
// thread touches nothing the grading threads own: it raises the interruption, on which what runs
// comes back not graded at once, and kills the clients; main then writes the gradebook. A second
// signal ends grade at once.
void end_clients_when_interrupted(grade::Interruption& interruption) {
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::thread([ending, &interruption] {
    int signal = 0;
    sigwait(&ending, &signal);
    interruption.raise(signal);
    sys::kill_registered_process_groups();
    sigwait(&ending, &signal);
    sys::kill_registered_process_groups();
    grade::sandbox::ControlGroups::remove_every_group();
    std::fputs(("\n" + program + ": interrupted again; no gradebook written\n").c_str(), stderr);
    std::_Exit(grade::interrupted_exit_base + signal);
  }).detach();
}

// Every way grade ends early: the line it prints after its own name, and its exit status.
struct Failure {
  std::string text;
  int status;
};
template <class Value>
using Outcome = std::expected<Value, Failure>;

std::unexpected<Failure> fail(std::string text, int status) { return std::unexpected(Failure{std::move(text), status}); }

// An --out inside a folder being graded would hand the class's gradebook to that student. A path
// that does not exist yet is made whole first: weakly_canonical leaves a relative one relative.
std::expected<void, std::string> outside_every_submission(const std::string& out,
                                                          const std::vector<grade::Submission>& submissions) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::weakly_canonical(std::filesystem::absolute(out, error), error);
  for (const grade::Submission& submission : submissions) {
    const std::filesystem::path folder = std::filesystem::weakly_canonical(submission.folder, error);
    const auto [end, _] = std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
    if (end == folder.end()) {
      return std::unexpected("--out " + out + " is inside the folder of the submission " + submission.name +
                             ": write the gradebook elsewhere");
    }
  }
  return {};
}

// Where a student's check of a client in its own folder keeps its gradebook: the user's cache.
std::filesystem::path self_check_folder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache != nullptr && *cache == '/') return std::filesystem::path(cache) / "hecheck" / "grades";
  if (home != nullptr && *home == '/') return std::filesystem::path(home) / ".cache" / "hecheck" / "grades";
  return std::filesystem::temp_directory_path() / ("hecheck-grades-" + std::to_string(getuid()));
}

std::vector<grade::SubmissionResult> grade_in_parallel(const std::vector<grade::Submission>& submissions,
                                                       const grade::RunSettings& settings, std::size_t jobs,
                                                       grade::Progress& progress) {
  std::vector<grade::SubmissionResult> results(submissions.size());
  std::atomic<std::size_t> next = 0;
  const auto work = [&] {
    for (std::size_t i; (i = next++) < submissions.size();) {
      if (settings.interruption->raised()) {
        results[i] = grade::not_graded(submissions[i]);
        continue;
      }
      progress.started(i, submissions[i].name);
      results[i] = grade::grade_alone(submissions[i], settings);
      progress.finished(i, results[i]);
    }
  };
  std::vector<std::jthread> workers;
  for (std::size_t i = 0; i < std::min(jobs, submissions.size()); ++i) workers.emplace_back(work);
  return results;
}

// The variables of --env with their values; fails naming one grade's environment lacks.
std::expected<std::vector<std::string>, std::string> handed_on(const std::vector<std::string>& names) {
  std::vector<std::string> variables;
  for (const std::string& name : names) {
    if (name.find('=') != std::string::npos) {
      variables.push_back(name);
      continue;
    }
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::unexpected("--env " + name + ": grade's environment has no " + name);
    variables.push_back(name + "=" + value);
  }
  return variables;
}

std::size_t count_of(const std::vector<grade::SubmissionResult>& results, std::optional<grade::Ungraded> ungraded) {
  return static_cast<std::size_t>(std::ranges::count_if(results, [&](const grade::SubmissionResult& result) {
    return result.ungraded == ungraded && (ungraded || !result.not_run);
  }));
}

// A sandbox that cannot be made: what grade says, and the cause alone, without the advice to the
// instructor, for a platform's result.
struct SandboxFailure {
  std::string text;
  int status;
  std::string cause;
};

// prepare_sandboxes: what every client's sandbox shares, with the limits of the command line; a
// line on the console when some limit holds per process only. On a platform, whose container may
// refuse the namespaces, the container itself may be the sandbox. Fails with the reason and the
// exit status: a variable of --env that grade lacks, or a kernel that refuses the sandbox.
std::expected<grade::sandbox::Sandboxes, SandboxFailure> prepare_sandboxes(const grade::GradeOptions& options) {
  const auto environment = handed_on(options.environment);
  if (!environment) return std::unexpected(SandboxFailure{environment.error(), grade::usage_exit_status, environment.error()});
  const grade::sandbox::Limits limits{options.timeout, options.memory_mib, options.processes, options.disk_mib};
  const grade::sandbox::Settings settings{limits, options.read_only, *environment};
  using Form = grade::sandbox::Sandboxes::ContainerForm;
  auto prepared = grade::sandbox::Sandboxes::prepare_in_container(settings, options.platform ? Form::where_refused
                                                                                             : Form::where_proc_masked);
  if (!prepared) {
    return std::unexpected(SandboxFailure{"cannot run students' clients in a sandbox here: " + prepared.error() +
                                              ". To run them unconfined, able to reach whatever grade can, pass --no-sandbox.",
                                          grade::not_run_exit_status, "the sandbox could not be made: " + prepared.error()});
  }
  if (prepared->in_container()) std::cerr << program << ": " << prepared->why_in_container() << '\n';
  std::cerr << program << ": limits hold " << prepared->limits_text(program) << '\n';
  return std::move(*prepared);
}

const char* variable(const char* name) { return std::getenv(name); }

// Where the limits of --no-sandbox held: the client's own address space and the wall time only.
std::string unconfined_limits_text(const grade::GradeOptions& options) {
  return "per process: " + (options.memory_mib ? "memory " + std::to_string(options.memory_mib) + " MiB of address space (RLIMIT_AS)"
                                                : std::string("no memory limit")) +
         "; nothing else: clients ran unconfined (--no-sandbox)";
}

// The --roster, read and checked against what each --export needs to find students by.
std::expected<std::optional<grade::Roster>, std::string> roster_of(const grade::GradeOptions& options) {
  if (!options.roster) return std::nullopt;
  auto roster = grade::read_roster(*options.roster);
  if (!roster) return std::unexpected(roster.error());
  for (const grade::Export format : options.exports) {
    if (const auto usable = grade::check_export(format, grade::columns_of(*roster)); !usable) return std::unexpected(usable.error());
  }
  return std::move(*roster);
}

// grade_on_platform grades the one submission the platform laid out under its root and writes the
// platform's result file, which says so too when grading itself failed.
Outcome<int> grade_on_platform(const grade::GradeOptions& options, const grade::Interruption& interruption) {
  const grade::Platform platform = *options.platform;
  const std::filesystem::path root = options.platform_root ? std::filesystem::path(*options.platform_root)
                                                           : grade::platform_default_root(platform);
  const auto started = std::chrono::steady_clock::now();
  grade::PlatformReport report;
  report.visibility = options.visibility;
  const auto finish = [&]() -> Outcome<int> {
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout.flush();
    const auto written = grade::write_platform_result(platform, {root, variable}, report);
    if (!written) return fail(written.error(), grade::grading_failed_exit_status);
    if (report.result && !report.failure) {
      std::cout << grade::visible_text(report.result->submission.name) << ": " << report.result->score << "/100"
                << (written->empty() ? std::string() : "; results in " + *written) << '\n';
    }
    if (interruption.raised()) {
      return fail("grading failed: " + report.failure.value_or("interrupted"), grade::interrupted_exit_base + interruption.signal());
    }
    if (report.failure) return fail("grading failed: " + *report.failure, grade::grading_failed_exit_status);
    return grade::graded_exit_status;
  };
  const std::filesystem::path folder = grade::platform_submission_folder(platform, root);
  if (std::error_code error; !std::filesystem::is_directory(folder, error)) {
    report.failure = "no submission in " + folder.string();
    return finish();
  }
  if (const auto kept = grade::keep_from_clients(root); !kept) {
    report.failure = kept.error();
    return finish();
  }
  grade::GradeOptions one = options;
  one.submissions = {folder.string()};
  const auto submissions = grade::plan_submissions(one);
  const auto server = grade::find_server(options);
  if (!submissions || !server) {
    report.failure = submissions ? server.error() : submissions.error();
    return finish();
  }
  grade::RunSettings settings{*server, options.timeout, options.memory_mib, options.score};
  settings.interruption = &interruption;
  std::optional<grade::sandbox::Sandboxes> sandboxes;
  if (!options.no_sandbox) {
    auto prepared = prepare_sandboxes(options);
    if (!prepared) {
      report.failure = prepared.error().cause;
      return finish();
    }
    sandboxes.emplace(std::move(*prepared));
    settings.sandboxes = &*sandboxes;
  }
  if (sandboxes && sandboxes->in_container()) {
    // The container's sandbox shares the container's network: the server listens on its port.
    report.guarantees = sandboxes->guarantees_text();
    // The instructor's to weigh, in the platform's log: the student's feedback asks nothing of it.
    std::cerr << program << ": " << report.guarantees << '\n';
    auto shared = grade::SharedServer::start(settings);
    if (!shared) {
      report.failure = shared.error();
      return finish();
    }
    report.result = shared->grade(submissions->front());
  } else {
    report.result = grade::grade_alone(submissions->front(), settings);
  }
  // A folder that gives no way to start its client is the submission's own doing; anything else
  // that kept the client from running is the grader's.
  if (report.result->not_run && !report.result->submission.problem) report.failure = *report.result->not_run;
  // A platform that ends grade (its time limit) still reads a result: one that names the signal.
  if (interruption.raised()) report.failure = "grading was interrupted by " + sys::signal_name(interruption.signal());
  return finish();
}

// merge joins the shards' results into one gradebook in --out, with the roster and the exports;
// it writes nothing when a submission is missing or graded twice.
Outcome<int> merge(const grade::GradeOptions& options, const std::vector<std::string>& command_line) {
  auto merged = grade::merge_shards(options.submissions);
  if (!merged) return fail(merged.error(), grade::not_run_exit_status);
  if (!merged->problems.empty()) {
    for (const std::string& problem : merged->problems) std::cerr << program << ": " << grade::visible_text(problem) << '\n';
    return fail("no gradebook written: grade what is missing, or leave out what was graded twice, and merge again",
                grade::not_run_exit_status);
  }
  std::vector<grade::SubmissionResult> results = std::move(merged->results);
  if (!options.guide && merged->run.options.guide) grade::set_guide_location(*merged->run.options.guide);
  const auto roster = roster_of(options);
  if (!roster) return fail(roster.error(), grade::usage_exit_status);
  if (*roster) {
    results = grade::apply_roster(std::move(results), **roster, [](std::string_view) { return true; },
                                  merged->run.options.missing_as_zero);
  }
  grade::RunRecord record = std::move(merged->run);
  record.command_line = command_line;
  const auto lock = grade::FolderLock::take(options.out);
  if (!lock) return fail(lock.error().text, lock.error().in_use ? grade::usage_exit_status : grade::not_run_exit_status);
  if (const auto written = grade::write_gradebook(options.out, results, record); !written) {
    return fail(written.error(), grade::not_run_exit_status);
  }
  if (const auto exported = grade::write_exports(options.out, options.exports, results, options.assignment.value_or(""));
      !exported) {
    return fail(exported.error(), grade::not_run_exit_status);
  }
  std::cout << "Merged " << results.size() << " rows from " << options.submissions.size() << " shards; gradebook in "
            << options.out << "/\n";
  return grade::graded_exit_status;
}

// The run as grades.json records it, from its start: the command line without --env's values,
// which may be secrets.
grade::RunRecord record_of_start(const std::vector<std::string>& given) {
  grade::RunRecord record;
  record.started = grade::utc_text(std::chrono::system_clock::now());
  record.version = GRADE_VERSION;
  record.command_line = given;
  for (std::size_t i = 1; i + 1 < record.command_line.size(); ++i) {
    std::string& next = record.command_line[i + 1];
    if (record.command_line[i] == "--env" && next.find('=') != std::string::npos) next = next.substr(0, next.find('=')) + "=…";
  }
  return record;
}

// What grading a class needs before its first client starts, each part checked.
struct ClassPlan {
  std::vector<grade::Submission> whole_class;
  std::optional<grade::Shard> shard;
  std::vector<grade::Submission> submissions;  // the whole class, or the shard's part of it
  std::optional<grade::Roster> roster;
  std::filesystem::path server;
  std::optional<grade::sandbox::Sandboxes> sandboxes;
  bool sequential = false;
  std::optional<grade::FolderLock> lock;  // held from the reading of the gradebook to the writing of the new one
  std::vector<grade::SubmissionResult> kept;  // --update: the gradebook's rows as they were
  std::vector<grade::EarlierRun> earlier;     // --update: the runs those rows come from
};

// plan_class may move the gradebook's default folder out of the one submission it would be inside.
Outcome<ClassPlan> plan_class(grade::GradeOptions& options) {
  ClassPlan plan;
  auto whole_class = grade::plan_submissions(options);
  if (!whole_class) return fail(whole_class.error(), grade::usage_exit_status);
  plan.whole_class = std::move(*whole_class);
  if (options.shard) {
    const auto resolved = grade::resolve_shard(*options.shard, options.shards, variable);
    if (!resolved) return fail(resolved.error(), grade::usage_exit_status);
    plan.shard = *resolved;
  }
  plan.submissions = plan.shard ? grade::in_shard(plan.whole_class, *plan.shard) : plan.whole_class;
  auto rostered = roster_of(options);
  if (!rostered) return fail(rostered.error(), grade::usage_exit_status);
  plan.roster = std::move(*rostered);
  if (const auto outside = outside_every_submission(options.out, plan.submissions); !outside) {
    if (options.out_given || plan.submissions.size() != 1) return fail(outside.error(), grade::usage_exit_status);
    // A student checking a client in its own folder, as the guide says: the gradebook goes where
    // it is not handed in with the client.
    const std::filesystem::path name = std::filesystem::path(plan.submissions[0].name).filename();
    options.out = (self_check_folder() / (name.empty() ? std::filesystem::path("submission") : name)).string();
    std::cerr << program << ": the gradebook would be inside the folder graded, which is handed in: it goes to "
              << grade::visible_text(options.out) << " instead\n";
  }
  const std::filesystem::path gradebook = std::filesystem::path(options.out) / "grades.json";
  if (std::error_code error; options.update && !std::filesystem::exists(gradebook, error)) {
    return fail("--update: " + options.out + " holds no gradebook to update (no grades.json)", grade::usage_exit_status);
  }
  const auto server = grade::find_server(options);
  if (!server) return fail(server.error(), grade::not_run_exit_status);
  plan.server = *server;

  plan.sequential = options.sequential;
  if (!options.no_sandbox) {
    auto prepared = prepare_sandboxes(options);
    if (!prepared) return fail(prepared.error().text, prepared.error().status);
    plan.sandboxes.emplace(std::move(*prepared));
    // The container's form shares the container's one port.
    if (plan.sandboxes->in_container()) plan.sequential = true;
  } else if (!plan.sequential) {
    if (const auto available = sys::user_namespaces_available(); !available) {
      std::cerr << program << ": user namespaces are not available here (" << available.error()
                << "): grading one submission at a time against one server on 127.0.0.1:2222\n";
      plan.sequential = true;
    }
  }

  auto lock = grade::FolderLock::take(options.out);
  if (!lock) return fail(lock.error().text, lock.error().in_use ? grade::usage_exit_status : grade::not_run_exit_status);
  plan.lock.emplace(std::move(*lock));
  if (options.update) {
    auto read = grade::read_gradebook(gradebook);
    if (!read) return fail("--update: " + read.error(), grade::not_run_exit_status);
    plan.kept = std::move(*read);
    plan.earlier = grade::earlier_runs(gradebook);
  }
  return plan;
}

// Grades the plan's submissions, all at once or one after another, showing the progress.
Outcome<std::vector<grade::SubmissionResult>> grade_submissions(const ClassPlan& plan, const grade::GradeOptions& options,
                                                                std::size_t jobs, const grade::Interruption& interruption) {
  grade::RunSettings settings{plan.server, options.timeout, options.memory_mib, options.score};
  settings.missing_as_zero = options.missing_as_zero;
  settings.interruption = &interruption;
  settings.sandboxes = plan.sandboxes ? &*plan.sandboxes : nullptr;
  const std::vector<grade::Submission>& submissions = plan.submissions;
  grade::Progress progress(stdout, submissions.size(), isatty(STDOUT_FILENO) == 1, options.timeout);
  std::vector<grade::SubmissionResult> results;
  if (plan.sequential) {
    auto shared = grade::SharedServer::start(settings);
    if (!shared && !interruption.raised()) {
      progress.done();
      return fail(shared.error(), grade::not_run_exit_status);
    }
    for (std::size_t i = 0; i < submissions.size(); ++i) {
      if (interruption.raised()) {
        results.push_back(grade::not_graded(submissions[i]));
        continue;
      }
      progress.started(i, submissions[i].name);
      results.push_back(shared->grade(submissions[i]));
      progress.finished(i, results.back());
    }
  } else {
    results = grade_in_parallel(submissions, settings, jobs, progress);
  }
  progress.done();
  return results;
}

// One line on standard error for each submission with something to say of how it was started.
void say_what_could_not_run(const std::vector<grade::SubmissionResult>& results) {
  for (const grade::SubmissionResult& result : results) {
    if (result.submission.start_note) {
      std::cerr << program << ": " << grade::visible_text(result.submission.name) << ": "
                << grade::visible_text(*result.submission.start_note) << '\n';
    }
    if (result.not_run) {
      std::cerr << program << ": " << grade::visible_text(result.submission.name) << " could not be run: "
                << grade::visible_text(*result.not_run) << '\n';
    } else if (result.ungraded == grade::Ungraded::not_submitted) {
      std::cerr << program << ": " << grade::visible_text(result.submission.name) << " was not submitted: no folder "
                << grade::visible_text(result.submission.folder.string()) << '\n';
    }
  }
}

// The gradebook's rows: the fresh results, over the kept rows with --update, and the roster's
// students who handed nothing in. Returns how many of those there were.
std::size_t join_rows(std::vector<grade::SubmissionResult>& results, ClassPlan& plan, const grade::GradeOptions& options) {
  if (options.update) results = grade::merge_rows(std::move(plan.kept), std::move(results));
  if (!plan.roster) return 0;
  const std::size_t before = results.size();
  const auto& shard = plan.shard;
  const auto mine = [&](std::string_view name) { return !shard || grade::shard_of(name, shard->count) == shard->index; };
  results = grade::apply_roster(std::move(results), *plan.roster, mine, options.missing_as_zero);
  if (const auto strangers = grade::not_on_roster(results); !strangers.empty()) {
    std::string names;
    for (const std::string& name : strangers) names += (names.empty() ? "" : ", ") + grade::visible_text(name);
    std::cerr << program << ": not on the roster " << *options.roster << ": " << names << '\n';
  }
  return results.size() - before;
}

Outcome<int> grade_class(grade::GradeOptions options, grade::RunRecord record, const grade::Interruption& interruption) {
  auto plan = plan_class(options);
  if (!plan) return std::unexpected(plan.error());
  const std::size_t jobs = plan->sequential ? 1 : options.jobs ? options.jobs : available_cpus();
  auto graded_results = grade_submissions(*plan, options, jobs, interruption);
  if (!graded_results) return std::unexpected(graded_results.error());
  std::vector<grade::SubmissionResult> results = std::move(*graded_results);

  const std::size_t interrupted = count_of(results, grade::Ungraded::interrupted);
  if (interrupted == results.size() && interruption.raised()) {
    return fail("interrupted by " + sys::signal_name(interruption.signal()) + " before any submission was graded; " +
                    options.out + " is as it was",
                grade::interrupted_exit_base + interruption.signal());
  }
  say_what_could_not_run(results);
  const std::size_t fresh = results.size();
  const std::size_t graded = count_of(results, std::nullopt);
  const std::size_t not_submitted = count_of(results, grade::Ungraded::not_submitted);
  const bool not_run = std::ranges::any_of(results, [](const grade::SubmissionResult& result) { return result.not_run.has_value(); });
  const std::string feedback = fresh == 1 && isatty(STDOUT_FILENO) == 1 && !results[0].ungraded
                                   ? grade::feedback_markdown(results[0], {results[0].submission.name})
                                   : std::string();
  // A shard's results are its own rows as graded, before the roster joins them: merging adds the
  // roster over the whole class.
  const std::vector<grade::SubmissionResult> shard_rows = plan->shard ? results : std::vector<grade::SubmissionResult>();
  const std::size_t roster_missing = join_rows(results, *plan, options);

  record.finished = grade::utc_text(std::chrono::system_clock::now());
  record.server = plan->server.string();
  record.limits = plan->sandboxes ? plan->sandboxes->limits_text(program) : unconfined_limits_text(options);
  record.earlier = plan->earlier;
  record.options = options;
  record.options.sequential = plan->sequential;
  record.options.jobs = jobs;
  if (plan->sandboxes) record.guarantees = plan->sandboxes->guarantees_text();
  if (interruption.raised()) record.interrupted_by = interruption.signal();
  if (const auto written = grade::write_gradebook(options.out, results, record); !written) {
    return fail(written.error(), grade::not_run_exit_status);
  }
  if (plan->shard) {
    if (const auto written = grade::write_results(options.out, shard_rows, record, *plan->shard, plan->whole_class); !written) {
      return fail(written.error(), grade::not_run_exit_status);
    }
  }
  if (const auto exported = grade::write_exports(options.out, options.exports, results, options.assignment.value_or(""));
      !exported) {
    return fail(exported.error(), grade::not_run_exit_status);
  }
  std::string summary = "Graded " + std::to_string(graded) + " of " + std::to_string(fresh) + " submissions";
  if (not_submitted) summary += "; " + std::to_string(not_submitted) + " not submitted";
  if (roster_missing) summary += "; " + std::to_string(roster_missing) + " of the roster not submitted";
  if (plan->shard) summary += " (shard " + std::to_string(plan->shard->index) + " of " + std::to_string(plan->shard->count) + ")";
  if (interrupted) summary += "; " + std::to_string(interrupted) + " not graded (interrupted)";
  summary += "; gradebook in " + options.out + "/ (grades.csv, grades.json, report.html, feedback/)";
  if (options.update) summary += ", " + std::to_string(results.size()) + " rows in all";
  // One submission on a terminal: a student checking a client reads the whole feedback here.
  if (!feedback.empty()) std::cout << '\n' << feedback << '\n';
  std::cout << summary << '\n';
  if (interruption.raised()) {
    return fail("interrupted by " + sys::signal_name(interruption.signal()) + ": the gradebook holds every submission "
                    "finished, the others as not graded (interrupted)",
                grade::interrupted_exit_base + interruption.signal());
  }
  return not_run ? grade::not_run_exit_status : grade::graded_exit_status;
}

// Reads the command line and does what it asks: help, a platform's submission, a merge of
// shards, or a class.
Outcome<int> run(int argc, char** argv, const std::vector<std::string>& given, const grade::Interruption& interruption) {
  grade::RunRecord record = record_of_start(given);
  const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
  const auto options = grade::parse_grade_options(arguments);
  if (!options) return fail(options.error() + "\nRun " + program + " --help to see the options.", grade::usage_exit_status);
  if (options->help) {
    std::cout << grade::grade_usage_text(program);
    return 0;
  }
  // A student reads the guide where the class does, not on the machine that graded them.
  if (options->guide) grade::set_guide_location(*options->guide);
  // Before any thread but the signal thread, and before any child: its processes move with it.
  if (!options->no_sandbox && !options->merge) {
    if (const auto rerun = grade::sandbox::run_in_own_scope(std::vector<std::string>(argv, argv + argc)); !rerun) {
      std::cerr << program << ": " << rerun.error() << '\n';
    }
  }
  if (options->platform) return grade_on_platform(*options, interruption);
  if (options->merge) return merge(*options, record.command_line);
  return grade_class(*options, std::move(record), interruption);
}

}  // namespace

int main(int argc, char** argv) {
  // A sandbox's first process is this binary, before anything of grade's own.
  if (argc > 1 && std::string_view(argv[1]) == "--sandbox-init") grade::sandbox::run_init(argc, argv);
  std::vector<std::string> given(argv, argv + argc);
  // Run again in a scope of its own, grade was given its binary's path as argv[0].
  if (const auto name = grade::sandbox::name_before_own_scope(); name && !given.empty()) given.front() = *name;
  if (!given.empty()) program = std::filesystem::path(given.front()).filename().string();
  std::signal(SIGPIPE, SIG_IGN);
  static grade::Interruption interruption;
  end_clients_when_interrupted(interruption);
  const Outcome<int> outcome = run(argc, argv, given, interruption);
  if (!outcome) {
    // A refusal may name what a submission's folder holds: its controls are shown, never obeyed.
    std::cerr << program << ": " << grade::visible_text(outcome.error().text, "\n") << '\n';
    return outcome.error().status;
  }
  return *outcome;
}
