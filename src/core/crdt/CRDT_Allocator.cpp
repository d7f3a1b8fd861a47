/*
 * Hands out and frees byte offsets inside an area of m_area_size bytes, using several trees that
 * must be kept in step. Equal-size requests are packed into stripes: an Alloc of one stride whose
 * FillMap bitmask marks which units are taken. Allocs that still have free units are indexed by
 * (stride, address) in the stripes tree. Free gaps between allocs are blanks, which live in
 * m_blanks, and those that suit page-aligned requests also live in m_aligned_blanks. A stripe
 * cache of recently used allocs speeds up allocation, and a lookup cache speeds up isAllocated. An
 * optional bounds callback gives three limits that stop growth towards an admin area.
 */
#include "core/crdt/CRDT_Allocator.hpp"

#include "core/memory/utils.hpp"
#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <type_traits>

namespace vln
{

    namespace
    {
        // Used as the highest possible address in a stripe search key and as the largest request a
        // blank can meet.
        constexpr std::uint32_t NO_LIMIT = std::numeric_limits<std::uint32_t>::max();

        // Decides membership of the aligned tree from the page-aligned usable size. For example,
        // with page 4096 and the default minimum 4097, aligned sizes of 8192 and 12288 qualify,
        // while 4096 and 16384 do not.
        bool qualifies(std::uint32_t aligned_size, std::uint32_t min_aligned_size, std::uint32_t page_size)
        {
            // Multiplying in 64 bits keeps 4 * page_size from wrapping for large pages.
            return aligned_size >= min_aligned_size && std::uint64_t(aligned_size) < 4 * std::uint64_t(page_size);
        }
    }

    // --- FillMap ---

    CRDT_Allocator::FillMap::FillMap(std::uint32_t unit_count)
    {
        // unit_count must equal one of CAPACITIES, and its index becomes the code stored above
        // CODE_SHIFT.
        const auto it = std::find(CAPACITIES.begin(), CAPACITIES.end(), unit_count);
        if (it == CAPACITIES.end()) {
            THROWF(InternalException) << "invalid size (FillMap): " << unit_count;
        }
        // A new map starts with no units taken and with REGISTERED set, matching the stripe that
        // callers insert alongside it.
        m_value = (std::uint64_t(it - CAPACITIES.begin()) << CODE_SHIFT) | REGISTERED;
    }

    // Takes the lowest free unit. For example, with capacity 8 and units 0 to 2 taken, countr_zero
    // of the free bits is 3, so unit 3 is set and returned.
    std::uint32_t CRDT_Allocator::FillMap::allocUnit()
    {
        // Inverting also flips the code and flag bits, so the mask for this capacity keeps only
        // the unit bits.
        const std::uint64_t free_units = ~m_value & FULL_MASKS[getCode()];
        if (free_units == 0) {
            THROWF(InternalException) << "FillMap: allocUnit failed";
        }
        const std::uint32_t unit = static_cast<std::uint32_t>(std::countr_zero(free_units));
        set(unit);
        return unit;
    }

    // --- StripeCache ---

    void CRDT_Allocator::StripeCache::add(AllocIt alloc, std::uint32_t capacity, std::uint32_t hint)
    {
        // The entry pushed past the last place is dropped (its handle released).
        for (std::size_t i = std::min(m_size, CAPACITY - 1); i > 0; --i) {
            // Shifting right keeps the newest entry first, so find prefers the most recently used
            // stripe of a stride.
            m_entries[i] = std::move(m_entries[i - 1]);
        }
        // The hint is the unit from which tryAllocFromCache starts looking for a free bit.
        m_entries[0] = Entry{std::move(alloc), capacity, hint};
        m_size = std::min(m_size + 1, CAPACITY);
    }

    // Dereferences each cached iterator, so entries must stay valid; this is why every change to
    // the shape of the allocs tree clears the cache first.
    CRDT_Allocator::StripeCache::Entry *CRDT_Allocator::StripeCache::find(std::uint32_t stride)
    {
        for (std::size_t i = 0; i < m_size; ++i) {
            if (m_entries[i].m_alloc->stride() == stride) {
                return &m_entries[i];
            }
        }
        return nullptr;
    }

