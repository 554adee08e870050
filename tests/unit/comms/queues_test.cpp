// The comms object's state, its event and inbound rings, and the pump's
// delivery of one event per step, without a socket.
#include <cstring>
#include <string>

#include "comms_fixture.h"
#include "platform/message_queue.h"
#include "platform/thread.h"
#include "platform/tick.h"

namespace {

TEST_F(CommsTest, FreshObjectAndTheTrivialOperations) {
  CIRelayObject o;
  EXPECT_EQ(o.GetState(), kStateIdle);
  EXPECT_FALSE(o.IsIdleFor(0));
  void* out = &o;
  EXPECT_EQ(o.QueryInterface(relaycomms::Guid{}, &out), relaycomms::kResultNotImplemented);
  EXPECT_EQ(out, &o);
  EXPECT_EQ(o.AddRef(), 0u);
  EXPECT_EQ(o.Release(), 0u);
  EXPECT_EQ(o.Reserved2(), 0u);
  EXPECT_TRUE(o.m_cEvents.Empty());
  EXPECT_EQ(o.GetParser(), static_cast<IXMLParser*>(&o.m_cParser));
}

TEST_F(CommsTest, ConnectIsRequestedAtOnceAndLongHostNamesAreRefused) {
  CIRelayObject o;
  std::string longest(255, 'h');
  o.Connect(longest.c_str(), 4000);
  EXPECT_EQ(o.GetState(), kStateConnecting);
  EXPECT_EQ(std::string(o.m_szHost), longest);
  EXPECT_EQ(o.m_nPort, 4000u);
  EXPECT_EQ(o.m_bConnectRequest, 1);

  CIRelayObject p;
  std::string tooLong(256, 'h');
  p.Connect(tooLong.c_str(), 4000);
  EXPECT_EQ(p.GetState(), kStateIdle);
  EXPECT_EQ(p.m_bConnectRequest, 0);
  EXPECT_STREQ(p.m_szHost, "");
  EXPECT_TRUE(sink.Contains("CIRelayObject::Connect refused: host name longer than 255 characters\n"));
}

TEST_F(CommsTest, TwoHundredAndOnePostedMessagesLeaveTheLastTwoHundredInOrder) {
  RecordingNotify notify;
  CIRelayObject o;
  o.SetNotify(&notify);
  for (int i = 1; i <= 201; ++i) {
    CXMLParser* m = MakeMessage(std::to_string(i));
    o.PostLocalMessage(static_cast<std::uint32_t>(i), m);
    delete m;  // the object keeps a copy of its own
  }
  EXPECT_TRUE(sink.Contains(
      "CIRelayObject::PostLocalMessage - 200 posted messages unread, the oldest (id 1) is overwritten\n"));
  // The first step moves the inbound ring on; each later step delivers one.
  o.OnTick2();
  EXPECT_TRUE(notify.Events().empty());
  for (int step = 0; step < 205; ++step) o.OnTick2();
  auto events = notify.Events();
  ASSERT_EQ(events.size(), 200u);
  for (std::size_t k = 0; k < events.size(); ++k) {
    EXPECT_EQ(events[k].what, "message");
    EXPECT_EQ(events[k].value, k + 2);
    EXPECT_EQ(events[k].text, std::to_string(k + 2));
  }
}

// Work posts a wake-up to the comms thread (here the test's own thread), one
// at a time however much arrives, and again once the thread has taken it.
TEST_F(CommsTest, WorkWakesTheCommsThreadWithOneWakeUpOutstanding) {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  RecordingNotify notify;
  CIRelayObject o;
  o.m_dwThreadId = GetCurrentThreadId();
  auto wakeUps = [&] {
    int n = 0;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      EXPECT_EQ(msg.message, kWakeMessage);
      if (msg.message == kWakeMessage) o.m_bWakePending = 0;  // as the comms thread does
      ++n;
    }
    return n;
  };
  for (int i = 0; i < 150; ++i) {
    CXMLParser* m = MakeMessage(std::to_string(i));
    o.PostLocalMessage(1, m);
    delete m;
  }
  EXPECT_EQ(wakeUps(), 1);
  // A step that leaves an event for the callback object asks for the next.
  o.SetNotify(&notify);
  EXPECT_EQ(wakeUps(), 1);
  o.OnTick2();  // moves the posts on; they wait for the callback object
  EXPECT_EQ(wakeUps(), 1);
  o.OnTick2();  // delivers one
  EXPECT_EQ(wakeUps(), 1);
  EXPECT_EQ(notify.Events().size(), 1u);
}

