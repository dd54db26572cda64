/*
 * Checks three things about systemdUnit: its exact text, that each flag value written with
 * execArgument comes back from the ExecStart line as one unchanged word, and that systemd-analyze
 * accepts the unit. The byte-for-byte test compares whole units against expectedUnit. The quoting
 * test takes the ExecStart line out with execStartLine, rebuilds the expected unit around it, then
 * parses the line with readExecStart. The last test builds a private root under /tmp with a few
 * targets and a stub binary, then runs systemd-analyze verify once per device value.
 */
#include "service/systemd_unit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/options.h"
#include "file_text.h"
#include "service/spawn_linux.h"

using namespace qpa;
using namespace qpa::base;
using namespace qpa::service;

namespace {

namespace fs = std::filesystem;

// Command line for port 9110 with the default origins and no device; a device adds " -device
// <path>" after -logdir, as the second byte-for-byte case shows.
std::string defaultExecStart() {
  return fmt::format(
      "/usr/local/bin/quelvaro-print-agent -port 9110 -origin {} -logdir /var/log/quelvaro",
      defaultOrigins);
}

// The unit as systemd must receive it, with the given command line.
std::string expectedUnit(const std::string& execStart) {
  return "[Unit]\n"
         "Description=Quelvaro Print Agent\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         execStart +
         "\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "\n"
         "User=quelvaro-print\n"
         "Group=lp\n"
         "\n"
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=\n"
         "AmbientCapabilities=\n"
         "ProtectSystem=strict\n"
         "ProtectHome=yes\n"
         "ReadWritePaths=/var/log/quelvaro\n"
         "PrivateTmp=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallErrorNumber=EPERM\n"
         "DevicePolicy=closed\n"
         "DeviceAllow=/dev/usb/lp0 rw\n"
         "DeviceAllow=/dev/usb/lp1 rw\n"
         "DeviceAllow=/dev/usb/lp2 rw\n"
         "DeviceAllow=/dev/usb/lp3 rw\n"
         "DeviceAllow=char-usb rw\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// An ExecStart value read back the way systemd reads it: split into words at blanks, quotes
// removed, C escapes decoded, then "%%" and "$$" reduced. Anything systemd would act on
// instead of passing through (a lone ";", another specifier, a variable) is reported.
Result<std::vector<std::string>> readExecStart(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  // Bounds-checked, so it can be asked about the position at or past the end; a word ends at the
  // first space or tab outside quotes.
  auto blank = [&](size_t at) { return at < line.size() && (line[at] == ' ' || line[at] == '\t'); };
  for (;;) {
    while (blank(i)) ++i;
    if (i >= line.size()) break;
    // Only a ";" standing alone as a word fails; a quoted ";" starts with a quote character and is
    // read as an ordinary word.
    if (line[i] == ';' && (i + 1 == line.size() || blank(i + 1))) {
      return fail("command separator");
    }
    std::string word;
    char quote = 0;
    // A quote character opens a quoted run that only the same character closes, so the other kind
    // stays literal, as the apostrophe in "it's" does.
    for (; i < line.size() && (quote != 0 || !blank(i)); ++i) {
      char c = line[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (c == '\\') {
        // Escapes are decoded the same way inside and outside quotes.
        if (++i >= line.size()) return fail("trailing backslash");
        switch (line[i]) {
          case '\\':
            word += '\\';
            break;
          case '"':
            word += '"';
            break;
          case '\'':
            word += '\'';
            break;
          case 'n':
            word += '\n';
            break;
          case 't':
            word += '\t';
            break;
          case 'r':
            word += '\r';
            break;
          case 's':
            word += ' ';
            break;
          case 'x': {
            // Two characters must follow the x, at i+1 and i+2.
            if (i + 2 >= line.size()) return fail("short \\x");
            // For example, "c3" parses to 195, stored as the single byte 0xC3, so UTF-8 text
            // passes through one byte per escape.
            word += static_cast<char>(std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16));
            i += 2;
            break;
          }
          default:
            return fail("unknown escape");
        }
      } else {
        word += c;
      }
    }
    // The line ended while a quoted run was still open.
    if (quote != 0) return fail("unbalanced quotes");
    std::string expanded;
    // Runs on the unquoted word, so quoting does not stop expansion: "%%i$$HOME" reduces to
    // "%i$HOME", while a lone % or $ fails.
    for (size_t k = 0; k < word.size(); ++k) {
      if (word[k] == '%' || word[k] == '$') {
        if (k + 1 >= word.size() || word[k + 1] != word[k]) return fail("expansion of " + word);
        ++k;
      }
      expanded += word[k];
    }
    words.push_back(expanded);
  }
  return words;
}

std::string execStartLine(const std::string& unit) {
  // 11 is the length of "\nExecStart=", so only a key at the start of a line matches; the result
  // runs to the next newline, and the unit must contain the key.
  size_t start = unit.find("\nExecStart=") + 11;
  return unit.substr(start, unit.find('\n', start) - start);
}

// Covers the default unit, a device flag appended after -logdir, and a different port.
TEST(ServiceUnitTest, UnitTextByteForByte) {
  struct Case {
    std::int64_t port;
    std::string device;
    std::string execStart;
  } cases[] = {
      {9110, "", defaultExecStart()},
      {9110, "/dev/usb/lp1", defaultExecStart() + " -device /dev/usb/lp1"},
      {9300, "",
       fmt::format("/usr/local/bin/quelvaro-print-agent -port 9300 -origin {} -logdir "
                   "/var/log/quelvaro",
                   defaultOrigins)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.execStart);
    EXPECT_EQ(systemdUnit(c.port, defaultOrigins, c.device), expectedUnit(c.execStart));
  }
}

// Each value serves as both the origin and the device, so both flags go through the same quoting.
TEST(ServiceUnitTest, FlagValuesReachTheServiceAsOneWordEach) {
  struct Case {
    std::string value;
    std::string written;  // as it stands on the ExecStart line
  } cases[] = {
      {"http://localhost:3000,https://[::1]:8443", "http://localhost:3000,https://[::1]:8443"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"x\nExecStartPre=/bin/sh -c id", "\"x\\nExecStartPre=/bin/sh -c id\""},
      {"%i$HOME${PATH}", "\"%%i$$HOME$${PATH}\""},
      {"\"; rm -rf /\\", "\"\\\"; rm -rf /\\\\\""},
      {";", "\";\""},
      {"it's", "\"it's\""},
      {"tab\there\r\x01", "\"tab\\there\\r\\x01\""},
      {"/dev/usb/lp\xc3\xa9", "\"/dev/usb/lp\\xc3\\xa9\""},
      {"trailing\\", "\"trailing\\\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    // Plain values stay bare; the other cases are double-quoted, with the quote, backslash,
    // control bytes and non-ASCII bytes escaped, and "%" and "$" doubled.
    EXPECT_EQ(execArgument(c.value), c.written);
    std::string unit = systemdUnit(9110, c.value, c.value);
    std::string line = execStartLine(unit);
    // Only the ExecStart line differs from the plain unit: the value added no line.
    EXPECT_EQ(unit, expectedUnit(line));
    Result<std::vector<std::string>> words = readExecStart(line);
    ASSERT_TRUE(words.has_value()) << words.error().message();
    std::vector<std::string> expected{"/usr/local/bin/quelvaro-print-agent",
                                      "-port",
                                      "9110",
                                      "-origin",
                                      c.value,
                                      "-logdir",
                                      "/var/log/quelvaro"};
    // An empty value adds no -device pair, yet the empty origin must still arrive as one empty
    // word from "".
    if (!c.value.empty()) {
      expected.push_back("-device");
      expected.push_back(c.value);
    }
    EXPECT_EQ(*words, expected);
  }
}

// systemd's own checker, offline, against a private root: no unknown directive, no bad escape.
TEST(ServiceUnitTest, SystemdAcceptsTheUnit) {
  // Skips on hosts without systemd-analyze rather than failing.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  // Units live in /usr/lib/systemd/system on some layouts and in /lib/systemd/system on others.
  fs::path units = fs::exists("/usr/lib/systemd/system/sysinit.target") ? "/usr/lib/systemd/system"
                                                                        : "/lib/systemd/system";
  if (!fs::exists(units / "sysinit.target")) GTEST_SKIP() << "no systemd units to verify against";

  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created directory's path.
  char pattern[] = "/tmp/qpa-verify-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path root = pattern;
  fs::create_directories(root / "usr/local/bin");
  fs::create_directories(root / "usr/lib/systemd/system");
  fs::create_directories(root / "etc/systemd/system");
  // Copies only network.target and multi-user.target, which the unit names, plus the basic targets
  // a service depends on by default.
  for (const char* target : {"sysinit.target", "basic.target", "shutdown.target", "network.target",
                             "multi-user.target"}) {
    fs::copy_file(units / target, root / "usr/lib/systemd/system" / target);
  }
  // A stub so the ExecStart binary exists and is executable inside the root.
  writeFile(root / "usr/local/bin/quelvaro-print-agent", "#!/bin/sh\n");
  fs::permissions(root / "usr/local/bin/quelvaro-print-agent", fs::perms::owner_all);

  for (const std::string& device : {std::string(), std::string("/dev/usb/lp0"),
                                    std::string("x\n%i $HOME \"q\" ;\\ \xc3\xa9")}) {
    SCOPED_TRACE(device);
    writeFile(root / "etc/systemd/system/quelvaro-print-agent.service",
              systemdUnit(9110, defaultOrigins, device));
    std::vector<std::string> argv{"systemd-analyze", "verify", "--man=no",
                                  "--root=" + root.string(),
                                  "/etc/systemd/system/quelvaro-print-agent.service"};
    CapturedRun run = runCaptured(argv);
    EXPECT_TRUE(run.outcome.has_value()) << run.outcome.error().message();
    // Any output from the checker, including a warning, fails the case.
    EXPECT_EQ(run.output, "");
  }
  fs::remove_all(root);
}

}  // namespace
