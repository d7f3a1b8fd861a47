/*
 * Counts, for each key of a row/column matrix, which schema types its values take. Each cell
 * stores a primary type whose count is implied by a caller-supplied total, one counted secondary
 * type and a list of further counted types. add and remove only collect net changes in a Builder.
 * flush turns them into cell writes through apply, createCell, applyRun and normalise; with no
 * changes, it reorders cells when only the total has moved. Readers flush first, so they see every
 * applied change.
 */
#include "object_model/class/Schema.hpp"

#include "core/utils/Exceptions.hpp"

#include <algorithm>

namespace vln::object_model
{

    namespace
    {
        constexpr SchemaTypeId undefined_type = SchemaTypeId(StorageClass::UNDEFINED);
        constexpr SchemaTypeId deleted_type = SchemaTypeId(StorageClass::DELETED);
        constexpr SchemaTypeId none_type = SchemaTypeId(StorageClass::NONE);

        struct Cell
        {
            std::uint32_t row;
            std::uint32_t column;
            bool operator<(const Cell &other) const
            {
                return row != other.row ? row < other.row : column < other.column;
            }
            bool operator==(const Cell &) const = default;
        };

        // Keys are 1-based, with 64 column slots per row: key 1 is row 0 column 0, and key 66 is
        // (65>>6, 65&63), row 1 column 1. Key 0, or a column at or past Schema::columns, throws
        // InternalException.
        Cell cellOf(std::uint32_t key)
        {
            if (key == 0 || ((key - 1) & 63) >= Schema::columns) {
                THROWF(InternalException) << "Invalid schema key: " << key;
            }
            return {(key - 1) >> 6, (key - 1) & 63};
        }

        // Row in the low 32 bits and column in the high 32, so distinct cells never share a matrix
        // key.
        std::uint64_t matrixKey(const Cell &cell) { return std::uint64_t(cell.row) | std::uint64_t(cell.column) << 32; }

        TypeId typeIdOf(SchemaTypeId type) { return StorageClassMapper::instance().getTypeId(StorageClass(type)); }
    }

    // Folds storage classes that hold the same kind of value into one schema type. For PACK_2 the
    // stored value picks it: 0 none, 1 or 2 boolean, 3 deleted, and anything else throws
    // InputException. Other classes pass through unchanged.
    SchemaTypeId getSchemaTypeId(std::uint8_t storage_class, std::uint64_t value)
    {
        switch (StorageClass(storage_class)) {
            case StorageClass::POOLED_STRING:
            case StorageClass::STR64: return SchemaTypeId(StorageClass::STRING_REF);
            case StorageClass::VLN_SERIALIZED: return SchemaTypeId(StorageClass::BYTES);
            case StorageClass::OBJECT_LONG_WEAK_REF: return SchemaTypeId(StorageClass::OBJECT_WEAK_REF);
            case StorageClass::PACK_2:
                switch (value) {
                    case 0: return SchemaTypeId(StorageClass::NONE);
                    case 1:
                    case 2: return SchemaTypeId(StorageClass::BOOLEAN);
                    case 3: return SchemaTypeId(StorageClass::DELETED);
                    default: THROWF(InputException) << "Invalid packed value store: " << value;
                }
                break;
            default: break;
        }
        return storage_class;
    }

    TypeId schemaTypeToTypeId(SchemaTypeId type) { return typeIdOf(type); }

    // Pending changes: the most frequent other type of each member in a dense
    // table, every other type in one hash map. The caches hold the primary and
    // secondary types as stored when the builder first met the member.
    struct Schema::Builder
    {
        struct TypeKey
        {
            Cell cell;
            SchemaTypeId type;
            bool operator==(const TypeKey &) const = default;
        };
        struct TypeKeyHash
        {
            std::size_t operator()(const TypeKey &k) const
            {
                return std::hash<std::uint64_t>()(matrixKey(k.cell) * 31 + k.type);
            }
        };

