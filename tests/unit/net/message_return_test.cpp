#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/message_return.h"
#include "xml/CXMLParser.h"

namespace {

CXMLParser* Parsed(const std::string& text) {
  auto* doc = new CXMLParser();
  EXPECT_TRUE(doc->CreateFromFragment(text.c_str(), "X")) << text.substr(0, 40);
  return doc;
}

std::string Dense(int rows) {
  std::string s;
  for (int i = 0; i < rows; ++i) s += "<r a=\"" + std::to_string(i) + "\" b=\"2\"/>";
  return s;
}

// A document released on one thread is destroyed on the thread that takes
// the queue, and that thread's next document is made in the same object,
// as new: empty, without the last one's error, and parsing as any other.
TEST(MessageReturn, ObjectsComeBackToTheParsingThreadAsNew) {
  DestroyReturnedMessages();
  std::thread parser([] {
    CXMLParser* first = Parsed("<m n=\"1\">small message</m>");
    // The host may have used the object for anything, a failed parse too.
    EXPECT_FALSE(first->Create("<unclosed>"));
    EXPECT_STRNE(first->GetError(), "");
    std::thread releaser([first] { ReturnMessage(first); });
    releaser.join();
    EXPECT_EQ(ReturnedMessagesWaiting(), 1u);
    DestroyReturnedMessages();
    EXPECT_EQ(ReturnedMessagesWaiting(), 0u);
    CXMLParser* next = NewMessage();
    EXPECT_EQ(next, first);
    EXPECT_TRUE(next->IsEmpty());
    EXPECT_STREQ(next->GetError(), "");
    ASSERT_TRUE(next->CreateFromFragment("<m n=\"2\"/>", "X"));
    EXPECT_EQ(next->GetDWordDefault("X/m/n", 0), 2u);
    delete next;
    // With nothing kept, a new object comes from the heap.
    CXMLParser* fresh = NewMessage();
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->IsEmpty());
    delete fresh;
  });
  parser.join();
}

// A document the parsing thread made and nobody took is kept the same way.
TEST(MessageReturn, DestroyedOnTheParsingThreadComesBackAsNew) {
  DestroyReturnedMessages();
  std::thread parser([] {
    CXMLParser* doc = Parsed(Dense(50));
    DestroyMessage(doc);
    DestroyMessage(nullptr);
    CXMLParser* next = NewMessage();
    EXPECT_EQ(next, doc);
    EXPECT_TRUE(next->IsEmpty());
    ASSERT_TRUE(next->CreateFromFragment("<m n=\"3\"/>", "X"));
    EXPECT_EQ(next->GetDWordDefault("X/m/n", 0), 3u);
    delete next;
  });
  parser.join();
}

// NewMessage takes in what was handed back meanwhile when it has nothing
// kept, so a long read need not wait for its end.
TEST(MessageReturn, NewMessageTakesWhatCameBackMeanwhile) {
  DestroyReturnedMessages();
  std::thread parser([] {
    CXMLParser* doc = Parsed("<m/>");
    ReturnMessage(doc);
    EXPECT_EQ(NewMessage(), doc);
    EXPECT_EQ(ReturnedMessagesWaiting(), 0u);
    delete doc;
  });
  parser.join();
}

// The queue is bounded in documents and bytes: what finds no room, and a
// document too big to be kept at all, is destroyed at once by the thread
// that releases it (the sanitizer build reports a leak otherwise).
TEST(MessageReturn, QueueStaysWithinItsBounds) {
  DestroyReturnedMessages();
  for (std::size_t i = 0; i < kReturnedMessagesMax + 10; ++i) ReturnMessage(Parsed("<m/>"));
  EXPECT_EQ(ReturnedMessagesWaiting(), kReturnedMessagesMax);
  DestroyReturnedMessages();

  CXMLParser* big = Parsed(Dense(60000));
  EXPECT_GT(big->Footprint(), kReturnedBytesMax);
  ReturnMessage(big);
  EXPECT_EQ(ReturnedMessagesWaiting(), 0u);
  ReturnMessage(nullptr);
  EXPECT_EQ(ReturnedMessagesWaiting(), 0u);
}

// The footprint grows with the document and bounds its node blocks: a
// message of one small block counts a little, a dense one many times that.
TEST(MessageReturn, FootprintFollowsTheDocument) {
  CXMLParser small;
  ASSERT_TRUE(small.CreateFromFragment("<m n=\"1\"/>", "X"));
  CXMLParser dense;
  ASSERT_TRUE(dense.CreateFromFragment(Dense(300).c_str(), "X"));
  EXPECT_GT(small.Footprint(), 0u);
  EXPECT_LE(small.Footprint(), 4096u);
  EXPECT_GT(dense.Footprint(), 300 * sizeof(CXMLNode));
  CXMLParser empty;
  EXPECT_EQ(empty.Footprint(), 0u);
}

}  // namespace
