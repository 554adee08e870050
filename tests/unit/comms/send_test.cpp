// Token substitution, random-port connects, sends without a connection and
// the old web thread list.
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comms_fixture.h"
#include "platform/thread.h"
#include "platform/tick.h"

namespace {

// These tests drive the comms object directly, mostly without running its pump, and read its
// fields to see what a call did. Substitutions are registered as token and path pairs, and
// applying them rewrites the caller's buffer with values looked up in the object's parser. The
// random-port tests move a shared test clock between draws, so they must reset it at the end. The
// web thread tests hand real thread handles to the object and control when those threads end, to
// tell a handle that is kept from one that is closed or given up on.
struct SubstitutionCase {
  const char* name;
  const char* text;
  // Order counts, since each pair works on the text the one before it left: $A becomes "$H$H",
  // then $H becomes 42 twice, giving "4242".
  std::vector<std::pair<const char*, const char*>> substitutions;  // token, path
  const char* expected;
};

class SubstitutionTest : public CommsTest, public ::testing::WithParamInterface<SubstitutionCase> {};

TEST_P(SubstitutionTest, ReplacesInPlace) {
  const auto& c = GetParam();
  CIRelayObject o;
  ASSERT_TRUE(o.m_cParser.Create("<cfg><host>h.example</host><id>42</id><loop>$H$H</loop><empty/></cfg>"));
  for (auto& s : c.substitutions) o.AddSubstitution(s.first, s.second);
  // The call below passes no size, so the buffer has to be the full kSubstitutionBufferSize.
  char buffer[kSubstitutionBufferSize] = {};
  std::strcpy(buffer, c.text);
  o.ApplySubstitutions(buffer);
  EXPECT_STREQ(buffer, c.expected);
}

// A value that contains its own token must not be scanned again: "[$H]" becomes "[$H$H]" and stops
// there, where rescanning would never end.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubstitutionTest,
    ::testing::Values(
        SubstitutionCase{"twice", "http://$H/a?h=$H", {{"$H", "cfg/host"}}, "http://h.example/a?h=h.example"},
        SubstitutionCase{"missing_path_removes", "x$Hy$Hz", {{"$H", "cfg/none"}}, "xyz"},
        SubstitutionCase{"empty_value_removes", "a$Eb", {{"$E", "cfg/empty"}}, "ab"},
        SubstitutionCase{"value_holding_token", "[$H]", {{"$H", "cfg/loop"}}, "[$H$H]"},
        SubstitutionCase{"later_nodes_see_earlier_results", "$A", {{"$A", "cfg/loop"}, {"$H", "cfg/id"}}, "4242"},
        SubstitutionCase{"token_at_end", "id=$I", {{"$I", "cfg/id"}}, "id=42"},
        SubstitutionCase{"no_token", "plain", {{"$I", "cfg/id"}}, "plain"},
        SubstitutionCase{"empty_text", "", {{"$I", "cfg/id"}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommsTest, SubstitutionsRefuseOverlongInputAndNeverOverflowTheBuffer) {
  CIRelayObject o;
  std::string big(2000, 'v');
  ASSERT_TRUE(o.m_cParser.Create(("<c><v>" + big + "</v></c>").c_str()));
  o.AddSubstitution(std::string(256, 't').c_str(), "c/v");
  o.AddSubstitution("$V", std::string(256, 'p').c_str());
  // The list head is still null, so neither refused pair left a node behind.
  EXPECT_EQ(o.m_pSubstitutions, nullptr);
  EXPECT_EQ(sink.Count("CIRelayObject::AddSubstitution refused: token or path longer than 255 characters\n"), 2u);

  o.AddSubstitution(std::string(255, 't').c_str(), "c/v");  // the longest accepted
  ASSERT_NE(o.m_pSubstitutions, nullptr);
  o.AddSubstitution("$V", "c/v");
  char buffer[64];
  // Two tokens, so the check also covers the one after the first that does not fit.
  std::strcpy(buffer, "a$Vb$V");
  // 2000 characters do not fit in 64 bytes: the token is left in place.
  o.ApplySubstitutions(buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, "a$Vb$V");
  EXPECT_TRUE(
      sink.Contains("CIRelayObject::ApplySubstitutions - text would exceed 64 bytes, token left in place\n"));
}

TEST_F(CommsTest, SubstitutionsFromSeveralHostThreads) {
  CIRelayObject o;
  ASSERT_TRUE(o.m_cParser.Create("<c><a>1</a></c>"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&o, t] {
      for (int i = 0; i < 50; ++i) {
        o.AddSubstitution(("$" + std::to_string(t) + "_" + std::to_string(i)).c_str(), "c/a");
        // This token is added by thread 0, so the other threads may apply the list before or after
        // it is there. The resulting text depends on timing and is not checked.
        char buffer[kSubstitutionBufferSize] = "$0_0";
        o.ApplySubstitutions(buffer);
      }
    });
  for (auto& th : threads) th.join();
  int n = 0;
  for (SubstitutionNode* s = o.m_pSubstitutions; s != nullptr; s = s->next) ++n;
  // Four threads add 50 distinct tokens each. A node lost to two simultaneous additions would make
  // the count fall short of 200.
  EXPECT_EQ(n, 200);
}

TEST_F(CommsTest, RandomPortAvoidsThePreviousPortAndTheHighBound) {
  CIRelayObject o;
  std::set<std::uint32_t> seen;
  // Puts the previous port inside the range, so even the first draw has a port to avoid.
  o.Connect("127.0.0.1", 5004);
  for (int i = 0; i < 500; ++i) {
    // Advances by 0, 1 or 2, so some draws get no push from the clock and must still avoid the
    // previous port.
    AdvanceTickCountForTest(static_cast<DWORD>(i % 3));
    std::uint32_t previous = o.m_nPort;
    o.ConnectRandomPort("127.0.0.1", 5000, 5010);
    EXPECT_NE(o.m_nPort, previous);
    EXPECT_GE(o.m_nPort, 5000u);
    EXPECT_LT(o.m_nPort, 5010u);
    seen.insert(o.m_nPort);
  }
  EXPECT_EQ(o.m_nPortLow, 5000u);
  EXPECT_EQ(o.m_nPortHigh, 5010u);
  EXPECT_EQ(o.m_bRandomPort, 1);
  // The high bound is excluded, which leaves ten ports, 5000 to 5009. Asking for eight of them in
  // 500 draws shows spread without demanding every one.
  EXPECT_GE(seen.size(), 8u);

  // Two ports wide: the previous port may come again. The draw mixes in the
  // tick count, so let it move between draws.
  bool repeated = false;
  for (int i = 0; i < 200 && !repeated; ++i) {
    AdvanceTickCountForTest(1);
    std::uint32_t previous = o.m_nPort;
    o.ConnectRandomPort("127.0.0.1", 6000, 6002);
    EXPECT_TRUE(o.m_nPort == 6000 || o.m_nPort == 6001);
    repeated = o.m_nPort == previous;
  }
  EXPECT_TRUE(repeated);
  ResetTickCountForTest();
}

TEST_F(CommsTest, RandomPortRefusesAnEmptyRange) {
  // Because the high bound is excluded, equal bounds hold no port at all, just like reversed ones.
  for (auto range : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5000, 5000}, {5001, 5000}}) {
    CIRelayObject o;
    EXPECT_EQ(o.ConnectRandomPort("127.0.0.1", range.first, range.second), 0u);
    EXPECT_EQ(o.GetState(), kStateIdle);
    EXPECT_EQ(o.m_bConnectRequest, 0);
    EXPECT_TRUE(sink.Contains("CIRelayObject::ConnectRandomPort refused: range " + std::to_string(range.first) +
                              " to " + std::to_string(range.second) + " is empty\n"));
  }
}

TEST_F(CommsTest, RandomDrawsFromSeveralThreadsStayInRange) {
  std::atomic<int> outside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Valid results are 100 to 106. Misses go into an atomic counter that is checked once all
        // the threads have joined.
        std::uint32_t p = RandomInRange(100, 107);
        if (p < 100 || p >= 107) ++outside;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(outside.load(), 0);
}

TEST_F(CommsTest, SendsBeforeTheConnectionStandsSendAndLogNothing) {
  CIRelayObject o;
  CXMLParser* m = MakeMessage("x");
  o.SendXML(1, m, 1);
  o.SendText(1, "text");
  o.Connect("127.0.0.1", 1);
  // Connect has only recorded a request, as no pump step has run, so this second round is still
  // without a connection.
  o.SendXML(1, m, 1);
  o.SendText(1, "text");
  // Sending does not take ownership: the same message is passed twice and deleted once, here.
  delete m;
  EXPECT_TRUE(sink.Lines().empty());
  EXPECT_EQ(o.m_dwLastActivity.load(), 0u);
}

// The flag lives on the test's stack, so these threads must have ended before the test returns.
// The 5000 ms close call waits for that.
DWORD WINAPI WaitForFlag(void* p) {
  auto* flag = static_cast<std::atomic<bool>*>(p);
  while (!flag->load()) Sleep(1);
  return 0;
}

TEST_F(CommsTest, OldWebThreadHandlesAreClosedOnceTheirThreadsEnd) {
  CIRelayObject o;
  std::atomic<bool> release{false};
  std::vector<HANDLE> handles;
  for (int i = 0; i < 7; ++i) {
    HANDLE h = CreateThread(nullptr, 0, &WaitForFlag, &release, 0, nullptr);
    ASSERT_NE(h, nullptr);
    // From here the object owns the handle and closes it, so the test must not.
    o.AddOldWebThread(h);
  }
  EXPECT_EQ(o.m_nOldWebThreads, 7);
  EXPECT_GE(o.m_nOldWebThreadsMax, 7);
  // A wait of 0 on running threads logs nothing and keeps every handle.
  o.CloseOldWebThreadHandles(0);
  EXPECT_EQ(o.m_nOldWebThreads, 7);
  EXPECT_TRUE(sink.Lines().empty());
  release = true;
  o.CloseOldWebThreadHandles(5000);
  EXPECT_EQ(o.m_nOldWebThreads, 0);
  EXPECT_EQ(sink.Count("CIRelayObject::CloseOldWebThreadHandles() - Cleaning up old web thread handle\n"), 7u);
}

}  // namespace

