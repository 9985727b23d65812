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
#include <string>

#include "brenvold_dat/writer.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "sample_plans.hpp"

namespace brenvold_dat::cli {

namespace {

std::string exists_text(const std::string& path) { return path + " already exists (use --force to replace it)"; }

// Writes the archive to `path` through a temporary file beside it, renamed into place once
// complete; an existing `path` is replaced only with `force`, even when it appeared meanwhile.
std::optional<std::string> write_archive(ArchiveWriter& writer, const std::string& path, bool force) {
    const std::filesystem::path target = path;
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string tmp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return "cannot create a temporary file in " + dir.string() + ": " + std::strerror(errno);
    ::close(fd);
    if (auto written = writer.write_to(tmp); !written) {
        ::unlink(tmp.c_str());
        return "cannot write " + path + ": " + written.error().message;
    }
    if (rename_into_place(tmp.c_str(), path.c_str(), force ? Overwrite::Replace : Overwrite::Refuse) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return err == EEXIST ? exists_text(path) : "cannot write " + path + ": " + std::strerror(err);
    }
    return std::nullopt;
}

}  // namespace

int run_sample(const SampleOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    const bool to_stdout = options.output == kStdStreamPath;
    if (to_stdout && ::isatty(STDOUT_FILENO)) {
        print_error("refusing to write an archive to a terminal; give a file or redirect standard output");
        return kExitUsage;
    }
    // Refused before the work, which for the larger profiles takes a while.
    struct stat st {};
    if (!to_stdout && !options.force && ::lstat(options.output.c_str(), &st) == 0) {
        print_error(exists_text(options.output));
        return kExitUsage;
    }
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

    std::uint64_t archive_bytes = 0;
    if (to_stdout) {
        const std::vector<std::uint8_t> bytes = writer.finish();
        write_stdout(bytes);
        archive_bytes = bytes.size();
    } else {
        if (auto failure = write_archive(writer, options.output, options.force)) {
            print_error(*failure);
            return kExitUsage;
        }
        std::error_code ec;
        archive_bytes = std::filesystem::file_size(options.output, ec);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr,
                 "%s: wrote %s: %zu files (%llu compressed), %s of content stored in %s, archive %s, %.1f s\n",
                 kToolName, to_stdout ? "standard output" : options.output.c_str(), plan.files.size(), static_cast<unsigned long long>(compressed),
                 human_size(content_bytes).c_str(), human_size(stored_bytes).c_str(), human_size(archive_bytes).c_str(),
                 seconds);
    return kExitOk;
}

}  // namespace brenvold_dat::cli
