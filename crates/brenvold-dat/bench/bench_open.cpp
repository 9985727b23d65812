// Opens an archive (the directory walk into `files`) and reports how long the fastest of
// --repeat opens took. Run once under /usr/bin/time -v it gives the peak memory of a process
// that opens the archive; --ids OUT also writes the map's ids (u32, native order) for the
// map-insert floor; --no-open exits before opening, for the baseline memory of the process.
#include <fstream>
#include <vector>

#include "bench_common.hpp"

int main(int argc, char** argv) {
    if (argc < 2) bench::die("usage: brenvold_bench_open ARCHIVE [--mmap] [--repeat N] [--ids OUT] [--no-open]");
    if (bench::flag(argc, argv, "--no-open")) return 0;
    const int repeat = std::atoi(bench::option(argc, argv, "--repeat", "1"));
    const auto options = bench::open_options(argc, argv);
    double best = 1e30;
    std::size_t files = 0;
    for (int r = 0; r < repeat; ++r) {
        const double t0 = bench::now_seconds();
        auto db = bench::open_or_die(argv[1], options);
        const double t = bench::now_seconds() - t0;
        best = std::min(best, t);
        files = db.files.size();
        if (r + 1 == repeat) {
            if (const char* out = bench::option(argc, argv, "--ids")) {
                std::vector<std::uint32_t> ids;
                ids.reserve(files);
                for (const auto& [id, entry] : db.files) ids.push_back(id);
                std::ofstream(out, std::ios::binary)
                    .write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * 4));
            }
        }
    }
    std::printf("open_seconds=%.6f files=%zu\n", best, files);
    return 0;
}
