#pragma once
// Settings records and their JSON: one field list per record, one loader
// for every record.
//
// A record (Config, the bot settings, the sub goal, the rank cards...) is a
// plain struct; its Fields list names each member with its JSON key, in the
// order the file is written. From that list alone come:
//   - lenient decoding (settings files): a member absent, null or of the
//     wrong type keeps the field's value, the others still apply;
//   - strict decoding (request bodies): any member of the wrong type refuses
//     the whole body, the record unchanged; routes answer "JSON invalide";
//   - writing: the keys in list order, two-space indent, through a temporary
//     file and a rename;
//   - the per-key corrections attached to fields, applied by correct().
// Members not in the list are ignored on reading and never written.
//
// Value types: bool, integers (through the checked conversion of
// json_number.h), double, std::string, lists of those, and records that
// have a field list of their own (found by `settingsFields(const T*)`,
// declared beside the record). A null list reads as empty. A record in a
// list is read onto a zero record, strictly; a record member is read over
// its current value, in the mode of the whole. Numbers added with addWithin
// saturate into their range instead of being refused.
//
// A record may be read over another starting point than its defaults: the
// HUD options are read over their fallbacks, and the corrections fill from
// whatever record the Fields were given.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_number.h"
#include "common/result.h"
#include "common/strings.h"

namespace brivo::settings {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class Decode { Lenient, Strict };
// How an empty list is written: [] (answers, the companion service) or
// null (the bot's file, as it always was).
enum class EmptyList { Array, Null };

template <typename R>
class Fields;

// A correction of one field: the value and the field's value in the
// record's defaults.
template <typename T>
using Fix = std::function<void(T& value, const T& def)>;

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename E>
struct IsVector<std::vector<E>> : std::true_type {
  using Element = E;
};

template <typename T>
concept Record = requires(const T* p) {
  settingsFields(p);
};

struct ReadRules {
  bool wholeIntegers = false;  // fractional numbers refused for integer fields
  Decode mode = Decode::Lenient;
};

template <typename T>
bool readValue(const Json& v, T& out, const ReadRules& rules);
template <typename T>
OrderedJson writeValue(const T& v, EmptyList lists);
template <typename T>
void correctValue(T& v);

}  // namespace detail

template <typename R>
class Fields {
 public:
  Fields() = default;
  // Corrections that fill from the defaults read them from `defaults`.
  explicit Fields(R defaults) : defaults_(std::move(defaults)) {}

  // A member of R, or of one of its bases, under `key`.
  template <typename T, typename Owner>
  requires std::is_base_of_v<Owner, R> Fields& add(const char* key, T Owner::*member,
                                                   std::type_identity_t<Fix<T>> fix = {}) {
    return addField<T, Owner>(
        key, member,
        [member](const Json& v, R& r, const detail::ReadRules& rules) {
          T& out = static_cast<Owner&>(r).*member;
          if (v.is_null()) {
            if constexpr (detail::IsVector<T>::value) out.clear();
            return true;
          }
          return detail::readValue(v, out, rules);
        },
        std::move(fix));
  }

  // A number member that takes any JSON number, saturated into [lo, hi]
  // (integers truncated toward zero first): 1e300 is `hi`, never a wrong
  // type. Other JSON types are wrong types.
  template <typename T, typename Owner>
  requires(std::is_base_of_v<Owner, R>&& std::is_arithmetic_v<T> &&
           !std::is_same_v<T, bool>) Fields& addWithin(const char* key, T Owner::*member,
                                                       std::type_identity_t<T> lo,
                                                       std::type_identity_t<T> hi,
                                                       std::type_identity_t<Fix<T>> fix = {}) {
    return addField<T, Owner>(
        key, member,
        [member, lo, hi](const Json& v, R& r, const detail::ReadRules&) {
          T& out = static_cast<Owner&>(r).*member;
          if constexpr (std::is_floating_point_v<T>) {
            if (!v.is_number()) return false;
            out = std::clamp(v.template get<T>(), lo, hi);
            return true;
          } else {
            auto n = jsonIntegerClamped<T>(v, lo, hi);
            if (n) out = *n;
            return n.has_value();
          }
        },
        std::move(fix));
  }

