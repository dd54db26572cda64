/*
 * Tests the browser policy code from parsing the origin flag through to files on disk.
 * policyOrigins turns the flag into accepted origins, host names and left-out entries.
 * chromiumPolicyText and mergeFirefoxPolicy turn those into file text. applyBrowserPolicy and
 * removeBrowserPolicy write or remove the files under a temporary root. The fixture points
 * ServicePaths at an mkdtemp directory and sends processLog output to a file, so log lines can be
 * compared. It records each changeOwner call and can make those calls fail with a chosen errno. A
 * browser counts as installed only once one of its installedAt paths exists under the root.
 */
#include "service/browser_policy_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "file_text.h"

using namespace qpa;
using namespace qpa::base;
using namespace qpa::service;

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a regular file compares as 0644 rather than 0100644; a failed stat is reported and
// yields 0 from the zeroed struct.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The policy file of the Chromium-based browsers for these origins.
std::string chromiumFile(const Names& origins) {
  // Each origin is quoted with a four-space indent, and ",\n" goes before every entry but the
  // first, so {"a", "b"} becomes `    "a",\n    "b"`; the same list is placed under both policy
  // keys.
  std::string list;
  for (const std::string& origin : origins) {
    list += (list.empty() ? "" : ",\n") + std::string("    \"") + origin + "\"";
  }
  return "{\n"
         "  \"LocalNetworkAccessAllowedForUrls\": [\n" +
         list +
         "\n  ],\n"
         "  \"LoopbackNetworkAllowedForUrls\": [\n" +
         list + "\n  ]\n}\n";
}

