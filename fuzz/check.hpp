// What every fuzz target uses to state a property: a broken one aborts, which libFuzzer records
// as a crash together with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define TW_FUZZ_CHECK(cond)                                                                  \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)
