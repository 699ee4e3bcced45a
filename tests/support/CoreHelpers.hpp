#pragma once
// Test helpers that need the core library and GoogleTest.
#include "container/KQError.hpp"
#include "platform/System.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kq::test {

// The KQError thrown by the call, which must throw one.
inline KQError errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const KQError& e) {
        return e;
    }
    ADD_FAILURE() << "no KQError thrown";
    return KQError::invalid("");
}

// Makes the core see this many processors for the life of the object.
struct PinProcessors {
    explicit PinProcessors(int n) { platform::setProcessorCountForTesting(n); }
    ~PinProcessors() { platform::setProcessorCountForTesting(0); }
};

} // namespace kq::test
