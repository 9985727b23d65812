// The context of the Python read() row in bench/run: what C++ itself gets from 2 threads over 1
// doing the same work, get_file() of every file (a new vector each, as read() makes a new bytes
// object), the ids in ascending offset and split into contiguous halves as bench_python.py does.
// Prints one_seconds and two_seconds (best of --repeat, the two interleaved).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "brenvold_dat/lib.hpp"

namespace {

using namespace brenvold_dat;

double read_all(const DatDatabase& db, const std::vector<std::uint32_t>& ids, unsigned threads) {
    const std::size_t step = (ids.size() + threads - 1) / threads;
    std::vector<std::uint64_t> sums(threads);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned k = 0; k < threads; ++k) {
        workers.emplace_back([&, k] {
            const std::size_t end = std::min(ids.size(), (k + 1) * step);
            for (std::size_t i = k * step; i < end; ++i) {
                auto content = db.get_file(ids[i]);
                if (content && !content->empty()) sums[k] += content->front() + content->back();
            }
        });
    }
    for (std::thread& w : workers) w.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) bench::die("usage: brenvold_py_bench_read_threads ARCHIVE [--repeat N]");
    const int repeat = std::atoi(bench::option(argc, argv, "--repeat", "3"));
    const auto db = bench::open_or_die(argv[1]);
    std::vector<DatFileEntry> by_offset;
    for (const DatFileEntry& e : db.entries()) {
        by_offset.push_back(e);
        by_offset.back().id = e.id;
    }
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [](const DatFileEntry& a, const DatFileEntry& b) { return a.offset < b.offset; });
    std::vector<std::uint32_t> ids;
    for (const DatFileEntry& e : by_offset) ids.push_back(e.id);
    double one = 1e30, two = 1e30;
    for (int r = 0; r < repeat; ++r) {
        one = std::min(one, read_all(db, ids, 1));
        two = std::min(two, read_all(db, ids, 2));
    }
    std::printf("one_seconds=%.6f two_seconds=%.6f files=%zu\n", one, two, ids.size());
    return 0;
}