TEST(PolicyOriginsTest, OnlyHttpAndHttpsOriginsGoIntoPolicy) {
  // origins and hosts are what policyOrigins must accept; leftOut is what it must reject, each
  // entry exactly as written in the flag.
  struct Case {
    std::string flag;
    Names origins;
    Names hosts;
    Names leftOut;
  } cases[] = {
      {"https://hmis.example.test:8743",
       {"https://hmis.example.test:8743"},
       {"hmis.example.test"},
       {}},
      {" https://a.example , http://a.example:8080,,https://a.example\n",
       {"https://a.example", "http://a.example:8080"},
       {"a.example"},
       {}},
      {"http://localhost:3000,http://127.0.0.1:3000,https://[::1]:8443",
       {"http://localhost:3000", "http://127.0.0.1:3000", "https://[::1]:8443"},
       {"localhost", "127.0.0.1", "::1"},
       {}},
      // "*" would mean every site to a browser; the rest are no origins a browser sends.
      {"*,null,https://x.example/,ftp://x.example,https://,https://x.example:,https://x.example:"
       "8a,https://u@x.example,HTTPS://x.example,https://[],https://[::1,https://*.example",
       {},
       {},
       {"*", "null", "https://x.example/", "ftp://x.example", "https://",
        "https://x.example:", "https://x.example:8a", "https://u@x.example", "HTTPS://x.example",
        "https://[]", "https://[::1", "https://*.example"}},
      {"", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    PolicyOrigins result = policyOrigins(c.flag);
    EXPECT_EQ(result.origins, c.origins);
    EXPECT_EQ(result.hosts, c.hosts);
    EXPECT_EQ(result.leftOut, c.leftOut);
  }
}

// The expected text uses the same layout that the chromiumFile helper builds: two-space keys,
// four-space entries and a final newline.
TEST(ChromiumPolicyTest, NamesTheOriginsUnderBothPolicies) {
  EXPECT_EQ(chromiumPolicyText(Names{"https://hmis.example.test:8743", "http://localhost:3000"}),
            "{\n"
            "  \"LocalNetworkAccessAllowedForUrls\": [\n"
            "    \"https://hmis.example.test:8743\",\n"
            "    \"http://localhost:3000\"\n"
            "  ],\n"
            "  \"LoopbackNetworkAllowedForUrls\": [\n"
            "    \"https://hmis.example.test:8743\",\n"
            "    \"http://localhost:3000\"\n"
            "  ]\n"
            "}\n");
}

// The list is inserted as given, so callers supply the eight-space indent and the ",\n"
// separators; the result is the smallest policy file, holding only LocalNetworkAccess.SkipDomains.
std::string skipOnly(const std::string& list) {
  return "{\n  \"policies\": {\n    \"LocalNetworkAccess\": {\n      \"SkipDomains\": [\n" + list +
         "\n      ]\n    }\n  }\n}\n";
}

TEST(FirefoxMergeTest, KeepsTheAdministratorsPolicyAndTakesAwayOnlyTheAgentsNames) {
  const std::string adminFile =
      R"({"policies":{"DisableTelemetry":true,"Proxy":{"Mode":"none","Locked":false},)"
      R"("LocalNetworkAccess":{"Enabled":true,"SkipDomains":["admin.example"]}},"x":[1,2.5,null]})";
  // The merged text keeps the input's key order and adds the agent's name after the
  // administrator's entry. It is re-serialized with two-space indents, and the number 2.5 comes
  // back as 2.5E0, so the output follows the serializer's number form, not the input's.
  const std::string adminMerged =
      "{\n"
      "  \"policies\": {\n"
      "    \"DisableTelemetry\": true,\n"
      "    \"Proxy\": {\n"
      "      \"Mode\": \"none\",\n"
      "      \"Locked\": false\n"
      "    },\n"
      "    \"LocalNetworkAccess\": {\n"
      "      \"Enabled\": true,\n"
      "      \"SkipDomains\": [\n"
      "        \"admin.example\",\n"
      "        \"hmis.example.test\"\n"
      "      ]\n"
      "    }\n"
      "  },\n"
      "  \"x\": [\n"
      "    1,\n"
      "    2.5E0,\n"
      "    null\n"
      "  ]\n"
      "}\n";
  // This is exactly what the merge produces when only the agent's name is present, so it also
  // serves as input for the cases where that file already exists.
  const std::string ours = skipOnly("        \"hmis.example.test\"");
  // A current of nullopt means no file, and a text of nullopt means no file should remain.
  // addedBefore is the record from the previous run. added is the set of names the agent owns
  // after this merge, so names the administrator listed, such as a.example, never enter it.
  struct Case {
    const char* name;
    std::optional<std::string> current;
    Names wanted;
    Names addedBefore;
    bool changed;
    std::optional<std::string> text;
    Names added;
  } cases[] = {
      {"no file yet", std::nullopt, {"hmis.example.test"}, {}, true, ours, {"hmis.example.test"}},
      {"no file and nothing wanted", std::nullopt, {}, {}, false, std::nullopt, {}},
      {"other policies stay",
       adminFile,
       {"hmis.example.test"},
       {},
       true,
       adminMerged,
       {"hmis.example.test"}},
      {"a name the administrator listed stays theirs",
       R"({"policies":{"LocalNetworkAccess":{"SkipDomains":["a.example","b.example"]}}})",
       {"a.example", "c.example"},
       {},
       true,
       skipOnly("        \"a.example\",\n        \"b.example\",\n        \"c.example\""),
       {"c.example"}},
      {"already in place",
       ours,
       {"hmis.example.test"},
       {"hmis.example.test"},
       false,
       ours,
       {"hmis.example.test"}},
      {"origins changed",
       R"({"policies":{"LocalNetworkAccess":{"SkipDomains":["old.example","admin.example"]}}})",
       {"new.example"},
       {"old.example"},
       true,
       skipOnly("        \"admin.example\",\n        \"new.example\""),
       {"new.example"}},
      {"only the agent's names were left", ours, {}, {"hmis.example.test"}, true, std::nullopt, {}},
      {"emptied containers go, other policies stay",
       R"({"policies":{"DisableTelemetry":true,"LocalNetworkAccess":{"SkipDomains":["a.example"]}}})",
       {},
       {"a.example"},
       true,
       "{\n  \"policies\": {\n    \"DisableTelemetry\": true\n  }\n}\n",
       {}},
      {"an administrator's empty list is no business of the agent",
       R"({"policies":{"LocalNetworkAccess":{"SkipDomains":[]}}})",
       {},
       {"a.example"},
       false,
       R"({"policies":{"LocalNetworkAccess":{"SkipDomains":[]}}})",
       {}},
  };
  // Traces through the table: with "origins changed", old.example goes because the agent recorded
  // it, admin.example stays, and new.example is appended. With an unchanged result, text is the
  // input verbatim, not re-serialized. An emptied SkipDomains takes its LocalNetworkAccess object
  // with it, and a file left with nothing goes entirely.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The view borrows c.current, which lives for this whole iteration, so it outlives the call.
    std::optional<std::string_view> current;
    if (c.current) current = *c.current;
    Result<FirefoxPolicy> merged = mergeFirefoxPolicy(current, c.wanted, c.addedBefore);
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    EXPECT_EQ(merged->changed, c.changed);
    EXPECT_EQ(merged->text, c.text);
    EXPECT_EQ(merged->added, c.added);
  }
}

