// Decisions more than one provider relies on: the re-land verdict of a
// squash land, the strict reading of a compare's commit count, and the
// placeholder commit identity of the land gates.
#include <array>

#include "base/format.h"
#include "base/text.h"
#include "forge/forge_internal.h"

namespace zk::forge {

namespace {

// Visible in this file only; ErrNoSuchFile() below hands the same error to other code, which can
// match errors wrapping it.
ZK_FIXED_ERROR(errNoSuchFile, "forge: no such file at that commit")

// RFC 2606 reserves the example names and the invalid top-level domain;
// test.com is a real domain that tools use as a stand-in.
constexpr std::array<std::string_view, 5> kPlaceholderDomains = {"example.com", "example.org", "example.net",
                                                                 "test.com", "example.invalid"};
// Compared with the whole lower-cased email, so entries here and in the other two lists must be
// lower case.
constexpr std::array<std::string_view, 3> kPlaceholderAddresses = {"test@example.com", "test@test.com", "a@b"};
// Keeping the raw text lets compareCount tell an absent key, null and a quoted "3" from a real 0.
struct compareAnswer {
  base::json::RawMessage TotalCommits;  // as written; "" when the key is absent
};

template <class Io>
void JSONFields(Io& io, compareAnswer& a) {
  io.Field("total_commits", a.TotalCommits);
}

// Whole names only: "Test User" matches, "Test User Jones" does not.
constexpr std::array<std::string_view, 5> kPlaceholderNames = {"test user", "test", "unknown", "user", "your name"};

}  // namespace

const Error& ErrNoSuchFile() { return errNoSuchFile(); }

// Compares full strings, ignoring letter case; an abbreviated sha does not match its long form.
bool has(const LandedSHAs& landed, std::string_view sha) {
  for (const auto& s : landed.SHAs) {
    if (base::EqualFold(s, sha)) return true;
  }
  return false;
}

// Succeeds only when the tip equals a recorded head, and the value is then the sentence for the
// operator. Any other state is refused, with different advice for "moved" and "no record".
Result<std::string> decideSquashReland(std::string_view provider, std::string_view branch, std::string_view base,
                                       std::string_view tip, std::string_view ref, std::string_view landed_as,
                                       const LandedSHAs& landed, bool pinned) {
  // An empty tip is unknown, so it must never count as landed.
  if (!tip.empty() && has(landed, tip)) {
    if (!landed_as.empty()) return base::Sprintf("already landed as %s (%s); nothing to do", landed_as, ref);
    return base::Sprintf("already landed (%s); nothing to do", ref);
  }
  // The list is not empty here, so back() is valid: with {"old", "abc"} and tip "def" the message
  // names abc.
  if (!landed.SHAs.empty()) {
    std::string tail =
        "a second squash of an already-squashed branch would replay the branch onto a base that already carries "
        "its first land; re-file the new commits on a fresh branch";
    // A missing pin changes only the wording, not the verdict.
    if (!pinned)
      tail = "this land carries no reviewed sha, so merging would land commits that were never reviewed; " + tail;
    return base::Fail(base::Errorf(
        "%s: refusing to land %s into %s — branch moved since its land at %s (%s; its tip is now %s), so it is NOT "
        "already landed, and %s",
        provider, branch, base, landed.SHAs.back(), ref, tip, tail));
  }
  return base::Fail(base::Errorf(
      "%s: refusing to land %s into %s — a squash of this branch already landed (%s) and zelto holds NO RECORD of "
      "the commit it landed (a land made before landed commits were recorded), so whether the tip %s is that land "
      "cannot be answered. The forge's own head sha is not used for this: it reports the branch's live tip, not the "
      "landed one. Check base's tree against the tip and mark the row already landed, or re-file any new commits on "
      "a fresh branch",
      provider, branch, base, ref, tip));
}

// Zero is a valid count, so a missing or odd value must fail rather than read as 0.
Result<int64_t> compareCount(std::string_view raw) {
  std::string text = base::TrimSpace(raw);
  if (text.empty()) return base::Fail(base::NewError("compare: the forge reported no total_commits"));
  if (text == "null") {
    return base::Fail(base::NewError("compare: the forge reported total_commits null, which is not a count"));
  }
  auto n = base::Atoi(text);
  // Quotes are still in the text, so "3" fails here, as do 1.5 and 9223372036854775808, one above
  // the int64_t maximum.
  if (!n) {
    return base::Fail(base::Errorf("compare: the forge reported total_commits %s, which is not an integer", text));
  }
  if (*n < 0) return base::Fail(base::Errorf("compare: the forge reported total_commits %d, which is not a count", *n));
  return *n;
}

Result<int64_t> compareTotal(const Context& ctx, const httpc::Request& req) {
  auto resp = doAPI(ctx, apiClient(), req);
  if (!resp) return base::Fail(resp.error());
  // Checked before decoding, so an HTML 404 page is reported as a status and not as a JSON error.
  if (auto ok = expectStatus(*resp, "compare", {200}); !ok) return base::Fail(ok.error());
  compareAnswer answer;
  if (auto r = decodeBody(*resp, answer); !r) return base::Fail(base::Errorf("compare: decode: %w", r.error()));
  return compareCount(answer.TotalCommits.Text);
}

// The first match decides the reason: empty fields, then addresses, domains and names. Messages
// quote the input as given, not the lower-cased copy.
PlaceholderVerdict IsPlaceholderIdentity(std::string_view name, std::string_view email) {
  const std::string n = base::ToLower(base::TrimSpace(name));
  const std::string e = base::ToLower(base::TrimSpace(email));
  if (n.empty()) return {true, "the name is empty"};
  if (e.empty()) return {true, "the email is empty"};
  for (std::string_view address : kPlaceholderAddresses) {
    if (e == address) return {true, base::Sprintf("%q is a placeholder address", email)};
  }
  for (std::string_view d : kPlaceholderDomains) {
    if (e.ends_with("@" + std::string(d))) {
      return {true, base::Sprintf("%q is in the reserved example domain %q", email, d)};
    }
    if (e.ends_with("." + std::string(d)) && e.find('@') != std::string::npos) {
      return {true, base::Sprintf("%q is under the reserved example domain %q", email, d)};
    }
  }
  for (std::string_view placeholder : kPlaceholderNames) {
    if (n == placeholder) return {true, base::Sprintf("%q is a placeholder name", name)};
  }
  return {};
}

}  // namespace zk::forge
