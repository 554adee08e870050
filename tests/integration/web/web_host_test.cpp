// Web requests as a host makes them: a comms object from QueryTOVInterface,
// GetWebPage through its table, answers through IRelayNotify, against the
// fault server answering each case on purpose.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relaycomms/exports.h"
#include "relaycomms/relay.h"
#include "support/cab_builder.h"
#include "support/fault_http_server.h"
#include "support/recording_host.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rc_test::FaultHttpServer;
using Clock = std::chrono::steady_clock;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 17 + i / 311) & 0xFF);
  return s;
}


// One answer the host received: a page (data null for a file transfer) or
// OnDone's code.
struct Answer {
  bool page = false;
  bool nullData = false;
  std::string data;
  std::uint32_t length = 0;
  std::uint32_t code = 0;
};

std::vector<Answer> Answers(const std::vector<rctest::HostEvent>& events) {
  std::vector<Answer> answers;
  for (const auto& e : events) {
    if (e.what == "page") answers.push_back({true, e.nullData, e.text, e.value, 0});
    if (e.what == "done") answers.push_back({false, false, "", 0, e.value});
  }
  return answers;
}

// The recording host, read as the answers to the requests.
class Host final : public rctest::RecordingHost {
 public:
  // Waits for the n-th answer (1-based) and returns it; a failed wait fails
  // the test and returns an empty answer.
  Answer Nth(std::size_t n, std::chrono::milliseconds limit = 60s) {
    std::vector<Answer> answers;
    if (!WaitUntil([&](const auto& events) { return (answers = Answers(events)).size() >= n; }, limit)) {
      ADD_FAILURE() << "no answer " << n << " within the limit";
      return {};
    }
    return answers[n - 1];
  }
  // Waits until some answer satisfies the condition.
  bool WaitForAnswer(const std::function<bool(const Answer&)>& condition, std::chrono::milliseconds limit = 60s) {
    return WaitUntil(
        [&](const auto& events) {
          for (const Answer& a : Answers(events))
            if (condition(a)) return true;
          return false;
        },
        limit);
  }
};

// A comms object made and destroyed through the exports.
class Comms {
 public:
  explicit Comms(Host* host) {
    void* out = nullptr;
    EXPECT_TRUE(QueryTOVInterface(kObjectKindComms, &out));
    object_ = static_cast<IRelayObject*>(out);
    if (object_) object_->SetNotify(host);
  }
  ~Comms() { Kill(); }
  void Kill() {
    if (object_) {
      EXPECT_TRUE(KillInterface(kObjectKindComms, object_));
    }
    object_ = nullptr;
  }
  IRelayObject* operator->() { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  IRelayObject* object_ = nullptr;
};

class WebHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("rc-web-host-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(WebHost, EveryRedirectCodeIsFollowedWithAndWithoutRetry) {
  // "/a/from" redirects with a relative Location to "/a/to", which echoes
  // the method and the body it got.
  int code = 0;
  FaultHttpServer server([&](const FaultHttpServer::Request& request, int) {
    FaultHttpServer::Reply r;
    if (request.target == "/a/from") {
      r.status = code;
      r.extraHeaders = "Location: to\r\n";
      r.body = "moved";
    } else {
      r.body = request.method + " [" + request.body + "]";
    }
    return r;
  });
  Host host;
  Comms comms(&host);
  ASSERT_TRUE(comms);
  std::size_t answers = 0;
  const std::string from = server.Url("/a/from");
  for (int status : {301, 302, 303, 307, 308}) {
    for (bool retry : {false, true}) {
      for (bool post : {false, true}) {
        SCOPED_TRACE(std::to_string(status) + (retry ? " with retry" : "") + (post ? " after a POST" : ""));
        code = status;
        std::size_t before = server.Requests().size();
        EXPECT_TRUE(comms->GetWebPage(from.c_str(), post ? "k=v" : nullptr, nullptr, retry, 1));
        Answer a = host.Nth(++answers);
        ASSERT_TRUE(a.page) << "OnDone(" << a.code << ")";
        // 303 always becomes a GET, and so do 301 and 302 after a POST; 307
        // and 308 repeat the request as it was.
        bool keeps = post && (status == 307 || status == 308);
        EXPECT_EQ(a.data, keeps ? "POST [k=v]" : "GET []");
        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests.back().target, "/a/to");
        EXPECT_EQ(requests.back().Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
      }
    }
  }
}

TEST_F(WebHost, RedirectsThatCannotEndFailWithOrWithoutRetry) {
  FaultHttpServer server([&](const FaultHttpServer::Request& request, int) {
    FaultHttpServer::Reply r;
    r.status = 302;
    if (request.target.rfind("/loop", 0) == 0)
      r.extraHeaders = "Location: /loop\r\n";
    else if (request.target == "/ftp")
      r.extraHeaders = "Location: ftp://127.0.0.1/file\r\n";
    // "/nowhere": no Location at all
    return r;
  });
  Host host;
  Comms comms(&host);
  ASSERT_TRUE(comms);
  struct Case {
    const char* path;
    std::size_t requests;
  } cases[] = {{"/loop", 1 + 10}, {"/ftp", 1}, {"/nowhere", 1}};
  std::size_t answers = 0, seen = 0;
  for (const Case& c : cases) {
    for (bool retry : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (retry ? " with retry" : ""));
      std::string url = server.Url(c.path);
      EXPECT_TRUE(comms->GetWebPage(url.c_str(), nullptr, nullptr, retry, 1));
      Answer a = host.Nth(++answers);
      EXPECT_FALSE(a.page);
      EXPECT_EQ(a.code, 1u);
      std::size_t now = server.Requests().size();
      EXPECT_EQ(now - seen, c.requests);
      seen = now;
    }
  }
}