// Parse failures give "not valid JSON" plus the parser's category, so an empty input counts as
// incomplete JSON. Shape failures give "not a policy file" and name the key whose value has the
// wrong JSON type.
TEST(FirefoxMergeTest, RefusesWhatIsNotFirefoxPolicy) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "not valid JSON (incomplete JSON)"},
      {"{\"policies\": {", "not valid JSON (incomplete JSON)"},
      {"{\"policies\": {}} trailing", "not valid JSON (extra data)"},
      {"{\"policies\": {},}", "not valid JSON (syntax error)"},
      {"[]", "not a policy file: the whole is not a JSON object"},
      {R"({"policies":[]})", "not a policy file: \"policies\" is not a JSON object"},
      {R"({"policies":{"LocalNetworkAccess":true}})",
       "not a policy file: \"LocalNetworkAccess\" is not a JSON object"},
      {R"({"policies":{"LocalNetworkAccess":{"SkipDomains":"a.example"}}})",
       "not a policy file: \"SkipDomains\" is not a JSON array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A non-empty wanted list gives the merge work to do, so each refusal must come from the
    // checks on the input text.
    Result<FirefoxPolicy> merged = mergeFirefoxPolicy(c.text, Names{"a.example"}, Names{});
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().message(), c.message);
  }
}

