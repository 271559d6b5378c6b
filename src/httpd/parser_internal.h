// A request parser over Beast's strict HTTP/1.1 parser: it fills our own
// Request and hands body bytes to the connection, which owns the buffers.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string>

#include "httpd/message.h"

namespace zk::httpd {

class requestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  // Body bytes are appended to *body as they are parsed.
  requestParser(Request& req, std::string* body) : req_(req), body_(body) {}

  // Transfer-Encoding fields seen, and whether every one was exactly
  // "chunked": anything else is refused, as is a second one.
  int transfer_encodings = 0;
  bool only_chunked = true;
  bool expect_continue = false;
  std::uint64_t body_bytes = 0;

  void RedirectBody(std::string* body) { body_ = body; }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    req_.Method.assign(method.data(), method.size());
    req_.Target.assign(target.data(), target.size());
    req_.Version = version;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override {
    if (f == boost::beast::http::field::transfer_encoding) {
      ++transfer_encodings;
      if (!boost::beast::iequals(value, "chunked")) only_chunked = false;
    }
    if (f == boost::beast::http::field::expect && boost::beast::iequals(value, "100-continue")) {
      expect_continue = true;
    }
    req_.Headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override {
    if (body_) body_->append(body.data(), body.size());
    body_bytes += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    if (body_) body_->append(body.data(), body.size());
    body_bytes += body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
  std::string* body_;
};

}  // namespace zk::httpd
