// DictIterator: walks a persistent dict in ascending hash order and hands out
// its keys (kind 2), its values (kind 1) or (key, value) tuples (kind 0); any
// other kind fails at the first step with "Unknown iterator type". The walk
// and its re-seek after changes are HashIterator's (set/HashCollection.hpp).
#pragma once

#include "object_model/set/HashCollection.hpp"

namespace vln::object_model
{

    class Dict;

    class DictIterator final : public HashIterator<Dict, o_pair_item>
    {
    public:
        enum Kind : std::int32_t
        {
            ITEMS = 0,
            VALUES = 1,
            KEYS = 2
        };

        DictIterator(Dict &dict, PyObject *wrapper, FlagSet<AccessOptions> access, std::int32_t kind);

        // The next key, value or pair as a new reference; the caller checks isEnd first.
        PyObject *next() override;
        std::int32_t getKind() const { return m_kind; }

    private:
        std::int32_t m_kind;
    };

}
