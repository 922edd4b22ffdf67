#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <curl/curl.h>
#include <gtest/gtest.h>

// Passed on to the child unchanged; switches come from the launcher script instead, so tests never
// alter their own environment.
extern char** environ;

namespace standin::testing {

namespace {

// The test process writes to pipes and sockets whose readers may be gone.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // This initialiser runs before main, so curl is set up before any test starts a thread.
  curl_global_init(CURL_GLOBAL_ALL);
  return true;
}();

// Within single quotes the shell expands nothing. A quote in the text closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::uint16_t portAfterLastColon(const std::optional<std::string>& line) {
  if (!line) return 0;
  auto colon = line->rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::atoi(line->c_str() + colon + 1));
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "standin-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer.
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form reports a failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

std::string launcher(const TempDir& dir, const Env& env) {
  if (env.empty()) return corvane::testing::kStandinCorePath;
  // Gives each script its own name, so a second launch in the same directory does not overwrite
  // one that is in use.
  static std::atomic<int> counter{0};
  std::string path = dir.file("standin-" + std::to_string(counter++) + ".sh");
  std::ofstream script(path);
  script << "#!/bin/sh\n";
  for (const auto& [name, value] : env) script << "export " << name << "=" << shellQuote(value) << "\n";
  script << "exec " << shellQuote(corvane::testing::kStandinCorePath) << " \"$@\"\n";
  // The script must be flushed and closed before it runs; Linux refuses to execute a file that is
  // open for writing.
  script.close();
  chmod(path.c_str(), 0755);
  return path;
}

StandinProcess::StandinProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::string& input) {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child, while the copies made by dup2
  // stay open there. A child holding the write end of its own input would never see that input
  // end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Both output streams share one pipe, so their lines arrive in the order they were written.
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> argvStrings = {program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argvStrings, so that vector must not change from here until the spawn
  // is done.
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. If it kept the write end of the output, the reader would
  // wait for ever after the child exits.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(in[1], input.data() + written, input.size() - written);
    // A child that quits early makes the write fail, as SIGPIPE is ignored. That is no error here:
    // the test still wants its output and exit code.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // The end of input tells the child that the configuration is complete.
  close(in[1]);
  out_ = out[0];
  reader_ = std::jthread([this] {
    char buffer[65536];
    for (;;) {
      ssize_t n = read(out_, buffer, sizeof buffer);
      // Locked only after the read, so a silent child does not block the methods that look at the
      // lines.
      std::lock_guard lock(mu_);
      if (n <= 0) {
        // Text after the last line feed still counts as a line once the stream has ended.
        if (!partial_.empty()) lines_.push_back(std::move(partial_));
        eof_ = true;
        changed_.notify_all();
        return;
      }
      partial_.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      // A read can stop in the middle of a line: "ab\ncd" and then "e\n" give "ab" and "cde", with
      // "cd" kept in partial_ in between.
      for (auto at = partial_.find('\n'); at != std::string::npos; at = partial_.find('\n', start)) {
        lines_.push_back(partial_.substr(start, at - start));
        start = at + 1;
      }
      partial_.erase(0, start);
      changed_.notify_all();
    }
  });
}

StandinProcess::~StandinProcess() {
  // A known exit status means the child has been reaped and its pid may belong to another process,
  // so it must not be signalled.
  if (!exit_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // The child's end closes the pipe, which lets the reader finish. Only after the join may out_ be
  // closed and lines_ be read without the lock.
  reader_.join();
  close(out_);
  // A failed test shows what the stand-in said (long lines cut short).
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "--- output of stand-in %d\n", pid_);
    for (const auto& line : lines_) std::fprintf(stderr, "%s\n", line.substr(0, 400).c_str());
  }
}

// Searches from the first line each time, so text printed before the call counts and a repeated
// call finds the same line again.
std::optional<std::string> StandinProcess::waitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) {
        found = line;
        return true;
      }
    }
    // Nothing more can come after the end of the stream, so the wait stops early with no result.
    return eof_;
  });
  return found;
}

bool StandinProcess::waitEof(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return eof_; });
}

std::optional<int> StandinProcess::waitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (exit_) return exit_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_;
    }
    // Checked after waitpid, so a timeout of 0 ms still looks once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void StandinProcess::signal(int number) { kill(pid_, number); }

std::vector<std::string> StandinProcess::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::uint16_t StandinProcess::apiPort() { return portAfterLastColon(waitForLine("restful api listening at ")); }

std::uint16_t StandinProcess::inboundPort(const std::string& tag) {
  // The brackets make the tag match whole: "[in]" is not found in "[mixed-in]".
  return portAfterLastColon(waitForLine("[" + tag + "]: tcp server started at "));
}

