/*
 * Resolves a tag to a (prefix UUID, address) pair and holds a Python reference to the object it
 * was made from. A type tag starts with address 0 and stays unresolved until resolve or
 * tryResolveExisting looks its memo type up in the ClassFactory. resolve creates the class under
 * the fixture lock when none exists, while tryResolveExisting only looks. Once an address is set,
 * both return the stored pair without asking the factory again.
 */
#include "object_model/class/TagDef.hpp"

#include "core/python/PyToolkit.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"

namespace vln::object_model
{

    TagDef::TagDef(PyTypeObject *memo_type) : m_type_tag(true), m_object(reinterpret_cast<PyObject *>(memo_type))
    {
        Py_XINCREF(m_object);
    }

    TagDef::TagDef(std::uint64_t prefix_uuid, AddressType address, PyObject *object)
        : m_prefix_uuid(prefix_uuid), m_address(address), m_object(object)
    {
        Py_XINCREF(m_object);
    }

    TagDef::~TagDef()
    {
        // When canReleaseObjects is false the reference is left as it is and not decremented.
        if (m_object && python::PyToolkit::canReleaseObjects()) {
            auto gil = python::PyToolkit::ensureGIL();
            Py_DECREF(m_object);
        }
    }

    std::pair<std::uint64_t, AddressType> TagDef::resolve(ClassFactory &factory)
    {
        if (m_type_tag && m_address == 0) {
            PyTypeObject *type = reinterpret_cast<PyTypeObject *>(m_object);
            std::shared_ptr<Class> cls = factory.tryGetExistingType(type);
            if (!cls) {
                swine_ptr<Fixture> fixture = factory.getFixture();
                // The lock is taken only on the creating path; the lookup above runs without it.
                FixtureLock lock(fixture);
                cls = factory.getOrCreateType(type);
            }
            m_prefix_uuid = cls->getFixture()->getUUID();
            m_address = cls->getAddress();
        }
        return {m_prefix_uuid, m_address};
    }

    std::optional<std::pair<std::uint64_t, AddressType>> TagDef::tryResolveExisting(ClassFactory &factory)
    {
        if (m_type_tag && m_address == 0) {
            std::shared_ptr<Class> cls = factory.tryGetExistingType(reinterpret_cast<PyTypeObject *>(m_object));
            if (!cls) {
                return std::nullopt;
            }
            m_prefix_uuid = cls->getFixture()->getUUID();
            m_address = cls->getAddress();
        }
        return std::make_pair(m_prefix_uuid, m_address);
    }

    AddressType TagDef::resolveAddress(ClassFactory &factory)
    {
        // A nonzero address is returned as it is; otherwise resolve runs, and a non-type tag with
        // address 0 still yields 0.
        return m_address != 0 ? m_address : resolve(factory).second;
    }

}
