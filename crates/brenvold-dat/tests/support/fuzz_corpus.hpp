// Seed inputs for the fuzz targets, made with the project's own writers: valid archives of several
// shapes and the damaged layouts the library must refuse, compressed payloads, Region records and
// stored strings. Shared by the corpus generator of the fuzz build and the tests that replay them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct CorpusFile {
    std::string name;  // a file name: what the input is, "bad-" first for a damaged one
    std::vector<std::uint8_t> bytes;
};

// Archives: valid ones (empty, tiny and large blocks, scattered chains, a multi-level directory,
// compressed and stored Regions, duplicate ids) and damaged ones (truncated, a looping directory,
// block size 0 and 4, chains past the end or looping, huge sizes, overfull nodes, addresses at
// the top of the 32-bit range, Regions with impossible counts).
std::vector<CorpusFile> archive_corpus();
// Compressed payloads: the format's worked examples, compress_lrs of several contents, and
// malformed streams.
std::vector<CorpusFile> decompress_corpus();
// Region contents: each optional section on and off, truncated and with impossible counts.
std::vector<CorpusFile> region_corpus();
// Stored strings in the fuzz_text input form (a start byte, then the bytes).
std::vector<CorpusFile> text_corpus();

// The seeds of a target by its name ("fuzz_archive", ...); empty for an unknown name.
std::vector<CorpusFile> corpus_for(const std::string& target);

// Writes every target's seeds to `dir/<target>/<name>`; returns a message on failure, else "".
std::string write_corpora(const std::filesystem::path& dir);

}  // namespace test_support
