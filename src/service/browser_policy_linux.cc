/*
 * Writes, merges and removes browser policy files under system.paths.browserRoot.
 * applyBrowserPolicy and removeBrowserPolicy both go through runPolicy, which handles each
 * Chromium-based browser with chromiumStep and then Firefox with firefoxStep, and gathers the
 * browsers covered and the failures in one BrowserPolicyReport. A Chromium-based browser gets a
 * whole file of the agent's own. Firefox's shared policies.json goes through mergeFirefoxPolicy,
 * and the record file tells which SkipDomains names the agent may take back. Every write goes
 * through replaceFile, which writes "<path>.new" with writeTemporary, gives it to root and renames
 * it over the target.
 */
#include "service/browser_policy_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cerrno>

#include "base/file_descriptor.h"
#include "base/files.h"
#include "base/log.h"
#include "base/make_directories.h"
#include "base/options.h"
#include "base/quote.h"

namespace qpa::service {

namespace {

namespace json = boost::json;

// Each path is joined to browserRoot without a separator, so each begins with '/'. The order here
// is the order in which runPolicy handles the browsers, and so the order of their names in the
// report.
const std::array<ChromiumBrowser, 4> chromiumFamily{{
    {"Google Chrome",
     "/etc/opt/chrome/policies/managed",
     {"/opt/google/chrome", "/usr/bin/google-chrome", "/usr/bin/google-chrome-stable"}},
    {"Chromium",
     "/etc/chromium/policies/managed",
     {"/usr/bin/chromium", "/usr/lib/chromium", "/usr/bin/chromium-browser",
      "/usr/lib64/chromium-browser"}},
    {"Microsoft Edge",
     "/etc/opt/edge/policies/managed",
     {"/opt/microsoft/msedge", "/usr/bin/microsoft-edge", "/usr/bin/microsoft-edge-stable"}},
    {"Brave",
     "/etc/brave/policies/managed",
     {"/opt/brave.com/brave", "/usr/bin/brave-browser", "/usr/bin/brave-browser-stable"}},
}};

// Firefox counts as installed when any one of these exists under browserRoot; installed() asks
// access() with F_OK, so a path that is present but unreadable still counts.
const std::array<std::string_view, 7> firefoxPlaces{
    "/usr/lib/firefox-esr", "/usr/lib/firefox",     "/usr/lib64/firefox", "/opt/firefox",
    "/usr/bin/firefox",     "/usr/bin/firefox-esr", "/snap/bin/firefox",
};

constexpr std::string_view firefoxName = "Firefox";
// Heads the record file. readRecord passes over these lines because they begin with '#', so only
// the names after them are read back.
constexpr std::string_view recordHeading =
    "# Host names that quelvaro-print-agent added to LocalNetworkAccess SkipDomains in\n"
    "# policies.json; it takes away these alone when they are no longer wanted.\n";

// The characters allowed in a host name or IPv4 address. A '*', '/' or '@' makes originHost refuse
// the entry.
bool hostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool ipv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// One to five decimal digits: "8080" passes, while "", "80a" and "123456" do not.
bool validPort(std::string_view port) {
  return !port.empty() && port.size() <= 5 &&
         std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
}

// The host of an http or https origin, or nothing when `entry` is no such origin.
std::optional<std::string> originHost(std::string_view entry) {
  std::string_view rest;
  if (entry.starts_with("https://")) {
    rest = entry.substr(8);
  } else if (entry.starts_with("http://")) {
    rest = entry.substr(7);
  } else {
    return std::nullopt;
  }
  std::string_view host;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    // A close of 1 is "[]", an empty address.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = rest.substr(1, close - 1);
    if (!std::ranges::all_of(host, ipv6Char)) return std::nullopt;
    rest.remove_prefix(close + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
    if (host.empty() || !std::ranges::all_of(host, hostNameChar)) return std::nullopt;
    rest.remove_prefix(host.size());
  }
  if (!rest.empty() && !(rest.front() == ':' && validPort(rest.substr(1)))) return std::nullopt;
  return std::string(host);
}

void indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// JSON as people edit it: two spaces a level, one member or element a line.
void writeReadable(std::string& out, const json::value& value, int depth) {
  // Empty objects and arrays fall through to serialize, so they come out as "{}" and "[]" on one
  // line.
  if (value.is_object() && !value.as_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : value.as_object()) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      // The key is serialized as a JSON string, so quotes and control characters in it come out
      // escaped.
      out += json::serialize(json::value(key));
      out += ": ";
      writeReadable(out, member, depth + 1);
    }
    out += '\n';
    indent(out, depth);
    out += '}';
    return;
  }
  if (value.is_array() && !value.as_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const json::value& element : value.as_array()) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      writeReadable(out, element, depth + 1);
    }
    out += '\n';
    indent(out, depth);
    out += ']';
    return;
  }
  // Strings, numbers, booleans, null and empty containers are written compactly by Boost.JSON.
  out += json::serialize(value);
}

