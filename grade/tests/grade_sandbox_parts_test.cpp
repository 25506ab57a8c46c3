// The sandbox's parts on their own: the policy its first process reads, the copy of a folder as
// it is packed and unpacked, and the control groups with their limits and counters.

#include "sandbox/control_groups.hpp"
#include "sandbox/folder_copy.hpp"
#include "sandbox/policy.hpp"
#include "grade_test_files.hpp"
#include "system/spawn.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using grade_test::read_file;
using grade_test::TempFolder;
using namespace grade::sandbox;

// ---- the policy

Policy a_policy() {
  // The numbers all differ, so two fields swapped in writing or reading would show when the policy
  // is read back.
  Policy policy;
  policy.memory_bytes = 128u << 20;
  policy.processes = 32;
  policy.file_bytes = 16u << 20;
  policy.cpu_seconds = 31;
  policy.identity = 65534;
  policy.folder = "/home/student";
  policy.stderr_fd = 7;
  policy.packed_fd = 9;
  policy.go_fd = 11;
  // Every byte but NUL may be in a value, the separator of the policy's fields included.
  policy.environment = {"PATH=/usr/bin:/bin", "HOME=/home/student", "ODD=a=b\n\x01 \xff", "EMPTY="};
  // The empty word in the middle must survive as a word of its own. The refusal test searches the
  // written policy for this list's count, 3, followed by ./run, so a change here needs one there.
  policy.command = {"./run", "", "two words"};
  return policy;
}

// Compared field by field: a field added to Policy goes unchecked until it gets a line here.
void expect_same(const Policy& read, const Policy& written) {
  EXPECT_EQ(read.memory_bytes, written.memory_bytes);
  EXPECT_EQ(read.processes, written.processes);
  EXPECT_EQ(read.file_bytes, written.file_bytes);
  EXPECT_EQ(read.cpu_seconds, written.cpu_seconds);
  EXPECT_EQ(read.identity, written.identity);
  EXPECT_EQ(read.folder, written.folder);
  EXPECT_EQ(read.stderr_fd, written.stderr_fd);
  EXPECT_EQ(read.packed_fd, written.packed_fd);
  EXPECT_EQ(read.go_fd, written.go_fd);
  EXPECT_EQ(read.environment, written.environment);
  EXPECT_EQ(read.command, written.command);
}

TEST(Policy, ReadsBackAsItWasWritten) {
  const Policy written = a_policy();
  const auto file = write_policy(written);
  ASSERT_TRUE(file) << file.error();
  // The policy travels as an open descriptor, so the file has to stay owned by this test until it
  // has been read.
  const auto read = read_policy(file->get());
  ASSERT_TRUE(read) << read.error();
  expect_same(*read, written);
}

