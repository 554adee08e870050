// Running the relay tool as a user's shell does, on either system: sh on
// Linux, cmd.exe on Windows. Header-only, so that test folders built without
// the support library (the Windows ones) can use it too.
#pragma once

#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <sys/wait.h>
#endif

// One word of a command line, quoted for the shell. Test paths hold no
// quote characters.
inline std::string ShellQuote(const std::string& word) {
#ifdef _WIN32
  return "\"" + word + "\"";
#else
  return "'" + word + "'";
#endif
}

// The relay executable, quoted.
inline std::string RelayProgram() { return ShellQuote(std::string(RC_BIN_DIR) + "/relay"); }

// "cd DIR && REST": REST runs in DIR.
inline std::string InFolder(const std::string& dir, const std::string& rest) {
#ifdef _WIN32
  return "cd /d " + ShellQuote(dir) + " && " + rest;
#else
  return "cd " + ShellQuote(dir) + " && " + rest;
#endif
}

// Runs a command line; its exit code, or -1 when it did not exit normally.
inline int RunShell(const std::string& commandLine) {
#ifdef _WIN32
  // cmd /c drops the first and the last quote of a line that starts with
  // one; a pair around the whole line is what it drops.
  return std::system(("\"" + commandLine + "\"").c_str());
#else
  int status = std::system(commandLine.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}
