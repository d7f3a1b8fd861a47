/*
 * Holds a persistent class record: its name, module, type id and prefix as limited-string-pool
 * entries, plus three parts: a field matrix of member names by row and column, a vector giving
 * each row's fidelity, and a schema counting value types per member key. A member id packs its
 * position as row*64+column+1. In memory, m_member_cache mirrors the loaded matrix cells and
 * m_field_map maps each name to at most two member ids of different fidelity. refreshMembers
 * reloads whenever the matrix holds more items than were loaded, and every writer goes through
 * loadPosition so both maps stay in step.
 */
#include "object_model/class/Class.hpp"

#include "core/collections/strings/RC_LimitedStringPool.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/random.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/value/pack_2.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

#include <stdexcept>

namespace vln::object_model
{

    namespace
    {
        // Example: id 1 is row 0 column 0, id 65 is row 1 column 0, and id 70 is row 1 column 5.
        // Id 0 means no member, and callers test for it before splitting.
        std::uint32_t rowOf(std::uint32_t member_id) { return (member_id - 1) >> 6; }
        std::uint32_t columnOf(std::uint32_t member_id) { return (member_id - 1) & 63; }
        std::uint32_t idOf(std::uint32_t row, std::uint32_t column) { return row * 64 + column + 1; }

        // Classes are never freed here: a class record stays while its prefix lives.
        const GC0_TypeOps CLASS_OPS{
            [](const void *instance) {
                // An instance counts as in use while it holds any tag or object reference.
                const auto [tags, objects] = static_cast<const Class *>(instance)->getRefs();
                return tags != 0 || objects != 0;
            },
            [](void *) {},
            [](void *instance) { static_cast<Class *>(instance)->detach(); },
            [](void *instance) { static_cast<Class *>(instance)->commitAlways(); },
            [](const void *instance) {
                // Gives the record's unique address with the full instance-id mask, tagged
                // VLN_CLASS: the same value getClassId uses.
                return GC0_TypeOps::Address{static_cast<const Class *>(instance)->getUniqueAddress().getValue(),
                                            std::uint8_t(StorageClass::VLN_CLASS)};
            },
            [](swine_ptr<Fixture> &, std::uint64_t) {},
            nullptr};

    }

    GC0_TypeOps classTypeOps() { return CLASS_OPS; }

    void MemberID::add(std::uint32_t id, std::uint32_t fidelity)
    {
        // Keeps two (id, fidelity) pairs. A higher fidelity takes the first place and pushes the
        // old first down; otherwise the second is overwritten. Example: add(65,0) then add(1,2)
        // gives first (1,2) and second (65,0), the same result as adding them in the other order.
        if (m_first.first == 0) {
            m_first = {id, fidelity};
        } else if (fidelity > m_first.second) {
            m_second = m_first;
            m_first = {id, fidelity};
        } else {
            m_second = {id, fidelity};
        }
    }

    std::pair<std::uint32_t, std::uint32_t> MemberID::get(std::uint32_t fidelity) const
    {
        if (m_first.first != 0 && m_first.second == fidelity) {
            return m_first;
        }
        if (m_second.first != 0 && m_second.second == fidelity) {
            return m_second;
        }
        // get throws when neither pair has that fidelity; tryGet below returns 0 instead.
        throw std::runtime_error("MemberID::get: fidelity not found");
    }

    std::uint32_t MemberID::tryGet(std::uint32_t fidelity) const
    {
        if (m_first.first != 0 && m_first.second == fidelity) {
            return m_first.first;
        }
        if (m_second.first != 0 && m_second.second == fidelity) {
            return m_second.first;
        }
        return 0;
    }

    std::optional<std::string> getNameVariant(const std::optional<std::string> &type_id, const std::string &name,
                                              const std::optional<std::string> &module, int variant)
    {
        // Variant 0 is the type id as stored, possibly empty. Variant 1 builds a key, for example
        // name Point in module geo gives "cls:Point.pkg:geo". Variants 2 and 3 have no name, and
        // any other value throws.
        switch (variant) {
        case 0:
            return type_id;
        case 1: {
            std::string key = "cls:" + name;
            if (module) {
                key += ".pkg:" + *module;
            }
            return key;
        }
        case 2:
        case 3:
            return std::nullopt;
        default:
            THROWF(InputException) << "Invalid type name variant id: " << variant;
        }
        return std::nullopt;
    }

