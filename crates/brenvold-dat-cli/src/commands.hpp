// The tool's sub-commands: one options struct and one run function each. A run function does
// its own output and returns the process exit status (0, 1 or 2, see common.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvold_dat::cli {

struct InfoOptions {
    std::string archive;
    bool json = false;
};
int run_info(const InfoOptions& options);

struct LsOptions {
    std::string archive;
    std::optional<std::string> type;  // file type (top byte of the id) in hex; not given: every file
    bool json = false;
    bool long_format = false;  // add the decompressed size of compressed files
};
int run_ls(const LsOptions& options);

struct CatOptions {
    std::string archive;
    std::vector<std::string> ids;
    bool decimal = false;  // the ids are decimal
    bool raw = false;      // the stored bytes, not decompressed
    bool salvage = false;  // write a faulty file's readable bytes anyway
    std::string output;    // a file (one id) or a directory instead of standard output; "-": standard output
};
int run_cat(const CatOptions& options);

struct ExtractOptions {
    std::string archive;
    std::string output_dir;
    std::optional<std::string> type;  // as ls's
    std::string ids_file;  // one id a line; "-": standard input; empty: every file
    unsigned jobs = 0;     // 0: one per core
    bool force = false;
    bool skip_existing = false;  // leave files already extracted alone (resume)
    bool salvage = false;
    bool quiet = false;  // no progress bar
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
    bool json = false;
    bool quiet = false;  // no line per skipped Region
    unsigned jobs = 0;   // 0: one per core
    std::string svg;     // also write the chart here (survey_chart.hpp); empty: not
    std::string html;    // also write the page with report and chart here; empty: not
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
    std::string layout = "contiguous";  // contiguous or scattered (see run_sample)
    std::uint64_t seed = 1;
    bool force = false;  // replace an existing file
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
    bool salvage = false;  // take a damaged file of the --from archive as far as it reads
};
int run_pack(const PackOptions& options);

struct DiffOptions {
    std::string a;
    std::string b;
    bool json = false;
    bool content_only = false;
};
int run_diff(const DiffOptions& options);

struct MountOptions {
    std::vector<std::string> paths;         // the archives, then the mount point
    std::vector<std::string> fuse_options;  // as given to -o
    bool foreground = false;  // serve until SIGINT or SIGTERM, then unmount
    bool union_view = false;  // one tree, later archives' files replacing earlier ones'
    bool salvage = false;     // serve what a damaged file still gives instead of EIO
};
int run_mount(const MountOptions& options);

struct UnmountOptions {
    std::string mount_point;
};
int run_unmount(const UnmountOptions& options);

struct ServeOptions {
    std::vector<std::string> archives;
    std::string bind = "127.0.0.1";
    unsigned port = 8080;  // 0: any free port
    bool open = false;     // run xdg-open on the URL
};
int run_serve(const ServeOptions& options);

}  // namespace brenvold_dat::cli
