/*
 * Turns an open-mode string into an access type: any 'w' gives read_write, only 'r' characters
 * give read_only, e.g. "rw" is read_write and "rx" throws.
 */
#include "core/memory/AccessOptions.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln
{

    AccessType parseAccessType(const std::string &open_mode)
    {
        AccessType result = AccessType::read_only;
        for (char c : open_mode) {
            if (c == 'w') {
                result = AccessType::read_write;
            } else if (c != 'r') {
                THROWF(InternalException) << "Invalid access type: " << open_mode;
            }
        }
        return result;
    }

}
