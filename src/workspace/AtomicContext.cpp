/*
 * Runs an atomic section over the workspace. The caller takes the atomic mutex with
 * takeAtomicMutex and hands it to the constructor, which flushes and begins the section. add and
 * moveFrom record each Python object touched, keyed by fixture and address, each with an extra
 * Python and memo reference. approve or cancel detaches every recorded object through the per-type
 * detach table, ends or cancels the section in the workspace, and calls finish, which clears the
 * record, unlocks the mutex and only then drops the references.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "workspace/AtomicContext.hpp"

#include "core/python/ModuleServices.hpp"
#include "core/python/PyToolkit.hpp"
#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/bytes/ByteArray.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/index/Index.hpp"
#include "object_model/list/List.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/set/Set.hpp"
#include "object_model/tuple/Tuple.hpp"
#include "workspace/Workspace.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <iostream>
#include <vector>

namespace vln
{

    using python::PyToolkit;

    namespace
    {
        // The per-type table. Type codes the object model fills in (the TypeId of
        // the wrapper, its detach):
        //   100 memo object   the object's detach
        //   101 List          the list's detach
        //   102 Dict          the dict's detach
        //   103 Tuple         the detach of the tuple's handle
        //   104 Set           the set's detach
        //   108 Index         the index's detach
        //   109 ByteArray     the detach of the byte array's block vector
        // The table starts with these entries (made on first use); the object
        // model may replace them (registerDetachFunction). Entries are read and
        // written atomically.

        // The core object behind a collection wrapper, found through the module.
        template <typename T> void detachCollection(PyObject *object)
        {
            // The getter is read on every call, and with no getter installed or a null object
            // nothing is detached. The result is used as a T, so each table row must pair a type
            // code with its own wrapper's core type.
            auto get = python::moduleServices().getCollection;
            if (void *core = get && object ? get(object) : nullptr) {
                static_cast<T *>(core)->detach();
            }
        }

        void detachMemo(PyObject *object)
        {
            auto get = python::moduleServices().getMemoObject;
            if (object_model::Object *core = get && object ? get(object) : nullptr) {
                core->detach();
            }
        }

        struct TypeTable
        {
            // The entries start null, so a code with no row and no registration makes detachObject
            // throw.
            std::array<std::atomic<AtomicContext::DetachFunction>, AtomicContext::TYPE_COUNT> detach{};

            TypeTable()
            {
                set(TypeId::MEMO_OBJECT, detachMemo);
                set(TypeId::VLN_LIST, detachCollection<object_model::List>);
                set(TypeId::VLN_DICT, detachCollection<object_model::Dict>);
                set(TypeId::VLN_TUPLE, detachCollection<object_model::Tuple>);
                set(TypeId::VLN_SET, detachCollection<object_model::Set>);
                set(TypeId::VLN_INDEX, detachCollection<object_model::Index>);
                set(TypeId::VLN_BYTES_ARRAY, detachCollection<object_model::ByteArray>);
            }

            void set(TypeId type_id, AtomicContext::DetachFunction function)
            {
                // Stored atomically, since registerDetachFunction can write a row while another
                // thread loads it in detachObject.
                detach[static_cast<std::uint16_t>(type_id)].store(function);
            }
        };

        TypeTable &typeTable()
        {
            // Built on the first call from any function below, and only once even under concurrent
            // first calls.
            static TypeTable table;
            return table;
        }

        // Gives back the memo reference, then the Python reference, of each object.
        void releaseObjects(const std::vector<PyObject *> &objects)
        {
            // When the toolkit reports that objects cannot be released, the references stay held.
            if (objects.empty() || !PyToolkit::canReleaseObjects()) {
                return;
            }
            // Py_DECREF needs the interpreter lock. It is taken here only if this thread does not
            // already hold it, and given back afterwards.
            const bool held = PyGILState_Check();
            PyGILState_STATE state{};
            if (!held) {
                state = PyGILState_Ensure();
            }
            for (PyObject *object : objects) {
                // The memo reference goes first because the Python reference may be the last one;
                // dropping that one first could free the object before decMemoRef reaches it.
                python::decMemoRef(object);
                Py_DECREF(object);
            }
            if (!held) {
                PyGILState_Release(state);
            }
        }
    }

    void AtomicContext::registerDetachFunction(TypeId type_id, DetachFunction function)
    {
        const auto code = static_cast<std::uint16_t>(type_id);
        // UNKNOWN (0xFFFF) and any other code at or past TYPE_COUNT are rejected rather than
        // written outside the table.
        if (code >= TYPE_COUNT) {
            THROWF(InternalException) << "Invalid TypeID for a detach function: " << code;
        }
        typeTable().detach[code].store(function);
    }

    bool AtomicContext::hasDetachFunction(TypeId type_id)
    {
        const auto code = static_cast<std::uint16_t>(type_id);
        return code < TYPE_COUNT && typeTable().detach[code].load() != nullptr;
    }

    void detachObject(TypeId type_id, PyObject *object)
    {
        const auto code = static_cast<std::uint16_t>(type_id);
        AtomicContext::DetachFunction function = nullptr;
        if (code < AtomicContext::TYPE_COUNT) {
            function = typeTable().detach[code].load();
        }
        if (!function) {
            THROWF(InternalException) << "Unable to detach object of TypeID: " << code;
        }
        function(object);
    }

    std::unique_lock<std::mutex> AtomicContext::takeAtomicMutex()
    {
        std::unique_lock<std::mutex> lock(PyToolkit::atomicSectionMutex(), std::defer_lock);
        // The holder may need the interpreter lock to end its section.
        if (PyToolkit::isPythonInitialized() && PyGILState_Check()) {
            // The mutex is taken while `released` is in scope, so this thread does not hold the
            // interpreter lock while it waits.
            python::GILRelease released;
            lock.lock();
        } else {
            lock.lock();
        }
        return lock;
    }

    AtomicContext::AtomicContext(std::shared_ptr<Workspace> workspace, std::unique_lock<std::mutex> lock)
        : m_workspace(std::move(workspace)), m_lock(std::move(lock)), m_owner(std::this_thread::get_id())
    {
        // The lock must come from takeAtomicMutex; an unlocked one is refused before the workspace
        // is touched.
        if (!m_lock.owns_lock()) {
            THROWF(InternalException) << "AtomicContext needs the held atomic mutex";
        }
        try {
            // If either call throws, the members already built are destroyed during the rethrow,
            // so m_lock's destructor unlocks the mutex.
            m_workspace->flushBeforeAtomic();
            m_workspace->beginAtomic(this);
        } catch (...) {
            // Fixtures that began already must not stay provisional under a context that is never made.
            m_workspace->abortAtomic(this);
            throw;
        }
    }

    AtomicContext::~AtomicContext()
    {
        if (!isOpen()) {
            return;
        }
        try {
            // A context still open at destruction is cancelled, never approved. A std::exception
            // from the cancel is printed to stderr, because a destructor must not throw.
            cancel();
        } catch (const std::exception &e) {
            std::cerr << "Exception " << e.what() << std::endl;
        }
    }

    void AtomicContext::add(const Fixture &fixture, std::uint64_t address, PyObject *object)
    {
        const Key key{&fixture, address};
        // A key seen before keeps its first object and takes no second pair of references.
        if (m_objects.count(key)) {
            return;
        }
        Py_INCREF(object);
        python::incMemoRef(object);
        m_objects.emplace(key, object);
    }

    void AtomicContext::moveFrom(AtomicContext &source, const Fixture &from, std::uint64_t old_address,
                                 const Fixture &to, std::uint64_t new_address)
    {
        auto it = source.m_objects.find(Key{&from, old_address});
        // Moving an entry onto its own key is skipped. Otherwise add would find the key and do
        // nothing, and the erase and release after it would drop the only entry.
        if (it == source.m_objects.end() || (&source == this && &from == &to && old_address == new_address)) {
            return;
        }
        PyObject *object = it->second;
        // The target takes its own references before the source's are released, so the object
        // keeps at least one of each throughout.
        add(to, new_address, object);
        source.m_objects.erase(it);
        releaseObjects({object});
    }

    void AtomicContext::detachAll()
    {
        for (const auto &entry : m_objects) {
            // The type code comes from each object itself. A detach that throws ends the loop and
            // leaves later entries undetached.
            detachObject(python::getTypeId(entry.second), entry.second);
        }
    }

    void AtomicContext::finish()
    {
        std::vector<PyObject *> objects;
        objects.reserve(m_objects.size());
        for (const auto &entry : m_objects) {
            objects.push_back(entry.second);
        }
        m_objects.clear();
        if (m_lock.owns_lock()) {
            m_lock.unlock();
        }
        // References are dropped after the unlock, since Py_DECREF can run a destructor's Python
        // code, which would otherwise run under the atomic mutex.
        releaseObjects(objects);
    }

    void AtomicContext::approve()
    {
        if (!isOpen()) {
            THROWF(InternalException) << "atomic 'approve' failed: operation already completed";
        }
        try {
            // The workspace is prepared, every object is detached, then the section is ended; any
            // failure goes to the catch below.
            m_workspace->preApproveAtomic();
            detachAll();
            m_workspace->endAtomic();
        } catch (...) {
            // Nothing of a section that could not be approved may stay provisional,
            // nor may the workspace keep pointing at this context.
            try {
                // A second detach pass whose own errors are swallowed, so the exception rethrown
                // is the original one.
                detachAll();
            } catch (...) {
            }
            // abortAtomic runs before finish, so the workspace drops this context while its lock
            // is still held.
            m_workspace->abortAtomic(this);
            finish();
            throw;
        }
        finish();
    }

    void AtomicContext::cancel()
    {
        if (!isOpen()) {
            THROWF(InternalException) << "atomic 'cancel' failed: operation already completed";
        }
        std::exception_ptr failure;
        try {
            // Detach failures are kept, not thrown, so the workspace cancel and finish still run.
            detachAll();
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            m_workspace->cancelAtomic();
        } catch (...) {
            // The fixtures the cancel did not reach are cancelled one by one.
            m_workspace->abortAtomic(this);
            // The first failure wins: a detach error is reported over a cancel error.
            if (!failure) {
                failure = std::current_exception();
            }
        }
        finish();
        // The failure is rethrown only after finish, so the mutex and the references are released
        // whatever failed.
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    void AtomicContext::close()
    {
        // Unlike approve, closing a context that is no longer open does nothing.
        if (isOpen()) {
            approve();
        }
    }

}
