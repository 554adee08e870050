// Linux only: the POSIX stand-in for Windows files and share modes.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/pe_fixture.h"

namespace fs = std::filesystem;
using platform_files::OpenCheck;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A child process that holds a file the way a running host holds a module:
// open for reading, or open for writing, or only mapped (the descriptor
// closed, as the loader leaves a library).
enum class Hold { kRead, kWrite, kMapOnly };

class Holder {
 public:
  Holder(const std::string& path, Hold how) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      int fd = open(path.c_str(), how == Hold::kWrite ? O_RDWR : O_RDONLY);
      if (fd < 0) _exit(1);
      if (how == Hold::kMapOnly) {
        if (mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) _exit(1);
        close(fd);
      }
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c = 0;
    ok_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~Holder() {
    if (pid_ > 0) {
      close(release_);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ok_ = false;
};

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
  WriteText(Path("old"), "old content");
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
      EXPECT_EQ(ReadAll(Path(c.name)), c.contentAfter);
    else
      EXPECT_FALSE(fs::exists(Path(c.name)));
  }
  fs::create_directory(Path("folder"));
  EXPECT_EQ(CreateFileA(WinPath("folder").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileA(WinPath("old").c_str(), GENERIC_READ, 0, nullptr, 99, 0, nullptr), INVALID_HANDLE_VALUE);
}

class InUseTest : public FilesTest, public ::testing::WithParamInterface<OpenCheck> {};

TEST_P(InUseTest, EveryKindOfHoldIsSeen) {
  WriteText(Path("m.dll"), std::string(8192, 'x'));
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
  WriteText(Path("m.dll"), "module bytes");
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
  EXPECT_EQ(ReadAll(Path("m.dll")), "module bytes");
}

TEST_F(FilesTest, CopyReplacesAtomicallyAndRefusesATargetInUse) {
  WriteText(Path("new.dll"), "new module");
  WriteText(Path("target.dll"), "old module");
  chmod(Path("new.dll").c_str(), 0750);
  {
    Holder host(Path("target.dll"), Hold::kMapOnly);
    ASSERT_TRUE(host.ok());
    EXPECT_FALSE(CopyFileA(WinPath("new.dll").c_str(), WinPath("target.dll").c_str(), FALSE));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(ReadAll(Path("target.dll")), "old module");
  }
  struct stat before;
  ASSERT_EQ(stat(Path("target.dll").c_str(), &before), 0);
  EXPECT_FALSE(CopyFileA(WinPath("new.dll").c_str(), WinPath("target.dll").c_str(), TRUE));
  EXPECT_EQ(ReadAll(Path("target.dll")), "old module");
  ASSERT_TRUE(CopyFileA(WinPath("new.dll").c_str(), WinPath("target.dll").c_str(), FALSE));
  EXPECT_EQ(ReadAll(Path("target.dll")), "new module");
  struct stat after;
  ASSERT_EQ(stat(Path("target.dll").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not rewritten in place";
  EXPECT_EQ(after.st_mode & 0777, 0750u);
  ASSERT_TRUE(CopyFileA(WinPath("new.dll").c_str(), WinPath("fresh.dll").c_str(), TRUE));
  EXPECT_EQ(ReadAll(Path("fresh.dll")), "new module");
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
  WriteText(Path("f"), "x");
  EXPECT_TRUE(DeleteFileA(WinPath("f").c_str()));
  EXPECT_FALSE(DeleteFileA(WinPath("f").c_str()));
  EXPECT_TRUE(CreateDirectoryA(WinPath("d").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA(WinPath("d").c_str(), nullptr)) << "exists already";
  EXPECT_TRUE(CreateDirectoryA(WinPath("d\\e\\").c_str(), nullptr)) << "a trailing backslash";
  EXPECT_FALSE(CreateDirectoryA(WinPath("x\\y").c_str(), nullptr)) << "one level only";
  EXPECT_FALSE(DeleteFileA(WinPath("d").c_str()));
  EXPECT_TRUE(fs::is_directory(Path("d/e")));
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