// The whole document ends with a newline after its last bracket.
std::string readableJson(const json::value& value) {
  std::string out;
  writeReadable(out, value, 0);
  out += '\n';
  return out;
}

bool contains(std::span<const std::string> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

bool isName(const json::value& element, std::string_view name) {
  return element.is_string() && std::string_view(element.as_string()) == name;
}

// root is prefixed as text, so an empty root tests the paths as they stand.
bool installed(const std::string& root, std::span<const std::string_view> places) {
  return std::ranges::any_of(places, [&](std::string_view place) {
    return ::access((root + std::string(place)).c_str(), F_OK) == 0;
  });
}

// The text before the last '/': "/etc/firefox/policies/policies.json" gives
// "/etc/firefox/policies".
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string joined(std::span<const std::string> names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// The file's content, or nothing when there is no file.
base::Result<std::optional<std::string>> readIfPresent(const std::string& path) {
  base::Result<std::string> text = base::readWholeFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  // Only a missing file counts as absent. Any other read error, a permission failure for one, is
  // passed on so that the caller changes nothing.
  if (text.error().sysErrno() == ENOENT) return std::optional<std::string>();
  return base::fail(text.error());
}

// Removes a file of the agent's; true when there was one.
base::Result<bool> removeIfPresent(const std::string& path) {
  // ENOENT means there was nothing to remove, which is no failure. errno is read straight after
  // the failed unlink, before another call can change it.
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return base::fail(base::sysError("remove", path, errno));
}

// Reads the record file back into names. For "a \r\n# note\n\nb" it gives ["a", "b"]: trailing
// spaces and carriage returns are dropped, and blank and '#' lines are skipped.
std::vector<std::string> readRecord(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // When the last line has no newline, text becomes empty and the loop ends after that line.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    names.emplace_back(line);
  }
  return names;
}

// The inverse of readRecord: the heading, then one name a line, each ending in a newline.
std::string recordText(std::span<const std::string> names) {
  std::string text(recordHeading);
  for (const std::string& name : names) text += name + "\n";
  return text;
}

// One Chromium-based browser: its file in place when found and there are origins, else gone.
void chromiumStep(const ChromiumBrowser& browser, std::span<const std::string> origins,
                  bool allowFound, const ServiceSystem& system, BrowserPolicyReport& report) {
  const std::string& root = system.paths.browserRoot;
  const std::string dir = root + std::string(browser.policyDir);
  const std::string file = dir + "/" + std::string(policyFileName);
  // Policy goes in only for an apply run with at least one origin and the browser found. Every
  // other case falls to the removal below. That is how a browser uninstalled since the last run,
  // or an emptied -origin, loses the agent's file.
  if (allowFound && !origins.empty() && installed(root, browser.installedAt)) {
    base::Status written = base::makeDirectories(dir, 0755);
    // The directory is made first because replaceFile opens its temporary file inside it. A
    // failure of either step is reported once under the browser's name, and the browser is not
    // counted as covered.
    if (written) written = replaceFile(file, chromiumPolicyText(origins), system);
    if (!written) {
      report.failures.emplace_back(
          fmt::format("{} policy: {}", browser.name, written.error().message()), written.error());
      return;
    }
    base::logLine("browser policy for {}: wrote {}", browser.name, file);
    report.covered.emplace_back(browser.name);
    return;
  }
  // A missing file is no failure, and only a file actually removed gets a log line.
  base::Result<bool> removed = removeIfPresent(file);
  if (!removed) {
    report.failures.emplace_back(
        fmt::format("{} policy: {}", browser.name, removed.error().message()), removed.error());
    return;
  }
  if (*removed) base::logLine("browser policy for {}: removed {}", browser.name, file);
}

// Keeps policies.json and the record file in step: it reads both, merges, writes or removes
// policies.json, then writes, keeps or removes the record. The record is handled last, so a
// failure on policies.json returns with the old record still in place.
base::Status firefoxFiles(std::span<const std::string> wanted, const ServiceSystem& system) {
  const std::string& root = system.paths.browserRoot;
  const std::string path = root + std::string(firefoxPolicyPath);
  const std::string record = root + std::string(firefoxRecordPath);

  // A record that cannot be read stops everything before policies.json is touched, because without
  // it the agent cannot tell its own names from the administrator's.
  base::Result<std::optional<std::string>> recorded = readIfPresent(record);
  if (!recorded) return base::fail(recorded.error());
  const std::vector<std::string> addedBefore =
      *recorded ? readRecord(**recorded) : std::vector<std::string>();
  base::Result<std::optional<std::string>> current = readIfPresent(path);
  if (!current) return base::fail(current.error());
  // With no file, nothing wanted and no record there is nothing to merge, and no empty
  // policies.json is created.
  if (!*current && wanted.empty() && !*recorded) return {};

  // When the merge refuses, nothing has been written yet, and the message says so.
  base::Result<FirefoxPolicy> merged = mergeFirefoxPolicy(*current, wanted, addedBefore);
  if (!merged) {
    return base::fail(base::Error(
        fmt::format("{}: {}; the file was left unchanged", path, merged.error().message()),
        merged.error()));
  }
  // Changed with text: the new content replaces the file. Changed without text: the merge left the
  // document empty, so the file goes. When nothing changed, the file is not touched.
  if (merged->changed && merged->text) {
    base::Status written = base::makeDirectories(parentOf(path), 0755);
    if (written) written = replaceFile(path, *merged->text, system);
    if (!written) return written;
    base::logLine(
        "browser policy for {}: wrote {} (the agent's names in LocalNetworkAccess SkipDomains: {})",
        firefoxName, path, merged->added.empty() ? "none" : joined(merged->added));
  } else if (merged->changed) {
    base::Result<bool> removed = removeIfPresent(path);
    if (!removed) return base::fail(removed.error());
    base::logLine("browser policy for {}: removed {}, which held nothing but the agent's entries",
                  firefoxName, path);
  }

  // added holds every wanted name the agent owns, both the new ones and those already in the
  // record, so the record is rewritten whole.
  if (!merged->added.empty()) {
    // The record already lists exactly these names in the same order, so rewriting it would only
    // add a log line.
    if (*recorded && readRecord(**recorded) == merged->added) return {};
    if (base::Status written = replaceFile(record, recordText(merged->added), system); !written) {
      return written;
    }
    base::logLine("browser policy for {}: wrote {} (the names the agent added: {})", firefoxName,
                  record, joined(merged->added));
    return {};
  }
  // Nothing of the agent's is left in SkipDomains. A remaining record is removed so that a later
  // run cannot take back names that the administrator adds afterwards.
  if (!*recorded) return {};
  base::Result<bool> removed = removeIfPresent(record);
  if (!removed) return base::fail(removed.error());
  if (*removed) base::logLine("browser policy for {}: removed {}", firefoxName, record);
  return {};
}

void firefoxStep(std::span<const std::string> hosts, bool allowFound, const ServiceSystem& system,
                 BrowserPolicyReport& report) {
  // This decides whether Firefox should carry the hosts now. When it should not, wanted is empty
  // and firefoxFiles takes back every name the record lists.
  const bool found =
      allowFound && !hosts.empty() && installed(system.paths.browserRoot, firefoxInstalledAt());
  const std::span<const std::string> wanted = found ? hosts : std::span<const std::string>();
  if (base::Status done = firefoxFiles(wanted, system); !done) {
    report.failures.emplace_back(fmt::format("{} policy: {}", firefoxName, done.error().message()),
                                 done.error());
    return;
  }
  // Firefox counts as covered only when hosts were wanted and both files were handled without
  // failure.
  if (found) report.covered.emplace_back(firefoxName);
}

BrowserPolicyReport runPolicy(const PolicyOrigins& wanted, bool allowFound,
                              const ServiceSystem& system) {
  // Directories made on the way must be readable by every user's browser too.
  const mode_t mask = ::umask(022);
  BrowserPolicyReport report;
  // Each browser is handled on its own: a failure lands in report.failures and the loop goes on to
  // the next browser, and then to Firefox.
  for (const ChromiumBrowser& browser : chromiumBrowsers()) {
    chromiumStep(browser, wanted.origins, allowFound, system, report);
  }
  firefoxStep(wanted.hosts, allowFound, system, report);
  ::umask(mask);
  return report;
}

// Writes `text` to a new file at `temporary` (never through a link), mode 0644, and makes
// sure it is on the disk before it takes the place of the real file.
base::Status writeTemporary(const std::string& temporary, std::string_view text) {
  // O_TRUNC lets a "<path>.new" left by an earlier failed run be reused rather than refused.
  base::UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return base::fail(base::sysError("open", temporary, errno));
  if (base::Status written = base::writeAll(fd.get(), text, temporary); !written) return written;
  // Every user's browser reads the file, whatever the file-creation mask of the one writing it.
  if (::fchmod(fd.get(), 0644) != 0) return base::fail(base::sysError("chmod", temporary, errno));
  if (::fsync(fd.get()) != 0) return base::fail(base::sysError("fsync", temporary, errno));
  // The close is checked as well, because a write error may show only then. replaceFile renames
  // only after every step here has succeeded.
  return fd.close(temporary);
}

}  // namespace

