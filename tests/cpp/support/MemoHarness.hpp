// Memo instances for C++ tests of the object layer: instances of the memo-like
// test types (PyTestTypes) carry a core Object kept in a registry here, and a
// module-services table fills the entries the module provides in production:
// the object behind an instance, WeakProxy targets, loading through the
// language cache, expired references (a tuple ("expired", uuid, unique address))
// and a tag index that records the type tags it is asked to remove.
//
// Everything needs the interpreter lock and the API lock.
#pragma once

#include <Python.h>

#include "core/python/ModuleServices.hpp"
#include "core/python/TypeId.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "support/PyTestTypes.hpp"
#include "workspace/Fixture.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace vln::test
{

    class MemoHarness
    {
    public:
        // (fixture uuid, tag, unique address) of every type-tag removal.
        static inline std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> removed_tags;
        static inline PyObject *bad_prefix_error = nullptr;

        MemoHarness()
        {
            s_current = this;
            python::ModuleServices services = python::moduleServices();
            services.getMemoObject = [](PyObject *object) -> object_model::Object * {
                auto it = s_current->m_objects.find(object);
                return it == s_current->m_objects.end() ? nullptr : it->second.get();
            };
            services.getWeakProxyTarget = [](PyObject *object) -> PyObject * {
                auto it = s_current->m_proxies.find(object);
                return it == s_current->m_proxies.end() ? nullptr : it->second;
            };
            services.unloadObject = unload;
            services.isExistingObject = exists;
            // The harness holds its objects itself: one that exists is live.
            services.isLiveObject = exists;
            services.makeExpiredRef = [](const swine_ptr<Fixture> &, std::uint64_t, std::uint64_t uuid,
                                         std::uint64_t unique_address) -> PyObject * {
                return Py_BuildValue("(sKK)", "expired", (unsigned long long)uuid, (unsigned long long)unique_address);
            };
            services.removeTypeTag = [](Fixture &fixture, std::uint64_t tag, std::uint64_t unique_address) {
                removed_tags.emplace_back(fixture.getUUID(), tag, unique_address);
            };
            services.getBadPrefixError = [] { return bad_prefix_error; };
            m_previous = python::installModuleServices(services);
            removed_tags.clear();
            if (!s_proxy_type) {
                PyObject *globals = PyDict_New();
                PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
                PyObject *done = PyRun_String("class WeakProxy:\n    pass\n", Py_file_input, globals, globals);
                Py_XDECREF(done);
                s_proxy_type = reinterpret_cast<PyTypeObject *>(PyDict_GetItemString(globals, "WeakProxy"));
                Py_INCREF(s_proxy_type);
                Py_DECREF(globals);
                python::registerTypeCode(s_proxy_type, TypeId::VLN_WEAK_PROXY);
            }
        }

        ~MemoHarness()
        {
            clear();
            python::installModuleServices(m_previous);
            s_current = nullptr;
        }

        // Destroys the core objects one at a time (a drop may look others up).
        void clear()
        {
            while (!m_objects.empty()) {
                auto node = m_objects.extract(m_objects.begin());
                node.mapped().reset();
                Py_DECREF(node.key());
            }
            for (auto &[proxy, target] : m_proxies) {
                Py_DECREF(proxy);
                Py_DECREF(target);
            }
            m_proxies.clear();
        }

        // A new memo instance of the type, pending in the fixture's class of it
        // (borrowed: the harness owns it).
        PyObject *newInstance(const swine_ptr<Fixture> &fixture, PyTypeObject *type)
        {
            PyObject *instance = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type));
            auto cls = fixture->getResources().select<object_model::ClassFactory>().getOrCreateType(type);
            m_objects.emplace(instance, std::make_unique<object_model::Object>(cls));
            return instance;
        }

        object_model::Object &objectOf(PyObject *instance) { return *m_objects.at(instance); }

        // A WeakProxy to the instance (borrowed).
        PyObject *proxyOf(PyObject *target)
        {
            PyObject *proxy = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(s_proxy_type));
            Py_INCREF(target);
            m_proxies.emplace(proxy, target);
            return proxy;
        }

    private:
        static inline MemoHarness *s_current = nullptr;
        static inline PyTypeObject *s_proxy_type = nullptr;
        python::ModuleServices m_previous;
        std::map<PyObject *, std::unique_ptr<object_model::Object>> m_objects;
        std::map<PyObject *, PyObject *> m_proxies;

        static PyObject *cached(const swine_ptr<Fixture> &fixture, std::uint64_t address)
        {
            PyObject *live = fixture->getLangCache().get(address);
            if (live) {
                python::decMemoRef(live);
            }
            return live;
        }

        static PyObject *unload(const swine_ptr<Fixture> &fixture, std::uint64_t unique_address, std::uint16_t)
        {
            const UniqueAddress ua = UniqueAddress::fromValue(unique_address);
            if (PyObject *live = cached(fixture, ua.getAddress())) {
                return live;
            }
            auto stem = object_model::Object::unloadStem(fixture, ua.getAddress(), ua.getInstanceId());
            auto &factory = fixture->getResources().select<object_model::ClassFactory>();
            auto typed = factory.getTypeByClassRef(stem->getClassRef());
            PyTypeObject *type = typed.second ? typed.second : factory.getLangType(*typed.first);
            PyObject *instance = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type));
            Py_DECREF(type);
            s_current->m_objects.emplace(
                instance, std::make_unique<object_model::Object>(fixture, std::move(stem), typed.first));
            // One reference for the registry, one for the caller; the cache takes its own.
            Py_INCREF(instance);
            fixture->getLangCache().add(ua.getAddress(), instance);
            return instance;
        }

        static bool exists(const swine_ptr<Fixture> &fixture, std::uint64_t address, std::uint16_t instance_id)
        {
            if (PyObject *live = cached(fixture, address)) {
                auto it = s_current->m_objects.find(live);
                const bool alive = it != s_current->m_objects.end() && it->second->hasInstance() &&
                                   (instance_id == 0 || it->second->getUniqueAddress().getInstanceId() == instance_id);
                Py_DECREF(live);
                return alive;
            }
            return !object_model::Object::tryUnloadStem(fixture, address, instance_id).isNull();
        }
    };

}