std::unique_ptr<StandinProcess> startCore(const TempDir& dir, const json& config, const Env& env, bool waitStarted) {
  auto core = std::make_unique<StandinProcess>(
      launcher(dir, env), std::vector<std::string>{"run", "-c", "stdin", "-D", dir.file("work"), "--disable-color"},
      config.dump());
  // The result is dropped on purpose of use: a core that never reports its start is still
  // returned, and the caller finds out from its lines or ports.
  if (waitStarted) core->waitForLine("sing-box started");
  return core;
}

RunResult runOnce(const TempDir& dir, const std::vector<std::string>& args, const Env& env, const std::string& input) {
  StandinProcess process(launcher(dir, env), args, input);
  RunResult result;
  // A run still going after ten seconds gives -1 and is killed when process goes out of scope.
  result.code = process.waitExit(10s).value_or(-1);
  // The exit can be noticed before the reader has emptied the pipe; copying the lines without this
  // wait could lose the last ones.
  process.waitEof();
  result.lines = process.lines();
  return result;
}

// Both ports are 0, so the system picks free ones and cores running side by side do not clash.
// apiPort and inboundPort read the choice back from the log.
json baseConfig(const json& outbounds, const std::string& secret) {
  return json{{"log", {{"level", "debug"}}},
              {"inbounds",
               json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}})},
              {"outbounds", outbounds},
              {"route", json::object()},
              {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:0"}, {"secret", secret}}}}}};
}

json HttpReply::doc() const {
  try {
    return json::parse(body);
  } catch (const json::exception&) {
    // A body that is not JSON becomes null, so a test fails on its expectation instead of on an
    // exception.
    return nullptr;
  }
}

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // curl takes any other count as a failed write and ends the transfer.
  return size * count;
}

}  // namespace

HttpReply http(const HttpCall& call) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!call.secret.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + call.secret).c_str());
  if (!call.body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // The custom request only changes the method word. Without this option curl would wait for the
  // body that a HEAD answer announces but never sends.
  if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // curl keeps the pointer and makes no copy, so call.body has to live until the transfer is over.
  if (!call.body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROXY, call.proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, call.tunnel ? 1L : 0L);
  // Keeps curl from using signals for its time-outs, which would not go well with the threads
  // here.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(rc);
    long connectCode = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    // A proxy that refuses the tunnel makes the transfer fail, and its code, say 403, becomes the
    // status. A 200 means the tunnel was opened and the failure came later, so it is not reported
    // as an answer.
    if (connectCode != 0 && connectCode != 200) reply.status = connectCode;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

HttpReply api(StandinProcess& core, const std::string& method, const std::string& path, const std::string& secret,
              const std::string& body) {
  HttpCall call;
  call.method = method;
  // apiPort waits for the log line, so this can be called right after startCore.
  call.url = "http://127.0.0.1:" + std::to_string(core.apiPort()) + path;
  call.secret = secret;
  call.body = body;
  return http(call);
}

namespace {

struct TrafficSink {
  std::string text;
  int wanted = 0;
};

std::size_t collectTraffic(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<TrafficSink*>(out);
  sink->text.append(data, size * count);
  // Returning fewer bytes than were given makes curl stop, which ends a stream that would
  // otherwise run until the time-out.
  if (std::count(sink->text.begin(), sink->text.end(), '\n') >= sink->wanted) return 0;  // enough: stop
  return size * count;
}

}  // namespace

std::vector<json> trafficLines(StandinProcess& core, int count, const std::string& secret) {
  TrafficSink sink;
  sink.wanted = count;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(core.apiPort()) + "/traffic";
  std::string auth = "Authorization: Bearer " + secret;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // One second for each line and three to spare: two lines get 5000 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(count * 1000 + 3000));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectTraffic);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // The result is not looked at, because stopping from the callback is itself reported as an
  // error.
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  std::vector<json> out;
  std::size_t start = 0;
  // One chunk can hold several lines, so more than count may come back; an unfinished last line is
  // left out.
  for (auto at = sink.text.find('\n'); at != std::string::npos; at = sink.text.find('\n', start)) {
    out.push_back(json::parse(sink.text.substr(start, at - start), nullptr, false));
    start = at + 1;
  }
  return out;
}

std::string escapeSegment(const std::string& text) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shift below needs 0 to 255.
  // A slash, 0x2F, becomes %2F.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Socket Socket::connectTo(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return Socket();
  }
  return Socket(fd);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor that moved here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