std::span<const ChromiumBrowser> chromiumBrowsers() { return chromiumFamily; }

std::span<const std::string_view> firefoxInstalledAt() { return firefoxPlaces; }

PolicyOrigins policyOrigins(std::string_view originFlag) {
  PolicyOrigins result;
  for (std::string_view entry : base::originEntries(originFlag)) {
    std::optional<std::string> host = originHost(entry);
    if (!host) {
      result.leftOut.emplace_back(entry);
      continue;
    }
    if (!contains(result.origins, entry)) result.origins.emplace_back(entry);
    if (!contains(result.hosts, *host)) result.hosts.push_back(std::move(*host));
  }
  return result;
}

std::string chromiumPolicyText(std::span<const std::string> origins) {
  json::array list;
  for (const std::string& origin : origins) list.emplace_back(origin);
  json::object policy;
  policy["LocalNetworkAccessAllowedForUrls"] = list;
  policy["LoopbackNetworkAllowedForUrls"] = list;
  return readableJson(policy);
}

base::Result<FirefoxPolicy> mergeFirefoxPolicy(std::optional<std::string_view> current,
                                               std::span<const std::string> wanted,
                                               std::span<const std::string> addedBefore) {
  // With no file, the merge starts from an empty object.
  json::value document = json::object();
  if (current) {
    boost::system::error_code ec;
    document = json::parse(*current, ec);
    if (ec) return base::fail(fmt::format("not valid JSON ({})", ec.message()));
    if (!document.is_object())
      return base::fail("not a policy file: the whole is not a JSON object");
  }
  // Every level is looked at before anything changes, so that a refusal changes nothing.
  json::object& top = document.as_object();
  // Each level may be absent. One that is present with the wrong type refuses the whole merge, and
  // a "policies" that holds null counts as present and is refused.
  const json::value* policiesFound = top.if_contains("policies");
  if (policiesFound != nullptr && !policiesFound->is_object()) {
    return base::fail("not a policy file: \"policies\" is not a JSON object");
  }
  const json::value* accessFound =
      policiesFound ? policiesFound->as_object().if_contains("LocalNetworkAccess") : nullptr;
  if (accessFound != nullptr && !accessFound->is_object()) {
    return base::fail("not a policy file: \"LocalNetworkAccess\" is not a JSON object");
  }
  const json::value* skipFound =
      accessFound ? accessFound->as_object().if_contains("SkipDomains") : nullptr;
  if (skipFound != nullptr && !skipFound->is_array()) {
    return base::fail("not a policy file: \"SkipDomains\" is not a JSON array");
  }

  FirefoxPolicy result;
  json::array skip;
  // Old entries keep their order. An entry goes only when it is a string that the record lists and
  // that is no longer wanted; numbers and other non-strings always stay.
  for (const json::value& element : skipFound ? skipFound->as_array() : json::array()) {
    if (element.is_string() && contains(addedBefore, element.as_string()) &&
        !contains(wanted, element.as_string())) {
      result.changed = true;
      continue;
    }
    skip.push_back(element);
  }
  // Example: SkipDomains ["a", "b"], record ["b", "c"], wanted ["c"]. "a" stays as the
  // administrator's, "b" is dropped and "c" is appended, giving ["a", "c"] with added ["c"]. A
  // wanted name already listed but not in the record stays out of added, so it is never taken
  // back.
  for (const std::string& name : wanted) {
    if (std::ranges::none_of(skip, [&](const json::value& e) { return isName(e, name); })) {
      skip.emplace_back(name);
      result.changed = true;
      result.added.push_back(name);
    } else if (contains(addedBefore, name)) {
      result.added.push_back(name);
    }
  }
  // Nothing to do: text is the old content, or stays empty when there was no file, and the caller
  // writes nothing.
  if (!result.changed) {
    if (current) result.text = std::string(*current);
    return result;
  }

  // operator[] inserts a null member when the key is missing. The checks above ensure that an
  // existing member is an object, so only an inserted null needs emplace_object.
  json::value& policiesSlot = top["policies"];
  if (policiesSlot.is_null()) policiesSlot.emplace_object();
  json::object& policies = policiesSlot.as_object();
  json::value& accessSlot = policies["LocalNetworkAccess"];
  if (accessSlot.is_null()) accessSlot.emplace_object();
  json::object& access = accessSlot.as_object();
  // A SkipDomains emptied by the merge is removed rather than left as [].
  if (skip.empty()) {
    access.erase("SkipDomains");
  } else {
    access["SkipDomains"] = std::move(skip);
  }
  // Containers left empty go too, from the inside out. When the top object ends up empty, text
  // stays empty and firefoxFiles removes the file.
  if (access.empty()) policies.erase("LocalNetworkAccess");
  if (policies.empty()) top.erase("policies");
  if (!top.empty()) result.text = readableJson(document);
  return result;
}

