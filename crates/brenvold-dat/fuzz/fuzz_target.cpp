// One libFuzzer target: BRENVOLD_FUZZ_CHECK names the check of tests/support/fuzz_checks.hpp it
// runs. A failed property aborts, so libFuzzer keeps the input as a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string failure = test_support::BRENVOLD_FUZZ_CHECK(test_support::FuzzInput(data, size));
    if (!failure.empty()) {
        std::fprintf(stderr, "%s: property failed: %s\n", BRENVOLD_FUZZ_NAME, failure.c_str());
        std::abort();
    }
    return 0;
}
