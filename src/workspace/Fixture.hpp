// Fixture: one open prefix of a workspace or of a workspace view, seen as a
// Memspace, together with what the object layer needs to work in it. A fixture
// is always held through swine_ptr; holders that must notice its closing keep a
// weak_swine_ptr.
#pragma once

#include "core/memory/Memspace.hpp"
#include "core/memory/swine_ptr.hpp"

namespace vln
{

    class Fixture : public Memspace
    {
    public:
        using Memspace::Memspace;
    };

}
