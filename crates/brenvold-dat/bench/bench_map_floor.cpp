// The floor that opening is measured against: inserting the same entries, already in memory,
// into a std::unordered_map reserved for all of them. Reads the ids that brenvold_bench_open
// --ids wrote (in the directory's order) and reports the fastest of --repeat fills.
#include <cstdint>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "bench_common.hpp"

int main(int argc, char** argv) {
    if (argc < 2) bench::die("usage: brenvold_bench_map_floor IDS_FILE [--repeat N]");
    const int repeat = std::atoi(bench::option(argc, argv, "--repeat", "1"));
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    if (!in) bench::die(std::string("cannot read ") + argv[1]);
    std::vector<std::uint32_t> ids(static_cast<std::size_t>(in.tellg()) / 4);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(ids.data()), static_cast<std::streamsize>(ids.size() * 4));
    std::vector<brenvold_dat::DatFileEntry> entries(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        entries[i] = {static_cast<std::uint32_t>(i & 1), ids[i], static_cast<std::uint32_t>(i * 256), 200, 7, 1};
    }

    double best = 1e30;
    std::size_t size = 0;
    for (int r = 0; r < repeat; ++r) {
        const double t0 = bench::now_seconds();
        std::unordered_map<std::uint32_t, brenvold_dat::DatFileEntry> map;
        map.reserve(entries.size());
        for (const auto& e : entries) map.insert_or_assign(e.id, e);
        const double t = bench::now_seconds() - t0;
        best = std::min(best, t);
        size = map.size();
    }
    std::printf("floor_seconds=%.6f entries=%zu\n", best, size);
    return 0;
}
