// Decompression rate of decompress_lrs on an archive's compressed files, and their original
// bytes written out for `lz4 -b1` to be measured on the same bytes.
//   brenvold_bench_lrs ARCHIVE --originals OUT [--repeat N]
// Prints the fastest of --repeat passes over all compressed files, in original bytes per second.
#include <fstream>
#include <vector>

#include "bench_common.hpp"

using namespace brenvold_dat;

int main(int argc, char** argv) {
    const char* originals = bench::option(argc, argv, "--originals");
    if (argc < 2 || !originals) bench::die("usage: brenvold_bench_lrs ARCHIVE --originals OUT [--repeat N]");
    const int repeat = std::atoi(bench::option(argc, argv, "--repeat", "3"));
    const DatDatabase db = bench::open_or_die(argv[1]);

    std::vector<std::vector<std::uint8_t>> stored;
    db.scan({}, [&](unsigned, const DatFileEntry& e, const StoredBytes& got, const ChainCheck&) {
        if (e.is_compressed() && got) stored.emplace_back(got->begin(), got->end());
        return true;
    });

    std::ofstream out(originals, std::ios::binary);
    std::uint64_t original_bytes = 0;
    std::vector<std::uint8_t> buf;
    for (const auto& s : stored) {
        decompress_lrs_into(s, buf);
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        original_bytes += buf.size();
    }
    out.close();

    double best = 1e30;
    std::uint64_t check = 0;
    for (int r = 0; r < repeat; ++r) {
        const double t0 = bench::now_seconds();
        for (const auto& s : stored) {
            decompress_lrs_into(s, buf);
            check += buf.size();
        }
        best = std::min(best, bench::now_seconds() - t0);
    }
    if (check != original_bytes * static_cast<std::uint64_t>(repeat)) bench::die("decompressed sizes differ between passes");
    std::printf("lrs_seconds=%.6f files=%zu original_bytes=%llu rate_mbps=%.1f\n", best, stored.size(),
                static_cast<unsigned long long>(original_bytes), original_bytes / best / 1e6);
    return 0;
}
