#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "cli/client.h"
#include "client/request.h"
#include "mail/transport.h"
#include "wire/common.h"

namespace zk::cli {

// No body to send, no answer to read.
struct noJSON {};
inline constexpr const noJSON* kNoBody = nullptr;
inline constexpr noJSON* kNoAnswer = nullptr;

// A JSON object given member by member, sent as it is.
base::json::RawMessage jsonObject(const std::function<void(base::json::ObjectWriter&)>& fill);

// The JSON transfer: body (when not null) encoded, the answer of the
// expected status decoded into out (when not null), keys out does not know
// ignored.
template <class B, class R>
Result<> doJSON(const Client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                const B* body, R* out, int expected) {
  std::optional<std::string> encoded;
  if constexpr (!std::is_same_v<B, noJSON>) {
    if (body != nullptr) {
      auto e = base::json::Marshal(*body);
      if (!e) return base::Fail(base::Errorf("marshal body: %w", e.error()));
      encoded = std::move(*e);
    }
  }
  auto answer = c.transfer(ctx, method, path, encoded, expected);
  if (!answer) return base::Fail(answer.error());
  if constexpr (!std::is_same_v<R, noJSON>) {
    if (out != nullptr) {
      base::json::Decoder d(*answer, base::json::ReadOptions::Lenient());
      if (auto r = d.Decode(*out); !r) {
        return base::Fail(base::Errorf("decode %s %s response: %w", method, path, r.error()));
      }
    }
  }
  return {};
}

// "<prefix>: <err>", err still matching through Is.
Error prefixed(std::string_view prefix, const Error& err);

// A call whose answer is T, with prefix in front of its error (none when
// empty).
template <class T, class B>
Result<T> answerOf(const Client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                   const B* body, std::string_view prefix, int expected = 200) {
  T out;
  if (auto r = doJSON(c, ctx, method, path, body, &out, expected); !r) {
    return base::Fail(prefix.empty() ? r.error() : prefixed(prefix, r.error()));
  }
  return out;
}
// A call without an answer, prefixed as answerOf.
template <class B>
Result<> callOf(const Client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                const B* body, std::string_view prefix, int expected) {
  if (auto r = doJSON(c, ctx, method, path, body, kNoAnswer, expected); !r) {
    return base::Fail(prefix.empty() ? r.error() : prefixed(prefix, r.error()));
  }
  return {};
}

// caps, or null when it is empty.
std::optional<std::vector<std::string>> capsOrNull(const std::vector<std::string>& caps);

// "?project=" and the project, escaped: for routes that always send it.
std::string projectQuery(const std::string& project);

// "?" and the encoded query, or "" when it is empty.
std::string withQuery(const std::string& encoded);

// The coordinator's message routes, spoken through c's JSON transfer.
class httpTransport final : public mail::MessageTransport {
 public:
  explicit httpTransport(const Client& c) : c_(c) {}
  Result<> AckMessage(const base::Context& ctx, const std::string& id, const std::string& recipient) override;
  Result<std::vector<wire::Message>> Inbox(const base::Context& ctx, const std::string& project,
                                           const std::string& recipient, bool unacked_only) override;
  Result<> MarkReadMessage(const base::Context& ctx, const std::string& id, const std::string& recipient) override;
  Result<wire::MessageStatus> MessageStatus(const base::Context& ctx, const std::string& id,
                                            const std::string& sender) override;
  Result<wire::Message> OpenMessage(const base::Context& ctx, const std::string& id,
                                    const std::string& recipient) override;
  mail::SentMessage SendMessage(const base::Context& ctx, const wire::Message& msg) override;
  Result<> UnreadMessage(const base::Context& ctx, const std::string& id, const std::string& recipient) override;

 private:
  const Client& c_;
};

// Help mode's transport: every operation refused at once.
class refusingMessages final : public mail::MessageTransport {
 public:
  Result<> AckMessage(const base::Context&, const std::string&, const std::string&) override;
  Result<std::vector<wire::Message>> Inbox(const base::Context&, const std::string&, const std::string&, bool) override;
  Result<> MarkReadMessage(const base::Context&, const std::string&, const std::string&) override;
  Result<wire::MessageStatus> MessageStatus(const base::Context&, const std::string&, const std::string&) override;
  Result<wire::Message> OpenMessage(const base::Context&, const std::string&, const std::string&) override;
  mail::SentMessage SendMessage(const base::Context&, const wire::Message&) override;
  Result<> UnreadMessage(const base::Context&, const std::string&, const std::string&) override;
};

}  // namespace zk::cli
