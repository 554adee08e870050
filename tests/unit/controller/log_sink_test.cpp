/*
 * Checks the log sink from three sides: the line formatter on its own, CLogSink objects that write
 * to a temporary file, standard error or nowhere, and the built controller library called through
 * its exports. A sink is watched through two outputs that follow different rules: the written
 * text, which the level limit filters, and the hook calls that Record gathers in a Seen, which it
 * does not. Tests that write a file pick its name with TempPath, read it back with ReadFile and
 * remove it at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_sink.h"
#include "platform/module_loading.h"
#include "relaycomms/controller.h"
#include "relaycomms/settings.h"
#include "xml/CXMLParser.h"

namespace {

// Returns a name that was free when checked and creates nothing, so the file only appears when the
// sink under test opens it.
std::string TempPath() {
  std::random_device seed;
  for (;;) {
    auto p = std::filesystem::temp_directory_path() / ("rc_log_" + std::to_string(seed()));
    if (!std::filesystem::exists(p)) return p.string();
  }
}

// A null value unsets the variable. Where an empty value does the same, the empty-level case below
// runs as an unset one and still expects 1.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");  // an empty value removes the setting there
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

// Binary mode keeps line ends as written, so the exact comparisons hold on Windows too. A file
// that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::string>> calls;
};

// ctx is the Seen passed to SetCallback. The text is copied into a string, so the entry does not
// depend on the pointer after the call returns.
void Record(std::uint32_t level, const char* text, void* ctx) {
  auto* seen = static_cast<Seen*>(ctx);
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->calls.emplace_back(level, text);
}

TEST(LogSink, LineFormatEscapesTheFourControlCharacters) {
  struct Case {
    std::uint32_t level;
    std::string text;
    std::string line;
  } cases[] = {
      {1, "Creating comms critical section\n", "1\tCreating comms critical section\\n\n"},
      {5, "a\\b\tc\r\n", "5\ta\\\\b\\tc\\r\\n\n"},
      {2, "", "2\t\n"},
      {4294967295u, "caf\xc3\xa9 \x01", "4294967295\tcaf\xc3\xa9 \x01\n"},
  };
  // Backslash, tab, CR and LF are escaped, while other bytes, such as 0x01 or the two UTF-8 bytes
  // in the last case, pass unchanged. Empty text still gives a full line: level, tab, newline.
  for (const Case& c : cases) EXPECT_EQ(FormatLogLine(c.level, c.text.data(), c.text.size()), c.line);
}

TEST(LogSink, WritesLevelsUpToTheLimitAndHookSeesEverything) {
  std::string path = TempPath();
  CLogSink sink(LogSinkConfig{path, 2});
  Seen seen;
  EXPECT_EQ(sink.SetCallback(&Record, &seen), nullptr);
  EXPECT_EQ(sink.WriteText(1, "one\n"), 0);
  EXPECT_EQ(sink.WriteText(2, "two\n"), 0);
  EXPECT_EQ(sink.WriteText(5, "trace\n"), 0);
  // Null input returns nonzero and must not reach the hook either: the count of three below covers
  // only the three real lines.
  EXPECT_NE(sink.WriteText(1, nullptr), 0);
  EXPECT_NE(sink.WriteXml(2, nullptr), 0);
  // The sink is still open here, so each line must have reached the file by the time WriteText
  // returns.
  EXPECT_EQ(ReadFile(path), "1\tone\\n\n2\ttwo\\n\n");
  ASSERT_EQ(seen.calls.size(), 3u);
  EXPECT_EQ(seen.calls[2], (std::pair<std::uint32_t, std::string>{5, "trace\n"}));
  // SetCallback hands back the hook it replaces, which is how the null first result and &Record
  // here come about.
  EXPECT_EQ(sink.SetCallback(nullptr, nullptr), &Record);
  sink.WriteText(1, "after\n");
  EXPECT_EQ(seen.calls.size(), 3u);
  std::filesystem::remove(path);
}

TEST(LogSink, WriteXmlWritesTheCompactDocumentText) {
  std::string path = TempPath();
  CLogSink sink(LogSinkConfig{path, 2});
  Seen seen;
  sink.SetCallback(&Record, &seen);
  CXMLParser message;
  ASSERT_TRUE(message.Create("<?xml version=\"1.0\"?>\n<msg id=\"7\">\n  <t>a&amp;b</t>\n</msg>"));
  EXPECT_EQ(sink.WriteXml(2, &message), 0);
  CXMLParser empty;
  EXPECT_NE(sink.WriteXml(2, &empty), 0);  // no document: nothing to write
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.calls[0].first, 2u);
  // Blanks between elements are gone, but the text keeps its escaped form a&amp;b.
  EXPECT_EQ(seen.calls[0].second, "<?xml version=\"1.0\"?><msg id=\"7\"><t>a&amp;b</t></msg>");
  EXPECT_EQ(ReadFile(path), "2\t" + seen.calls[0].second + "\n");
  std::filesystem::remove(path);
}

TEST(LogSink, UnopenableFileIsReportedOnceOnStandardError) {
  CLogSink sink(LogSinkConfig{"/nonexistent-folder/x.log", 1});
  Seen seen;
  sink.SetCallback(&Record, &seen);
  ::testing::internal::CaptureStderr();
  sink.WriteText(1, "a\n");
  sink.WriteText(1, "b\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  // Position 0 means the message starts this way; the reason after the last colon depends on the
  // system and is left unchecked.
  EXPECT_EQ(err.find("relaycomms: cannot open log file /nonexistent-folder/x.log: "), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1);  // one line only
  EXPECT_EQ(seen.calls.size(), 2u);
}

TEST(LogSink, WithoutASettingOnlyTheHookSeesLinesAndDashMeansStandardError) {
  CLogSink none(LogSinkConfig{"", 5});
  Seen seen;
  none.SetCallback(&Record, &seen);
  CLogSink toStderr(LogSinkConfig{"-", 1});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(none.WriteText(1, "dropped\n"), 0);
  EXPECT_EQ(toStderr.WriteText(1, "shown\n"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "1\tshown\\n\n");
  EXPECT_EQ(seen.calls.size(), 1u);  // the hook still sees the dropped line
}

TEST(LogSink, ManyThreadsWriteWholeLines) {
  std::string path = TempPath();
  {
    // The inner scope destroys the sink after the threads are joined and before the file is read.
    CLogSink sink(LogSinkConfig{path, 1});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&sink, t] {
        std::string text = "thread " + std::to_string(t) + " " + std::string(200, 'a' + t) + "\n";
        for (int i = 0; i < 500; ++i) sink.WriteText(1, text.c_str());
      });
    for (auto& th : threads) th.join();
  }
  std::istringstream lines(ReadFile(path));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // 2 for the level and tab, 9 for "thread N ", 200 letters and 2 for the escaped newline make
    // 213; getline has already taken the real newline.
    ASSERT_EQ(line.size(), 2u + 9u + 200u + 2u) << line;
    // Index 9 holds the thread digit, from which the whole line is rebuilt: '3' calls for 200
    // times 'd'. A line mixed from two threads would not match.
    char c = line[2 + 7];
    EXPECT_EQ(line, "1\tthread " + std::string(1, c) + " " + std::string(200, 'a' + (c - '0')) + "\\n");
  }
  EXPECT_EQ(count, 8 * 500);
  std::filesystem::remove(path);
}

TEST(LogSink, SettingsComeFromTheEnvironment) {
  struct Case {
    const char* path;
    const char* level;
    std::string wantPath;
    std::uint32_t wantLevel;
  } cases[] = {
      {nullptr, nullptr, "", 1}, {"-", "5", "-", 5}, {"/tmp/x.log", "2", "/tmp/x.log", 2},
      {"f", "abc", "f", 1},      {"f", "", "f", 1},  {"f", "3x", "f", 1},
  };
  for (const Case& c : cases) {
    SetEnv("RELAYCOMMS_LOG", c.path);
    SetEnv("RELAYCOMMS_LOG_LEVEL", c.level);
    // A level that is unset, empty or not wholly a number, such as "3x", falls back to 1 and
    // leaves the path as given.
    LogSinkConfig config = LogSinkConfig::FromEnvironment();
    EXPECT_EQ(config.path, c.wantPath);
    EXPECT_EQ(config.maxLevel, c.wantLevel) << (c.level ? c.level : "unset");
  }
  // The environment belongs to the whole process, so the settings are taken out again before other
  // tests run.
  SetEnv("RELAYCOMMS_LOG", nullptr);
  SetEnv("RELAYCOMMS_LOG_LEVEL", nullptr);
}

// The built library, reached the way a host reaches it: by name, through
// the tables.
TEST(ControllerLibrary, ExportsControllerWhoseTablesWork) {
  HMODULE lib = LoadLibraryA(RC_BIN_DIR "/control/IScreenController.dll");
  ASSERT_NE(lib, nullptr);
  auto get = reinterpret_cast<GetObjectControllerFn>(
      reinterpret_cast<void*>(GetProcAddress(lib, "GetObjectController")));
  auto hook = reinterpret_cast<SetControllerLogCallbackFn>(
      reinterpret_cast<void*>(GetProcAddress(lib, "SetControllerLogCallback")));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(hook, nullptr);
  IScreenController* controller = get();
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(get(), controller);

  Seen seen;
  hook(&Record, &seen);
  ILogSink* sink = controller->GetLogSink();
  ASSERT_NE(sink, nullptr);
  sink->WriteText(1, "through the table\n");
  // Seen lives on this stack while the library outlasts the call, so the hook is taken out before
  // the test ends.
  EXPECT_EQ(hook(nullptr, nullptr), &Record);
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.calls[0].second, "through the table\n");

  EXPECT_EQ(controller->CreateObject(3, 1), nullptr);
  auto* store = static_cast<CEncrypt*>(controller->CreateObject(2, 1));
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->LoadFromMemory("[a]\nk=4\n", 8, 0));
  EXPECT_EQ(store->GetInt("A", "K", 0), 4);
  EXPECT_EQ(store->GetSectionCount(), 1);
  EXPECT_EQ(controller->DestroyObject(store, 2), 0);
  // The pointer is stale by now and serves only as an address for the controller to refuse.
  EXPECT_NE(controller->DestroyObject(store, 2), 0);  // not twice
  int local = 0;
  EXPECT_NE(controller->DestroyObject(&local, 2), 0);  // nor what it did not make
  FreeLibrary(lib);
}

}  // namespace