// A memory file holding text, as a policy that grade did not write.
sys::UniqueFd memory_file(const std::string& text) {
  sys::UniqueFd file(memfd_create("test", MFD_CLOEXEC));
  // EXPECT and not ASSERT, since ASSERT returns without a value and so does not compile in a
  // function that returns one. The write leaves the file offset at the end, so read_policy has to
  // start from the beginning by itself.
  EXPECT_EQ(write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return file;
}

std::string policy_text(const Policy& policy) {
  const auto file = write_policy(policy);
  // Seeking to the end gives the size; pread then reads from offset 0 whatever the file offset is.
  std::string text(static_cast<std::size_t>(lseek(file->get(), 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(file->get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return text;
}

TEST(Policy, RefusesWhatGradeDidNotWrite) {
  const std::string whole = policy_text(a_policy());
  // Fields end in a NUL and the first is the name with its version, so the first number starts
  // right after the first NUL.
  const std::size_t first_number = whole.find('\0') + 1;
  // The literal is split because "\03" would be read as one octal escape, and its length of 8 is
  // given because it holds NULs. The match starts at the NUL before the count, so adding 1 gives
  // the place of the digit 3.
  const std::size_t command_count = whole.find(std::string("\0" "3\0./run", 8)) + 1;
  // Well formed but without a command, so it must get an error of its own and not the one for a
  // foreign policy.
  Policy no_command = a_policy();
  no_command.command.clear();
  // Each text spoils one thing in a policy that is otherwise whole. In the last, the count of the
  // command's words goes from 3 to 4 while three words follow, so a reader that trusted the count
  // would run past the end.
  const std::map<std::string, std::string> cases = {
      {"empty", ""},
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"one byte more", whole + "x"},
      {"another version", "grade-sandbox-policy 2" + whole.substr(whole.find('\0'))},
      {"a number that is not one", whole.substr(0, first_number) + "12x" + whole.substr(whole.find('\0', first_number))},
      {"a list longer than it holds", whole.substr(0, command_count) + "4" + whole.substr(command_count + 1)},
  };
  for (const auto& [name, text] : cases) {
    // The temporary file lives until the end of this full expression, so its descriptor is still
    // open while the policy is read.
    const auto read = read_policy(memory_file(text).get());
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), "the policy is not one grade wrote") << name;
  }
  const auto read = read_policy(memory_file(policy_text(no_command)).get());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "the policy names no command");
}

TEST(Policy, EachFailedStepIsNamed) {
  // A report holds its kind, the errno, the step and a detail. The detail is the resource for a
  // limit and the descriptor's number for a descriptor; the other steps leave it out.
  const std::map<std::string, InitReport> cases = {
      {"the sandbox's first process could not set its limit RLIMIT_NPROC: Resource temporarily unavailable",
       {InitReport::Kind::failed, EAGAIN, Step::limit, RLIMIT_NPROC}},
      {"the sandbox's first process could not set its limit RLIMIT_AS: Operation not permitted",
       {InitReport::Kind::failed, EPERM, Step::limit, RLIMIT_AS}},
      {"the sandbox's first process could not take the client's standard error (descriptor 7): Bad file descriptor",
       {InitReport::Kind::failed, EBADF, Step::descriptor, 7}},
      {"the sandbox's first process could not install its system-call filter and no_new_privs: Invalid argument",
       {InitReport::Kind::failed, EINVAL, Step::filter}},
      {"the sandbox's first process could not read its policy: Invalid argument",
       {InitReport::Kind::failed, EINVAL, Step::policy}},
      {"the sandbox's first process could not copy the submission's folder into its working folder: No space left on device",
       {InitReport::Kind::failed, ENOSPC, Step::unpack}},
      {"the sandbox's first process could not start the client: No such file or directory",
       {InitReport::Kind::failed, ENOENT, Step::exec}},
  };
  for (const auto& [text, report] : cases) EXPECT_EQ(failure_text(report), text);
}

// ---- the copy of a folder

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  // The stream is a temporary, closed at the end of this statement, so the bytes are written
  // before the mode is set. The other way round, a read-only file could not be opened for writing
  // by an ordinary user.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// Everything in a folder: each entry's path, its mode and, for a file, its bytes; a link's target.
std::map<std::string, std::string> entries_of(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // The status of the entry itself, not of what a link points to; otherwise a link would be
    // listed as its target, or as missing.
    const auto status = fs::symlink_status(entry.path());
    std::string value;
    if (fs::is_symlink(status)) {
      value = "-> " + fs::read_symlink(entry.path()).string();
    } else {
      // The mode is written in decimal, so 0600 reads as 384. A folder or a pipe has its mode
      // alone.
      value = std::to_string(static_cast<unsigned>(status.permissions()));
      if (fs::is_regular_file(status)) value += " " + read_file(entry.path());
    }
    // Paths relative to the folder let two copies in different places compare equal, and the map's
    // order hides the order in which the folder was read.
    entries[entry.path().lexically_relative(folder).string()] = value;
  }
  return entries;
}

