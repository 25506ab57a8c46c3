/*
 * Turns the command line's folders and an optional manifest into the list of submissions to grade.
 * plan_submissions refuses bad folder arguments at once, then passes each manifest line and each
 * argument to describe, which decides how the client is started or records why it cannot be. A
 * fault in a single submission is stored in that submission and does not stop the others, whereas
 * a bad argument or manifest line fails the whole plan. Manifest entries come before the
 * arguments.
 */
#include "class/submissions.hpp"

#include "system/os_error.hpp"
#include "text/text.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace grade {
namespace {

namespace fs = std::filesystem;

// A bare file name such as class.tsv has an empty parent, which stands for the current folder.
fs::path manifest_folder(const std::string& manifest) {
  const fs::path parent = fs::path(manifest).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Submission describe(std::string name, const fs::path& folder, const std::string& own_command,
                    const GradeOptions& options) {
  std::error_code error;
  Submission submission;
  submission.name = std::move(name);
  // Made absolute so that the folder still holds if the working directory changes later.
  submission.folder = fs::absolute(folder, error);
  // The command is a single argument to sh -c, so the shell handles its quotes, pipes and
  // variables, while start_text keeps it as written.
  const auto shell = [&](const std::string& command) {
    submission.argv = {"/bin/sh", "-c", command};
    submission.start_text = command;
  };
  // A run that lost its execute bit (as unzipping does) was meant to start the client: that is
  // said, never passed over in silence.
  const bool run_without_bit = fs::is_regular_file(folder / "run", error) && !is_executable_file(folder / "run");
  // A link in a class's folder may lead anywhere, an instructor's own files included: it is named
  // and never followed. Trailing slashes would make the kernel follow it.
  fs::path as_given = folder;
  while (as_given.has_relative_path() && !as_given.has_filename()) as_given = as_given.parent_path();
  // symlink_status looks at the link itself, unlike exists and is_directory below, which follow
  // it. The test therefore comes first: a link to nowhere would otherwise count as a missing
  // submission.
  if (fs::is_symlink(fs::symlink_status(as_given, error))) {
    submission.problem = as_given.string() + " is a symbolic link (to " + fs::read_symlink(as_given, error).string() +
                         "): grade follows no link; give the folder itself";
  } else if (!fs::exists(folder, error)) {
    // An absent folder is marked missing and gets neither a problem nor a command.
    submission.missing = true;
  } else if (!fs::is_directory(folder, error)) {
    submission.problem = folder.string() + " is not a folder";
    submission.problem_for_student = "your submission is a file, not a folder";
  } else if (!own_command.empty()) {
    shell(own_command);
  } else if (is_executable_file(folder / "run")) {
    // The path is relative, so the program has to be started with the submission's folder as its
    // working directory.
    submission.argv = {"./run"};
    submission.start_text = "./run";
  } else if (options.command) {
    shell(*options.command);
    if (run_without_bit) submission.start_note = "its file run has no execute bit, so --command started it";
  } else if (run_without_bit) {
    submission.problem = "the folder holds a file named run without its execute bit: chmod +x run, or give --command";
    submission.problem_for_student = "your folder has a file named run without its execute bit: chmod +x run";
  } else {
    submission.problem = "no way to start it: the folder holds no executable file named run, and no --command was given";
    submission.problem_for_student = "your folder has no executable file named run to start your client";
  }
  return submission;
}

// The SUBMISSION arguments that are not folders, each with what it is, for one message; empty
// when every one is a folder.
std::string not_folders(const std::vector<std::string>& folders) {
  std::string text;
  for (const std::string& folder : folders) {
    std::error_code error;
    // status follows links, so a link to a folder passes here and is turned down later in
    // describe, as that submission's problem.
    const fs::file_status status = fs::status(folder, error);
    if (fs::is_directory(status)) continue;
    std::string what = "not a folder";
    // A path that does not exist can also set error, so that code is let through to the plainer
    // message below.
    if (error && error != std::errc::no_such_file_or_directory) {
      what = "cannot be looked at: " + error.message();
    } else if (!fs::exists(status)) {
      what = folder.find_first_of("*?[") == std::string::npos
                 ? "does not exist"
                 : "does not exist: a pattern that matched nothing stays as typed";
    }
    text += (text.empty() ? "" : ", ") + folder + " (" + what + ")";
  }
  return text;
}

// The manifest's path as given, and as tried when it is relative.
std::string manifest_tried(const std::string& manifest) {
  if (fs::path(manifest).is_absolute()) return manifest;
  std::error_code error;
  return manifest + " (" + fs::absolute(manifest, error).lexically_normal().string() + ")";
}

std::string folder_name(const std::string& folder) {
  const fs::path path = fs::path(folder).lexically_normal();
  // A trailing slash leaves the path without a filename: for work/alice/ the parent is work/alice,
  // whose last part is alice.
  const fs::path name = path.has_filename() ? path.filename() : path.parent_path().filename();
  if (!name.empty() && name != "." && name != "..") return name.string();
  std::error_code error;
  // For . or .. the name comes from the real location. In /home/x, the path . becomes /home/x/
  // when normalized, and dropping the slash gives x.
  return fs::absolute(path, error).lexically_normal().parent_path().filename().string();
}

}  // namespace

std::expected<std::vector<Submission>, std::string> plan_submissions(const GradeOptions& options) {
  // All bad arguments are gathered in one message before the manifest is opened. Folders named in
  // the manifest are not checked here, so an absent one becomes a missing submission.
  if (const std::string refused = not_folders(options.submissions); !refused.empty()) {
    return std::unexpected("not folders, so nothing was graded: " + refused);
  }
  std::vector<Submission> submissions;
  if (options.manifest) {
    const std::string tried = manifest_tried(*options.manifest);
    std::error_code error;
    if (fs::is_directory(*options.manifest, error)) return std::unexpected("the manifest " + tried + " is a folder");
    std::ifstream manifest(*options.manifest);
    if (!manifest) return std::unexpected("cannot read the manifest " + tried + ": " + sys::os_error_text(errno));
    std::string line;
    for (std::size_t number = 1; std::getline(manifest, line); ++number) {
      // getline leaves the carriage return of a Windows line ending, which would otherwise become
      // part of the command.
      if (line.ends_with('\r')) line.pop_back();
      // Skipped lines still advance number, so messages give the line as an editor counts it.
      if (line.empty() || line.starts_with('#')) continue;
      const std::size_t first = line.find('\t');
      const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
      // Name and folder must not be empty, but the command may be: describe then falls back to run
      // or --command. Only the first two tabs separate, so a command may contain more of them.
      if (second == std::string::npos || first == 0 || second == first + 1) {
        return std::unexpected("the manifest " + tried + ", line " + std::to_string(number) +
                               ": expected name<TAB>folder<TAB>command");
      }
      // Relative folders start from the manifest's own folder, while an absolute one replaces it.
      // For alice<TAB>work/alice<TAB> the tabs are at 5 and 16, so the folder is the 10 characters
      // from 6.
      const fs::path folder = manifest_folder(*options.manifest) / line.substr(first + 1, second - first - 1);
      submissions.push_back(describe(line.substr(0, first), folder, line.substr(second + 1), options));
    }
  }
  for (const std::string& folder : options.submissions) {
    submissions.push_back(describe(folder_name(folder), folder, {}, options));
  }
  return submissions;
}

}  // namespace grade