    std::uint32_t classRef(AddressType address, const AllocRange &slot2)
    {
        // m_end is optional: without it the range is open upward. Any address below m_begin
        // throws.
        if (address < slot2.m_begin || (slot2.m_end && address >= *slot2.m_end)) {
            THROWF(BadAddressException) << "Invalid address accessed";
        }
        // The +1 keeps 0 free to mean "no base", as the loading constructor tests. Example:
        // m_begin 1000 and address 1000 give ref 1.
        return static_cast<std::uint32_t>(address - slot2.m_begin + 1);
    }

    Class::Class(const swine_ptr<Fixture> &fixture, const std::string &name, const std::optional<std::string> &module,
                 const char *type_id, const char *prefix_name, const std::vector<std::string> &init_vars,
                 std::uint32_t flags, std::shared_ptr<Class> base_class)
        : m_record(fixture), m_base_class(std::move(base_class))
    {
        Fixture &fx = *fixture;
        // The slot range must be known before classRef turns the base's address into a ref.
        m_slot2 = fx.getSlotAllocator()->getRange(SLOT);
        o_class record;
        if (m_base_class) {
            // One more base than the base class has.
            record.m_num_bases = m_base_class->getNumBases() + 1;
            record.m_base_ref = classRef(m_base_class->getAddress(), m_slot2);
        }
        Schema schema(fx);
        v_bvector<o_member_row> member_rows;
        member_rows.initNewPlain(fx);
        FieldMatrix matrix(fx);
        auto &pool = fx.getLimitedStringPool();
        // Absent strings are stored as pool pointer 0, which tryFetchString later reads as
        // nullopt.
        record.m_uid = randomUInt64();
        record.m_name = pool.add(name.data(), name.size());
        record.m_type_id = type_id ? pool.add(type_id) : 0;
        record.m_prefix = prefix_name ? pool.add(prefix_name) : 0;
        record.m_fields = matrix.getAddress();
        record.m_members = member_rows.getAddress();
        record.m_schema = schema.getAddress();
        record.m_flags = flags;
        record.m_module = module ? pool.add(module->data(), module->size()) : 0;
        // The record is written only after its three parts exist and their addresses are filled
        // in, so openParts below finds none of them zero.
        static_cast<v_object<o_class, SLOT> &>(m_record) = v_object<o_class, SLOT>(new_instance, fx, {}, record);
        registerGC0(fx);
        if (m_base_class) {
            // The base's init vars come first, and this class's own are added to them.
            m_init_vars = m_base_class->m_init_vars;
        }
        m_init_vars.insert(init_vars.begin(), init_vars.end());
        // Reopens the new parts through their stored addresses, the same path the loading
        // constructor takes.
        openParts(fx);
    }

    Class::Class(const swine_ptr<Fixture> &fixture, AddressType address, const BaseLoader &base_loader)
        : m_record(fixture, *fixture, address)
    {
        Fixture &fx = *fixture;
        m_slot2 = fx.getSlotAllocator()->getRange(SLOT);
        registerGC0(fx);
        openParts(fx);
        // Loads every member name before the base is resolved, so lookups work at once.
        refreshMembers();
        const std::uint32_t base_ref = m_record->m_base_ref;
        if (base_ref != 0) {
            // A record with a base needs a loader. Without one the constructor throws, after the
            // class has already joined the garbage list.
            if (!base_loader) {
                THROWF(InternalException) << "Base class not available for class " << getName();
            }
            m_base_class = base_loader(base_ref);
        }
    }

    Class::~Class()
    {
        // Erases itself only if it was added and the fixture and its garbage list still exist.
        if (m_gc0_registered) {
            if (swine_ptr<Fixture> fixture = m_record.tryGetFixture()) {
                if (GC0 *gc0 = fixture->getGC0()) {
                    gc0->erase(this);
                }
            }
        }
    }

