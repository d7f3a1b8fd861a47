/*
 * Keeps an optional joined key on top of the inner iterator: while it is set it is the reported
 * key, and moves clear it. Span arithmetic shifts out the instance bits and then span_shift more
 * bits. This lets join accept any key of a span the inner iterator lists without moving the inner
 * iterator, and lets the steps walk a span key by key before stepping the inner iterator past it.
 * Signature, byte form and bound operations throw.
 */
#include "core/collections/full_text/FT_SpanIterator.hpp"

#include <stdexcept>

namespace vln
{

    namespace
    {
        // This is marked noreturn, so the members below that return values need no return
        // statement after the call.
        [[noreturn]] void notImplemented() { throw std::runtime_error("Not implemented"); }

        constexpr unsigned ADDRESS_SHIFT = UniqueAddress::instance_id_bits;
    }

    FT_SpanIterator::FT_SpanIterator(std::unique_ptr<FT_Iterator> inner, int span_shift, int direction)
        : m_inner(std::move(inner)), m_span_shift(span_shift), m_direction(direction)
    {
    }

    std::uint64_t FT_SpanIterator::spanOf(std::uint64_t key) const noexcept
    {
        // The instance bits are dropped first: with span_shift 2, addresses 12 to 15 all fall in
        // span 3.
        return (key >> ADDRESS_SHIFT) >> m_span_shift;
    }

    std::uint64_t FT_SpanIterator::firstKeyOf(std::uint64_t span) const noexcept
    {
        return (span << m_span_shift) << ADDRESS_SHIFT;
    }

    std::uint64_t FT_SpanIterator::lastKeyOf(std::uint64_t span) const noexcept
    {
        // For span 3 with span_shift 2, ((4 << 2) - 1) = 15 is shifted back and ORed with the
        // instance mask, giving the highest key of the span; firstKeyOf(3) is 12 shifted back with
        // those bits clear.
        return ((((span + 1) << m_span_shift) - 1) << ADDRESS_SHIFT) | UniqueAddress::instance_id_mask;
    }

    FT_SpanIterator::key_t FT_SpanIterator::getKey() const
    {
        // A joined key, while held, hides the inner key.
        return m_has_joined_key ? key_t::fromValue(m_joined_key) : m_inner->getKey();
    }

    void FT_SpanIterator::next(key_t *key)
    {
        // next moves by listed inner keys: a pending joined key is reported once and then the
        // inner iterator advances, so the other keys of its span are not visited.
        if (m_has_joined_key) {
            if (key) {
                *key = key_t::fromValue(m_joined_key);
            }
            m_has_joined_key = false;
            m_inner->next(nullptr);
            return;
        }
        m_inner->next(key);
    }

    // Only a join moves a span iterator that is not the lead of an AND; as the lead it
    // is stepped when a candidate key of the other children equals its own key. The
    // next key of the set it stands for is then the neighbouring key inside the same
    // span, not the next listed span: stepping the inner iterator there would skip the
    // other keys of the span. Past the span's edge the inner iterator leaves the span.
    void FT_SpanIterator::stepForward()
    {
        if (isEnd()) {
            return;
        }
        const std::uint64_t current = getKey().getValue();
        const std::uint64_t span = spanOf(current);
        // Below the span's last key the next key is current + 1, which also steps through the
        // instance bits. At the last key the inner iterator is stepped until it leaves the span,
        // skipping any further inner keys that fall in it.
        if (current < lastKeyOf(span)) {
            m_joined_key = current + 1;
            m_has_joined_key = true;
            return;
        }
        m_has_joined_key = false;
        do {
            m_inner->stepForward();
        } while (!m_inner->isEnd() && spanOf(m_inner->getKey().getValue()) == span);
    }

    void FT_SpanIterator::stepBackward()
    {
        if (isEnd()) {
            return;
        }
        const std::uint64_t current = getKey().getValue();
        const std::uint64_t span = spanOf(current);
        // This mirrors stepForward: it goes down to the span's first key one key at a time, and
        // then the inner iterator leaves the span.
        if (current > firstKeyOf(span)) {
            m_joined_key = current - 1;
            m_has_joined_key = true;
            return;
        }
        m_has_joined_key = false;
        do {
            m_inner->stepBackward();
        } while (!m_inner->isEnd() && spanOf(m_inner->getKey().getValue()) == span);
    }

    bool FT_SpanIterator::join(key_t key, int direction)
    {
        const std::uint64_t wanted = key.getValue();
        const std::uint64_t span = spanOf(wanted);
        // The current key is already within the wanted key's span, so the wanted key is accepted
        // without moving the inner iterator.
        if (!isEnd() && spanOf(getKey().getValue()) == span) {
            m_joined_key = wanted;
            m_has_joined_key = true;
            return true;
        }
        // Otherwise the inner iterator is joined at the span's edge in the join direction. If it
        // lands in the wanted span the wanted key is reported; if not, its own key is the
        // candidate. For example, wanting a key of span 3 descending and landing on a key of span
        // 1 reports that span-1 key.
        const std::uint64_t edge = ft::isDescending(direction) ? lastKeyOf(span) : firstKeyOf(span);
        if (!m_inner->join(key_t::fromValue(edge), direction)) {
            m_has_joined_key = false;
            return false;
        }
        const std::uint64_t found = m_inner->getKey().getValue();
        m_joined_key = spanOf(found) == span ? wanted : found;
        m_has_joined_key = true;
        return true;
    }

    void FT_SpanIterator::stop()
    {
        // The joined key is cleared so getKey falls back to the inner iterator.
        m_has_joined_key = false;
        m_inner->stop();
    }

    // The clone starts with no joined key and keeps the stored direction.
    std::unique_ptr<FT_Iterator> FT_SpanIterator::beginTyped(int) const
    {
        // The walk of modified spans is always built descending.
        return std::make_unique<FT_SpanIterator>(m_inner->beginTyped(-1), m_span_shift, m_direction);
    }

    std::unique_ptr<FT_IteratorBase> FT_SpanIterator::beginBase() const { return beginTyped(-1); }

    std::ostream &FT_SpanIterator::dump(std::ostream &os) const
    {
        os << "SPAN[";
        m_inner->dump(os);
        return os << "]";
    }

    double FT_SpanIterator::compareToImpl(const FT_IteratorBase &other) const
    {
        // Returns 1.0 for another type or another span width; equal widths defer to the inner
        // iterators.
        if (other.typeInfo() != typeid(FT_SpanIterator)) {
            return 1.0;
        }
        const auto &span = static_cast<const FT_SpanIterator &>(other);
        if (span.m_span_shift != m_span_shift) {
            return 1.0;
        }
        return m_inner->compareTo(*span.m_inner);
    }

    // These throw unconditionally, so a span iterator cannot be signed, stored or bounded.
    void FT_SpanIterator::getSignature(std::vector<std::byte> &) const { notImplemented(); }
    void FT_SpanIterator::joinBound(key_t) { notImplemented(); }
    std::optional<FT_SpanIterator::key_t> FT_SpanIterator::peek(key_t) { notImplemented(); }
    bool FT_SpanIterator::isNextKeyDuplicated() const { notImplemented(); }
    bool FT_SpanIterator::limitBy(key_t) { notImplemented(); }
    std::uint16_t FT_SpanIterator::getSerialTypeId() const { notImplemented(); }
    void FT_SpanIterator::serializeFTIterator(std::vector<std::byte> &) const { notImplemented(); }

}
