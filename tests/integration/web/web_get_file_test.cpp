// CWebGetFile against a real nginx and the fault server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/thread.h"
#include "support/cab_builder.h"
#include "support/fault_http_server.h"
#include "support/nginx_server.h"
#include "support/web_capture.h"
#include "upgrade/digest.h"
#include "web/CWebGetFile.h"

namespace {

using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

using rc_test::FaultHttpServer;
using rc_test::NginxServer;
using rc_test::WebCapture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs CWebGetFile through downloads, uploads, resumes, redirects, refusals and stops, and checks
// the data, the notifications, and the debug and log text. Transfer, a subclass, counts the
// notifications and opens up protected state. Ordinary answers come from an nginx shared by the
// whole WebGetFile suite, while broken ones come from a FaultHttpServer whose handler cuts, stalls
// or hangs up. GetFileNow returns with the outcome, so its tests check at once; GetFile works on a
// thread, so its tests must wait first. The generated bytes serve both as the resource and as the
// expected result.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // i * 131 alone repeats every 256 bytes, so a 2048-byte block lost or written twice would leave
  // a matching sequence. The i / 977 term shifts the values along the way and makes such a slip
  // visible.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

// Comparing digests keeps the message of a mismatch to two short strings instead of a megabyte of
// binary data.
std::string Sha256(const std::string& data) { return Sha256Hex(data.data(), data.size()); }

bool WaitUntil(const std::function<bool()>& condition) {
  // 4000 pauses of 5 ms give the condition at least 20 s. It is evaluated once more for the
  // result, so it must stay true once it has become true.
  for (int i = 0; i < 4000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
  return condition();
}

class Transfer : public CWebGetFile {
 public:
  // The transfer calls the overrides and counters of this class, so it has to be over before they
  // are destroyed; the base destructor would be too late.
  ~Transfer() override { EndTransfer(); }
  void OnProgress() override {
    ++progress;
    // The hook runs inside the notification, so whatever time it takes holds up the transfer
    // itself. Set it before the transfer starts.
    if (onProgress) onProgress(this);
  }
  void OnComplete() override { ++completed; }
  void OnFailed(DWORD code) override {
    // Stored before failed is raised, so a test that has seen failed reads the matching code.
    failedCode = static_cast<int>(code);
    ++failed;
  }
  // Built from pointer and length, so zero bytes in the data survive. Read it only after the
  // transfer has ended, as nothing here guards the buffer against a running one.
  std::string Data() const { return std::string(reinterpret_cast<const char*>(m_pData), m_nDataLen); }
  void SetNoRetry(bool value) { m_bNoRetry = value; }
  void SetFirstRetryPause(DWORD ms) { m_nRetryFirstPauseMs = ms; }
  // Waits for the end of a threaded transfer.
  bool WaitEnded(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The notification comes while the thread is still at work, so the counters alone do not
      // show that it has finished.
      if ((completed || failed) && !IsTransferRunning()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The handle can outlast the thread: after a completed transfer it is still set, which the reuse
  // test relies on.
  HANDLE Thread() const { return m_hWebThread.load(); }
  bool HasRequest() const { return m_hRequest.load() != nullptr; }

  // failedCode stays at -1 until a failure is reported.
  std::atomic<int> progress{0}, completed{0}, failed{0}, failedCode{-1};
  std::function<void(Transfer*)> onProgress;
};

class WebGetFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::string((fs::temp_directory_path() / ("rc-web-root-" + std::to_string(getpid()))).string());
    fs::create_directories(*root_ + "/plain");
    WriteFileBytes(*root_ + "/big.bin", Pattern(1000003));
    WriteFileBytes(*root_ + "/small.txt", "fifty bytes of text, no more and no less.........\n");
    WriteFileBytes(*root_ + "/plain/big.bin", Pattern(1000003));
    WriteFileBytes(*root_ + "/plain/small.txt", "fifty bytes of text, no more and no less.........\n");
    rc_test::NginxOptions options;
    options.root = *root_;
    options.echoModule = true;
    // Under /plain/ ranges are switched off, so a request to resume is answered with 200 and the
    // whole file. /echo sends back the method and body it received, which lets a test see what was
    // really sent.
    options.serverConfig =
        "    location /plain/ { max_ranges 0; }\n"
        "    location = /moved { return 302 /echo; }\n"
        "    location = /moved-relative { return 302 big.bin; }\n"
        "    location = /echo { echo_read_request_body; echo \"$request_method [$request_body]\"; }\n";
    nginx_ = new NginxServer(options);
  }
  static void TearDownTestSuite() {
    // The server stops before its root is removed, and the string goes last because remove_all
    // still needs it.
    delete nginx_;
    fs::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    // Each test has its own file name. A leftover must go first, since the transfer takes an
    // existing file for the start of the download.
    local_ = *root_ + "/local-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove(local_);
  }
  void TearDown() override { fs::remove(local_); }

  static NginxServer* nginx_;
  static std::string* root_;
  std::string local_;
};
NginxServer* WebGetFile::nginx_ = nullptr;
std::string* WebGetFile::root_ = nullptr;

TEST_F(WebGetFile, ThreadedGetIntoMemoryWritesTheExpectedDebugLines) {
  WebCapture capture;
  Transfer t;
  std::string url = nginx_->HttpUrl("/big.bin");
  ASSERT_TRUE(t.GetFile(url.c_str(), nullptr, nullptr, 3));
  ASSERT_TRUE(t.WaitEnded());
  EXPECT_EQ(t.completed, 1);
  EXPECT_EQ(t.failed, 0);
  EXPECT_TRUE(t.IsFinished());
  EXPECT_EQ(Sha256(t.Data()), Sha256(Pattern(1000003)));
  DWORD received = 0, expected = 0;
  t.GetCounts(&received, &expected);
  EXPECT_EQ(received, 1000003u);
  EXPECT_EQ(expected, 1000003u);
  // 1000003 / 2048 is a little over 488, so 400 leaves some margin.
  EXPECT_GT(t.progress, 400);  // one per 2048-byte block at least
  std::vector<std::string> want = {"Setting thread to null in constructor\n",
                                   "Creating thread in WebGetFile GetFile\n",
                                   "Establishing link\n",
                                   "Retrieving file info\n",
                                   url.substr(7, url.find('/', 7) - 7),  // host and port
                                   "/big.bin",
                                   "\n",
                                   "Download begins\n",
                                   "Download Complete!\n"};
  EXPECT_EQ(capture.Debug(), want);
  EXPECT_EQ(capture.LogText(), "");

  // Reusing the object while the old thread handle is still held says so.
  capture.Clear();
  ASSERT_TRUE(t.Thread());
  // Copied now because the second GetFile puts a new handle in its place without closing this one.
  HANDLE first = t.Thread();
  ASSERT_TRUE(t.GetFile(url.c_str(), nullptr, nullptr, 0));
  ASSERT_TRUE(t.WaitEnded());
  std::vector<std::string> lines = capture.Debug();
  // Guards the range of three lines taken next.
  ASSERT_GE(lines.size(), 3u);
  std::vector<std::string> reuse(lines.begin(), lines.begin() + 3);
  EXPECT_EQ(reuse, (std::vector<std::string>{
                       "Creating thread in WebGetFile GetFile\n",
                       "----------- Reusing CWebGetFile object... ----------------\n",
                       "----------- Are you deleting the previous thread handle? ----------------\n"}));
  CloseHandle(first);  // the caller's job once it has been replaced
}

TEST_F(WebGetFile, GetIntoAFileAndOverHttps) {
  Transfer t;
  std::string url = nginx_->HttpUrl("/big.bin");
  ASSERT_TRUE(t.GetFileNow(url.c_str(), local_.c_str(), nullptr, 3));
  EXPECT_EQ(t.completed, 1);
  EXPECT_EQ(Sha256(ReadFileBytes(local_)), Sha256(Pattern(1000003)));

  // Needed before the request starts, and cleared again afterwards so that later tests do not
  // trust this server by accident.
  rctest::SetTestEnv("RELAYCOMMS_CA_FILE", nginx_->CaFile().c_str());
  Transfer s;
  url = nginx_->HttpsUrl("/big.bin");
  EXPECT_TRUE(s.GetFileNow(url.c_str(), nullptr, nullptr, 3));
  rctest::SetTestEnv("RELAYCOMMS_CA_FILE", nullptr);
  EXPECT_EQ(Sha256(s.Data()), Sha256(Pattern(1000003)));
}

TEST_F(WebGetFile, UntrustedCertificateFailsTheRequest) {
  rctest::SetTestEnv("RELAYCOMMS_CA_FILE", nullptr);
  WebCapture capture;
  Transfer t;
  t.SetNoRetry(true);
  std::string url = nginx_->HttpsUrl("/big.bin");
  EXPECT_FALSE(t.GetFileNow(url.c_str(), nullptr, nullptr, 3));
  EXPECT_EQ(t.failedCode, 1);
  EXPECT_EQ(t.completed, 0);
  EXPECT_NE(capture.LogText().find("Send request error 12175\n"), std::string::npos) << capture.LogText();
}

TEST_F(WebGetFile, QueryStringBecomesAPostBodyWhoseTextStaysOutOfTheDebugOutput) {
  struct Case {
    const char* address;
    const char* post;
    // Flag 2 turns the query string into a post body, and flag 4 converts the post data from
    // Latin-1 to UTF-8.
    DWORD flags;
    std::string answer;
  } cases[] = {
      {"/echo?user=relay&password=s3cret", nullptr, 3, "POST [user=relay&password=s3cret]\n"},
      {"/echo?user=relay", "given=body", 3, "POST [given=body]\n"},  // given data wins
      {"/echo?user=relay", nullptr, 1, "GET []\n"},                  // no flag 2: stays a GET
      {"/echo", "caf\xE9", 4 | 2, "POST [caf\xC3\xA9]\n"},           // Latin-1 to UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    WebCapture capture;
    Transfer t;
    t.SetNoRetry(true);
    std::string url = nginx_->HttpUrl(c.address);
    ASSERT_TRUE(t.GetFileNow(url.c_str(), nullptr, c.post, c.flags));
    EXPECT_EQ(t.Data(), c.answer);
    std::string debug = capture.DebugText();
    if (c.answer.rfind("POST", 0) == 0) {
      // Takes off the six characters before the body and the two after it: the 18 characters of
      // "POST [given=body]" with its newline leave the 10 of given=body.
      std::string body = c.answer.substr(6, c.answer.size() - 8);
      EXPECT_EQ(debug.find(body), std::string::npos) << debug;
      // The size is that of the converted body: the four Latin-1 bytes of the last case are
      // reported as 5.
      EXPECT_NE(debug.find(std::to_string(body.size()) + " bytes of post data\n"), std::string::npos) << debug;
    }
  }
  EXPECT_NE(nginx_->AccessLog().find("POST /echo 200"), std::string::npos);
}

TEST_F(WebGetFile, ResumesAPartialLocalFile) {
  const std::string whole = Pattern(1000003);
  WriteFileBytes(local_, whole.substr(0, 123457));
  Transfer t;
  std::string url = nginx_->HttpUrl("/big.bin");
  ASSERT_TRUE(t.GetFileNow(url.c_str(), local_.c_str(), nullptr, 3));
  // The file holds bytes 0 to 123456, so the request starts at 123457 and 1000003 - 123457 =
  // 876546 bytes remain to be sent.
  EXPECT_NE(nginx_->AccessLog().find("GET /big.bin 206 range=[bytes=123457-] sent=876546"), std::string::npos)
      << nginx_->AccessLog();
  EXPECT_EQ(Sha256(ReadFileBytes(local_)), Sha256(whole));
  DWORD received = 0, expected = 0;
  t.GetCounts(&received, &expected);
  // The count includes what the file already held, not just the 876546 bytes that came over the
  // network.
  EXPECT_EQ(received, 1000003u);
  EXPECT_EQ(expected, 1000003u);
}

TEST_F(WebGetFile, CompleteLocalFileFinishesWithoutReading) {
  struct Case {
    const char* path;
    std::string content;
  } cases[] = {
      {"/big.bin", Pattern(1000003)},                              // 416 naming the same size
      {"/plain/big.bin", Pattern(1000003)},                        // 200 with the same length
      {"/plain/small.txt", ReadFileBytes(*root_ + "/small.txt")},  // too small to trust: fetched again
      {"/small.txt", ReadFileBytes(*root_ + "/small.txt")},        // 416, too small to trust: fetched again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    WriteFileBytes(local_, c.content);
    WebCapture capture;
    Transfer t;
    t.SetNoRetry(true);
    std::string url = nginx_->HttpUrl(c.path);
    EXPECT_TRUE(t.GetFileNow(url.c_str(), local_.c_str(), nullptr, 3));
    EXPECT_EQ(t.completed, 1);
    EXPECT_EQ(ReadFileBytes(local_), c.content);
    // small.txt has 50 bytes and big.bin 1000003, so they fall on either side of the limit. Only
    // the small ones may show the line that marks the reading of a body.
    bool small = c.content.size() <= 100;
    EXPECT_EQ(capture.DebugText().find("Download begins\n") != std::string::npos, small);
    // No .refetch file may stay beside the local one, whether or not the resource was fetched
    // again.
    EXPECT_FALSE(fs::exists(local_ + ".refetch"));
  }
}

TEST_F(WebGetFile, FollowsA302WithoutThePostData) {
  WebCapture capture;
  Transfer t;
  std::string url = nginx_->HttpUrl("/moved");
  ASSERT_TRUE(t.GetFileNow(url.c_str(), nullptr, "secret=1", 3));
  // The redirect leads to /echo, whose answer shows that neither the POST method nor its body went
  // along.
  EXPECT_EQ(t.Data(), "GET []\n");
  EXPECT_NE(capture.DebugText().find("Redirecting...\n"), std::string::npos);

  Transfer relative;
  // The target big.bin has no leading slash, so it has to be resolved against the address that
  // redirected, which gives /big.bin.
  url = nginx_->HttpUrl("/moved-relative");
  ASSERT_TRUE(relative.GetFileNow(url.c_str(), nullptr, nullptr, 3));
  EXPECT_EQ(Sha256(relative.Data()), Sha256(Pattern(1000003)));

  // Without retries the redirect is taken all the same.
  Transfer once;
  once.SetNoRetry(true);
  ASSERT_TRUE(once.GetFileNow(url.c_str(), nullptr, nullptr, 3));
  EXPECT_EQ(Sha256(once.Data()), Sha256(Pattern(1000003)));
}

TEST_F(WebGetFile, RefusedRequestsFailAtOnce) {
  // The long inputs go just past their limits: 19 characters of address plus 1005 make 1024, 5
  // plus 255 make a name of 260, and 10240 is one more than the post data allows. The 5200 Latin-1
  // characters pass that limit only after conversion, so the check must count converted bytes.
  struct Case {
    std::string url, local, post;
    DWORD flags;
    const char* logged;
    int code;
  } cases[] = {
      {nginx_->HttpUrl("/nothing-here"), "", "", 3, nullptr, 1},
      {"http://127.0.0.1:1/" + std::string(1005, 'a'), "", "", 3,
       "CWebGetFile: request refused, the address is longer than 1023 characters\n", 1},
      {nginx_->HttpUrl("/big.bin"), "/tmp/" + std::string(255, 'f'), "", 3,
       "CWebGetFile: request refused, the local file name is longer than 259 characters\n", 1},
      {nginx_->HttpUrl("/echo"), "", std::string(10240, 'p'), 3,
       "CWebGetFile: request refused, the post data is longer than 10239 characters\n", 1},
      {nginx_->HttpUrl("/echo"), "", std::string(5200, '\xE9'), 7,  // 10400 bytes once converted
       "CWebGetFile: request refused, the post data is longer than 10239 characters\n", 1},
      {"ftp://127.0.0.1:1/file", "", "", 3, nullptr, 1},
      {"file:///etc/hostname", "", "", 3, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 60));
    WebCapture capture;
    Transfer t;
    t.SetNoRetry(false);  // refusals and server errors end even with retries allowed
    // An empty string in the table stands for a null argument.
    EXPECT_FALSE(t.GetFileNow(c.url.c_str(), c.local.empty() ? nullptr : c.local.c_str(),
                              c.post.empty() ? nullptr : c.post.c_str(), c.flags));
    EXPECT_EQ(t.failedCode, c.code);
    // Exactly one notification, even though retries are allowed.
    EXPECT_EQ(t.failed, 1);
    if (c.logged) {
      // Full equality: besides the refusal nothing else may be logged.
      EXPECT_EQ(capture.LogText(), c.logged);
    }
  }
  WebCapture capture;
  Transfer t;
  std::string url = nginx_->HttpUrl("/nothing-here");
  t.GetFileNow(url.c_str(), nullptr, nullptr, 3);
  EXPECT_NE(capture.DebugText().find("Server error Not Found\n"), std::string::npos);
}

FaultHttpServer::Handler CutFirstAnswer(const std::string& resource, std::size_t at) {
  // The resource is captured by copy because the handler outlives this call. Only the request with
  // index 0 is cut, so a second attempt can succeed.
  return [resource, at](const FaultHttpServer::Request&, int index) {
    FaultHttpServer::Reply r;
    r.body = resource;
    if (index == 0) r.cutAfter = at;
    return r;
  };
}

TEST(WebGetFileFaults, CutConnectionIsResumedWithRetryAndTheWholeResourceArrives) {
  const std::string resource = Pattern(300000);
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "into a file" : "into memory");
    FaultHttpServer server(CutFirstAnswer(resource, 120000));
    std::string local = (fs::temp_directory_path() / ("rc-cut-" + std::to_string(getpid()))).string();
    // A file left by an earlier run or the previous round would be resumed, and the first request
    // would then carry a Range header.
    fs::remove(local);
    WebCapture capture;
    Transfer t;
    std::string url = server.Url("/res");
    ASSERT_TRUE(t.GetFileNow(url.c_str(), toFile ? local.c_str() : nullptr, nullptr, 3));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Range"), "");
    // The second request goes on from byte 120000, the amount that had arrived when the connection
    // was cut.
    EXPECT_EQ(requests[1].Header("Range"), "bytes=120000-300000");
    EXPECT_NE(capture.DebugText().find("Download failed.\nEstablishing link\nRetrieving file info\n"
                                       "Resuming interrupted transfer\n/res"),
              std::string::npos)
        << capture.DebugText();
    std::string got = toFile ? ReadFileBytes(local) : t.Data();
    EXPECT_EQ(got.size(), resource.size());
    EXPECT_EQ(Sha256(got), Sha256(resource));
    fs::remove(local);
  }
}

