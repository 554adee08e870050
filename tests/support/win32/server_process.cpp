/*
 * Starts native programs through a runner reached over loopback, with one connection for each
 * program. Start sends one line of JSON; a reader thread then takes framed replies until the
 * stream ends, hands output to the callback and stores the exit status under the lock, where Ended
 * looks it up. Stop ends the sending side, joins the reader and only then closes the socket, which
 * the reader uses until it returns. The remaining functions turn paths between Windows and Unix
 * form and deal with Wine and the test's environment.
 */
#include "support/server_process.h"

#include "support/sockets.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace rctest {

namespace {

namespace net = rctest::sockets;

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x80) {
      // Bytes as Latin-1 code points: the runner encodes them back one for one.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Matches a drive letter, a colon and either slash at the very start, as in C:\x. An argument such
// as --file=C:\x does not match and is passed on untranslated.
bool IsTestPath(const std::string& arg) {
  return arg.size() >= 3 && std::isalpha(static_cast<unsigned char>(arg[0])) && arg[1] == ':' &&
         (arg[2] == '\\' || arg[2] == '/');
}

}  // namespace

struct ServerProcess::State {
  net::Handle socket = net::kNone;
  std::thread reader;
  std::mutex lock;
  // Nothing sets ended or code back, so one object stands for one run.
  bool ended = false;
  int code = -1;
};

ServerProcess::ServerProcess() : state_(std::make_unique<State>()) {}

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Start(const std::vector<std::string>& argv, Output onOutput, bool mergeErrors) {
  const char* port = std::getenv("RC_TEST_NATIVE_PORT");
  if (!port) {
    std::fprintf(stderr,
                 "RC_TEST_NATIVE_PORT is not set: run the test through tests/windows/with_native_servers.sh\n");
    return false;
  }
  net::Handle s = net::ConnectLoopback(std::atoi(port));
  if (s == net::kNone) return false;
  std::string request = "{\"argv\": [";
  for (std::size_t i = 0; i < argv.size(); ++i)
    request += (i ? ", " : "") + Json(i > 0 && IsTestPath(argv[i]) ? NativePath(argv[i]) : argv[i]);
  request += std::string("], \"merge\": ") + (mergeErrors ? "true" : "false") + "}\n";
  if (!net::SendAll(s, request.data(), request.size())) {
    net::Close(s);
    return false;
  }
  state_->socket = s;
  // The thread may hold a raw pointer because the destructor's Stop joins it before state_ is
  // freed.
  State* state = state_.get();
  state_->reader = std::thread([state, s, onOutput = std::move(onOutput)] {
    for (;;) {
      // A frame is a kind byte and a four-byte length, high byte first, then the data: 'o' 0 0 1 2
      // announces 258 bytes of output.
      unsigned char head[5];
      if (!net::RecvAll(s, reinterpret_cast<char*>(head), sizeof head)) break;
      std::size_t length = (std::size_t{head[1]} << 24) | (head[2] << 16) | (head[3] << 8) | head[4];
      std::string data(length, '\0');
      if (length && !net::RecvAll(s, data.data(), length)) break;
      if (head[0] == 'o') {
        // Called without the lock, so the callback may use Ended. It must not call Stop, which
        // would make this thread join itself.
        if (onOutput) onOutput(data);
      } else if (head[0] == 'e') {
        std::fwrite(data.data(), 1, data.size(), stderr);
      } else if (head[0] == 'x' || head[0] == 'f') {
        if (head[0] == 'f') std::fprintf(stderr, "native runner: %s\n", data.c_str());
        std::lock_guard<std::mutex> guard(state->lock);
        // An 'x' frame carries the exit status as decimal text; an 'f' frame carries a message
        // instead, and the code is -1.
        state->code = head[0] == 'x' ? std::atoi(data.c_str()) : -1;
        // The loop reads on until the stream ends, so Ended can be true before the last output has
        // reached the callback; Stop waits for that.
        state->ended = true;
      }
    }
    {
      // A stream that breaks off without an exit frame also counts as ended, with code still -1,
      // so a loop on Ended does not wait forever.
      std::lock_guard<std::mutex> guard(state->lock);
      state->ended = true;
    }
    if (onOutput) onOutput(std::string());
  });
  return true;
}

bool ServerProcess::Ended(int* code) {
  std::lock_guard<std::mutex> guard(state_->lock);
  if (code) *code = state_->code;
  return state_->ended;
}

void ServerProcess::Stop() {
  // True before a successful Start and after an earlier Stop, so the destructor may call this in
  // either case.
  if (state_->socket == net::kNone) return;
  // The end of our side is the runner's signal to end the program; it
  // answers with the rest of the output and the exit status, then closes.
  net::ShutdownSend(state_->socket);
  if (state_->reader.joinable()) state_->reader.join();
  net::Close(state_->socket);
  state_->socket = net::kNone;
}

std::string NativePath(const std::string& path) {
  using ToUnix = char*(CDECL*)(const WCHAR*);
  // Wine adds this export to kernel32; where it is absent the pointer is null and the path is
  // returned unchanged.
  static const auto toUnix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  char full[MAX_PATH * 4];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  // A result of at least the buffer's size is the length needed, not a length written.
  if (!toUnix || n == 0 || n >= sizeof full) return path;
  WCHAR wide[MAX_PATH * 4];
  if (!MultiByteToWideChar(CP_ACP, 0, full, -1, wide, MAX_PATH * 4)) return path;
  char* unix = toUnix(wide);
  if (!unix) return path;
  std::string result(unix);
  // Wine allocates the name on the process heap, so it is freed there and not with free().
  HeapFree(GetProcessHeap(), 0, unix);
  return result;
}

std::string TestPath(const std::string& nativePath) {
  // Wine's drive Z: is the root of the build machine.
  std::string path = "Z:" + nativePath;
  // For example, /tmp/a becomes Z:\tmp\a.
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

std::string NativeRelayPath() {
  const char* bin = std::getenv("RC_TEST_NATIVE_BIN");
  return std::string(bin ? bin : "/nonexistent") + "/relay";
}

std::string MakeNativeTempFolder(const std::string& prefix) {
  static std::mt19937 random{std::random_device{}() ^ GetCurrentProcessId()};
  const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    // sizeof counts the terminator too, so 1 is taken off and the index runs from 0 to 35.
    for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
    std::string path = TestPath("/tmp/" + name);
    // The call fails for a name that exists, so success means that the folder is new; a clash
    // leads to another name.
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
  }
  throw std::runtime_error("cannot make a folder in /tmp");
}

bool UnderWine() {
  static const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

const char* TlsLoopbackHost() { return UnderWine() ? "localhost" : "127.0.0.1"; }

// _putenv_s removes a variable when given an empty value, so null and "" act alike here.
void SetTestEnv(const char* name, const char* value) { _putenv_s(name, value ? value : ""); }

}  // namespace rctest
