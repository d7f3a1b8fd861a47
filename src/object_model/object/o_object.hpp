// The stored record of a memo object and its two value sections.
//
// All fields little-endian and unaligned; "packed" is a packed u32 (1 to 5 bytes).
//
// o_object (mutable memo object):
//   0   u16       version (o_ext): 0
//   2   8 bytes   object header (tag and object reference counts)
//   10  u16       instance id (low 14 bits of the object's UniqueAddress)
//   12  12 bytes  KV_Address of the key-value index (u64, u32); 0 while none
//   24  u8        morphology code of the key-value index
//   25  u8        default-tag count (classes in the object's class chain)
//   26  PosVT     positional values
//   ..  packed    class reference
//   ..  IndexVT   indexed values
//   size: 26 + PosVT + packed class reference + IndexVT; no members: 34 bytes.
//
// o_immutable_object: the object header at 0, instance id at 8, default-tag count
// at 10, PosVT from 11, then the class reference and IndexVT; no version word and
// no key-value index. Its header's kind word holds immutable_kind_word.
//
// Telling the two apart from the bytes (a stored reference keeps only an address):
// an immutable record starts with immutable_kind_word; a mutable one with its
// version 0 and then its header's kind word 0. An immutable record written
// before records carried their kind starts with 0 followed by its packed counts,
// whose first two bytes are never both 0 while it has any reference.
//
// PosVT: u16 version 0, packed n, packed f (field index of slot 0), n storage-class
//   bytes (0 marks an empty slot), n u64 values; size 2 + |n| + |f| + 9n.
// IndexVT: u16 version 0, packed m, m XValue items sorted by field index, unique;
//   size 2 + |m| + 12m.
// o_long_weak_ref: u64 prefix UUID, u64 UniqueAddress of an object of another prefix.
//
// Contract:
// - A record is written once, at its final size, by its constructor (placement new
//   over exactly measure(...) bytes); afterwards only the header, the instance id,
//   the key-value index fields and the items of the sections change in place.
// - Readers refuse a record or section whose version is above 0
//   (InternalException "critical internal error - object version invalid!!! ...").
// - Members are found without an in-memory index: PosVT by subtraction, IndexVT
//   by binary search.
// - Callers serialise access (the fixture lock) and map the bytes for writing
//   before they change them.
#pragma once

