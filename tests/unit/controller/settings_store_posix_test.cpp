// Linux only: file modes, symbolic links, FIFOs and backslash paths on POSIX.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "settings_store.h"
#include "settings_test_util.h"

namespace {

TEST(SettingsStore, SaveReplacesAtomicallyKeepsModeAndFollowsLinks) {
  TempDir dir;
  std::string file = dir.File("needmove.");
  WriteFile(file, "[old]\nk=1\n");
  // An explicit mode makes it visible if the replacement file were created with default
  // permissions instead of the old file's.
  chmod(file.c_str(), 0600);
  std::string link = dir.File("link.ini");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

  CSettingsStore s;
  EXPECT_TRUE(s.Load(link.c_str()));
  EXPECT_TRUE(s.SetString("new", "from", "x"));
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  EXPECT_TRUE(s.Save());
  struct stat after, linkStat;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the old one's place
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  ASSERT_EQ(lstat(link.c_str(), &linkStat), 0);
  EXPECT_TRUE(S_ISLNK(linkStat.st_mode));
  EXPECT_EQ(ReadFile(file), "[old]\nk=1\n\n[new]\nfrom=x\n");
  auto entries = dir.Entries();
  // Just the file and the link: no temporary file stays behind after the save.
  EXPECT_EQ(entries.size(), 2u);

  // Windows separators in the name reach the same file.
  CSettingsStore w;
  std::string windows = file;
  for (char& c : windows)
    if (c == '/') c = '\\';
  EXPECT_TRUE(w.Load(windows.c_str()));
  EXPECT_EQ(Get(w, "new", "from"), "x");
}

// Opening a FIFO for reading normally waits for a writer, and there is none here, so a load that
// opened it that way would hang the test.
TEST(SettingsStore, AFifoInTheFilesPlaceNeitherBlocksTheLoadNorIsReplaced) {
  TempDir dir;
  CSettingsStore s;
  std::string fifo = dir.File("fifo.");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(s.Load(fifo.c_str()));
  // After the refused load the store must not save to that name, or a regular file would take the
  // FIFO's place.
  EXPECT_FALSE(s.Save());
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
