// Writes the seed inputs of every fuzz target, made with the project's own writers, to
// DIR/<target>/ (fuzz_archive, fuzz_decompress, fuzz_region, fuzz_text).
#include <cstdio>
#include <string>

#include "support/fuzz_corpus.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string error = test_support::write_corpora(argv[1]);
    if (!error.empty()) {
        std::fprintf(stderr, "make_corpus: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
