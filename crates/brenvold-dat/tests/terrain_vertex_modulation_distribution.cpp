// The survey executable: one case that surveys the vertex-modulation ranges of every Region
// (0x13) record of the retail portal archive and reports them on standard error.
//
// The archive is found through $BRENVOLD_PORTAL_DAT, then <library>/../../dats/portal.dat, then
// the fallback path fixed at build time; with none of them the case writes a SKIP line and passes.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/survey.hpp"
#include "brenvold_dat/utils.hpp"
#include "harness.hpp"

#ifndef BRENVOLD_FALLBACK_PORTAL_DAT
#error "the build must define BRENVOLD_FALLBACK_PORTAL_DAT, the fallback path of client_portal.dat"
#endif

namespace {

// The library's discovery first; then the fixed fallback path when it exists.
std::optional<std::filesystem::path> retail_portal_dat_path() {
    if (auto p = brenvold_dat::get_portal_dat_path()) return p;
    std::filesystem::path fallback(BRENVOLD_FALLBACK_PORTAL_DAT);
    struct stat st {};
    if (::stat(fallback.c_str(), &st) == 0) return fallback;
    return std::nullopt;
}

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The case. Its registration below gives its position as line 42, columns 4 to 57,
// where the case function is defined.

void terrain_vertex_modulation_distribution_against_retail() {
    const std::optional<std::filesystem::path> dat_path = retail_portal_dat_path();
    if (!dat_path) {
        write_stderr("SKIP: client_portal.dat not found\n");
        return;
    }
    auto dat = brenvold_dat::DatDatabase::open(*dat_path);
    if (!dat) harness::fail("open retail portal.dat: " + dat.error().debug_text());

    const brenvold_dat::VertexModulationSurvey survey = brenvold_dat::survey_archive(*dat);
    survey.write_report([](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stderr); });
    std::fflush(stderr);
    if (survey.region_count == 0) harness::fail(brenvold_dat::kNoRegionMessage);
}

constexpr harness::TestCase kCases[] = {
    {"terrain_vertex_modulation_distribution_against_retail", false, false,
     "crates/brenvold-dat/tests/terrain_vertex_modulation_distribution.cpp", 42, 4, 57,
     terrain_vertex_modulation_distribution_against_retail},
};

}  // namespace

int main(int argc, char** argv) { return harness::run(argc, argv, kCases); }
