// The Python type "vorlen.ClassFields": the `__fields__` attribute of every memo
// type; an attribute named after a stored field of the type's class is a
// vorlen.FieldDef of it, anything else the ordinary attribute lookup. The class
// is resolved on first use and kept while its prefix stays open.
#include "bindings/python/ClassReflection.hpp"

#include "bindings/python/MemoObject.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

#include <memory>
#include <new>

namespace vln::python
{

    namespace
    {
        // The class of the memo type in the prefix the type is bound to (the
        // current one without a declared prefix), made when missing and the prefix
        // is writable; null when it is missing from a read-only prefix.
        std::shared_ptr<object_model::Class> resolveClass(PyTypeObject *type)
        {
            Workspace &ws = PyWorkspace::instance().getWorkspace();
            MemoTypeDecoration &decoration = PyTypeManager::instance().getMemoTypeDecoration(type);
            if (decoration.info.prefix_name && decoration.info.fixture_uuid == 0) {
                decoration.info.fixture_uuid =
                    ws.getFixture(PrefixName(*decoration.info.prefix_name), AccessType::read_write)->getUUID();
            }
            swine_ptr<Fixture> fixture = ws.getFixture(decoration.info.fixture_uuid, AccessType::read_only);
            auto &factory = fixture->getResources().select<object_model::ClassFactory>();
            if (auto existing = factory.tryGetExistingType(type)) {
                return existing;
            }
            if (fixture->getAccessType() != AccessType::read_write) {
                return nullptr;
            }
            FixtureLock lock(fixture);
            return factory.getOrCreateType(type);
        }

        PyObject *classFieldsGetAttr(PyObject *self, PyObject *name)
        {
            // The class lookup may create the class: it takes the API lock like
            // every other writer.
            return entry([&]() -> PyObject * {
                auto *fields = reinterpret_cast<ClassFieldsObject *>(self);
                const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
                if (!text || !fields->m_type) {
                    PyErr_Clear();
                    return PyObject_GenericGetAttr(self, name);
                }
                // A class of a prefix closed since (or of a workspace closed and
                // started again) is resolved again in the prefix open now.
                if (fields->m_class && !(*fields->m_class)->isOpen()) {
                    delete fields->m_class;
                    fields->m_class = nullptr;
                }
                if (!fields->m_class) {
                    if (auto cls = resolveClass(fields->m_type)) {
                        fields->m_class = new std::shared_ptr<object_model::Class>(std::move(cls));
                    }
                }
                if (fields->m_class) {
                    const std::shared_ptr<object_model::Class> &cls = *fields->m_class;
                    if (auto member = cls->getMember(text)) {
                        return FieldDef_new(object_model::FieldDef{cls->getUID(), member->m_id,
                                                                   member->m_fidelity, member->m_name});
                    }
                }
                return PyObject_GenericGetAttr(self, name);
            });
        }

        void classFieldsDealloc(PyObject *self)
        {
            auto *fields = reinterpret_cast<ClassFieldsObject *>(self);
            if (Py_IsInitialized()) {
                auto api = PyToolkit::lockApi();
                delete fields->m_class;
                fields->m_class = nullptr;
                Py_CLEAR(fields->m_type);
            }
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeClassFieldsType()
        {
            PyTypeObject type =
                makeStaticType("vorlen.ClassFields", "ClassFields object", sizeof(ClassFieldsObject), allocateOnly);
            type.tp_getattro = classFieldsGetAttr;
            type.tp_dealloc = classFieldsDealloc;
            return type;
        }
    }

    PyTypeObject ClassFieldsObjectType = makeClassFieldsType();

    PyObject *ClassFields_new(PyTypeObject *memo_type)
    {
        if (!isMemoType(memo_type)) {
            THROWF(InputException) << "Expected Memo type object";
        }
        PyObject *self = ClassFieldsObjectType.tp_alloc(&ClassFieldsObjectType, 0);
        if (!self) {
            return nullptr;
        }
        auto *fields = reinterpret_cast<ClassFieldsObject *>(self);
        fields->m_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(memo_type)));
        fields->m_class = nullptr;
        return self;
    }

}
