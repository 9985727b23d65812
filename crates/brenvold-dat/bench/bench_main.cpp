// Google Benchmark suite of the reader's pieces: decompression, opening (the directory walk),
// Region decoding, chain reads by block size and layout, whole-archive scans, and opening
// archives whose ids are laid out to collide under a weak hash. The archives are written to a
// temporary directory by the project's own writer when first needed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "brenvold_dat/file_type/region.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/record_writer.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/region_fixtures.hpp"

using namespace brenvold_dat;

namespace {

// ---- fixtures ----

class Scratch {
public:
    Scratch() {
        std::string templ = (std::filesystem::temp_directory_path() / "brenvold-bench-XXXXXX").string();
        if (!::mkdtemp(templ.data())) std::abort();
        dir_ = templ;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

// Content shaped like the records of an archive: runs of small structures with repeated fields,
// which the LZ format compresses to about a third.
std::vector<std::uint8_t> record_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out;
    out.reserve(n + 64);
    std::uint32_t id = 0x41000000u + seed;
    while (out.size() < n) {
        const std::uint32_t fields[] = {id++, static_cast<std::uint32_t>(rng() % 16), 0x3F800000u,
                                        static_cast<std::uint32_t>(rng() % 1024), 0,
                                        static_cast<std::uint32_t>(0x55000000u + rng() % 64)};
        const auto* b = reinterpret_cast<const std::uint8_t*>(fields);
        out.insert(out.end(), b, b + sizeof fields);
        if (rng() % 4 == 0) {
            static constexpr char kName[] = "Terrain_Surface_";
            out.insert(out.end(), kName, kName + sizeof kName - 1);
        }
    }
    out.resize(n);
    return out;
}

std::vector<std::uint8_t> noise_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

std::filesystem::path write_archive(ArchiveWriter& w, const std::string& name) {
    const auto path = scratch().dir() / name;
    if (!w.write_to(path)) std::abort();
    return path;
}

// An archive of `n` directory entries with ids from `id_of`, no contents (every entry has size
// 0), 256-byte blocks as the dense sample has.
template <class IdOf>
std::filesystem::path directory_archive(const std::string& name, std::uint32_t n, IdOf id_of) {
    static std::map<std::string, std::filesystem::path> made;
    if (auto it = made.find(name); it != made.end()) return it->second;
    ArchiveWriter w(256);
    for (std::uint32_t i = 0; i < n; ++i) w.add_entry(DatFileEntry{0, id_of(i), 0, 0, 0, 0});
    return made[name] = write_archive(w, name);
}

IoMode mode_of(const benchmark::State& state, int arg) { return state.range(arg) ? IoMode::Mmap : IoMode::Pread; }

// ---- decompression ----

void BM_DecompressLrs(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto original = state.range(1) ? noise_bytes(n, 3) : record_bytes(n, 3);
    const auto packed = compress_lrs(original);
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        decompress_lrs_into(packed, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (out != original) state.SkipWithError("decompressed bytes differ");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetLabel(state.range(1) ? "noise" : "records");
}
BENCHMARK(BM_DecompressLrs)->ArgsProduct({{4096, 65536, 1 << 20}, {0, 1}});

// A fresh output buffer per call, as get_file does.
void BM_DecompressLrsFresh(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto packed = compress_lrs(record_bytes(n, 4));
    for (auto _ : state) benchmark::DoNotOptimize(decompress_lrs(packed));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_DecompressLrsFresh)->Arg(4096)->Arg(1 << 20);

// ---- opening: the directory walk into `files` ----

void BM_Open(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const auto path = directory_archive("dense-" + std::to_string(n) + ".dat", n,
                                        [](std::uint32_t i) { return 0x41000000u + i; });
    for (auto _ : state) {
        auto db = DatDatabase::open(path, {mode_of(state, 1)});
        if (!db || db->entries().size() != n) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(db);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetLabel(state.range(1) ? "mmap" : "pread");
}
BENCHMARK(BM_Open)->ArgsProduct({{1000, 100000, 1000000}, {0, 1}})->Unit(benchmark::kMillisecond);

// Ids that are all multiples of a large power of two collide in every slot of a table indexed
// by their low bits; with the seeded hash they cost what random ids cost. A quadratic map would
// take minutes here.
void BM_OpenHashFlood(benchmark::State& state) {
    constexpr std::uint32_t kCount = 65536;
    const int pattern = static_cast<int>(state.range(0));
    std::filesystem::path path;
    if (pattern == 0) {
        path = directory_archive("flood-pow2.dat", kCount, [](std::uint32_t i) { return i << 16; });
        state.SetLabel("ids i<<16");
    } else {
        std::mt19937 rng(11);
        std::vector<std::uint32_t> ids(kCount);
        for (auto& id : ids) id = static_cast<std::uint32_t>(rng());
        path = directory_archive("flood-random.dat", kCount, [&](std::uint32_t i) { return ids[i]; });
        state.SetLabel("random ids");
    }
    for (auto _ : state) {
        auto db = DatDatabase::open(path);
        if (!db) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(db);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_OpenHashFlood)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Look-ups in the directory of a million random ids.
void BM_DirectoryFind(benchmark::State& state) {
    constexpr std::uint32_t kCount = 1000000;
    std::mt19937 rng(2);
    std::vector<std::uint32_t> ids(kCount);
    for (auto& id : ids) id = static_cast<std::uint32_t>(rng());
    const auto path = directory_archive("find-random.dat", kCount, [&](std::uint32_t i) { return ids[i]; });
    auto db = DatDatabase::open(path);
    if (!db) {
        state.SkipWithError("open failed");
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(db->find(ids[i]));
        i = (i + 7919) % kCount;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DirectoryFind);

// ---- Region decoding ----

void BM_RegionDecode(benchmark::State& state) {
    std::vector<TMTerrainDesc> descs;
    for (std::uint32_t t = 0; t < static_cast<std::uint32_t>(state.range(0)); ++t) {
        descs.push_back(make_desc(t, 0, 30 + t, 0, 20, 0, 100 * t));
    }
    const auto bytes = pack_region(make_region(0x13000001, descs));
    for (auto _ : state) {
        RecordCursor cursor(bytes);
        auto region = Region::unpack(cursor);
        if (!region) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(region);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RegionDecode)->Arg(8)->Arg(64);

// ---- chains ----

// One 1 MiB file per block size and layout.
struct ChainArchive {
    std::filesystem::path path;
    DatFileEntry entry;
};
const ChainArchive& chain_archive(std::uint32_t block_size, ChainLayout layout) {
    static std::map<std::pair<std::uint32_t, int>, ChainArchive> made;
    const auto key = std::make_pair(block_size, static_cast<int>(layout));
    if (auto it = made.find(key); it != made.end()) return it->second;
    ArchiveWriter w(block_size, layout, 9);
    const auto filler = noise_bytes(100000, 1);
    w.add_file(0x55000001, filler);  // so that the file under test does not start the archive
    const DatFileEntry e = w.add_file(0x55000002, noise_bytes(1 << 20, 2));
    w.add_file(0x55000003, filler);
    const auto path = write_archive(w, "chain-" + std::to_string(block_size) + "-" + std::to_string(key.second) + ".dat");
    return made[key] = ChainArchive{path, e};
}

// read_file_data of one 1 MiB chain: args block size, layout (0 consecutive, 1 scattered), mode.
void BM_ReadFileData(benchmark::State& state) {
    const auto block_size = static_cast<std::uint32_t>(state.range(0));
    const auto layout = state.range(1) ? ChainLayout::Scattered : ChainLayout::Contiguous;
    const ChainArchive& a = chain_archive(block_size, layout);
    auto db = DatDatabase::open(a.path, {mode_of(state, 2)});
    if (!db) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        if (!db->read_file_data_into(a.entry.offset, a.entry.size, out)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.entry.size));
    state.SetLabel(std::string(state.range(1) ? "scattered" : "consecutive") + (state.range(2) ? " mmap" : " pread"));
}
BENCHMARK(BM_ReadFileData)->ArgsProduct({{256, 1024, 4096}, {0, 1}, {0, 1}});

// Many small files, as the dense sample holds them: 40 000 files of 40..600 bytes in 256-byte
// blocks, 5% of them scattered.
const std::filesystem::path& small_files_archive() {
    static const std::filesystem::path path = [] {
        ArchiveWriter w(256, ChainLayout::Contiguous, 5);
        std::mt19937 rng(8);
        for (std::uint32_t i = 0; i < 40000; ++i) {
            const auto bytes = record_bytes(40 + rng() % 560, i);
            const bool scattered = rng() % 20 == 0;
            DatFileEntry e{0, 0x41000000u + i, w.store(bytes, scattered ? ChainLayout::Scattered : ChainLayout::Contiguous),
                           static_cast<std::uint32_t>(bytes.size()), 0, 0};
            w.add_entry(e);
        }
        return write_archive(w, "small-files.dat");
    }();
    return path;
}

// Every file of the small-files archive: one at a time with read_file_data_into, in offset order
// (arg 0), or in one scan with scan (arg 1); the last arg is the mode.
void BM_ReadEveryFile(benchmark::State& state) {
    auto db = DatDatabase::open(small_files_archive(), {mode_of(state, 1)});
    if (!db) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<DatFileEntry> entries;
    for (const DatFileEntry& e : db->entries()) entries.push_back(e);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        if (state.range(0) == 0) {
            std::vector<std::uint8_t> out;
            for (const auto& e : entries) {
                if (db->read_file_data_into(e.offset, e.size, out)) bytes += out.size();
            }
        } else {
            db->scan({}, [&](unsigned, const DatFileEntry&, const StoredBytes& got, const ChainCheck&) {
                if (got) bytes += got->size();
                return true;
            });
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetLabel(std::string(state.range(0) ? "scan" : "read_file_data_into") +
                   (state.range(1) ? " mmap" : " pread"));
}
BENCHMARK(BM_ReadEveryFile)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
