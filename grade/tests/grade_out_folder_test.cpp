/*
 * Checks, on real files in scratch folders, how grade replaces a file whole and how it holds an
 * output folder for one run at a time. The calls return either a value or an error, so the tests
 * assert which one came back before they read it. The lock lives as long as the object that take
 * returns, which is why its test leans on a scope.
 */
#include "files/out_folder.hpp"

#include "grade_test_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using grade_test::read_file;
using grade_test::TempFolder;

TEST(WriteWhole, ReplacesTheFileAndLeavesNothingElse) {
  TempFolder folder;
  const fs::path path = folder.path() / "grades.csv";
  // The old text is the longer one, so writing over it without cutting it would leave a tail that
  // the read below would show.
  std::ofstream(path) << "an old gradebook that is longer than the new one\n";
  // 0666 without 027 is 0640, the mode expected below. The old mask goes back before the first
  // assertion, which could leave the test.
  const mode_t mask = umask(027);
  const auto written = grade::write_whole(path, "new\n");
  umask(mask);
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(grade::sync_folder(folder.path()));
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++files;
  EXPECT_EQ(files, 1u) << "a temporary file is left";
}

TEST(WriteWhole, FailsNamingTheFileOrTheFolder) {
  const auto written = grade::write_whole("/nonexistent/grades.csv", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "cannot write /nonexistent/grades.csv: No such file or directory");
  const auto synced = grade::sync_folder("/nonexistent");
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(), "cannot flush /nonexistent: No such file or directory");
}

// flock holds against every other open file description, those of the same process too, so a
// second take here stands for a second grade.
TEST(FolderLock, HoldsTheFolderUntilReleasedAndNamesItsHolder) {
  TempFolder folder;
  const std::string out = (folder.path() / "grades").string();
  {
    const auto first = grade::FolderLock::take(out);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(read_file(fs::path(out) / grade::lock_file_name), std::to_string(getpid()) + "\n");
    const auto second = grade::FolderLock::take(out);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().in_use);
    EXPECT_EQ(second.error().text, "the folder " + out + " is in use by another grade (pid " + std::to_string(getpid()) + ")");
  }
  // The lock file stays, with a pid that holds nothing any more.
  ASSERT_TRUE(fs::exists(fs::path(out) / grade::lock_file_name));
  const auto again = grade::FolderLock::take(out);
  EXPECT_TRUE(again) << again.error().text;
}

TEST(FolderLock, AFolderThatCannotBeMadeIsNamed) {
  TempFolder folder;
  // A plain file stands where a parent folder is needed, so making the folder fails with ENOTDIR,
  // which in_use must not report as a held lock.
  std::ofstream(folder.path() / "file") << "x";
  const std::string out = (folder.path() / "file" / "grades").string();
  const auto lock = grade::FolderLock::take(out);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().in_use);
  EXPECT_EQ(lock.error().text, "cannot make the folder " + out + ": Not a directory");
}

}  // namespace
