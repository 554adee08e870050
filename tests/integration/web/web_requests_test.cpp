// The comms object's web requests: GetWebPage, its notifications to the
// host, and the old web thread list that the pump reaps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comms/CIRelayObject.h"
#include "support/fault_http_server.h"
#include "support/nginx_server.h"
#include "support/recording_host.h"
#include "support/web_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rc_test::FaultHttpServer;
using rc_test::WebCapture;

// Fixed bytes that shift as they go, so lost, doubled or misplaced blocks show up in a comparison:
// byte 1 is 31, but byte 257 is (257 * 31 + 1) & 0xFF = 32.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 257) & 0xFF);
  return s;
}

using rctest::HostEvent;
using rctest::RecordingHost;

// What the host's callback object was given, by kind.
std::vector<std::string> Pages(RecordingHost& host) {
  std::vector<std::string> pages;
  for (const HostEvent& e : host.Events("page")) pages.push_back(e.text);
  return pages;
}
// OnDone codes in the order they came. An empty list means no request has ended that way since the
// host was last cleared.
std::vector<std::uint32_t> DoneCodes(RecordingHost& host) {
  std::vector<std::uint32_t> codes;
  for (const HostEvent& e : host.Events("done")) codes.push_back(e.value);
  return codes;
}
// Requests that have ended, with a page or with OnDone.
std::size_t Ended(RecordingHost& host) { return host.Count("page") + host.Count("done"); }
// Sums the package field of the progress events, so zero means that none was marked as part of an
// upgrade's package transfer.
std::size_t PackageProgress(RecordingHost& host) {
  std::size_t n = 0;
  for (const HostEvent& e : host.Events("progress")) n += e.package;
  return n;
}
// With no progress yet, returns a default event, because back() on an empty vector is undefined.
HostEvent LastProgress(RecordingHost& host) {
  auto progress = host.Events("progress");
  return progress.empty() ? HostEvent{} : progress.back();
}

// Polls every 5 ms. The condition is tested before the deadline, so one that already holds
// succeeds whatever the limit; one that blocks is not interrupted.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The tests here share one nginx and only read from it; each makes its own host and comms objects,
// so no notifications carry over between tests.
class WebRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ =
        new std::string((fs::temp_directory_path() / ("rc-web-requests-" + std::to_string(getpid()))).string());
    fs::create_directories(*root_);
    // The temporary stream closes at the end of this statement, so the whole page is on disk
    // before the server starts.
    std::ofstream(*root_ + "/page.bin", std::ios::binary) << Pattern(250000);
    rc_test::NginxOptions options;
    options.root = *root_;
    options.echoModule = true;
    // Without echo_read_request_body, $request_body would be empty. echo ends its output with a
    // newline, hence the "\n" in the expected pages.
    options.serverConfig =
        "    location = /echo { echo_read_request_body; echo \"$request_method [$request_body]\"; }\n";
    nginx_ = new rc_test::NginxServer(options);
  }
  // The server goes before the directory it serves, and the string last, since remove_all still
  // reads the path through it.
  static void TearDownTestSuite() {
    delete nginx_;
    fs::remove_all(*root_);
    delete root_;
  }
  static rc_test::NginxServer* nginx_;
  static std::string* root_;
};
rc_test::NginxServer* WebRequests::nginx_ = nullptr;
std::string* WebRequests::root_ = nullptr;

TEST_F(WebRequests, PagesArriveOnEitherThreadWithSubstitutionsApplied) {
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "threaded" : "on the caller's thread");
    RecordingHost host;
    // Declared after the host, so it is destroyed first and its notify pointer never outlives the
    // host.
    CIRelayObject comms;
    comms.SetNotify(&host);
    // Fills the parser directly in place of a loaded configuration: cfg/file holds page.bin, so
    // "/$FILE" is requested as "/page.bin".
    ASSERT_TRUE(comms.m_cParser.Create("<cfg><file>page.bin</file><who>relay</who></cfg>"));
    comms.AddSubstitution("$FILE", "cfg/file");
    comms.AddSubstitution("$WHO", "cfg/who");
    std::string url = nginx_->HttpUrl("/$FILE");
    ASSERT_TRUE(comms.GetWebPage(url.c_str(), nullptr, nullptr, 1, threaded ? 1 : 0));
    ASSERT_TRUE(WaitFor([&] { return Ended(host) == 1; }));
    ASSERT_EQ(Pages(host).size(), 1u);
    EXPECT_TRUE(Pages(host)[0] == Pattern(250000));
    // More than 100 reports for 250000 bytes means under 2500 bytes per report on average:
    // progress comes during the transfer, not just at its end.
    EXPECT_GT(host.Count("progress"), 100u);
    EXPECT_EQ(PackageProgress(host), 0u);
    EXPECT_EQ(LastProgress(host).value, 250000u);
    EXPECT_EQ(LastProgress(host).expected, 250000u);

    url = nginx_->HttpUrl("/echo?name=$WHO");  // query string sent as the body
    ASSERT_TRUE(comms.GetWebPage(url.c_str(), nullptr, nullptr, 1, threaded ? 1 : 0));
    ASSERT_TRUE(WaitFor([&] { return Ended(host) == 2; }));
    EXPECT_EQ(Pages(host).back(), "POST [name=relay]\n");
    url = nginx_->HttpUrl("/echo");
    // Explicit POST data goes through the same substitutions as the address.
    ASSERT_TRUE(comms.GetWebPage(url.c_str(), "by=$WHO", nullptr, 0, threaded ? 1 : 0));
    ASSERT_TRUE(WaitFor([&] { return Ended(host) == 3; }));
    EXPECT_EQ(Pages(host).back(), "POST [by=relay]\n");
    comms.EndTransfer();
  }
}

