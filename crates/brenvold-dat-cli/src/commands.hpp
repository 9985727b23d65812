// The tool's sub-commands: one options struct and one run function each. A run function does
// its own output and returns the process exit status (0, 1 or 2, see common.hpp).
#pragma once

#include <cstdint>
#include <string>

namespace brenvold_dat::cli {

struct InfoOptions {
    std::string archive;
    bool json = false;
};
int run_info(const InfoOptions& options);

struct LsOptions {
    std::string archive;
    std::string type;  // file type (top byte of the id) in hex; empty: every file
    bool json = false;
};
int run_ls(const LsOptions& options);

struct CatOptions {
    std::string archive;
    std::string id;
    bool decimal = false;  // the id is decimal
    bool raw = false;      // the stored bytes, not decompressed
    std::string output;    // a file instead of standard output
};
int run_cat(const CatOptions& options);

struct ExtractOptions {
    std::string archive;
    std::string output_dir;
    std::string type;
    unsigned jobs = 0;  // 0: one per core
    bool force = false;
};
int run_extract(const ExtractOptions& options);

struct DumpOptions {
    std::string archive;
    std::string id;
    bool decimal = false;
};
int run_dump(const DumpOptions& options);

struct SurveyOptions {
    std::string archive;
};
int run_survey(const SurveyOptions& options);

struct VerifyOptions {
    std::string archive;
    unsigned jobs = 0;
    bool json = false;
};
int run_verify(const VerifyOptions& options);

struct SampleOptions {
    std::string output;
    std::string profile = "small";
    std::uint64_t seed = 1;
};
int run_sample(const SampleOptions& options);

struct PackOptions {
    std::string dir;
    std::string output;
    std::string from;               // an archive whose files the tree replaces or adds to
    std::string compress = "keep";  // keep, none, all or auto
    std::uint32_t block_size = 0;   // 0: the index's, the --from archive's, else 1024
    unsigned jobs = 0;
    bool force = false;
    bool skip_unknown = false;
};
int run_pack(const PackOptions& options);

struct DiffOptions {
    std::string a;
    std::string b;
    bool json = false;
    bool content_only = false;
};
int run_diff(const DiffOptions& options);

}  // namespace brenvold_dat::cli