  // Every field of a base record's list, in its order (their corrections
  // with them).
  template <typename Base>
  requires std::is_base_of_v<Base, R> Fields& addAll(const Fields<Base>& base) {
    for (const auto& bf : base.fields_) {
      Field f;
      f.key = bf.key;
      f.read = [r = bf.read](const Json& v, R& rec, const detail::ReadRules& rules) {
        return r(v, static_cast<Base&>(rec), rules);
      };
      f.write = [w = bf.write](const R& rec, EmptyList lists) {
        return w(static_cast<const Base&>(rec), lists);
      };
      f.correct = [c = bf.correct, b = base.defaults_](R& rec, const R&) {
        c(static_cast<Base&>(rec), b);
      };
      fields_.push_back(std::move(f));
    }
    return *this;
  }

  // The fields of `more` placed right after the field `key`.
  Fields& insertAfter(std::string_view key, const Fields& more) {
    auto at = fields_.begin();
    while (at != fields_.end() && at->key != key) ++at;
    if (at != fields_.end()) ++at;
    fields_.insert(at, more.fields_.begin(), more.fields_.end());
    return *this;
  }

  // Request bodies: integer fields take integers only (22.5 is refused
  // rather than cut to 22).
  Fields& wholeIntegers() {
    rules_.wholeIntegers = true;
    return *this;
  }

  const R& defaults() const { return defaults_; }
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (const auto& f : fields_) k.push_back(f.key);
    return k;
  }

  // `j`'s members over `r`, by the rules at the top of this file. Not an
  // object: an error and `r` unchanged, in both modes.
  Status decode(const Json& j, R& r, Decode mode) const {
    if (!j.is_object()) return Error("un objet JSON est attendu");
    R next = r;
    detail::ReadRules rules = rules_;
    rules.mode = mode;
    if (mode == Decode::Lenient) rules.wholeIntegers = false;
    for (const auto& f : fields_) {
      auto it = j.find(f.key);
      if (it == j.end() || f.read(*it, next, rules)) continue;
      if (mode == Decode::Strict) return errorf("type inattendu pour \"{}\"", f.key);
    }
    r = std::move(next);
    return okStatus();
  }

  OrderedJson toJson(const R& r, EmptyList lists = EmptyList::Array) const {
    OrderedJson j = OrderedJson::object();
    for (const auto& f : fields_) j[f.key] = f.write(r, lists);
    return j;
  }

  // Every field's correction in list order (records in lists included).
  void correct(R& r) const {
    for (const auto& f : fields_) f.correct(r, defaults_);
  }

 private:
  template <typename>
  friend class Fields;

  template <typename T, typename Owner>
  Fields& addField(const char* key, T Owner::*member,
                   std::function<bool(const Json&, R&, const detail::ReadRules&)> read,
                   Fix<T> fix) {
    Field f;
    f.key = key;
    f.read = std::move(read);
    f.write = [member](const R& r, EmptyList lists) {
      return detail::writeValue(static_cast<const Owner&>(r).*member, lists);
    };
    f.correct = [member, fix = std::move(fix)](R& r, const R& defaults) {
      T& v = static_cast<Owner&>(r).*member;
      detail::correctValue(v);
      if (fix) fix(v, static_cast<const Owner&>(defaults).*member);
    };
    fields_.push_back(std::move(f));
    return *this;
  }

  struct Field {
    std::string key;
    std::function<bool(const Json&, R&, const detail::ReadRules&)> read;
    std::function<OrderedJson(const R&, EmptyList)> write;
    std::function<void(R&, const R&)> correct;
  };
  std::vector<Field> fields_;
  R defaults_{};
  detail::ReadRules rules_;
};

