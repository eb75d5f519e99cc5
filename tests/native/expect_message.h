#pragma once

#include <gtest/gtest.h>

namespace dorquin {

/// Fails unless call() throws an Exception whose what() is exactly `message`.
template <class Exception, class Call>
void expect_message(Call&& call, const char* message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

}  // namespace dorquin