#include "core/serialization/Ext.hpp"
#include "object_model/object_header.hpp"
#include "object_model/value/KV_Address.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/XValue.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vln::object_model
{

    using TypedValue = std::pair<StorageClass, std::uint64_t>;

    enum class MemoRecordKind : std::uint8_t
    {
        MUTABLE,
        IMMUTABLE,
    };

    // The kind of the memo-object record whose first 4 bytes are given (see above).
    MemoRecordKind memoRecordKind(const std::byte *record);
    // Whether the `size` bytes at `record` read as a whole record of the kind: its
    // versions are 0, its sections and class reference (not 0) lie within them.
    // For records named from outside, which may hold anything.
    bool memoRecordFits(const std::byte *record, std::size_t size, MemoRecordKind kind);

    class PosVT
    {
    public:
        static constexpr std::uint16_t impl_version = 0;

        // The run of slots a record is created with: one class byte and one value
        // per field index from `first` on.
        struct Data
        {
            std::vector<StorageClass> m_types;
            std::vector<std::uint64_t> m_values;

            std::size_t size() const { return m_types.size(); }
            bool operator==(const Data &) const = default;
        };

        static std::size_t measure(std::uint32_t first, std::size_t n);
        // Writes the section over measure(first, data.size()) bytes.
        PosVT(std::uint32_t first, const Data &data);

        PosVT(const PosVT &) = delete;
        PosVT &operator=(const PosVT &) = delete;

        // Bytes of the stored section; checks its version.
        std::size_t sizeOf() const;
        std::uint32_t size() const;
        std::uint32_t getFirst() const;

        // The slot of the field index, when it lies in the run.
        std::optional<std::uint32_t> find(std::uint32_t index) const;
        // The slot's class and value; class UNDEFINED for an empty slot.
        std::optional<TypedValue> get(std::uint32_t index) const;
        StorageClass getType(std::uint32_t position) const;
        std::uint64_t getValue(std::uint32_t position) const;
        void setItem(std::uint32_t position, StorageClass storage_class, std::uint64_t value);

        const std::byte *types() const;
        const std::byte *values() const;

        // Same size and the same bytes.
        bool operator==(const PosVT &other) const;

    private:
        o_ext m_ext;

        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
        std::byte *bytes() { return reinterpret_cast<std::byte *>(this); }
        // Offset of the class bytes (after the version, n and f).
        std::size_t headSize() const;

        // The decoded head: n, f and where the class bytes start (values follow them).
        struct Head
        {
            std::uint32_t m_n;
            std::uint32_t m_first;
            const std::byte *m_types;
        };
        Head head() const;
    };

    class IndexVT
    {
    public:
        static constexpr std::uint16_t impl_version = 0;

        static std::size_t measure(std::size_t m);
        // Writes the section; the items must be sorted by field index and unique.
        explicit IndexVT(std::span<const XValue> items);

        IndexVT(const IndexVT &) = delete;
        IndexVT &operator=(const IndexVT &) = delete;

        std::size_t sizeOf() const;
        std::uint32_t size() const;

        // Position of the item with the field index.
        std::optional<std::uint32_t> find(std::uint32_t index) const;
        std::optional<TypedValue> get(std::uint32_t index) const;
        XValue getItem(std::uint32_t position) const;
        // Overwrites class and value; the field index stays.
        void setItem(std::uint32_t position, StorageClass storage_class, std::uint64_t value);

        bool operator==(const IndexVT &other) const;

    private:
        o_ext m_ext;

        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
        std::byte *bytes() { return reinterpret_cast<std::byte *>(this); }
        const std::byte *items() const;
    };

    // What both object records share after their fixed part: PosVT, the class
    // reference, IndexVT. HEAD is the size of the fixed part.
    template <std::size_t HEAD> class ObjectSections
    {
    public:
        static std::size_t measure(std::uint32_t class_ref, std::uint32_t first, std::size_t pos_n,
                                   std::size_t index_m);

        static void write(std::byte *record, std::uint32_t class_ref, std::uint32_t first,
                          const PosVT::Data &pos_vt, std::span<const XValue> index_vt);

        static const PosVT &posVT(const std::byte *record);
        static std::uint32_t getClassRef(const std::byte *record);
        static const IndexVT &indexVT(const std::byte *record);
        static std::size_t sizeOf(const std::byte *record);
        // Whether the fixed part and every section of the record lie within the
        // first `size` bytes (its allocation): checked once when an object is
        // loaded, so that the counts and packed fields read afterwards never
        // reach past the record.
        static bool fits(const std::byte *record, std::size_t size);

    private:
        static const std::byte *classRefAt(const std::byte *record);
    };

    class o_object
    {
    public:
        static constexpr bool variable_size = true;
        static constexpr std::uint16_t impl_version = 0;
        static constexpr std::size_t head_size = 26;
        using Sections = ObjectSections<head_size>;

        static std::size_t measure(std::uint32_t class_ref, std::uint32_t tag_refs, std::uint32_t object_refs,
                                   std::uint8_t default_tags, const PosVT::Data &pos_vt, std::uint32_t first,
                                   std::span<const XValue> index_vt);
        static std::size_t sizeOf(std::uint32_t class_ref, std::uint32_t first, const PosVT::Data &pos_vt,
                                  std::span<const XValue> index_vt)
        {
            return Sections::measure(class_ref, first, pos_vt.size(), index_vt.size());
        }

        // Instance id 0 (the creator writes it), no key-value index.
        o_object(std::uint32_t class_ref, std::uint32_t tag_refs, std::uint32_t object_refs,
                 std::uint8_t default_tags, const PosVT::Data &pos_vt, std::uint32_t first,
                 std::span<const XValue> index_vt);

        o_object(const o_object &) = delete;
        o_object &operator=(const o_object &) = delete;

        std::uint16_t getVersion() const { return m_ext.getVersion(); }

        const o_object_header &header() const { return m_header; }
        o_object_header &header() { return m_header; }
        // References beyond the object's default type tags.
        bool hasRefs() const { return m_header.hasRefs(m_default_tags); }

        std::uint16_t getInstanceId() const;
        void setInstanceId(std::uint16_t instance_id);

        const KV_Address &getKVAddress() const { return m_kv_address; }
        void setKVAddress(const KV_Address &address) { m_kv_address = address; }
        std::uint8_t getKVType() const { return m_kv_type; }
        void setKVType(std::uint8_t morphology) { m_kv_type = morphology; }

        std::uint8_t getDefaultTagCount() const { return m_default_tags; }

        // The sections; each checks the record's version first.
        const PosVT &posVT() const;
        PosVT &posVT() { return const_cast<PosVT &>(static_cast<const o_object *>(this)->posVT()); }
        std::uint32_t getClassRef() const;
        const IndexVT &indexVT() const;
        IndexVT &indexVT() { return const_cast<IndexVT &>(static_cast<const o_object *>(this)->indexVT()); }

        // Bytes of the stored record, read from its sections.
        std::size_t sizeOf() const;

    private:
        o_ext m_ext;
        o_object_header m_header;
        std::uint8_t m_instance_id[2];
        KV_Address m_kv_address;
        std::uint8_t m_kv_type;
        std::uint8_t m_default_tags;

        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
    };

    class o_immutable_object
    {
    public:
        static constexpr bool variable_size = true;
        static constexpr std::size_t head_size = 11;
        // "IM"; never a version an o_object reader accepts.
        static constexpr std::uint16_t immutable_kind_word = 0x4D49;
        using Sections = ObjectSections<head_size>;

        static std::size_t measure(std::uint32_t class_ref, std::uint32_t tag_refs, std::uint32_t object_refs,
                                   std::uint8_t default_tags, const PosVT::Data &pos_vt, std::uint32_t first,
                                   std::span<const XValue> index_vt);
        static std::size_t sizeOf(std::uint32_t class_ref, std::uint32_t first, const PosVT::Data &pos_vt,
                                  std::span<const XValue> index_vt)
        {
            return Sections::measure(class_ref, first, pos_vt.size(), index_vt.size());
        }

        o_immutable_object(std::uint32_t class_ref, std::uint32_t tag_refs, std::uint32_t object_refs,
                           std::uint8_t default_tags, const PosVT::Data &pos_vt, std::uint32_t first,
                           std::span<const XValue> index_vt);

        o_immutable_object(const o_immutable_object &) = delete;
        o_immutable_object &operator=(const o_immutable_object &) = delete;

        const o_object_header &header() const { return m_header; }
        o_object_header &header() { return m_header; }
        bool hasRefs() const { return m_header.hasRefs(m_default_tags); }

        std::uint16_t getInstanceId() const;
        void setInstanceId(std::uint16_t instance_id);
        std::uint8_t getDefaultTagCount() const { return m_default_tags; }

        const PosVT &posVT() const;
        PosVT &posVT() { return const_cast<PosVT &>(static_cast<const o_immutable_object *>(this)->posVT()); }
        std::uint32_t getClassRef() const;
        const IndexVT &indexVT() const;
        IndexVT &indexVT()
        {
            return const_cast<IndexVT &>(static_cast<const o_immutable_object *>(this)->indexVT());
        }

        std::size_t sizeOf() const;

    private:
        o_object_header m_header;
        std::uint8_t m_instance_id[2];
        std::uint8_t m_default_tags;

        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
    };

    // The target of an OBJECT_LONG_WEAK_REF member: names an object of another
    // prefix; allocated in the prefix of the object that refers to it.
    class o_long_weak_ref
    {
    public:
        o_long_weak_ref(std::uint64_t prefix_uuid, std::uint64_t unique_address);

        std::uint64_t getPrefixUUID() const;
        std::uint64_t getUniqueAddress() const;

    private:
        std::uint8_t m_uuid[8];
        std::uint8_t m_address[8];
    };

    static_assert(sizeof(o_long_weak_ref) == 16 && alignof(o_long_weak_ref) == 1);

}
