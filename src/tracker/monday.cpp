// monday.com items of one board, over its GraphQL API with an exchange of
// its own: monday wants the token without a scheme word and a pinned API
// version, and reports failures in its own words.
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

struct mondayError {
  std::string Message;
};
template <class Io>
void JSONFields(Io& io, mondayError& e) {
  io.Field("message", e.Message);
}

// Data stays raw so that errors can be looked at before it is decoded, and so that one envelope
// serves every type of destination.
struct mondayEnvelope {
  json::RawMessage Data;
  std::vector<mondayError> Errors;
};
template <class Io>
void JSONFields(Io& io, mondayEnvelope& e) {
  io.Field("data", e.Data);
  io.Field("errors", e.Errors);
}

struct mondayColumn {
  std::string Text;
};
template <class Io>
void JSONFields(Io& io, mondayColumn& c) {
  io.Field("text", c.Text);
}

// The search asks for the "status" column alone, so ColumnValues holds that column's value or is
// empty.
struct mondayItem {
  std::string ID;
  std::string Name;
  std::vector<mondayColumn> ColumnValues;
};
template <class Io>
void JSONFields(Io& io, mondayItem& i) {
  io.Field("id", i.ID);
  io.Field("name", i.Name);
  io.Field("column_values", i.ColumnValues);
}

struct mondayPage {
  std::vector<mondayItem> Items;
};
template <class Io>
void JSONFields(Io& io, mondayPage& p) {
  io.Field("items", p.Items);
}

struct mondayBoard {
  mondayPage ItemsPage;
};
template <class Io>
void JSONFields(Io& io, mondayBoard& b) {
  io.Field("items_page", b.ItemsPage);
}

// The levels follow the search query: boards, then items_page, then items. Boards is a list
// because the query selects by ids, even when it names just one.
struct mondayBoards {
  std::vector<mondayBoard> Boards;
};
template <class Io>
void JSONFields(Io& io, mondayBoards& b) {
  io.Field("boards", b.Boards);
}

// Ids are spliced into the GraphQL text bare, so only digits may go there.
bool decimal(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range. "12a", "-1" and "1 2" are
  // refused.
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> boardID(const Config& cfg) {
  // Trimmed before the check, so " 42 " gives the board 42. An empty query fails here as well.
  std::string board = base::TrimSpace(cfg.Query);
  if (!decimal(board)) return base::Fail(base::NewError("monday: query must be the board id"));
  return board;
}

Result<std::string> itemID(std::string_view id) {
  // Unlike the board id, the item id isn't trimmed: " 42" is refused.
  if (!decimal(id)) return base::Fail(base::Errorf("monday: item id %q is not a number", id));
  return std::string(id);
}

// One GraphQL exchange; dest, when given, receives "data".
template <class T>
Result<> mondayGQL(const Context& ctx, std::string_view query, T* dest, const Config& cfg) {
  auto req = httpc::NewRequest("POST", mondayEndpoint(cfg),
                               jsonBody(jsonObject({{"query", json::Value::String(std::string(query))}})));
  // An error from building the request can quote the endpoint, so URL secrets are taken out before
  // it is passed on.
  if (!req) return base::Fail(httpc::WithoutURLSecrets(req.error()));
  // Sets the whole header list at once, so nothing else may be added to it before this line.
  req->Header = {{"Authorization", cfg.Token}, {"Content-Type", "application/json"}, {"API-Version", "2024-01"}};
  // monday's sign-in, both of them: neither follows a redirect elsewhere.
  req->Credentials = {"Authorization", "API-Version"};
  auto body = httpc::Call(ctx, sharedClient(), *req, "monday", kTrackerCall);
  if (!body) return base::Fail(body.error());
  mondayEnvelope envelope;
  if (auto r = json::Unmarshal(*body, envelope); !r) return base::Fail(base::Errorf("monday: decode: %w", r.error()));
  // Checked before data is touched, since a GraphQL answer can carry errors under a successful
  // status. The first message stands for all of them.
  if (!envelope.Errors.empty()) return base::Fail(base::Errorf("monday: %s", envelope.Errors.front().Message));
  // Comes after the error check, so a mutation that passes no destination still reports its
  // failure.
  if (dest == nullptr) return {};
  return json::Unmarshal(envelope.Data.Text, *dest);
}

class mondayProvider final : public Provider {
 public:
  std::string Name() const override { return "monday"; }

  // One page of up to 100 items is requested from the board. For the query "42" the text begins
  // "query { boards(ids: 42) { items_page(limit: 100)", with the id unquoted.
  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    auto board = boardID(cfg);
    if (!board) return base::Fail(board.error());
    mondayBoards answer;
    auto r = mondayGQL(ctx,
                       base::Sprintf("query { boards(ids: %s) { items_page(limit: 100) { items { id name "
                                     "column_values(ids: [\"status\"]) { text } } } } }",
                                     *board),
                       &answer, cfg);
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    for (const auto& b : answer.Boards) {
      for (const auto& i : b.ItemsPage.Items) {
        // An item without a status value is kept, with an empty status; the check also keeps
        // front() off an empty vector.
        items.push_back({i.ID, i.Name, i.ColumnValues.empty() ? "" : i.ColumnValues.front().Text});
      }
    }
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    auto item = itemID(id);
    if (!item) return base::Fail(item.error());
    // The type has to be named because T can't be deduced from nullptr; nothing is decoded into
    // it. The item id goes in bare after the digit check, the text as a quoted string.
    return mondayGQL<mondayBoards>(
        ctx, base::Sprintf("mutation { create_update(item_id: %s, body: %s) { id } }", *item, gqlStr(text)), nullptr,
        cfg);
  }

  // The name becomes the status column's label as it is; monday has no
  // lookup to fail.
  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    // Both ids are checked before anything is sent. The item comes first, so when both are bad its
    // error is the one reported.
    auto item = itemID(id);
    if (!item) return base::Fail(item.error());
    auto board = boardID(cfg);
    if (!board) return base::Fail(board.error());
    return mondayGQL<mondayBoards>(
        ctx,
        base::Sprintf("mutation { change_simple_column_value(item_id: %s, board_id: %s, column_id: \"status\", "
                      "value: %s) { id } }",
                      *item, *board, gqlStr(status)),
        nullptr, cfg);
  }
};

}  // namespace

std::string mondayEndpoint(const Config& cfg) {
  // Used as configured, with no trimming, since no path is added to it.
  return cfg.BaseURL.empty() ? std::string(kMondayPublicEndpoint) : cfg.BaseURL;
}

const Provider& mondayConnector() {
  // Shared by all callers, which works because the provider keeps no state between calls.
  static const mondayProvider p;
  return p;
}

}  // namespace zk::tracker
