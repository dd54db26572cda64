/*
 * Supports the process tests by spawning the agent executable and talking to it. The constructor
 * starts the agent with posix_spawnp, with standard error and standard output piped to two reader
 * threads that append under one mutex. waitFor and waitExit poll that captured text and the reaped
 * status. The status is set once, by waitExit, and kill and waitFor both consult it. roundTrip and
 * roundTripAll speak raw HTTP over loopback, and FifoPrinter records what the agent writes into a
 * named pipe. TempDir, UsbDir and DescriptorLimit undo their changes in their destructors.
 */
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

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent_process.h"

extern char** environ;

namespace {

// Lower-cases ASCII letters. Each char goes through unsigned char first, so bytes of 0x80 and
// above never reach tolower as negative values. It serves case-insensitive header names and the
// Connection value.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Binding with sin_port left at zero lets the kernel pick an ephemeral loopback port, which
// getsockname reads back. The socket is then closed, so the port is only known to be unused at
// that moment.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qpa-test-XXXXXX").string();
  // mkdtemp rewrites the six X characters in place, which is why it gets the writable buffer of
  // pattern.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

// The pipes are created close-on-exec so the read ends and the parent's copies do not pass into
// the child. The dup2 file actions give the child its own descriptors 1 and 2 without that flag.
// Standard input comes from /dev/null, so the agent never reads the test's terminal.
AgentProcess::AgentProcess(std::vector<std::string> args, const Launch& launch) {
  int errPipe[2], outPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The argument vector is the wrapper words, then the agent path, then args. With wrapper
  // {"w","-x"} and args {"-port","5"}, the child runs "w -x <agent> -port 5".
  std::vector<std::string> words = launch.wrapper;
  words.push_back(QPA_AGENT_PATH);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  // An inherited entry is dropped when launch.env sets the same name, and launch.env is appended
  // after. So {"HOME=/x"} replaces the inherited HOME rather than adding a second one.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& set : launch.env) replaced = replaced || set.substr(0, set.find('=')) == name;
    if (!replaced) envText.push_back(entry);
  }
  envText.insert(envText.end(), launch.env.begin(), launch.env.end());
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawnp searches PATH for argv[0], so a wrapper given without a directory is still found.
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("spawn failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write ends. While it holds a writer, the readers never see
  // end-of-file, and the joins in waitExit and the destructor would wait forever.
  close(errPipe[1]);
  close(outPipe[1]);
  stderr_ = errPipe[0];
  stdout_ = outPipe[0];
  // Each reader loops until read returns 0 or fails, appending each chunk under mu_. Its
  // end-of-file comes only once every holder of the pipe's write end, including any child of the
  // agent, has exited.
  auto drain = [this](int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
    }
  };
  // One thread per stream means a full standard output pipe cannot block the agent while standard
  // error is being drained, and the reverse.
  reader_ = std::thread(drain, stderr_, std::ref(output_));
  stdoutReader_ = std::thread(drain, stdout_, std::ref(stdoutText_));
}

std::string AgentProcess::stdoutText() {
  std::lock_guard lock(mu_);
  return stdoutText_;
}

// The process is killed and reaped first, so the readers reach end-of-file and can be joined. The
// descriptors are closed only after the joins, so no reader is left reading a closed descriptor.
AgentProcess::~AgentProcess() {
  kill();
  waitExit(5s);
  if (reader_.joinable()) reader_.join();
  if (stdoutReader_.joinable()) stdoutReader_.join();
  close(stderr_);
  close(stdout_);
}

// Polls the captured standard error every 20 ms. It gives up early only when status_ is set, and
// only waitExit sets status_, so an exit that nothing has reaped yet is seen only when the
// time-out runs out.
bool AgentProcess::waitFor(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if (output_.find(text) != std::string::npos) return true;
    }
    if (status_) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string AgentProcess::output() {
  std::lock_guard lock(mu_);
  return output_;
}

