// Small helpers shared by the C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace vln::test
{

    // Runs fn and returns the message of the E it throws; fails the test otherwise.
    template <typename E> std::string messageOf(const std::function<void()> &fn)
    {
        try {
            fn();
        } catch (const E &e) {
            return e.getMessage();
        } catch (const std::exception &e) {
            ADD_FAILURE() << "unexpected exception: " << e.what();
            return {};
        }
        ADD_FAILURE() << "nothing was thrown";
        return {};
    }

    inline std::vector<std::byte> bytes(std::initializer_list<int> values)
    {
        std::vector<std::byte> result;
        for (int v : values) {
            result.push_back(std::byte(v));
        }
        return result;
    }

}
