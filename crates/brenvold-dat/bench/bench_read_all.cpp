// Reads every file's stored bytes (its block chain) and reports the rate in stored bytes per
// second, the fastest of --repeat passes.
//   --api scan   DatDatabase::scan: one pass in the archive's layout order (default)
//   --api file   read_file_data_into for each entry, in ascending offset (one buffer reused)
//   --api fresh  read_file_data for each entry, in ascending offset (a new buffer per file)
//   --check      also prints a checksum of all bytes read, to compare the ways of reading
#include <algorithm>
#include <vector>

#include "bench_common.hpp"

using namespace brenvold_dat;

namespace {

struct Pass {
    std::uint64_t bytes = 0;
    std::uint64_t errors = 0;
    std::uint64_t sum = 0;
};

// Order-independent: a file's contribution depends only on its id and its bytes.
std::uint64_t digest(std::uint32_t id, std::span<const std::uint8_t> b) {
    std::uint64_t h = 1469598103934665603ull ^ id;
    for (std::uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Touches each file's bytes cheaply so that no read can be left out.
std::uint64_t touch(std::span<const std::uint8_t> b) { return b.empty() ? 0 : b.front() + b.back(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) bench::die("usage: brenvold_bench_read_all ARCHIVE [--mmap] [--api scan|file|fresh] [--repeat N] [--check]");
    const std::string api = bench::option(argc, argv, "--api", "scan");
    const int repeat = std::atoi(bench::option(argc, argv, "--repeat", "1"));
    const bool check = bench::flag(argc, argv, "--check");
    const DatDatabase db = bench::open_or_die(argv[1], bench::open_options(argc, argv));

    std::vector<DatFileEntry> by_offset;
    for (const DatFileEntry& e : db.entries()) by_offset.push_back(e);
    std::sort(by_offset.begin(), by_offset.end(),
              [](const DatFileEntry& a, const DatFileEntry& b) { return a.offset < b.offset; });

    double best = 1e30, best_cpu = 0;
    Pass result;
    for (int r = 0; r < repeat; ++r) {
        Pass p;
        auto account = [&](std::uint32_t id, std::span<const std::uint8_t> bytes) {
            p.bytes += bytes.size();
            p.sum += check ? digest(id, bytes) : touch(bytes);
        };
        const double t0 = bench::now_seconds();
        const double c0 = bench::thread_cpu_seconds();
        if (api == "file") {
            std::vector<std::uint8_t> buf;
            for (const DatFileEntry& e : by_offset) {
                if (db.read_file_data_into(e.offset, e.size, buf)) {
                    account(e.id, buf);
                } else {
                    ++p.errors;
                }
            }
        } else if (api == "fresh") {
            for (const DatFileEntry& e : by_offset) {
                if (auto got = db.read_file_data(e.offset, e.size)) {
                    account(e.id, *got);
                } else {
                    ++p.errors;
                }
            }
#ifndef BRENVOLD_BENCH_NO_SCAN
        } else if (api == "scan") {
            db.scan({}, [&](unsigned, const DatFileEntry& e, const StoredBytes& got, const ChainCheck&) {
                if (got) {
                    account(e.id, *got);
                } else {
                    ++p.errors;
                }
                return true;
            });
#endif
        } else {
            bench::die("unknown --api " + api);
        }
        const double t = bench::now_seconds() - t0;
        if (t < best) {
            best = t;
            best_cpu = bench::thread_cpu_seconds() - c0;
        }
        result = p;
    }
    std::printf("read_seconds=%.6f caller_cpu_seconds=%.6f stored_bytes=%llu files=%zu errors=%llu rate_gbps=%.3f", best, best_cpu,
                static_cast<unsigned long long>(result.bytes), db.entries().size(),
                static_cast<unsigned long long>(result.errors), result.bytes / best / 1e9);
    if (check) std::printf(" checksum=%016llx", static_cast<unsigned long long>(result.sum));
    std::printf("\n");
    return 0;
}