TEST_F(CommsTest, WithoutACallbackObjectEventsWaitInTheRing) {
  RecordingNotify notify;
  CIRelayObject o;
  for (int i = 0; i < 150; ++i) {
    CXMLParser* m = MakeMessage("w");
    o.PostLocalMessage(9, m);
    delete m;
  }
  o.QueueConnectEvent(0);
  for (int step = 0; step < 10; ++step) o.OnTick2();
  EXPECT_EQ(o.GetState(), kStateIdle);
  o.SetNotify(&notify);
  for (int step = 0; step < 160; ++step) o.OnTick2();
  auto events = notify.Events();
  ASSERT_EQ(events.size(), 151u);
  // The connect event was queued after the posted messages were written to
  // the inbound ring but before the pump moved them: it comes first.
  EXPECT_EQ(events[0].what, "connect");
  for (std::size_t k = 1; k < events.size(); ++k) EXPECT_EQ(events[k].what, "message");
}

TEST_F(CommsTest, ConnectionEventsAreDeliveredAndClearTheConnectingState) {
  RecordingNotify notify;
  CIRelayObject o;
  o.SetNotify(&notify);
  o.m_bConnecting = 1;
  o.m_dwConnectStart = 1234;
  o.QueueConnectEvent(1);
  o.QueueDisconnectEvent(1);
  o.OnTick2();
  EXPECT_EQ(o.m_bConnecting, 0);
  EXPECT_EQ(o.m_dwConnectStart.load(), 0u);
  o.m_bConnecting = 1;
  o.m_dwConnectStart = 99;
  o.OnTick2();
  EXPECT_EQ(o.m_bConnecting, 0);
  // A disconnect leaves the time-out field alone.
  EXPECT_EQ(o.m_dwConnectStart.load(), 99u);
  auto events = notify.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].what, "connect");
  EXPECT_EQ(events[0].value, 1u);
  EXPECT_EQ(events[1].what, "done");
  EXPECT_EQ(events[1].value, 1u);
  EXPECT_EQ(sink.Count("<CIRelayObject.h> OnInternalConnect\n"), 1u);
  EXPECT_EQ(sink.Count("<CIRelayObject.h> OnInternalDisConnect\n"), 1u);
}

TEST_F(CommsTest, AConnectRequestWhileBeingKilledOpensNoSocket) {
  CIRelayObject o;
  o.Connect("127.0.0.1", 1);
  o.m_bKilling = 1;
  o.Disconnect();
  o.OnTick2();
  EXPECT_TRUE(sink.Contains("No More Sockets\n"));
  EXPECT_EQ(o.m_pcSocket, nullptr);
  EXPECT_EQ(o.m_bConnectRequest, 0);
  // The rest of that step was skipped, so the disconnect request waits.
  EXPECT_EQ(o.m_bDisconnectRequest, 1);
  EXPECT_FALSE(sink.Contains("Attempting to Connect...\n"));
}

TEST_F(CommsTest, IsIdleForMeasuresFromTheLastOfferedMessageAcrossATickWrap) {
  CIRelayObject o;
  EXPECT_FALSE(o.IsIdleFor(0));
  SetTickCountForTest(0xFFFFFF00u);
  CXMLParser* m = MakeMessage("x");
  o.PostLocalMessage(1, m);
  delete m;
  o.OnTick2();  // offered to the filters: activity, though none took it
  ASSERT_NE(o.m_dwLastActivity.load(), 0u);
  EXPECT_FALSE(o.IsIdleFor(100));
  AdvanceTickCountForTest(0x180);  // past the wrap of the 32-bit count
  EXPECT_TRUE(o.IsIdleFor(0x100));
  EXPECT_FALSE(o.IsIdleFor(0x1000));
  ResetTickCountForTest();
}

}  // namespace
