// The coordinator's message routes, and help mode's refusal of them.
#include "base/url.h"
#include "cli/client_internal.h"

namespace zk::cli {

namespace {

// Returns a complete query, leading ? included, so it has to come last in a path and be the only
// query there. An empty reader still sends to= with a blank value.
std::string toQuery(const std::string& reader) { return "?to=" + base::QueryEscape(reader); }

}  // namespace

// The id is a path segment and the recipient a query value, and each is escaped for its own place.
// The error is returned as doJSON gave it, without the prefix that Inbox and OpenMessage add.
Result<> httpTransport::AckMessage(const base::Context& ctx, const std::string& id, const std::string& recipient) {
  return doJSON(c_, ctx, "POST", "/messages/" + client::Segment(id) + "/ack" + toQuery(recipient), kNoBody, kNoAnswer,
                204);
}

// The three filters are independent, and each is sent only when set: recipient "ana" with
// unacked_only gives to=ana and unacked=1. When unacked_only is false the key is left out, not
// sent as 0.
Result<std::vector<wire::Message>> httpTransport::Inbox(const base::Context& ctx, const std::string& project,
                                                        const std::string& recipient, bool unacked_only) {
  base::Values q;
  if (!project.empty()) q.Set("project", project);
  if (!recipient.empty()) q.Set("to", recipient);
  if (unacked_only) q.Set("unacked", "1");
  std::vector<wire::Message> out;
  if (auto r = doJSON(c_, ctx, "GET", "/messages" + withQuery(q.Encode()), kNoBody, &out, 200); !r) {
    // %w keeps the original error inside the new one, so the added prefix does not hide the cause.
    return base::Fail(base::Errorf("inbox: %w", r.error()));
  }
  return out;
}

Result<> httpTransport::MarkReadMessage(const base::Context& ctx, const std::string& id, const std::string& recipient) {
  return doJSON(c_, ctx, "POST", "/messages/" + client::Segment(id) + "/read" + toQuery(recipient), kNoBody, kNoAnswer,
                204);
}

// The counterpart of MarkReadMessage: the same /read path and recipient, with DELETE in place of
// POST.
Result<> httpTransport::UnreadMessage(const base::Context& ctx, const std::string& id, const std::string& recipient) {
  return doJSON(c_, ctx, "DELETE", "/messages/" + client::Segment(id) + "/read" + toQuery(recipient), kNoBody,
                kNoAnswer, 204);
}

// Uses POST although it returns a message, and expects 200 with a body, where the acknowledge and
// read calls expect 204 and decode nothing.
Result<wire::Message> httpTransport::OpenMessage(const base::Context& ctx, const std::string& id,
                                                 const std::string& recipient) {
  wire::Message out;
  if (auto r = doJSON(c_, ctx, "POST", "/messages/" + client::Segment(id) + "/open" + toQuery(recipient), kNoBody, &out,
                      200);
      !r) {
    return base::Fail(base::Errorf("msg show: %w", r.error()));
  }
  return out;
}

// Asked from the sender's side: the query key is from, not the to used by the calls above, so
// toQuery does not fit here.
Result<wire::MessageStatus> httpTransport::MessageStatus(const base::Context& ctx, const std::string& id,
                                                         const std::string& sender) {
  wire::MessageStatus out;
  const std::string path = "/messages/" + client::Segment(id) + "/status?from=" + base::QueryEscape(sender);
  if (auto r = doJSON(c_, ctx, "GET", path, kNoBody, &out, 200); !r) {
    return base::Fail(base::Errorf("msg status: %w", r.error()));
  }
  return out;
}

// Returns an id and an error together instead of a Result. On failure the id is empty and the
// error is set; on success the error is left at its default. Callers should test the error, not
// the id.
mail::SentMessage httpTransport::SendMessage(const base::Context& ctx, const wire::Message& msg) {
  wire::Created out;
  if (auto r = doJSON(c_, ctx, "POST", "/messages", &msg, &out, 200); !r) {
    return {"", base::Errorf("send message: %w", r.error())};
  }
  return {out.ID, {}};
}

// This and the other refusingMessages methods ignore their arguments and return the same help-mode
// error, so no request is sent.
Result<> refusingMessages::AckMessage(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(ErrHelpRefused());
}
// Fails rather than returning an empty list, so a refusal cannot be mistaken for an inbox without
// messages.
Result<std::vector<wire::Message>> refusingMessages::Inbox(const base::Context&, const std::string&, const std::string&,
                                                           bool) {
  return base::Fail(ErrHelpRefused());
}
Result<> refusingMessages::MarkReadMessage(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(ErrHelpRefused());
}
Result<wire::MessageStatus> refusingMessages::MessageStatus(const base::Context&, const std::string&,
                                                            const std::string&) {
  return base::Fail(ErrHelpRefused());
}
Result<wire::Message> refusingMessages::OpenMessage(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(ErrHelpRefused());
}
// SentMessage holds its own error, so the refusal goes in that field beside an empty id, the same
// shape as a failed send over HTTP.
mail::SentMessage refusingMessages::SendMessage(const base::Context&, const wire::Message&) {
  return {"", ErrHelpRefused()};
}
Result<> refusingMessages::UnreadMessage(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(ErrHelpRefused());
}

}  // namespace zk::cli
