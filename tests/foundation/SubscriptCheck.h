// Shared check for the arrays' out-of-range error.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

// Runs fn and expects std::out_of_range with the arrays' exact message.
template <typename Fn>
void ExpectSubscriptError(Fn fn) {
    try {
        fn();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("invalid vector<T> subscript", e.what());
    } catch (...) {
        ADD_FAILURE() << "an exception other than std::out_of_range";
    }
}
