// The message of the exception an action throws, so that a test compares error texts in one line.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace zorix::testSupport {

// What the Failure that `action` throws says; "no failure" when it throws nothing. An exception of
// another type goes through, and fails the test as unexpected.
template <class Failure = std::exception>
std::string FailureText(const std::function<void()>& action) {
    try {
        action();
    } catch (const Failure& failure) {
        return failure.what();
    }
    return "no failure";
}

}  // namespace zorix::testSupport