bool Socket::sendAll(const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only a part, so the loop goes on from there; MSG_NOSIGNAL turns a closed peer
    // into an error return.
    ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// One read of what is there, waiting at most until `until`; nothing on time-out,
// an empty string at the end of the stream.
std::optional<std::string> readSome(int fd, std::chrono::steady_clock::time_point until, std::size_t max = 16384) {
  // Worked out anew for each read, so a caller's loop shares one deadline however many chunks
  // arrive.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
  char buffer[16384];
  ssize_t n = recv(fd, buffer, std::min(max, sizeof buffer), 0);
  // A connection error is treated like the end of the stream.
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::string Socket::receive(std::size_t count, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string out;
  while (out.size() < count) {
    // Asks for no more than is still missing, so bytes after count stay in the socket for the next
    // call.
    auto chunk = readSome(fd_, until, count - out.size());
    if (!chunk || chunk->empty()) break;
    out += *chunk;
  }
  return out;
}

std::string Socket::receiveUntil(const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string out;
  // Searches everything received so far, which finds text split over two reads. Bytes that follow
  // it in the same read are returned too.
  while (out.find(text) == std::string::npos) {
    auto chunk = readSome(fd_, until);
    if (!chunk || chunk->empty()) break;
    out += *chunk;
  }
  return out;
}

// Throws away data that still arrives; only the end of the stream within the time counts.
bool Socket::closedByPeer(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto chunk = readSome(fd_, until);
    if (!chunk) return false;
    if (chunk->empty()) return true;
  }
}

// The peer sees the end of the input, while its answer can still be received.
void Socket::shutdownSend() { shutdown(fd_, SHUT_WR); }

LoopbackServer::LoopbackServer(std::function<void(Socket&)> handler) : handler_(std::move(handler)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is 0, so the system chooses one and getsockname tells which.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("loopback server: listen failed");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::jthread([this] {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // Wakes every 50 ms to look at stopping_, which bounds how long the destructor waits for
      // this thread.
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      // Listed before its worker starts, so the worker always finds the number to remove.
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        Socket connection(fd);
        handler_(connection);
        std::lock_guard inner(mu_);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
        // Closed under the lock so the destructor never shuts down a reused number.
        connection = Socket();
      });
    }
  });
}

LoopbackServer::~LoopbackServer() {
  // The order matters: first no new connections, then the shutdown that wakes workers blocked on a
  // socket, then the join. The lock is released before the join because each worker needs it to
  // finish.
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  workers_.clear();  // joins
  close(listener_);
}

std::unique_ptr<LoopbackServer> echoServer() {
  return std::make_unique<LoopbackServer>([](Socket& s) {
    char buffer[16384];
    for (;;) {
      ssize_t n = recv(s.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      if (!s.sendAll(std::string(buffer, static_cast<std::size_t>(n)))) return;
    }
  });
}

std::unique_ptr<LoopbackServer> httpOrigin() {
  return std::make_unique<LoopbackServer>([](Socket& s) {
    std::string head = s.receiveUntil("\r\n\r\n");
    auto first = head.find(' ');
    auto second = head.find(' ', first + 1);
    // "GET /a HTTP/1.1" gives the path "/a" and so the body "hello /a".
    std::string path = first == std::string::npos ? "?" : head.substr(first + 1, second - first - 1);
    std::string body = "hello " + path;
    s.sendAll("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body);
  });
}

// The list and its mutex are held by reference, so both must outlive the server.
std::unique_ptr<LoopbackServer> shadowsocksNoneServer(std::vector<std::string>& targets, std::mutex& mu) {
  return std::make_unique<LoopbackServer>([&targets, &mu](Socket& s) {
    std::string type = s.receive(1);
    if (type != "\x01") return;  // the tests only send IPv4 targets
    std::string raw = s.receive(6);
    if (raw.size() != 6) return;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, raw.data(), text, sizeof text);
    // The port has its high byte first: 0x1F and 0x90 give 31 * 256 + 144 = 8080.
    std::uint16_t port =
        static_cast<std::uint16_t>((static_cast<unsigned char>(raw[4]) << 8) | static_cast<unsigned char>(raw[5]));
    {
      std::lock_guard lock(mu);
      targets.push_back(std::string(text) + ":" + std::to_string(port));
    }
    // Only the port is used; the connection goes to the loopback address whatever address was
    // recorded.
    Socket target = Socket::connectTo(port);
    if (!target.valid()) return;
    pollfd fds[2] = {{s.fd(), POLLIN, 0}, {target.fd(), POLLIN, 0}};
    char buffer[16384];
    for (;;) {
      // Five seconds without traffic on either side end the relay.
      if (poll(fds, 2, 5000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
        // The end of one side ends both directions.
        if (n <= 0) return;
        Socket& other = i == 0 ? target : s;
        if (!other.sendAll(std::string(buffer, static_cast<std::size_t>(n)))) return;
      }
    }
  });
}

std::uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace standin::testing
