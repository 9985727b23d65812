// The anchor of the Python iter_files() row in bench/run: the same work in C++, one scan of the
// archive (scan) with every compressed file decompressed, as iter_files() hands out
// contents. Prints scan_seconds (best of --repeat), stored_bytes, content_bytes and rate_gbps
// (stored bytes per second, the unit of the plain scan's row).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_common.hpp"
#include "brenvold_dat/lib.hpp"

int main(int argc, char** argv) {
    using namespace brenvold_dat;
    if (argc < 2) bench::die("usage: brenvold_py_bench_scan_content ARCHIVE [--repeat N]");
    const int repeat = std::atoi(bench::option(argc, argv, "--repeat", "1"));
    const auto db = bench::open_or_die(argv[1]);
    double best = 1e30;
    std::uint64_t stored_bytes = 0, content_bytes = 0, sum = 0;
    std::vector<std::uint8_t> content;
    for (int r = 0; r < repeat; ++r) {
        stored_bytes = content_bytes = 0;
        const auto t0 = std::chrono::steady_clock::now();
        db.scan({}, [&](unsigned, const DatFileEntry& e, const StoredBytes& got, const ChainCheck&) {
            if (!got) return true;
            stored_bytes += got->size();
            std::span<const std::uint8_t> out = *got;
            if (e.is_compressed()) {
                decompress_lrs_into(*got, content);
                out = content;
            }
            content_bytes += out.size();
            if (!out.empty()) sum += out.front() + out.back();
            return true;
        });
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("scan_seconds=%.6f stored_bytes=%llu content_bytes=%llu rate_gbps=%.3f touch=%llu\n", best,
                static_cast<unsigned long long>(stored_bytes), static_cast<unsigned long long>(content_bytes),
                stored_bytes / best / 1e9, static_cast<unsigned long long>(sum));
    return 0;
}
