#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "settings_store.h"
#include "settings_test_util.h"

namespace {

std::vector<std::string> SectionNames(CSettingsStore& s) {
  std::vector<std::string> out;
  char buf[256];
  for (int i = 0; i < s.GetSectionCount(); ++i) {
    EXPECT_TRUE(s.GetSectionName(i, buf, sizeof buf));
    out.push_back(buf);
  }
  return out;
}

void LoadText(CSettingsStore& s, const std::string& text) {
  ASSERT_TRUE(s.LoadFromMemory(text.data(), static_cast<std::uint32_t>(text.size()), 0));
}

TEST(SettingsStore, EveryOperationRoundTripsThroughSave) {
  TempDir dir;
  std::string file = dir.File("mupinfo.");
  {
    CSettingsStore s;
    EXPECT_TRUE(s.Load(file.c_str()));  // missing file: empty store
    EXPECT_EQ(s.GetSectionCount(), 0);
    EXPECT_TRUE(s.SetString("Ops", "path", "C:\\game\\modules\\a.dll"));
    EXPECT_TRUE(s.SetInt("Ops", ".ver", 17));
    EXPECT_TRUE(s.SetInt("GlobalControlled", "mods\\b.dll", -3));
    EXPECT_TRUE(s.SetString("Gone", "k", "v"));
    EXPECT_TRUE(s.SetString("Ops", "empty", ""));
    EXPECT_TRUE(s.DeleteSection("gone"));
    EXPECT_FALSE(s.DeleteSection("gone"));
    EXPECT_TRUE(s.Save());
  }
  EXPECT_EQ(ReadFile(file),
            "[Ops]\npath=C:\\game\\modules\\a.dll\n.ver=17\nempty=\n"
            "\n[GlobalControlled]\nmods\\b.dll=-3\n");

  CSettingsStore back;
  EXPECT_TRUE(back.Load(file.c_str()));
  EXPECT_EQ(SectionNames(back), (std::vector<std::string>{"Ops", "GlobalControlled"}));
  EXPECT_EQ(Get(back, "ops", "PATH"), "C:\\game\\modules\\a.dll");
  EXPECT_EQ(back.GetInt("OPS", ".VER", 1), 17);
  EXPECT_EQ(back.GetInt("globalcontrolled", "MODS\\B.DLL", 0), -3);
  EXPECT_EQ(back.GetInt("Ops", "missing", 1), 1);
  EXPECT_EQ(back.GetInt("NoSection", ".ver", 99), 99);
  EXPECT_EQ(Get(back, "Ops", "empty"), "");
  // A second save of what was loaded writes the same bytes.
  std::string first = ReadFile(file);
  EXPECT_TRUE(back.Flush());
  EXPECT_EQ(ReadFile(file), first);
  // Nothing but the settings file is left in the folder (Windows drops a
  // name's trailing dot).
#ifdef _WIN32
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mupinfo"});
#else
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mupinfo."});
#endif
}

TEST(SettingsStore, ParsesTheIniDialect) {
  CSettingsStore s;
  LoadText(s,
           "\xEF\xBB\xBF"
           "orphan=dropped\r\n"
           "; comment\r\n"
           "  # another = comment\n"
           "[ First ]\r\n"
           "\t key one \t=\t  spaced value  \r\n"
           "noequals\n"
           "=novalue\n"
           "dup=1\n"
           "[second]\n"
           "a=b=c\n"
           "[FIRST]\n"
           "DUP=2\n"
           "later=x\n"
           "[unclosed\n"
           "lost=1\n"
           "[]\n"
           "blank=\n"
           "[x]]\n"
           "k=v");
  EXPECT_EQ(SectionNames(s), (std::vector<std::string>{"First", "second", "", "x]"}));
  EXPECT_EQ(Get(s, "first", "KEY ONE"), "spaced value");
  EXPECT_EQ(Get(s, "first", "dup"), "2");  // a repeated key takes the later value
  EXPECT_EQ(Get(s, "first", "later"), "x");
  EXPECT_EQ(Get(s, "second", "a"), "b=c");
  EXPECT_EQ(Get(s, "second", "lost"), "");  // keys of an unclosed header go nowhere
  EXPECT_EQ(Get(s, "", "blank"), "");
  EXPECT_TRUE(s.GetString("", "blank", std::vector<char>(4).data(), 4));
  EXPECT_EQ(Get(s, "x]", "k"), "v");
  EXPECT_EQ(s.Serialize(),
            "[First]\nkey one=spaced value\ndup=2\nlater=x\n\n[second]\na=b=c\n\n[]\nblank=\n\n[x]]\nk=v\n");
}

TEST(SettingsStore, EnumeratesSectionsAndKeysInFileOrder) {
  using Keys = std::vector<std::pair<std::string, std::string>>;
  CSettingsStore s;
  LoadText(s,
           "[Games]\n"
           "Client.dll=2\n"
           "map.dat=1\n"
           "CLIENT.DLL=3\n"
           "[Other]\n"
           "long=" +
               std::string(5000, 'v') +
               "\n"
               "[games]\n"
               "extra=x\n");
  EXPECT_EQ(s.GetSectionNames(), (std::vector<std::string>{"Games", "Other"}));
  // A repeated key keeps its first place and spelling and takes the later
  // value; the section is found without case or surrounding blanks.
  EXPECT_EQ(s.GetSectionKeys(" GAMES "), (Keys{{"Client.dll", "3"}, {"map.dat", "1"}, {"extra", "x"}}));
  EXPECT_EQ(s.GetSectionKeys("other"), (Keys{{"long", std::string(5000, 'v')}}));
  EXPECT_TRUE(s.GetSectionKeys("missing").empty());
  EXPECT_TRUE(s.GetSectionKeys(nullptr).empty());
  // What the setters and DeleteSection change shows at once.
  ASSERT_TRUE(s.SetString("New", "k", "v"));
  ASSERT_TRUE(s.DeleteSection("games"));
  EXPECT_EQ(s.GetSectionNames(), (std::vector<std::string>{"Other", "New"}));
  EXPECT_EQ(s.GetSectionKeys("new"), (Keys{{"k", "v"}}));
  EXPECT_TRUE(s.GetSectionKeys("Games").empty());
}

TEST(SettingsStore, IntegersAreDecimalWithOptionalSign) {
  struct Case {
    const char* text;
    std::int32_t expected;
  } cases[] = {
      {"12", 12},
      {"-7", -7},
      {"+3", 3},
      {"0", 0},
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"2147483648", -1},
      {"12abc", -1},
      {"", -1},
      {"+-1", -1},
      {"0x10", -1},
      {"1 2", -1},
      {"- 1", -1},
      {"++1", -1},
  };
  for (const Case& c : cases) {
    CSettingsStore s;
    LoadText(s, std::string("[s]\nk=") + c.text + "\n");
    EXPECT_EQ(s.GetInt("s", "k", -1), c.expected) << "value '" << c.text << "'";
  }
}