    void Class::registerGC0(Fixture &fixture)
    {
        // Registering the operations table first keeps Class at row 0. A fixture without a garbage
        // list, such as a snapshot opening, leaves the class unregistered.
        registerTypeOps();
        if (GC0 *gc0 = fixture.getGC0()) {
            gc0->add(this);
            m_gc0_registered = true;
        }
    }

    void Class::openParts(Fixture &fixture)
    {
        const o_class &record = *m_record;
        // A zero part address means the record was never filled.
        if (record.m_fields == 0 || record.m_members == 0 || record.m_schema == 0) {
            THROWF(InternalException) << "Use of the uninitialized v_object";
        }
        m_fields = std::make_unique<FieldMatrix>(mptr(fixture, record.m_fields));
        m_member_rows = v_bvector<o_member_row>(mptr(fixture, record.m_members));
        m_schema = std::make_unique<Schema>(mptr(fixture, record.m_schema), getTotalFunc());
        // m_uid here is the record's offset within SLOT, not the random m_uid stored in the
        // record.
        m_uid = fixture.toSlotOffset(getAddress(), SLOT);
    }

    std::string Class::fetchString(std::uint32_t ptr) const
    {
        return getFixture()->getLimitedStringPool().fetch(ptr);
    }

    std::optional<std::string> Class::tryFetchString(std::uint32_t ptr) const
    {
        // Pointer 0 stands for a string that was never stored.
        if (ptr == 0) {
            return std::nullopt;
        }
        return fetchString(ptr);
    }

    bool Class::isOpen() const
    {
        swine_ptr<Fixture> fixture = m_record.tryGetFixture();
        return fixture && !fixture->isClosed();
    }

    std::string Class::getName() const { return fetchString(m_record->m_name); }

    std::string Class::getModuleName() const
    {
        auto module = tryGetModuleName();
        if (!module) {
            THROWF(InternalException) << "Module name not found for class " << getName();
        }
        return *module;
    }

    std::optional<std::string> Class::tryGetModuleName() const { return tryFetchString(m_record->m_module); }
    std::optional<std::string> Class::tryGetTypeId() const { return tryFetchString(m_record->m_type_id); }
    std::optional<std::string> Class::tryGetPrefixName() const { return tryFetchString(m_record->m_prefix); }

    std::optional<std::string> Class::getNameVariant(int variant) const
    {
        if (variant < 0 || variant > 3) {
            THROWF(InputException) << "Invalid type name variant id: " << variant;
        }
        // Variants 2 and 3 return without fetching any string.
        if (variant > 1) {
            return std::nullopt;
        }
        return object_model::getNameVariant(tryGetTypeId(), getName(), tryGetModuleName(), variant);
    }

    UniqueAddress Class::getUniqueAddress() const
    {
        return UniqueAddress(getAddress(), std::uint16_t(UniqueAddress::instance_id_mask));
    }

    ObjectId Class::getClassId() const
    {
        return ObjectId{getFixture()->getUUID(), getUniqueAddress().getValue(), StorageClass::VLN_CLASS};
    }

    bool Class::isSingleton() const { return (m_record->m_flags & std::uint32_t(ClassFlags::singleton)) != 0; }
    bool Class::hasDefaultTags() const
    {
        return (m_record->m_flags & std::uint32_t(ClassFlags::no_default_tags)) == 0;
    }
    bool Class::isExistingSingleton() const { return isSingleton() && m_record->m_singleton != 0; }
    // Drops the low 14 bits of the stored singleton value.
    AddressType Class::getSingletonAddress() const { return m_record->m_singleton >> 14; }

    ObjectId Class::getSingletonObjectId() const
    {
        // A singleton exists only when the singleton flag is set and a non-zero address is stored.
        if (!isExistingSingleton()) {
            THROWF(InternalException) << "Singleton object not found for class " << getName();
        }
        return ObjectId{getFixture()->getUUID(), m_record->m_singleton, StorageClass::OBJECT_REF};
    }

    void Class::setSingleton(std::uint64_t unique_address) { m_record.modify().m_singleton = unique_address; }
    void Class::resetSingleton() { m_record.modify().m_singleton = 0; }

