// The hardware rig's helper inside the guest, linked statically because the busybox guest has no C
// library of its own. It speaks HTTP to the agent the way the web application does, builds print
// bodies of an exact size, checks what came out of the printer side, and drops privileges.
//
//   rig_tool http PORT METHOD PATH [BODYFILE]   one request; prints "STATUS BODY"
//   rig_tool print PORT PRINTER JOBFILE [SIZE]  POST /print of the job, body padded to SIZE bytes
//   rig_tool keyed-print PORT PRINTER JOBFILE KEY
//                                               POST /print of the job with Idempotency-Key KEY
//   rig_tool job PORT KEY                       POST /job: what became of the job of KEY
//   rig_tool largest-job CAP PRINTER            the biggest job whose /print body fits in CAP bytes
//   rig_tool check-stream STREAM JOBFILE...     STREAM must be the jobs, each whole and once
//   rig_tool as UID GID[,GID...] PROGRAM ARG... run PROGRAM with those ids and no other groups
//   rig_tool mark DEVICE BYTE                    write one byte once, after the device is free
//   rig_tool gadget DEVICE STATUS               the printer side: hold STATUS without reading
//                                               until SIGUSR1, then report ready and copy what
//                                               arrives to standard output until SIGTERM
//
// Requests carry the agent's own origin and the X-Quelvaro-Print header, so every route's guards
// let them through. The exit status is 0 when a reply came back, whatever its status code.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/usb/g_printer.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kUsage = 64;
constexpr int kFailed = 2;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "rig_tool: " << message << "\n";
  std::exit(kFailed);
}

std::string sysText(const std::string& op) { return op + ": " + std::strerror(errno); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(sysText("open " + path));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int parsePort(const std::string& text) {
  char* end = nullptr;
  long port = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) die("bad port " + text);
  return static_cast<int>(port);
}

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = uint8_t(data[i]) << 16 | uint8_t(data[i + 1]) << 8 | uint8_t(data[i + 2]);
    out += {kAlphabet[n >> 18], kAlphabet[n >> 12 & 63], kAlphabet[n >> 6 & 63], kAlphabet[n & 63]};
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t n = uint8_t(data[i]) << 16 | (rest == 2 ? uint8_t(data[i + 1]) << 8 : 0);
    out += {kAlphabet[n >> 18], kAlphabet[n >> 12 & 63], rest == 2 ? kAlphabet[n >> 6 & 63] : '=',
            '='};
  }
  return out;
}

// The /print body around the base64 text; the blanks that pad it to a chosen size go between the
// last value and the closing brace, where JSON allows white space.
std::string printBodyHead(const std::string& printer) {
  return "{\"printer\":\"" + printer + "\",\"dataBase64\":\"";
}
constexpr std::string_view kPrintBodyTail = "\"}";

size_t largestJob(size_t cap, const std::string& printer) {
  size_t overhead = printBodyHead(printer).size() + kPrintBodyTail.size();
  if (cap < overhead) return 0;
  return (cap - overhead) / 4 * 3;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(sysText("send"));
    data.remove_prefix(size_t(n));
  }
}

// Reads the whole reply; the request asked for Connection: close, so the agent ends it.
std::string receiveAll(int fd) {
  std::string reply;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(sysText("recv"));
    if (n == 0) return reply;
    reply.append(buffer, size_t(n));
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) die("chunked reply cut short");
    size_t size = std::strtoul(std::string(body.substr(0, eol)).c_str(), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (size == 0) return out;
    if (body.size() < size + 2) die("chunked reply cut short");
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

struct Reply {
  int status = 0;
  std::string body;
};

Reply parseReply(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) {
    die("no HTTP reply (" + std::to_string(raw.size()) + " bytes came back)");
  }
  Reply reply;
  reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  std::string head = lower(raw.substr(0, end));
  reply.body = raw.substr(end + 4);
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    reply.body = dechunk(reply.body);
  }
  return reply;
}

