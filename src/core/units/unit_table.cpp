#include "core/units/unit_table.hpp"

#include <algorithm>
#include <stdexcept>

namespace tolvex::units {

UnitTable::UnitTable(std::initializer_list<std::pair<const UnitId, Unit>> units) {
    for (const auto& [id, unit] : units) {
        insert_or_assign(id, unit);
    }
}

UnitTable::UnitTable(const std::map<UnitId, Unit>& units) {
    for (const auto& [id, unit] : units) {
        insert_or_assign(id, unit);
    }
}

const Unit& UnitTable::at(const UnitId& id) const {
    const Unit* unit = get(id);
    if (unit == nullptr) {
        throw std::out_of_range("unit not in table: " + id.debug());
    }
    return *unit;
}

const Unit* UnitTable::get(const UnitId& id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second.get();
}

void UnitTable::insert_or_assign(const UnitId& id, Unit unit) {
    map_.insert_or_assign(id, std::make_shared<Unit>(std::move(unit)));
}

bool UnitTable::emplace(const UnitId& id, Unit unit) {
    if (map_.contains(id)) {
        return false;
    }
    map_.emplace(id, std::make_shared<Unit>(std::move(unit)));
    return true;
}

Unit* UnitTable::edit(const UnitId& id) {
    auto it = map_.find(id);
    if (it == map_.end()) {
        return nullptr;
    }
    // Held by nobody else (no snapshot, no query answer): change it in place.
    if (it->second.use_count() != 1) {
        it->second = std::make_shared<Unit>(*it->second);
    } else {
        // The last other holder may have read the record on another thread
        // (the persistence writer, a subscriber) before letting it go, and
        // use_count() is a relaxed load. Taking and dropping a reference is an
        // acquire read-modify-write of the count that holder released, which
        // orders its reads before our writes (a fence would too, but the
        // thread sanitizer does not see fences and would report a race).
        std::shared_ptr<const Unit> sync = it->second;
    }
    // Every record is made by this table as a non-const Unit (make_shared<Unit>).
    return const_cast<Unit*>(it->second.get());
}

bool UnitTable::erase(const UnitId& id) {
    return map_.erase(id) != 0;
}

bool operator==(const UnitTable& a, const UnitTable& b) {
    return std::equal(a.map_.begin(), a.map_.end(), b.map_.begin(), b.map_.end(), [](const auto& x, const auto& y) {
        return x.first == y.first && (x.second == y.second || *x.second == *y.second);
    });
}

} // namespace tolvex::units
