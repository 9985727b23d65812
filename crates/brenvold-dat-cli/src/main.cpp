// brenvold-dat: the command-line tool for DAT archives. main only parses and dispatches; each
// command lives in its own run function (commands.hpp).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "common.hpp"

namespace {

using namespace brenvold_dat::cli;

// Levenshtein distance, to suggest the command a mistyped name was meant to be.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // A single row of the distance table is kept. After i rounds, row[j] is the distance between
    // the first i characters of a and the first j of b; the starting row is j insertions into an
    // empty text.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value for j - 1, which the inner loop has already overwritten
        // by the time it is needed.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // row[j] is still the previous row's value here (drop a character of a), row[j - 1] is
            // already this row's (insert one of b), and diagonal replaces or keeps a character. A
            // swap counts as two edits: "sl" to "ls" is 2.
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
    // The comparison below is strict, so at most two edits are accepted and the first command wins
    // a tie. "extarct" is 2 away from "extract" and gets the suggestion.
    std::size_t best_distance = 3;  // suggest only close names
    // The filter that accepts everything is needed: without a filter, get_subcommands gives only
    // the commands that were parsed, and nothing is parsed yet when this runs.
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

// The parser's complaint in the tool's own words; the texts of our own validators pass as they are.
std::string parse_error_text(const CLI::ParseError& e, int argc, char** argv) {
    // CLI11's message has to be taken apart as text, so the matches below depend on its wording. A
    // message that fits none of them is passed on unchanged, or as the general form of its kind.
    const std::string what = e.what();
    // For messages of the form "NAME: what is wrong". Without a colon, find gives npos and name is
    // the whole message.
    const std::string name = what.substr(0, what.find(':'));
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        // "The following argument(s) were not expected: a b"
        const std::size_t colon = what.find(": ");
        // Only the first leftover argument is named: from "...: --foo bar" the result is "unknown
        // option '--foo'".
        const std::string rest = colon == std::string::npos ? what : what.substr(colon + 2);
        const std::string first = rest.substr(0, rest.find(' '));
        return (first.rfind('-', 0) == 0 ? "unknown option '" : "unexpected argument '") + first + "'";
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e)) {
        // Raised by require_subcommand in run(). CLI11 reports the missing command here and not
        // the option that stood in its place, so the option is taken from argv.
        if (what.rfind("A subcommand is required", 0) == 0) {
            // The first argument was an option (a mistyped command is caught before parsing).
            return argc > 1 ? "unknown option '" + std::string(argv[1]) + "'" : "no command given";
        }
        // "ARCHIVE is required" becomes "missing ARCHIVE".
        const std::size_t at = what.find(" is required");
        if (at != std::string::npos) return "missing " + what.substr(0, at);
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
        if (what.find("At Most") != std::string::npos) return name + " given more than once";
        if (what.find("missing") != std::string::npos) return name + " needs a value";
        return name + ": wrong number of values";
    }
    // Includes the texts thrown by add_number and returned by the path, profile and layout checks.
    return what;
}

// Prints the complaint, then points at the help of the command in use. get_subcommands without a
// filter gives the parsed commands, so a mistake in pack's options leads to the help of pack, and
// one before any command to the general help.
int usage_error(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
    print_error(parse_error_text(e, argc, argv));
    std::string help = kToolName;
    for (const CLI::App* sub : app.get_subcommands()) help += " " + sub->get_name();
    std::fprintf(stderr, "Run '%s --help' for usage.\n", help.c_str());
    return kExitUsage;
}

// A whole number option within [min, max], strictly decimal: no sign, no fraction, nothing the
// target cannot hold (CLI11's own conversion wraps -1 around).
template <class T>
CLI::Option* add_number(CLI::App* cmd, const std::string& names, const std::string& shown, T& target,
                        std::uint64_t min, std::uint64_t max, const std::string& help) {
    // The option is registered as a string, so CLI11 converts nothing and the callback does the
    // reading. The callback runs during parse, after add_number has returned: shown, min and max
    // are therefore copied, while target is held by reference and must outlive the parse. An
    // option that is not given leaves target as it was.
    return cmd->add_option_function<std::string>(
        names,
        [&target, shown, min, max](const std::string& text) {
            std::uint64_t value = 0;
            // from_chars stops at the first character that is no digit, so end has to be compared
            // with the end of the text: "12x" leaves the x unread. A sign gives no number at all,
            // and 18446744073709551616, one past the largest 64-bit value, sets ec.
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
            if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
                // CLI11 joins the two parts with a colon, as in "--jobs: expected a whole number
                // from 1 to 1024, not '0'". It is a ParseError, so it comes out of app.parse and
                // ends in usage_error.
                throw CLI::ValidationError(shown, "expected a whole number from " + std::to_string(min) + " to " +
                                                      std::to_string(max) + ", not '" + text + "'");
            }
            // The cast loses nothing as long as the caller's max fits in T; that is for each call
            // of add_number to keep.
            target = static_cast<T>(value);
        },
        help);
}

