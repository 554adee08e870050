// A program of the build machine that a test starts as its server (relay
// serve, nginx) or helper (openssl). On Linux it is a child process. The
// Windows tests run under Wine, where a started Linux program is detached
// (no process id, no exit status, not our standard handles), so there it is
// started by tests/windows/native_runner.py, which the test's wrapper script
// keeps running beside the test (RC_TEST_NATIVE_PORT names its port).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rctest {

class ServerProcess {
 public:
  // Each chunk of standard output (and of standard error, when merged) as
  // it comes, on a thread of the object's own; once more with an empty
  // chunk when it has closed. Unmerged, standard error is the test's.
  using Output = std::function<void(const std::string& chunk)>;

  ServerProcess();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // argv[0] is a native path or a name looked up in PATH. Arguments that are
  // test paths of files on the build machine are passed as native paths.
  bool Start(const std::vector<std::string>& argv, Output onOutput, bool mergeErrors = false);
  // Whether the program has ended; its exit status (-1 after a signal).
  bool Ended(int* code = nullptr);
  // Ends the program (SIGTERM, SIGKILL two seconds later) and waits for it
  // and for the last of its output.
  void Stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Runs a native program to its end; its standard output and error, merged,
// land in *output. Returns its exit status, -1 when it did not exit.
int RunNative(const std::vector<std::string>& argv, std::string* output);

// A test's path as native programs see it, and back; the same path on Linux.
std::string NativePath(const std::string& path);
std::string TestPath(const std::string& nativePath);

// The native `relay` (the Linux tree's, for the Windows tests).
std::string NativeRelayPath();

// A new empty folder in the build machine's /tmp, named PREFIX plus six
// random characters, as a test path.
std::string MakeNativeTempFolder(const std::string& prefix);

// Whether something accepts connections on this loopback port.
bool LoopbackAccepts(int port);

// Whether the test runs under Wine (wine_get_version in ntdll), whose
// Windows differs from Windows in a few known places: tests skip what Wine
// gets wrong, with the reason.
bool UnderWine();

// The loopback name a TLS client gives for a server whose certificate names
// localhost and 127.0.0.1 (relay serve's, nginx's): Wine's SChannel does not
// match IP-address entries, so under Wine it is localhost.
const char* TlsLoopbackHost();

// Sets (or, with a null value, removes) one variable of the test's environment.
void SetTestEnv(const char* name, const char* value);

}  // namespace rctest