TEST(SettingsStore, GetStringAlwaysTerminatesWithinCapacity) {
  CSettingsStore s;
  LoadText(s, "[s]\nk=abcdef\n");
  char buf[8];
  std::memset(buf, 'X', sizeof buf);
  EXPECT_TRUE(s.GetString("s", "k", buf, 4));
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'X');  // nothing written past the capacity
  EXPECT_TRUE(s.GetString("s", "k", buf, 1));
  EXPECT_STREQ(buf, "");
  std::memset(buf, 'X', sizeof buf);
  EXPECT_FALSE(s.GetString("s", "missing", buf, sizeof buf));
  EXPECT_STREQ(buf, "");
  EXPECT_FALSE(s.GetString("s", "k", nullptr, 8));
  EXPECT_FALSE(s.GetString("s", "k", buf, 0));
  EXPECT_FALSE(s.GetString(nullptr, "k", buf, sizeof buf));
  EXPECT_STREQ(buf, "");
}

TEST(SettingsStore, SettersRefuseWhatCouldNotBeReadBack) {
  CSettingsStore s;
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } refused[] = {
      {"s", "k", "two\nlines"}, {"s", "k", "cr\rhere"}, {"s\n", "k", "v"},   {"s", "a=b", "v"}, {"s", "", "v"},
      {"s", "  ", "v"},         {"s", "[k", "v"},       {"s", ";k", "v"},    {"s", "#k", "v"},  {"s", "k\r", "v"},
      {nullptr, "k", "v"},      {"s", nullptr, "v"},    {"s", "k", nullptr},
  };
  for (const Case& c : refused)
    EXPECT_FALSE(s.SetString(c.section, c.key, c.value))
        << (c.section ? c.section : "null") << "/" << (c.key ? c.key : "null");
  EXPECT_EQ(s.GetSectionCount(), 0);

  // Blanks around names and values are not part of them, as on load.
  EXPECT_TRUE(s.SetString(" s ", " k ", "  v \t"));
  EXPECT_EQ(Get(s, "s", "k"), "v");
  EXPECT_EQ(s.Serialize(), "[s]\nk=v\n");
  // A new spelling matches the old name and keeps it.
  EXPECT_TRUE(s.SetInt("S", "K", 5));
  EXPECT_EQ(s.Serialize(), "[s]\nk=5\n");
}

