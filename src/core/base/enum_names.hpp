#pragma once

// The names of an enumeration's values, written once as a table:
//
//   constexpr auto kPhaseNames = enum_names<Phase>({
//       {Phase::Starting, "Starting"},
//       {Phase::Ready, "Ready"},
//   });
//   kPhaseNames.name_of(Phase::Ready);      // "Ready"
//   kPhaseNames.from_name("Ready");         // Phase::Ready
//   kPhaseNames.from_name("ready");         // nullopt (exact, case-sensitive)
//
// The table is the one place a value's text lives, so the writer, the reader
// and the diagnostic form cannot drift apart. Lookups are constexpr and never
// allocate. A table lists each value once and each name once (checked when
// it is built at compile time).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tolvex {

template <class E>
struct EnumName {
    E value;
    std::string_view name;
};

template <class E, std::size_t N>
class EnumNames {
    static_assert(std::is_enum_v<E>);

public:
    consteval explicit EnumNames(const EnumName<E> (&entries)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (entries[i].value == entries[j].value || entries[i].name == entries[j].name) {
                    // Not a constant expression: a repeated value or name
                    // stops the build.
                    throw "an enumeration name table repeats a value or a name";
                }
            }
            entries_[i] = entries[i];
        }
    }

    // The name of `value`; empty for a value the table does not list.
    constexpr std::string_view name_of(E value) const noexcept {
        // Tables are usually written in declaration order: try the value's
        // own position first.
        const auto at = static_cast<std::size_t>(value);
        if (at < N && entries_[at].value == value) {
            return entries_[at].name;
        }
        for (const auto& e : entries_) {
            if (e.value == value) {
                return e.name;
            }
        }
        return {};
    }

    // The value named exactly `name`, if any.
    constexpr std::optional<E> from_name(std::string_view name) const noexcept {
        for (const auto& e : entries_) {
            if (e.name == name) {
                return e.value;
            }
        }
        return std::nullopt;
    }

    static constexpr std::size_t size() noexcept { return N; }
    constexpr auto begin() const noexcept { return entries_.begin(); }
    constexpr auto end() const noexcept { return entries_.end(); }

private:
    std::array<EnumName<E>, N> entries_{};
};

template <class E, std::size_t N>
consteval EnumNames<E, N> enum_names(const EnumName<E> (&entries)[N]) {
    return EnumNames<E, N>(entries);
}

} // namespace tolvex