TEST(WebGetFileFaults, RequestsCarryTheAgentHeadersAndBodyAsSent) {
  FaultHttpServer server([](const FaultHttpServer::Request&, int) {
    FaultHttpServer::Reply r;
    r.body = "ok";
    return r;
  });
  Transfer t;
  t.SetNoRetry(true);
  std::string url = server.Url("/form?ignored=1");
  // With post data given, the query string stays in the address instead of becoming the body.
  ASSERT_TRUE(t.GetFileNow(url.c_str(), nullptr, "user=a&word=b", 3));
  url = server.Url("/page");
  // The same object again, now without post data: the checks on requests[1] show that nothing of
  // the earlier POST is left over.
  ASSERT_TRUE(t.GetFileNow(url.c_str(), nullptr, nullptr, 3));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/form?ignored=1");
  EXPECT_EQ(post.body, "user=a&word=b");
  EXPECT_EQ(post.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(post.Header("Content-Length"), "13");
  // An Expect header would ask the server for an interim answer before the body is sent.
  EXPECT_EQ(post.Header("Expect"), "");
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));  // not port 80
    EXPECT_EQ(r.Header("User-Agent"), "ZEL-Internal-Web-Manager");
    EXPECT_EQ(r.Header("Accept"), "*/*");
    EXPECT_EQ(r.Header("Pragma"), "no-cache");
    EXPECT_EQ(r.Header("Range"), "");
  }
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
}

