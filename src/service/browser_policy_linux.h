// Browser policy that pre-approves the agent's allowed origins in the browsers installed on the
// machine, so that their pages reach the agent on the loopback address without the browser's
// local-network permission prompt (which a denial, a dismissal or a headless browser turns into
// a failure that looks like an agent that is not running):
// - Google Chrome, Chromium, Microsoft Edge and Brave read every file of their managed-policy
//   directory. The agent writes one file of its own there, naming the origins under both
//   LocalNetworkAccessAllowedForUrls (read from version 139) and LoopbackNetworkAllowedForUrls
//   (146 on, where it takes precedence).
// - Firefox reads one policies.json, shared with the administrator's other policies. The agent
//   merges the origins' host names into LocalNetworkAccess SkipDomains, keeps everything else,
//   and notes the names it added in a record file beside it, so that it takes away exactly those.
// Only browsers found installed get policy; a browser no longer found, or an empty origin list,
// has the agent's earlier policy taken away. Each file goes in whole through a temporary file and
// a rename, owned by root with mode 0644, and each file written or removed gets one log line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/service_system_linux.h"

namespace qpa::service {

// The agent's file in each managed-policy directory.
inline constexpr std::string_view policyFileName = "quelvaro-print-agent.json";
inline constexpr std::string_view firefoxPolicyPath = "/etc/firefox/policies/policies.json";
// The host names the agent added to SkipDomains, one a line; Firefox reads only policies.json.
inline constexpr std::string_view firefoxRecordPath =
    "/etc/firefox/policies/quelvaro-print-agent-hosts";

// A browser that reads JSON policy files from a managed-policy directory.
struct ChromiumBrowser {
  std::string_view name;
  std::string_view policyDir;
  // Paths of which any one, present, shows the browser installed.
  std::vector<std::string_view> installedAt;
};

// Google Chrome, Chromium, Microsoft Edge and Brave, in that order.
std::span<const ChromiumBrowser> chromiumBrowsers();
// Paths of which any one, present, shows Firefox installed (Debian's firefox-esr included).
std::span<const std::string_view> firefoxInstalledAt();

// What of an -origin value goes into browser policy.
struct PolicyOrigins {
  std::vector<std::string> origins;  // the http and https origins, in order, each once
  std::vector<std::string> hosts;    // their host names (IPv6 without brackets), each once
  std::vector<std::string> leftOut;  // entries that are no such origin ("*", "null", a path...)
};
// Entries are read as the origin check reads them. An origin is "http://" or "https://", a host
// name or IPv4 address or bracketed IPv6 address, and an optional ":port", nothing more: an
// entry such as "*" would mean every site to a browser, but only itself to the agent.
PolicyOrigins policyOrigins(std::string_view originFlag);

// The agent's managed-policy file for Chromium-based browsers.
std::string chromiumPolicyText(std::span<const std::string> origins);

// Firefox's policies.json after the merge.
struct FirefoxPolicy {
  bool changed = false;
  std::optional<std::string> text;  // the new content; nothing: the file is to go
  std::vector<std::string> added;   // the names in SkipDomains that are the agent's from now on
};
// Merges into `current` (the file's text; nothing when there is no file): every name of `wanted`
// is in SkipDomains; every name of `addedBefore` (the record) that is not wanted is taken out.
// A name the administrator had listed before the agent added it stays the administrator's.
// Containers emptied by taking the agent's names out go too, and the file when nothing is left.
// Fails, changing nothing, when the text is not JSON or its structure is not Firefox's.
base::Result<FirefoxPolicy> mergeFirefoxPolicy(std::optional<std::string_view> current,
                                               std::span<const std::string> wanted,
                                               std::span<const std::string> addedBefore);

// What a run did, for the command's message.
struct BrowserPolicyReport {
  std::vector<std::string> covered;   // the browsers whose policy now names the origins
  std::vector<base::Error> failures;  // one per browser that could not be handled
};

// Puts the policy for the origins of `originFlag` in place for every browser found under
// system.paths.browserRoot, and takes the agent's policy away from the browsers not found.
BrowserPolicyReport applyBrowserPolicy(std::string_view originFlag, const ServiceSystem& system);
// Takes the agent's policy away from every browser, found or not.
BrowserPolicyReport removeBrowserPolicy(const ServiceSystem& system);

// Replaces `path` in one step with a file holding `text`, owned by root, mode 0644: written to
// "<path>.new" first, then renamed over it. The temporary file goes again on failure.
base::Status replaceFile(const std::string& path, std::string_view text,
                         const ServiceSystem& system);

}  // namespace qpa::service