// Polls waitpid with WNOHANG every 10 ms. A normal exit gives its exit code, and death by a signal
// gives 128 plus the signal number, so SIGKILL (9) yields 137. Once the status is known, later
// calls return it without calling waitpid on the reaped pid again.
std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  // The readers are joined as soon as the process has ended, so output() and stdoutText() taken
  // afterwards hold everything written before the exit.
  if (status_ && reader_.joinable()) reader_.join();
  if (status_ && stdoutReader_.joinable()) stdoutReader_.join();
  return status_;
}

void AgentProcess::kill() {
  // Sends nothing once the status is known, so a reaped pid is never signalled.
  if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

RunResult runAgent(std::vector<std::string> args, std::chrono::milliseconds timeout,
                   const Launch& launch) {
  AgentProcess agent(std::move(args), launch);
  auto status = agent.waitExit(timeout);
  // The status is -1 when the agent has not ended within the time-out. The agent is then killed by
  // its destructor as this returns.
  return {status.value_or(-1), agent.output(), agent.stdoutText()};
}

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused or failed connect closes the socket and yields -1, which roundTrip turns into a
  // reply with status 0.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Packs each 3 input bytes into a 24-bit value and emits four 6-bit alphabet indices. A remainder
// of one or two bytes is padded with "==" or "=". For "hi", the loop is skipped, v becomes
// 0x686900, and the indices 26, 6 and 36 give "aGk=".
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The cast through unsigned char keeps bytes of 0x80 and above from sign-extending into the
  // upper bits of v.
  auto at = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned v = at(i) << 16;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// The first getline skips the status line. Each later line loses a trailing CR, is split at its
// first colon, and is compared case-insensitively. The first matching field wins. Only leading
// spaces are stripped from the value, and lines without a colon are ignored.
std::string RawReply::header(std::string_view name) const {
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (lower(line.substr(0, colon)) == lower(name)) {
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return {};
}

// The head ends at the first blank line, and its Content-Length then fixes where the body stops.
// Without that field the reader waits for a close or the deadline. A receive of zero or an error
// marks closedByServer.
RawReply roundTrip(int port, std::string_view req, std::chrono::milliseconds timeout) {
  RawReply reply;
  int fd = connectLoopback(port);
  if (fd < 0) return reply;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Send in a thread of its own so a server that answers early is still read.
  std::string data(req);
  // The lambda copies the request into data, so the thread does not depend on the caller's
  // string_view outliving it.
  std::thread sender([fd, data] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  std::string in;
  size_t headEnd = std::string::npos;
  long long contentLength = -1;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      reply.closedByServer = true;
      break;
    }
    in.append(buf, static_cast<size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        reply.head = in.substr(0, headEnd);
        std::string cl = reply.header("Content-Length");
        // A missing Content-Length stays -1, so the completion test below never fires and reading
        // continues until the server closes or the time runs out.
        contentLength = cl.empty() ? -1 : std::stoll(cl);
        // A 204 has no body whatever its headers say.
        if (reply.head.compare(9, 3, "204") == 0) contentLength = 0;
      }
    }
    // The reply is complete at head length + 4 + Content-Length bytes. For a head ending at offset
    // 100 with Content-Length 20, that is 124 bytes.
    if (headEnd != std::string::npos && contentLength >= 0 &&
        in.size() >= headEnd + 4 + static_cast<size_t>(contentLength)) {
      // Whole reply here; when it announces a close, see that the server does close.
      pollfd q{fd, POLLIN, 0};
      // A peek that returns 0 within one second means the server did close after announcing it.
      // The data is only peeked, so nothing is consumed.
      if (lower(reply.header("Connection")) == "close" && poll(&q, 1, 1000) > 0 &&
          recv(fd, buf, sizeof buf, MSG_PEEK) == 0) {
        reply.closedByServer = true;
      }
      break;
    }
  }
  // Shutting the socket down makes a send that is blocked against a server that stopped reading
  // return, so the join cannot hang.
  shutdown(fd, SHUT_RDWR);
  sender.join();
  close(fd);
  if (headEnd != std::string::npos) {
    reply.body = in.substr(headEnd + 4);
    // The three digits at offset 9 of "HTTP/1.1 200 OK" are the status code. It stays 0 when no
    // complete head arrived.
    if (reply.head.size() > 12) reply.status = std::stoi(reply.head.substr(9, 3));
  }
  return reply;
}