    // entry must point into m_entries. Later entries move left to keep their order, and the freed
    // last slot is reset so it holds no handle.
    void CRDT_Allocator::StripeCache::drop(Entry *entry)
    {
        for (std::size_t i = static_cast<std::size_t>(entry - m_entries.data()); i + 1 < m_size; ++i) {
            m_entries[i] = std::move(m_entries[i + 1]);
        }
        --m_size;
        m_entries[m_size] = Entry{};
    }

    // Resets every slot, not only the first m_size, so no stale iterator is left behind.
    void CRDT_Allocator::StripeCache::clear()
    {
        for (Entry &entry : m_entries) {
            entry = Entry{};
        }
        m_size = 0;
    }

    // --- CRDT_Allocator ---

    CRDT_Allocator::CRDT_Allocator(AllocTreeT &allocs, BlankTreeT &blanks, AlignedBlankTreeT &aligned_blanks,
                                   StripeTreeT &stripes, std::uint32_t area_size, std::uint32_t page_size,
                                   std::optional<std::uint32_t> min_aligned_size)
        : m_allocs(allocs), m_blanks(blanks), m_aligned_blanks(aligned_blanks), m_stripes(stripes),
          m_area_size(area_size), m_page_size(page_size), m_page_size_2(2 * page_size),
          m_min_aligned_size(min_aligned_size.value_or(page_size + 1)), m_page_shift(getPageShift(page_size)),
          m_page_mask(page_size - 1), m_high_water_mark(computeHighWaterMark())
    {
    }

    // Every blank goes into blanks, and a qualifying one also goes into aligned_blanks. Taking the
    // mask as page_size - 1 matches m_page_mask, so qualifiesAligned later reaches the same
    // verdict when erasing.
    void CRDT_Allocator::addBlank(BlankTreeT &blanks, AlignedBlankTreeT &aligned_blanks, const Blank &blank,
                                  std::uint32_t page_size, std::optional<std::uint32_t> min_aligned_size)
    {
        blanks.insert(blank);
        if (qualifies(blank.alignedSize(page_size - 1, page_size), min_aligned_size.value_or(page_size + 1),
                      page_size)) {
            aligned_blanks.insert(blank);
        }
    }

    void CRDT_Allocator::addBlank(const Blank &blank)
    {
        addBlank(m_blanks, m_aligned_blanks, blank, m_page_size, m_min_aligned_size);
    }

    // Must agree with the rule in addBlank; otherwise eraseBlank on the aligned tree would throw
    // for a blank that is there, or miss one that is.
    bool CRDT_Allocator::qualifiesAligned(const Blank &blank) const
    {
        return qualifies(blank.alignedSize(m_page_mask, m_page_size), m_min_aligned_size, m_page_size);
    }

    // Blanks from the aligned tree are used from their first page boundary, while plain blanks are
    // used from their address.
    std::uint64_t CRDT_Allocator::startOf(const Blank &blank, bool aligned) const
    {
        return aligned ? blank.alignedStart(m_page_mask, m_page_size) : blank.address();
    }

    // The callback runs on every call, so the limits can change between two allocations.
    std::optional<CRDT_Allocator::Bounds> CRDT_Allocator::bounds() const
    {
        if (!m_bound) {
            return std::nullopt;
        }
        return (*m_bound)();
    }

    // The high water mark is the end of the alloc with the highest address, or 0 when there are
    // none.
    std::uint32_t CRDT_Allocator::computeHighWaterMark() const
    {
        const auto greatest = m_allocs.greatest();
        return greatest ? static_cast<std::uint32_t>(greatest->end()) : 0;
    }