// A machine under a temporary root: browsers are "installed" by creating one of their paths.
class BrowserPolicyTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of pattern in place, which makes pattern the new root. The log
  // file is truncated at open, and processLog writes to it until TearDown.
  void SetUp() override {
    char pattern[] = "/tmp/qpa-policy-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    logPath_ = root_ / "log.txt";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(logFd_, 0);
    processLog().setStderr(logFd_);
  }

  // Logging goes back to the real stderr before the descriptor is closed, so the log never writes
  // to a closed or reused descriptor.
  void TearDown() override {
    processLog().setStderr(STDERR_FILENO);
    ::close(logFd_);
    fs::remove_all(root_);
  }

  // effectiveUid reports 0 so the root checks pass. changeOwner records "path uid:gid" in owners_
  // and succeeds while chownError_ is 0. Otherwise it returns a chown error carrying that errno.
  ServiceSystem system() {
    ServiceSystem system;
    system.paths = ServicePaths::under(root_.string());
    system.effectiveUid = [] { return 0u; };
    system.changeOwner = [this](const std::string& path, uid_t uid, gid_t gid) -> Status {
      owners_.push_back(fmt::format("{} {}:{}", path, uid, gid));
      if (chownError_ == 0) return {};
      // The file must not be in place yet when its owner is set.
      EXPECT_TRUE(path.ends_with(".new")) << path;
      return fail(sysError("chown", path, chownError_));
    };
    return system;
  }

  // relative_path drops the leading slash, because std::filesystem's operator/ with an absolute
  // right side would replace root_ entirely. Places under /usr/bin/ become a small script file;
  // every other place becomes a directory.
  void install(std::string_view place) {
    fs::path path = root_ / fs::path(place).relative_path();
    if (place.starts_with("/usr/bin/")) {
      writeFile(path, "#!/bin/sh\n");
    } else {
      fs::create_directories(path);
    }
  }

  fs::path under(std::string_view path) const { return root_ / fs::path(path).relative_path(); }
  fs::path chromiumFilePath(std::string_view dir) const {
    return under(dir) / std::string(policyFileName);
  }
  fs::path firefoxPath() const { return under(firefoxPolicyPath); }
  fs::path recordPath() const { return under(firefoxRecordPath); }

  // The log lines without their time stamps.
  std::vector<std::string> logLines() {
    // Each line loses its first 20 characters, the time stamp prefix. The file is then emptied, so
    // every call returns only the lines logged since the previous one; tests call it just to
    // discard earlier lines.
    std::vector<std::string> lines;
    std::istringstream text(readFile(logPath_));
    for (std::string line; std::getline(text, line);) lines.push_back(line.substr(20));
    // The descriptor is not in append mode, so after truncating it must be rewound as well;
    // otherwise the next write would land at the old offset after a gap of zero bytes.
    if (::ftruncate(logFd_, 0) != 0 || ::lseek(logFd_, 0, SEEK_SET) != 0) ADD_FAILURE();
    return lines;
  }

  fs::path root_;
  fs::path logPath_;
  int logFd_ = -1;
  // owners_ holds one entry per changeOwner call, in call order. chownError_ is 0 for success, or
  // else the errno every call fails with.
  std::vector<std::string> owners_;
  int chownError_ = 0;
};

// Each place is tried alone: etc, usr and opt are emptied first, so exactly one browser is
// present. Only that browser's policy file may appear. The Firefox places also need snap cleared.
TEST_F(BrowserPolicyTest, EachBrowserIsFoundByAnyOfItsPlaces) {
  for (const ChromiumBrowser& browser : chromiumBrowsers()) {
    for (std::string_view place : browser.installedAt) {
      SCOPED_TRACE(std::string(browser.name) + " at " + std::string(place));
      fs::remove_all(root_ / "etc");
      fs::remove_all(root_ / "usr");
      fs::remove_all(root_ / "opt");
      install(place);
      BrowserPolicyReport report = applyBrowserPolicy("https://a.example", system());
      EXPECT_TRUE(report.failures.empty());
      EXPECT_EQ(report.covered, Names{std::string(browser.name)});
      for (const ChromiumBrowser& other : chromiumBrowsers()) {
        // Every other browser's file must be absent, and this browser's must be present.
        EXPECT_EQ(fs::exists(chromiumFilePath(other.policyDir)), other.name == browser.name)
            << other.name;
      }
      EXPECT_FALSE(fs::exists(firefoxPath()));
    }
  }
  for (std::string_view place : firefoxInstalledAt()) {
    SCOPED_TRACE(std::string("Firefox at ") + std::string(place));
    fs::remove_all(root_ / "etc");
    fs::remove_all(root_ / "usr");
    fs::remove_all(root_ / "opt");
    fs::remove_all(root_ / "snap");
    install(place);
    BrowserPolicyReport report = applyBrowserPolicy("https://a.example", system());
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.covered, Names{"Firefox"});
    EXPECT_EQ(readFile(firefoxPath()), skipOnly("        \"a.example\""));
    EXPECT_FALSE(fs::exists(root_ / "etc/chromium"));
  }
  // The policy directories themselves say nothing about what is installed.
  fs::remove_all(root_ / "usr");
  fs::remove_all(root_ / "opt");
  fs::remove_all(root_ / "snap");
  fs::remove_all(root_ / "etc");
  // Only the policy directories exist, with no installed place, so nothing is covered and nothing
  // is written into them.
  fs::create_directories(under("/etc/opt/chrome/policies/managed"));
  fs::create_directories(under("/etc/firefox/policies"));
  BrowserPolicyReport report = applyBrowserPolicy("https://a.example", system());
  EXPECT_TRUE(report.covered.empty());
  EXPECT_TRUE(fs::is_empty(under("/etc/opt/chrome/policies/managed")));
  EXPECT_TRUE(fs::is_empty(under("/etc/firefox/policies")));
}