        std::map<Cell, std::int32_t> m_secondary;
        std::map<Cell, std::pair<SchemaTypeId, SchemaTypeId>> m_cache; // (primary, secondary)
        std::unordered_map<TypeKey, std::int32_t, TypeKeyHash> m_others;

        // Pending work exists only if some count is nonzero; secondary entries can sit at zero
        // until all of them are.
        bool empty() const
        {
            return m_others.empty() &&
                   std::all_of(m_secondary.begin(), m_secondary.end(), [](const auto &e) { return e.second == 0; });
        }
    };

    // One net count change of one type in one member, the unit that apply sorts and groups.
    struct Schema::Change
    {
        std::int32_t change;
        SchemaTypeId type;
        Cell cell;
    };

    Schema::Schema(Memspace &memspace, TotalFunc total_func) : m_memspace(memspace), m_matrix(memspace)
    {
        setTotalFunc(std::move(total_func));
    }

    Schema::Schema(const mptr &ptr, TotalFunc total_func) : m_memspace(*ptr.m_memspace), m_matrix(ptr)
    {
        setTotalFunc(std::move(total_func));
    }

    Schema::~Schema() = default;

    AddressType Schema::getAddress() const { return m_matrix.getAddress(); }

    // A missing total function is replaced by one that throws InputException. The schema can then
    // be built without a total and fails only when flush needs it.
    void Schema::setTotalFunc(TotalFunc total_func)
    {
        if (!total_func) {
            total_func = []() -> std::uint32_t {
                THROWF(InputException) << "Total count function is not set!";
                return 0;
            };
        }
        m_total_func = std::move(total_func);
    }

    std::uint32_t Schema::total() const { return m_total_func(); }

    void Schema::add(std::uint32_t key, SchemaTypeId type) { update(key, type, 1); }
    void Schema::remove(std::uint32_t key, SchemaTypeId type) { update(key, type, -1); }

    void Schema::update(std::uint32_t key, SchemaTypeId type, std::int32_t change)
    {
        // Undefined and deleted values are not tracked: adding or removing them changes nothing.
        if (type == undefined_type || type == deleted_type) {
            return;
        }
        const Cell cell = cellOf(key);
        if (!m_builder) {
            m_builder = std::make_unique<Builder>();
        }
        Builder &builder = *m_builder;
        // The stored primary and secondary are read once per cell and kept until apply, so every
        // change is routed against the same pair. A member with no stored cell gets type 0 for
        // both, so its changes land in the others map.
        auto cached = builder.m_cache.find(cell);
        if (cached == builder.m_cache.end()) {
            const auto stored = m_matrix.tryGet(matrixKey(cell));
            const auto types = stored ? std::make_pair(stored->m_primary, stored->m_secondary.m_type)
                                      : std::make_pair(SchemaTypeId(0), SchemaTypeId(0));
            cached = builder.m_cache.emplace(cell, types).first;
        }
        const auto [primary, secondary] = cached->second;
        // The primary type is what the total implies; it is never counted.
        if (type == primary) {
            return;
        }
        if (type == secondary) {
            std::int32_t &count = builder.m_secondary[cell];
            count += change;
            // Once every secondary count is back to zero, the map is emptied.
            if (count == 0 && std::all_of(builder.m_secondary.begin(), builder.m_secondary.end(),
                                            [](const auto &e) { return e.second == 0; })) {
                builder.m_secondary.clear();
            }
            return;
        }
        const Builder::TypeKey type_key{cell, type};
        auto it = builder.m_others.find(type_key);
        if (it == builder.m_others.end()) {
            builder.m_others.emplace(type_key, change);
        } else if ((it->second += change) == 0) {
            builder.m_others.erase(it);
        }
    }

