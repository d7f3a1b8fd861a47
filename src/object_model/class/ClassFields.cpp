/*
 * Ties a memo type object to its stored class. init keeps a strong reference to the type. getClass
 * resolves the class once, through the ClassFactory of the fixture named in the type's memo info,
 * and keeps it. getField reads one member of that class, so init must come first or both throw
 * InputException.
 */
#include "object_model/class/ClassFields.hpp"

#include "core/python/ModuleServices.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

namespace vln::object_model
{

    ClassFields::~ClassFields()
    {
        // The reference is dropped only when the toolkit reports that objects may be released, and
        // the lock is held for the decrement.
        if (m_type && python::PyToolkit::canReleaseObjects()) {
            auto gil = python::PyToolkit::ensureGIL();
            Py_DECREF(m_type);
        }
    }

    void ClassFields::init(PyObject *memo_type)
    {
        python::MemoTypeInfo info;
        if (!memo_type || !PyType_Check(memo_type) ||
            !python::getMemoTypeInfo(reinterpret_cast<PyTypeObject *>(memo_type), info)) {
            THROWF(InputException) << "Expected Memo type object";
        }
        // The new reference is taken before the old one is dropped, so calling init again with the
        // same type cannot free it in between.
        Py_INCREF(memo_type);
        Py_XDECREF(m_type);
        m_type = reinterpret_cast<PyTypeObject *>(memo_type);
    }

    const std::shared_ptr<Class> &ClassFields::getClass()
    {
        if (!m_class) {
            if (!m_type) {
                THROWF(InputException) << "Expected Memo type object";
            }
            Snapshot *workspace = python::getWorkspace();
            if (!workspace) {
                THROWF(InternalException) << "Workspace not initialized";
            }
            python::MemoTypeInfo info;
            // The result is not checked: init only keeps types it accepted.
            python::getMemoTypeInfo(m_type, info);
            swine_ptr<Fixture> fixture = workspace->getFixture(info.fixture_uuid, AccessType::read_only);
            m_class = fixture->getResources().select<ClassFactory>().getOrCreateType(m_type);
        }
        return m_class;
    }

    std::optional<FieldDef> ClassFields::getField(const char *name)
    {
        const std::shared_ptr<Class> &cls = getClass();
        const std::optional<Class::Member> member = cls->getMember(name);
        // A name the class lacks gives an empty result, not an error.
        if (!member) {
            return std::nullopt;
        }
        return FieldDef{cls->getUID(), member->m_id, member->m_fidelity, member->m_name};
    }

}