// Two Chromium-family browsers and the Firefox path are installed, and policies.json already holds
// an administrator setting. covered follows the order of chromiumBrowsers() and then Firefox, not
// the order of installation. The Firefox file gets bare host names with no scheme or port,
// appended after the administrator's setting.
TEST_F(BrowserPolicyTest, WritesRootOwnedReadableFilesWithOneLogLineEach) {
  install("/usr/bin/chromium");
  install("/opt/google/chrome");
  install("/usr/lib/firefox-esr");
  writeFile(firefoxPath(), R"({"policies":{"DisableTelemetry":true}})");
  // The files and the directories made for them must be readable by every user whatever the
  // file-creation mask of the one running the command.
  const mode_t mask = ::umask(077);
  BrowserPolicyReport report =
      applyBrowserPolicy("https://hmis.example.test:8743, *, http://localhost:3000", system());
  ::umask(mask);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(report.covered, (Names{"Google Chrome", "Chromium", "Firefox"}));

  const Names origins{"https://hmis.example.test:8743", "http://localhost:3000"};
  const fs::path chrome = chromiumFilePath("/etc/opt/chrome/policies/managed");
  const fs::path chromium = chromiumFilePath("/etc/chromium/policies/managed");
  EXPECT_EQ(readFile(chrome), chromiumFile(origins));
  EXPECT_EQ(readFile(chromium), chromiumFile(origins));
  EXPECT_EQ(readFile(firefoxPath()),
            "{\n  \"policies\": {\n    \"DisableTelemetry\": true,\n    \"LocalNetworkAccess\": "
            "{\n      \"SkipDomains\": [\n        \"hmis.example.test\",\n        \"localhost\"\n"
            "      ]\n    }\n  }\n}\n");
  EXPECT_EQ(readFile(recordPath()),
            "# Host names that quelvaro-print-agent added to LocalNetworkAccess SkipDomains in\n"
            "# policies.json; it takes away these alone when they are no longer wanted.\n"
            "hmis.example.test\nlocalhost\n");
  for (const fs::path& path :
       {chrome, chromium, firefoxPath(), recordPath(), under("/etc/opt/chrome/policies/managed"),
        under("/etc/opt/chrome/policies"), under("/etc/chromium/policies/managed")}) {
    SCOPED_TRACE(path.string());
    // Directories the code created, including the intermediate /etc/opt/chrome/policies, are 0755,
    // and files are 0644, despite the 077 mask.
    EXPECT_EQ(modeOf(path), fs::is_directory(path) ? 0755 : 0644);
    EXPECT_FALSE(fs::exists(path.string() + ".new"));
  }
  // Each file is chowned to 0:0 while it is still the .new file, in the same order the files are
  // written.
  EXPECT_EQ(owners_,
            (Names{chrome.string() + ".new 0:0", chromium.string() + ".new 0:0",
                   firefoxPath().string() + ".new 0:0", recordPath().string() + ".new 0:0"}));
  // The left-out entry is logged first, because the flag is parsed before any file is written;
  // then there is one line for each file written.
  EXPECT_EQ(logLines(), (Names{"browser policy: left out \"*\": not an http or https origin",
                               "browser policy for Google Chrome: wrote " + chrome.string(),
                               "browser policy for Chromium: wrote " + chromium.string(),
                               "browser policy for Firefox: wrote " + firefoxPath().string() +
                                   " (the agent's names in LocalNetworkAccess SkipDomains: "
                                   "hmis.example.test, localhost)",
                               "browser policy for Firefox: wrote " + recordPath().string() +
                                   " (the names the agent added: hmis.example.test, localhost)"}));
}

