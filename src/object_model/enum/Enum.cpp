/*
 * Stores an enum type in a prefix: an o_enum record with the pool ids of its name, module and
 * optional type id, a bindex of its value ids for membership checks, and a bvector of the same ids
 * in declaration order. Value texts live in the fixture's limited string pool, so a value is known
 * by its pool id, and an EnumValue pairs that id with the enum's uid, which is the record address
 * as a slot offset. The creating constructor writes the record and registers with GC0; the loading
 * constructor rebuilds the type definition from the stored ids. Python values are made once per
 * text through moduleServices and cached with a held reference.
 */
#include "object_model/enum/Enum.hpp"

#include "core/collections/strings/RC_LimitedStringPool.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

namespace vln::object_model
{

    namespace
    {
        // Enum records live as long as their prefix: nothing is ever dropped.
        const GC0_TypeOps ENUM_OPS{
            [](const void *instance) {
                // Counted as in use while any tag or object reference is recorded; the drop
                // operation does nothing.
                const auto [tags, objects] = static_cast<const Enum *>(instance)->getRefs();
                return tags != 0 || objects != 0;
            },
            [](void *) {},
            [](void *instance) { static_cast<Enum *>(instance)->detach(); },
            [](void *instance) { static_cast<Enum *>(instance)->commit(); },
            [](const void *instance) {
                return GC0_TypeOps::Address{static_cast<const Enum *>(instance)->getAddress() << 14,
                                            std::uint8_t(StorageClass::VLN_ENUM_TYPE_REF)};
            },
            [](swine_ptr<Fixture> &, std::uint64_t) {},
            nullptr};

    }

    GC0_TypeOps enumTypeOps() { return ENUM_OPS; }

    Enum::Enum(const swine_ptr<Fixture> &fixture, const std::string &name, const std::string &module_name,
               const std::vector<std::string> &values, const char *type_id)
        : m_record(fixture), m_type_def(name, module_name, values,
                                        type_id ? std::optional<std::string>(type_id) : std::nullopt)
    {
        Fixture &fx = *fixture;
        // The record is created here: m_record was built from the fixture alone and is replaced by
        // a new instance holding an empty o_enum.
        static_cast<v_object<o_enum, SLOT> &>(m_record) = v_object<o_enum, SLOT>(new_instance, fx, {});
        m_values_set = v_bindex<EnumPoolId>(fx);
        m_values.initNewPlain(fx);
        {
            // Both container addresses are written as soon as the containers exist, before any
            // value is inserted.
            o_enum &record = m_record.modify();
            record.m_values_set = m_values_set.getAddress();
            record.m_values = m_values.getAddress();
        }
        registerTypeOps();
        // Registers only when the fixture has a GC0; m_gc0_registered tells the destructor whether
        // to erase it.
        if (GC0 *gc0 = fx.getGC0()) {
            gc0->add(this);
            m_gc0_registered = true;
        }
        m_fixture_uuid = fx.getUUID();
        m_uid = fx.toSlotOffset(getAddress(), SLOT);
        auto &pool = fx.getLimitedStringPool();
        // Each text's pool id is stored twice: in the set for hasValue and in the vector for
        // position order.
        for (const auto &text : values) {
            const std::uint32_t id = pool.add(text.data(), text.size());
            m_values_set.insert(EnumPoolId{id});
            m_values.push_back(id);
        }
        o_enum &record = m_record.modify();
        record.m_name = pool.add(name.data(), name.size());
        record.m_module = pool.add(module_name.data(), module_name.size());
        // 0 marks the absence of a type id; getTypeId and loadTypeDef read it the same way.
        record.m_type_id = type_id ? pool.add(type_id) : 0;
    }

    Enum::Enum(const swine_ptr<Fixture> &fixture, AddressType address)
        : m_record(fixture, *fixture, address), m_type_def(loadTypeDef(fixture, address))
    {
        Fixture &fx = *fixture;
        m_fixture_uuid = fx.getUUID();
        m_uid = fx.toSlotOffset(address, SLOT);
        m_values_set = v_bindex<EnumPoolId>(mptr(fx, m_record->m_values_set));
        m_values = v_bvector<std::uint32_t>(mptr(fx, m_record->m_values));
    }

    EnumTypeDef Enum::loadTypeDef(const swine_ptr<Fixture> &fixture, AddressType address)
    {
        const v_object<o_enum, SLOT> record(*fixture, address);
        // A zero container address means the record was never filled in by the creating
        // constructor.
        if (record->m_values == 0 || record->m_values_set == 0) {
            THROWF(InternalException) << "Use of the uninitialized v_object";
        }
        auto &pool = fixture->getLimitedStringPool();
        const v_bvector<std::uint32_t> ids(mptr(*fixture, record->m_values));
        std::vector<std::string> values;
        // Values are read from the ordered vector, not the set, so the reloaded definition keeps
        // declaration order.
        for (auto it = ids.begin(), end = ids.end(); it != end; ++it) {
            values.push_back(pool.fetch(*it));
        }
        std::optional<std::string> type_id;
        if (record->m_type_id != 0) {
            type_id = pool.fetch(record->m_type_id);
        }
        std::string module_name = pool.fetch(record->m_module);
        std::string name = pool.fetch(record->m_name);
        return EnumTypeDef(std::move(name), std::move(module_name), std::move(values), std::move(type_id));
    }