TEST_F(WebRequests, AFailureIsReportedOnceAndTheNextPageAsUsual) {
  RecordingHost host;
  CIRelayObject comms;
  comms.SetNotify(&host);
  std::string missing = nginx_->HttpUrl("/missing");
  std::string page = nginx_->HttpUrl("/page.bin");
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "on the caller's thread");
    host.Clear();
    // On the caller's thread the result is the outcome, so 0. Threaded, 1 says only that the
    // request was started, and the failure arrives through OnDone(1).
    EXPECT_EQ(comms.GetWebPage(missing.c_str(), nullptr, nullptr, 0, threaded), threaded ? 1 : 0);
    // The answer can reach the host before the transfer has wound up, and a new threaded request
    // would stop one still running, so wait for both.
    ASSERT_TRUE(WaitFor([&] { return Ended(host) == 1 && !comms.IsTransferRunning(); }));
    EXPECT_TRUE(comms.GetWebPage(page.c_str(), nullptr, nullptr, 0, threaded));
    ASSERT_TRUE(WaitFor([&] { return Ended(host) == 2; }));
    EXPECT_EQ(DoneCodes(host), (std::vector<std::uint32_t>{1}));
    ASSERT_EQ(Pages(host).size(), 1u);
    EXPECT_TRUE(Pages(host)[0] == Pattern(250000));
  }
  comms.EndTransfer();

  // During an upgrade run a failure ends the run with OnDone(3).
  CIRelayObject upgrading;
  upgrading.SetNotify(&host);
  // Set by hand instead of running an upgrade; this stage turns the code from 1 into 3 and marks
  // the progress as package progress.
  upgrading.m_cUpgrade.m_nUpgradeStage = STAGE_PACKAGE;  // the package transfer of an upgrade
  host.Clear();
  EXPECT_FALSE(upgrading.GetWebPage(missing.c_str(), nullptr, nullptr, 0, 0));
  EXPECT_EQ(DoneCodes(host), (std::vector<std::uint32_t>{3}));
  EXPECT_GT(PackageProgress(host), 0u);
}

TEST_F(WebRequests, RefusedRequestsAreReportedByTheResultAlone) {
  WebCapture capture;
  RecordingHost host;
  CIRelayObject comms;
  comms.SetNotify(&host);
  const std::string doc = "<cfg><long>" + std::string(1500, 'x') + "</long></cfg>";
  ASSERT_TRUE(comms.m_cParser.Create(doc.c_str()));
  comms.AddSubstitution("$L", "cfg/long");
  // Two limits are met in turn: 2100 characters fail GetWebPage's own limit of 2047, while "/$L"
  // passes that and fails CWebGetFile's 1023 after growing by substitution.
  std::string tooLong = nginx_->HttpUrl("/" + std::string(2100, 'a'));
  std::string grows = nginx_->HttpUrl("/$L");  // 1500 characters once substituted
  std::string page = nginx_->HttpUrl("/page.bin");
  for (const std::string& url : {tooLong, grows, std::string("ftp://127.0.0.1/x"), std::string("no address")}) {
    SCOPED_TRACE(url.substr(0, 40));
    for (bool threaded : {false, true}) {
      // The host is not cleared between passes, so each pass counts from here, and the empty
      // OnDone list covers all the passes so far.
      const std::size_t pagesBefore = host.Count("page");
      EXPECT_FALSE(comms.GetWebPage(url.c_str(), nullptr, nullptr, 1, threaded));
      EXPECT_TRUE(DoneCodes(host).empty());
      // The refusal holds nothing back.
      EXPECT_TRUE(comms.GetWebPage(page.c_str(), nullptr, nullptr, 0, threaded));
      ASSERT_TRUE(WaitFor([&] { return Ended(host) == pagesBefore + 1; }));
      EXPECT_EQ(host.Count("page"), pagesBefore + 1);
      comms.EndTransfer();
    }
  }
  std::string log = capture.LogText();
  EXPECT_NE(
      log.find("CIRelayObject::GetWebPage() - request refused, the address is longer than 2047 characters\n"),
      std::string::npos);
  EXPECT_NE(log.find("CWebGetFile: request refused, the address is longer than 1023 characters\n"),
            std::string::npos);
  EXPECT_NE(log.find("CWebGetFile: request refused, only http and https addresses with a host are fetched\n"),
            std::string::npos);

  // A refused transfer of an upgrade step ends the run: its step ignores the
  // result, so the host hears OnDone(3).
  comms.m_cUpgrade.m_nUpgradeStage = STAGE_MASTER;
  // Refused before any thread takes over, even though a thread was asked for, so the code can be
  // read without waiting. It is the only one this host has received.
  EXPECT_FALSE(comms.GetWebPage("ftp://127.0.0.1/master.cab", nullptr, nullptr, 0, 1));
  EXPECT_EQ(DoneCodes(host), (std::vector<std::uint32_t>{3}));
}

