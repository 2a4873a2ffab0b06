#pragma once
// Invariants of our own code, checked in the sanitizer and debug builds and absent in release.
// Only for what must hold whatever the input; input is checked with Error values.
#include <cstdio>
#include <cstdlib>

#ifdef LUMORA_ASSERTS
#define LUMORA_ASSERT(cond)                                                                   \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)
#else
#define LUMORA_ASSERT(cond) ((void)0)
#endif