    void Class::incRef(bool tag) { m_record.modify().m_header.incRef(tag); }
    bool Class::decRef(bool tag) { return m_record.modify().m_header.decRef(tag); }

    std::function<std::uint32_t()> Class::getTotalFunc() const
    {
        // The schema calls this lambda, which captures this; the Class owns m_schema, so the
        // schema cannot outlive it. Example: 5 object references give 4, and 0 stays 0.
        return [this]() -> std::uint32_t {
            const std::uint32_t objects = m_record->m_header.getRefs().second;
            return objects == 0 ? 0 : objects - 1;
        };
    }

    std::function<void(const Class::Member &)> Class::getRefreshCallback()
    {
        return [this](const Member &member) { onMemberLoaded(member); };
    }

    void Class::onMemberLoaded(const Member &member)
    {
        auto it = m_field_map.find(member.m_name);
        // The first id seen for a name creates its entry, and the init-var flag is taken from
        // m_init_vars at that moment.
        if (it == m_field_map.end()) {
            m_field_map.emplace(member.m_name,
                                FieldEntry{MemberID(member.m_id, member.m_fidelity), m_init_vars.contains(member.m_name)});
            return;
        }
        MemberID &ids = it->second.m_member_id;
        ids.add(member.m_id, member.m_fidelity);
        // Once a name has both ids and one of them is fidelity 2, the other id's row is linked to
        // the first id as its schema key. Example: ids 1 (fidelity 2) and 65 (fidelity 0) set
        // m_schema_keys[1] to 1.
        if ((ids.m_first.second == 2 || ids.m_second.second == 2) && ids.m_second.first != 0) {
            const std::uint32_t row = rowOf(ids.m_second.first);
            if (m_schema_keys.size() <= row) {
                m_schema_keys.resize(row + 1, 0);
            }
            m_schema_keys[row] = ids.m_first.first;
        }
    }

    std::uint32_t Class::fidelityOfRow(std::uint32_t row) const
    {
        // Linear scan of the row list. A row not listed, such as one added at fidelity 0, reports
        // fidelity 0.
        for (auto it = m_member_rows.begin(), end = m_member_rows.end(); it != end; ++it) {
            const o_member_row item = *it;
            if (item.m_row == row) {
                return item.m_fidelity;
            }
        }
        return 0;
    }

    const std::optional<Class::Member> *Class::cached(std::uint32_t row, std::uint32_t column) const
    {
        // Returns null for a position beyond the cache or for a cell not loaded yet.
        if (row >= m_member_cache.size() || column >= m_member_cache[row].size() || !m_member_cache[row][column]) {
            return nullptr;
        }
        return &m_member_cache[row][column];
    }

    void Class::loadPosition(std::uint32_t row, std::uint32_t column)
    {
        const o_field field = m_fields->get(matrix::key(row, column));
        // The id is rebuilt from the position, and the name is fetched from the pool at each load.
        Member member{idOf(row, column), fidelityOfRow(row), fetchString(field.m_name)};
        if (m_member_cache.size() <= row) {
            m_member_cache.resize(row + 1);
        }
        auto &cells = m_member_cache[row];
        if (cells.size() <= column) {
            cells.resize(column + 1);
        }
        const bool is_new = !cells[column].has_value();
        // Runs before the member is moved into the cell, while it is still whole. Only new cells
        // count, so reloading after a rename keeps m_loaded_count equal to the matrix's item
        // count.
        onMemberLoaded(member);
        cells[column] = std::move(member);
        if (is_new) {
            ++m_loaded_count;
        }
    }

    bool Class::refreshMembers()
    {
        // Equal counts are taken to mean that nothing new was written.
        if (m_fields->getItemCount() == m_loaded_count) {
            return false;
        }
        // Another handle of the record may have written the new items: drop the
        // mappings this one holds so that the walk reads them.
        m_fields->detach();
        m_member_rows.detach();
        bool loaded = false;
        // Walks the whole matrix but loads only cells missing from the cache.
        for (auto it = m_fields->begin(), end = m_fields->end(); it != end; ++it) {
            const auto entry = *it;
            if (!cached(entry.m_row, entry.m_column)) {
                loadPosition(entry.m_row, entry.m_column);
                loaded = true;
            }
        }
        return loaded;
    }

