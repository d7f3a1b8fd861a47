// Widens each key of an inner iterator to a span of consecutive addresses: joined
// to any key whose address lies in the span of one of the inner keys, it accepts
// that key and reports it. An AND of a span iterator over the modified spans and a
// query gives the query's objects that lie in a modified span.
//
// Contract:
// - A span holds 2^shift addresses; the span of a key is (key >> 14) >> shift.
// - Built descending over the last keys of the spans (address and instance bits all
//   set): a join outside every span reports the next listed key as the candidate,
//   which is the highest key of its span only when the listed keys are last keys.
// - Owns its inner iterator. Clones take a fresh id and are always descending over
//   the inner iterator's descending clone.
// - The joined key lives from a successful join to the next move, stop or failed join.
// - next walks the inner keys; the steps (which an AND uses on its lead) walk every
//   key of the spans, one by one inside a span, then on to the next listed span.
// - No byte form, signature, tag, peek, joinBound, limitBy nor duplicate test: all
//   throw std::runtime_error "Not implemented" (so does isSimple, which asks for the
//   tag): a query holding a span iterator is neither signed nor stored.
#pragma once

#include "core/collections/full_text/FT_Iterator.hpp"

namespace vln
{

    class FT_SpanIterator : public FT_Iterator
    {
    public:
        FT_SpanIterator(std::unique_ptr<FT_Iterator> inner, int span_shift, int direction);

        bool isEnd() const override { return m_inner->isEnd(); }
        void next(key_t *key = nullptr) override;
        const std::type_info &typeInfo() const override { return typeid(FT_SpanIterator); }
        std::ostream &dump(std::ostream &os) const override;
        std::unique_ptr<FT_IteratorBase> beginBase() const override;
        double compareToImpl(const FT_IteratorBase &other) const override;
        void getSignature(std::vector<std::byte> &out) const override;

        using FT_Iterator::getKey;
        key_t getKey() const override;
        void stepForward() override;
        void stepBackward() override;
        bool join(key_t key, int direction) override;
        void joinBound(key_t key) override;
        std::optional<key_t> peek(key_t key) override;
        bool isNextKeyDuplicated() const override;
        std::unique_ptr<FT_Iterator> beginTyped(int direction) const override;
        bool limitBy(key_t key) override;
        void stop() override;
        std::uint16_t getSerialTypeId() const override;
        void serializeFTIterator(std::vector<std::byte> &out) const override;

        std::uint64_t spanOf(std::uint64_t key) const noexcept;
        std::uint64_t firstKeyOf(std::uint64_t span) const noexcept;
        std::uint64_t lastKeyOf(std::uint64_t span) const noexcept;

    private:
        std::unique_ptr<FT_Iterator> m_inner;
        int m_span_shift;
        int m_direction;
        std::uint64_t m_joined_key = 0;
        bool m_has_joined_key = false;
    };

}
