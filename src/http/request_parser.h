// The server's request parser: Beast's HTTP/1.1 parsing, keeping the request line and the header
// fields as they arrived (any number of fields, each as long as the header limit allows) and
// collecting the body in the pieces that reading delivers.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <string>

#include "http/types.h"

namespace qpa::http {

// The most that a chunk-size line, extensions included, may take. Real clients send a few hex
// digits; without a bound an endless extension would be held in memory until the read
// time-out, past both the header limit and the body cap.
inline constexpr std::size_t chunkLineLimit = 4096;

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  Fields& fields() { return fields_; }
  // The body bytes parsed since the last call; the caller takes them over.
  std::string takeBody() { return std::exchange(body_, {}); }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    fields_.emplace_back(std::string(name.data(), name.size()),
                         std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override {
    body_.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override {
    // A line that arrived whole is held to the limit too (the size takes at least one digit),
    // so the outcome does not depend on how the bytes were cut.
    if (extensions.size() > chunkLineLimit - 1) ec = boost::beast::http::error::bad_chunk_extension;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    body_.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::string method_;
  std::string target_;
  int version_ = 11;
  Fields fields_;
  std::string body_;
};

}  // namespace qpa::http