    std::optional<std::uint32_t> CRDT_Allocator::tryAlloc(std::uint32_t size, bool aligned)
    {
        // Units of size 0 would all share one address.
        if (size == 0) {
            return std::nullopt;
        }
        // Once the high water mark reaches the first limit, no new space is cut from blanks.
        // Existing stripes can still serve requests, which is why the stripe path runs before this
        // check.
        auto reachedLowLimit = [this] {
            const auto limits = bounds();
            return limits && highWaterMark() >= std::get<0>(*limits);
        };
        if (aligned) {
            if (reachedLowLimit() || (m_blanks.empty() && m_aligned_blanks.empty())) {
                return std::nullopt;
            }
            const auto result = tryAllocAligned(size);
            if (result) {
                m_allocated_size += size;
                // The lookup cache holds copies of fill maps, so without this the new unit would
                // still read as free.
                m_lookups.forget(*result);
            }
            return result;
        }

        // Reports the largest capacity among full stripes met, which sets the size of the next new
        // stripe.
        std::uint32_t full_capacity = 0;
        if (const auto result = tryAllocFromStripes(size, full_capacity)) {
            m_allocated_size += size;
            m_lookups.forget(*result);
            return result;
        }
        if (reachedLowLimit()) {
            return std::nullopt;
        }
        // Each full stripe met makes the next stripe of this size larger: 1, 8, 24, 56, 56, ...
        const unsigned first_code = full_capacity < 1 ? 3 : full_capacity < 8 ? 2 : full_capacity < 24 ? 1 : 0;
        if (m_blanks.empty() && m_aligned_blanks.empty()) {
            return std::nullopt;
        }
        // Fetched at most once, and only when a capacity other than the first is tried; it is 0
        // when there are no blanks.
        std::optional<std::uint64_t> largest_blank;
        for (unsigned code = first_code; code < 4; ++code) {
            const std::uint32_t capacity = FillMap::CAPACITIES[code];
            if (code != first_code) {
                if (!largest_blank) {
                    const auto greatest = m_blanks.greatest();
                    largest_blank = greatest ? greatest->size() : 0;
                }
                // Capacities after the first are skipped when even the largest blank cannot hold
                // them. For example, with size 100 and a largest blank of 1000, a capacity of 24
                // needing 2400 bytes is skipped, while 8 needing 800 is tried.
                if (std::uint64_t(capacity) * size > *largest_blank) {
                    continue;
                }
            }
            // The loop moves towards smaller capacities, ending with single-unit stripes.
            if (const auto result = tryAllocNewStripe(size, capacity)) {
                m_allocated_size += size;
                m_lookups.forget(*result);
                return result;
            }
        }
        return std::nullopt;
    }

    std::optional<std::uint32_t> CRDT_Allocator::tryAllocFromStripes(std::uint32_t size,
                                                                      std::uint32_t &full_capacity)
    {
        full_capacity = 0;
        // The first limit caps the end of any unit handed out here.
        std::optional<std::uint32_t> limit;
        if (const auto limits = bounds()) {
            limit = std::get<0>(*limits);
        }
        if (const auto result = tryAllocFromCache(size, limit)) {
            return result;
        }

        // The search lands on the stripe of this stride with the highest address. A
        // full one met there is taken out of the tree and the search starts again:
        // stopping at it would leave the free units of every other stripe of this
        // stride unused, and a new stripe would be cut from a blank instead. Each
        // full stripe is taken out once (a free registers it again), so the cost is
        // one step per free.
        for (;;) {
            // Stride is compared first. A result of a smaller stride, or none at all, means no
            // registered stripe of this size exists.
            const auto found = m_stripes.lower_equal_bound(Stripe(size, NO_LIMIT));
            if (!found || found->stride() != size) {
                return std::nullopt;
            }
            std::uint32_t capacity = 0;
            auto result = tryAllocFromStripe(*found, limit, capacity);
            if (result) {
                return result;
            }
            // A capacity above 0 comes back only for a full stripe, which has now been erased and
            // unregistered; a capacity of 0 with no result means the free unit ended past the
            // limit.
            if (capacity > 0) {
                // The next new stripe of this size grows after the largest full one met.
                full_capacity = std::max(full_capacity, capacity);
                continue;
            }
            // Its free unit lies beyond the limit: look further. Within the node the
            // search landed in, items are heap-ordered, so a larger stride there says
            // nothing about what follows it.
            const AddressType first_node = found.m_node.getAddress();
            for (auto it = m_stripes.upper_slice(found); !it.isEnd(); ++it) {
                const Stripe stripe = *it;
                if (stripe.stride() < size) {
                    continue;
                }
                if (stripe.stride() > size) {
                    // Once the walk has left the first node, the tree order holds, so a larger
                    // stride ends it.
                    if (it.getNode().getAddress() != first_node) {
                        break;
                    }
                    continue;
                }
                // A full stripe met here is erased, which ends the walk.
                result = tryAllocFromStripe(stripe, limit, capacity);
                if (result || capacity > 0) {
                    full_capacity = std::max(full_capacity, capacity);
                    return result;
                }
            }
            return std::nullopt;
        }
    }