    void Schema::flush()
    {
        // With changes pending, the current total is recorded and they are applied. Without them,
        // only a read-write schema checks whether the total moved since the last recorded value,
        // and if so lets cells follow it. The builder is dropped in every case.
        if (m_builder && !m_builder->empty()) {
            const std::uint32_t t = total();
            m_last_total = t;
            apply(t);
        } else if (m_memspace.getAccessType() == AccessType::read_write) {
            const std::uint32_t t = total();
            if (t != m_last_total) {
                followTotal(t);
            }
        }
        m_builder.reset();
    }

    void Schema::rollback() { m_builder.reset(); }

    void Schema::apply(std::uint32_t total)
    {
        Builder &builder = *m_builder;
        std::vector<Change> changes;
        // Secondary counts are attributed to the secondary type cached when the member was first
        // met.
        for (const auto &[cell, count] : builder.m_secondary) {
            if (count != 0) {
                changes.push_back({count, builder.m_cache.at(cell).second, cell});
            }
        }
        for (const auto &[key, count] : builder.m_others) {
            changes.push_back({count, key.type, key.cell});
        }
        // By member, and within a member the largest change first: it decides the
        // primary of a new cell.
        std::stable_sort(changes.begin(), changes.end(), [](const Change &a, const Change &b) {
            if (!(a.cell == b.cell)) {
                return a.cell < b.cell;
            }
            return a.change > b.change;
        });
        // Each run [i, j) holds all changes of one member, largest first.
        for (std::size_t i = 0; i < changes.size();) {
            std::size_t j = i + 1;
            while (j < changes.size() && changes[j].cell == changes[i].cell) {
                ++j;
            }
            const std::uint64_t key = matrixKey(changes[i].cell);
            // Worked on a copy: growing an others list allocates while the cell's
            // block would be held for writing.
            if (auto stored = m_matrix.tryGet(key)) {
                o_schema cell = *stored;
                applyRun(cell, changes.data() + i, changes.data() + j);
                // Only an existing cell is normalised; a new cell keeps its largest change as
                // primary.
                normalise(cell, total);
                m_matrix.modifyItem(key) = cell;
            } else {
                m_matrix.set(key, createCell(changes.data() + i, changes.data() + j));
            }
            i = j;
        }
        builder.m_secondary.clear();
        builder.m_others.clear();
        builder.m_cache.clear();
    }

    // For one new member's changes sorted as +5 A, +3 B, +1 C, +1 D, A becomes primary and its
    // count is not stored. B becomes secondary with 3. C and D go to a new others list with
    // m_others_total 2, so A's implicit count is total - 3 - 2. Counts are taken as unsigned.
    o_schema Schema::createCell(const Change *first, const Change *last)
    {
        o_schema cell;
        cell.m_primary = first->type;
        if (++first == last) {
            return cell;
        }
        cell.m_secondary = o_type_item(first->type, std::uint32_t(first->change));
        if (++first == last) {
            return cell;
        }
        OthersList others(m_memspace, others_capacity);
        std::uint32_t others_total = 0;
        for (; first != last; ++first) {
            // Room for one more item is made before each insert.
            others.reserve(others.size() + 1);
            others.insert(o_type_item(first->type, std::uint32_t(first->change)));
            others_total += std::uint32_t(first->change);
        }
        // The implicit primary count subtracts what the list holds.
        cell.m_others_total = others_total;
        cell.m_others = others.getAddress();
        return cell;
    }