TEST_F(WebRequests, TheFirstThreadOfTwoIsReapedByThePump) {
  WebCapture capture;
  RecordingHost host;
  CIRelayObject comms;
  comms.SetNotify(&host);
  std::string page = nginx_->HttpUrl("/page.bin");
  ASSERT_TRUE(comms.GetWebPage(page.c_str(), nullptr, nullptr, 1, 1));
  // The first transfer must end by itself; otherwise the second request would stop it, which is
  // another path.
  ASSERT_TRUE(WaitFor([&] { return Ended(host) == 1 && !comms.IsTransferRunning(); }));
  ASSERT_TRUE(comms.GetWebPage(page.c_str(), nullptr, nullptr, 1, 1));
  {
    // The lock guards the old thread count, and the block releases it before the wait. The
    // finished first thread joined the list when the second request started.
    CriticalSectionLock lock(&comms.m_csWebThreads);
    EXPECT_EQ(comms.m_nOldWebThreads, 1);
  }
  ASSERT_TRUE(WaitFor([&] { return Ended(host) == 2; }));
  // Called by hand in place of the pump, so the reaping happens at a known point.
  comms.OnTick2();
  {
    CriticalSectionLock lock(&comms.m_csWebThreads);
    EXPECT_EQ(comms.m_nOldWebThreads, 0);
  }
  EXPECT_NE(
      capture.LogText().find("CIRelayObject::CloseOldWebThreadHandles() - Cleaning up old web thread handle\n"),
      std::string::npos);
  comms.EndTransfer();
}

TEST(WebRequestsFaults, ANewThreadedRequestStopsTheRunningOne) {
  const std::string resource = Pattern(200000);
  FaultHttpServer server([&](const FaultHttpServer::Request& request, int) {
    FaultHttpServer::Reply r;
    r.body = resource;
    // Stops after 10000 of 200000 bytes, so this transfer cannot complete and has to be stopped by
    // its replacement.
    if (request.target == "/stall") r.stallAfter = 10000;
    return r;
  });
  WebCapture capture;
  RecordingHost host;
  CIRelayObject comms;
  comms.SetNotify(&host);
  std::string stall = server.Url("/stall");
  ASSERT_TRUE(comms.GetWebPage(stall.c_str(), nullptr, nullptr, 1, 1));
  // Waits until the stalled bytes have arrived, so the replacement meets a transfer in the middle
  // of its body rather than one still connecting.
  ASSERT_TRUE(WaitFor([&] {
    DWORD received = 0;
    comms.GetCounts(&received, nullptr);
    return received >= 10000;
  }));
  // A refused request replaces nothing: the stalled transfer still runs.
  EXPECT_FALSE(comms.GetWebPage("ftp://127.0.0.1/file", nullptr, nullptr, 1, 1));
  EXPECT_TRUE(comms.IsTransferRunning());
  std::string fine = server.Url("/fine");
  ASSERT_TRUE(comms.GetWebPage(fine.c_str(), nullptr, nullptr, 1, 1));
  ASSERT_TRUE(host.WaitFor("page", 1));
  // The first page is the whole of "/fine": the 10000 bytes of the stopped request were never
  // delivered as a page.
  EXPECT_TRUE(Pages(host)[0] == resource);
  EXPECT_TRUE(DoneCodes(host).empty());  // the replaced request ends quietly
  EXPECT_NE(capture.LogText().find(
                "CWebGetFile::StopDownload() - Terminating --- the hard way\nthe download has been stopped\n"),
            std::string::npos)
      << capture.LogText();
  comms.EndTransfer();
}

}  // namespace