    // Serves from a cached alloc of this stride without touching the stripes tree. Returns nothing
    // when there is no entry, when the alloc is full, or when the unit would cross the limit.
    std::optional<std::uint32_t> CRDT_Allocator::tryAllocFromCache(std::uint32_t size,
                                                                    std::optional<std::uint32_t> limit)
    {
        StripeCache::Entry *entry = m_cache.find(size);
        if (!entry) {
            return std::nullopt;
        }
        // Works on a copy; the tree item is written only once the unit is known to fit.
        const Alloc alloc = *entry->m_alloc;
        FillMap fill_map = alloc.fillMap();
        if (fill_map.isFull()) {
            m_cache.drop(entry);
            return std::nullopt;
        }
        // Scans forward from the hint. For example, with hint 3, units 3 and 4 taken and capacity
        // 8, unit 5 is chosen; if the scan passes the capacity, the lowest free unit is used
        // instead.
        std::uint32_t unit = entry->m_hint;
        while (unit < entry->m_capacity && fill_map.isSet(unit)) {
            ++unit;
        }
        if (unit < entry->m_capacity) {
            fill_map.set(unit);
        } else {
            unit = fill_map.allocUnit();
        }
        // Computed in 64 bits so the limit check cannot wrap.
        const std::uint64_t result = alloc.address() + std::uint64_t(unit) * alloc.stride();
        if (limit && result + alloc.stride() > *limit) {
            // Nothing was written: the alloc keeps its units.
            m_cache.drop(entry);
            return std::nullopt;
        }
        m_allocs.modifyItem(entry->m_alloc)->setFillMap(fill_map);
        entry->m_hint = unit + 1;
        // A full alloc leaves the cache but stays in the stripes tree until tryAllocFromStripe
        // meets it and unregisters it.
        if (fill_map.isFull()) {
            m_cache.drop(entry);
        }
        return static_cast<std::uint32_t>(result);
    }

    // Looks up the alloc by address; a stripe without an alloc means the trees are out of step.
    std::optional<std::uint32_t> CRDT_Allocator::tryAllocFromStripe(const Stripe &stripe,
                                                                     std::optional<std::uint32_t> limit,
                                                                     std::uint32_t &full_capacity)
    {
        AllocIt it = m_allocs.find(Alloc(stripe.address(), 0, FillMap::fromValue(0)));
        if (!it) {
            THROWF(InternalException) << "CRDT_Allocator internal error: alloc not found";
        }
        const Alloc alloc = *it;
        FillMap fill_map = alloc.fillMap();
        // A full stripe is taken out of the stripes tree and its REGISTERED flag is cleared, so
        // free knows to insert it again once a unit is released.
        if (fill_map.isFull()) {
            full_capacity = fill_map.getCapacity();
            m_stripes.erase(stripe);
            fill_map.setRegistered(false);
            m_allocs.modifyItem(it)->setFillMap(fill_map);
            return std::nullopt;
        }
        const std::uint32_t unit = fill_map.allocUnit();
        const std::uint64_t result = alloc.address() + std::uint64_t(unit) * alloc.stride();
        // Only the local copy of the fill map was changed, so refusing here leaves the alloc as it
        // was.
        if (limit && result + alloc.stride() > *limit) {
            return std::nullopt;
        }
        m_allocs.modifyItem(it)->setFillMap(fill_map);
        if (!fill_map.isFull()) {
            // A stripe with room left is cached with hint 0, after which allocUnit always picks
            // the lowest free unit.
            m_cache.add(std::move(it), fill_map.getCapacity(), 0);
        }
        return static_cast<std::uint32_t>(result);
    }

    // Cuts capacity units of stride bytes from the start of the best-fitting blank and hands out
    // unit 0. For example, stride 48 and capacity 8 need 384 bytes, so a blank of 1000 at 4096
    // gives an alloc from 4096 to 4480 and a new blank of 616 at 4480.
    std::optional<std::uint32_t> CRDT_Allocator::tryAllocNewStripe(std::uint32_t stride, std::uint32_t capacity)
    {
        const std::uint64_t size = std::uint64_t(stride) * capacity;
        const std::optional<Blank> blank = takeBlank(m_blanks, size);
        if (!blank) {
            return std::nullopt;
        }
        // The allocs tree is about to change shape: cached item pointers would dangle.
        m_cache.clear();
        const std::uint32_t address = blank->address();
        m_high_water_mark = static_cast<std::uint32_t>(std::max<std::uint64_t>(highWaterMark(), address + size));
        FillMap fill_map(capacity);
        fill_map.allocUnit();
        AllocIt it = m_allocs.insert(Alloc(address, stride, fill_map));
        // A one-unit stripe is already full, so caching it would gain nothing.
        if (capacity > 1) {
            m_cache.add(std::move(it), capacity, 0);
        }
        // It is registered even when full; the next search that meets it erases it.
        m_stripes.insert(Stripe(stride, address));
        if (blank->size() > size) {
            addBlank(Blank(static_cast<std::uint32_t>(blank->size() - size), static_cast<std::uint32_t>(address + size)));
        }
        return address;
    }