TEST(WebGetFileFaults, CutConnectionFailsWithoutRetry) {
  FaultHttpServer server(CutFirstAnswer(Pattern(300000), 120000));
  Transfer t;
  t.SetNoRetry(true);
  std::string url = server.Url("/res");
  EXPECT_FALSE(t.GetFileNow(url.c_str(), nullptr, nullptr, 3));
  // Code 2, where an untrusted certificate or a refused request gives 1: here the body had already
  // begun to arrive.
  EXPECT_EQ(t.failedCode, 2);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(WebGetFileFaults, StopDownloadEndsAStalledTransferWithinItsBounds) {
  FaultHttpServer server([](const FaultHttpServer::Request&, int) {
    FaultHttpServer::Reply r;
    r.body = Pattern(300000);
    r.stallAfter = 50000;
    return r;
  });
  WebCapture capture;
  Transfer t;
  std::string url = server.Url("/res");
  ASSERT_TRUE(t.GetFile(url.c_str(), nullptr, nullptr, 3));
  // Waits until all that the server will send has arrived, so that the stop meets a stalled read
  // and not a connection still being set up.
  for (int i = 0; i < 1000; ++i) {
    DWORD received = 0;
    t.GetCounts(&received, nullptr);
    if (received >= 50000) break;
    std::this_thread::sleep_for(5ms);
  }
  // Drops the lines of the start, so that the comparison below sees only what the stop wrote.
  capture.Clear();
  auto start = std::chrono::steady_clock::now();
  t.StopDownload();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);  // the polite wait comes first
  // How it ended (closing the handles, no forced termination) shows in the
  // log; an upper bound on the time would only measure the machine's load.
  EXPECT_EQ(capture.Log(),
            (std::vector<std::string>{"CWebGetFile::StopDownload() - Terminating --- ", "the hard way\n",
                                      "the download has been stopped\n",
                                      "CWebGetFile::StopDownload() - Cleaning up old web thread handle\n"}));
  EXPECT_TRUE(t.IsFinished());
  EXPECT_EQ(t.Thread(), nullptr);
  EXPECT_EQ(t.completed, 0);
  EXPECT_EQ(t.failedCode, 2);
}