    std::pair<MemberID, bool> Class::findField(const char *name)
    {
        const std::string_view key(name);
        auto it = m_field_map.find(key);
        // An unknown name triggers a single refresh before giving up.
        if (it == m_field_map.end() && refreshMembers()) {
            it = m_field_map.find(key);
        }
        if (it == m_field_map.end()) {
            // A name with no field still reports whether it is an init var.
            return {MemberID(), m_init_vars.contains(name)};
        }
        return {it->second.m_member_id, it->second.m_init_var};
    }

    bool Class::hasMember(const char *name, std::uint32_t fidelity) const
    {
        // Checks only what is already loaded; it does no refresh.
        auto it = m_field_map.find(name);
        return it != m_field_map.end() && it->second.m_member_id.tryGet(fidelity) != 0;
    }

    std::pair<std::uint32_t, std::uint32_t> Class::choosePosition(std::uint32_t fidelity)
    {
        const std::uint64_t rows = m_fields->getRowCount();
        if (fidelity == 0) {
            // Fidelity 0 always opens a fresh row at the end and records no row entry for it, so
            // fidelityOfRow reports 0 for that row.
            return {std::uint32_t(rows), 0};
        }
        const auto &row_index = m_fields->getRowIndex();
        // Rows of the wanted fidelity are tried newest first, looking for a free column.
        for (std::uint64_t i = m_member_rows.size(); i-- > 0;) {
            const o_member_row item = m_member_rows.getItem(i);
            if (item.m_fidelity != fidelity || item.m_row >= rows) {
                continue;
            }
            const std::uint32_t row = item.m_row;
            if (!m_fields->tryGet(matrix::key(row, 0))) {
                return {row, 0};
            }
            bool has_run = false;
            for (auto it = row_index.begin(), end = row_index.end(); it != end; ++it) {
                if ((*it).m_row == row) {
                    has_run = true;
                    break;
                }
            }
            if (!has_run) {
                return {row, 1};
            }
            for (std::uint32_t column = 1; column < COLUMNS; ++column) {
                if (!m_fields->tryGet(matrix::key(row, column))) {
                    return {row, column};
                }
            }
        }
        // No row of this fidelity has room, so a new row is opened past the current last row and
        // listed with its fidelity.
        m_member_rows.push_back(o_member_row{std::uint8_t(fidelity), {}, std::uint32_t(rows)});
        return {std::uint32_t(rows), 0};
    }

    MemberID Class::addField(const char *name, std::uint32_t fidelity)
    {
        // A fidelity-0 field first gets a fidelity-2 twin under the same name, so that its row is
        // linked to a schema key when it loads.
        if (fidelity == 0 && !hasMember(name, 2)) {
            addField(name, 2);
        }
        const auto [row, column] = choosePosition(fidelity);
        o_field field;
        field.m_name = getFixture()->getLimitedStringPool().add(name);
        m_fields->set(matrix::key(row, column), field);
        loadPosition(row, column);
        // Returns the name's whole pair of ids, not only the one just added.
        return m_field_map.at(name).m_member_id;
    }

    Class::Member Class::getMember(std::uint32_t member_id)
    {
        // A cache miss triggers one refresh. Id 0, or an id still missing after that, throws with
        // its row.
        if (member_id != 0) {
            const std::uint32_t row = rowOf(member_id), column = columnOf(member_id);
            if (!cached(row, column)) {
                refreshMembers();
            }
            if (const auto *member = cached(row, column)) {
                return **member;
            }
        }
        THROWF(InputException) << "Member slot not found: " << (member_id == 0 ? 0 : rowOf(member_id));
        __builtin_unreachable();
    }

    Class::Member Class::getMember(std::uint32_t row, std::uint32_t column)
    {
        if (!cached(row, column)) {
            refreshMembers();
        }
        if (const auto *member = cached(row, column)) {
            return **member;
        }
        THROWF(InputException) << "Member slot not found: " << row << "@" << column;
        __builtin_unreachable();
    }

