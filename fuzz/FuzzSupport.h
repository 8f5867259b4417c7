#pragma once

#include "base/TarnError.h"

#include <cstdio>
#include <cstdlib>

// A broken promise of the code under test is a finding like a crash: libFuzzer keeps the input.
#define FUZZ_EXPECT(condition)                                                                     \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__,            \
                         #condition);                                                              \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

// Refusing bad input with a TarnError is the wanted outcome; any other exception escapes and
// is a finding.
template <class Action> bool refusedOrDone(Action&& action) {
    try {
        action();
        return true;
    } catch (const TarnError& error) {
        FUZZ_EXPECT(!error.message().isEmpty());
        return false;
    }
}