    // Gives each aligned request its own one-unit alloc whose stride is the request size, starting
    // on a page boundary.
    std::optional<std::uint32_t> CRDT_Allocator::tryAllocAligned(std::uint32_t size)
    {
        std::optional<Blank> blank;
        // The aligned tree holds only blanks under four pages, so larger requests go straight to
        // the padded search.
        if (std::uint64_t(size) < 4 * std::uint64_t(m_page_size)) {
            blank = takeBlank(m_aligned_blanks, size);
        }
        if (!blank) {
            // Any blank this large holds `size` bytes from its first page boundary.
            blank = takeBlank(m_blanks, std::uint64_t(size) + m_page_size - 1);
        }
        if (!blank) {
            return std::nullopt;
        }
        m_cache.clear();
        // The page boundary inside the blank; space before it and after the request goes back as
        // new blanks.
        const std::uint64_t start = blank->alignedStart(m_page_mask, m_page_size);
        const std::uint64_t end = start + size;
        m_high_water_mark = static_cast<std::uint32_t>(std::max<std::uint64_t>(highWaterMark(), end));
        FillMap fill_map(1);
        fill_map.allocUnit();
        m_allocs.insert(Alloc(static_cast<std::uint32_t>(start), size, fill_map));
        m_stripes.insert(Stripe(size, static_cast<std::uint32_t>(start)));
        if (blank->address() < start) {
            addBlank(Blank(static_cast<std::uint32_t>(start - blank->address()), blank->address()));
        }
        if (blank->end() > end) {
            addBlank(Blank(static_cast<std::uint32_t>(blank->end() - end), static_cast<std::uint32_t>(end)));
        }
        return static_cast<std::uint32_t>(start);
    }

    // Takes the best fit found by lower_bound, or else the first later blank whose usable part
    // ends at or below the first limit. Whichever tree it comes from, the blank is removed from
    // both trees.
    template <typename TreeT> std::optional<CRDT_Allocator::Blank> CRDT_Allocator::takeBlank(TreeT &tree,
                                                                                           std::uint64_t request)
    {
        constexpr bool aligned_tree = std::is_same_v<TreeT, AlignedBlankTreeT>;
        // A request wider than 32 bits can never match a blank size.
        if (request > NO_LIMIT) {
            return std::nullopt;
        }
        const auto candidate = tree.lower_bound(Blank(static_cast<std::uint32_t>(request), 0));
        if (!candidate) {
            return std::nullopt;
        }
        const auto limits = bounds();
        auto fits = [&](const Blank &blank) {
            // Compares the end of the used part, counted from the aligned start for the aligned
            // tree, against the first limit.
            return !limits || startOf(blank, aligned_tree) + request <= std::get<0>(*limits);
        };
        const Blank blank = *candidate;
        if (fits(blank)) {
            // Both trees must lose the blank, whichever one it was found in.
            tree.erase(candidate);
            if constexpr (aligned_tree) {
                eraseBlank(m_blanks, blank);
            } else if (qualifiesAligned(blank)) {
                eraseBlank(m_aligned_blanks, blank);
            }
            return blank;
        }
        // The best fit crosses the limit: look further for one that ends below it.
        for (auto it = tree.upper_slice(candidate); !it.isEnd(); ++it) {
            const Blank other = *it;
            const std::uint64_t usable =
                aligned_tree ? other.alignedSize(m_page_mask, m_page_size) : std::uint64_t(other.size());
            if (usable < request || !fits(other)) {
                continue;
            }
            // Erasing by value also removes the blank from tree, so no separate erase of it is
            // needed.
            eraseBlank(m_blanks, other);
            if (qualifiesAligned(other)) {
                eraseBlank(m_aligned_blanks, other);
            }
            return other;
        }
        return std::nullopt;
    }