    // Merges one member's sorted changes into a copy of a stored cell. A cell with no counted
    // secondary takes the largest change's type as secondary. Changes to the secondary type adjust
    // its count and clear it at zero. Every other type gets its stored list count plus the change,
    // and m_others_total moves by the change.
    void Schema::applyRun(o_schema &cell, const Change *first, const Change *last)
    {
        std::optional<OthersList> others;
        // The list is opened or created only when a change needs it; a new list's address goes
        // into the cell at once.
        auto openOthers = [&]() -> OthersList & {
            if (!others) {
                if (cell.m_others != 0) {
                    others.emplace(mptr(m_memspace, cell.m_others));
                } else {
                    others.emplace(m_memspace, others_capacity);
                    cell.m_others = others->getAddress();
                }
            }
            return *others;
        };
        if (cell.m_secondary.m_type == 0 || cell.m_secondary.m_count == 0) {
            std::uint32_t count = std::uint32_t(first->change);
            // A type that moved to the list while it had no secondary comes back
            // from there with its stored count: one place per type.
            if (cell.m_others != 0) {
                OthersList &list = openOthers();
                if (const o_type_item *found = list.findExact(o_type_item(first->type, 0))) {
                    count += found->m_count;
                    cell.m_others_total -= found->m_count;
                    list.erase(found);
                }
            }
            cell.m_secondary = o_type_item(first->type, count);
            ++first;
        }
        // New list items are gathered in the loop, where lookups still see the stored counts, and
        // written after it. Each replaces the stored item found for it, or is inserted after room
        // is reserved.
        std::vector<o_type_item> prepared;
        for (; first != last; ++first) {
            if (first->type == cell.m_secondary.m_type) {
                cell.m_secondary.m_count += std::uint32_t(first->change);
                if (cell.m_secondary.m_count == 0) {
                    cell.m_secondary = o_type_item();
                }
                continue;
            }
            OthersList &list = openOthers();
            const o_type_item *found = list.findExact(o_type_item(first->type, 0));
            const std::uint32_t stored = found ? found->m_count : 0;
            prepared.emplace_back(first->type, stored + std::uint32_t(first->change));
            cell.m_others_total += std::uint32_t(first->change);
        }
        if (!prepared.empty()) {
            OthersList &list = openOthers();
            for (const auto &item : prepared) {
                if (const o_type_item *found = list.findExact(item)) {
                    list.erase(found);
                } else {
                    list.reserve(list.size() + 1);
                }
                list.insert(item);
            }
        }
        // The address is read back after the inserts and reserves, so the cell points at the list
        // as it now stands.
        if (others) {
            cell.m_others = others->getAddress();
        }
    }

    void Schema::normalise(o_schema &cell, std::uint32_t total)
    {
        // p is the primary's implicit count. With total 10, secondary 6 and others total 1, p is
        // 3. As 6 > 3, the secondary type becomes primary, the old primary becomes secondary with
        // 3 (or the secondary is cleared if p is 0), and p becomes 6.
        std::uint32_t p = total - cell.m_secondary.m_count - cell.m_others_total;
        if (cell.m_secondary.m_count > p) {
            const SchemaTypeId old_primary = cell.m_primary;
            const std::uint32_t old_count = cell.m_secondary.m_count;
            cell.m_primary = cell.m_secondary.m_type;
            cell.m_secondary = p == 0 ? o_type_item() : o_type_item(old_primary, p);
            p = old_count;
        }
        // If the list's total cannot exceed the secondary count, no single item can either, so
        // nothing further moves.
        if (cell.m_others_total <= cell.m_secondary.m_count || cell.m_others == 0) {
            return;
        }
        OthersList list(mptr(m_memspace, cell.m_others));
        std::optional<o_type_item> highest, next;
        // One pass keeps the two largest items; on a tie the earlier item stays highest.
        for (const o_type_item *it = list.begin(), *end = list.end(); it != end; ++it) {
            const o_type_item item = *it;
            if (!highest || item.m_count > highest->m_count) {
                next = highest;
                highest = item;
            } else if (!next || item.m_count > next->m_count) {
                next = item;
            }
        }
        if (!highest) {
            return;
        }
        // Items move between the list and the cell with their counts, so that the
        // others total stays the sum of the list.
        auto takeFromList = [&](const o_type_item &item) {
            list.erase(list.findExact(item));
            cell.m_others_total -= item.m_count;
        };
        auto secondaryToList = [&] {
            if (cell.m_secondary.m_type != 0 && cell.m_secondary.m_count != 0) {
                list.reserve(list.size() + 1);
                list.insert(cell.m_secondary);
                cell.m_others_total += cell.m_secondary.m_count;
            }
        };
        // Example with old primary A: total 10, secondary (B,1), list {C:6, D:2}, others total 8,
        // so p is 1. C outgrows p, so C leaves the list, B joins it, A becomes secondary with 1
        // and C becomes primary. D (2) then beats A, so D becomes secondary and A goes to the
        // list. That leaves list {B:1, A:1}, others total 2, and C implied at 10 - 2 - 2 = 6.
        std::optional<o_type_item> candidate = highest;
        if (highest->m_count > p) {
            takeFromList(*highest);
            // When p is 0 the old primary has no values left, so it is not kept as secondary.
            if (p > 0) {
                secondaryToList();
                cell.m_secondary = o_type_item(cell.m_primary, p);
            }
            cell.m_primary = highest->m_type;
            candidate = next;
        }
        if (candidate && candidate->m_count > cell.m_secondary.m_count) {
            takeFromList(*candidate);
            secondaryToList();
            cell.m_secondary = *candidate;
        }
        cell.m_others = list.getAddress();
    }

