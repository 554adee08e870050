#include "support/run_program.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

namespace rctest {

namespace {

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

bool SameName(const std::string& a, const std::string& b) {
  // Environment names do not depend on case on Windows.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The child's environment block: ours with the run's changes applied.
std::string ChildEnvironment(const std::vector<std::string>& changes) {
  std::string block;
  if (char* env = GetEnvironmentStringsA()) {
    for (const char* e = env; *e; e += std::strlen(e) + 1) {
      std::string entry(e);
      bool changed = false;
      // Entries such as "=C:=C:\..." (a drive's folder) have no name to change.
      if (entry[0] != '=')
        for (const auto& c : changes)
          if (SameName(NameOf(c), NameOf(entry))) changed = true;
      if (!changed) block += entry + '\0';
    }
    FreeEnvironmentStringsA(env);
  }
  for (const auto& c : changes)
    if (c.find('=') != std::string::npos) block += c + '\0';
  block += '\0';
  return block;
}

// One argument as the C runtime's command-line parser reads it back.
std::string Quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  return out + "\"";
}

void ReadAll(HANDLE pipe, std::string* into) {
  char chunk[65536];
  DWORD n = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &n, nullptr) && n > 0) into->append(chunk, n);
}

void WriteAll(HANDLE pipe, const std::string& data) {
  std::size_t done = 0;
  DWORD n = 0;
  while (done < data.size() &&
         WriteFile(pipe, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr) && n > 0)
    done += n;
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { Close(); }
  void Close() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

// A pipe whose end for the child is inheritable.
bool MakePipe(Handle* read, Handle* write, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&read->h, &write->h, &sa, 0)) return false;
  return SetHandleInformation(childReads ? write->h : read->h, HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

Ran RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  Ran ran;
  ran.started = false;
  // Windows has no pseudo-terminals to offer a program.
  if (options.terminal) return ran;

  Handle inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!MakePipe(&inRead, &inWrite, true) || !MakePipe(&outRead, &outWrite, false)) return ran;
  if (!options.mergeErr && !MakePipe(&errRead, &errWrite, false)) return ran;

  std::string commandLine = Quote(program);
  for (const auto& a : args) commandLine += " " + Quote(a);
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back(0);
  std::string env = ChildEnvironment(options.env);

  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead.h;
  si.hStdOutput = outWrite.h;
  si.hStdError = options.mergeErr ? outWrite.h : errWrite.h;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, env.data(),
                      options.workDir.empty() ? nullptr : options.workDir.c_str(), &si, &pi))
    return ran;
  ran.started = true;
  CloseHandle(pi.hThread);
  Handle process{pi.hProcess};
  // Only the child holds these ends now, so the reads end when it does.
  inRead.Close();
  outWrite.Close();
  errWrite.Close();

  // Input, output and error each have a thread, so that none of them can
  // fill up and stall the program while another is waited on.
  std::thread feeder([&] {
    WriteAll(inWrite.h, options.input);
    inWrite.Close();
  });
  std::thread outReader([&] { ReadAll(outRead.h, &ran.out); });
  std::thread errReader([&] {
    if (errRead.h) ReadAll(errRead.h, &ran.err);
  });

  DWORD wait = options.limit.count() > 0 ? static_cast<DWORD>(options.limit.count() * 1000) : INFINITE;
  if (WaitForSingleObject(process.h, wait) == WAIT_TIMEOUT) {
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, INFINITE);
    ran.timedOut = true;
  }
  feeder.join();
  outReader.join();
  errReader.join();
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  ran.exited = !ran.timedOut;
  ran.code = ran.exited ? static_cast<int>(code) : -1;
  return ran;
}

}  // namespace rctest
