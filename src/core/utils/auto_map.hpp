// auto_map: hands out small integer ids for keys (the language cache's fixture
// ids): a key keeps its id until it is released; released ids are handed out
// again, oldest first, before new ones.
//
// Contract:
// - Ids run from 1 up to one below the largest value of IdT; the largest value is
//   never given. Asking for a new id when every id below it is in use fails with
//   InternalException "auto_map: capacity exceeded".
// - No lock of its own: the owner guards it.
#pragma once

#include "core/utils/Exceptions.hpp"

#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>

namespace vln
{

    template <typename KeyT, typename IdT> class auto_map
    {
    public:
        static constexpr IdT NO_ID = std::numeric_limits<IdT>::max();

        // The key's id: the one it has, else a released one, else the next new one.
        IdT addUnique(const KeyT &key)
        {
            auto it = m_ids.find(key);
            if (it != m_ids.end()) {
                return it->second;
            }
            IdT id;
            if (!m_reuse.empty()) {
                id = m_reuse.front();
                m_reuse.pop_front();
            } else {
                if (m_next == NO_ID) {
                    THROWF(InternalException) << "auto_map: capacity exceeded";
                }
                id = m_next++;
            }
            m_ids.emplace(key, id);
            return id;
        }

        std::optional<IdT> find(const KeyT &key) const
        {
            auto it = m_ids.find(key);
            if (it == m_ids.end()) {
                return std::nullopt;
            }
            return it->second;
        }

        // Forgets the key; its id goes to the queue of ids to hand out again.
        void release(const KeyT &key)
        {
            auto it = m_ids.find(key);
            if (it != m_ids.end()) {
                m_reuse.push_back(it->second);
                m_ids.erase(it);
            }
        }

        std::size_t size() const { return m_ids.size(); }

    private:
        std::unordered_map<KeyT, IdT> m_ids;
        std::deque<IdT> m_reuse;
        IdT m_next = 1;
    };

}