    // With no pending changes, only the implied primary count shifts with the total. Only cells
    // whose secondary now outnumbers it are rewritten, all after the scan ends, and then the new
    // total is recorded.
    void Schema::followTotal(std::uint32_t total)
    {
        std::vector<std::uint64_t> keys;
        for (auto it = m_matrix.begin(), end = m_matrix.end(); it != end; ++it) {
            const auto entry = *it;
            const o_schema &cell = entry.m_item;
            const std::uint32_t s = cell.m_secondary.m_count;
            // For example, total 10, others 1, secondary 6 gives 10 - 1 - 6 = 3, which is below 6,
            // so the cell is normalised.
            if (total - cell.m_others_total - s < s && cell.m_secondary.m_type != cell.m_primary) {
                keys.push_back(matrixKey({entry.m_row, entry.m_column}));
            }
        }
        for (std::uint64_t key : keys) {
            o_schema cell = m_matrix.get(key);
            normalise(cell, total);
            m_matrix.modifyItem(key) = cell;
        }
        m_last_total = total;
    }

    // Flushes first, so the cell includes all pending changes and follows the current total;
    // cellOf throws for a bad key.
    o_schema Schema::readCell(std::uint32_t key)
    {
        flush();
        return m_matrix.get(matrixKey(cellOf(key)));
    }

    SchemaTypeId Schema::getPrimaryType(std::uint32_t key)
    {
        const o_schema cell = readCell(key);
        // A member whose primary is undefined or none reports its secondary type instead, when it
        // has one.
        if ((cell.m_primary == undefined_type || cell.m_primary == none_type) && cell.m_secondary.m_type != 0) {
            return cell.m_secondary.m_type;
        }
        return cell.m_primary;
    }

    // Types in rank order: the primary, the counted secondary, then list items by descending
    // count, with ties kept in list order.
    std::vector<SchemaTypeId> Schema::getAllTypes(std::uint32_t key)
    {
        const o_schema cell = readCell(key);
        std::vector<SchemaTypeId> result;
        if (cell.m_primary != 0) {
            result.push_back(cell.m_primary);
        }
        if (cell.m_secondary.m_type != 0 && cell.m_secondary.m_count != 0) {
            result.push_back(cell.m_secondary.m_type);
        }
        if (cell.m_others != 0) {
            OthersList list(mptr(m_memspace, cell.m_others));
            std::vector<o_type_item> others(list.begin(), list.end());
            std::stable_sort(others.begin(), others.end(),
                             [](const o_type_item &a, const o_type_item &b) { return a.m_count > b.m_count; });
            for (const auto &item : others) {
                result.push_back(item.m_type);
            }
        }
        return result;
    }

    void Schema::commit()
    {
        // Pending changes are flushed before the matrix commits, so the commit includes them.
        flush();
        m_matrix.commit();
    }

    // Only the matrix detaches; the builder's pending changes are left as they are.
    void Schema::detach() { m_matrix.detach(); }

}
