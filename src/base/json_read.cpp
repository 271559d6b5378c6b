// Typed reading: the context and errors of a read, records' field matching
// and the number conversions.
#include <cxxabi.h>

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "base/json_internal.h"
#include "base/text.h"

namespace zk::base::json {

// An empty Field means the mismatch is at the top-level value, because FieldPath gives "" for an
// empty path_.
std::string TypeError::Message() const {
  if (Field.empty()) return "json: cannot unmarshal " + Value + " into value of type " + Type;
  return "json: cannot unmarshal " + Value + " into field " + Field + " of type " + Type;
}

std::string UnknownFieldError::Message() const { return "json: unknown field " + Quote(Key); }

std::string DuplicateKeyError::Message() const { return "json: duplicate key " + Quote(Key); }

std::string ReadContext::FieldPath() const {
  std::string path;
  for (const std::string& p : path_) {
    if (!path.empty()) path += '.';
    path += p;
  }
  return path;
}

// Kind keeps the bare kind, while Value may add the number's text, as in "number 1.5". Offset
// depends on v: in {"name":55} the 55 starts at 8 and 10 is reported, its end; in {"name":[]} the
// report is 9, just inside the bracket.
Error ReadContext::Mismatch(const json::Value& v, std::string_view type_name, bool with_number_text) const {
  auto e = std::make_shared<TypeError>();
  e->Kind = std::string(KindName(v.Kind));
  e->Value = e->Kind;
  if (with_number_text && v.Kind == Kind::Number) e->Value += " " + v.Text;
  e->Type = std::string(type_name);
  e->Field = FieldPath();
  // The offset: after a scalar, after the opening bracket of a container.
  e->Offset = (v.Kind == Kind::Array || v.Kind == Kind::Object) ? v.Offset + 1 : v.End;
  return Error(std::move(e));
}

namespace {

bool KeysMatch(std::string_view a, std::string_view b, const ReadOptions& o) {
  return o.MatchCase ? a == b : EqualFold(a, b);
}

// The first member that repeats an earlier key, or SIZE_MAX.
size_t FirstRepeat(const Value& object, const ReadOptions& o) {
  // j is the outer index, so the result is the earliest member that repeats, not the original it
  // repeats: keys a, b, B, a with case ignored give 2.
  const auto& ms = object.Members;
  for (size_t j = 1; j < ms.size(); ++j) {
    for (size_t i = 0; i < j; ++i) {
      if (KeysMatch(ms[i].Key, ms[j].Key, o)) return j;
    }
  }
  return SIZE_MAX;
}

Error RepeatError(const Member& m) {
  auto e = std::make_shared<DuplicateKeyError>();
  e->Key = m.Key;
  e->Offset = m.KeyOffset;
  return Error(std::move(e));
}

}  // namespace

// A repeat is only recorded here. Finish returns it, unless Keep has received an error for an
// earlier member by then.
ObjectReader::ObjectReader(const Value& object, ReadContext& ctx)
    : object_(object), ctx_(ctx), claimed_(object.Members.size(), false) {
  if (ctx.options().RefuseDuplicateKeys) {
    size_t j = FirstRepeat(object, ctx.options());
    if (j != SIZE_MAX) Keep(j, RepeatError(object.Members[j]));
  }
}

bool ObjectReader::Matches(std::string_view key, std::string_view name) const {
  return KeysMatch(key, name, ctx_.options());
}

void ObjectReader::Keep(size_t member, Error e) {
  // The lowest member index wins and the first error for a member stays, so the report follows
  // document order and not the order in which fields are read.
  if (member < error_at_) {
    error_at_ = member;
    error_ = std::move(e);
  }
}

// Claims nothing, so a key that is only asked about still counts as unknown in Finish. With
// repeats the last match decides: {"a":1,"a":null} gives Null.
Presence ObjectReader::Has(std::string_view name) const {
  Presence presence = Presence::Absent;
  for (const Member& m : object_.Members) {
    if (Matches(m.Key, name)) presence = m.Value.IsNull() ? Presence::Null : Presence::Present;
  }
  return presence;
}

Result<> ObjectReader::Finish() {
  if (ctx_.options().DisallowUnknownFields) {
    // Stopping at error_at_ is enough, because Keep would turn down an unknown key that comes
    // after a member already in error.
    for (size_t i = 0; i < claimed_.size() && i < error_at_; ++i) {
      if (claimed_[i]) continue;
      auto e = std::make_shared<UnknownFieldError>();
      e->Key = object_.Members[i].Key;
      e->Offset = object_.Members[i].KeyOffset;
      Keep(i, Error(std::move(e)));
      break;
    }
  }
  if (error_) return Fail(error_);
  return {};
}

namespace detail {

std::string RecordTypeName(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle allocates with malloc, so the holder releases with std::free. If demangling
  // fails, the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : t.name();
  if (name.starts_with("zk::")) name.erase(0, 4);
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

std::string IntegerTypeName(bool is_signed, size_t size, bool is_plain_int) {
  std::string base = is_signed ? "int" : "uint";
  if (is_plain_int) return base;
  return base + std::to_string(size * 8);
}

// The whole text must be consumed: 1.5 stops at the point and 1e2 at the e, so both fail, as does
// a number beyond int64.
Result<int64_t> ParseInt(std::string_view text) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size()) return Fail(NewError("not an integer"));
  return n;
}

// from_chars takes no minus sign for an unsigned type, so -1 fails here.
Result<uint64_t> ParseUint(std::string_view text) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size()) return Fail(NewError("not an unsigned integer"));
  return n;
}

Result<double> ParseDouble(std::string_view text) {
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && p == text.data() + text.size()) return d;
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses underflow too; only overflow is an error.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminated string, which a view does not promise. 1e-400 comes back as 0
    // and is accepted; 1e400 comes back infinite and is refused.
    std::string s(text);
    double v = strtod_l(s.c_str(), nullptr, c_locale);
    if (std::isfinite(v)) return v;
  }
  return Fail(NewError("number out of range"));
}

// Slices the source when the value's span lies within it, which keeps blanks and escapes as
// written. Otherwise the value is encoded anew through Writer.
RawMessage RawOf(const Value& v, const ReadContext& ctx) {
  std::string_view src = ctx.source();
  if (!src.empty() && v.End <= static_cast<int64_t>(src.size()) && v.Offset < v.End) {
    return RawMessage{std::string(src.substr(static_cast<size_t>(v.Offset), static_cast<size_t>(v.End - v.Offset)))};
  }
  Writer w;
  w.WriteValue(v);
  return RawMessage{w.buffer()};
}

// Fails at once, where ObjectReader holds the same error until Finish.
Result<> CheckDuplicateKeys(const Value& object, const ReadContext& ctx) {
  if (!ctx.options().RefuseDuplicateKeys) return {};
  size_t j = FirstRepeat(object, ctx.options());
  if (j == SIZE_MAX) return {};
  return Fail(RepeatError(object.Members[j]));
}

}  // namespace detail
}  // namespace zk::base::json
