#include "object_model/ObjectModel.hpp"

#include "core/utils/Exceptions.hpp"
#include "object_model/ObjectCatalogue.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/bytes/ByteArray.hpp"
#include "object_model/index/Index.hpp"
#include "object_model/list/CollectionMembers.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/list/List.hpp"
#include "object_model/set/Set.hpp"
#include "object_model/tuple/Tuple.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

#include <cstdint>

namespace vln::object_model
{

    namespace
    {
        // What the fixture's handlers do with the real tag index. Closing discards
        // the buffered tag changes (the tag index calls that clear).
        TagIndexOps tagIndexOps(TagIndex *index)
        {
            TagIndexOps ops;
            ops.instance = index;
            ops.address = index->getAddress();
            ops.commit = [](void *p) { static_cast<TagIndex *>(p)->commit(); };
            ops.close = [](void *p) { static_cast<TagIndex *>(p)->clear(); };
            ops.detach = [](void *p) { static_cast<TagIndex *>(p)->detach(); };
            ops.rollback = [](void *p) { static_cast<TagIndex *>(p)->rollback(); };
            ops.flush = [](void *p) { static_cast<TagIndex *>(p)->flush(); };
            return ops;
        }

        // The fixture's own tag index, made as a dependency registered with its
        // resource manager so that deletion and pending-change checks find it.
        TagIndexHooks realTagIndexHooks()
        {
            TagIndexHooks hooks;
            hooks.create = [](const swine_ptr<Fixture> &fixture, ClassFactory &classes, EnumFactory &enums,
                              std::shared_ptr<MutationLog> log) {
                return tagIndexOps(fixture->makeDependency<TagIndex>(*fixture, classes, enums,
                                                                     fixture->getLimitedStringPool(),
                                                                     fixture->getVObjectCache(), std::move(log)));
            };
            hooks.open = [](const swine_ptr<Fixture> &fixture, AddressType address, ClassFactory &classes,
                            EnumFactory &enums, std::shared_ptr<MutationLog> log) {
                return tagIndexOps(fixture->makeDependency<TagIndex>(*fixture, address, classes, enums,
                                                                     fixture->getLimitedStringPool(),
                                                                     fixture->getVObjectCache(), std::move(log)));
            };
            return hooks;
        }

        TagIndexHooks &tagIndexHooks()
        {
            static TagIndexHooks hooks = realTagIndexHooks();
            return hooks;
        }

        // One row of the table: the storage class it is found by, the operations
        // and where the type keeps its operations index. A row whose type is not
        // built yet has no operations.
        struct TypeOpsRow
        {
            StorageClass storage_class;
            GC0_TypeOps (*ops)();
            std::uint32_t *index;
        };

        // The order is the operations index of each type (see the header).
        const TypeOpsRow TYPE_OPS_ROWS[] = {
            {StorageClass::VLN_CLASS, &classTypeOps, &GC0_OpsIndex<Class>::value},
            {StorageClass::OBJECT_REF, &objectTypeOps, &GC0_OpsIndex<Object>::value},
            {StorageClass::VLN_LIST, &listTypeOps, &GC0_OpsIndex<List>::value},
            {StorageClass::VLN_SET, &setTypeOps, &GC0_OpsIndex<Set>::value},
            {StorageClass::VLN_DICT, &dictTypeOps, &GC0_OpsIndex<Dict>::value},
            {StorageClass::VLN_TUPLE, &tupleTypeOps, &GC0_OpsIndex<Tuple>::value},
            {StorageClass::VLN_INDEX, &indexTypeOps, &GC0_OpsIndex<Index>::value},
            {StorageClass::VLN_ENUM_TYPE_REF, &enumTypeOps, &GC0_OpsIndex<Enum>::value},
            {StorageClass::BYTES_ARRAY, &byteArrayTypeOps, &GC0_OpsIndex<ByteArray>::value},
        };

        // Rows after the table: kinds the garbage list tells apart although they
        // share a storage class as member values (immutable memo objects are
        // OBJECT_REF too, but their records have a layout of their own).
        struct ExtraRow
        {
            std::uint8_t (*kind)();
            GC0_TypeOps (*ops)();
            std::uint32_t *index;
        };
        const ExtraRow EXTRA_ROWS[] = {
            {&immutableObjectKind, &immutableObjectTypeOps, &GC0_OpsIndex<ObjectImmutableImpl>::value},
        };

