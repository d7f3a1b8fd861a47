// The two shapes of the module's Python objects that carry a core object:
// PyWrapper (the core object inline, right after the object header) and
// PySharedWrapper (a shared pointer to it, empty once its owner released it).
//
// Contract:
// - Instances are made by the type's tp_alloc, which zero-fills them; a factory
//   then constructs the core object in place (makeNew / set). An instance that only
//   went through the allocate-only tp_new holds zero bytes and no core object: it
//   is "blank", every access refuses it, and its deallocation destroys nothing.
// - ext() / modifyExt() give the core object. A blank PyWrapper fails with
//   InternalException "Object instance inaccessible"; an empty PySharedWrapper with
//   InternalException "Instance of type: <T> is no longer accessible", T the
//   qualified class name (getTypeName). modifyExt() also lets the core object's
//   prefix know the Python object is about to change it (WrapperTraits).
// - destroy() releases the core object (if any) and leaves the instance blank; the
//   deallocation slots call it under the API lock, then tp_free.
// - No lock of their own: callers hold the API lock and the interpreter lock.
#pragma once

#include <Python.h>

#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>
#include <utility>

namespace vln
{
    class Fixture;
}

namespace vln::python
{

    // The qualified name of T ("vln::object_model::ObjectIterable"), without
    // qualifiers and without a leading "class " or "struct ", built once.
    template <typename T> const std::string &getTypeName()
    {
        static const std::string name = [] {
            int status = 0;
            char *demangled = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
            std::string text = (status == 0 && demangled) ? demangled : typeid(T).name();
            std::free(demangled);
            for (const char *prefix : {"class ", "struct "}) {
                const std::string p(prefix);
                if (text.compare(0, p.size(), p) == 0) {
                    text.erase(0, p.size());
                    break;
                }
            }
            return text;
        }();
        return name;
    }

    // Registers the Python object with the open atomic section of the fixture,
    // if there is one: a cancelled section then detaches what it changed, and
    // the section keeps the object alive until it ends.
    void registerWithAtomicSection(PyObject *self, Fixture &fixture, std::uint64_t address);

    // What a wrapper does before its core object is changed. A core object that
    // lives at an address of a prefix (a collection) is registered with that
    // prefix's open atomic section; one without an address, or whose prefix is
    // gone, is changed without. Types with needs of their own specialise it.
    template <typename T> struct WrapperTraits
    {
        static void beforeChange(PyObject *self, T &core)
        {
            if constexpr (requires { core.getAddress(); core.getFixture(); }) {
                // A dying wrapper (reached from its own deallocation) is not kept alive.
                if (Py_REFCNT(self) == 0) {
                    return;
                }
                try {
                    const std::uint64_t address = core.getAddress();
                    if (address != 0) {
                        auto fixture = core.getFixture();
                        registerWithAtomicSection(self, *fixture, address);
                    }
                } catch (const AbstractException &) {
                    // No prefix to register with: the change itself reports it.
                }
            }
        }
    };

    template <typename T, int N = 1, typename Header = PyObject> struct PyWrapper
    {
        Header ob_base;
        // The core object begins right after the header, so the object model can
        // reach it from the object pointer alone.
        alignas(T) unsigned char m_storage[sizeof(T)];
        // Zero while blank (allocated only, zero-filled), one once the core object
        // was made: a blank instance never runs a destructor on raw bytes.
        std::uint64_t m_live;

        PyObject *self() { return reinterpret_cast<PyObject *>(this); }
        bool isLive() const { return m_live != 0; }

        template <typename... Args> T &makeNew(Args &&...args)
        {
            T *made = new (m_storage) T(std::forward<Args>(args)...);
            m_live = 1;
            return *made;
        }

        const T &ext() const
        {
            if (!isLive()) {
                THROWF(InternalException) << "Object instance inaccessible";
            }
            return *std::launder(reinterpret_cast<const T *>(m_storage));
        }

        T &modifyExt()
        {
            if (!isLive()) {
                THROWF(InternalException) << "Object instance inaccessible";
            }
            T &core = *std::launder(reinterpret_cast<T *>(m_storage));
            WrapperTraits<T>::beforeChange(self(), core);
            return core;
        }

        // The core object, or null for a blank wrapper; no access check, no
        // change notice (for code that only hands the object on).
        T *tryCore() { return isLive() ? std::launder(reinterpret_cast<T *>(m_storage)) : nullptr; }

        void destroy()
        {
            if (isLive()) {
                m_live = 0;
                std::launder(reinterpret_cast<T *>(m_storage))->~T();
            }
        }
    };

    template <typename T, int N = 0> struct PySharedWrapper
    {
        PyObject ob_base;
        // Raw until set() constructs the pointer; the flag says whether it did.
        alignas(std::shared_ptr<T>) unsigned char m_storage[sizeof(std::shared_ptr<T>)];
        std::uint64_t m_constructed;

        std::shared_ptr<T> *ptr()
        {
            return m_constructed ? std::launder(reinterpret_cast<std::shared_ptr<T> *>(m_storage)) : nullptr;
        }
        const std::shared_ptr<T> *ptr() const
        {
            return m_constructed ? std::launder(reinterpret_cast<const std::shared_ptr<T> *>(m_storage)) : nullptr;
        }

        void set(std::shared_ptr<T> core)
        {
            if (auto *held = ptr()) {
                *held = std::move(core);
            } else {
                new (m_storage) std::shared_ptr<T>(std::move(core));
                m_constructed = 1;
            }
        }

        // Forgets the core object (its owner closed it); the wrapper stays valid.
        void reset()
        {
            if (auto *held = ptr()) {
                held->reset();
            }
        }

        bool expired() const
        {
            const auto *held = ptr();
            return !held || !*held;
        }

        const std::shared_ptr<T> &ext() const
        {
            if (expired()) {
                THROWF(InternalException) << "Instance of type: " << getTypeName<T>() << " is no longer accessible";
            }
            return *ptr();
        }

        const std::shared_ptr<T> &modifyExt()
        {
            if (expired()) {
                THROWF(InternalException) << "Instance of type: " << getTypeName<T>() << " is no longer accessible";
            }
            return *ptr();
        }

        void destroy()
        {
            if (auto *held = ptr()) {
                m_constructed = 0;
                held->~shared_ptr<T>();
            }
        }
    };

    // The common deallocation of wrapper types: releases the core object under the
    // API lock, then frees the Python object.
    template <typename Wrapper> void wrapperDealloc(PyObject *object)
    {
        auto api = PyToolkit::lockApi();
        reinterpret_cast<Wrapper *>(object)->destroy();
        Py_TYPE(object)->tp_free(object);
    }

}
