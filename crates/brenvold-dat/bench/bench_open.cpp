// Opens an archive (the directory walk into `files`) and reports how long the fastest of
// --repeat opens took. Run once under /usr/bin/time -v it gives the peak memory of a process
// that opens the archive; --ids OUT also writes the map's ids (u32, native order) for the
// map-insert floor; --no-open exits before opening, for the baseline memory of the process.
// It also reports the positional reads (system calls) one open costs and the directory's nodes.
#include <algorithm>
#include <fstream>
#include <vector>

#include "bench_common.hpp"
#include "support/library_internals.hpp"

int main(int argc, char** argv) {
    if (argc < 2) bench::die("usage: brenvold_bench_open ARCHIVE [--mmap] [--repeat N] [--ids OUT] [--no-open] [--no-uring]");
    if (bench::flag(argc, argv, "--no-open")) return 0;
    const int repeat = std::atoi(bench::option(argc, argv, "--repeat", "1"));
    // As where the kernel refuses io_uring: the directory read by positional reads.
    if (bench::flag(argc, argv, "--no-uring")) brenvold_dat::detail::refuse_batch_ring_for_tests(true);
    const auto options = bench::open_options(argc, argv);
    double best = 1e30;
    std::size_t files = 0;
    std::uint64_t reads = 0, submissions = 0, nodes = 0;
    for (int r = 0; r < repeat; ++r) {
        const std::uint64_t reads_before = brenvold_dat::detail::positional_reads();
        const std::uint64_t submissions_before = brenvold_dat::detail::batch_submissions();
        const double t0 = bench::now_seconds();
        auto db = bench::open_or_die(argv[1], options);
        const double t = bench::now_seconds() - t0;
        reads = brenvold_dat::detail::positional_reads() - reads_before;
        submissions = brenvold_dat::detail::batch_submissions() - submissions_before;
        best = std::min(best, t);
        files = db.entries().size();
        if (r + 1 == repeat) {
            if (const char* out = bench::option(argc, argv, "--ids")) {
                std::vector<std::uint32_t> ids;
                ids.reserve(files);
                for (const brenvold_dat::DatFileEntry& entry : db.entries()) ids.push_back(entry.id);
                std::ofstream(out, std::ios::binary)
                    .write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * 4));
            }
        }
    }
    {
        // The directory's nodes, counted by a walk of our own (not timed).
        auto db = bench::open_or_die(argv[1], options);
        std::vector<std::uint32_t> pending{db.header().root_offset};
        while (!pending.empty()) {
            const std::uint32_t at = pending.back();
            pending.pop_back();
            if (at == 0) continue;
            auto node = db.read_file_data(at, brenvold_dat::kNodeSize);
            if (!node) break;
            ++nodes;
            if (brenvold_dat::load_le32(node->data()) == 0) continue;  // a leaf
            const std::uint32_t count = brenvold_dat::load_le32(node->data() + 4 * brenvold_dat::kNodeBranches);
            for (std::uint32_t i = 0; i <= std::min<std::uint32_t>(count, brenvold_dat::kNodeBranches - 1); ++i) {
                pending.push_back(brenvold_dat::load_le32(node->data() + 4 * i));
            }
        }
    }
    std::printf("open_seconds=%.6f files=%zu reads=%llu submissions=%llu nodes=%llu\n", best, files,
                static_cast<unsigned long long>(reads), static_cast<unsigned long long>(submissions),
                static_cast<unsigned long long>(nodes));
    return 0;
}