TEST(SettingsStore, SectionIndexSurvivesDeletion) {
  CSettingsStore s;
  LoadText(s, "[a]\nk=1\n[b]\nk=2\n[c]\nk=3\n");
  EXPECT_TRUE(s.DeleteSection("A"));
  EXPECT_EQ(s.GetInt("b", "k", 0), 2);
  EXPECT_EQ(s.GetInt("c", "k", 0), 3);
  EXPECT_TRUE(s.SetInt("a", "k", 9));  // comes back at the end
  EXPECT_EQ(SectionNames(s), (std::vector<std::string>{"b", "c", "a"}));
  char buf[2];
  EXPECT_FALSE(s.GetSectionName(3, buf, sizeof buf));
  EXPECT_FALSE(s.GetSectionName(-1, buf, sizeof buf));
  // A name that does not fit is not cut into another section's name.
  CSettingsStore t;
  LoadText(t, "[long]\n");
  EXPECT_FALSE(t.GetSectionName(0, buf, sizeof buf));
  EXPECT_STREQ(buf, "");
}

TEST(SettingsStore, LoadFromMemoryEdgesAndNoFileToSave) {
  CSettingsStore s;
  EXPECT_TRUE(s.LoadFromMemory(nullptr, 0, 0));
  EXPECT_EQ(s.GetSectionCount(), 0);
  EXPECT_FALSE(s.LoadFromMemory(nullptr, 5, 0));
  EXPECT_EQ(s.GetSectionCount(), 0);
  LoadText(s, "[a]\nk=1\n");
  EXPECT_FALSE(s.Save());  // loaded from memory: no file
  CSettingsStore fresh;
  EXPECT_FALSE(fresh.Save());
  // Loading replaces the whole content.
  LoadText(s, "[b]\n");
  EXPECT_EQ(SectionNames(s), std::vector<std::string>{"b"});
}

TEST(SettingsStore, SaveFailsCleanlyAndNeverClobbersWhatItCouldNotRead) {
  TempDir dir;
  CSettingsStore s;
  // A folder that does not exist.
  EXPECT_TRUE(s.Load(dir.File("nofolder/mupinfo.").c_str()));
  EXPECT_TRUE(s.SetInt("a", "b", 1));
  EXPECT_FALSE(s.Save());
  EXPECT_TRUE(dir.Entries().empty());

  // A name that is a directory cannot be read, so it is not replaced.
  namespace fs = std::filesystem;
  fs::create_directory(dir.File("adir"));
  EXPECT_FALSE(s.Load(dir.File("adir").c_str()));
  EXPECT_TRUE(s.SetInt("a", "b", 1));
  EXPECT_FALSE(s.Save());
  EXPECT_TRUE(fs::is_directory(dir.File("adir")));

  // A file larger than any settings file is refused and left alone.
  std::string big = dir.File("big.");
  std::ofstream(big, std::ios::binary).put('x');
  fs::resize_file(big, kMaxSettingsBytes + 1);
  EXPECT_FALSE(s.Load(big.c_str()));
  EXPECT_EQ(s.GetSectionCount(), 0);
  EXPECT_FALSE(s.Save());
  EXPECT_EQ(fs::file_size(big), kMaxSettingsBytes + 1);
}

TEST(SettingsStore, HostileContentLoadsAsFarAsItMakesSense) {
  std::mt19937 rng(1234);
  std::string junk(1 << 20, '\0');
  for (char& c : junk) c = static_cast<char>(rng());
  CSettingsStore s;
  LoadText(s, junk);
  // Whatever junk gave must survive its own save and reload.
  std::string text = s.Serialize();
  CSettingsStore again;
  LoadText(again, text);
  EXPECT_EQ(again.Serialize(), text);

  // One huge line, a NUL inside a line, no sections at all.
  std::string huge = "[s]\nbig=" + std::string(8 << 20, 'v') + "\nafter=1\n";
  LoadText(s, huge);
  EXPECT_EQ(s.GetInt("s", "after", 0), 1);
  EXPECT_EQ(Get(s, "s", "big", 16), std::string(15, 'v'));
  LoadText(s, std::string("[s]\nbad=a\0b\nok=2\n", 17));
  EXPECT_EQ(Get(s, "s", "bad"), "");
  EXPECT_EQ(s.GetInt("s", "ok", 0), 2);
  LoadText(s, "just=keys\nand=more\n");
  EXPECT_EQ(s.GetSectionCount(), 0);
  // Many sections and keys load in linear time (a quadratic lookup would
  // not finish here).
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "[s" + std::to_string(i) + "]\nk=" + std::to_string(i) + "\n";
  LoadText(s, many);
  EXPECT_EQ(s.GetSectionCount(), 200000);
  EXPECT_EQ(s.GetInt("S199999", "K", 0), 199999);
}

}  // namespace