    std::optional<Class::Member> Class::getMember(const char *name)
    {
        auto it = m_field_map.find(name);
        if (it == m_field_map.end()) {
            return std::nullopt;
        }
        // Uses the first id, which holds the higher fidelity of the pair.
        return getMember(it->second.m_member_id.m_first.first);
    }

    std::unordered_map<std::string, MemberID> Class::getMembers()
    {
        // Refreshes first so the copy holds every stored name.
        refreshMembers();
        std::unordered_map<std::string, MemberID> result;
        for (const auto &[name, entry] : m_field_map) {
            result.emplace(name, entry.m_member_id);
        }
        return result;
    }

    void Class::renameField(const char *old_name, const char *new_name)
    {
        if (std::string_view(old_name) == new_name) {
            return;
        }
        // If the old name is missing but the new one exists, the rename is treated as already
        // done. If both are missing, it throws.
        if (findField(old_name).first.empty()) {
            if (!findField(new_name).first.empty()) {
                return;
            }
            THROWF(InputException) << "Field " << old_name << " not found in class " << getName();
        }
        if (!findField(new_name).first.empty()) {
            // Both names in use: the renamed members would shadow the other
            // field's, whose stored values objects still hold.
            THROWF(InputException) << "Cannot rename field " << old_name << " to " << new_name
                                   << ": a field named " << new_name << " already exists";
        }
        // The old entry is removed first. loadPosition then recreates the entry under the new name
        // for each of up to two ids, taking its init-var flag from the new name.
        auto node = m_field_map.extract(old_name);
        const MemberID ids = node.mapped().m_member_id;
        auto &pool = getFixture()->getLimitedStringPool();
        for (std::uint32_t id : {ids.m_first.first, ids.m_second.first}) {
            if (id == 0) {
                continue;
            }
            const std::uint32_t row = rowOf(id), column = columnOf(id);
            o_field &field = m_fields->modifyItem(matrix::key(row, column));
            // The old pool string is released before the new name is stored in the same matrix
            // cell, so member ids and stored values stay put.
            pool.release(field.m_name);
            field.m_name = pool.add(new_name);
            loadPosition(row, column);
        }
    }

    void Class::setInitVars(const std::vector<std::string> &init_vars)
    {
        for (const auto &name : init_vars) {
            // Names loaded later pick up the flag through m_init_vars.
            m_init_vars.insert(name);
            auto it = m_field_map.find(name);
            if (it != m_field_map.end()) {
                it->second.m_init_var = true;
            }
        }
    }

    std::uint32_t Class::schemaKey(std::uint32_t member_id, std::uint32_t fidelity) const
    {
        // A fidelity-2 member is its own key. Any other member is looked up by its row, and a row
        // not linked to a key gives key 0.
        if (fidelity == 2) {
            return member_id;
        }
        const std::uint32_t row = rowOf(member_id);
        return row < m_schema_keys.size() ? m_schema_keys[row] : 0;
    }

    void Class::addToSchema(std::uint32_t member_id, std::uint32_t fidelity, SchemaTypeId type)
    {
        m_schema->add(schemaKey(member_id, fidelity), type);
    }

    void Class::removeFromSchema(std::uint32_t member_id, std::uint32_t fidelity, SchemaTypeId type)
    {
        m_schema->remove(schemaKey(member_id, fidelity), type);
    }

    void Class::updateSchema(std::uint32_t member_id, std::uint32_t fidelity, SchemaTypeId old_type,
                             SchemaTypeId new_type)
    {
        // No change when both types are equal; otherwise the old type is removed before the new
        // one is added.
        if (old_type == new_type) {
            return;
        }
        removeFromSchema(member_id, fidelity, old_type);
        addToSchema(member_id, fidelity, new_type);
    }

