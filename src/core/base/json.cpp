#include "core/base/json.hpp"

#include "core/base/terminal_text.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace tolvex::json {

// Fills a RepeatedKeys while the builder reads.
class RepeatedKeysNoter {
public:
    explicit RepeatedKeysNoter(RepeatedKeys& out) : out_(out) {}

    // `key` came again in `object`, whose earlier `replaced` value is about
    // to be dropped.
    void repeat(const Value::object_t& object, const std::string& key, const Value& replaced) {
        forget(replaced);
        auto& keys = out_.by_object_[&object];
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(key);
        }
    }

private:
    // The dropped value's objects are freed, and a later object may be
    // given the same address: their notes must not outlive them.
    void forget(const Value& value) {
        if (out_.by_object_.empty()) {
            return;
        }
        if (value.is_object()) {
            out_.by_object_.erase(&value.get_ref<const Value::object_t&>());
        }
        if (value.is_structured()) {
            for (const auto& child : value) {
                forget(child);
            }
        }
    }

    RepeatedKeys& out_;
};

namespace {

// A byte iterator that counts how far the parser has read, so that errors
// raised by the builder below (too deep, repeated key) can name a position:
// the library tells positions only to its own error callback.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}

    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        ++*consumed_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
        return a.p_ == b.p_;
    }

private:
    const char* p_;
    std::size_t* consumed_;
};

// Line (from 1) and column (bytes from 1; 0 at the start of a line) of the
// byte offset `offset`, where offset counts the bytes read up to and
// including the one the parser stopped at.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, offset - line_start};
}

// The library's message in the shorter form readers of our errors know:
//   "[json.exception.parse_error.101] parse error at line 1, column 1:
//    syntax error while parsing value - unexpected end of input; expected ..."
// becomes "EOF while parsing a value". The library's own position and the
// "last read" echo are dropped: we give our own position, and the echo may
// hold raw bytes of the input.
std::string short_message(const nlohmann::detail::exception& ex, bool at_end) {
    if (ex.id == 406) {
        return "number out of range";
    }
    std::string_view what = ex.what();
    if (auto p = what.find("syntax error "); p != std::string_view::npos) {
        what.remove_prefix(p + 13);
    } else if (auto q = what.find(": "); q != std::string_view::npos) {
        what.remove_prefix(q + 2);
    }
    std::string_view context;
    if (what.starts_with("while parsing ")) {
        auto dash = what.find(" - ");
        context = what.substr(14, dash == std::string_view::npos ? std::string_view::npos : dash - 14);
        what.remove_prefix(dash == std::string_view::npos ? what.size() : dash + 3);
    } else if (what.starts_with("- ")) {
        what.remove_prefix(2);
    }
    if (!what.starts_with("unexpected end of input") &&
        what.find("; expected end of input") != std::string_view::npos) {
        return "trailing characters";
    }
    if (what.starts_with("unexpected end of input") ||
        (at_end && what.starts_with("invalid string: missing closing quote"))) {
        if (what.starts_with("invalid string")) {
            return "EOF while parsing a string";
        }
        if (context.starts_with("object")) {
            return "EOF while parsing an object";
        }
        if (context.starts_with("array")) {
            return "EOF while parsing a list";
        }
        return "EOF while parsing a value";
    }
    // The lexer's errors end with "; last read: '...'" (the raw token).
    if (auto p = what.find("; last read: "); p != std::string_view::npos) {
        what = what.substr(0, p);
    }
    if (what == "invalid literal") {
        return "expected value";
    }
    return std::string(what);
}

// Builds the DOM from the parser's events, like the library's own builder,
// and adds the depth limit and the optional refusal of repeated keys. The
// parser itself keeps its state on the heap, so a deep text costs no stack
// before the limit stops it.
class Builder {
public:
    Builder(std::string_view text, const std::size_t* consumed, Duplicates duplicates,
            RepeatedKeysNoter* noter)
        : text_(text), consumed_(consumed), duplicates_(duplicates), noter_(noter) {}

    bool null() { return put(Value(nullptr)) != nullptr; }
    bool boolean(bool v) { return put(Value(v)) != nullptr; }
    bool number_integer(Value::number_integer_t v) { return put(Value(v)) != nullptr; }
    bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)) != nullptr; }
    bool number_float(Value::number_float_t v, const Value::string_t&) {
        return put(Value(v)) != nullptr;
    }
    bool string(Value::string_t& v) { return put(Value(std::move(v))) != nullptr; }
    bool binary(Value::binary_t& v) { return put(Value::binary(std::move(v))) != nullptr; }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Value::string_t& k) {
        auto& object = stack_.back()->get_ref<Value::object_t&>();
        if (auto found = object.find(k); found != object.end()) {
            if (duplicates_ == Duplicates::Reject) {
                auto [line, column] = line_and_column(text_, *consumed_);
                error_.emplace(ParseError::Kind::DuplicateKey, "duplicate field `" + k + "`", line,
                               column, k);
                return false;
            }
            if (noter_ != nullptr) {
                noter_->repeat(object, k, found->second);
            }
        }
        slot_ = &object[k];
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        auto [line, column] = line_and_column(text_, position);
        error_.emplace(ParseError::Kind::Syntax, short_message(ex, position >= text_.size()), line,
                       column);
        return false;
    }

    Value take_root() { return std::move(root_); }
    std::optional<ParseError> take_error() { return std::move(error_); }

