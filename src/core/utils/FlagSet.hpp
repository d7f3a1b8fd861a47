// A set of single-bit flags of one enumeration, held in the enumeration's own
// underlying word.
//
// Contract: a value type; building from one flag or a list of flags ORs their
// bits; no bit outside the given flags is ever set by the set itself. Not
// thread-safe: holders that share one set across threads serialise its use.
#pragma once

#include <initializer_list>
#include <type_traits>

namespace vln
{

    template <typename FlagT> class FlagSet
    {
    public:
        static_assert(std::is_enum_v<FlagT>, "FlagSet is a set of enumeration flags");
        using value_type = std::underlying_type_t<FlagT>;

        constexpr FlagSet() = default;
        constexpr FlagSet(FlagT flag) : m_value(static_cast<value_type>(flag)) {}
        constexpr FlagSet(std::initializer_list<FlagT> flags)
        {
            for (FlagT flag : flags) {
                m_value |= static_cast<value_type>(flag);
            }
        }

        static constexpr FlagSet fromValue(value_type value)
        {
            FlagSet result;
            result.m_value = value;
            return result;
        }

        // True when every bit of the flag is in the set.
        constexpr bool operator[](FlagT flag) const
        {
            return (m_value & static_cast<value_type>(flag)) == static_cast<value_type>(flag);
        }

        constexpr FlagSet &set(FlagT flag, bool on = true)
        {
            if (on) {
                m_value |= static_cast<value_type>(flag);
            } else {
                m_value &= static_cast<value_type>(~static_cast<value_type>(flag));
            }
            return *this;
        }

        constexpr FlagSet &remove(FlagT flag) { return set(flag, false); }

        constexpr FlagSet operator|(FlagSet other) const { return fromValue(m_value | other.m_value); }
        constexpr FlagSet &operator|=(FlagSet other)
        {
            m_value |= other.m_value;
            return *this;
        }

        constexpr bool empty() const { return m_value == 0; }
        constexpr value_type value() const { return m_value; }
        constexpr bool operator==(const FlagSet &) const = default;

    private:
        value_type m_value = 0;
    };

}
