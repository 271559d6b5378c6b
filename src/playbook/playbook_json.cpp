/*
 * Converts Entry, Rejection and Result to and from JSON through one field list per type. The lists
 * are templates over the reader or writer, so both directions run the same calls and their keys
 * can't drift apart. The order of the calls is the order of the keys in the output, which the
 * tests compare as text. Fields marked OmitEmpty disappear when zero or empty.
 */
#include "base/json.h"
#include "playbook/playbook.h"

namespace zk::playbook {
namespace {

namespace json = base::json;

// E is const Entry when writing and plain Entry when reading.
template <class Io, class E>
void EntryFields(Io& io, E& e) {
  io.Field("path", e.Path);
  io.Field("title", e.Title);
  io.Field("tags", e.Tags);
  io.Field("role", e.Role, json::OmitEmpty);
  io.Field("bytes", e.Bytes);
}

template <class Io, class R>
void RejectionFields(Io& io, R& r) {
  io.Field("path", r.Path);
  io.Field("line", r.Line, json::OmitEmpty);
  io.Field("reason", r.Reason);
  io.Field("role", r.Role, json::OmitEmpty);
  io.Field("malformedRoleLine", r.MalformedRoleLine, json::OmitEmpty);
}

template <class Io, class R>
void ResultFields(Io& io, R& r) {
  io.Field("checklist", r.Checklist);
  io.Field("entries", r.Entries);
  io.Field("task_tags", r.TaskTags);
  io.Field("stage", r.Stage);
  io.Field("role", r.Role, json::OmitEmpty);
  io.Field("scanned", r.Scanned);
  io.Field("tagged", r.Tagged);
  io.Field("matched", r.Matched);
  io.Field("truncated", r.Truncated);
  // Absent when nothing was left out, while "truncated" is still written as false.
  io.Field("omitted_count", r.OmittedCount, json::OmitEmpty);
  io.Field("omitted_bytes", r.OmittedBytes, json::OmitEmpty);
  io.Field("included_bytes", r.IncludedBytes);
  io.Field("max_bytes", r.MaxBytes);
  io.Field("rejected", r.Rejected, json::OmitEmpty);
  io.Field("checklistRejected", r.ChecklistRejected, json::OmitEmpty);
}

}  // namespace

void ReadJSON(json::ObjectReader& r, Entry& e) { EntryFields(r, e); }
void WriteJSON(json::ObjectWriter& w, const Entry& e) { EntryFields(w, e); }
void ReadJSON(json::ObjectReader& r, Rejection& e) { RejectionFields(r, e); }
void WriteJSON(json::ObjectWriter& w, const Rejection& e) { RejectionFields(w, e); }
void ReadJSON(json::ObjectReader& r, Result& e) { ResultFields(r, e); }
void WriteJSON(json::ObjectWriter& w, const Result& e) { ResultFields(w, e); }

}  // namespace zk::playbook