namespace detail {

template <typename T>
bool readValue(const Json& v, T& out, const ReadRules& rules) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
    out = v.template get<bool>();
    return true;
  } else if constexpr (JsonInt<T>) {
    if (rules.wholeIntegers && !v.is_number_integer()) return false;
    auto n = jsonInteger<T>(v);
    if (n) out = *n;
    return n.has_value();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return false;
    out = v.template get<T>();
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.template get<std::string>();
    return true;
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Element;
    if (!v.is_array()) return false;
    T items;
    for (const auto& e : v) {
      E item{};
      if constexpr (Record<E>) {
        // A record in a list: its members over a zero record, strictly.
        if (!settingsFields(static_cast<const E*>(nullptr)).decode(e, item, Decode::Strict))
          return false;
      } else if (!readValue(e, item, rules)) {
        return false;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  } else {
    static_assert(Record<T>, "a settings value: bool, number, text, list or record");
    // A record member: its members over its current value, in the mode of
    // the whole.
    return settingsFields(static_cast<const T*>(nullptr)).decode(v, out, rules.mode).ok();
  }
}

template <typename T>
OrderedJson writeValue(const T& v, EmptyList lists) {
  if constexpr (IsVector<T>::value) {
    if (v.empty() && lists == EmptyList::Null) return nullptr;
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(writeValue(e, lists));
    return a;
  } else if constexpr (Record<T>) {
    return settingsFields(static_cast<const T*>(nullptr)).toJson(v, lists);
  } else {
    return OrderedJson(v);
  }
}

template <typename T>
void correctValue(T& v) {
  if constexpr (IsVector<T>::value) {
    for (auto& e : v) correctValue(e);
  } else if constexpr (Record<T>) {
    settingsFields(static_cast<const T*>(nullptr)).correct(v);
  }
}

}  // namespace detail

// Corrections for Fields::add.
namespace fix {
// An empty text or a zero number takes the default.
template <typename T>
Fix<T> emptyToDefault() {
  return [](T& v, const T& def) {
    if (v == T{}) v = def;
  };
}
// Spaces trimmed at both ends.
inline Fix<std::string> trimmed() {
  return [](std::string& v, const std::string&) { v = std::string(trimSpace(v)); };
}
// Outside [lo, hi]: `replacement`.
template <typename T>
Fix<T> outside(T lo, T hi, T replacement) {
  return [=](T& v, const T&) {
    if (v < lo || v > hi) v = replacement;
  };
}
}  // namespace fix

// The settings text of `j`: two-space indent, a final newline; text that is
// not UTF-8 is replaced, never a reason to fail.
std::string fileText(const OrderedJson& j);

// Parses a settings file's text: "JSON invalide", "un objet JSON est
// attendu".
Result<Json> parseObject(std::string_view text);

// Reads `path` and decodes it leniently onto `r`. Missing, unreadable, not
// JSON or not an object: the error, `r` unchanged.
template <typename R>
Status loadFile(const std::filesystem::path& path, R& r, const Fields<R>& fields);

// Writes `r` to `path` (mode 0644 unless told) through a temporary file.
template <typename R>
Status saveFile(const std::filesystem::path& path, const R& r, const Fields<R>& fields,
                EmptyList lists = EmptyList::Array, unsigned mode = 0644);

// A request body decoded strictly onto `r`: anything but a JSON object
// whose members all fit is Error("JSON invalide"), `r` unchanged.
template <typename R>
Status decodeBody(std::string_view body, R& r, const Fields<R>& fields) {
  auto j = parseObject(body);
  if (!j || !fields.decode(*j, r, Decode::Strict)) return Error("JSON invalide");
  return okStatus();
}

namespace detail {
Result<std::string> readText(const std::filesystem::path& path);
Status writeText(const std::filesystem::path& path, const std::string& text, unsigned mode);
}  // namespace detail

template <typename R>
Status loadFile(const std::filesystem::path& path, R& r, const Fields<R>& fields) {
  auto text = detail::readText(path);
  if (!text) return text.error();
  auto j = parseObject(*text);
  if (!j) return j.error();
  return fields.decode(*j, r, Decode::Lenient);
}

template <typename R>
Status saveFile(const std::filesystem::path& path, const R& r, const Fields<R>& fields,
                EmptyList lists, unsigned mode) {
  return detail::writeText(path, fileText(fields.toJson(r, lists)), mode);
}

}  // namespace brivo::settings