private:
    Value* put(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value* top = stack_.back();
        if (top->is_array()) {
            auto& array = top->get_ref<Value::array_t&>();
            array.push_back(std::move(v));
            return &array.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool open(Value container) {
        if (stack_.size() >= kMaxDepth) {
            auto [line, column] = line_and_column(text_, *consumed_);
            error_.emplace(ParseError::Kind::TooDeep, "recursion limit exceeded", line, column);
            return false;
        }
        stack_.push_back(put(std::move(container)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    const std::size_t* consumed_;
    Duplicates duplicates_;
    RepeatedKeysNoter* noter_;
    Value root_;
    std::vector<Value*> stack_;
    Value* slot_ = nullptr;
    std::optional<ParseError> error_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

} // namespace

namespace {

Result<Value, ParseError> parse_with(std::string_view text, Duplicates duplicates, RepeatedKeysNoter* noter) {
    // The library skips a leading byte-order mark; strict JSON has none.
    if (text.starts_with(kByteOrderMark)) {
        return Err(ParseError(ParseError::Kind::Syntax, "expected value", 1, 1));
    }
    std::size_t consumed = 0;
    Builder builder(text, &consumed, duplicates, noter);
    bool ok = false;
    try {
        ok = Value::sax_parse(CountingIterator(text.data(), &consumed),
                              CountingIterator(text.data() + text.size(), &consumed), &builder,
                              Value::input_format_t::json, /*strict=*/true,
                              /*ignore_comments=*/false);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // The parser reports through the builder; nothing else is expected
        // to throw, but no library exception leaves this layer.
        return Err(ParseError(ParseError::Kind::Syntax, e.what(), 1, 0));
    }
    if (auto error = builder.take_error()) {
        return Err(std::move(*error));
    }
    if (!ok) {
        return Err(ParseError(ParseError::Kind::Syntax, "expected value", 1, 0));
    }
    return builder.take_root();
}

} // namespace

Result<Value, ParseError> parse(std::string_view text, ParseOptions options) {
    return parse_with(text, options.duplicates, nullptr);
}

Result<NotedValue, ParseError> parse_noting_repeats(std::string_view text) {
    NotedValue out;
    RepeatedKeysNoter noter(out.repeated);
    auto value = parse_with(text, Duplicates::LastWins, &noter);
    if (!value) {
        return Err(std::move(value).error());
    }
    // Moving keeps each object's member map where it is, and so the notes valid.
    out.value = std::move(*value);
    return out;
}

bool RepeatedKeys::contains(const Value& object, std::string_view key) const {
    const auto keys = of(object);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::span<const std::string> RepeatedKeys::of(const Value& object) const {
    if (!object.is_object()) {
        return {};
    }
    auto found = by_object_.find(&object.get_ref<const Value::object_t&>());
    if (found == by_object_.end()) {
        return {};
    }
    return found->second;
}

namespace {

template <class J>
std::string dump(const J& value, int indent) {
    // With the replace handler the serialiser refuses nothing: invalid UTF-8
    // becomes U+FFFD instead of an exception.
    // The library escapes C0 controls; the other characters a terminal acts
    // on (DEL, C1, bidi controls, U+2028 and U+2029) are escaped here, so JSON
    // text carries none of them raw wherever it goes.
    return terminal::escape_non_c0_controls(
        value.dump(indent, ' ', /*ensure_ascii=*/false, J::error_handler_t::replace));
}

} // namespace

std::string to_pretty(const Value& value) { return dump(value, 2); }
std::string to_pretty(const OrderedValue& value) { return dump(value, 2); }
std::string to_compact(const Value& value) { return dump(value, -1); }
std::string to_compact(const OrderedValue& value) { return dump(value, -1); }

Value to_sorted(const OrderedValue& value) { return Value(value); }

Result<bool, DecodeError> read_bool(const Value& value) {
    if (!value.is_boolean()) {
        return Err(DecodeError::invalid_type(value, "a boolean"));
    }
    return value.get_ref<const Value::boolean_t&>();
}

Result<std::string, DecodeError> read_string(const Value& value) {
    if (!value.is_string()) {
        return Err(DecodeError::invalid_type(value, "a string"));
    }
    return value.get_ref<const Value::string_t&>();
}

Result<double, DecodeError> read_f64(const Value& value) {
    if (value.is_number_float()) {
        return value.get_ref<const Value::number_float_t&>();
    }
    if (value.is_number_unsigned()) {
        return static_cast<double>(value.get_ref<const Value::number_unsigned_t&>());
    }
    if (value.is_number_integer()) {
        return static_cast<double>(value.get_ref<const Value::number_integer_t&>());
    }
    return Err(DecodeError::invalid_type(value, "f64"));
}

Result<std::monostate, DecodeError> read_unit(const Value& value) {
    if (!value.is_null()) {
        return Err(DecodeError::invalid_type(value, "unit"));
    }
    return std::monostate{};
}

namespace detail {

Result<std::string_view, DecodeError> external_identifier(const Value& tag) {
    if (tag.is_string()) {
        return std::string_view(tag.get_ref<const Value::string_t&>());
    }
    if (tag.is_object()) {
        if (tag.size() != 1) {
            return Err(DecodeError::invalid_value(Unexpected::map(), "map with a single key"));
        }
        auto it = tag.begin();
        if (!it.value().is_null()) {
            return Err(DecodeError::invalid_type(it.value(), "unit"));
        }
        return std::string_view(it.key());
    }
    return Err(DecodeError::invalid_type(tag, "string or map"));
}

} // namespace detail

} // namespace tolvex::json