namespace {

// Polls up to 5000 times with a short sleep between tries. The condition is evaluated once more
// for the result, so it should be one that stays true once reached.
template <typename F>
bool rcEventually(F f) {
  for (int i = 0; i < 5000 && !f(); ++i) Sleep(1);
  return f();
}

// Global rather than local to the test, because the threads reading it outlive the object they
// were given to.
std::atomic<bool> stuckRelease{false};
std::atomic<int> stuckEnded{0};

DWORD WINAPI StuckUntilReleased(void*) {
  while (!stuckRelease) Sleep(1);
  ++stuckEnded;
  return 0;
}

TEST_F(CommsTest, DestructionWaitsForStuckWebThreadsOnceNotOncePerThread) {
  stuckRelease = false;
  stuckEnded = 0;
  auto* o = new CIRelayObject();
  for (int i = 0; i < 3; ++i) {
    HANDLE h = CreateThread(nullptr, 0, &StuckUntilReleased, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    o->AddOldWebThread(h);
  }
  // One 5-second budget for the whole list keeps the comms thread's stop far
  // from the 10-second bound after which the thread would be terminated.
  // The threads end 9 s in: with one budget all three are given up on, while
  // a budget per thread would see the second one end in its own wait.
  auto start = std::chrono::steady_clock::now();
  // The delete below blocks this thread, so the release has to come from another one.
  std::thread releaser([start] {
    std::this_thread::sleep_until(start + std::chrono::seconds(9));
    stuckRelease = true;
  });
  delete o;
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound sits 100 ms under the 5-second budget to allow for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  std::size_t failed = 0;
  // Matches the start and the end of each line, since the thread value between them differs from
  // run to run.
  for (auto& l : sink.Lines())
    if (l.second.rfind("CloseOldWebThreadHandles() - Thread 0x", 0) == 0 &&
        l.second.find("failed to die in 5000 milli-seconds\n") != std::string::npos)
      ++failed;
  EXPECT_EQ(failed, 3u);
  // The handles went with the object; the threads still end normally.
  releaser.join();
  EXPECT_TRUE(rcEventually([] { return stuckEnded == 3; }));
}

}  // namespace