// A path option or argument: an empty text is a mistake, not the current directory.
const CLI::Validator kPath(
    [](std::string& text) { return text.empty() ? std::string("needs a path, not an empty text") : std::string(); },
    "PATH");

// Builds the parser, answers a lone help or version request, catches a mistyped command, then
// parses and hands the filled options to the command's run function. The order matters: the
// footers are settled before any help is written, and the check for a mistyped command needs the
// commands to be built. What a run function throws is not caught here but in main.
int run(int argc, char** argv) {
    CLI::App app{"Inspects, extracts, checks and makes DAT archives.", kToolName};
    // The same text is put together again below for a lone --version; the two have to stay alike.
    app.set_version_flag("--version", std::string(kToolName) + " " + BRENVOLD_DAT_VERSION);
    // Exactly one command: none at all is an error of the parser, which parse_error_text puts into
    // words.
    app.require_subcommand(1, 1);
    const std::string ids_text = "Ids: 0x13000001 or 13000001 (hexadecimal), or decimal with --dec; printed as 0x%08X.";
    const std::string status_text =
        "Exit status: 0 success, 1 a problem in the data, 2 a usage error, an archive that cannot be opened\n"
        "or an output that cannot be written.";
    // Has to be set before the first add_subcommand: a new command takes over its parent's footer
    // at that moment, and the loop after the last command recognizes the inherited ones by
    // comparing texts.
    app.footer(ids_text + "\n" + status_text);
    auto add_jobs = [](CLI::App* cmd, unsigned& jobs) {
        add_number(cmd, "-j,--jobs", "--jobs", jobs, 1, 1024, "Threads to use, 1 to 1024 (default: one per core)");
    };

    // When the first argument names a command, only that command is built: building every
    // command, each option with its validators, costs more than the rest of a short command's
    // start. Anything else (help, a mistyped command, an option first) gets them all.
    constexpr std::string_view kCommands[] = {"info",   "ls",     "cat",    "extract", "dump",
                                              "survey", "verify", "sample", "pack",    "diff",
                                              "mount",  "unmount", "serve"};
    // Without arguments this is an empty view, which matches no command, so all of them are built.
    const std::string_view first_arg = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    // A command left out of kCommands would still work: its name would not be recognized here, and
    // every command would be built, its own included. A name listed without a block below would
    // end as an unknown command.
    const bool one_command = std::find(std::begin(kCommands), std::end(kCommands), first_arg) != std::end(kCommands);
    auto wanted = [&](std::string_view name) { return !one_command || name == first_arg; };

    // The pattern for every command below: the options live outside the if, because CLI11 keeps
    // references to their fields and fills them during parse, and the pointer stays null when the
    // command is not built, which the dispatch at the end tests.
    InfoOptions info;
    CLI::App* info_cmd = nullptr;
    if (wanted("info")) {
        info_cmd = app.add_subcommand("info", "Header fields, file counts per type, compressed count, stored bytes");
        info_cmd->add_option("ARCHIVE", info.archive, "The DAT archive")->required();
        info_cmd->add_flag("--json", info.json, "Write JSON");
    }

    LsOptions ls;
    CLI::App* ls_cmd = nullptr;
    if (wanted("ls")) {
        ls_cmd = app.add_subcommand("ls", "One line per directory entry, in ascending id");
        ls_cmd->add_option("ARCHIVE", ls.archive, "The DAT archive")->required();
        // The callback runs only when --type is given, so ls.type otherwise keeps its initial
        // value. The text is stored as typed; nothing here checks that it is a type.
        ls_cmd->add_option_function<std::string>(
            "--type", [&ls](const std::string& text) { ls.type = text; },
            "Only files of this type (top byte of the id, hexadecimal: 13 or 0x13)");
        ls_cmd->add_flag("--long", ls.long_format, "Add the decompressed size of compressed files");
        ls_cmd->add_flag("--json", ls.json, "Write JSON: an array of entries");
    }

    CatOptions cat;
    CLI::App* cat_cmd = nullptr;
    if (wanted("cat")) {
        cat_cmd = app.add_subcommand("cat", "Write a file's content (decompressed) to standard output or a file");
        cat_cmd->add_option("ARCHIVE", cat.archive, "The DAT archive")->required();
        cat_cmd->add_option("ID", cat.ids, "The file id; several ids need -o DIR")->required();
        cat_cmd->add_flag("--dec", cat.decimal, "The ids are decimal");
        cat_cmd->add_flag("--raw", cat.raw, "The bytes as stored, not decompressed");
        cat_cmd->add_flag("--salvage", cat.salvage, "Write a damaged file's readable bytes anyway (exit status 1)");
        cat_cmd->add_option("-o,--output", cat.output,
                            "Write to this file (- for standard output), or into this directory as DIR/<TT>/<IIIIIIII>.bin")
            ->check(kPath);
    }

    ExtractOptions extract;
    CLI::App* extract_cmd = nullptr;
    if (wanted("extract")) {
        extract_cmd = app.add_subcommand("extract", "Write every file to DIR/<TT>/<IIIIIIII>.bin");
        extract_cmd->add_option("ARCHIVE", extract.archive, "The DAT archive")->required();
        extract_cmd->add_option("-o,--output", extract.output_dir, "The directory to write into")->required()->check(kPath);
        extract_cmd->add_option_function<std::string>(
            "--type", [&extract](const std::string& text) { extract.type = text; },
            "Only files of this type (hexadecimal)");
        extract_cmd->add_option("--ids", extract.ids_file, "Only the ids listed in this file, one a line (- for standard input)")
            ->check(kPath);
        add_jobs(extract_cmd, extract.jobs);
        // The pointer is kept for --skip-existing below, which excludes it: giving both is a usage
        // error, so a run either overwrites existing files or leaves them alone.
        CLI::Option* force = extract_cmd->add_flag("-f,--force", extract.force, "Overwrite files that already exist");
        extract_cmd->add_flag("--skip-existing", extract.skip_existing, "Leave files that already exist alone (resume)")
            ->excludes(force);
        extract_cmd->add_flag("--salvage", extract.salvage, "Write damaged files' readable bytes anyway (exit status 1)");
        extract_cmd->add_flag("-q,--quiet", extract.quiet, "No progress bar");
    }

    DumpOptions dump;
    CLI::App* dump_cmd = nullptr;
    if (wanted("dump")) {
        dump_cmd = app.add_subcommand("dump", "Decode a file by its type (Region for 0x13) and print it as JSON");
        dump_cmd->add_option("ARCHIVE", dump.archive, "The DAT archive")->required();
        dump_cmd->add_option("ID", dump.id, "The file id")->required();
        dump_cmd->add_flag("--dec", dump.decimal, "The id is decimal");
    }

    SurveyOptions survey;
    CLI::App* survey_cmd = nullptr;
    if (wanted("survey")) {
        survey_cmd = app.add_subcommand("survey", "The vertex-modulation survey's report over every Region");
        survey_cmd->add_option("ARCHIVE", survey.archive, "The DAT archive")->required();
        survey_cmd->add_flag("--json", survey.json, "Write JSON");
        survey_cmd->add_flag("-q,--quiet", survey.quiet, "No line on standard error per Region that does not decode");
        survey_cmd->add_option("--svg", survey.svg, "Also write the chart as SVG to FILE (a range bar per report row)")
            ->check(kPath);
        survey_cmd->add_option("--html", survey.html, "Also write one self-contained HTML page (report and chart) to FILE")
            ->check(kPath);
        add_jobs(survey_cmd, survey.jobs);
    }

    VerifyOptions verify;
    CLI::App* verify_cmd = nullptr;
    if (wanted("verify")) {
        verify_cmd = app.add_subcommand(
            "verify", "Check the archive as a whole and every file in it; report each fault");
        // A footer of its own takes the place of the inherited one, so it has to state the exit
        // status itself.
        verify_cmd->footer(
            "Checks the header against the file, the directory's order and shape, blocks used twice,\n"
            "blocks past the declared end and the free list; then every file: a chain past the end or\n"
            "looping, a short decompression, a Region that does not decode.\n"
            "Each finding is one line: 'ARCHIVE: kind: message' for the archive as a whole, 'ID: kind:\n"
            "message' for a file; then 'N files checked, M problems'. --json writes {\"files_checked\": N,\n"
            "\"problems\": [{\"id\", \"kind\", \"message\"}, ...]}, \"id\" null for the archive as a whole.\n"
            "Exit status: 0 nothing found; 1 problems found (a file that is no archive at all included);\n"
            "2 a usage error, a file that cannot be opened or read, or a report that cannot be written.");
        verify_cmd->add_option("ARCHIVE", verify.archive, "The DAT archive")->required();
        add_jobs(verify_cmd, verify.jobs);
        verify_cmd->add_flag("--json", verify.json, "Write JSON");
    }

    SampleOptions sample;
    CLI::App* sample_cmd = nullptr;
    if (wanted("sample")) {
        sample_cmd = app.add_subcommand("sample", "Write a synthetic archive, the same for the same seed");
        sample_cmd->add_option("OUT", sample.output, "The archive to write (- for standard output)")->required()->check(kPath);
        // The validator accepts by returning an empty text and refuses by returning the message.
        // capture_default_str puts the field's initial value into the help, so that default is not
        // written out a second time.
        sample_cmd->add_option("--profile", sample.profile,
                               "small: a few Regions and other files; portal: tens of thousands of files, "
                               "a few hundred MB; dense: about a million small files in 256-byte blocks")
            ->check(CLI::Validator(
                [](std::string& p) {
                    return p == "small" || p == "portal" || p == "dense"
                               ? std::string()
                               : "'" + p + "' is not a profile (small, portal or dense)";
                },
                "PROFILE"))
            ->capture_default_str();
        sample_cmd->add_option("--layout", sample.layout,
                               "contiguous: the directory's nodes written together after the files; scattered: "
                               "files in no order and the nodes among them, as in an archive grown by patches")
            ->check(CLI::Validator(
                [](std::string& l) {
                    return l == "contiguous" || l == "scattered"
                               ? std::string()
                               : "'" + l + "' is not a layout (contiguous or scattered)";
                },
                "LAYOUT"))
            ->capture_default_str();
        // The whole 64-bit range is allowed, so only the overflow check of from_chars can refuse a
        // number for being too large. The default in the help is plain text and has to follow the
        // initial value of sample.seed.
        add_number(sample_cmd, "--seed", "--seed", sample.seed, 0, UINT64_MAX, "Seed of the generator (default: 1)");
        sample_cmd->add_flag("-f,--force", sample.force, "Replace OUT when it exists");
    }

    PackOptions pack;
    CLI::App* pack_cmd = nullptr;
    if (wanted("pack")) {
        pack_cmd = app.add_subcommand("pack", "Build an archive from a tree as extract writes it");
        pack_cmd->add_option("DIR", pack.dir, "The tree: DIR/TT/IIIIIIII.bin files and, when there, DIR/index.json")
            ->required()
            ->check(kPath);
        pack_cmd->add_option("-o,--output", pack.output, "The archive to write")->required()->check(kPath);
        pack_cmd->add_option("--from", pack.from,
                             "Start from every file of this archive; the tree's files replace or add to them")
            ->check(kPath);
        pack_cmd->add_option("--block-size", pack.block_size,
                             "Block size, 5 to 1048576 (default: index.json's, else the --from archive's, else 1024)");
        // IsMember compares exactly, so "Keep" is refused.
        pack_cmd->add_option("--compress", pack.compress,
                             "keep: compressed as index.json or the --from archive says, files they do not know "
                             "stored as they are; none; all; auto: compressed only where smaller")
            ->check(CLI::IsMember({"keep", "none", "all", "auto"}))
            ->capture_default_str();
        add_jobs(pack_cmd, pack.jobs);
        pack_cmd->add_flag("-f,--force", pack.force, "Replace OUT if it exists");
        pack_cmd->add_flag("--skip-unknown", pack.skip_unknown, "Leave out paths that are not TT/IIIIIIII.bin");
        pack_cmd->add_flag("--salvage", pack.salvage,
                           "Take a damaged file of the --from archive as far as it reads (exit status 1)");
        pack_cmd->footer("Without index.json: header fields 0, every file's timestamp, version and other flags 0 "
                         "(or those of the --from archive's file of the same id). The output is the same for the "
                         "same input, written beside OUT and renamed into place when complete.");
    }

    DiffOptions diff;
    CLI::App* diff_cmd = nullptr;
    if (wanted("diff")) {
        diff_cmd = app.add_subcommand("diff", "Files only in A, only in B, with other content or metadata");
        diff_cmd->add_option("A", diff.a, "The first archive")->required()->check(kPath);
        diff_cmd->add_option("B", diff.b, "The second archive")->required()->check(kPath);
        diff_cmd->add_flag("--json", diff.json, "Write JSON");
        diff_cmd->add_flag("--content-only", diff.content_only, "Ignore metadata (flags, timestamps, versions, header)");
        diff_cmd->footer("Exit status: 0 the same, 1 different, 2 an error.");
    }

    MountOptions mount;
    CLI::App* mount_cmd = nullptr;
    if (wanted("mount")) {
        mount_cmd = app.add_subcommand("mount", "Mount archives as a read-only file system: extract's tree, decoded records beside");
        // The archives and the mount point arrive in one list, the mount point last; the parser
        // does not tell them apart. The path check is applied to each of them.
        mount_cmd->add_option("ARCHIVE... MOUNTPOINT", mount.paths, "The archives, then an empty directory to mount them on")
            ->required()
            ->check(kPath);
        mount_cmd->add_flag("-f,--foreground", mount.foreground, "Serve until SIGINT or SIGTERM, then unmount");
        mount_cmd->add_flag("--union", mount.union_view, "One tree: a later archive's file replaces an earlier one's of the same id");
        mount_cmd->add_flag("--salvage", mount.salvage, "A damaged file reads as far as it can instead of EIO");
        // Here -o means mount options, not an output as in the other commands. Without
        // allow_extra_args(false) it could go on taking values: in "-o allow_other a.dat /mnt" the
        // archive and the mount point would be read as further options.
        mount_cmd->add_option("-o", mount.fuse_options, "FUSE mount options, such as allow_other")->allow_extra_args(false);
        mount_cmd->footer(
            "The tree: TT/IIIIIIII.bin for every file (content decompressed), index.json as extract writes it,\n"
            "IIIIIIII.json beside each decoded record (what dump prints), survey.txt (what survey prints).\n"
            "Several archives: a folder each, named after the file without .dat. Without --foreground it\n"
            "returns once the file system answers and serves in the background (its log to the system\n"
            "log); unmount with 'brenvold-dat unmount MOUNTPOINT'.\n"
            "Exit status: 0 mounted (--foreground: unmounted as asked), 2 a usage error, no FUSE here, a\n"
            "mount point that is missing, not a directory or not empty, an archive that cannot be opened.");
    }

    UnmountOptions unmount;
    CLI::App* unmount_cmd = nullptr;
    if (wanted("unmount")) {
        unmount_cmd = app.add_subcommand("unmount", "Unmount what mount mounted");
        unmount_cmd->add_option("MOUNTPOINT", unmount.mount_point, "Where it is mounted")->required()->check(kPath);
    }

    ServeOptions serve;
    CLI::App* serve_cmd = nullptr;
    if (wanted("serve")) {
        serve_cmd = app.add_subcommand("serve", "A local web app over archives: overview, entries, files, records, survey chart, verify, diff");
        serve_cmd->add_option("ARCHIVE", serve.archives, "The DAT archives (two: the diff view compares them)")
            ->required()
            ->check(kPath);
        serve_cmd->add_option("--bind", serve.bind, "The address to listen on (default: 127.0.0.1, this machine only)");
        // 65535 is the largest port number there is. As with --seed, the default named in the help
        // is fixed text that has to agree with the initial value of serve.port.
        add_number(serve_cmd, "--port", "--port", serve.port, 0, 65535, "The port, 0 for any free one (default: 8080)");
        serve_cmd->add_flag("--open", serve.open, "Open the page with xdg-open");
        serve_cmd->footer(
            "Prints its URL as the first line on standard output, then serves until SIGINT or SIGTERM.\n"
            "The page and its HTTP API (GET /api/info, /api/entries, /api/entry/ID, /api/files/ID,\n"
            "/api/records/ID, /api/survey, /api/survey.svg, /api/verify, /api/diff, /api/archives) are\n"
            "read-only; a request whose Host is not the bound address or localhost is refused.\n"
            "Exit status: 0 stopped by a signal, 2 a usage error, an address or port that cannot be used,\n"
            "an archive that cannot be opened.");
    }

    // A command's help speaks only of options it takes: the ids' line only where --dec is one.
    // Commands with a footer of their own keep it.
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        // Equal text means the footer was inherited; verify, pack, diff, mount and serve set their
        // own and are passed over.
        if (sub->get_footer() != app.get_footer()) continue;
        // Looks at the options a command really has, so this has to come after all of them are
        // added. cat and dump take --dec and keep the ids' line; ls does not, and is left with the
        // exit status alone.
        sub->footer(sub->get_option_no_throw("--dec") != nullptr ? app.get_footer() : status_text);
    }

    // Help or version asked for alone is answered here, as the parser would answer it: the parser
    // reports them by throwing, and the first exception a statically linked program throws
    // makes the unwinder sort the frame tables of the whole program, which takes longer than
    // all the rest of the work.
    if (argc == 2) {
        // Only a single argument is handled here. "ls --help" has two and goes through the parser,
        // which gives the help of ls.
        const std::string_view only = argv[1];
        if (only == "--version") {
            write_stdout(std::string(kToolName) + " " + BRENVOLD_DAT_VERSION + "\n");
            return kExitOk;
        }
        if (only == "-h" || only == "--help") {
            // Lists every command, because an option as the first argument is no command name and
            // so made all of them be built.
            write_stdout(app.help());
            return kExitOk;
        }
    }

    // A first argument that is neither an option nor a command is a mistyped command.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string_view first = argv[1];
        // When the first argument is a known command, this list holds just that one, which is
        // enough for the test. The full list is there whenever the name is not known, so
        // unknown_command can choose its suggestion among all commands.
        const auto subs = app.get_subcommands([](const CLI::App*) { return true; });
        const bool known = std::any_of(subs.begin(), subs.end(),
                                       [&](const CLI::App* s) { return s->get_name() == first; });
        if (!known) return unknown_command(app, first);
    }

    try {
        // Fills the option structs and runs the callbacks of add_number and --type.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version: CLI11 prints them itself; through a buffer, so that a failed write is seen.
        if (e.get_exit_code() == 0) {
            std::ostringstream out, err;
            const int status = app.exit(e, out, err);
            write_stdout(out.str());
            return status;
        }
        return usage_error(app, e, argc, argv);
    }

    // The pointer is tested first, since a command that was not built is null. The parse accepted
    // exactly one command, so at most one of these lines applies, and the order among them makes
    // no difference.
    if (info_cmd && info_cmd->parsed()) return run_info(info);
    if (ls_cmd && ls_cmd->parsed()) return run_ls(ls);
    if (cat_cmd && cat_cmd->parsed()) return run_cat(cat);
    if (extract_cmd && extract_cmd->parsed()) return run_extract(extract);
    if (dump_cmd && dump_cmd->parsed()) return run_dump(dump);
    if (survey_cmd && survey_cmd->parsed()) return run_survey(survey);
    if (verify_cmd && verify_cmd->parsed()) return run_verify(verify);
    if (sample_cmd && sample_cmd->parsed()) return run_sample(sample);
    if (pack_cmd && pack_cmd->parsed()) return run_pack(pack);
    if (diff_cmd && diff_cmd->parsed()) return run_diff(diff);
    if (mount_cmd && mount_cmd->parsed()) return run_mount(mount);
    if (unmount_cmd && unmount_cmd->parsed()) return run_unmount(unmount);
    if (serve_cmd && serve_cmd->parsed()) return run_serve(serve);
    // Reached only by a command that was built and parsed but has no line above; a new command
    // needs its block, its name in kCommands and its line here.
    return kExitUsage;
}

}  // namespace

// The one place where anything a command did not handle becomes a line and an exit status.
int main(int argc, char** argv) {
    // A reader that goes away shows as EPIPE on the next write, handled below, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        // Everything from building the parser to the command itself runs inside this try, so an
        // exception from any of them reaches the handler below.
        const int status = run(argc, argv);
        // Output a command wrote through stdio after all: a failure shows only when it is flushed.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            if (errno == EPIPE) return status;  // the command finished; only its reader left early
            // Thrown inside the try, so it is reported by the same handler as a failed write
            // within a command. EIO stands in when errno holds no code, so that the error always
            // carries one.
            throw StdoutWriteError{errno ? errno : EIO};
        }
        return status;
    } catch (...) {
        // Takes no argument, so it has to be called from inside the handler, while the exception
        // is still the current one.
        return report_uncaught();
    }
}