// Entries that are not http or https origins are logged and skipped; the rest go to runPolicy with
// allowFound true.
BrowserPolicyReport applyBrowserPolicy(std::string_view originFlag, const ServiceSystem& system) {
  const PolicyOrigins wanted = policyOrigins(originFlag);
  for (const std::string& entry : wanted.leftOut) {
    base::logLine("browser policy: left out {}: not an http or https origin", base::quote(entry));
  }
  return runPolicy(wanted, true, system);
}

// Empty origins with allowFound false send every browser down the removal path, and Firefox's
// SkipDomains loses exactly the names the record lists.
BrowserPolicyReport removeBrowserPolicy(const ServiceSystem& system) {
  return runPolicy(PolicyOrigins{}, false, system);
}

base::Status replaceFile(const std::string& path, std::string_view text,
                         const ServiceSystem& system) {
  // The temporary file sits beside the target, so renameOver stays within one filesystem.
  const std::string temporary = path + ".new";
  base::Status done = writeTemporary(temporary, text);
  // Ownership goes to uid 0 and gid 0 before the rename, so the file appears in place already
  // owned by root.
  if (done) done = setOwner(system, temporary, 0, 0);
  // On any failure the temporary file is unlinked and the target is left as it was.
  if (!done) {
    (void)::unlink(temporary.c_str());
    return done;
  }
  return base::renameOver(temporary, path);
}

}  // namespace qpa::service