        void installHandlers(Fixture &fixture, ClassFactory *classes, EnumFactory *enums,
                             const TagIndexOps &tags)
        {
            fixture.addCommitHandler([classes, enums, tags](bool commit) {
                if (commit) {
                    tags.commit(tags.instance);
                    classes->commit();
                    enums->commit();
                } else {
                    tags.close(tags.instance);
                }
            });
            fixture.addDetachHandler([classes, enums, tags] {
                tags.detach(tags.instance);
                classes->detach();
                enums->detach();
            });
            fixture.addRollbackHandler([classes, tags] {
                classes->rollback();
                tags.rollback(tags.instance);
            });
            fixture.addFlushHandler([classes, tags] {
                classes->flush();
                tags.flush(tags.instance);
            });
        }

        void initNew(const swine_ptr<Fixture> &fixture, bool read_only)
        {
            if (read_only) {
                THROWF(InternalException) << "Cannot create a new fixture in read-only mode";
            }
            GC0 *gc0 = fixture->createGC0();
            ClassFactory *classes = fixture->makeDependency<ClassFactory>(fixture);
            EnumFactory *enums = fixture->makeDependency<EnumFactory>(fixture);
            std::shared_ptr<MutationLog> log = fixture->createMutationLog();
            const TagIndexOps tags = tagIndexHooks().create(fixture, *classes, *enums, std::move(log));
            installHandlers(*fixture, classes, enums, tags);
            ObjectCatalogue catalogue(fixture->getCatalogue());
            catalogue.addUnique<TagIndex>(tags.address);
            catalogue.addUnique<ClassFactory>(classes->getAddress());
            catalogue.addUnique<EnumFactory>(enums->getAddress());
            catalogue.addUnique<GC0>(gc0->getAddress());
        }

        void initExisting(const swine_ptr<Fixture> &fixture, bool read_only, bool is_snapshot)
        {
            ObjectCatalogue catalogue(fixture->getCatalogue());
            if (!is_snapshot) {
                fixture->openGC0(catalogue.findUnique<GC0>(), read_only);
            }
            ClassFactory *classes = fixture->makeDependency<ClassFactory>(fixture, catalogue.findUnique<ClassFactory>());
            EnumFactory *enums = fixture->makeDependency<EnumFactory>(fixture, catalogue.findUnique<EnumFactory>());
            std::shared_ptr<MutationLog> log = fixture->createMutationLog();
            const TagIndexOps tags =
                tagIndexHooks().open(fixture, catalogue.findUnique<TagIndex>(), *classes, *enums, std::move(log));
            installHandlers(*fixture, classes, enums, tags);
            if (fixture->getAccessType() == AccessType::read_write && fixture->getGC0()) {
                fixture->getGC0()->collect();
            }
        }
    }

    TagIndexHooks setTagIndexHooks(TagIndexHooks hooks)
    {
        TagIndexHooks previous = std::move(tagIndexHooks());
        tagIndexHooks() = hooks ? std::move(hooks) : realTagIndexHooks();
        return previous;
    }

    std::shared_ptr<GC0_SharedState> registerTypeOps()
    {
        std::shared_ptr<GC0_SharedState> shared = GC0_SharedState::instance();
        if (shared->isRegistered()) {
            return shared;
        }
        // Set first: the rows' own functions may come back here.
        shared->setRegistered();
        for (const TypeOpsRow &row : TYPE_OPS_ROWS) {
            if (row.ops) {
                *row.index = shared->addTypeOps(static_cast<std::uint8_t>(row.storage_class), row.ops());
            } else {
                // Holds the place; its storage class finds nothing until the type is built.
                shared->addUnmappedTypeOps(GC0_TypeOps{});
            }
        }
        for (const ExtraRow &row : EXTRA_ROWS) {
            *row.index = shared->addTypeOps(row.kind(), row.ops());
        }
        return shared;
    }

    Initializer initializer()
    {
        return [](const swine_ptr<Fixture> &fixture, bool is_new, bool read_only, bool is_snapshot) {
            registerTypeOps();
            // A prefix reopened in a new process may hold collections before any
            // was built here: their loaders and releasers must be known first.
            registerCollectionTypes();
            if (is_new) {
                initNew(fixture, read_only);
            } else {
                initExisting(fixture, read_only, is_snapshot);
            }
        };
    }

}