// The local file holds more than the resource (or bytes of another
// resource): the resume is answered 416, with a short or a long body.
TEST_F(WebHost, ResumeAnswered416FetchesTheWholeResourceIntoAFreshFile) {
  const std::string resource = Pattern(300000);
  const std::string stale(400000, 'X');
  std::string body416;
  bool failRefetch = false;
  FaultHttpServer server([&](const FaultHttpServer::Request& request, int) {
    FaultHttpServer::Reply r;
    if (!request.Header("Range").empty()) {
      r.status = 416;
      r.ignoreRange = true;
      r.body = body416;
      r.extraHeaders = "Content-Range: bytes */300000\r\n";
    } else {
      r.body = resource;
      if (failRefetch) r.cutAfter = 100000;
    }
    return r;
  });
  const std::string local = dir_ + "/file.bin";
  const std::string url = server.Url("/file.bin");
  Host host;
  Comms comms(&host);
  ASSERT_TRUE(comms);
  std::size_t answers = 0;
  for (const std::string& body : {std::string(), std::string("<html>416</html>"), std::string(5000, 'h')}) {
    SCOPED_TRACE("416 body of " + std::to_string(body.size()) + " bytes");
    body416 = body;
    test_support::WriteFileBytes(local, stale);
    EXPECT_TRUE(comms->GetWebPage(url.c_str(), nullptr, local.c_str(), 0, 1));
    Answer a = host.Nth(++answers);
    ASSERT_TRUE(a.page) << "OnDone(" << a.code << ")";
    EXPECT_TRUE(a.nullData);
    EXPECT_EQ(a.length, resource.size());
    EXPECT_TRUE(test_support::ReadFileBytes(local) == resource);
    EXPECT_FALSE(fs::exists(local + ".refetch"));
  }
  // When the whole resource cannot be had either, the old file stays.
  failRefetch = true;
  body416.clear();
  test_support::WriteFileBytes(local, stale);
  EXPECT_TRUE(comms->GetWebPage(url.c_str(), nullptr, local.c_str(), 0, 1));
  Answer a = host.Nth(++answers);
  EXPECT_FALSE(a.page);
  EXPECT_EQ(a.code, 2u);
  EXPECT_TRUE(test_support::ReadFileBytes(local) == stale);
  EXPECT_FALSE(fs::exists(local + ".refetch"));
}