// One request; `headers` are header lines of its own ("Name: value\r\n" each).
Reply request(int port, const std::string& method, const std::string& path,
              const std::optional<std::string>& body, const std::string& headers = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(sysText("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die(sysText("connect 127.0.0.1:" + std::to_string(port)));
  }
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  std::ostringstream head;
  head << method << " " << path << " HTTP/1.1\r\n"
       << "Host: 127.0.0.1:" << port << "\r\n"
       << "Origin: " << origin << "\r\n"
       << "X-Quelvaro-Print: 1\r\n"
       << "Connection: close\r\n"
       << headers;
  if (body) head << "Content-Type: application/json\r\nContent-Length: " << body->size() << "\r\n";
  head << "\r\n";
  sendAll(fd, head.str());
  if (body) sendAll(fd, *body);
  Reply reply = parseReply(receiveAll(fd));
  ::close(fd);
  return reply;
}

int printReply(const Reply& reply) {
  std::string body = reply.body;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  std::cout << reply.status << " " << body << "\n";
  return 0;
}

int commandHttp(const std::vector<std::string>& args) {
  if (args.size() < 3 || args.size() > 4) return kUsage;
  std::optional<std::string> body;
  if (args.size() == 4) body = readFile(args[3]);
  return printReply(request(parsePort(args[0]), args[1], args[2], body));
}

int commandPrint(const std::vector<std::string>& args) {
  if (args.size() < 3 || args.size() > 4) return kUsage;
  std::string body = printBodyHead(args[1]) + base64(readFile(args[2]));
  body += '"';
  if (args.size() == 4) {
    size_t size = std::strtoul(args[3].c_str(), nullptr, 10);
    if (size < body.size() + 1) die("the job does not fit in a body of " + args[3] + " bytes");
    body.append(size - body.size() - 1, ' ');
  }
  body += '}';
  return printReply(request(parsePort(args[0]), "POST", "/print", body));
}

int commandKeyedPrint(const std::vector<std::string>& args) {
  if (args.size() != 4) return kUsage;
  std::string body = printBodyHead(args[1]) + base64(readFile(args[2]));
  body += kPrintBodyTail;
  return printReply(
      request(parsePort(args[0]), "POST", "/print", body, "Idempotency-Key: " + args[3] + "\r\n"));
}

int commandJob(const std::vector<std::string>& args) {
  if (args.size() != 2) return kUsage;
  return printReply(request(parsePort(args[0]), "POST", "/job", std::nullopt,
                            "Idempotency-Key: " + args[1] + "\r\n"));
}

int commandLargestJob(const std::vector<std::string>& args) {
  if (args.size() != 2) return kUsage;
  std::cout << largestJob(std::strtoul(args[0].c_str(), nullptr, 10), args[1]) << "\n";
  return 0;
}

// Walks the stream from its start: at each point exactly one job not yet seen must follow whole.
// Jobs of random bytes never share a prefix of any length that matters, so the first match is it.
int commandCheckStream(const std::vector<std::string>& args) {
  if (args.size() < 2) return kUsage;
  std::string stream = readFile(args[0]);
  std::vector<std::string> jobs;
  for (size_t i = 1; i < args.size(); ++i) jobs.push_back(readFile(args[i]));
  std::vector<bool> seen(jobs.size());
  std::string order;
  size_t at = 0;
  while (at < stream.size()) {
    size_t found = jobs.size();
    for (size_t j = 0; j < jobs.size() && found == jobs.size(); ++j) {
      if (!seen[j] && stream.compare(at, jobs[j].size(), jobs[j]) == 0) found = j;
    }
    if (found == jobs.size()) {
      std::cout << "at byte " << at << " of " << stream.size()
                << " no job that has not yet arrived starts whole (arrived in order:" << order
                << ")\n";
      return 1;
    }
    seen[found] = true;
    order += ' ';
    order += std::to_string(found + 1);
    at += jobs[found].size();
  }
  for (size_t j = 0; j < jobs.size(); ++j) {
    if (!seen[j]) {
      std::cout << "job " << j + 1 << " (" << args[j + 1]
                << ") never arrived (arrived in order:" << order << ")\n";
      return 1;
    }
  }
  std::cout << jobs.size() << " jobs arrived whole, each once, in order:" << order << "\n";
  return 0;
}

int commandAs(const std::vector<std::string>& args) {
  if (args.size() < 3) return kUsage;
  uid_t uid = uid_t(std::strtoul(args[0].c_str(), nullptr, 10));
  std::vector<gid_t> groups;
  std::istringstream list(args[1]);
  for (std::string gid; std::getline(list, gid, ',');) {
    groups.push_back(gid_t(std::strtoul(gid.c_str(), nullptr, 10)));
  }
  if (groups.empty()) return kUsage;
  if (::setgroups(groups.size() - 1, groups.data() + 1) != 0) die(sysText("setgroups"));
  if (::setgid(groups[0]) != 0) die(sysText("setgid"));
  if (::setuid(uid) != 0) die(sysText("setuid"));
  std::vector<char*> argv;
  for (size_t i = 2; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  die(sysText("exec " + args[2]));
}

// The marker after a job. The open waits while the agent still holds the device; the byte is
// written once and never again, since the virtual controller can report an error for a packet
// it did deliver, and a second try would put the byte there twice. The reader sees what came.
int commandMark(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[1].size() != 1) return kUsage;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = ::open(args[0].c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno != EBUSY || attempt == 100) die(sysText("open " + args[0]));
    ::usleep(100'000);
  }
  if (::write(fd, args[1].data(), 1) != 1) std::cerr << sysText("rig_tool: marker write") << "\n";
  ::close(fd);
  return 0;
}

// The printer side with a status of the test's choosing. Opening the gadget's device reports the
// printer selected, closing it reports it off-line, and nothing is taken from the host until the
// device is read: so while STATUS is held the printer takes no data. The status byte is passed
// to the gadget by value.
int commandGadget(const std::vector<std::string>& args) {
  if (args.size() != 2) return kUsage;
  const unsigned long status = std::strtoul(args[1].c_str(), nullptr, 0);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  // Blocked before anything else, so a signal sent early waits rather than ending the process.
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) die(sysText("sigprocmask"));
  int fd = ::open(args[0].c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) die(sysText("open " + args[0]));
  if (::ioctl(fd, GADGET_SET_PRINTER_STATUS, status) < 0) die(sysText("set printer status"));
  std::cerr << "rig_tool: " << args[0] << " holds status " << args[1] << "\n";
  int received = 0;
  if (::sigwait(&signals, &received) != 0) die("sigwait failed");
  // Selected, no error, paper in: ready, and reading from now on.
  if (::ioctl(fd, GADGET_SET_PRINTER_STATUS, 0x18UL) < 0) die(sysText("set printer status"));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) die(sysText("read " + args[0]));
    for (ssize_t at = 0; at < n;) {
      ssize_t w = ::write(STDOUT_FILENO, buffer + at, static_cast<size_t>(n - at));
      if (w <= 0) die(sysText("write standard output"));
      at += w;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command = args.empty() ? "" : args.front();
  if (!args.empty()) args.erase(args.begin());
  int status = kUsage;
  if (command == "http") status = commandHttp(args);
  if (command == "print") status = commandPrint(args);
  if (command == "keyed-print") status = commandKeyedPrint(args);
  if (command == "job") status = commandJob(args);
  if (command == "largest-job") status = commandLargestJob(args);
  if (command == "check-stream") status = commandCheckStream(args);
  if (command == "as") status = commandAs(args);
  if (command == "mark") status = commandMark(args);
  if (command == "gadget") status = commandGadget(args);
  if (status == kUsage) {
    std::cerr
        << "usage: rig_tool http|print|keyed-print|job|largest-job|check-stream|as|mark|gadget ... "
           "(see rig_tool.cc)\n";
  }
  return status;
}
