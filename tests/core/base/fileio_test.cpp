#include "core/base/fileio.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvel {
namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

size_t entries_in(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                           std::filesystem::directory_iterator()));
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FileioTest, ReplaceIsAllOrNothing) {
  TempDir dir;
  const std::string target = dir.file("settings.ini");
  write_file(target, "old content");

  ReplaceOptions cut;
  cut.before_rename = [](const std::string&) { throw std::runtime_error("power cut"); };
  EXPECT_THROW(replace_file_durably(target, "new content", "cannot write", cut), std::runtime_error);
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(entries_in(dir.path()), 1u);  // no temporary file left behind

  replace_file_durably(target, "new content", "cannot write");
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(entries_in(dir.path()), 1u);

  // A folder in the way: the rename fails, the error carries the caller's text.
  std::filesystem::create_directories(dir.file("folder/inner"));
  try {
    replace_file_durably(dir.file("folder"), "x", "cannot write folder");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot write folder"), std::string::npos);
  }
  EXPECT_EQ(entries_in(dir.path()), 2u);
}

// The temporary file stays within the name limit whatever the target's name is.
TEST(FileioTest, ReplaceWorksForNamesAtTheLengthLimit) {
  TempDir dir;
  const std::string target = dir.file(std::string(255, 'k'));
  write_file(target, "old");
  replace_file_durably(target, "new", "cannot write");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

// Missing folders are made down from the nearest one that exists; the first that cannot
// be made is named with the system's error.
TEST(FileioTest, MakeFoldersNamesTheFolderThatFailed) {
  TempDir dir;
  std::string failed;
  EXPECT_TRUE(make_folders_durably(dir.file("a/b/c"), &failed));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b/c")));
  EXPECT_TRUE(make_folders_durably(dir.file("a/b/c/"), &failed));  // exists: no error

  write_file(dir.file("file"), "x");
  EXPECT_FALSE(make_folders_durably(dir.file("file/x/y"), &failed));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(failed, dir.file("file/x"));
  EXPECT_FALSE(make_folders_durably(dir.file("file"), &failed));
  EXPECT_EQ(failed, dir.file("file"));
}

TEST(FileioTest, ModesOfTheNewFile) {
  TempDir dir;
  const std::string secret = dir.file("secret.ini");
  replace_file_durably(secret, "k=v", "cannot write");  // default: owner only
  EXPECT_EQ(mode_of(secret), 0600u);

  const std::string shared = dir.file("shared.json");
  write_file(shared, "{}");
  ::chmod(shared.c_str(), 0640);
  ReplaceOptions keep;
  keep.mode = 0666;
  keep.keep_existing_mode = true;
  replace_file_durably(shared, "{ }", "cannot write", keep);
  EXPECT_EQ(mode_of(shared), 0640u);
}

TEST(FileioTest, ReadWholeFile) {
  TempDir dir;
  std::string big(200000, 'x');
  big[123456] = '\0';
  write_file(dir.file("big"), big);
  EXPECT_EQ(read_whole_file(dir.file("big")), big);
  errno = 0;
  EXPECT_EQ(read_whole_file(dir.file("absent")), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
}

// A name in a folder others can write may hold anything: only a regular file is opened,
// and a FIFO (whose open would wait for a writer for ever) is refused at once.
TEST(FileioTest, OpenRegularRefusesLinksFifosAndFoldersWithoutWaiting) {
  TempDir dir;
  write_file(dir.file("plain"), "abc");
  ASSERT_EQ(::symlink(dir.file("plain").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("sub"));
  struct Case {
    const char* name;
    int flags;
    std::string error;  // empty: opened
  };
  const Case cases[] = {
      {"plain", O_RDONLY, ""},
      {"plain", O_WRONLY | O_APPEND, ""},
      {"link", O_RDONLY, "symbolic link, not followed: '" + dir.file("link") + "'"},
      {"link", O_WRONLY | O_CREAT, "symbolic link, not followed: '" + dir.file("link") + "'"},
      {"fifo", O_RDONLY, "not a regular file: '" + dir.file("fifo") + "'"},
      {"fifo", O_RDWR, "not a regular file: '" + dir.file("fifo") + "'"},
      // Without a reader a FIFO refuses a non-blocking writer (ENXIO): still named for what it is.
      {"fifo", O_WRONLY | O_CREAT | O_TRUNC, "not a regular file: '" + dir.file("fifo") + "'"},
      {"sub", O_WRONLY, "not a regular file: '" + dir.file("sub") + "'"},
      {"sub", O_RDONLY, "not a regular file: '" + dir.file("sub") + "'"},
      {"absent", O_RDONLY, "[Errno 2] No such file or directory: '" + dir.file("absent") + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    std::string error;
    const int fd = open_regular_nofollow(dir.file(c.name), c.flags, 0600, error);
    if (c.error.empty()) {
      ASSERT_GE(fd, 0) << error;
      // The descriptor blocks again like any other file descriptor.
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_EQ(read_file(dir.file("plain")), "abc");
  std::string error;
  EXPECT_EQ(open_for_reading_nofollow(dir.file("fifo"), error), -1);
  EXPECT_EQ(error, "not a regular file: '" + dir.file("fifo") + "'");
}

// Every folder made on the way is synced into its parent; names the observer saw.
std::vector<std::string> g_synced;
void note_sync(const std::string& path) { g_synced.push_back(path); }

// Below the recordings folder others may write: a link planted in place of any folder on
// the way is refused and named, and nothing is made where it points.
TEST(FileioTest, MakeFoldersBelowARootNeverFollowsALink) {
  TempDir dir;
  const std::string root = dir.file("rec");
  const std::string outside = dir.file("outside");
  std::filesystem::create_directory(outside);
  struct Case {
    const char* name;
    std::string link;    // where a link to `outside` is planted; empty: none
    std::string folder;  // asked for
    std::string error;   // empty: made
  };
  const std::string link_text = "symbolic link, not followed: '";
  const Case cases[] = {
      {"top folder", root + "/E1", root + "/E1/day/S", link_text + root + "/E1'"},
      {"middle folder", root + "/E1/day", root + "/E1/day/S/D", link_text + root + "/E1/day'"},
      {"last folder", root + "/E1/day/S", root + "/E1/day/S", link_text + root + "/E1/day/S'"},
      {"dangling", root + "/E1/gone", root + "/E1/gone/S", link_text + root + "/E1/gone'"},
      {"none, root made too", "", root + "/E1/day/S/D", ""},
      {"steps out", "", root + "/E1/../../outside/x", "not below the folder"},
      {"another folder", "", dir.file("else/x"), "not below the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    if (!c.link.empty()) {
      std::filesystem::create_directories(std::filesystem::path(c.link).parent_path());
      const std::string target = std::string(c.name) == "dangling" ? dir.file("nowhere") : outside;
      ASSERT_EQ(::symlink(target.c_str(), c.link.c_str()), 0);
    }
    std::string error;
    errno = 0;
    const bool made = make_folders_below(root, c.folder, error);
    if (c.error.empty()) {
      EXPECT_TRUE(made) << error;
      EXPECT_TRUE(std::filesystem::is_directory(c.folder));
      EXPECT_TRUE(make_folders_below(root + "/", c.folder + "/", error)) << "exists: no error";
    } else {
      EXPECT_FALSE(made);
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_EQ(errno, c.link.empty() ? EINVAL : ELOOP);
    }
    EXPECT_EQ(entries_in(outside), 0u) << "made through the link";
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("else")));
  }

  // What stands in the way is named as the system names it; each folder made is synced
  // into its parent.
  std::filesystem::remove_all(root);
  write_file(dir.file("file"), "x");
  std::string error;
  EXPECT_FALSE(make_folders_below(dir.file("file"), dir.file("file/E1/day"), error));
  EXPECT_EQ(error, "[Errno 20] Not a directory: '" + dir.file("file/E1") + "'");
  std::filesystem::create_directories(root + "/E1");
  write_file(root + "/E1/day", "x");
  EXPECT_FALSE(make_folders_below(root, root + "/E1/day/S", error));
  EXPECT_EQ(error, "[Errno 20] Not a directory: '" + root + "/E1/day'");
  std::filesystem::remove(root + "/E1/day");
  g_synced.clear();
  detail::set_sync_observer(&note_sync);
  EXPECT_TRUE(make_folders_below(root, root + "/E1/day/S", error)) << error;
  detail::set_sync_observer(nullptr);
  EXPECT_EQ(g_synced, (std::vector<std::string>{root + "/E1", root + "/E1/day"}));
}

// Every way out of a folder others may write is refused by the open itself, whatever the
// open is for, and nothing is made or truncated at a link's target.
TEST(FileioTest, OpenBeneathRefusesEveryWayOutOfTheRoot) {
  TempDir dir;
  const std::string root = dir.file("rec");
  const std::string outside = dir.file("outside");
  std::filesystem::create_directories(root + "/E1/day");
  std::filesystem::create_directories(outside + "/day");
  write_file(outside + "/day/x.mp3", "theirs");
  write_file(outside + "/x.mp3", "theirs");
  write_file(root + "/E1/day/plain.mp3", "ours");
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/mid").c_str()), 0);          // absolute link, a folder
  ASSERT_EQ(::symlink("../outside", (root + "/rel").c_str()), 0);             // relative link, a folder
  ASSERT_EQ(::symlink((outside + "/x.mp3").c_str(), (root + "/E1/day/end.mp3").c_str()), 0);
  ASSERT_EQ(::symlink("plain.mp3", (root + "/E1/day/inside.mp3").c_str()), 0);  // even one that stays inside
  ASSERT_EQ(::mkfifo((root + "/E1/day/fifo.mp3").c_str(), 0600), 0);

  struct Case {
    std::string path;
    int flags;
    int errno_expected;  // 0: opened
    std::string text;    // how the refusal begins
  };
  const std::vector<Case> cases = {
      {root + "/mid/day/x.mp3", O_RDONLY, ELOOP, "symbolic link, not followed: '" + root + "/mid'"},
      {root + "/mid/day/new.mp3", O_WRONLY | O_CREAT | O_EXCL, ELOOP, "symbolic link, not followed: '" + root + "/mid'"},
      {root + "/rel/x.mp3", O_WRONLY | O_TRUNC, ELOOP, "symbolic link, not followed: '" + root + "/rel'"},
      {root + "/E1/day/end.mp3", O_WRONLY | O_TRUNC, ELOOP,
       "symbolic link, not followed: '" + root + "/E1/day/end.mp3'"},
      {root + "/E1/day/inside.mp3", O_RDONLY, ELOOP, "symbolic link, not followed"},
      {root + "/E1/../../outside/x.mp3", O_RDONLY, EINVAL, "not below the folder '" + root + "'"},
      {outside + "/x.mp3", O_RDONLY, EINVAL, "not below the folder '" + root + "'"},
      {root + "/E1/day/fifo.mp3", O_RDONLY, EINVAL, "not a regular file: '" + root + "/E1/day/fifo.mp3'"},
      {root + "/E1/day/fifo.mp3", O_WRONLY, EINVAL, "not a regular file"},
      {root + "/E1/day", O_RDONLY, EINVAL, "not a regular file"},
      {root + "/E1/day/plain.mp3", O_RDONLY, 0, ""},
      {root + "/E1/day/new.mp3", O_WRONLY | O_CREAT | O_EXCL, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    errno = 0;
    const int fd = open_regular_beneath(root, c.path, c.flags, 0600, error);
    if (c.errno_expected == 0) {
      EXPECT_GE(fd, 0) << error;
      if (fd >= 0) ::close(fd);
      continue;
    }
    EXPECT_EQ(fd, -1);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(errno, c.errno_expected);
    EXPECT_EQ(error.rfind(c.text, 0), 0u) << error;
  }
  // What the links point at is untouched, and nothing was made beside it.
  EXPECT_EQ(read_file(outside + "/x.mp3"), "theirs");
  EXPECT_EQ(read_file(outside + "/day/x.mp3"), "theirs");
  EXPECT_EQ(entries_in(outside), 2u);
  EXPECT_EQ(entries_in(outside + "/day"), 1u);
  EXPECT_EQ(read_file(root + "/E1/day/plain.mp3"), "ours");
}

// A row of an earlier recordings folder is still reached, with only its last name guarded;
// a name that merely begins like the root is no path below it.
TEST(FileioTest, RootToActBeneathIsTheRootOnlyForPathsBelowIt) {
  const std::vector<std::array<std::string, 3>> cases = {
      {"/r", "/r/E1/x.mp3", "/r"},     {"/r/", "/r/E1/x.mp3", "/r/"},
      {"/r", "/r2/E1/x.mp3", "/r2/E1"}, {"/r", "/old/x.mp3", "/old"},
      {"", "/a/b/x.mp3", "/a/b"},       {"/r", "/r/../x.mp3", "/r"},  // refused by the actions
      {"", "x.mp3", "."},
  };
  for (const auto& [root, path, expected] : cases) EXPECT_EQ(root_to_act_beneath(root, path), expected) << path;
}

// Removals, renames and syncs act on the folder the kernel found below the root, never
// through a link, and a link at the name itself is removed as a name.
TEST(FileioTest, FolderActionsBeneathStayInTheRoot) {
  TempDir dir;
  const std::string root = dir.file("rec");
  const std::string outside = dir.file("outside");
  std::filesystem::create_directories(root + "/E1");
  std::filesystem::create_directories(outside);
  write_file(outside + "/a.mp3", "theirs");
  write_file(root + "/E1/a.mp3", "ours");
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/E2").c_str()), 0);
  std::string error;

  EXPECT_FALSE(unlink_beneath(root, root + "/E2/a.mp3", error));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(error, "symbolic link, not followed: '" + root + "/E2'");
  EXPECT_FALSE(rename_beneath(root, root + "/E1/a.mp3", root + "/E2/b.mp3", error));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(rename_beneath(root, root + "/E2/a.mp3", root + "/E1/b.mp3", error));
  EXPECT_FALSE(sync_beneath(root, root + "/E2/a.mp3", error));
  EXPECT_FALSE(sync_folder_of_beneath(root, root + "/E2/a.mp3", error));
  EXPECT_EQ(open_folder_beneath(root, root + "/E2", error), -1);
  EXPECT_EQ(read_file(outside + "/a.mp3"), "theirs");
  EXPECT_EQ(entries_in(outside), 1u);

  EXPECT_TRUE(rename_beneath(root, root + "/E1/a.mp3", root + "/E1/b.mp3", error)) << error;
  EXPECT_EQ(read_file(root + "/E1/b.mp3"), "ours");
  EXPECT_TRUE(sync_beneath(root, root + "/E1/b.mp3", error)) << error;
  EXPECT_TRUE(sync_folder_of_beneath(root, root + "/E1/b.mp3", error)) << error;
  EXPECT_TRUE(unlink_beneath(root, root + "/E1/b.mp3", error)) << error;
  EXPECT_FALSE(std::filesystem::exists(root + "/E1/b.mp3"));
  // The link itself is a name in the root: removed, its target kept.
  EXPECT_TRUE(unlink_beneath(root, root + "/E2", error)) << error;
  EXPECT_FALSE(std::filesystem::is_symlink(root + "/E2"));
  EXPECT_EQ(read_file(outside + "/a.mp3"), "theirs");
  // The root itself may be reached through a link: the operator's choice.
  ASSERT_EQ(::symlink(root.c_str(), dir.file("alias").c_str()), 0);
  write_file(root + "/E1/c.mp3", "ours");
  const int fd = open_regular_beneath(dir.file("alias"), dir.file("alias") + "/E1/c.mp3", O_RDONLY, 0, error);
  EXPECT_GE(fd, 0) << error;
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace korvel
