// Trello cards of one list. The key and token travel in the query string,
// which no error text shows.
#include "base/format.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

// Decode target for one element of the card array. IDList fills the Item member where the other
// connectors put a status, since a Trello card's state here is the list it sits in.
struct trCard {
  std::string ID;
  std::string Name;
  std::string IDList;
};
template <class Io>
void JSONFields(Io& io, trCard& c) {
  io.Field("id", c.ID);
  io.Field("name", c.Name);
  io.Field("idList", c.IDList);
}

// The credential parameters; each request's parameters go in name order.
struct trelloParams {
  std::string Key;    // the API key, escaped
  std::string Token;  // escaped
};
// Both values are escaped once here, so the callers' format strings insert them as they stand.
// Escaping them again would turn each "%" into "%25" and spoil the credentials. The API key comes
// from the Email setting.
trelloParams trelloCreds(const Config& cfg) { return {base::QueryEscape(cfg.Email), base::QueryEscape(cfg.Token)}; }

class trelloProvider final : public Provider {
 public:
  std::string Name() const override { return "trello"; }

  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    if (cfg.Query.empty()) return base::Fail(base::NewError("trello: query must be the list id"));
    // The list id becomes part of the URL path, so it goes through pathSegment, and a rejected id
    // ends the call before any request is sent.
    auto list = pathSegment("trello", "query", cfg.Query);
    if (!list) return base::Fail(list.error());
    const trelloParams c = trelloCreds(cfg);
    // The answer is a bare JSON array, so it decodes straight into a vector with no wrapper type.
    std::vector<trCard> cards;
    // The last argument, the auth hook, is null because the credentials are already in the query.
    auto r =
        httpJSON(ctx, "GET", base::Sprintf("%s/lists/%s/cards?key=%s&token=%s", trelloBase(cfg), *list, c.Key, c.Token),
                 std::nullopt, &cards, nullptr);
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    for (const auto& card : cards) items.push_back({card.ID, card.Name, card.IDList});
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    auto card = pathSegment("trello", "item id", id);
    if (!card) return base::Fail(card.error());
    const trelloParams c = trelloCreds(cfg);
    // The comment text travels as a query parameter and the request has no body. Escaping keeps an
    // "&" in the text from starting a new parameter: "a&b" is sent as "a%26b".
    return httpJSON(ctx, "POST",
                    base::Sprintf("%s/cards/%s/actions/comments?key=%s&text=%s&token=%s", trelloBase(cfg), *card, c.Key,
                                  base::QueryEscape(text), c.Token),
                    std::nullopt, nullptr);
  }

  // The status names are list ids: the card moves to that list.
  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    auto card = pathSegment("trello", "item id", id);
    if (!card) return base::Fail(card.error());
    const trelloParams c = trelloCreds(cfg);
    // The new list id is a query value, not a path part, hence QueryEscape here and pathSegment
    // for the card.
    return httpJSON(ctx, "PUT",
                    base::Sprintf("%s/cards/%s?idList=%s&key=%s&token=%s", trelloBase(cfg), *card,
                                  base::QueryEscape(status), c.Key, c.Token),
                    std::nullopt, nullptr);
  }
};

}  // namespace

std::string trelloBase(const Config& cfg) {
  return cfg.BaseURL.empty() ? std::string(kTrelloPublicBase) : base::TrimRight(cfg.BaseURL, '/');
}

const Provider& trelloConnector() {
  static const trelloProvider p;
  return p;
}

}  // namespace zk::tracker
