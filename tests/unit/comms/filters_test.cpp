// Message filters: which filter takes what, the host's drain through
// ProcessFilter, the release list, moving the event ring into a filter, and
// the refusals of bad indices and descriptors.
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comms_fixture.h"

namespace {

// Offers a message as the pump does when it takes one over.
void Offer(CIRelayObject& o, std::uint32_t id, const std::string& v) {
  CXMLParser* m = MakeMessage(v);
  o.TakeOverMessage(id, m);
  delete m;
}

void Drain(CIRelayObject& o, int filter, int times) {
  for (int i = 0; i < times; ++i) o.ProcessFilter(filter);
}

TEST_F(CommsTest, FiltersTakeMessagesByIdEachWithItsOwnCopy) {
  RecordingNotify host, a, b, c;
  CIRelayObject o;
  o.SetNotify(&host);
  FilterDescriptor fa = MakeFilter(false, {7}, &a);
  FilterDescriptor fb = MakeFilter(false, {3, 7}, &b);
  FilterDescriptor fc = MakeFilter(false, {0}, &c);
  o.SetFilter(0, &fa);
  o.SetFilter(5, &fb);
  o.SetFilter(19, &fc);
  EXPECT_TRUE(sink.Contains("Adding Filter : 0, Active : 1\n"));

  Offer(o, 7, "seven");
  Offer(o, 8, "eight");  // nobody lists 8: the event ring
  Offer(o, 0, "zero");   // only the filter with a zero among its ids
  EXPECT_NE(o.m_cFilterQueues[0].entries[0].message, o.m_cFilterQueues[5].entries[0].message);

  Drain(o, 0, 3);
  Drain(o, 5, 3);
  Drain(o, 19, 3);
  for (int i = 0; i < 3; ++i) o.OnTick2();

  auto ea = a.Events(), eb = b.Events(), ec = c.Events(), eh = host.Events();
  ASSERT_EQ(ea.size(), 1u);
  EXPECT_EQ(ea[0].what, "fmessage");
  EXPECT_EQ(ea[0].value, 7u);
  EXPECT_EQ(ea[0].text, "seven");
  ASSERT_EQ(eb.size(), 1u);
  EXPECT_EQ(eb[0].text, "seven");
  ASSERT_EQ(ec.size(), 1u);
  EXPECT_EQ(ec[0].value, 0u);
  EXPECT_EQ(ec[0].text, "zero");
  ASSERT_EQ(eh.size(), 1u);
  EXPECT_EQ(eh[0].value, 8u);
  EXPECT_EQ(eh[0].text, "eight");
}

TEST_F(CommsTest, ConnectionEventsReachOnlyCatchAllFilters) {
  RecordingNotify host, all, ids;
  CIRelayObject o;
  o.SetNotify(&host);
  FilterDescriptor fall = MakeFilter(true, {}, &all);
  FilterDescriptor fids = MakeFilter(false, {1, 0}, &ids);
  o.SetFilter(2, &fids);
  o.SetFilter(3, &fall);
  o.m_bConnecting = 1;
  o.m_dwConnectStart = 5;
  o.QueueConnectEvent(0);
  o.QueueDisconnectEvent(1);
  Offer(o, 1234, "any");
  Drain(o, 2, 3);
  EXPECT_EQ(o.m_bConnecting, 1);
  Drain(o, 3, 3);
  EXPECT_EQ(o.m_bConnecting, 0);
  EXPECT_EQ(o.m_dwConnectStart.load(), 0u);
  o.OnTick2();
  EXPECT_TRUE(host.Events().empty());
  EXPECT_TRUE(ids.Events().empty());
  auto e = all.Events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].what, "fconnect");
  EXPECT_EQ(e[0].value, 0u);
  EXPECT_EQ(e[1].what, "fdisconnect");
  EXPECT_EQ(e[1].value, 1u);
  EXPECT_EQ(e[2].what, "fmessage");
  EXPECT_EQ(e[2].value, 1234u);

  // Without a catch-all filter the events go to the event ring.
  CIRelayObject p;
  RecordingNotify host2;
  p.SetNotify(&host2);
  p.SetFilter(0, &fids);
  p.QueueConnectEvent(0);
  p.OnTick2();
  ASSERT_EQ(host2.Events().size(), 1u);
  EXPECT_EQ(host2.Events()[0].what, "connect");
}

