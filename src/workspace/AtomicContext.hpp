// AtomicContext: one atomic section over every read/write prefix of a workspace.
// While it is open the prefixes work at a provisional state; the Python objects
// whose stored objects change inside register with it. Approving merges the
// provisional state into the previous one, cancelling drops it; either way every
// registered object is detached (its mapped pages and cached state dropped).
//
// Contract:
// - One section at a time, process-wide: the caller takes the atomic mutex
//   (takeAtomicMutex, which gives the interpreter lock up while it waits, and is
//   called before the API lock is taken) and moves the held lock in. The
//   autocommit cycle takes the same mutex, so no automatic commit runs inside.
// - The constructor flushes and begins the section on every read/write fixture
//   (and the workspace makes fixtures opened later join it). The context is then
//   used under the API lock and the interpreter lock.
// - add registers a Python object under its prefix and address once (the first
//   one stays), holding a Python reference and a memo reference until the
//   section ends. Two prefixes can hold objects at the same address: the
//   prefix is part of the key, as in the language cache.
// - approve: the fixtures prepare, the objects are detached, the fixtures merge.
//   cancel: the objects are detached, the fixtures drop their provisional state.
//   Either a second time fails ("atomic 'approve' failed: operation already
//   completed", "atomic 'cancel' failed: ..."). close approves an open context
//   and does nothing afterwards.
// - An approve that fails cancels what is left of the section on every fixture
//   still in it, so no prefix stays provisional and the workspace forgets the
//   context; the objects and the mutex are let go and the failure goes on.
// - Objects are detached through a per-type table keyed by the object's TypeId
//   (python::getTypeId). It starts with the memo object (100), List (101), Dict
//   (102), Tuple (103), Set (104), Index (108) and ByteArray (109), each finding
//   the core object through the module's services and calling its detach;
//   registerDetachFunction replaces or clears an entry. A registered object
//   without a detach function fails the section's end with "Unable to detach
//   object of TypeID: <id>".
#pragma once

#include "object_model/value/TypeId.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

typedef struct _object PyObject;

namespace vln
{

    class Fixture;
    class Workspace;

    class AtomicContext
    {
    public:
        // The size of the detach table: every type code below it can have an entry.
        static constexpr std::uint16_t TYPE_COUNT = 120;
        // Detaches the core object a Python wrapper holds (nothing when it holds none).
        using DetachFunction = void (*)(PyObject *object);

        // Blocks until no other atomic section or autocommit cycle holds the mutex;
        // the interpreter lock is given up meanwhile when this thread holds it.
        // The caller must not hold the API lock.
        static std::unique_lock<std::mutex> takeAtomicMutex();

        AtomicContext(std::shared_ptr<Workspace> workspace, std::unique_lock<std::mutex> lock);
        AtomicContext(const AtomicContext &) = delete;
        AtomicContext &operator=(const AtomicContext &) = delete;
        // An open context is cancelled: nothing of a section left open is kept.
        ~AtomicContext();

        void add(const Fixture &fixture, std::uint64_t address, PyObject *object);
        // Moves the source's object at (from, old_address) here under (to, new_address).
        void moveFrom(AtomicContext &source, const Fixture &from, std::uint64_t old_address, const Fixture &to,
                      std::uint64_t new_address);
        void approve();
        void cancel();
        void close();

        bool isOpen() const { return m_lock.owns_lock(); }
        // The thread that opened the section.
        std::thread::id getOwnerThread() const { return m_owner; }
        std::size_t size() const { return m_objects.size(); }

        // --- per-type table ---
        // Sets (or, with null, clears) the detach function of a type code;
        // InternalException for a code outside the table.
        static void registerDetachFunction(TypeId type_id, DetachFunction function);
        static bool hasDetachFunction(TypeId type_id);

    private:
        std::shared_ptr<Workspace> m_workspace;
        // The prefix only identifies the key: a fixture in a section stays open until it ends.
        struct Key
        {
            const Fixture *fixture;
            std::uint64_t address;
            bool operator==(const Key &) const = default;
        };
        struct KeyHash
        {
            std::size_t operator()(const Key &key) const noexcept
            {
                return std::hash<std::uint64_t>()(key.address ^
                                                  (reinterpret_cast<std::uintptr_t>(key.fixture) * 0x9E3779B97F4A7C15ull));
            }
        };
        std::unordered_map<Key, PyObject *, KeyHash> m_objects;
        std::unique_lock<std::mutex> m_lock;
        std::thread::id m_owner;

        void detachAll();
        // Gives back every object's references and frees the mutex.
        void finish();
    };

    // Calls the detach function of the type code; InternalException "Unable to
    // detach object of TypeID: <id>" when the table has none.
    void detachObject(TypeId type_id, PyObject *object);

}