    void Class::countXValue(const XValue &value, int change)
    {
        const StorageClass storage_class = value.getType();
        // Undefined and deleted values are not counted.
        if (storage_class == StorageClass::UNDEFINED || storage_class == StorageClass::DELETED) {
            return;
        }
        const std::uint32_t index = value.getIndex();
        const std::uint64_t word = value.getValue();
        // The value's index is read as a row. In a PACK_2 word each column takes 3 bits: bit 2
        // marks the column present and the low 2 bits are its code, with code 3 skipped. Example:
        // word 0x28 has column 1 present with code 1, counted under idOf(index,1).
        if (storage_class == StorageClass::PACK_2) {
            for (std::uint32_t slot = 0; slot < COLUMNS; ++slot) {
                if (((word >> (3 * slot + 2)) & 1) == 0) {
                    continue;
                }
                const std::uint64_t code = (word >> (3 * slot)) & 3;
                if (code == 3) {
                    continue;
                }
                const SchemaTypeId type = getSchemaTypeId(std::uint8_t(StorageClass::PACK_2), code);
                const std::uint32_t key = idOf(index, slot);
                change > 0 ? m_schema->add(key, type) : m_schema->remove(key, type);
            }
            return;
        }
        const SchemaTypeId type = getSchemaTypeId(std::uint8_t(storage_class), word);
        // Any other storage class is counted under the row's linked schema key, or 0 if the row
        // has none.
        const std::uint32_t key = index < m_schema_keys.size() ? m_schema_keys[index] : 0;
        change > 0 ? m_schema->add(key, type) : m_schema->remove(key, type);
    }

    void Class::addToSchema(const XValue &value) { countXValue(value, 1); }
    void Class::removeFromSchema(const XValue &value) { countXValue(value, -1); }

    void Class::addToSchema(std::uint32_t first_index, const std::vector<StorageClass> &types,
                            const std::vector<std::uint64_t> &values)
    {
        // Stops at the shorter of the two vectors, giving the values consecutive rows from
        // first_index.
        for (std::size_t i = 0; i < types.size() && i < values.size(); ++i) {
            countXValue(XValue(first_index + std::uint32_t(i), types[i], values[i]), 1);
        }
    }

    void Class::removeFromSchema(std::uint32_t first_index, const std::vector<StorageClass> &types,
                                 const std::vector<std::uint64_t> &values)
    {
        for (std::size_t i = 0; i < types.size() && i < values.size(); ++i) {
            countXValue(XValue(first_index + std::uint32_t(i), types[i], values[i]), -1);
        }
    }

    void Class::getSchema(
        const std::function<void(const std::string &, SchemaTypeId, const std::vector<SchemaTypeId> &)> &callback)
    {
        refreshMembers();
        for (const auto &[name, entry] : m_field_map) {
            // Each name is reported under its first id's key. A schema lookup that throws
            // InternalException is reported as type 0 with no types.
            const std::uint32_t key = entry.m_member_id.m_first.first;
            SchemaTypeId primary = 0;
            std::vector<SchemaTypeId> types;
            try {
                primary = m_schema->getPrimaryType(key);
                types = m_schema->getAllTypes(key);
            } catch (const InternalException &) {
                primary = 0;
                types.clear();
            }
            callback(name, primary, types);
        }
    }

    void Class::commit()
    {
        // During a garbage-list commit pass the class commits at most once per pass; outside a
        // pass it commits every time.
        if (const std::uint64_t pass = GC0::currentCommitPass()) {
            if (m_committed_pass == pass) {
                return;
            }
            m_committed_pass = pass;
        }
        commitAlways();
    }

    void Class::commitAlways()
    {
        // The three parts are committed before the record handle is detached.
        m_fields->commit();
        m_member_rows.commit();
        m_schema->commit();
        m_record.detach();
    }

    void Class::detach()
    {
        m_fields->detach();
        m_member_rows.detach();
        m_schema->detach();
        m_record.detach();
    }

    bool Class::operator!=(const Class &other) const
    {
        // Classes differ if their fixtures' UUIDs or their record addresses differ.
        return getFixture()->getUUID() != other.getFixture()->getUUID() || getAddress() != other.getAddress();
    }

    std::vector<std::pair<std::uint8_t, std::uint32_t>> Class::getMemberRows() const
    {
        std::vector<std::pair<std::uint8_t, std::uint32_t>> rows;
        // Gives (fidelity, row) pairs in stored order.
        for (auto it = m_member_rows.begin(), end = m_member_rows.end(); it != end; ++it) {
            const o_member_row item = *it;
            rows.emplace_back(item.m_fidelity, item.m_row);
        }
        return rows;
    }

}