TEST_F(WebHost, A206ThatDoesNotFitTheResumeIsFetchedAgainWhole) {
  const std::string resource = Pattern(300000);
  struct Case {
    const char* what;
    std::string range;  // Content-Range of the 206
    std::string body;
    bool sendLength;
  } cases[] = {
      {"from the wrong start", "bytes 100100-299999/300000", resource.substr(100100), true},
      {"the whole resource as the asked range", "bytes 100000-299999/300000", resource, true},
      {"the whole resource without a length", "bytes 100000-299999/300000", resource, false},
      {"a range past the total", "bytes 100000-399999/300000", resource.substr(100000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultHttpServer server([&](const FaultHttpServer::Request& request, int) {
      FaultHttpServer::Reply r;
      r.body = resource;
      if (!request.Header("Range").empty()) {
        r.status = 206;
        r.ignoreRange = true;
        r.extraHeaders = "Content-Range: " + c.range + "\r\n";
        r.body = c.body;
        r.sendLength = c.sendLength;
      }
      return r;
    });
    const std::string local = dir_ + "/part.bin";
    test_support::WriteFileBytes(local, resource.substr(0, 100000));
    Host host;
    Comms comms(&host);
    ASSERT_TRUE(comms);
    std::string url = server.Url("/part.bin");
    EXPECT_TRUE(comms->GetWebPage(url.c_str(), nullptr, local.c_str(), 0, 1));
    Answer a = host.Nth(1);
    ASSERT_TRUE(a.page) << "OnDone(" << a.code << ")";
    EXPECT_EQ(a.length, resource.size());
    std::string got = test_support::ReadFileBytes(local);
    EXPECT_EQ(got.size(), resource.size());
    EXPECT_TRUE(got == resource);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=100000-");
    EXPECT_EQ(requests[1].Header("Range"), "");
  }
}

TEST_F(WebHost, PagesInMemoryAreCapped) {
  if (rctest::UnderWine())
    GTEST_SKIP() << "Wine's InternetCloseHandle on a request reads the rest of its body first: after the cap, "
                    "closing the request of an endless page never returns";
  FaultHttpServer server([&](const FaultHttpServer::Request& request, int) {
    FaultHttpServer::Reply r;
    r.endlessChunked = true;
    r.sendLength = request.target != "/plain";  // "/plain": no length, not chunked
    return r;
  });
  Host host;
  {
    Comms comms(&host);
    ASSERT_TRUE(comms);
    std::size_t answers = 0;
    for (const char* path : {"/chunked", "/plain"}) {
      SCOPED_TRACE(path);
      std::string url = server.Url(path);
      EXPECT_TRUE(comms->GetWebPage(url.c_str(), nullptr, nullptr, 1, 1));
      Answer a = host.Nth(++answers, 120s);
      EXPECT_FALSE(a.page);
      EXPECT_EQ(a.code, 2u);  // not retried: it would only end the same way
    }
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_GE(server.BodyBytesSent(0), 64u * 1024 * 1024);
  }

  // An upgrade's master version file is a few KB: its cap is far lower, and
  // the run ends with OnDone(3).
  Comms upgrading(&host);
  ASSERT_TRUE(upgrading);
  std::string master = server.Url("/master.cab");
  EXPECT_TRUE(upgrading->StartUpgrade(dir_.c_str(), "Game", master.c_str()));
  Answer a = host.Nth(3, 120s);
  EXPECT_FALSE(a.page);
  EXPECT_EQ(a.code, 3u);
  // Sent includes what the sockets buffered on the way: far below 64 MB.
  EXPECT_LT(server.BodyBytesSent(2), 16u * 1024 * 1024);
}

TEST_F(WebHost, HostThreadsMayRequestAtOnce) {
  const std::string resource = Pattern(20000);
  FaultHttpServer server([&](const FaultHttpServer::Request& request, int) {
    FaultHttpServer::Reply r;
    r.body = request.target == "/last" ? "the last page" : resource;
    return r;
  });
  Host host;
  Comms comms(&host);
  ASSERT_TRUE(comms);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string url = server.Url("/t" + std::to_string(t) + "/" + std::to_string(i));
        // Now and then one asks on its own thread; mostly for a thread.
        bool threaded = t != 0 || i % 4 != 0;
        std::string local = dir_ + "/t" + std::to_string(t);
        comms->GetWebPage(url.c_str(), nullptr, i % 3 == 0 ? local.c_str() : nullptr, i % 2, threaded);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Whatever was replaced on the way, the object still works: one more
  // request is answered with its page.
  std::string url = server.Url("/last");
  ASSERT_TRUE(comms->GetWebPage(url.c_str(), nullptr, nullptr, 0, 1));
  EXPECT_TRUE(host.WaitForAnswer([](const Answer& a) { return a.page && a.data == "the last page"; }));
}

TEST_F(WebHost, RetriesWaitLongerAndLongerUntilTheObjectGoes) {
  std::mutex lock;
  std::vector<Clock::time_point> at;
  FaultHttpServer server([&](const FaultHttpServer::Request&, int) {
    {
      std::lock_guard<std::mutex> guard(lock);
      at.push_back(Clock::now());
    }
    FaultHttpServer::Reply r;
    r.hangUp = true;
    return r;
  });
  Host host;
  Comms comms(&host);
  ASSERT_TRUE(comms);
  std::string url = server.Url("/down");
  ASSERT_TRUE(comms->GetWebPage(url.c_str(), nullptr, nullptr, 1, 1));
  // The server lists a request before its handler has run: wait for the
  // handler's own record of the fourth attempt.
  auto attempts = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return at.size();
  };
  auto deadline = Clock::now() + 60s;
  while (attempts() < 4 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(attempts(), 4u);
  {
    std::lock_guard<std::mutex> guard(lock);
    // Pauses start at 0.5 s and double, each cut by up to half at random:
    // at least 250, 500 and 1000 ms between the attempts.
    for (std::size_t i = 1; i < 4; ++i) {
      auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]);
      EXPECT_GE(gap.count(), (250 << (i - 1)) - 5) << "between attempts " << i << " and " << i + 1;
    }
  }
  comms.Kill();  // ends the pause under way
  std::size_t after = server.Requests().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server.Requests().size(), after);
}

}  // namespace
