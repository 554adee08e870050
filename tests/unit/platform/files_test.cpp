// Linux only: the POSIX stand-in for Windows files and share modes.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/cab_builder.h"
#include "support/file_holder.h"
#include "support/pe_fixture.h"

namespace fs = std::filesystem;
using platform_files::OpenCheck;

namespace {

using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

using test_support::Hold;
using Holder = test_support::FileHolder;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("files");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  // The same file as the module's code names it.
  std::string WinPath(const std::string& name) {
    std::string p = Path(name);
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }
  std::string dir_;
};

TEST_F(FilesTest, ReadWriteSeekAndSizeThroughAHandle) {
  HANDLE h = CreateFileA(WinPath("a.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(GetFileSize(h, nullptr), 11u);
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 5u);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_CURRENT), 6u);
  EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_END), 9u);
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  LONG high = 1;  // 4 GiB + 3: beyond what the 32-bit answer holds
  EXPECT_EQ(SetFilePointer(h, 3, &high, FILE_BEGIN), 3u);
  EXPECT_EQ(high, 1);
  EXPECT_TRUE(CloseFileHandle(h));
  EXPECT_FALSE(CloseFileHandle(INVALID_HANDLE_VALUE));
}

TEST_F(FilesTest, DispositionsAndRefusedObjects) {
  WriteFileBytes(Path("old"), "old content");
  struct Case {
    const char* name;
    DWORD disposition;
    bool opens;
    const char* contentAfter;  // null: the file does not exist afterwards
  } cases[] = {
      {"old", CREATE_NEW, false, "old content"},
      {"new1", CREATE_NEW, true, ""},
      {"missing", OPEN_EXISTING, false, nullptr},
      {"old", OPEN_EXISTING, true, "old content"},
      {"new2", OPEN_ALWAYS, true, ""},
      {"old", OPEN_ALWAYS, true, "old content"},
      {"missing", TRUNCATE_EXISTING, false, nullptr},
      {"old", CREATE_ALWAYS, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " disposition " + std::to_string(c.disposition));
    HANDLE h = CreateFileA(WinPath(c.name).c_str(), GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    if (h != INVALID_HANDLE_VALUE) CloseFileHandle(h);
    if (c.contentAfter)
      EXPECT_EQ(ReadFileBytes(Path(c.name)), c.contentAfter);
    else
      EXPECT_FALSE(fs::exists(Path(c.name)));
  }
  fs::create_directory(Path("folder"));
  EXPECT_EQ(
      CreateFileA(WinPath("folder").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileA(WinPath("old").c_str(), GENERIC_READ, 0, nullptr, 99, 0, nullptr), INVALID_HANDLE_VALUE);
}

class InUseTest : public FilesTest, public ::testing::WithParamInterface<OpenCheck> {};

TEST_P(InUseTest, EveryKindOfHoldIsSeen) {
  WriteFileBytes(Path("m.dll"), std::string(8192, 'x'));
  const std::string p = Path("m.dll");
  EXPECT_FALSE(platform_files::IsOpenElsewhere(p.c_str(), false, GetParam()));
  EXPECT_FALSE(platform_files::IsOpenElsewhere(Path("none").c_str(), false, GetParam()));
  struct Case {
    Hold hold;
    bool anyOpen, writerOpen;
  } cases[] = {{Hold::kRead, true, false}, {Hold::kWrite, true, true}, {Hold::kMapOnly, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.hold));
    Holder holder(p, c.hold);
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(platform_files::IsOpenElsewhere(p.c_str(), false, GetParam()), c.anyOpen);
    EXPECT_EQ(platform_files::IsOpenElsewhere(p.c_str(), true, GetParam()), c.writerOpen);
  }
  EXPECT_FALSE(platform_files::IsOpenElsewhere(p.c_str(), false, GetParam()));
  // A descriptor of this very process counts too.
  int fd = open(p.c_str(), O_RDONLY);
  EXPECT_TRUE(platform_files::IsOpenElsewhere(p.c_str(), false, GetParam()));
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Checks, InUseTest, ::testing::Values(OpenCheck::kLease, OpenCheck::kProcScan),
                         [](const auto& info) { return info.param == OpenCheck::kLease ? "Lease" : "ProcScan"; });

TEST_F(FilesTest, ShareModesAreCheckedAgainstOtherOpensAndNeverTruncateOnRefusal) {
  WriteFileBytes(Path("m.dll"), "module bytes");
  const std::string w = WinPath("m.dll");
  Holder reader(Path("m.dll"), Hold::kMapOnly);
  ASSERT_TRUE(reader.ok());
  // Sharing reads with a reader works; denying it, or writing, does not.
  HANDLE h = CreateFileA(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseFileHandle(h);
  EXPECT_EQ(CreateFileA(w.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(CreateFileA(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadFileBytes(Path("m.dll")), "module bytes");
}

TEST_F(FilesTest, CopyReplacesAtomicallyAndRefusesATargetInUse) {
  WriteFileBytes(Path("new.dll"), "new module");
  WriteFileBytes(Path("target.dll"), "old module");
  chmod(Path("new.dll").c_str(), 0750);
  {
    Holder host(Path("target.dll"), Hold::kMapOnly);
    ASSERT_TRUE(host.ok());
    EXPECT_FALSE(CopyFileA(WinPath("new.dll").c_str(), WinPath("target.dll").c_str(), FALSE));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(ReadFileBytes(Path("target.dll")), "old module");
  }
  struct stat before;
  ASSERT_EQ(stat(Path("target.dll").c_str(), &before), 0);
  EXPECT_FALSE(CopyFileA(WinPath("new.dll").c_str(), WinPath("target.dll").c_str(), TRUE));
  EXPECT_EQ(ReadFileBytes(Path("target.dll")), "old module");
  ASSERT_TRUE(CopyFileA(WinPath("new.dll").c_str(), WinPath("target.dll").c_str(), FALSE));
  EXPECT_EQ(ReadFileBytes(Path("target.dll")), "new module");
  struct stat after;
  ASSERT_EQ(stat(Path("target.dll").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not rewritten in place";
  EXPECT_EQ(after.st_mode & 0777, 0750u);
  ASSERT_TRUE(CopyFileA(WinPath("new.dll").c_str(), WinPath("fresh.dll").c_str(), TRUE));
  EXPECT_EQ(ReadFileBytes(Path("fresh.dll")), "new module");
  EXPECT_FALSE(CopyFileA(WinPath("missing").c_str(), WinPath("x.dll").c_str(), FALSE));
  EXPECT_FALSE(CopyFileA(WinPath("new.dll").c_str(), WinPath("nofolder\\x.dll").c_str(), FALSE));
  // No temporary file is left behind by either outcome.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_NE(e.path().filename().string().rfind(".~", 0), 0u) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 3);
}

TEST_F(FilesTest, DeleteAndCreateDirectory) {
  WriteFileBytes(Path("f"), "x");
  EXPECT_TRUE(DeleteFileA(WinPath("f").c_str()));
  EXPECT_FALSE(DeleteFileA(WinPath("f").c_str()));
  EXPECT_TRUE(CreateDirectoryA(WinPath("d").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA(WinPath("d").c_str(), nullptr)) << "exists already";
  EXPECT_TRUE(CreateDirectoryA(WinPath("d\\e\\").c_str(), nullptr)) << "a trailing backslash";
  EXPECT_FALSE(CreateDirectoryA(WinPath("x\\y").c_str(), nullptr)) << "one level only";
  EXPECT_FALSE(DeleteFileA(WinPath("d").c_str()));
  EXPECT_TRUE(fs::is_directory(Path("d/e")));
}

// Every failure names its reason, and the reason is the one a caller would
// look for (an existing file is EEXIST even while it is in use).
TEST_F(FilesTest, FailuresLeaveTheirReasonInErrno) {
  WriteFileBytes(Path("old"), "old content");
  WriteFileBytes(Path("keep"), "kept content");  // open nowhere, so only the access can refuse it
  fs::create_directory(Path("folder"));
  int held = open(Path("old").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  HANDLE readOnly = CreateFileA(WinPath("old").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  // What a failed CreateFileA handed back; a closed handle may not be passed at all.
  HANDLE invalid = INVALID_HANDLE_VALUE;
  char buf[4];
  DWORD n = 99;
  LONG high = 0;
  struct Case {
    const char* what;
    std::function<bool()> fails;
    int error;
  } cases[] = {
      {"CREATE_NEW on a file in use",
       [&] {
         return CreateFileA(WinPath("old").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr) ==
                INVALID_HANDLE_VALUE;
       },
       EEXIST},
      {"OPEN_EXISTING on a missing file",
       [&] {
         return CreateFileA(WinPath("none").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
                INVALID_HANDLE_VALUE;
       },
       ENOENT},
      {"a folder",
       [&] {
         return CreateFileA(WinPath("folder").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr) == INVALID_HANDLE_VALUE;
       },
       EISDIR},
      {"TRUNCATE_EXISTING without GENERIC_WRITE",
       [&] {
         return CreateFileA(WinPath("keep").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            TRUNCATE_EXISTING, 0, nullptr) == INVALID_HANDLE_VALUE;
       },
       EINVAL},
      {"ReadFile on an invalid handle", [&] { return !ReadFile(invalid, buf, sizeof buf, &n, nullptr); }, EBADF},
      {"ReadFile into null", [&] { return !ReadFile(readOnly, nullptr, 4, &n, nullptr); }, EFAULT},
      {"WriteFile on a read-only handle", [&] { return !WriteFile(readOnly, "x", 1, &n, nullptr); }, EBADF},
      {"WriteFile on an invalid handle", [&] { return !WriteFile(invalid, "x", 1, &n, nullptr); }, EBADF},
      {"SetFilePointer on an invalid handle",
       [&] { return SetFilePointer(invalid, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER; }, EBADF},
      {"SetFilePointer with an unknown method",
       [&] { return SetFilePointer(readOnly, 0, &high, 7) == INVALID_SET_FILE_POINTER; }, EINVAL},
      {"SetFilePointer before the start",
       [&] { return SetFilePointer(readOnly, -1, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER; }, EINVAL},
      {"GetFileSize on an invalid handle", [&] { return GetFileSize(invalid, nullptr) == INVALID_FILE_SIZE; },
       EBADF},
      {"CloseFileHandle on a null handle", [&] { return !CloseFileHandle(nullptr); }, EBADF},
      {"DeleteFileA on a missing file", [&] { return !DeleteFileA(WinPath("none").c_str()); }, ENOENT},
      {"DeleteFileA on a folder", [&] { return !DeleteFileA(WinPath("folder").c_str()); }, EISDIR},
      {"CreateDirectoryA on an existing folder",
       [&] { return !CreateDirectoryA(WinPath("folder").c_str(), nullptr); }, EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
  }
  EXPECT_EQ(ReadFileBytes(Path("keep")), "kept content") << "a read-only open truncated the file";
  EXPECT_EQ(SetFilePointer(readOnly, 0, nullptr, FILE_CURRENT), 0u) << "a failed seek moved the position";
  CloseFileHandle(readOnly);
  close(held);
}

// Beyond 4 GiB the 32-bit answers are either refused or told apart from a
// failure by a cleared errno; a refused move does not move.
TEST_F(FilesTest, PositionsAndSizesBeyondThirtyTwoBits) {
  HANDLE h =
      CreateFileA(WinPath("big").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::uint64_t size = 0x1FFFFFFFFull;  // upper 32 bits 1, lower 32 bits 0xFFFFFFFF (the failure value)
  {
    int fd = open(Path("big").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      close(fd);
      CloseFileHandle(h);
      GTEST_SKIP() << "no sparse 8 GiB file here: " << std::strerror(errno);
    }
    close(fd);
  }
  DWORD sizeHigh = 0;
  errno = EBUSY;
  EXPECT_EQ(GetFileSize(h, &sizeHigh), INVALID_FILE_SIZE);
  EXPECT_EQ(sizeHigh, 1u);
  EXPECT_EQ(errno, 0) << "a size whose low part is all ones is not a failure";
  errno = 0;
  EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
  EXPECT_EQ(errno, EOVERFLOW);

  ASSERT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
  errno = 0;
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 5u) << "the refused move was made";

  LONG high = 0;
  errno = EBUSY;
  EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(errno, 0) << "a position whose low part is all ones is not a failure";
  high = 7;
  errno = 0;
  EXPECT_EQ(SetFilePointer(h, 0, &high, 99), INVALID_SET_FILE_POINTER);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(high, 7) << "a failure wrote the high part";
  EXPECT_TRUE(CloseFileHandle(h));
}

TEST(Lstrcmpi, ComparesWithoutAsciiCase) {
  EXPECT_EQ(lstrcmpiA("1.2.3.4", "1.2.3.4"), 0);
  EXPECT_EQ(lstrcmpiA("Ver A", "vER a"), 0);
  EXPECT_LT(lstrcmpiA("abc", "abd"), 0);
  EXPECT_GT(lstrcmpiA("abcd", "ABC"), 0);
  EXPECT_LT(lstrcmpiA("", "a"), 0);
  EXPECT_NE(lstrcmpiA("\xc4", "\xe4"), 0) << "only ASCII letters fold";
}

}  // namespace
