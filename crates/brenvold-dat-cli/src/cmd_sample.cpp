// sample: synthetic archives for demos, tests and benchmarks, the same bytes for the same seed.
//
// Every file's content depends only on the seed and its id, so contents are made (and
// compressed) on several threads and then stored in one fixed order.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "brenvold_dat/writer.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "output_file.hpp"
#include "sample_plans.hpp"

namespace brenvold_dat::cli {

namespace {

std::string exists_text(const std::string& path) { return path + " already exists (use --force to replace it)"; }

}  // namespace

int run_sample(const SampleOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    const bool to_stdout = options.output == kStdStreamPath;
    if (to_stdout && ::isatty(STDOUT_FILENO)) {
        print_error("refusing to write an archive to a terminal; give a file or redirect standard output");
        return kExitUsage;
    }
    // Refused before the work, which for the larger profiles takes a while. Only a file can be
    // replaced: a device, a FIFO or a socket is written to, and a link is written through.
    if (!to_stdout) {
        auto target = resolve_output(options.output);
        if (!target) {
            print_error(target.error());
            return kExitUsage;
        }
        if (!options.force && target->kind == OutputTarget::Kind::File && target->exists) {
            print_error(exists_text(options.output));
            return kExitUsage;
        }
    }
    // Written beside the target while it is built (a device, a FIFO or a socket takes the whole
    // archive at the end) and renamed into place once complete; an interrupt leaves nothing.
    std::optional<OutputFile> output;
    if (!to_stdout) {
        auto created = OutputFile::create(options.output);
        if (!created) {
            print_error(created.error());
            return kExitUsage;
        }
        output.emplace(std::move(created).value());
    }
    Plan plan = sample_plan(options.profile, options.seed);
    // The scattered layout is an archive grown by many rounds of patches: its files in no order,
    // the directory's nodes among them wherever a free block was.
    const bool scattered = options.layout == "scattered";
    if (scattered) {
        Rng rng(file_seed(options.seed, 0x5CA77E4Du));
        for (std::size_t i = plan.files.size(); i > 1; --i) std::swap(plan.files[i - 1], plan.files[rng.next() % i]);
    }

    ArchiveWriter writer(plan.block_size, ChainLayout::Contiguous, options.seed);
    DatHeader& header = writer.header();
    header.magic = 0x42564400;
    header.dataset = plan.dataset;
    header.engine_version = 1;
    header.game_version = 1;
    std::copy_n(plan.version_string, std::min<std::size_t>(std::strlen(plan.version_string), 16),
                header.version_string.begin());
    if (output && !output->special()) writer.stream_to(output->fd());
    writer.reserve_entries(plan.files.size());
    if (scattered) writer.scatter_directory(plan.files.size());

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
            // With pack's effort: an extracted sample packs back to the same stored bytes.
            stored[i] = f.compressed ? compress_lrs(content, CompressEffort::Fast) : std::move(content);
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

    std::uint64_t archive_bytes = 0;
    if (to_stdout) {
        auto sealed = writer.finish();
        if (!sealed) {
            print_error("cannot write standard output: " + sealed.error().message());
            return kExitUsage;
        }
        const std::vector<std::uint8_t>& bytes = *sealed;
        write_stdout(bytes);
        archive_bytes = bytes.size();
    } else {
        if (auto written = writer.write_to_fd(output->fd()); !written) {
            print_error("cannot write " + options.output + ": " + write_error_text(written.error()));
            return kExitUsage;
        }
        bool exists = false;
        if (auto failure = output->commit(options.force ? Overwrite::Replace : Overwrite::Refuse, &exists)) {
            print_error(exists ? exists_text(options.output) : *failure);
            return kExitUsage;
        }
        archive_bytes = writer.size();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "%s: wrote %s: %s (%llu compressed), %s of content stored in %s, archive %s, %.1f s\n",
                 kToolName, to_stdout ? "standard output" : options.output.c_str(),
                 count_of(plan.files.size(), "file", "files").c_str(), static_cast<unsigned long long>(compressed),
                 human_size(content_bytes).c_str(), human_size(stored_bytes).c_str(), human_size(archive_bytes).c_str(),
                 seconds);
    return kExitOk;
}

}  // namespace brenvold_dat::cli
