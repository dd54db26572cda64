#include "index.h"

#include "web_assets.h"

namespace qpa {

void setPageHeaders(http::Response& res, std::string_view contentType) {
  res.set("Content-Type", contentType);
  res.set("Content-Security-Policy", pageContentSecurityPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
}

namespace {

void servePage(http::Response& res, std::string_view contentType, std::string_view asset) {
  setPageHeaders(res, contentType);
  // One write: the asset is a fixed text held in the program, never read from disk.
  res.write(asset);
}

}  // namespace

boost::asio::awaitable<void> handleIndex(http::Request& req, http::Response& res) {
  if (req.path != "/") {
    http::replyText(res, "404 page not found", 404);
    co_return;
  }
  servePage(res, "text/html; charset=utf-8", web::indexHtml);
  co_return;
}

boost::asio::awaitable<void> handleAppJS(http::Request&, http::Response& res) {
  servePage(res, "text/javascript; charset=utf-8", web::appJs);
  co_return;
}

boost::asio::awaitable<void> handleAppCSS(http::Request&, http::Response& res) {
  servePage(res, "text/css; charset=utf-8", web::appCss);
  co_return;
}

}  // namespace qpa
