// The object-model initializer: what every fixture passes through before it is
// used. It gives the fixture its per-prefix resources (garbage list, class
// factory, enum factory, tag index), records or finds their roots in the
// object catalogue, installs the handlers that commit, close, detach, roll back
// and flush them, and on a read/write open collects the garbage an earlier
// read/write opening left listed.
//
// It also fills, once per process, the garbage list's table of per-type
// operations, always in this order (a type's operations index is its row):
//   0 Class (21), 1 memo object (13), 2 List (14), 3 Set (16), 4 Dict (15),
//   5 Tuple (17), 6 Index (22), 7 Enum (26), 8 ByteArray (25)
// followed by kinds of the garbage list's own (immutable memo objects, which
// are OBJECT_REF as member values, are listed under a kind of their own). A type whose row is not built yet
// keeps its place with an empty row, and its storage class maps to nothing. Every type that registers instances with a garbage list
// calls registerTypeOps first, so the order holds whichever is used first.
//
// Every fixture gets its tag index, made or opened here as a fixture
// dependency and found through the fixture's resource manager. setTagIndexHooks
// replaces how it is made (tests put a stand-in there); empty hooks bring back
// the real tag index.
//
// Contract:
// - Runs under the API lock on the opening thread; takes no lock of its own.
// - A failure leaves what was already made in the fixture's dependency list;
//   the workspace drops the fixture.
#pragma once

#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"
#include "workspace/GC0.hpp"

#include <functional>
#include <memory>

namespace vln
{
    class Fixture;
    class MutationLog;

    namespace object_model
    {
        class ClassFactory;
        class EnumFactory;

        // What the initializer's handlers do with a fixture's tag index.
        struct TagIndexOps
        {
            void *instance = nullptr;
            // The tag index's stored record.
            AddressType address;
            void (*commit)(void *) = nullptr;
            void (*close)(void *) = nullptr;
            void (*detach)(void *) = nullptr;
            void (*rollback)(void *) = nullptr;
            void (*flush)(void *) = nullptr;

            template <typename T> static TagIndexOps of(T *index, AddressType address)
            {
                TagIndexOps ops;
                ops.instance = index;
                ops.address = address;
                ops.commit = [](void *p) { static_cast<T *>(p)->commit(); };
                ops.close = [](void *p) { static_cast<T *>(p)->close(); };
                ops.detach = [](void *p) { static_cast<T *>(p)->detach(); };
                ops.rollback = [](void *p) { static_cast<T *>(p)->rollback(); };
                ops.flush = [](void *p) { static_cast<T *>(p)->flush(); };
                return ops;
            }
        };

        // Makes or opens a fixture's tag index as a fixture dependency (registered
        // with its resource manager) and tells how to drive it.
        struct TagIndexHooks
        {
            std::function<TagIndexOps(const swine_ptr<Fixture> &, ClassFactory &, EnumFactory &,
                                      std::shared_ptr<MutationLog>)>
                create;
            std::function<TagIndexOps(const swine_ptr<Fixture> &, AddressType, ClassFactory &, EnumFactory &,
                                      std::shared_ptr<MutationLog>)>
                open;

            explicit operator bool() const { return create && open; }
        };

        // Installs the hooks (empty ones: the real tag index); returns the previous ones.
        TagIndexHooks setTagIndexHooks(TagIndexHooks hooks);

        // Fills the per-type operations table unless it is filled; returns it.
        std::shared_ptr<GC0_SharedState> registerTypeOps();

        // Rows of the table, each given by the type that owns it.
        GC0_TypeOps classTypeOps();
        GC0_TypeOps objectTypeOps();
        GC0_TypeOps immutableObjectTypeOps();
        // The garbage list's kind of immutable memo object records.
        std::uint8_t immutableObjectKind();
        GC0_TypeOps enumTypeOps();
        GC0_TypeOps listTypeOps();
        GC0_TypeOps setTypeOps();
        GC0_TypeOps dictTypeOps();
        GC0_TypeOps tupleTypeOps();
        GC0_TypeOps byteArrayTypeOps();

        // The fixture's on-open callback: (fixture, is_new, read_only, is_snapshot).
        using Initializer = std::function<void(const swine_ptr<Fixture> &, bool, bool, bool)>;
        Initializer initializer();

    }
}