TEST_F(CommsTest, ProcessFilterKeepsTheMessageUntilTheNextPumpStep) {
  RecordingNotify host, f;
  CIRelayObject o;
  o.SetNotify(&host);
  FilterDescriptor fd = MakeFilter(true, {}, &f);
  o.SetFilter(0, &fd);

  // An empty queue calls nothing and leaves nothing to release.
  o.ProcessFilter(0);
  EXPECT_TRUE(f.Events().empty());
  EXPECT_EQ(o.m_pReleaseHead, nullptr);

  Offer(o, 4, "kept");
  o.ProcessFilter(0);
  ASSERT_EQ(f.Events().size(), 1u);
  ASSERT_NE(o.m_pReleaseHead, nullptr);
  EXPECT_EQ(o.m_pReleaseHead->message, f.Last());
  // Still readable after its callback returned.
  EXPECT_STREQ(f.Last()->GetTextDefault("X/m/v", "?"), "kept");
  o.OnTick2();
  EXPECT_EQ(o.m_pReleaseHead, nullptr);
  EXPECT_EQ(o.m_pReleaseTail, nullptr);
}

TEST_F(CommsTest, ClearFilterDropsPendingEntriesAndKeepsTheFilterActive) {
  RecordingNotify f;
  CIRelayObject o;
  FilterDescriptor fd = MakeFilter(false, {6}, &f);
  o.SetFilter(1, &fd);
  Offer(o, 6, "a");
  Offer(o, 6, "b");
  o.ClearFilter(1);
  EXPECT_TRUE(sink.Contains("Clearing Filter 1\n"));
  Drain(o, 1, 3);
  EXPECT_TRUE(f.Events().empty());
  Offer(o, 6, "c");
  Drain(o, 1, 3);
  ASSERT_EQ(f.Events().size(), 1u);
  EXPECT_EQ(f.Events()[0].text, "c");
}

// A full filter queue takes nothing more: what would go there waits where it
// is (here the inbound ring) and follows, in order, as the host drains.
TEST_F(CommsTest, AFullFilterQueueKeepsEverythingAndTheRestWaitsForRoom) {
  RecordingNotify f;
  CIRelayObject o;
  FilterDescriptor fd = MakeFilter(false, {2}, &f);
  o.SetFilter(0, &fd);
  for (int i = 1; i <= 200; ++i) Offer(o, 2, std::to_string(i));
  CXMLParser* extra = MakeMessage("refused");
  EXPECT_FALSE(o.TakeOverMessage(2, extra));
  delete extra;
  for (int i = 201; i <= 260; ++i) {
    CXMLParser* m = MakeMessage(std::to_string(i));
    o.PostLocalMessage(2, m);
    delete m;
  }
  for (int step = 0; step < 5; ++step) o.OnTick2();
  EXPECT_EQ(f.Events().size(), 0u);
  // Drain in small bites with pump steps between, as a host would.
  for (int round = 0; round < 60 && f.Events().size() < 260; ++round) {
    Drain(o, 0, 7);
    o.OnTick2();
  }
  auto e = f.Events();
  ASSERT_EQ(e.size(), 260u);
  for (std::size_t k = 0; k < e.size(); ++k) EXPECT_EQ(e[k].text, std::to_string(k + 1)) << k;
}

TEST_F(CommsTest, SetFilterAndTakeQueueMovesTheEventRingInArrivalOrder) {
  RecordingNotify host, f;
  CIRelayObject o;
  // 150 wait, the host takes 100, then 100 more wrap the event ring: it holds
  // 101 to 250, with 201 to 250 in its first slots.
  for (int i = 1; i <= 150; ++i) Offer(o, 1, std::to_string(i));
  o.SetNotify(&host);
  for (int step = 0; step < 100; ++step) o.OnTick2();
  o.SetNotify(nullptr);
  ASSERT_EQ(host.Events().size(), 100u);
  for (int i = 151; i <= 250; ++i) Offer(o, 1, std::to_string(i));
  FilterDescriptor fd = MakeFilter(false, {99}, &f);
  o.SetFilterAndTakeQueue(4, &fd);
  EXPECT_FALSE(sink.Contains("Adding Filter : 4, Active : 1\n"));
  EXPECT_TRUE(o.m_cEvents.Empty());
  Drain(o, 4, 250);
  auto e = f.Events();
  ASSERT_EQ(e.size(), 150u);
  for (std::size_t k = 0; k < e.size(); ++k) EXPECT_EQ(e[k].text, std::to_string(101 + k)) << k;

  // A null descriptor changes nothing.
  o.SetFilterAndTakeQueue(4, nullptr);
  EXPECT_EQ(o.m_cFilters[4].dwIds[0], 99u);
}

