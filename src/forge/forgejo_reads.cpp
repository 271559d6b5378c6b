// The Forgejo reads of the automatic-land gate: the open pull request of a
// branch, its changed files, a file at a commit, and its diff. Every read is
// strict: a cut body, a listing that may be partial or an answer of an
// unexpected shape is refused, never read as a smaller change.
#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/text.h"
#include "forge/forgejo_internal.h"

namespace zk::forge {

namespace {

namespace json = base::json;

struct headRef {
  std::string SHA;
};
template <class Io>
void JSONFields(Io& io, headRef& h) {
  io.Field("sha", h.SHA);
}

struct pullAnswer {
  headRef Head;
};
template <class Io>
void JSONFields(Io& io, pullAnswer& p) {
  io.Field("head", p.Head);
}

// One element of the files listing. The line counts are optional so that a count with no value is
// passed on as such and not as 0 changed lines.
struct prFileEntry {
  std::string Filename;
  std::string Status;
  std::string PreviousFilename;
  std::optional<int64_t> Additions;
  std::optional<int64_t> Deletions;
};
template <class Io>
void JSONFields(Io& io, prFileEntry& e) {
  io.Field("filename", e.Filename);
  io.Field("status", e.Status);
  io.Field("previous_filename", e.PreviousFilename);
  io.Field("additions", e.Additions);
  io.Field("deletions", e.Deletions);
}

// Sent as the limit of the one request PRFiles makes. A change set that needs a second page is
// refused and not paged.
constexpr int kFilesPageSize = 50;
// Matched letter for letter, so a status in another case or a new one from the forge makes the
// listing incomplete until it is added here.
constexpr std::array<std::string_view, 4> kFileStatuses = {"added", "changed", "deleted", "renamed"};

// Returns a view into s, so s must outlive it; input that is blank throughout gives an empty view.
// For two spaces followed by [] the result is [].
std::string_view trimLeadingBlanks(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

// The shape of a refused listing: no files, not complete, and the reason as headline and detail.
// It is an ordinary value and not an error, so a caller must look at Complete before it relies on
// an empty Files.
config::MeasuredDiff incomplete(std::string_view headline, const std::string& detail) {
  return config::MeasuredDiff{{}, false, std::string(headline) + ": " + detail};
}

// Reads the pull request by number and returns its trimmed head sha. Status is checked before
// decoding, so that an error answer which happens to be JSON is not taken for a pull request.
Result<std::string> prHeadSHA(const Context& ctx, const httpc::Client& client, const forgejoAPI& api, int64_t number) {
  auto req = forgejoRequest(api, "GET", api.Root + base::Sprintf("/pulls/%d", number));
  if (!req) return base::Fail(req.error());
  req->MaxBody = maxPRBodyBytes;
  auto resp = doAPI(ctx, client, *req);
  if (!resp) return base::Fail(base::Errorf("forgejo pull request #%d: %w", number, resp.error()));
  if (auto ok = expectStatus(*resp, base::Sprintf("forgejo pull request #%d", number), {200}); !ok)
    return base::Fail(ok.error());
  // The decoder sees the first maxPRBodyBytes only: a value that runs past
  // them does not decode.
  json::Decoder decoder(std::string_view(resp->Body).substr(0, maxPRBodyBytes), json::ReadOptions::Lenient());
  pullAnswer pr;
  if (auto r = decoder.Decode(pr); !r) {
    // When the transfer broke off, the decode error is only a consequence, so the transport error
    // is reported in its place.
    const Error cause = resp->BodyError ? resp->BodyError : r.error();
    return base::Fail(base::Errorf("forgejo pull request #%d: decode: %w", number, cause));
  }
  // A missing or blank sha would tie the result to no commit, hence the failure instead of an
  // empty string.
  std::string sha = base::TrimSpace(pr.Head.SHA);
  if (sha.empty()) {
    return base::Fail(base::Errorf(
        "forgejo pull request #%d reported no head commit, so what its file list measures cannot be established",
        number));
  }
  return sha;
}

}  // namespace

// Describes how a body begins, worded to follow the word begins in a message. Up to 40 bytes are
// quoted whole; a body of 41 gives its first 40 and an ellipsis, which keeps a long error page out
// of the text.
std::string prFilesQuoteHead(std::string_view trimmed_body) {
  if (trimmed_body.empty()) return "with nothing at all";
  if (trimmed_body.size() <= 40) return base::Quote(trimmed_body);
  return base::Quote(trimmed_body.substr(0, 40)) + "…";
}

// Has three outcomes: an error, an empty optional when the branch has no open pull request into
// base, or its number and head. The head comes from a second request, made only once the listing
// has given a usable number.
Result<std::optional<OpenPR>> forgejo::OpenPRFor(const Context& ctx, const Config& cfg, std::string_view head,
                                                 std::string_view base) const {
  auto api = forgejoAPIFor(cfg);
  if (!api) return base::Fail(api.error());
  const httpc::Client client = apiClient();
  auto open = findOpenPR(ctx, client, *api, head, base);
  if (!open) {
    return base::Fail(base::Errorf("forgejo open pull request for %q into %q: %w", head, base, open.error()));
  }
  if (!*open) return std::optional<OpenPR>();
  const int64_t number = (*open)->Number;
  if (number <= 0) {
    return base::Fail(
        base::Errorf("forgejo returned an open pull request for %q into %q with index %d, which is not a usable index",
                     head, base, number));
  }
  auto sha = prHeadSHA(ctx, client, *api, number);
  if (!sha) return base::Fail(sha.error());
  return std::optional<OpenPR>(OpenPR{number, *sha});
}

namespace {

// A body cut short, too large, not answered with 200 or not a JSON array is
// no file list; none: it may be decoded.
std::optional<config::MeasuredDiff> unreadableListing(const httpc::Response& resp, int64_t number) {
  // The order of the tests picks the reason: a broken or oversized body is named first, whatever
  // its status, because its content cannot be judged.
  if (resp.BodyError) {
    return incomplete("the pull request's file list could not be read from the response",
                      base::Sprintf("reading the file list of pull request #%d failed after %d bytes: %v", number,
                                    resp.Body.size(), resp.BodyError));
  }
  if (resp.OverCap) {
    return incomplete("the pull request's file list is too large to read",
                      base::Sprintf("the file list of pull request #%d is over %d bytes, which this reader will not "
                                    "decode because a truncated body decodes as a SHORTER change set rather than as "
                                    "an error",
                                    number, maxPRFilesBytes));
  }
  if (resp.Status != 200) {
    return incomplete("the forge did not answer the pull request's file list with 200",
                      base::Sprintf("the file list of pull request #%d came back with status %d, so nothing about "
                                    "this change set's size was measured",
                                    number, resp.Status));
  }
  // JSON allows blanks before a value, so a list that starts on a new line still passes.
  std::string_view trimmed = trimLeadingBlanks(resp.Body);
  if (!trimmed.starts_with('[')) {
    return incomplete("the pull request's file list is not a JSON array",
                      base::Sprintf("the file list of pull request #%d begins %s, not with '[', so it is not a list "
                                    "of files: a body such as null, {} or {\"message\": …} decodes into an EMPTY "
                                    "list and would read as a change set of no files",
                                    number, prFilesQuoteHead(trimmed)));
  }
  return std::nullopt;
}

// The forge must say that no more files follow, and its own count must be
// the number of entries that arrived; none: the listing is whole.
std::optional<config::MeasuredDiff> partialListing(const httpc::Response& resp, int64_t number, size_t entries) {
  // Headers are judged in turn: X-HasMore must be present, boolean and false, then X-Total-Count
  // must equal entries. With 2 entries, false and 2 pass, while false and 3 is refused. A blank
  // header counts as missing.
  const std::string has_more = resp.Get("X-HasMore");
  if (base::TrimSpace(has_more).empty()) {
    return incomplete("the forge did not say whether more files follow",
                      base::Sprintf("the file list of pull request #%d carries no X-HasMore header, so whether this "
                                    "is the whole listing is unknown — and an unknown listing cannot be bounded by "
                                    "its visible part",
                                    number));
  }
  auto more = base::ParseBool(base::TrimSpace(has_more));
  if (!more) {
    return incomplete("the forge's X-HasMore header is not a boolean",
                      base::Sprintf("the file list of pull request #%d carries X-HasMore: %q, which is not a boolean",
                                    number, has_more));
  }
  if (*more) {
    return incomplete("the forge says more files follow",
                      base::Sprintf("pull request #%d has more changed files than the %d this reader asks for; a "
                                    "change set that large is past every automatic-land bound anyway, so it is "
                                    "refused rather than paged",
                                    number, kFilesPageSize));
  }
  const std::string total = resp.Get("X-Total-Count");
  if (base::TrimSpace(total).empty()) {
    return incomplete("the forge did not say how many files the pull request changes",
                      base::Sprintf("the file list of pull request #%d carries no X-Total-Count header, so the "
                                    "forge's own count cannot be checked against the %d entries it returned",
                                    number, entries));
  }
  auto count = base::Atoi(base::TrimSpace(total));
  if (!count) {
    return incomplete("the forge's X-Total-Count header is not a whole number",
                      base::Sprintf("the file list of pull request #%d carries X-Total-Count: %q, which is not a "
                                    "whole number",
                                    number, total));
  }
  if (*count != static_cast<int64_t>(entries)) {
    return incomplete("the forge's own file count disagrees with the list it returned",
                      base::Sprintf("pull request #%d reports X-Total-Count: %d but returned %d entries, so the "
                                    "listing that arrived is not the listing the forge says exists",
                                    number, *count, entries));
  }
  return std::nullopt;
}

// The change set of a whole listing: every entry names a file and has a
// status whose line counts this reader understands.
config::MeasuredDiff changedFiles(const std::vector<prFileEntry>& entries, int64_t number) {
  // An early return below hands back a value from incomplete, so files already collected in diff
  // are dropped and one bad entry voids the whole listing.
  config::MeasuredDiff diff;
  for (size_t i = 0; i < entries.size(); ++i) {
    const prFileEntry& e = entries[i];
    const std::string name = base::TrimSpace(e.Filename);
    const std::string previous = base::TrimSpace(e.PreviousFilename);
    // One of the two names is enough. The trimmed copies serve this test and the messages; the
    // entry is stored with the names as the forge sent them.
    if (name.empty() && previous.empty()) {
      return incomplete("a listed file has no name",
                        base::Sprintf("entry %d of pull request #%d's file list names no file, so this listing "
                                      "cannot be read as a change set",
                                      i, number));
    }
    if (std::find(kFileStatuses.begin(), kFileStatuses.end(), e.Status) == kFileStatuses.end()) {
      return incomplete("a listed file carries a status this reader does not know",
                        base::Sprintf("entry %d of pull request #%d's file list (%q) has status %q, which this reader "
                                      "does not know; its line counts may mean something this check would measure "
                                      "wrongly",
                                      i, number, name.empty() ? previous : name, e.Status));
    }
    diff.Files.push_back(config::ChangedFile{e.Filename, e.PreviousFilename, e.Additions, e.Deletions, false});
  }
  // Set last, once each entry has passed. An empty list with a count of 0 gets here too and is a
  // complete change set of no files.
  diff.Complete = true;
  return diff;
}

}  // namespace

// Failures split in two: a bad configuration, request or transport is an error, while an answer
// that cannot be relied on comes back as a value with Complete false and the reason. Callers have
// to check both.
Result<config::MeasuredDiff> forgejo::PRFiles(const Context& ctx, const Config& cfg, int64_t number) const {
  auto api = forgejoAPIFor(cfg);
  if (!api) return base::Fail(api.error());
  auto req = forgejoRequest(*api, "GET", api->Root + base::Sprintf("/pulls/%d/files?limit=%d", number, kFilesPageSize));
  if (!req) return base::Fail(req.error());
  req->MaxBody = maxPRFilesBytes;
  auto resp = doAPI(ctx, apiClient(), *req);
  if (!resp) return base::Fail(base::Errorf("forgejo pull request #%d files: %w", number, resp.error()));

  // Must precede the decoding, since a body it rejects could still decode into a shorter or empty
  // list.
  if (auto bad = unreadableListing(*resp, number)) return *bad;
  std::vector<prFileEntry> entries;
  if (auto r = json::Unmarshal(resp->Body, entries); !r) {
    return incomplete("the pull request's file list could not be decoded",
                      base::Sprintf("the file list of pull request #%d did not decode: %v", number, r.error()));
  }
  // Needs the decoded count, so it follows the decoding; the entries are judged one by one only
  // when the listing is whole.
  if (auto partial = partialListing(*resp, number, entries.size())) return *partial;
  return changedFiles(entries, number);
}

// Returns the content of one file as it stands at ref. An empty file is a valid result here, and a
// missing one fails with an error that wraps ErrNoSuchFile, so the caller can tell it from a
// failed read.
Result<std::string> forgejo::FileAtRef(const Context& ctx, const Config& cfg, std::string_view path,
                                       std::string_view ref) const {
  if (base::TrimSpace(path).empty()) return base::Fail(base::NewError("forgejo raw file: no path was given"));
  if (base::TrimSpace(ref).empty()) {
    return base::Fail(base::Errorf(
        "forgejo raw file %q: no ref was given, and a file read at no particular commit does not say what would be "
        "landed",
        path));
  }
  std::string escaped;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The segment is compared as a whole: a..b is accepted, a/../b is not.
    if (segment == "..") {
      return base::Fail(base::Errorf(
          "forgejo raw file %q: a path segment is %q, which does not name a file inside the repository", path, ".."));
    }
    if (start > 0) escaped += '/';
    escaped += base::PathEscape(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto api = forgejoAPIFor(cfg);
  if (!api) return base::Fail(api.error());
  // Escaping ref keeps a character such as & or # in a branch name from ending the parameter.
  auto req = forgejoRequest(*api, "GET", api->Root + "/raw/" + escaped + "?ref=" + base::QueryEscape(ref));
  if (!req) return base::Fail(req.error());
  req->MaxBody = maxRawFileBytes;
  auto resp = doAPI(ctx, apiClient(), *req);
  if (!resp) return base::Fail(base::Errorf("forgejo raw file %q at %s: %w", path, ref, resp.error()));
  // Tested before the body errors, because the status alone settles it, even if the body of the
  // 404 was cut.
  if (resp->Status == 404) return base::Fail(base::Errorf("%w: %q at %s", ErrNoSuchFile(), path, ref));
  if (resp->BodyError) {
    return base::Fail(base::Errorf("forgejo raw file %q at %s: reading the body failed after %d bytes: %w", path, ref,
                                   resp->Body.size(), resp->BodyError));
  }
  if (resp->OverCap) {
    return base::Fail(base::Errorf(
        "forgejo raw file %q at %s is over %d bytes, which this reader will not decode: a truncated file parses as a "
        "file WITHOUT whatever was cut off it",
        path, ref, maxRawFileBytes));
  }
  if (resp->Status != 200) {
    return base::Fail(
        base::Errorf("forgejo raw file %q at %s came back with status %d, so nothing about its content was read", path,
                     ref, resp->Status));
  }
  return std::move(resp->Body);
}

// Fetches the diff as text for scanning. Unlike prHeadSHA, which can use a JSON value that ends
// within the cap, it needs the whole body, so an answer over the cap is refused.
Result<std::string> forgejo::PRDiffText(const Context& ctx, const Config& cfg, int64_t number) const {
  if (number <= 0) return base::Fail(base::Errorf("forgejo pull request diff: %d is not a usable index", number));
  auto api = forgejoAPIFor(cfg);
  if (!api) return base::Fail(api.error());
  auto req = forgejoRequest(*api, "GET", api->Root + base::Sprintf("/pulls/%d.diff", number));
  if (!req) return base::Fail(req.error());
  req->MaxBody = maxPRBodyBytes;
  auto resp = doAPI(ctx, apiClient(), *req);
  if (!resp) return base::Fail(base::Errorf("forgejo pull request #%d diff: %w", number, resp.error()));
  if (resp->BodyError) {
    return base::Fail(base::Errorf("forgejo pull request #%d diff: reading the body failed after %d bytes: %w", number,
                                   resp->Body.size(), resp->BodyError));
  }
  if (resp->OverCap) {
    return base::Fail(base::Errorf(
        "forgejo pull request #%d diff is over %d bytes, which this reader will not decode: a truncated diff scans "
        "as a diff WITHOUT the directive it was cut from",
        number, maxPRBodyBytes));
  }
  if (resp->Status != 200) {
    return base::Fail(
        base::Errorf("forgejo pull request #%d diff came back with status %d, so nothing about its content was read",
                     number, resp->Status));
  }
  std::string_view trimmed = trimLeadingBlanks(resp->Body);
  // No text is not read as no change: a scan of it would find nothing and look like a pass.
  if (trimmed.empty()) {
    return base::Fail(
        base::Errorf("forgejo pull request #%d returned an empty diff, so its content was not scanned", number));
  }
  // A unified diff does not open with a brace or bracket, so this catches a JSON answer sent with
  // status 200.
  if (trimmed.front() == '{' || trimmed.front() == '[') {
    return base::Fail(base::Errorf(
        "forgejo pull request #%d diff begins with %q, so the body is JSON rather than a unified diff and nothing "
        "about its content was read",
        number, std::string(1, trimmed.front())));
  }
  return std::move(resp->Body);
}

}  // namespace zk::forge