// unpack_folder into folder, in a child, since it works in the current folder.
bool unpack_into(int packed, const fs::path& folder, int* error = nullptr) {
  const pid_t child = fork();
  // The child reports its errno as its exit status, 0 for success. It leaves by _exit so that it
  // does not flush buffers or run exit handlers copied from the test program.
  if (child == 0) _exit(chdir(folder.c_str()) == 0 && unpack_folder(packed) ? 0 : errno);
  int status = 0;
  waitpid(child, &status, 0);
  if (error) *error = WEXITSTATUS(status);
  // A child ended by a signal counts as a failure as well, not just one with an exit status other
  // than 0.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FolderCopy, UnpacksWhatWasPackedWithItsModesAndLinksAsLinks) {
  TempFolder scratch;
  const fs::path from = scratch.path() / "from";
  const fs::path to = scratch.path() / "to";
  fs::create_directories(from / "sub" / "deeper");
  fs::create_directory(to);
  // Mode 0741 is unusual on purpose: a copy that fell back to a common mode such as 0755 or 0644
  // would differ.
  write_file(from / "run", "#!/bin/sh\necho hello\n", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  // The length is given because the text starts with a NUL, which would otherwise end it at once.
  write_file(from / "sub" / "data", std::string("\0binary\xff", 8), fs::perms::owner_read);
  write_file(from / "sub" / "deeper" / "empty", "", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(from / "sub", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // The link must arrive as a link with this same target; a packer that followed it would try to
  // copy the file behind it.
  fs::create_symlink("/etc/shadow", from / "absolute-link");
  fs::create_symlink("../outside", from / "sub" / "relative-link");
  // Opening a pipe for reading waits for a writer, so a packer that treated it as a plain file
  // would hang here.
  ASSERT_EQ(mkfifo((from / "a-pipe").c_str(), 0600), 0);
  const auto packed = pack_folder(from, 1 << 20);
  ASSERT_TRUE(packed) << packed.error();
  ASSERT_TRUE(unpack_into(packed->get(), to));
  // The expectation is taken from the source folder and then changed in the two places where the
  // copy may differ: the pipe is gone, and sub/data goes from mode 0400 to 0600.
  auto expected = entries_of(from);
  expected.erase("a-pipe");  // a pipe has no place in a copy
  // The client may always write its own files: a read-only one is its owner's to write too.
  expected["sub/data"] = std::to_string(static_cast<unsigned>(fs::perms::owner_read | fs::perms::owner_write)) +
                         std::string(" \0binary\xff", 9);
  EXPECT_EQ(entries_of(to), expected);
}

TEST(FolderCopy, PacksNoMoreThanFitsOnTheDisk) {
  TempFolder scratch;
  write_file(scratch.path() / "big", std::string(2000, 'x'), fs::perms::owner_all);
  // 2000 bytes against a limit of 1000: the refusal comes while packing, before anything is
  // unpacked.
  const auto packed = pack_folder(scratch.path(), 1000);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error(), "the folder holds more than fits in --disk");
}

// A packed entry written by hand, as grade's packer never writes it.
std::string entry(PackedEntry::Kind kind, const std::string& path, const std::string& data) {
  // The header gives the lengths of the path and the data, which follow it directly with no
  // terminators. It is copied as it lies in memory, so this follows the struct's own layout.
  const PackedEntry header{kind, 0644, static_cast<std::uint32_t>(path.size()), data.size()};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + path + data;
}

TEST(FolderCopy, UnpacksNothingOutsideItsFolder) {
  TempFolder scratch;
  const fs::path to = scratch.path() / "to";
  fs::create_directory(to);
  // The first three paths all lead to the same file, "escaped" beside the target folder, which is
  // why one check below covers them. The last entry announces 10 bytes of data but ends after the
  // 3 of its path and 2 of its data.
  const std::map<std::string, std::string> cases = {
      {"a step up", entry(PackedEntry::Kind::file, "../escaped", "x")},
      {"a step up further in", entry(PackedEntry::Kind::file, "a/../../escaped", "x")},
      {"an absolute path", entry(PackedEntry::Kind::file, (scratch.path() / "escaped").string(), "x")},
      {"an entry cut short", entry(PackedEntry::Kind::file, "cut", "0123456789").substr(0, sizeof(PackedEntry) + 5)},
  };
  for (const auto& [name, packed] : cases) {
    int error = 0;
    EXPECT_FALSE(unpack_into(memory_file(packed).get(), to, &error)) << name;
    // EINVAL shows that the entry was refused, and not that, say, changing into the folder failed.
    EXPECT_EQ(error, EINVAL) << name;
    EXPECT_FALSE(fs::exists(scratch.path() / "escaped")) << name;
  }
  // Checked after all cases: neither the folder "a" on the way to an escape nor a part of the file
  // cut short may be left behind.
  EXPECT_TRUE(fs::is_empty(to));
}

// ---- the control groups

TEST(ControlGroups, HoldTheirLimitsAndCountTheMemoryKillersEnds) {
  const ControlGroups groups = ControlGroups::find();
  // Making groups needs rights that many machines and containers do not give, so the test is
  // skipped there instead of failing.
  if (!groups.holds(Controller::memory) || !groups.holds(Controller::pids)) {
    GTEST_SKIP() << "no memory and pids control groups this test may make";
  }
  // 64 MiB of memory and 8 processes.
  auto group = groups.make(64u << 20, 8);
  ASSERT_TRUE(group) << group.error();
  EXPECT_EQ(group->memory_kills(), 0);
  // A child that joins the groups, then takes more memory than they hold.
  sys::ChildSpec spec;
  // 200 MiB are filled with x, so the pages are really used and pass the limit of 64 MiB. Without
  // a working limit the child would sleep and exit by itself, and the signal check below would
  // fail instead of hanging.
  spec.argv = {"/usr/bin/python3", "-c", "import os, time\nprint(os.getpid(), flush=True)\nblock = b'x' * (200 << 20)\ntime.sleep(5)"};
  // The spec holds bare descriptors that the group still owns, so the group has to outlive each
  // spawn that uses them.
  for (const sys::UniqueFd& joiner : group->joiners()) spec.control_groups.push_back(joiner.get());
  const auto pid = sys::spawn(spec);
  ASSERT_TRUE(pid) << pid.error();
  const sys::ExitStatus ended = sys::wait_for_child(*pid);
  EXPECT_EQ(ended.signal, SIGKILL);
  EXPECT_EQ(group->memory_kills(), 1);
  // And a process that stays is ended with the groups.
  spec.argv = {"/bin/sleep", "30"};
  // The spec is used again with a new command alone, so the sleeper joins the same groups. If
  // end_all did not reach it, it would end after 30 seconds without a signal.
  const auto sleeper = sys::spawn(spec);
  ASSERT_TRUE(sleeper) << sleeper.error();
  EXPECT_TRUE(group->end_all());
  EXPECT_EQ(sys::wait_for_child(*sleeper).signal, SIGKILL);
}

// A grade of another PID namespace (a container's, a cluster job's) may share the control groups
// with its own pids: its groups stay, however its pids read here, while those of a grade of this
// namespace that is gone are removed, and what ran in them ended.
TEST(ControlGroups, RemoveOnlyTheGroupsOfAGoneGradeOfThisPidNamespace) {
  const ControlGroups groups = ControlGroups::find();
  if (!groups.holds(Controller::memory)) GTEST_SKIP() << "no memory control group this test may make";
  auto group = groups.make(64u << 20, 8);
  ASSERT_TRUE(group) << group.error();
  // The joiner is the submission's cgroup.procs, in grade's own group, in the folder it shares.
  const fs::path procs = fs::read_symlink("/proc/self/fd/" + std::to_string(group->joiners().front().get()));
  const fs::path shared = procs.parent_path().parent_path().parent_path();
  const std::string own = procs.parent_path().parent_path().filename().string();
  ASSERT_TRUE(own.starts_with("grade.")) << procs;
  // The name is "grade.", the namespace, a dot and the pid. With "grade.4026531836.812" the last
  // dot is at 16, so 10 characters from position 6 give 4026531836.
  const std::string our_namespace = own.substr(6, own.rfind('.') - 6);

  sys::ChildSpec quick;
  quick.argv = {"/bin/true"};
  const auto gone = sys::spawn(quick);
  ASSERT_TRUE(gone) << gone.error();
  // The child has to be waited for: until then its pid still exists as a zombie, and a grade with
  // that pid would not count as gone.
  sys::wait_for_child(*gone);
  // A grade's clients run in the groups of its submissions, inside its own.
  const auto held_in = [&](const fs::path& folder) {
    fs::create_directories(folder / "submission");
    sys::ChildSpec sleeper;
    sleeper.argv = {"/bin/sleep", "60"};
    const auto pid = sys::spawn(sleeper);
    EXPECT_TRUE(pid) << pid.error();
    // Writing a pid to cgroup.procs moves that process into the group. The temporary stream is
    // flushed and closed at the end of this statement, so the move is done before the pid is
    // returned.
    std::ofstream(folder / "submission" / "cgroup.procs") << *pid << "\n";
    return *pid;
  };
  // The 1 put in front makes it another namespace's number, while the pid is the same gone one as
  // below. The two groups differ in the namespace alone, so a check of the pid by itself would
  // remove both.
  const fs::path others = shared / ("grade.1" + our_namespace + "." + std::to_string(*gone));
  const fs::path stale = shared / ("grade." + our_namespace + "." + std::to_string(*gone));
  const pid_t other_client = held_in(others);
  const pid_t stale_client = held_in(stale);

  // Looking for the control groups is also what clears away stale ones, so this second call is the
  // step under test.
  const ControlGroups again = ControlGroups::find();
  EXPECT_FALSE(fs::exists(stale)) << "the gone grade's group is left";
  EXPECT_TRUE(fs::exists(others / "submission")) << "another namespace's group was removed";
  // Signal 0 sends nothing and just tells whether the process exists.
  EXPECT_EQ(kill(other_client, 0), 0) << "another namespace's client was ended";
  // Neither client has been waited for yet, so both pids are still held by these children and the
  // signal cannot reach another process.
  for (const pid_t client : {stale_client, other_client}) kill(client, SIGKILL);
  EXPECT_EQ(sys::wait_for_child(stale_client).signal, SIGKILL);
  sys::wait_for_child(other_client);
  // Inner groups go before outer ones, since a group with a group inside cannot be removed, and
  // after the waits, since one with a process in it cannot either. The result is ignored because
  // the stale pair should be gone already.
  for (const fs::path& left : {stale / "submission", stale, others / "submission", others}) rmdir(left.c_str());
}

// Making a group still succeeds when there are no controllers, so a caller can take the same path
// with or without them: there is nothing to join and the count of kills stays 0.
TEST(ControlGroups, NoneHoldsNothingAndItsGroupsAreEmpty) {
  const ControlGroups none = ControlGroups::none();
  EXPECT_FALSE(none.holds(Controller::memory));
  EXPECT_FALSE(none.holds(Controller::pids));
  const auto group = none.make(1 << 20, 1);
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->joiners().empty());
  EXPECT_EQ(group->memory_kills(), 0);
}

}  // namespace
