/*
 * Records and looks up root addresses by catalogue key, throwing InternalException on a duplicate
 * add or a missing key.
 */
#include "object_model/ObjectCatalogue.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln::object_model
{

    void ObjectCatalogue::add(const char *key, AddressType address)
    {
        // Looked up first: a key already present throws before insert runs, leaving its entry as
        // it was.
        if (!m_map.isEnd(m_map.find(key))) {
            THROWF(InternalException) << "Object of type " << key << " already exists in the catalogue";
        }
        m_map.insert(key, address);
    }

    AddressType ObjectCatalogue::find(const char *key) const
    {
        auto node = m_map.find(key);
        if (m_map.isEnd(node)) {
            THROWF(InternalException) << "Object of type " << key << " not found in the catalogue";
        }
        return Fixture::Catalogue::valueOf(node);
    }

}