// Sends the request in a single send call, and anything short of the full length reads nothing. It
// then collects every byte, head included, until the server closes, an error occurs or the
// time-out passes.
std::string roundTripAll(int port, std::string_view req, std::chrono::milliseconds timeout) {
  int fd = connectLoopback(port);
  std::string in;
  if (fd >= 0 &&
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) close(fd);
  return in;
}

std::string request(int port, std::string_view method, std::string_view target,
                    std::string_view headers, std::string_view body) {
  std::string r = std::string(method) + " " + std::string(target) +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                  std::string(headers);
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

std::string printBody(std::string_view printer, std::string_view bytes) {
  // The printer name is spliced into the JSON without escaping, while the bytes travel as base64.
  return R"({"printer":")" + std::string(printer) + R"(","dataBase64":")" + base64(bytes) + R"("})";
}

FifoPrinter::FifoPrinter(std::string path, Power power) : path_(std::move(path)) {
  // mkfifo fails if anything already exists at the path, so each printer needs a free name.
  if (mkfifo(path_.c_str(), 0666) != 0) throw std::runtime_error("mkfifo " + path_ + " failed");
  if (power == Power::on) switchOn();
}

void FifoPrinter::switchOn() {
  // Opened for reading and writing, so the printer never sees end-of-file between jobs.
  fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open " + path_ + " failed");
  reader_ = std::thread([this] {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll lets the loop see stop_ regularly, so the destructor's join returns within
      // about that long.
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu_);
        bytes_.append(buf, static_cast<size_t>(n));
      }
    }
  });
}

FifoPrinter::~FifoPrinter() {
  // The order matters: the thread is stopped and joined before its descriptor is closed, and the
  // FIFO is unlinked last so a later test can mkfifo the same path.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

std::string FifoPrinter::bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

// Checks every 10 ms, with one final check after the deadline.
bool FifoPrinter::waitBytes(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (bytes().size() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return bytes().size() >= n;
}

// Returns once two samples taken 400 ms apart are equal. It keeps waiting for as long as bytes
// keep arriving.
std::string FifoPrinter::settledBytes() {
  std::string seen = bytes();
  for (;;) {
    std::this_thread::sleep_for(400ms);
    std::string now = bytes();
    if (now == seen) return now;
    seen = now;
  }
}

// The agent gets -port and -logdir first and the extra arguments after them. ASSERT_TRUE returns
// only from start, so callers continue after a failure. The failure message carries the agent's
// standard error.
void AgentFixture::start(std::vector<std::string> extra, const Launch& launch) {
  std::vector<std::string> args = {"-port", std::to_string(port), "-logdir", logdir.path()};
  args.insert(args.end(), extra.begin(), extra.end());
  agent = std::make_unique<AgentProcess>(args, launch);
  ASSERT_TRUE(agent->waitListening()) << agent->output();
}

// Only the hard limit is compared with needed. With a hard limit of 4096 and needed = 10000
// nothing is changed and raised() stays false. Otherwise both the soft and hard limits are set to
// the hard limit.
DescriptorLimit::DescriptorLimit(rlim_t needed) {
  if (getrlimit(RLIMIT_NOFILE, &old_) != 0) {
    ADD_FAILURE() << "getrlimit: " << std::strerror(errno);
    return;
  }
  if (old_.rlim_max < needed) return;
  rlimit raised{old_.rlim_max, old_.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
    return;
  }
  raised_ = true;
}

DescriptorLimit::~DescriptorLimit() {
  // Restores the old limit only after a successful raise, so a skipped or failed raise leaves
  // nothing to undo.
  if (raised_) setrlimit(RLIMIT_NOFILE, &old_);
}

// The throwing overload is used, so a /dev/usb that cannot be created ends the test with an
// exception.
UsbDir::UsbDir() { std::filesystem::create_directories("/dev/usb"); }

UsbDir::~UsbDir() {
  std::error_code ec;
  // Removes the directory with everything in it, including FIFOs or directories a test left under
  // /dev/usb.
  std::filesystem::remove_all("/dev/usb", ec);
}

// Binary mode keeps the bytes unchanged. nullopt is returned only when the file cannot be opened.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
