// Templates behind json.h's typed reading and writing; include json.h instead.
#pragma once

#include "base/json.h"

namespace zk::base::json::detail {

// Picks at compile time how a C++ type is read from a parsed Value, written to a Writer and named
// in errors. The traits and concepts sort types into optionals, lists, string-keyed maps, numbers
// and records with their own hooks, and Read, Write and TypeName test them in a fixed order with
// if constexpr. Containers recurse into their element types. Read reports failure through its
// Result, while Write returns nothing and leaves errors to the Writer.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// bool counts as integral in the standard traits, so it is excluded here to keep true and false
// from being handled as numbers.
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Hooks found by argument-dependent lookup beside the user's type.
template <class T>
concept HasFields = requires(ObjectReader& r, T& t) {
  // Only the ObjectReader form is tested, yet Write passes an ObjectWriter and FieldNames a
  // FieldNameCollector to the same hook. Its first parameter therefore has to accept all three,
  // for instance as a template.
  JSONFields(r, t);
};
template <class T>
concept HasReadJSON = requires(ObjectReader& r, T& t) {
  ReadJSON(r, t);
};
template <class T>
concept HasWriteJSON = requires(ObjectWriter& w, const T& t) {
  WriteJSON(w, t);
};
// The return type must be exactly Result<>. A hook returning anything else does not satisfy the
// concept, and Read goes on to its later branches.
template <class T>
concept HasReadValue = requires(const Value& v, T& t, ReadContext& c) {
  { ReadJSONValue(v, t, c) } -> std::same_as<Result<>>;
};
template <class T>
concept HasWriteValue = requires(Writer& w, const T& t) {
  WriteJSONValue(w, t);
};
template <class T>
concept HasTypeName = requires(const T* p) {
  { JSONTypeName(p) } -> std::convertible_to<std::string>;
};

// "config.StageDef" for zk::config::StageDef.
std::string RecordTypeName(const std::type_info& t);
std::string IntegerTypeName(bool is_signed, size_t size, bool is_plain_int);

Result<int64_t> ParseInt(std::string_view text);
Result<uint64_t> ParseUint(std::string_view text);
// A JSON number as a double: fails only on overflow (underflow reads as 0).
Result<double> ParseDouble(std::string_view text);
RawMessage RawOf(const Value& v, const ReadContext& ctx);
Result<> CheckDuplicateKeys(const Value& object, const ReadContext& ctx);

// Builds the name from the outside in: std::map<std::string, std::vector<double>> gives
// "map[string][]float64". An optional adds nothing to the name of what it holds.
template <class T>
std::string TypeName() {
  if constexpr (HasTypeName<T>) {
    // The pointer only selects the overload and is null, so a JSONTypeName hook must not
    // dereference it.
    return std::string(JSONTypeName(static_cast<const T*>(nullptr)));
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return IntegerTypeName(std::is_signed_v<T>, sizeof(T), std::is_same_v<T, int> || std::is_same_v<T, unsigned>);
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return "json.RawMessage";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else {
    return RecordTypeName(typeid(T));
  }
}

// The order of branches matters. Value, RawMessage and types with ReadJSONValue come before the
// null rule, so they receive null themselves; the remaining types never see it. On failure, out
// may already hold part of the input.
template <class T>
Result<> Read(const Value& v, T& out, ReadContext& ctx) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    out = RawOf(v, ctx);
    return {};
  } else if constexpr (HasReadValue<T>) {
    return ReadJSONValue(v, out, ctx);
  } else if constexpr (IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    // An optional that already holds something is read into rather than replaced, so a record
    // inside it keeps the fields the input does not set.
    if (!out) out.emplace();
    return Read(v, *out, ctx);
  } else {
    if (v.IsNull()) {
      // null leaves a plain value as it is and empties a list or map.
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (v.Kind != Kind::Bool) return Fail(ctx.Mismatch(v, TypeName<T>()));
      out = v.Boolean;
      return {};
    } else if constexpr (Integer<T>) {
      if (v.Kind != Kind::Number) return Fail(ctx.Mismatch(v, TypeName<T>()));
      if constexpr (std::is_signed_v<T>) {
        Result<int64_t> n = ParseInt(v.Text);
        // The text is parsed at 64 bits and then checked against T: 200 parses, but exceeds the
        // 127 of int8_t and becomes a mismatch. The check must come before the cast, which would
        // otherwise silently change the number.
        if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max())
          return Fail(ctx.Mismatch(v, TypeName<T>(), true));
        out = static_cast<T>(*n);
      } else {
        Result<uint64_t> n = ParseUint(v.Text);
        if (!n || *n > std::numeric_limits<T>::max()) return Fail(ctx.Mismatch(v, TypeName<T>(), true));
        out = static_cast<T>(*n);
      }
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      if (v.Kind != Kind::Number) return Fail(ctx.Mismatch(v, TypeName<T>()));
      Result<double> d = ParseDouble(v.Text);
      // For float this catches values a double can hold but a float cannot, such as 1e39, before a
      // cast whose result would be undefined.
      if (!d || std::abs(*d) > static_cast<double>(std::numeric_limits<T>::max()))
        return Fail(ctx.Mismatch(v, TypeName<T>(), true));
      out = static_cast<T>(*d);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.Kind != Kind::String) return Fail(ctx.Mismatch(v, TypeName<T>()));
      out = v.Text;
      return {};
    } else if constexpr (IsVector<T>::value) {
      if (v.Kind != Kind::Array) return Fail(ctx.Mismatch(v, TypeName<T>()));
      // A list is replaced, not extended. If an element fails, the ones before it stay in out.
      out.clear();
      out.reserve(v.Items.size());
      for (const Value& item : v.Items) {
        typename T::value_type elem{};
        if (Result<> r = Read(item, elem, ctx); !r) return r;
        out.push_back(std::move(elem));
      }
      return {};
    } else if constexpr (IsStringMap<T>::value) {
      if (v.Kind != Kind::Object) return Fail(ctx.Mismatch(v, TypeName<T>()));
      // Runs before the loop, so a failure here leaves the map as it was.
      if (Result<> r = CheckDuplicateKeys(v, ctx); !r) return r;
      for (const Member& m : v.Members) {
        typename T::mapped_type elem{};
        if (Result<> r = Read(m.Value, elem, ctx); !r) return r;
        // Unlike a list, a map is not cleared first: reading {"b":2} into a map holding "a" leaves
        // both. The value under an existing key is replaced whole, since elem starts fresh for
        // each member.
        out.insert_or_assign(m.Key, std::move(elem));
      }
      return {};
    } else if constexpr (HasFields<T> || HasReadJSON<T>) {
      if (v.Kind != Kind::Object) return Fail(ctx.Mismatch(v, TypeName<T>()));
      ObjectReader r(v, ctx);
      // JSONFields wins over ReadJSON when a type has both, while Write prefers WriteJSON. A type
      // can thus share its field list for reading and still write itself differently.
      if constexpr (HasFields<T>) {
        JSONFields(r, out);
      } else {
        ReadJSON(r, out);
      }
      // What the hook returns is not used; the outcome of the whole object comes from Finish.
      return r.Finish();
    } else {
      // The condition depends on T, so it fires only when Read is instantiated for an unsupported
      // type.
      static_assert(sizeof(T) == 0, "no JSON reading for this type: give it JSONFields, ReadJSON or ReadJSONValue");
    }
  }
}

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    w.WriteValue(v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    // Something must be written even for an empty message, or a key before it would be left
    // without a value.
    if (v.Text.empty()) {
      w.Null();
    } else {
      w.Raw(v.Text);
    }
  } else if constexpr (HasWriteValue<T>) {
    WriteJSONValue(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    // Floats are not widened first: as a double, 0.1f would print as 0.10000000149011612.
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) Write(w, item);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    // Members come out in the map's own key order, so equal maps give the same text.
    for (const auto& [k, item] : v) {
      w.Key(k);
      Write(w, item);
    }
    w.EndObject();
  } else if constexpr (HasWriteJSON<T> || HasFields<T>) {
    w.BeginObject();
    ObjectWriter o(w);
    if constexpr (HasWriteJSON<T>) {
      WriteJSON(o, v);
    } else {
      // The writer only reads the record.
      JSONFields(o, const_cast<T&>(v));
    }
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing for this type: give it JSONFields, WriteJSON or WriteJSONValue");
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.Text.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    // Negative zero counts as empty, since it compares equal to 0; NaN does not.
    return v == 0;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (IsOptional<T>::value) {
    // An optional list or map is left out by omit-empty when absent and
    // also when present but empty.
    using V = typename T::value_type;
    if constexpr (IsVector<V>::value || IsStringMap<V>::value) return !v || v->empty();
    // For other optionals only absence counts: one holding 0 or an empty string is kept.
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // a record is never empty: omit-empty keeps it
  }
}

// Narrower than IsEmpty: an optional list that is present but has no elements is empty, yet not
// absent.
template <class T>
bool IsAbsent([[maybe_unused]] const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;
  }
}

// Takes the key of every field JSONFields names and touches no value.
struct FieldNameCollector {
  std::vector<std::string> Names;
  // Mirrors the Field call a JSONFields hook makes, with or without flags. It is the only method
  // here, so a hook that calls anything else on its first argument does not compile with
  // FieldNames.
  template <class T>
  void Field(std::string_view name, T&, unsigned = NoFlags) {
    Names.emplace_back(name);
  }
};

}  // namespace zk::base::json::detail

namespace zk::base::json {

// Runs the hook on a default-constructed record, so T must be default constructible. Names come
// back in the order the hook visits them.
template <class T>
std::vector<std::string> FieldNames() {
  static_assert(detail::HasFields<T>, "FieldNames needs a record that declares JSONFields");
  detail::FieldNameCollector c;
  T record{};
  JSONFields(c, record);
  // Without the move a member of a local would be copied, as only whole locals are moved on
  // return.
  return std::move(c.Names);
}

}  // namespace zk::base::json