    // A missing blank means the two trees, or a blank and its neighbouring allocs, are out of
    // step, so this throws instead of going on.
    template <typename TreeT> void CRDT_Allocator::eraseBlank(TreeT &tree, const Blank &blank)
    {
        if (!tree.erase(blank).first) {
            THROWF(InternalException) << "CRDT_Allocator internal error: blank not found (address = "
                                      << blank.address() << ", size = " << blank.size() << ")";
        }
    }

    // Clears one unit and then, depending on what is left and on the limits, either reregisters
    // the stripe, marks it lost, keeps it empty, or releases its space as a blank.
    void CRDT_Allocator::free(std::uint32_t offset)
    {
        // Whatever follows changes (or releases) the alloc that holds the offset.
        m_lookups.forget(offset);
        // Finds the alloc with the greatest address not above offset, together with its
        // neighbours, which release needs in order to merge blanks.
        auto window = m_allocs.lower_equal_window(Alloc(offset, 0, FillMap::fromValue(0)));
        if (!window.m_found) {
            THROWF(BadAddressException) << "Invalid address: " << offset;
        }
        // Copies: the neighbours' pointers may not survive remapping the node.
        const Alloc alloc = *window.m_current;
        std::optional<Alloc> previous;
        std::optional<Alloc> next;
        if (window.m_previous) {
            previous = *window.m_previous;
        }
        if (window.m_next) {
            next = *window.m_next;
        }
        const FillMap before = alloc.fillMap();
        const std::uint64_t distance = offset - alloc.address();
        const std::uint64_t unit = distance / alloc.stride();
        // The offset must be the start of a unit inside the capacity that is currently taken;
        // anything else, including a double free, throws.
        if (distance % alloc.stride() != 0 || unit >= before.getCapacity() ||
            !before.isSet(static_cast<std::uint32_t>(unit))) {
            THROWF(BadAddressException) << "Invalid address: " << offset;
        }
        FillMap fill_map = before;
        fill_map.clear(static_cast<std::uint32_t>(unit));
        m_allocated_size -= alloc.stride();
        const std::uint64_t alloc_size = alloc.size();
        const auto limits = bounds();

        // When units are still taken, the alloc stays and only its registration can change.
        if (!fill_map.isEmpty()) {
            // True once the high water mark has reached the second limit.
            const bool beyond_middle = limits && highWaterMark() >= std::get<1>(*limits);
            bool register_stripe = false;
            // The alloc was full and unregistered; this free gives it its first free unit.
            if (!before.isRegistered() && !before.isLost()) {
                if (beyond_middle) {
                    // Too close to the admin area to keep handing out: count it as used.
                    fill_map.setLost(true);
                    m_allocated_size += alloc_size;
                    m_lost_size += alloc_size;
                } else {
                    fill_map.setRegistered(true);
                    register_stripe = true;
                }
            } else if (!before.isRegistered() && !beyond_middle) {
                fill_map.setLost(false);
                fill_map.setRegistered(true);
                m_allocated_size -= alloc_size;
                m_lost_size -= alloc_size;
                register_stripe = true;
            }
            m_allocs.modifyItem(window.m_current)->setFillMap(fill_map);
            if (register_stripe) {
                m_stripes.insert(Stripe(alloc.stride(), alloc.address()));
            }
            return;
        }

        // The alloc is now empty. For example, with page 4096, third limit 409600 and high water
        // mark 405000, 405000 is above 401408, so the alloc stays. Signed math keeps a third limit
        // under two pages from wrapping.
        if (limits && std::int64_t(highWaterMark()) > std::int64_t(std::get<2>(*limits)) - m_page_size_2) {
            // Near the admin area the empty alloc stays, so the area does not grow back into it.
            m_allocs.modifyItem(window.m_current)->setFillMap(fill_map);
            return;
        }
        // The window is reset before release changes the tree its pointers refer to.
        window = {};
        release(alloc, previous, next);
    }

