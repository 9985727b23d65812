// brenvold-dat: the command-line tool for DAT archives. main only parses and dispatches; each
// command lives in its own run function (commands.hpp).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "common.hpp"

namespace {

using namespace brenvold_dat::cli;

// Levenshtein distance, to suggest the command a mistyped name was meant to be.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// CLI11 reports a mistyped command as an unexpected argument; name it as what it is.
int unknown_command(const CLI::App& app, std::string_view name) {
    std::string message = "unknown command '" + std::string(name) + "'";
    std::string best;
    std::size_t best_distance = 3;  // suggest only close names
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        const std::size_t d = edit_distance(name, sub->get_name());
        if (d < best_distance) {
            best_distance = d;
            best = sub->get_name();
        }
    }
    if (!best.empty()) message += "; did you mean '" + best + "'?";
    print_error(message);
    std::fprintf(stderr, "Run '%s --help' for the list of commands.\n", kToolName);
    return kExitUsage;
}

int usage_error(const CLI::App& app, const CLI::ParseError& e) {
    print_error(e.what());
    std::string help = kToolName;
    for (const CLI::App* sub : app.get_subcommands()) help += " " + sub->get_name();
    std::fprintf(stderr, "Run '%s --help' for usage.\n", help.c_str());
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Inspects, extracts, checks and makes DAT archives.", kToolName};
    app.set_version_flag("--version", std::string(kToolName) + " " + BRENVOLD_DAT_VERSION);
    app.require_subcommand(1, 1);
    app.footer("Ids: 0x13000001 or 13000001 (hexadecimal), or decimal with --dec; printed as 0x%08X.\n"
               "Exit status: 0 success, 1 a problem in the data, 2 a usage error or an archive that cannot be opened.");
    const auto jobs_check = CLI::Range(1u, 1024u);

    InfoOptions info;
    CLI::App* info_cmd = app.add_subcommand("info", "Header fields, file counts per type, compressed count, stored bytes");
    info_cmd->add_option("ARCHIVE", info.archive, "The DAT archive")->required();
    info_cmd->add_flag("--json", info.json, "Write JSON");

    LsOptions ls;
    CLI::App* ls_cmd = app.add_subcommand("ls", "One line per directory entry, in ascending id");
    ls_cmd->add_option("ARCHIVE", ls.archive, "The DAT archive")->required();
    ls_cmd->add_option("--type", ls.type, "Only files of this type (top byte of the id, hexadecimal: 13 or 0x13)");
    ls_cmd->add_flag("--json", ls.json, "Write JSON: an array of entries");

    CatOptions cat;
    CLI::App* cat_cmd = app.add_subcommand("cat", "Write a file's content (decompressed) to standard output or a file");
    cat_cmd->add_option("ARCHIVE", cat.archive, "The DAT archive")->required();
    cat_cmd->add_option("ID", cat.id, "The file id")->required();
    cat_cmd->add_flag("--dec", cat.decimal, "The id is decimal");
    cat_cmd->add_flag("--raw", cat.raw, "The bytes as stored, not decompressed");
    cat_cmd->add_option("-o,--output", cat.output, "Write to this file instead of standard output");

    ExtractOptions extract;
    CLI::App* extract_cmd = app.add_subcommand("extract", "Write every file to DIR/<TT>/<IIIIIIII>.bin");
    extract_cmd->add_option("ARCHIVE", extract.archive, "The DAT archive")->required();
    extract_cmd->add_option("-o,--output", extract.output_dir, "The directory to write into")->required();
    extract_cmd->add_option("--type", extract.type, "Only files of this type (hexadecimal)");
    extract_cmd->add_option("-j,--jobs", extract.jobs, "Threads to use (default: one per core)")->check(jobs_check);
    extract_cmd->add_flag("-f,--force", extract.force, "Overwrite files that already exist");

    DumpOptions dump;
    CLI::App* dump_cmd = app.add_subcommand("dump", "Decode a file by its type (Region for 0x13) and print it as JSON");
    dump_cmd->add_option("ARCHIVE", dump.archive, "The DAT archive")->required();
    dump_cmd->add_option("ID", dump.id, "The file id")->required();
    dump_cmd->add_flag("--dec", dump.decimal, "The id is decimal");

    SurveyOptions survey;
    CLI::App* survey_cmd = app.add_subcommand("survey", "The vertex-modulation survey's report over every Region");
    survey_cmd->add_option("ARCHIVE", survey.archive, "The DAT archive")->required();

    VerifyOptions verify;
    CLI::App* verify_cmd = app.add_subcommand(
        "verify", "Read every chain, decompress, decode every Region; report each fault");
    verify_cmd->add_option("ARCHIVE", verify.archive, "The DAT archive")->required();
    verify_cmd->add_option("-j,--jobs", verify.jobs, "Threads to use (default: one per core)")->check(jobs_check);
    verify_cmd->add_flag("--json", verify.json, "Write JSON");

    SampleOptions sample;
    CLI::App* sample_cmd = app.add_subcommand("sample", "Write a synthetic archive, the same for the same seed");
    sample_cmd->add_option("OUT", sample.output, "The archive to write")->required();
    sample_cmd->add_option("--profile", sample.profile,
                           "small: a few Regions and other files; portal: tens of thousands of files, "
                           "a few hundred MB; cell: about a million small files in 256-byte blocks")
        ->check(CLI::IsMember({"small", "portal", "cell"}))
        ->capture_default_str();
    sample_cmd->add_option("--seed", sample.seed, "Seed of the generator")->capture_default_str();

    PackOptions pack;
    CLI::App* pack_cmd = app.add_subcommand("pack", "Build an archive from a tree as extract writes it");
    pack_cmd->add_option("DIR", pack.dir, "The tree: DIR/TT/IIIIIIII.bin files and, when there, DIR/index.json")
        ->required();
    pack_cmd->add_option("-o,--output", pack.output, "The archive to write")->required();
    pack_cmd->add_option("--from", pack.from,
                         "Start from every file of this archive; the tree's files replace or add to them");
    pack_cmd->add_option("--block-size", pack.block_size,
                         "Block size, 5 to 1048576 (default: index.json's, else the --from archive's, else 1024)");
    pack_cmd->add_option("--compress", pack.compress,
                         "keep: compressed as index.json or the --from archive says, files they do not know "
                         "stored as they are; none; all; auto: compressed only where smaller")
        ->check(CLI::IsMember({"keep", "none", "all", "auto"}))
        ->capture_default_str();
    pack_cmd->add_option("-j,--jobs", pack.jobs, "Threads to use (default: one per core)")->check(jobs_check);
    pack_cmd->add_flag("-f,--force", pack.force, "Replace OUT if it exists");
    pack_cmd->add_flag("--skip-unknown", pack.skip_unknown, "Leave out paths that are not TT/IIIIIIII.bin");
    pack_cmd->footer("Without index.json: header fields 0, every file's timestamp, version and other flags 0 "
                     "(or those of the --from archive's file of the same id). The output is the same for the "
                     "same input, written beside OUT and renamed into place when complete.");

    DiffOptions diff;
    CLI::App* diff_cmd = app.add_subcommand("diff", "Files only in A, only in B, with other content or metadata");
    diff_cmd->add_option("A", diff.a, "The first archive")->required();
    diff_cmd->add_option("B", diff.b, "The second archive")->required();
    diff_cmd->add_flag("--json", diff.json, "Write JSON");
    diff_cmd->add_flag("--content-only", diff.content_only, "Ignore metadata (flags, timestamps, versions, header)");
    diff_cmd->footer("Exit status: 0 the same, 1 different, 2 an error.");

    // A first argument that is neither an option nor a command is a mistyped command.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string_view first = argv[1];
        const auto subs = app.get_subcommands([](const CLI::App*) { return true; });
        const bool known = std::any_of(subs.begin(), subs.end(),
                                       [&](const CLI::App* s) { return s->get_name() == first; });
        if (!known) return unknown_command(app, first);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage_error(app, e);
    }

    if (info_cmd->parsed()) return run_info(info);
    if (ls_cmd->parsed()) return run_ls(ls);
    if (cat_cmd->parsed()) return run_cat(cat);
    if (extract_cmd->parsed()) return run_extract(extract);
    if (dump_cmd->parsed()) return run_dump(dump);
    if (survey_cmd->parsed()) return run_survey(survey);
    if (verify_cmd->parsed()) return run_verify(verify);
    if (sample_cmd->parsed()) return run_sample(sample);
    if (pack_cmd->parsed()) return run_pack(pack);
    if (diff_cmd->parsed()) return run_diff(diff);
    return kExitUsage;
}
