#pragma once

// The registry's unit table: unit id -> a shared, immutable unit record.
//
// Copying a table copies the map of pointers, never the units: a snapshot
// for the persistence writer or an answer to a query shares every record
// with the registry. A change goes through edit(), which gives the caller a
// private copy of that one record first when anyone else still holds it, so
// the holder of an older table never sees a half-made change and a change
// costs what the changed unit costs (plus the pointer map of whoever copied
// the table).
//
// Reading looks like a std::map<UnitId, Unit>: at() and find() give the
// unit, and iterating gives (id, unit) pairs of references.

#include "core/units/id.hpp"
#include "core/units/unit.hpp"

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>

namespace tolvex::units {

class UnitTable {
    using Map = std::map<UnitId, std::shared_ptr<const Unit>>;

public:
    class const_iterator {
    public:
        using value_type = std::pair<const UnitId&, const Unit&>;
        using reference = value_type;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::bidirectional_iterator_tag;

        struct Arrow {
            value_type pair;
            const value_type* operator->() const { return &pair; }
        };

        const_iterator() = default;
        explicit const_iterator(Map::const_iterator it) : it_(it) {}

        value_type operator*() const { return {it_->first, *it_->second}; }
        Arrow operator->() const { return Arrow{**this}; }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        const_iterator operator++(int) { return const_iterator(it_++); }
        const_iterator& operator--() {
            --it_;
            return *this;
        }
        const_iterator operator--(int) { return const_iterator(it_--); }
        friend bool operator==(const const_iterator&, const const_iterator&) = default;

        // The shared record itself.
        const std::shared_ptr<const Unit>& shared() const { return it_->second; }

    private:
        Map::const_iterator it_;
    };
    using iterator = const_iterator;

    UnitTable() = default;
    UnitTable(std::initializer_list<std::pair<const UnitId, Unit>> units);
    // Shares nothing: each unit becomes a record of its own (seeds, tests).
    UnitTable(const std::map<UnitId, Unit>& units); // NOLINT(google-explicit-constructor)

    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    bool contains(const UnitId& id) const { return map_.contains(id); }
    const_iterator begin() const { return const_iterator(map_.begin()); }
    const_iterator end() const { return const_iterator(map_.end()); }
    const_iterator find(const UnitId& id) const { return const_iterator(map_.find(id)); }
    // The unit; std::out_of_range when it is not in the table.
    const Unit& at(const UnitId& id) const;
    // The unit, or null.
    const Unit* get(const UnitId& id) const;

    // Adds the unit under `id`, or replaces the record held there.
    void insert_or_assign(const UnitId& id, Unit unit);
    // Adds the unit under `id` unless the id is taken; true when added.
    bool emplace(const UnitId& id, Unit unit);
    // The unit for changing, null when absent. The record is copied first
    // when it is shared; the pointer is valid until the table changes.
    Unit* edit(const UnitId& id);
    // True when the unit was there.
    bool erase(const UnitId& id);
    void clear() { map_.clear(); }

    // Tables are equal when they hold equal units under equal ids.
    friend bool operator==(const UnitTable& a, const UnitTable& b);

private:
    Map map_;
};

} // namespace tolvex::units