    // Relies on every gap between neighbouring allocs, and the gaps before the first and after the
    // last, being exactly one blank. For example, with the previous alloc ending at 1000, this
    // alloc spanning 1200 to 1600 and the next one at 2000, blanks 200@1000 and 400@1600 become
    // one blank 1000@1000.
    void CRDT_Allocator::release(const Alloc &alloc, const std::optional<Alloc> &previous,
                                 const std::optional<Alloc> &next)
    {
        const FillMap fill_map = alloc.fillMap();
        if (fill_map.isRegistered()) {
            m_stripes.erase(Stripe(alloc.stride(), alloc.address()));
        }
        std::uint64_t start = alloc.address();
        std::uint64_t end = alloc.end();
        // With no previous alloc, the gap starts at offset 0.
        const std::uint64_t blank_before = previous ? previous->end() : 0;
        if (blank_before < start) {
            const Blank blank(static_cast<std::uint32_t>(start - blank_before), static_cast<std::uint32_t>(blank_before));
            eraseBlank(m_blanks, blank);
            if (qualifiesAligned(blank)) {
                eraseBlank(m_aligned_blanks, blank);
            }
            start = blank_before;
        }
        // With no next alloc, the gap runs to the end of the area.
        const std::uint64_t blank_after = next ? next->address() : m_area_size;
        if (end < blank_after) {
            const Blank blank(static_cast<std::uint32_t>(blank_after - end), static_cast<std::uint32_t>(end));
            eraseBlank(m_blanks, blank);
            if (qualifiesAligned(blank)) {
                eraseBlank(m_aligned_blanks, blank);
            }
            end = blank_after;
        }
        // Erasing from the allocs tree can change its shape, so cached iterators must go first.
        m_cache.clear();
        m_allocs.erase(Alloc(alloc.address(), 0, FillMap::fromValue(0)));
        // Recomputed because the released alloc may have been the last one; the stale flag is
        // cleared to match.
        m_high_water_mark = computeHighWaterMark();
        m_high_water_mark_stale = false;
        addBlank(Blank(static_cast<std::uint32_t>(end - start), static_cast<std::uint32_t>(start)));
        // Lost bytes were counted as used, so both counters drop by the alloc size.
        if (fill_map.isLost()) {
            // Its bytes are free space again: they are no longer used, nor lost.
            m_allocated_size -= alloc.size();
            m_lost_size -= alloc.size();
        }
    }

    // The size returned is the stride of the alloc that holds the unit.
    std::uint32_t CRDT_Allocator::getAllocSize(std::uint32_t offset) const
    {
        std::uint32_t size = 0;
        if (!isAllocated(offset, &size)) {
            THROWF(BadAddressException) << "Invalid address: " << offset;
        }
        return size;
    }

    // Answers from a snapshot in the lookup cache when one covers the offset, and otherwise from
    // the tree, remembering the result. Snapshots go stale when fill maps change, which is why
    // every allocation and free forgets the affected offset.
    bool CRDT_Allocator::isAllocated(std::uint32_t offset, std::uint32_t *size_of_result) const
    {
        const LookupCache::Entry *entry = m_lookups.find(offset);
        LookupCache::Entry found_entry;
        if (!entry) {
            const auto found = m_allocs.lower_equal_bound(Alloc(offset, 0, FillMap::fromValue(0)));
            if (!found) {
                return false;
            }
            const Alloc alloc = *found;
            if (offset >= alloc.end()) {
                // Between allocs: nothing worth remembering.
                return false;
            }
            m_lookups.remember(alloc);
            found_entry = LookupCache::Entry{alloc.address(), alloc.stride(), alloc.end(), alloc.fillMap()};
            entry = &found_entry;
        }
        // The same unit check as in free, applied to the snapshot.
        const std::uint64_t distance = offset - entry->m_address;
        const std::uint64_t unit = distance / entry->m_stride;
        if (distance % entry->m_stride != 0 || unit >= entry->m_fill_map.getCapacity() ||
            !entry->m_fill_map.isSet(static_cast<std::uint32_t>(unit))) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = entry->m_stride;
        }
        return true;
    }

    // Overwrites slots in turn, so the oldest snapshot is replaced first.
    void CRDT_Allocator::LookupCache::remember(const Alloc &alloc)
    {
        m_entries[m_next] = Entry{alloc.address(), alloc.stride(), alloc.end(), alloc.fillMap()};
        m_next = (m_next + 1) % CAPACITY;
    }

    // Resets every snapshot whose range holds the offset, not only the first one found.
    void CRDT_Allocator::LookupCache::forget(std::uint32_t offset)
    {
        for (Entry &entry : m_entries) {
            if (offset >= entry.m_address && offset < entry.m_end) {
                entry = Entry{};
            }
        }
    }

}
