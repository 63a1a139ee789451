#pragma once

// A record reader that also knows the keys it reads, for what a request
// carries: a file skips a key it does not know (another version's, or one
// added by hand), but a request naming one would be acknowledged without its
// effect, so it is refused, with the names the record does read.
//
//   static const auto fields = json::KeyedRecord<Limits>("Limits")
//       .defaulted("disk_quota_mb", &Limits::disk_quota_mb);
//   fields.record().read(v);            // the tolerant reader, as before
//   fields.refuse_unknown(v, "logs");   // "unknown field `x` in `logs`, ..."
//
// Keys are kept as views: declare them with string literals.

#include "core/base/json.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::json {

template <class T>
class KeyedRecord {
public:
    explicit KeyedRecord(std::string_view name) : record_(name) {}
    explicit KeyedRecord(Record<T> record) : record_(std::move(record)) {}
    // A member's failure names the member and `where`: "`{key}` in
    // `{where}`: {failure}" (for requests, where the bare failure would not
    // say which member it is about).
    KeyedRecord(Record<T> record, std::string_view where) : record_(std::move(record)), where_(where) {}

    template <class U, class R = Reader<U>>
    KeyedRecord& required(std::string_view key, U T::*member, R reader = {}) {
        record_.required(key, member, naming(key, std::move(reader)));
        keys_.push_back(key);
        return *this;
    }

    template <class U, class R = Reader<U>>
    KeyedRecord& defaulted(std::string_view key, U T::*member, R reader = {}) {
        record_.defaulted(key, member, naming(key, std::move(reader)));
        keys_.push_back(key);
        return *this;
    }

    template <class U, class R = Reader<U>>
    KeyedRecord& optional(std::string_view key, std::optional<U> T::*member, R reader = {}) {
        record_.optional(key, member, naming(key, std::move(reader)));
        keys_.push_back(key);
        optional_keys_.push_back(key);
        return *this;
    }

    const Record<T>& record() const { return record_; }

    // The keys in declaration order.
    std::span<const std::string_view> keys() const { return keys_; }

    // The keys of `optional` members (those that may be absent), in
    // declaration order.
    std::span<const std::string_view> optional_keys() const { return optional_keys_; }

    // The first key of `object` that is none of the keys: "unknown field
    // `{key}` in `{where}`, expected one of `a`, `b`" ("expected `a`" when
    // there is one key; no " in ..." when `where` is empty). None when every
    // key is known or `object` is no object (the record's reader judges that).
    std::optional<DecodeError> refuse_unknown(const Value& object, std::string_view where = {}) const {
        if (!object.is_object()) {
            return std::nullopt;
        }
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (record_.reads(it.key())) {
                continue;
            }
            std::string text = "unknown field `" + it.key() + "`";
            if (!where.empty()) {
                text.append(" in `").append(where).append("`");
            }
            text += keys_.size() == 1 ? ", expected " : ", expected one of ";
            for (std::size_t i = 0; i < keys_.size(); ++i) {
                text.append(i == 0 ? "`" : ", `").append(keys_[i]).append("`");
            }
            return DecodeError::custom(std::move(text));
        }
        return std::nullopt;
    }

private:
    template <class R>
    auto naming(std::string_view key, R reader) const {
        return [key, where = where_, reader = std::move(reader)](const Value& v) {
            auto r = reader(v);
            if (!r && !where.empty()) {
                return decltype(r)(Err(DecodeError::custom("`" + std::string(key) + "` in `" + std::string(where) +
                                                           "`: " + r.error().display())));
            }
            return r;
        };
    }

    Record<T> record_;
    std::string_view where_;
    std::vector<std::string_view> keys_;
    std::vector<std::string_view> optional_keys_;
};

} // namespace tolvex::json
