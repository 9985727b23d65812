// The directory as a look-up structure: how long an open takes until the first look-up has an
// answer, and then look-ups of every id in random and in ascending order and a pass over every
// entry, each as nanoseconds per entry (the fastest of --repeat).
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "bench_common.hpp"

namespace {

const brenvold_dat::DatFileEntry* find_entry(const brenvold_dat::DatDatabase& db, std::uint32_t id) {
    return db.find(id);
}

template <class F>
void for_each_entry(const brenvold_dat::DatDatabase& db, F&& f) {
    for (const brenvold_dat::DatFileEntry& e : db.entries()) f(e);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) bench::die("usage: brenvold_bench_directory ARCHIVE [--repeat N]");
    const int repeat = std::atoi(bench::option(argc, argv, "--repeat", "3"));
    double open_first = 1e30, random_ns = 1e30, ascending_ns = 1e30, iterate_ns = 1e30;
    std::uint64_t sink = 0;
    std::size_t files = 0;
    for (int r = 0; r < repeat; ++r) {
        auto db = bench::open_or_die(argv[1]);
        std::vector<std::uint32_t> ids;
        for_each_entry(db, [&](const brenvold_dat::DatFileEntry& e) { ids.push_back(e.id); });
        files = ids.size();
        if (files == 0) bench::die("no entries");
        // The first look-up is timed with the open: a structure may put off its work until then.
        {
            const double a = bench::now_seconds();
            auto db3 = bench::open_or_die(argv[1]);
            sink += find_entry(db3, ids[files / 2])->size;
            open_first = std::min(open_first, bench::now_seconds() - a);
        }
        std::sort(ids.begin(), ids.end());
        double a = bench::now_seconds();
        for (std::uint32_t id : ids) sink += find_entry(db, id)->size;
        ascending_ns = std::min(ascending_ns, (bench::now_seconds() - a) * 1e9 / static_cast<double>(files));
        std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
        a = bench::now_seconds();
        for (std::uint32_t id : ids) sink += find_entry(db, id)->size;
        random_ns = std::min(random_ns, (bench::now_seconds() - a) * 1e9 / static_cast<double>(files));
        a = bench::now_seconds();
        for_each_entry(db, [&](const brenvold_dat::DatFileEntry& e) { sink += e.offset; });
        iterate_ns = std::min(iterate_ns, (bench::now_seconds() - a) * 1e9 / static_cast<double>(files));
    }
    std::printf("files=%zu open_and_first_lookup_seconds=%.6f random_lookup_ns=%.1f ascending_lookup_ns=%.1f "
                "iterate_ns=%.2f sink=%llu\n",
                files, open_first, random_ns, ascending_ns, iterate_ns, static_cast<unsigned long long>(sink % 10));
    return 0;
}