// The first run allows a.example and b.example. b.example was already in policies.json, so only
// a.example is recorded as the agent's. The rerun must drop a.example, keep b.example and
// admin.example, and add c.example.
TEST_F(BrowserPolicyTest, RerunFollowsTheOriginsAndTheBrowsersFound) {
  install("/usr/bin/chromium");
  install("/usr/bin/brave-browser");
  install("/usr/lib/firefox-esr");
  writeFile(firefoxPath(),
            R"({"policies":{"LocalNetworkAccess":{"SkipDomains":["admin.example","b.example"]}}})");
  ASSERT_TRUE(applyBrowserPolicy("https://a.example,https://b.example", system()).failures.empty());
  // Discards the first run's log lines.
  logLines();

  // Brave is gone, the origins changed: "a.example" was the agent's, "b.example" never was.
  fs::remove(under("/usr/bin/brave-browser"));
  BrowserPolicyReport report = applyBrowserPolicy("https://c.example", system());
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(report.covered, (Names{"Chromium", "Firefox"}));
  const fs::path brave = chromiumFilePath("/etc/brave/policies/managed");
  EXPECT_FALSE(fs::exists(brave));
  EXPECT_EQ(readFile(chromiumFilePath("/etc/chromium/policies/managed")),
            chromiumFile({"https://c.example"}));
  EXPECT_EQ(readFile(firefoxPath()),
            skipOnly("        \"admin.example\",\n        \"b.example\",\n        \"c.example\""));
  EXPECT_TRUE(readFile(recordPath())
                  .ends_with("policies.json; it takes away these alone when "
                             "they are no longer wanted.\nc.example\n"));
  // The four lines are: the Chromium write, the removal of the Brave file (a browser no longer
  // installed loses the agent's file), the policies.json write and the record write.
  Names lines = logLines();
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "browser policy for Brave: removed " + brave.string());

  // An empty list writes nothing and takes away what the agent wrote.
  report = applyBrowserPolicy(" , ", system());
  EXPECT_TRUE(report.failures.empty());
  EXPECT_TRUE(report.covered.empty());
  EXPECT_TRUE(fs::is_empty(under("/etc/chromium/policies/managed")));
  EXPECT_EQ(readFile(firefoxPath()), skipOnly("        \"admin.example\",\n        \"b.example\""));
  EXPECT_FALSE(fs::exists(recordPath()));
  EXPECT_EQ(logLines().size(), 3u);
}

// With nothing wanted and nothing recorded, not even a policy directory is created, and nothing is
// chowned or logged.
TEST_F(BrowserPolicyTest, EmptyListOnACleanMachineTouchesNothing) {
  install("/usr/bin/chromium");
  install("/usr/lib/firefox-esr");
  BrowserPolicyReport report = applyBrowserPolicy("", system());
  EXPECT_TRUE(report.failures.empty());
  EXPECT_TRUE(report.covered.empty());
  EXPECT_FALSE(fs::exists(root_ / "etc"));
  EXPECT_TRUE(owners_.empty());
  EXPECT_TRUE(logLines().empty());
}

TEST_F(BrowserPolicyTest, BrokenFirefoxPolicyIsLeftAsItIsAndTheOthersAreWritten) {
  install("/usr/bin/chromium");
  install("/usr/lib/firefox-esr");
  const std::string broken = "{\"policies\": {\"DisableTelemetry\": true,}}\n";
  writeFile(firefoxPath(), broken);
  BrowserPolicyReport report = applyBrowserPolicy("https://a.example", system());
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].message(),
            "Firefox policy: " + firefoxPath().string() +
                ": not valid JSON (syntax error); the file was left unchanged");
  EXPECT_EQ(report.covered, Names{"Chromium"});
  EXPECT_EQ(readFile(firefoxPath()), broken);
  EXPECT_FALSE(fs::exists(recordPath()));
  EXPECT_FALSE(fs::exists(firefoxPath().string() + ".new"));
  EXPECT_TRUE(fs::exists(chromiumFilePath("/etc/chromium/policies/managed")));
}