TEST_F(CommsTest, BadFilterIndicesAndOversizedDescriptorsAreRefused) {
  RecordingNotify host, f;
  CIRelayObject o;
  o.SetNotify(&host);
  FilterDescriptor fd = MakeFilter(true, {}, &f);
  for (int index : {-1, 20, 1000}) {
    sink.Clear();
    o.SetFilter(index, &fd);
    o.SetFilterAndTakeQueue(index, &fd);
    o.ProcessFilter(index);
    o.ClearFilter(index);
    EXPECT_EQ(sink.Count("CIRelayObject::SetFilter refused: filter index " + std::to_string(index) +
                         " is outside 0 to 19\n"),
              1u);
    EXPECT_EQ(sink.Count("CIRelayObject::ProcessFilter refused: filter index " + std::to_string(index) +
                         " is outside 0 to 19\n"),
              1u);
    EXPECT_EQ(sink.Lines().size(), 4u);
  }
  fd.nSize = sizeof(FilterDescriptor) + 1;
  o.SetFilter(0, &fd);
  o.SetFilterAndTakeQueue(1, &fd);
  // 336 bytes on 32-bit, 344 on 64-bit.
  const std::string sizes = "descriptor size " + std::to_string(sizeof(FilterDescriptor) + 1) + " exceeds " +
                            std::to_string(sizeof(FilterDescriptor)) + " bytes\n";
  EXPECT_TRUE(sink.Contains("CIRelayObject::SetFilter refused: " + sizes));
  EXPECT_TRUE(sink.Contains("CIRelayObject::SetFilterAndTakeQueue refused: " + sizes));
  Offer(o, 5, "to the ring");
  o.OnTick2();
  ASSERT_EQ(host.Events().size(), 1u);
  EXPECT_TRUE(f.Events().empty());

  // A shorter descriptor copies only its first nSize bytes: here the active
  // byte and the size, over a record set earlier while inactive.
  FilterDescriptor partial = MakeFilter(false, {5}, &f);
  partial.bActive = 0;
  o.SetFilter(2, &partial);
  FilterDescriptor flip{};
  flip.bActive = 1;
  flip.nSize = 8;
  o.SetFilter(2, &flip);
  Offer(o, 5, "taken");
  o.ProcessFilter(2);
  ASSERT_EQ(f.Events().size(), 1u);
  EXPECT_EQ(f.Events()[0].text, "taken");
}

TEST_F(CommsTest, ProcessFilterFromAHostThreadWhileThePumpFeeds) {
  RecordingNotify f;
  CIRelayObject o;
  FilterDescriptor fd = MakeFilter(true, {}, &f);
  o.SetFilter(0, &fd);
  std::atomic<bool> done{false};
  std::thread host([&] {
    while (!done) o.ProcessFilter(0);
    for (int i = 0; i < kQueueSize; ++i) o.ProcessFilter(0);
  });
  constexpr int kMessages = 150;
  for (int i = 0; i < kMessages; ++i) {
    CXMLParser* m = MakeMessage(std::to_string(i));
    o.PostLocalMessage(3, m);
    delete m;
    o.OnTick2();
  }
  done = true;
  host.join();
  o.OnTick2();
  auto e = f.Events();
  ASSERT_EQ(e.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(e[static_cast<std::size_t>(i)].text, std::to_string(i));
  EXPECT_EQ(o.m_pReleaseHead, nullptr);
}

// Two host threads drain one filter while the pump fills it beyond a
// queueful at a time: every message reaches the host once, each thread sees
// its share in arrival order, and what waited for room follows as the
// threads make it.
TEST_F(CommsTest, TwoHostThreadsDrainOneFilterThatThePumpKeepsFull) {
  static thread_local int drainer = -1;
  std::mutex lock;
  std::vector<int> seen[2];
  rctest::RecordingHost f([&](IXMLParser* m) {
    int v = std::stoi(m->GetTextDefault("X/m/v", "-1"));
    std::lock_guard<std::mutex> guard(lock);
    if (drainer >= 0) seen[drainer].push_back(v);
    return std::string();
  });
  CIRelayObject o;
  FilterDescriptor fd = MakeFilter(true, {}, &f);
  o.SetFilter(0, &fd);
  std::atomic<bool> done{false};
  auto drain = [&](int index) {
    drainer = index;
    while (!done) o.ProcessFilter(0);
    for (int i = 0; i < kQueueSize; ++i) o.ProcessFilter(0);
  };
  std::thread first(drain, 0);
  std::thread second(drain, 1);
  constexpr int kMessages = 1000;
  constexpr int kBatch = 150;
  for (int i = 0; i < kMessages; i += kBatch) {
    for (int k = i; k < i + kBatch && k < kMessages; ++k) {
      CXMLParser* m = MakeMessage(std::to_string(k));
      o.PostLocalMessage(3, m);
      delete m;
    }
    // The queue fills long before the batch is through; the steps move the
    // rest as the host threads make room.
    while (o.m_bInboundFull[o.m_nInboundRead]) o.OnTick2();
  }
  done = true;
  first.join();
  second.join();
  std::set<int> all;
  for (const auto& mine : seen) {
    for (std::size_t k = 1; k < mine.size(); ++k) EXPECT_LT(mine[k - 1], mine[k]);
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(seen[0].size() + seen[1].size(), static_cast<std::size_t>(kMessages));
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), kMessages - 1);
}

}  // namespace
