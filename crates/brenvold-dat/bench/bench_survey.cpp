// Google Benchmark of the survey's pieces on a real archive: fetching the Regions' stored bytes
// (with decompression), decoding them, and the whole survey_archive. The archive is
// $BRENVOLD_PORTAL_DAT; without it every benchmark is skipped.
//
//   BRENVOLD_PORTAL_DAT=.../portal.dat build-bench/bin/brenvold_bench_survey
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "brenvold_dat/file_type/region.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/survey.hpp"
#include "brenvold_dat/utils.hpp"

using namespace brenvold_dat;

namespace {

struct Portal {
    DatDatabase db;
    std::vector<const DatFileEntry*> regions;        // in the map's order, as the survey visits them
    std::vector<std::vector<std::uint8_t>> contents;  // each Region's content, decompressed
};

const Portal* portal() {
    static const std::optional<Portal> loaded = []() -> std::optional<Portal> {
        const char* path = std::getenv("BRENVOLD_PORTAL_DAT");
        if (!path) return std::nullopt;
        auto db = DatDatabase::open(path);
        if (!db) return std::nullopt;
        Portal p{std::move(db).value(), {}, {}};
        for (const DatFileEntry& entry : p.db.entries()) {
            if (file_type_of(entry.id) == kRegionFileType) p.regions.push_back(&entry);
        }
        for (const DatFileEntry* e : p.regions) {
            auto content = p.db.get_file(e->id);
            if (content) p.contents.push_back(std::move(content).value());
        }
        return p;
    }();
    return loaded ? &*loaded : nullptr;
}

bool skip_without_portal(benchmark::State& state) {
    if (portal()) return false;
    state.SkipWithError("set BRENVOLD_PORTAL_DAT to an archive");
    return true;
}

// The whole survey: fetch, decompress, decode and count every Region.
void BM_SurveyArchive(benchmark::State& state) {
    if (skip_without_portal(state)) return;
    for (auto _ : state) {
        auto survey = survey_archive(portal()->db);
        benchmark::DoNotOptimize(survey.region_count);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * portal()->regions.size()));
}
BENCHMARK(BM_SurveyArchive)->Unit(benchmark::kMicrosecond);

// The fetch alone: every Region's stored bytes through one buffer, decompressed through another.
void BM_SurveyFetch(benchmark::State& state) {
    if (skip_without_portal(state)) return;
    const Portal& p = *portal();
    std::vector<std::uint8_t> stored, content;
    for (auto _ : state) {
        for (const DatFileEntry* e : p.regions) {
            if (!p.db.read_file_data_into(e->offset, e->size, stored)) continue;
            if (e->is_compressed()) decompress_lrs_into(stored, content);
        }
        benchmark::DoNotOptimize(content.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.regions.size()));
}
BENCHMARK(BM_SurveyFetch)->Unit(benchmark::kMicrosecond);

// Decoding every Region's content, a fresh Region each.
void BM_PortalRegionUnpack(benchmark::State& state) {
    if (skip_without_portal(state)) return;
    for (auto _ : state) {
        for (const auto& bytes : portal()->contents) {
            RecordCursor cursor(bytes);
            auto region = Region::unpack(cursor);
            benchmark::DoNotOptimize(region);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * portal()->contents.size()));
}
BENCHMARK(BM_PortalRegionUnpack)->Unit(benchmark::kMicrosecond);

// The same into one Region reused from each to the next, as the survey decodes them.
void BM_PortalRegionUnpackInto(benchmark::State& state) {
    if (skip_without_portal(state)) return;
    Region region;
    for (auto _ : state) {
        for (const auto& bytes : portal()->contents) {
            RecordCursor cursor(bytes);
            auto decoded = Region::unpack_into(cursor, region);
            benchmark::DoNotOptimize(decoded);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * portal()->contents.size()));
}
BENCHMARK(BM_PortalRegionUnpackInto)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