// The chown of the .new file fails, so the rename never happens. The old content survives, the
// temporary file is deleted and nothing counts as covered.
TEST_F(BrowserPolicyTest, AFailedWriteLeavesTheOldFileAndNoTemporaryOne) {
  install("/usr/bin/chromium");
  const fs::path file = chromiumFilePath("/etc/chromium/policies/managed");
  writeFile(file, "old");
  chownError_ = EPERM;
  BrowserPolicyReport report = applyBrowserPolicy("https://a.example", system());
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].message(),
            "Chromium policy: chown " + file.string() + ".new: operation not permitted");
  EXPECT_EQ(readFile(file), "old");
  EXPECT_FALSE(fs::exists(file.string() + ".new"));
  EXPECT_TRUE(report.covered.empty());
}

// a.example was already the administrator's, so the agent records only b.example. admin.json is a
// file the agent did not write and must survive removal.
TEST_F(BrowserPolicyTest, RemovalTakesAwayExactlyWhatTheAgentWrote) {
  for (const ChromiumBrowser& browser : chromiumBrowsers()) install(browser.installedAt[0]);
  install("/usr/lib/firefox-esr");
  writeFile(
      firefoxPath(),
      R"({"policies":{"DisableTelemetry":true,"LocalNetworkAccess":{"SkipDomains":["a.example"]}}})");
  writeFile(under("/etc/opt/chrome/policies/managed/admin.json"), "{}");
  ASSERT_TRUE(applyBrowserPolicy("https://a.example,https://b.example", system()).failures.empty());
  // Uninstalling a browser does not keep its policy from being removed.
  fs::remove_all(under("/opt/google"));
  logLines();

  BrowserPolicyReport report = removeBrowserPolicy(system());
  EXPECT_TRUE(report.failures.empty());
  EXPECT_TRUE(report.covered.empty());
  for (const ChromiumBrowser& browser : chromiumBrowsers()) {
    EXPECT_FALSE(fs::exists(chromiumFilePath(browser.policyDir))) << browser.name;
  }
  EXPECT_EQ(readFile(under("/etc/opt/chrome/policies/managed/admin.json")), "{}");
  // b.example is taken out, and a.example stays because the administrator listed it. The file was
  // changed, so it is rewritten in the serializer's layout.
  EXPECT_EQ(readFile(firefoxPath()),
            "{\n  \"policies\": {\n    \"DisableTelemetry\": true,\n    \"LocalNetworkAccess\": "
            "{\n      \"SkipDomains\": [\n        \"a.example\"\n      ]\n    }\n  }\n}\n");
  EXPECT_FALSE(fs::exists(recordPath()));
  EXPECT_EQ(logLines().size(), 6u);  // four files, policies.json and the record

  // Nothing left to remove: nothing happens.
  report = removeBrowserPolicy(system());
  EXPECT_TRUE(report.failures.empty());
  EXPECT_TRUE(logLines().empty());
}

// A file that would hold nothing but the agent's names is deleted on removal rather than left as
// an empty policy.
TEST_F(BrowserPolicyTest, AFileHoldingOnlyTheAgentsNamesGoesOnRemoval) {
  install("/usr/lib/firefox-esr");
  ASSERT_TRUE(applyBrowserPolicy("https://a.example", system()).failures.empty());
  ASSERT_TRUE(fs::exists(firefoxPath()));
  logLines();
  EXPECT_TRUE(removeBrowserPolicy(system()).failures.empty());
  EXPECT_FALSE(fs::exists(firefoxPath()));
  EXPECT_FALSE(fs::exists(recordPath()));
  EXPECT_EQ(logLines(), (Names{"browser policy for Firefox: removed " + firefoxPath().string() +
                                   ", which held nothing but the agent's entries",
                               "browser policy for Firefox: removed " + recordPath().string()}));
}

}  // namespace
