/*
 * Lays memo-object records and their two value sections directly over raw bytes. Each record is
 * written once by its constructor, and every accessor re-decodes the packed counts instead of
 * caching them. PosVT holds a run of slots reached by subtracting the first field index; IndexVT
 * holds sorted XValue items found by binary search. ObjectSections<HEAD> walks the tail both
 * records share: PosVT, the packed class reference, then IndexVT, each placed by the stored size
 * of the one before it. memoRecordKind and memoRecordFits classify and bound-check bytes from
 * outside before any accessor reads them.
 */
#include "object_model/object/o_object.hpp"

#include "core/serialization/packed_int.hpp"
#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace vln::object_model
{

    // Records are read by casting byte pointers, so each layout struct must match its fixed part
    // byte for byte with no padding; alignment 1 lets a record start at any offset.
    static_assert(sizeof(o_object) == o_object::head_size && alignof(o_object) == 1);
    static_assert(sizeof(o_immutable_object) == o_immutable_object::head_size && alignof(o_immutable_object) == 1);
    static_assert(sizeof(PosVT) == 2 && sizeof(IndexVT) == 2);

    namespace
    {
        constexpr std::size_t version_size = 2;
        constexpr std::size_t value_size = 8;
        // One storage-class byte plus one 8-byte value per PosVT slot, so n slots take 9n bytes.
        constexpr std::size_t slot_size = 1 + value_size;

        // Also reports the width of the packed field through `size`, so callers can step to the
        // field that follows it.
        std::uint32_t readPacked(const std::byte *at, std::size_t &size)
        {
            size = packed_u32::safeSizeOf(at);
            return packed_u32::value(at);
        }

        // Counts are stored as packed u32, so a larger size throws instead of being silently
        // truncated.
        std::uint32_t checkedCount(std::size_t n)
        {
            if (n > 0xFFFFFFFFu) {
                THROWF(InternalException) << "Too many members: " << std::uint64_t(n);
            }
            return static_cast<std::uint32_t>(n);
        }

        // memcpy, because record fields are unaligned and a direct u64 load at an odd offset would
        // be undefined.
        std::uint64_t loadU64(const std::byte *at)
        {
            std::uint64_t value;
            std::memcpy(&value, at, sizeof(value));
            return value;
        }

        void storeU64(std::byte *at, std::uint64_t value) { std::memcpy(at, &value, sizeof(value)); }

        std::uint16_t loadU16(const std::uint8_t *at)
        {
            std::uint16_t value;
            std::memcpy(&value, at, sizeof(value));
            return value;
        }

        void storeU16(std::uint8_t *at, std::uint16_t value) { std::memcpy(at, &value, sizeof(value)); }

        // Reads the packed u32 at `at` of a record of `size` bytes and moves `at`
        // past it; false when it does not end within the record.
        bool readPackedWithin(const std::byte *record, std::size_t size, std::size_t &at, std::uint64_t &value)
        {
            // Scans at most max_size bytes and never past the record; the value is decoded only
            // after a byte without the more bit shows that the whole field lies inside.
            for (std::size_t i = 0; i < packed_u32::max_size && at + i < size; ++i) {
                if (!(std::to_integer<std::uint8_t>(record[at + i]) & packed_u32::more_bit)) {
                    value = packed_u32::value(record + at);
                    at += i + 1;
                    return true;
                }
            }
            return false;
        }
    }

    // --- PosVT ---

    std::size_t PosVT::measure(std::uint32_t first, std::size_t n)
    {
        // For example, first 5 and n 3, each packing into one byte: 2 + 1 + 1 + 27 = 31 bytes.
        return version_size + packed_u32::sizeOf(checkedCount(n)) + packed_u32::sizeOf(first) + slot_size * n;
    }

    PosVT::PosVT(std::uint32_t first, const Data &data) : m_ext(impl_version)
    {
        // Each slot needs both a class and a value; vectors of different lengths would leave slots
        // half written.
        if (data.m_types.size() != data.m_values.size()) {
            THROWF(InternalException) << "PosVT: " << std::uint64_t(data.m_types.size()) << " classes for "
                                      << std::uint64_t(data.m_values.size()) << " values";
        }
        const std::uint32_t n = checkedCount(data.size());
        std::byte *at = bytes() + version_size;
        // `end` limits the packed writes to the measured area.
        const std::byte *end = bytes() + measure(first, n);
        // n is written before first, the order in which headSize, size, getFirst and head read
        // them back.
        packed_u32::write(at, n, end);
        packed_u32::write(at, first, end);
        if (n != 0) {
            // All class bytes come first and all values after them, so the value of slot i starts
            // at types + n + 8i, the offset every reader computes. The n check keeps memcpy away
            // from the data pointers of empty vectors.
            std::memcpy(at, data.m_types.data(), n);
            std::memcpy(at + n, data.m_values.data(), value_size * n);
        }
    }

    std::size_t PosVT::headSize() const
    {
        // Every reader checks the version first, so a section with a higher version throws instead
        // of being misparsed.
        m_ext.assertReadable(impl_version);
        std::size_t n_size, f_size;
        // The width of n decides where first starts, so both are decoded again on each call.
        readPacked(bytes() + version_size, n_size);
        readPacked(bytes() + version_size + n_size, f_size);
        return version_size + n_size + f_size;
    }

    std::size_t PosVT::sizeOf() const { return headSize() + slot_size * size(); }

    std::uint32_t PosVT::size() const
    {
        m_ext.assertReadable(impl_version);
        std::size_t n_size;
        return readPacked(bytes() + version_size, n_size);
    }

    std::uint32_t PosVT::getFirst() const
    {
        m_ext.assertReadable(impl_version);
        std::size_t n_size, f_size;
        readPacked(bytes() + version_size, n_size);
        return readPacked(bytes() + version_size + n_size, f_size);
    }

    PosVT::Head PosVT::head() const
    {
        m_ext.assertReadable(impl_version);
        std::size_t n_size, f_size;
        Head head;
        head.m_n = readPacked(bytes() + version_size, n_size);
        head.m_first = readPacked(bytes() + version_size + n_size, f_size);
        // One decode gives the class bytes' address, and from it the values at m_types + n; get,
        // getValue and setItem all address both arrays through it.
        head.m_types = bytes() + version_size + n_size + f_size;
        return head;
    }

    std::optional<std::uint32_t> PosVT::find(std::uint32_t index) const
    {
        const Head at = head();
        // Unsigned: an index below the run wraps far past its end.
        const std::uint32_t position = index - at.m_first;
        // With first 10 and n 4: index 12 gives slot 2; index 7 wraps to a huge position and fails
        // both tests; index 14 gives position 4, which is not below n.
        if (index < at.m_first || position >= at.m_n) {
            return std::nullopt;
        }
        return position;
    }

    // Member reads come here for every attribute: the head is decoded once.
    std::optional<TypedValue> PosVT::get(std::uint32_t index) const
    {
        // Repeats find's range test inline so the decoded head is reused for the value read.
        const Head at = head();
        const std::uint32_t position = index - at.m_first;
        if (index < at.m_first || position >= at.m_n) {
            return std::nullopt;
        }
        // The value of slot `position` sits after all n class bytes plus 8 bytes for each earlier
        // slot.
        return TypedValue(StorageClass(std::to_integer<std::uint8_t>(at.m_types[position])),
                          loadU64(at.m_types + at.m_n + value_size * position));
    }

    const std::byte *PosVT::types() const { return bytes() + headSize(); }
    const std::byte *PosVT::values() const { return types() + size(); }

    // No range check here or in getValue; positions must come from find or lie below size().
    StorageClass PosVT::getType(std::uint32_t position) const
    {
        return StorageClass(std::to_integer<std::uint8_t>(head().m_types[position]));
    }

    std::uint64_t PosVT::getValue(std::uint32_t position) const
    {
        const Head at = head();
        return loadU64(at.m_types + at.m_n + value_size * position);
    }

    void PosVT::setItem(std::uint32_t position, StorageClass storage_class, std::uint64_t value)
    {
        const Head at = head();
        // Only the class and value change; n and first are fixed at construction because the
        // record cannot grow.
        if (position >= at.m_n) {
            THROWF(InternalException) << "PosVT: slot " << position << " out of " << at.m_n;
        }
        // head() yields only a const pointer; rebuilding it by offset from the non-const bytes()
        // gives a writable pointer into the same record.
        std::byte *types = bytes() + (at.m_types - bytes());
        types[position] = std::byte(std::uint8_t(storage_class));
        storeU64(types + at.m_n + value_size * position, value);
    }

    bool PosVT::operator==(const PosVT &other) const
    {
        // Compares every byte, including the version and the packed head, so the same values under
        // a different first compare unequal.
        const std::size_t size = sizeOf();
        return size == other.sizeOf() && std::memcmp(bytes(), other.bytes(), size) == 0;
    }

    // --- IndexVT ---

    std::size_t IndexVT::measure(std::size_t m)
    {
        // For example, m 2 with a one-byte packed count takes 2 + 1 + 2 × sizeof(XValue) bytes.
        return version_size + packed_u32::sizeOf(checkedCount(m)) + sizeof(XValue) * m;
    }

    IndexVT::IndexVT(std::span<const XValue> items) : m_ext(impl_version)
    {
        const std::uint32_t m = checkedCount(items.size());
        std::byte *at = bytes() + version_size;
        // The items begin right after packed m, where items() later finds them by measuring the
        // packed field.
        packed_u32::write(at, m, bytes() + measure(m));
        if (m != 0) {
            std::memcpy(at, items.data(), sizeof(XValue) * m);
        }
    }

    std::uint32_t IndexVT::size() const
    {
        m_ext.assertReadable(impl_version);
        std::size_t m_size;
        return readPacked(bytes() + version_size, m_size);
    }

    const std::byte *IndexVT::items() const
    {
        m_ext.assertReadable(impl_version);
        return bytes() + version_size + packed_u32::safeSizeOf(bytes() + version_size);
    }

    std::size_t IndexVT::sizeOf() const
    {
        return std::size_t(items() - bytes()) + sizeof(XValue) * size();
    }

    XValue IndexVT::getItem(std::uint32_t position) const
    {
        XValue item;
        // Copied out, because items sit at unaligned offsets.
        std::memcpy(&item, items() + sizeof(XValue) * position, sizeof(XValue));
        return item;
    }

    std::optional<std::uint32_t> IndexVT::find(std::uint32_t index) const
    {
        // Lower bound by field index over the stored items.
        std::uint32_t low = 0, high = size();
        // Lower bound: for items with field indices 2, 5 and 9, searching for 5 goes middle 1 (5,
        // high = 1), then middle 0 (2 < 5, low = 1), and returns position 1.
        while (low < high) {
            const std::uint32_t middle = low + (high - low) / 2;
            if (getItem(middle).getIndex() < index) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        // low equals size() when every stored index is below the one sought; otherwise the item
        // found must match exactly.
        if (low == size() || getItem(low).getIndex() != index) {
            return std::nullopt;
        }
        return low;
    }

    std::optional<TypedValue> IndexVT::get(std::uint32_t index) const
    {
        const auto position = find(index);
        if (!position) {
            return std::nullopt;
        }
        const XValue item = getItem(*position);
        return TypedValue(item.getType(), item.getValue());
    }

    void IndexVT::setItem(std::uint32_t position, StorageClass storage_class, std::uint64_t value)
    {
        const std::uint32_t m = size();
        if (position >= m) {
            THROWF(InternalException) << "IndexVT: item " << position << " out of " << m;
        }
        // The existing item is read and only its type and value are replaced, so its field index
        // and the sort order that find relies on stay intact.
        XValue item = getItem(position);
        item.setType(storage_class);
        item.setValue(value);
        // items() is const-only; this method is non-const, so the bytes belong to a writable
        // record.
        std::memcpy(const_cast<std::byte *>(items()) + sizeof(XValue) * position, &item, sizeof(XValue));
    }

    bool IndexVT::operator==(const IndexVT &other) const
    {
        const std::size_t size = sizeOf();
        return size == other.sizeOf() && std::memcmp(bytes(), other.bytes(), size) == 0;
    }

    // --- ObjectSections ---

    template <std::size_t HEAD>
    std::size_t ObjectSections<HEAD>::measure(std::uint32_t class_ref, std::uint32_t first, std::size_t pos_n,
                                              std::size_t index_m)
    {
        // An o_object with no members, first 0 and a one-byte class reference takes 26 + (2 + 1 +
        // 1) + 1 + (2 + 1) = 34 bytes.
        return HEAD + PosVT::measure(first, pos_n) + packed_u32::sizeOf(class_ref) + IndexVT::measure(index_m);
    }

    template <std::size_t HEAD>
    void ObjectSections<HEAD>::write(std::byte *record, std::uint32_t class_ref, std::uint32_t first,
                                     const PosVT::Data &pos_vt, std::span<const XValue> index_vt)
    {
        std::byte *at = record + HEAD;
        // PosVT must be written first, because its measured size places the class reference; the
        // buffer must span measure() bytes.
        new (at) PosVT(first, pos_vt);
        at += PosVT::measure(first, pos_vt.size());
        const std::size_t ref_size = packed_u32::sizeOf(class_ref);
        packed_u32::write(at, class_ref, at + ref_size);
        // IndexVT follows the packed class reference directly; its constructor writes its own
        // version and count.
        new (at) IndexVT(index_vt);
    }

    template <std::size_t HEAD> const PosVT &ObjectSections<HEAD>::posVT(const std::byte *record)
    {
        return *reinterpret_cast<const PosVT *>(record + HEAD);
    }

    template <std::size_t HEAD> const std::byte *ObjectSections<HEAD>::classRefAt(const std::byte *record)
    {
        // The class reference's offset depends on PosVT's stored size, so every accessor walks
        // from the record's start.
        return record + HEAD + posVT(record).sizeOf();
    }

    template <std::size_t HEAD> std::uint32_t ObjectSections<HEAD>::getClassRef(const std::byte *record)
    {
        const std::byte *at = classRefAt(record);
        packed_u32::safeSizeOf(at);
        return packed_u32::value(at);
    }

    template <std::size_t HEAD> const IndexVT &ObjectSections<HEAD>::indexVT(const std::byte *record)
    {
        const std::byte *at = classRefAt(record);
        return *reinterpret_cast<const IndexVT *>(at + packed_u32::safeSizeOf(at));
    }

    template <std::size_t HEAD> std::size_t ObjectSections<HEAD>::sizeOf(const std::byte *record)
    {
        const std::byte *at = classRefAt(record);
        const std::byte *index_vt = at + packed_u32::safeSizeOf(at);
        // The total is the offset of IndexVT from the record's start plus IndexVT's own stored
        // size.
        return std::size_t(index_vt - record) + reinterpret_cast<const IndexVT *>(index_vt)->sizeOf();
    }

    template <std::size_t HEAD> bool ObjectSections<HEAD>::fits(const std::byte *record, std::size_t size)
    {
        // Starts past the fixed part and PosVT's version word; this check compares no version
        // values, only positions and counts.
        std::size_t at = HEAD + version_size;
        std::uint64_t n = 0, first = 0, class_ref = 0, m = 0;
        // Testing n against (size - at) / 9 rather than 9n against the remainder avoids
        // overflowing the product.
        if (size < at || !readPackedWithin(record, size, at, n) || !readPackedWithin(record, size, at, first) ||
            n > (size - at) / slot_size) {
            return false;
        }
        at += slot_size * n;
        // After the class reference there must be room for IndexVT's two-byte version before its
        // count is read.
        if (!readPackedWithin(record, size, at, class_ref) || size - at < version_size) {
            return false;
        }
        at += version_size;
        // Same division form for m: the items must fit in the bytes left after the packed count.
        return readPackedWithin(record, size, at, m) && m <= (size - at) / sizeof(XValue);
    }

    // The member definitions live in this file, so only these two HEAD values can be used
    // elsewhere.
    template class ObjectSections<o_object::head_size>;
    template class ObjectSections<o_immutable_object::head_size>;

    namespace
    {
        // A packed u32 read within [at, end): false when none ends before `end`.
        bool readPackedWithin(const std::byte *&at, const std::byte *end, std::uint32_t &value)
        {
            // Decodes on its own, seven bits per byte with the earlier group more significant. A
            // 64-bit accumulator holds up to max_size groups, so a value past 32 bits is refused
            // rather than wrapping.
            std::uint64_t result = 0;
            for (std::size_t i = 0; i < packed_u32::max_size && at + i < end; ++i) {
                const auto byte = std::uint8_t(at[i]);
                result = (result << 7) | (byte & 0x7F);
                if ((byte & 0x80) == 0) {
                    if (result > 0xFFFFFFFFu) {
                        return false;
                    }
                    value = std::uint32_t(result);
                    at += i + 1;
                    return true;
                }
            }
            return false;
        }

        bool versionZeroWithin(const std::byte *&at, const std::byte *end)
        {
            // Needs two bytes left and both zero, then advances past them.
            if (end - at < std::ptrdiff_t(version_size) || at[0] != std::byte{0} || at[1] != std::byte{0}) {
                return false;
            }
            at += version_size;
            return true;
        }
    }

    bool memoRecordFits(const std::byte *record, std::size_t size, MemoRecordKind kind)
    {
        const std::size_t head = kind == MemoRecordKind::MUTABLE ? o_object::head_size : o_immutable_object::head_size;
        if (size < head) {
            return false;
        }
        const std::byte *end = record + size;
        const std::byte *at = record;
        // Only a mutable record starts with its own version word; an immutable one starts with its
        // header.
        if (kind == MemoRecordKind::MUTABLE && !versionZeroWithin(at, end)) {
            return false;
        }
        at = record + head;
        std::uint32_t n = 0, first = 0, class_ref = 0, m = 0;
        // The slot bytes are checked as 64-bit products, so 9n cannot wrap even when n is near the
        // u32 maximum.
        if (!versionZeroWithin(at, end) || !readPackedWithin(at, end, n) || !readPackedWithin(at, end, first) ||
            std::uint64_t(end - at) < std::uint64_t(slot_size) * n) {
            return false;
        }
        at += slot_size * std::size_t(n);
        // A class reference of 0 is refused, then IndexVT's version and count must also read
        // within the bytes.
        if (!readPackedWithin(at, end, class_ref) || class_ref == 0 || !versionZeroWithin(at, end) ||
            !readPackedWithin(at, end, m)) {
            return false;
        }
        return std::uint64_t(end - at) >= std::uint64_t(sizeof(XValue)) * m;
    }

    MemoRecordKind memoRecordKind(const std::byte *record)
    {
        const auto word = [record](std::size_t at) {
            // Assembled byte by byte as little-endian, so the result depends on neither host byte
            // order nor alignment.
            return std::uint16_t(std::uint8_t(record[at]) | (std::uint8_t(record[at + 1]) << 8));
        };
        const std::uint16_t first = word(0);
        if (first == o_immutable_object::immutable_kind_word) {
            return MemoRecordKind::IMMUTABLE;
        }
        // Any other first word is a mutable record's version, checked when read.
        return first == 0 && word(2) != 0 ? MemoRecordKind::IMMUTABLE : MemoRecordKind::MUTABLE;
    }

    // --- o_object ---

    std::size_t o_object::measure(std::uint32_t class_ref, std::uint32_t, std::uint32_t, std::uint8_t,
                                  const PosVT::Data &pos_vt, std::uint32_t first, std::span<const XValue> index_vt)
    {
        // The reference counts and default tags live in the fixed part and do not change the size,
        // so they are ignored.
        return Sections::measure(class_ref, first, pos_vt.size(), index_vt.size());
    }

    o_object::o_object(std::uint32_t class_ref, std::uint32_t tag_refs, std::uint32_t object_refs,
                       std::uint8_t default_tags, const PosVT::Data &pos_vt, std::uint32_t first,
                       std::span<const XValue> index_vt)
        : m_ext(impl_version), m_header(tag_refs, object_refs), m_instance_id{0, 0}, m_kv_address(), m_kv_type(0),
          m_default_tags(default_tags)
    {
        // The fixed fields are set in the initialiser list; the sections then go into the same
        // memory from offset 26 onward.
        Sections::write(reinterpret_cast<std::byte *>(this), class_ref, first, pos_vt, index_vt);
    }

    // The instance id is kept as two bytes so the struct stays at alignment 1.
    std::uint16_t o_object::getInstanceId() const { return loadU16(m_instance_id); }
    void o_object::setInstanceId(std::uint16_t instance_id) { storeU16(m_instance_id, instance_id); }

    const PosVT &o_object::posVT() const
    {
        // Each section accessor checks the record's version before walking to its section.
        m_ext.assertReadable(impl_version);
        return Sections::posVT(bytes());
    }

    std::uint32_t o_object::getClassRef() const
    {
        m_ext.assertReadable(impl_version);
        return Sections::getClassRef(bytes());
    }

    const IndexVT &o_object::indexVT() const
    {
        m_ext.assertReadable(impl_version);
        return Sections::indexVT(bytes());
    }

    std::size_t o_object::sizeOf() const
    {
        m_ext.assertReadable(impl_version);
        return Sections::sizeOf(bytes());
    }

    // --- o_immutable_object ---

    std::size_t o_immutable_object::measure(std::uint32_t class_ref, std::uint32_t, std::uint32_t, std::uint8_t,
                                            const PosVT::Data &pos_vt, std::uint32_t first,
                                            std::span<const XValue> index_vt)
    {
        return Sections::measure(class_ref, first, pos_vt.size(), index_vt.size());
    }

    o_immutable_object::o_immutable_object(std::uint32_t class_ref, std::uint32_t tag_refs,
                                           std::uint32_t object_refs, std::uint8_t default_tags,
                                           const PosVT::Data &pos_vt, std::uint32_t first,
                                           std::span<const XValue> index_vt)
        : m_header(tag_refs, object_refs), m_instance_id{0, 0}, m_default_tags(default_tags)
    {
        // The kind word is set before the sections so memoRecordKind can recognise the record from
        // its first word.
        m_header.setKindWord(immutable_kind_word);
        Sections::write(reinterpret_cast<std::byte *>(this), class_ref, first, pos_vt, index_vt);
    }

    std::uint16_t o_immutable_object::getInstanceId() const { return loadU16(m_instance_id); }
    void o_immutable_object::setInstanceId(std::uint16_t instance_id) { storeU16(m_instance_id, instance_id); }

    // There is no record-level version check, because this record has no version word; the
    // sections still check their own when read.
    const PosVT &o_immutable_object::posVT() const { return Sections::posVT(bytes()); }
    std::uint32_t o_immutable_object::getClassRef() const { return Sections::getClassRef(bytes()); }
    const IndexVT &o_immutable_object::indexVT() const { return Sections::indexVT(bytes()); }
    std::size_t o_immutable_object::sizeOf() const { return Sections::sizeOf(bytes()); }

    // --- o_long_weak_ref ---

    o_long_weak_ref::o_long_weak_ref(std::uint64_t prefix_uuid, std::uint64_t unique_address)
    {
        // Byte arrays keep the struct at 16 bytes with alignment 1; memcpy copies the host
        // representation of each u64.
        std::memcpy(m_uuid, &prefix_uuid, sizeof(prefix_uuid));
        std::memcpy(m_address, &unique_address, sizeof(unique_address));
    }

    std::uint64_t o_long_weak_ref::getPrefixUUID() const
    {
        std::uint64_t v;
        std::memcpy(&v, m_uuid, sizeof(v));
        return v;
    }

    std::uint64_t o_long_weak_ref::getUniqueAddress() const
    {
        std::uint64_t v;
        std::memcpy(&v, m_address, sizeof(v));
        return v;
    }

}
