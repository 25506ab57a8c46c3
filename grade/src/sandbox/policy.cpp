/*
 * Carries the sandbox's policy from one process to another as text in a memory file, and words the
 * failures that the sandbox's first process reports. write_policy and read_policy must name the
 * same fields in the same order, since the text holds no field names. The reader takes a policy
 * only when the version matches, every field parses and nothing is left over.
 */
#include "sandbox/policy.hpp"

#include "system/os_error.hpp"
#include "system/write_all.hpp"

#include <cerrno>
#include <charconv>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace grade::sandbox {
namespace {

// The policy as text: each field a NUL-terminated string, in the order below; each list its
// count, then its items.
constexpr std::string_view format_version = "grade-sandbox-policy 1";

// A field must hold no NUL itself: it would be read as two fields and shift all that follow.
void add(std::string& text, std::string_view field) {
  text += field;
  text += '\0';
}

// The list {"a", "bc"} becomes the fields "2", "a" and "bc"; an empty list is just "0".
void add_list(std::string& text, const std::vector<std::string>& list) {
  add(text, std::to_string(list.size()));
  for (const std::string& item : list) add(text, item);
}

// A cursor over the text, which it does not copy: the text must outlive it and the views that next
// hands out. After a failed read the position may already have moved, so the caller should give
// up, not try again.
class Fields {
 public:
  explicit Fields(std::string_view text) : text_(text) {}
  bool next(std::string_view& field) {
    const std::size_t end = text_.find('\0', at_);
    // A last field without its NUL counts as cut off, not as a shorter value.
    if (end == std::string_view::npos) return false;
    field = text_.substr(at_, end - at_);
    at_ = end + 1;
    return true;
  }
  template <class Number>
  bool number(Number& value) {
    std::string_view field;
    if (!next(field)) return false;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The whole field must be the number: "12x", an empty field, a value too large for the type,
    // or "-1" for an unsigned one all fail.
    return error == std::errc() && end == field.data() + field.size();
  }
  bool list(std::vector<std::string>& items) {
    std::size_t count = 0;
    // Each item takes at least its NUL, so a count above the text's size cannot be true and is
    // refused at once.
    if (!number(count) || count > text_.size()) return false;
    for (std::string_view item; count > 0 && next(item); --count) items.emplace_back(item);
    // The count stays above 0 when the text ran out before the items did.
    return count == 0;
  }
  bool at_end() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Each phrase completes "could not ..." in failure_text. There is no default case, so a compiler
// can warn of a step without a phrase; the last return serves a value outside the enumeration.
const char* step_text(Step step) {
  switch (step) {
    case Step::policy: return "read its policy";
    case Step::descriptor: return "take the client's standard error";
    case Step::identity: return "run as the client's identity";
    case Step::folder: return "enter its working folder";
    case Step::unpack: return "copy the submission's folder into its working folder";
    case Step::reaper: return "become the reaper of the client's processes";
    case Step::wait: return "wait for its start";
    case Step::fork: return "fork the client";
    case Step::memory_adjust: return "make the client the memory killer's first choice";
    case Step::limit: return "set its limit";
    case Step::files: return "confine what the client may open (Landlock)";
    case Step::filter: return "install its system-call filter and no_new_privs";
    case Step::exec: return "start the client";
  }
  return "start the client";
}

}  // namespace

// A change to the fields or their order belongs in read_policy too, and in format_version, so that
// a reader of another layout refuses the text.
std::expected<sys::UniqueFd, std::string> write_policy(const Policy& policy) {
  std::string text;
  add(text, format_version);
  for (const std::uint64_t number : {policy.memory_bytes, policy.processes, policy.file_bytes, policy.cpu_seconds}) {
    add(text, std::to_string(number));
  }
  add(text, std::to_string(policy.identity));
  add(text, policy.folder);
  add(text, std::to_string(policy.stderr_fd));
  add(text, std::to_string(policy.packed_fd));
  add(text, std::to_string(policy.go_fd));
  add_list(text, policy.environment);
  add_list(text, policy.command);
  add_list(text, policy.readable);
  add_list(text, policy.writable);
  sys::UniqueFd file(memfd_create("sandbox-policy", MFD_CLOEXEC));
  if (!file) return std::unexpected("could not make a memory file: " + sys::os_error_text(errno));
  if (!sys::write_all(file.get(), text) || lseek(file.get(), 0, SEEK_SET) != 0) {
    return std::unexpected("could not write the sandbox's policy: " + sys::os_error_text(errno));
  }
  return file;
}

std::expected<Policy, std::string> read_policy(int fd) {
  std::string text;
  char buffer[4096];
  // pread takes its offset from the text read so far and leaves the descriptor's own position
  // alone. A policy of 5000 bytes arrives as 4096, then 904, then 0, which ends the loop; an
  // interrupted read is repeated at the same offset.
  for (ssize_t got; (got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected("cannot read the policy: " + sys::os_error_text(errno));
    text.append(buffer, static_cast<std::size_t>(got));
  }
  Fields fields(text);
  Policy policy;
  std::string_view version, folder;
  // The && chain fixes the order of reading and stops at the first field that fails, so a wrong
  // version ends it before any other field is parsed.
  const bool read = fields.next(version) && version == format_version && fields.number(policy.memory_bytes) &&
                    fields.number(policy.processes) && fields.number(policy.file_bytes) &&
                    fields.number(policy.cpu_seconds) && fields.number(policy.identity) && fields.next(folder) &&
                    fields.number(policy.stderr_fd) && fields.number(policy.packed_fd) && fields.number(policy.go_fd) &&
                    fields.list(policy.environment) && fields.list(policy.command) &&
                    fields.list(policy.readable) && fields.list(policy.writable) && fields.at_end();
  if (!read) return std::unexpected(std::string("the policy is not one grade wrote"));
  if (policy.command.empty()) return std::unexpected(std::string("the policy names no command"));
  // Copies the folder out of text, which the view points into and which ends with this function.
  policy.folder = folder;
  return policy;
}

std::string limit_name(int resource) {
  switch (resource) {
    case RLIMIT_AS: return "RLIMIT_AS";
    case RLIMIT_NPROC: return "RLIMIT_NPROC";
    case RLIMIT_FSIZE: return "RLIMIT_FSIZE";
    case RLIMIT_CPU: return "RLIMIT_CPU";
    case RLIMIT_CORE: return "RLIMIT_CORE";
    case RLIMIT_MSGQUEUE: return "RLIMIT_MSGQUEUE";
  }
  // A limit not listed above is still reported, by its number.
  return "resource " + std::to_string(resource);
}

// The meaning of which depends on the step: a resource for limit, a descriptor for descriptor, and
// unused for the others. A failed RLIMIT_NPROC reads "... could not set its limit RLIMIT_NPROC: "
// and then the text for the errno in value.
std::string failure_text(const InitReport& report) {
  std::string text = std::string("the sandbox's first process could not ") + step_text(report.step);
  if (report.step == Step::limit) text += " " + limit_name(report.which);
  if (report.step == Step::descriptor) text += " (descriptor " + std::to_string(report.which) + ")";
  return text + ": " + sys::os_error_text(report.value);
}

}  // namespace grade::sandbox
