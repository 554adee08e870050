#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace rc_test {

namespace {

namespace fs = std::filesystem;

// Runs a program without a shell; its output goes to log. Returns the exit code.
int RunProgram(const std::vector<std::string>& argv, const std::string& log) {
  // Everything the child needs is prepared before fork: a threaded parent's
  // child may only make async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool IsIpAddress(const std::string& name) {
  in6_addr v6;
  in_addr v4;
  return inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free loopback port");
  }
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

void MakeTestCertificates(const std::string& dir, const std::vector<std::string>& names) {
  const std::string log = dir + "/openssl.log";
  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < names.size(); ++i)
    san += (i ? "," : "") + std::string(IsIpAddress(names[i]) ? "IP:" : "DNS:") + names[i];
  WriteAll(dir + "/server.ext", san +
                                    "\nbasicConstraints=critical,CA:FALSE\n"
                                    "keyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=serverAuth\n");
  const std::string cn = "/CN=" + (names.empty() ? std::string("localhost") : names[0]);
  std::vector<std::vector<std::string>> steps = {
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       dir + "/ca.key",
       "-out",
       dir + "/ca.pem",
       "-days",
       "2",
       "-subj",
       "/CN=relaycomms throwaway test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/server.key", "-out", dir + "/server.csr", "-subj", cn},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile", dir + "/server.ext"},
  };
  for (const auto& step : steps)
    if (RunProgram(step, log) != 0) throw std::runtime_error("openssl failed: " + ReadAll(log));
}

NginxServer::NginxServer(NginxOptions options) : options_(std::move(options)) {
  if (options_.root.empty()) throw std::runtime_error("NginxServer needs a document root");
  char pattern[] = "/tmp/rc-nginx-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  try {
    for (const char* sub : {"logs", "temp", "conf"}) fs::create_directories(dir_ + "/" + sub);
    MakeTestCertificates(dir_ + "/conf", options_.certNames);
    caFile_ = dir_ + "/conf/ca.pem";
    std::string why;
    // Another process may take a port between choosing and binding it.
    for (int attempt = 0; attempt < 5; ++attempt)
      if (StartOnce(why)) return;
    throw std::runtime_error("nginx did not start: " + why);
  } catch (...) {
    Stop();
    throw;
  }
}

NginxServer::~NginxServer() { Stop(); }

bool NginxServer::StartOnce(std::string& why) {
  httpPort_ = FreeLoopbackPort();
  do httpsPort_ = FreeLoopbackPort();
  while (httpsPort_ == httpPort_);
  const std::string temp = dir_ + "/temp";
  std::string server = "    root " + fs::absolute(options_.root).string() +
                       ";\n"
                       "    access_log " +
                       dir_ +
                       "/logs/access.log rc;\n"
                       "    location / { }\n" +
                       options_.serverConfig + "\n";
  std::string conf;
  if (options_.echoModule && fs::exists("/usr/lib/nginx/modules/ngx_http_echo_module.so"))
    conf += "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n";
  conf +=
      "daemon off;\n"
      "master_process off;\n"
      "worker_processes 1;\n"
      "pid " +
      dir_ +
      "/nginx.pid;\n"
      "lock_file " +
      dir_ +
      "/nginx.lock;\n"
      "error_log " +
      dir_ +
      "/logs/error.log warn;\n"
      "events { worker_connections 256; }\n"
      "http {\n"
      "  default_type application/octet-stream;\n"
      "  sendfile on;\n"
      "  client_body_temp_path " +
      temp +
      "/body;\n"
      "  proxy_temp_path " +
      temp +
      "/proxy;\n"
      "  fastcgi_temp_path " +
      temp +
      "/fastcgi;\n"
      "  uwsgi_temp_path " +
      temp +
      "/uwsgi;\n"
      "  scgi_temp_path " +
      temp +
      "/scgi;\n"
      "  client_body_buffer_size 64k;\n"
      "  log_format rc '$request_method $request_uri $status range=[$http_range] sent=$body_bytes_sent';\n"
      "  server {\n"
      "    listen 127.0.0.1:" +
      std::to_string(httpPort_) + ";\n" + server +
      "  }\n"
      "  server {\n"
      "    listen 127.0.0.1:" +
      std::to_string(httpsPort_) +
      " ssl;\n"
      "    ssl_certificate " +
      dir_ +
      "/conf/server.pem;\n"
      "    ssl_certificate_key " +
      dir_ + "/conf/server.key;\n" + server +
      "  }\n"
      "}\n";
  WriteAll(dir_ + "/conf/nginx.conf", conf);

  const std::string out = dir_ + "/logs/stderr.log";
  const std::string confPath = dir_ + "/conf/nginx.conf";
  const std::string errorLog = dir_ + "/logs/error.log";
  pid_t pid = fork();
  if (pid < 0) {
    why = "fork failed";
    return false;
  }
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", confPath.c_str(), "-e", errorLog.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = ReadAll(dir_ + "/logs/error.log") + ReadAll(dir_ + "/logs/stderr.log");
      return false;
    }
    if (Accepts(httpPort_) && Accepts(httpsPort_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why = "nginx did not open its ports in 10 s";
  Kill();
  return false;
}

void NginxServer::Stop() {
  Kill();
  if (!dir_.empty() && !std::getenv("RC_KEEP_NGINX_DIR")) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    dir_.clear();
  }
}

void NginxServer::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_)
        gone = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
}

std::string NginxServer::HttpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

std::string NginxServer::HttpsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
}

std::string NginxServer::AccessLog() const {
  const std::string path = dir_ + "/logs/access.log";
  std::string last = ReadAll(path);
  int stable = 0;
  for (int i = 0; i < 60 && stable < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string now = ReadAll(path);
    stable = now == last ? stable + 1 : 0;
    last = std::move(now);
  }
  return last;
}

}  // namespace rc_test