TEST(WebGetFileFaults, StopDownloadEndsARetryPause) {
  FaultHttpServer server([](const FaultHttpServer::Request&, int) {
    FaultHttpServer::Reply r;
    r.hangUp = true;
    return r;
  });
  WebCapture capture;
  Transfer t;
  t.SetFirstRetryPause(240000);  // a pause of two to four minutes
  std::string url = server.Url("/down");
  ASSERT_TRUE(t.GetFile(url.c_str(), nullptr, nullptr, 3));
  // The stop must fall into the pause; sent earlier, it could end the first attempt instead and
  // prove nothing about the pause.
  ASSERT_TRUE(
      WaitUntil([&] { return capture.LogText().find("CWebGetFile: trying again in ") != std::string::npos; }));
  t.StopDownload();
  // Ended long before the pause would have: the stop cut it short.
  ASSERT_TRUE(t.WaitEnded(30s));
  EXPECT_EQ(t.failedCode, 1);
  // The stop ends the transfer for good: no second attempt follows the shortened pause.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(capture.LogText().find("the download has been stopped\n"), std::string::npos) << capture.LogText();
}

TEST(WebGetFileFaults, StopDownloadOnAThreadHeldInANotification) {
  // The thread does not come back from a notification: closing the handles
  // cannot help, and the object must still outlive the thread.
  struct Case {
    bool withRequest;  // held while a request is open, or before
    // Measured against the stop's two waits of 1000 ms: 1500 outlasts the first but ends within
    // the second, so the stop succeeds, while 2600 outlasts both.
    int holdMs;
    std::vector<std::string> log;
  } cases[] = {
      {false,
       1500,
       {"CWebGetFile::StopDownload() - Terminating --- ", "the semi-hard way\n",
        "the download has been stopped\n", "CWebGetFile::StopDownload() - Cleaning up old web thread handle\n"}},
      {true,
       2600,
       {"CWebGetFile::StopDownload() - Terminating --- ", "the hard way\n",
        "*****!!!!!***** Sorry - can't get the download to stop - we are in trouble\n",
        "CWebGetFile::StopDownload() - Cleaning up old web thread handle\n"}},
  };
  FaultHttpServer server([](const FaultHttpServer::Request&, int) {
    FaultHttpServer::Reply r;
    r.body = Pattern(100000);
    return r;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.withRequest ? "with a request" : "without a request");
    WebCapture capture;
    std::atomic<bool> held{false};
    auto start = std::chrono::steady_clock::now();
    {
      Transfer t;
      t.onProgress = [&](Transfer* self) {
        // HasRequest picks the phase in which to hold the thread, and the exchange lets only the
        // first matching notification sleep.
        if (self->HasRequest() == c.withRequest && !held.exchange(true))
          std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
      };
      std::string url = server.Url("/res");
      ASSERT_TRUE(t.GetFile(url.c_str(), nullptr, nullptr, 3));
      // The stop may come only once the thread is asleep in the hook; otherwise it would meet an
      // ordinary transfer.
      ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
      t.StopDownload();
      EXPECT_EQ(capture.Log(), c.log);
      EXPECT_TRUE(t.IsFinished());
      EXPECT_EQ(t.completed, 0);
    }  // the destructor waits for the thread to leave
    // A thread that TerminateThread ends is gone after the stop's two waits
    // of 1000 ms; one that it cannot end leaves when its hold is over.
    const int leftAfterMs = c.withRequest && kTerminateEndsThread ? 2000 : c.holdMs;
    // The clock started before the hold, so a shorter time would mean that the destructor returned
    // while the thread was still inside the object.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(leftAfterMs));
  }
}

TEST(WebGetFileFaults, StopDownloadFromTheTransferThreadOnlyLogs) {
  FaultHttpServer server([](const FaultHttpServer::Request&, int) {
    FaultHttpServer::Reply r;
    r.body = Pattern(10000);
    return r;
  });
  WebCapture capture;
  Transfer t;
  std::atomic<bool> once{false};
  t.onProgress = [&](Transfer* self) {
    // A stop that waited here would wait for its own caller. The exchange limits it to one call,
    // and so to one line in the log.
    if (!once.exchange(true)) self->StopDownload();
  };
  std::string url = server.Url("/res");
  EXPECT_FALSE(t.GetFileNow(url.c_str(), nullptr, nullptr, 3));
  std::string log = capture.LogText();
  EXPECT_EQ(log, "****!!!!**** You can't call StopDownload() from the download thread\n");
  EXPECT_EQ(t.completed, 0);  // the stop flag still ends the transfer
}

}  // namespace
