/*
 * Tests the handlers that serve the embedded page, script and stylesheet. Each handler coroutine
 * is driven to its end on a private io_context by run, with requests built by request. The tests
 * then compare the status, the header names in their order, the header values and the body. One
 * test crosses every asset with every method and origin, one feeds handleIndex paths that must
 * miss, one calls setPageHeaders directly, and one compares the embedded strings with the files
 * under the source tree's web directory.
 */
#include "index.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "web_assets.h"

using namespace qpa;

namespace {

using Handler = boost::asio::awaitable<void> (*)(http::Request&, http::Response&);

// The coroutine writes into res by reference, so res must stay in this frame until io.run returns.
// io.run returns once the detached coroutine has finished and left nothing queued, so the returned
// response is complete.
http::Response run(Handler handler, http::Request& req) {
  http::Response res;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handler(req, res), boost::asio::detached);
  io.run();
  return res;
}

http::Request request(std::string method, std::string path, http::Fields headers = {}) {
  http::Request req;
  req.method = std::move(method);
  // target is copied before path takes the moved string, so both end up with the same text;
  // swapping these two lines would leave target empty.
  req.target = path;
  req.path = std::move(path);
  req.host = "127.0.0.1:9110";
  req.headers = std::move(headers);
  return req;
}

// Collects names in the order the response holds them, so a comparison checks order and absence as
// well as presence.
std::vector<std::string> headerNames(const http::Response& res) {
  std::vector<std::string> names;
  for (const auto& [name, value] : res.headers()) names.push_back(name);
  return names;
}

// The exact set and order of headers every served asset must carry: no more, no fewer.
const std::vector<std::string> pageHeaderOrder = {"Content-Type", "Content-Security-Policy",
                                                  "X-Content-Type-Options", "Referrer-Policy"};

}  // namespace

TEST(IndexPageTest, AssetsAreServedWithThePageHeadersForAnyMethodAndOrigin) {
  struct Asset {
    const char* path;
    Handler handler;
    const char* contentType;
    std::string_view body;
  };
  // Each row pairs a path with its handler, the content type it must send and the embedded bytes
  // it must return.
  const Asset assets[] = {
      {"/", handleIndex, "text/html; charset=utf-8", web::indexHtml},
      {"/app.js", handleAppJS, "text/javascript; charset=utf-8", web::appJs},
      {"/app.css", handleAppCSS, "text/css; charset=utf-8", web::appCss},
  };
  struct Caller {
    const char* method;
    http::Fields headers;
    std::string body;
  };
  // Callers vary the method (including a lower-case "get"), the Origin (foreign, "null" and the
  // agent's own), a preflight header and a body that is not JSON. Every asset must answer every
  // caller with the same 200 page.
  const Caller callers[] = {
      {"GET", {}, ""},
      {"POST", {{"Origin", "https://evil.example"}}, "{\"printer\":\"/dev/usb/lp0\"}"},
      {"OPTIONS", {{"Origin", "null"}, {"Access-Control-Request-Method", "POST"}}, ""},
      {"DELETE", {{"Origin", "http://127.0.0.1:9110"}}, "not json"},
      {"get", {}, ""},
  };
  for (const auto& asset : assets) {
    for (const auto& caller : callers) {
      SCOPED_TRACE(std::string(asset.path) + " " + caller.method);
      auto req = request(caller.method, asset.path, caller.headers);
      // req keeps only a pointer to body, so body must outlive the call to run in this iteration.
      http::MemoryBody body(caller.body);
      req.body = &body;
      auto res = run(asset.handler, req);
      EXPECT_EQ(res.status(), 200);
      EXPECT_EQ(headerNames(res), pageHeaderOrder);
      EXPECT_EQ(res.get("Content-Type"), asset.contentType);
      EXPECT_EQ(res.get("Content-Security-Policy"),
                "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
      EXPECT_EQ(res.get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(res.get("Referrer-Policy"), "no-referrer");
      EXPECT_EQ(res.body(), asset.body);
      // Without this, an empty embedded asset would pass the body comparison against an empty
      // response.
      EXPECT_FALSE(asset.body.empty());
    }
  }
}

TEST(IndexPageTest, EveryOtherPathIsAPlainNotFoundWithoutPageHeaders) {
  // Near misses: a trailing slash, an extra segment, an empty path, an encoded slash and a
  // trailing space. None of them is served, so matching is on the exact path.
  const char* paths[] = {"/index.html",    "/health/", "/app.js/", "/app.css/x", "/favicon.ico",
                         "/setup-script/", "",         "/%2F",     "/ "};
  for (const char* method : {"GET", "POST"}) {
    for (const char* path : paths) {
      SCOPED_TRACE(std::string(method) + " " + path);
      auto req = request(method, path);
      auto res = run(handleIndex, req);
      EXPECT_EQ(res.status(), 404);
      EXPECT_EQ(res.body(), "404 page not found\n");
      // The not-found reply carries only these two headers; the page's policy headers are absent.
      EXPECT_EQ(headerNames(res),
                (std::vector<std::string>{"Content-Type", "X-Content-Type-Options"}));
      EXPECT_EQ(res.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(IndexPageTest, PageHeadersReplaceEarlierValuesAndWriteNoStatus) {
  http::Response res;
  res.set("Content-Type", "application/json");
  res.set("Referrer-Policy", "unsafe-url");
  res.set("Vary", "Origin");
  // Content-Type and Referrer-Policy were already set and get overwritten, while Vary is left
  // alone. The count of 5 is Vary plus the four page headers, which shows the values were replaced
  // and not added twice.
  setPageHeaders(res, "text/css; charset=utf-8");
  // setPageHeaders only fills headers: no status is written and no body is started.
  EXPECT_FALSE(res.written());
  EXPECT_TRUE(res.body().empty());
  EXPECT_EQ(res.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(res.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res.get("Vary"), "Origin");
  EXPECT_EQ(res.headers().size(), 5u);
}

// The assets are embedded at build time; what the program serves must be the files byte for byte.
TEST(IndexPageTest, EmbeddedAssetsMatchTheFilesInTheSourceTree) {
  struct Case {
    const char* file;
    std::string_view embedded;
  };
  const Case cases[] = {
      {"index.html", web::indexHtml},
      {"app.js", web::appJs},
      {"app.css", web::appCss},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Binary mode keeps line endings untouched, so the comparison really is byte for byte.
    std::ifstream in(std::string(QPA_SOURCE_DIR) + "/web/" + c.file, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read the asset";
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(c.embedded, text.str());
  }
}