    Enum::~Enum()
    {
        if (m_gc0_registered) {
            // GC0 is reached only while the fixture still exists; if it is already gone, the erase
            // is skipped.
            if (swine_ptr<Fixture> fixture = m_record.tryGetFixture()) {
                if (GC0 *gc0 = fixture->getGC0()) {
                    gc0->erase(this);
                }
            }
        }
        // Each cache entry owns one reference. An object cached by position also has its own entry
        // in m_by_text, so both loops decrement. This happens only when objects may be released,
        // and under the interpreter lock.
        if ((!m_by_text.empty() || !m_by_position.empty()) && python::PyToolkit::canReleaseObjects()) {
            auto gil = python::PyToolkit::ensureGIL();
            for (auto &[text, object] : m_by_text) {
                Py_DECREF(object);
            }
            for (auto &[position, object] : m_by_position) {
                Py_DECREF(object);
            }
        }
    }

    std::string Enum::fetch(std::uint32_t pool_id) const
    {
        return m_record.getFixture()->getLimitedStringPool().fetch(pool_id);
    }

    std::string Enum::getName() const { return fetch(m_record->m_name); }
    std::string Enum::getModuleName() const { return fetch(m_record->m_module); }
    std::optional<std::string> Enum::getTypeId() const
    {
        const std::uint32_t id = m_record->m_type_id;
        return id ? std::optional<std::string>(fetch(id)) : std::nullopt;
    }

    bool Enum::hasValue(std::uint32_t pool_id) const
    {
        EnumPoolId item{pool_id};
        return m_values_set.findOne(item);
    }

    std::uint32_t Enum::tryFind(const std::string &text) const
    {
        pools::RC_LimitedStringPool::PtrT id = 0;
        // A text in the pool but not in this enum's set also gives 0, so 0 is tryFind's not-found
        // answer.
        if (!m_record.getFixture()->getLimitedStringPool().find(text.data(), text.size(), id) || !hasValue(id)) {
            return 0;
        }
        return id;
    }

    std::uint32_t Enum::find(const std::string &text) const
    {
        const std::uint32_t id = tryFind(text);
        if (id == 0) {
            THROWF(InputException) << "Enum value not found: " << text;
        }
        return id;
    }

    EnumValue Enum::getValue(const std::string &text) const
    {
        return EnumValue{m_record.getWeakFixture(), m_fixture_uuid, m_uid, find(text), text};
    }

    EnumValue Enum::get(EnumValue_UID uid) const
    {
        // The uid must name this enum and one of its values; otherwise it throws with the packed
        // uid.
        if (uid.m_enum_uid != m_uid || !hasValue(uid.m_value_uid)) {
            THROWF(InputException) << "Enum value not found by UID: " << uid.asULong();
        }
        return EnumValue{m_record.getWeakFixture(), m_fixture_uuid, m_uid, uid.m_value_uid, fetch(uid.m_value_uid)};
    }

    std::vector<EnumValue> Enum::getValues() const
    {
        std::vector<EnumValue> result;
        for (auto it = m_values.begin(), end = m_values.end(); it != end; ++it) {
            const std::uint32_t id = *it;
            result.push_back(EnumValue{m_record.getWeakFixture(), m_fixture_uuid, m_uid, id, fetch(id)});
        }
        return result;
    }

    PyObject *Enum::getLangValue(const std::string &text)
    {
        // The first request for a text builds its Python value with the module's maker and caches
        // it; every call returns a new reference.
        auto it = m_by_text.find(text);
        if (it == m_by_text.end()) {
            const EnumValue value = getValue(text);
            auto make = python::moduleServices().makeEnumValue;
            if (!make) {
                THROWF(InternalException) << "Enum values need the module";
            }
            PyObject *object = make(value);
            if (!object) {
                THROWF(InternalException) << "Unable to create the Python value of " << value;
            }
            it = m_by_text.emplace(text, object).first;
        }
        Py_INCREF(it->second);
        return it->second;
    }

    PyObject *Enum::tryGetLangValue(const std::string &text)
    {
        // A cached text skips the pool lookup; an unknown text returns null instead of throwing as
        // getLangValue would.
        if (!m_by_text.contains(text) && tryFind(text) == 0) {
            return nullptr;
        }
        return getLangValue(text);
    }

    PyObject *Enum::getLangValueAt(std::uint32_t position)
    {
        auto it = m_by_position.find(position);
        if (it == m_by_position.end()) {
            // getLangValue already returns a new reference, which the position cache keeps; the
            // increment below is the caller's.
            PyObject *object = getLangValue(fetch(m_values.getItem(position)));
            it = m_by_position.emplace(position, object).first;
        }
        Py_INCREF(it->second);
        return it->second;
    }

    void Enum::commit()
    {
        // commit differs from detach only for the value vector; the set and the record are
        // detached in both.
        m_values_set.detach();
        m_values.commit();
        m_record.detach();
    }

    void Enum::detach()
    {
        m_values_set.detach();
        m_values.detach();
        m_record.detach();
    }

}
