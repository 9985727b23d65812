// sample: synthetic archives for demos, tests and benchmarks, the same bytes for the same seed.
//
// Every file's content depends only on the seed and its id, so contents are made (and
// compressed) on several threads and then stored in one fixed order.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "brenvold_dat/writer.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "sample_plans.hpp"

namespace brenvold_dat::cli {

int run_sample(const SampleOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    Plan plan = sample_plan(options.profile, options.seed);

    ArchiveWriter writer(plan.block_size, ChainLayout::Contiguous, options.seed);
    DatHeader& header = writer.header();
    header.magic = 0x42564400;
    header.dataset = plan.dataset;
    header.engine_version = 1;
    header.game_version = 1;
    std::copy_n(plan.version_string, std::min<std::size_t>(std::strlen(plan.version_string), 16),
                header.version_string.begin());

    // Contents are made and compressed a batch at a time on every core, then stored in plan order.
    constexpr std::size_t kBatch = 512;
    const unsigned jobs = default_jobs();
    std::uint64_t content_bytes = 0, stored_bytes = 0, compressed = 0;
    std::vector<std::vector<std::uint8_t>> stored(kBatch);
    std::vector<std::uint64_t> raw_sizes(kBatch);
    for (std::size_t first = 0; first < plan.files.size(); first += kBatch) {
        const std::size_t n = std::min(kBatch, plan.files.size() - first);
        parallel_for(n, jobs, [&](std::size_t i) {
            const PlannedFile& f = plan.files[first + i];
            std::vector<std::uint8_t> content = make_content(f, options.seed);
            raw_sizes[i] = content.size();
            stored[i] = f.compressed ? compress_lrs(content) : std::move(content);
        });
        for (std::size_t i = 0; i < n; ++i) {
            const PlannedFile& f = plan.files[first + i];
            DatFileEntry entry;
            entry.bit_flags = f.compressed ? 1u : 0u;
            entry.id = f.id;
            entry.offset = writer.store(stored[i], f.scattered ? ChainLayout::Scattered : ChainLayout::Contiguous);
            entry.size = static_cast<std::uint32_t>(stored[i].size());
            entry.timestamp = f.timestamp;
            entry.version = f.version;
            writer.add_entry(entry);
            content_bytes += raw_sizes[i];
            stored_bytes += entry.size;
            compressed += f.compressed ? 1 : 0;
            std::vector<std::uint8_t>().swap(stored[i]);
        }
    }

    if (auto written = writer.write_to(options.output); !written) {
        print_error("cannot write " + options.output + ": " + written.error().message);
        return kExitUsage;
    }
    std::error_code ec;
    const std::uint64_t archive_bytes = std::filesystem::file_size(options.output, ec);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr,
                 "%s: wrote %s: %zu files (%llu compressed), %s of content stored in %s, archive %s, %.1f s\n",
                 kToolName, options.output.c_str(), plan.files.size(), static_cast<unsigned long long>(compressed),
                 human_size(content_bytes).c_str(), human_size(stored_bytes).c_str(), human_size(archive_bytes).c_str(),
                 seconds);
    return kExitOk;
}

}  // namespace brenvold_dat::cli
