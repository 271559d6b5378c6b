// A request parser over Beast's strict HTTP/1.1 parser: it fills our own
// Request and hands body bytes to the connection, which owns the buffers.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "httpd/message.h"

namespace zk::httpd {

class requestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  // Body bytes are appended to *body as they are parsed. Past max_fields
  // header fields, or a chunk extension past max_extension bytes, parsing
  // fails and the flag below says why.
  requestParser(Request& req, std::string* body, std::size_t max_fields, std::size_t max_extension)
      : req_(req), body_(body), max_fields_(max_fields), max_extension_(max_extension) {}

  // Transfer-Encoding fields seen, and whether every one was exactly
  // "chunked": anything else is refused, as is a second one.
  int transfer_encodings = 0;
  bool only_chunked = true;
  bool expect_continue = false;
  std::uint64_t body_bytes = 0;
  // The header as it came on the wire: request line and fields.
  std::size_t header_wire_bytes = 0;
  bool too_many_fields = false;
  bool extension_too_long = false;

  void RedirectBody(std::string* body) { body_ = body; }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    req_.Method.assign(method.data(), method.size());
    req_.Target.assign(target.data(), target.size());
    req_.Version = version;
    header_wire_bytes += method.size() + target.size() + sizeof " HTTP/1.1\r\n";
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code& ec) override {
    if (req_.Headers.size() >= max_fields_) {
      too_many_fields = true;
      ec = boost::beast::http::error::header_limit;
      return;
    }
    header_wire_bytes += name.size() + value.size() + sizeof ": \r\n" - 1;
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
  void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override {
    if (extensions.size() > max_extension_) {
      extension_too_long = true;
      ec = boost::beast::http::error::bad_chunk_extension;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    if (body_) body_->append(body.data(), body.size());
    body_bytes += body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
  std::string* body_;
  const std::size_t max_fields_;
  const std::size_t max_extension_;
};

}  // namespace zk::httpd
