// End-to-end tests of where the tool's outputs go: a device, a FIFO or a socket named as an
// output is written as it is and stays what it was; a link is written through; a directory is
// refused; any name the file system takes works. Also every output that cannot be written
// (exit status 2), what an interrupted extract or pack says, counts in words, and each
// command's help.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"
#include "support/cli.hpp"

extern char** environ;

namespace test_support {
namespace {

using namespace brenvold_dat;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kPlain = 0x5D000001;
constexpr std::uint32_t kPacked = 0x4A000002;

std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Names in `dir`, to see that nothing was left beside an output.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Reads a FIFO on a thread of its own, from before the tool opens it until the tool closes it.
class FifoReader {
public:
    explicit FifoReader(fs::path fifo) : fifo_(std::move(fifo)) {
        thread_ = std::thread([this] {
            const int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            char buf[65536];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                bytes_.insert(bytes_.end(), buf, buf + n);
            }
            ::close(fd);
        });
    }
    // What came through. A writer that never came is stood in for, so that the reader ends.
    Bytes finish() {
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        thread_.join();
        return bytes_;
    }
    ~FifoReader() {
        if (thread_.joinable()) finish();
    }

private:
    fs::path fifo_;
    Bytes bytes_;
    std::thread thread_;
};

// A device node of our own in the test's directory; nothing when the system does not allow it.
std::optional<fs::path> make_device(const fs::path& at, unsigned major, unsigned minor) {
    if (::mknod(at.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0) return std::nullopt;
    return at;
}

bool is_char_device(const fs::path& p, unsigned major, unsigned minor) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && ::major(st.st_rdev) == major &&
           ::minor(st.st_rdev) == minor;
}

// A small archive, the tree extract makes of it, and what each of cat, sample and pack writes
// into a plain file: the bytes every other kind of output must receive.
class Outputs : public ::testing::Test {
protected:
    struct Command {
        std::string name;
        std::function<std::vector<std::string>(const fs::path& out)> args;
        Bytes expected;
    };

    void SetUp() override {
        if (!tool_built()) GTEST_SKIP() << "the tool is not built";
        ArchiveWriter w(256);
        w.add_file(kPlain, random_bytes(3000, 5));
        w.add_file(kPacked, text_like_bytes(5000, 6), {.compressed = true});
        archive = write_archive(dir, w, "a.dat");
        ASSERT_EQ(tool({"extract", archive, "-o", tree, "--quiet"}).exit_status, 0);
        commands = {
            {"cat", [&](const fs::path& out) { return std::vector<std::string>{"cat", archive, "0x5D000001", "-o", out}; },
             random_bytes(3000, 5)},
            {"sample", [](const fs::path& out) { return std::vector<std::string>{"sample", out, "--force"}; }, {}},
            {"pack", [&](const fs::path& out) { return std::vector<std::string>{"pack", tree, "-o", out, "--force"}; }, {}},
        };
        for (Command& c : commands) {
            if (!c.expected.empty()) continue;
            const fs::path reference = dir / ("reference-" + c.name);
            const ProcessResult r = tool(c.args(reference));
            ASSERT_EQ(r.exit_status, 0) << r.err;
            c.expected = read_file(reference);
            fs::remove(reference);
        }
    }

    // A fresh directory per case, so that what a case leaves is seen.
    fs::path case_dir(const std::string& name) {
        const fs::path d = dir / name;
        fs::create_directories(d);
        return d;
    }

    TempDir dir;
    fs::path archive;
    fs::path tree = dir / "tree";
    std::vector<Command> commands;
};

TEST_F(Outputs, SpecialFilesAreWrittenAsTheyAreAndLinksThrough) {
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        // A device with /dev/null's numbers: written to, still the same device afterwards.
        {
            const fs::path d = case_dir(c.name + "-device");
            if (auto dev = make_device(d / "null", 1, 3)) {
                const ProcessResult r = tool(c.args(*dev));
                EXPECT_EQ(r.exit_status, 0) << r.err;
                EXPECT_TRUE(is_char_device(*dev, 1, 3));
                EXPECT_EQ(names_in(d), std::vector<std::string>{"null"});
            } else {
                ASSERT_EQ(errno, EPERM) << "mknod: " << std::strerror(errno);
            }
        }
        // A FIFO with a reader: it receives the bytes and stays a FIFO.
        {
            const fs::path d = case_dir(c.name + "-fifo");
            const fs::path fifo = d / "pipe";
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            FifoReader reader(fifo);
            const ProcessResult r = tool(c.args(fifo));
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(reader.finish(), c.expected);
            EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
            EXPECT_EQ(names_in(d), std::vector<std::string>{"pipe"});
        }
        // A link to a file: the file takes the bytes, the link stays a link to it.
        {
            const fs::path d = case_dir(c.name + "-link");
            std::ofstream(d / "old.dat") << "old";
            fs::create_symlink("old.dat", d / "link.dat");
            const ProcessResult r = tool(c.args(d / "link.dat"));
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_TRUE(fs::is_symlink(d / "link.dat"));
            EXPECT_EQ(fs::read_symlink(d / "link.dat"), "old.dat");
            EXPECT_EQ(read_file(d / "old.dat"), c.expected);
            EXPECT_EQ(names_in(d), (std::vector<std::string>{"link.dat", "old.dat"}));
        }
        // A dangling link, through another link into a directory of its own: its target is made.
        {
            const fs::path d = case_dir(c.name + "-dangling");
            fs::create_directories(d / "sub");
            fs::create_symlink("sub/new.dat", d / "hop.dat");
            fs::create_symlink(d / "hop.dat", d / "link.dat");
            const ProcessResult r = tool(c.args(d / "link.dat"));
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_TRUE(fs::is_symlink(d / "link.dat"));
            EXPECT_TRUE(fs::is_symlink(d / "hop.dat"));
            EXPECT_EQ(read_file(d / "sub" / "new.dat"), c.expected);
            EXPECT_EQ(names_in(d / "sub"), std::vector<std::string>{"new.dat"});
        }
        // The longest name a file system takes: the temporary name beside it must fit too, also
        // where shortening it would cut a character in two.
        {
            const fs::path d = case_dir(c.name + "-long");
            const std::string names[] = {std::string(255, 'n'), std::string(242, 'e') + "\xC3\xA9" + std::string(11, 'e')};
            for (const std::string& name : names) {
                ASSERT_EQ(name.size(), 255u);
                const ProcessResult r = tool(c.args(d / name));
                EXPECT_EQ(r.exit_status, 0) << r.err;
                EXPECT_EQ(read_file(d / name), c.expected);
            }
            EXPECT_EQ(names_in(d).size(), 2u) << "no temporary file left";
        }
    }
}

TEST_F(Outputs, WhatCannotBeWrittenIsRefusedWithExitStatusTwo) {
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        // A directory where the file is to go (for cat, -o DIR puts it at DIR/<TT>/<IIIIIIII>.bin).
        {
            const fs::path d = case_dir(c.name + "-dir");
            const fs::path blocking = c.name == "cat" ? tree_path_of(d / "out", kPlain) : d / "out";
            fs::create_directories(blocking);
            const ProcessResult r = tool(c.args(d / "out"));
            EXPECT_EQ(r.exit_status, 2);
            EXPECT_EQ(r.err, "brenvold-dat: " + blocking.string() + " is a directory\n");
            EXPECT_TRUE(fs::is_empty(blocking));
        }
        // A link to a directory, for the commands that do not write into one.
        if (c.name != "cat") {
            const fs::path d = case_dir(c.name + "-dirlink");
            fs::create_directories(d / "real");
            fs::create_symlink("real", d / "out");
            const ProcessResult r = tool(c.args(d / "out"));
            EXPECT_EQ(r.exit_status, 2);
            EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;
            EXPECT_EQ(line_count(r.err), 1u) << r.err;
            EXPECT_TRUE(fs::is_empty(d / "real"));
        }
        // A device that is always full (/dev/full's numbers): a write error, and still that device.
        {
            const fs::path d = case_dir(c.name + "-full");
            if (auto dev = make_device(d / "full", 1, 7)) {
                const ProcessResult r = tool(c.args(*dev));
                EXPECT_EQ(r.exit_status, 2);
                EXPECT_EQ(r.err, "brenvold-dat: cannot write " + dev->string() + ": No space left on device\n");
                EXPECT_TRUE(is_char_device(*dev, 1, 7));
            } else {
                ASSERT_EQ(errno, EPERM) << "mknod: " << std::strerror(errno);
            }
        }
        // A directory that is not there: no temporary file can be made for the output.
        {
            const ProcessResult r = tool(c.args(dir / "absent" / "out.dat"));
            EXPECT_EQ(r.exit_status, 2);
            EXPECT_NE(r.err.find((dir / "absent").string()), std::string::npos) << r.err;
            EXPECT_EQ(line_count(r.err), 1u) << r.err;
        }
    }
}

TEST_F(Outputs, TheSystemsFullDeviceStaysADevice) {
    if (!is_char_device("/dev/full", 1, 7)) GTEST_SKIP() << "no /dev/full here";
    const ProcessResult r = tool({"cat", archive, "0x5D000001", "-o", "/dev/full"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "brenvold-dat: cannot write /dev/full: No space left on device\n");
    EXPECT_TRUE(is_char_device("/dev/full", 1, 7));
}

TEST_F(Outputs, AnInputIsRefusedThroughALink) {
    const Bytes before = read_file(archive);
    const fs::path link = dir / "alias.dat";
    fs::create_symlink(archive, link);
    ProcessResult r = tool({"cat", archive, "0x5D000001", "-o", link});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("refusing to write " + link.string()), std::string::npos) << r.err;

    // extract's index.json, written over whatever the options say, is no exception.
    const fs::path out = case_dir("out");
    fs::create_symlink(archive, out / "index.json");
    r = tool({"extract", archive, "-o", out, "--force"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("refusing to write " + (out / "index.json").string()), std::string::npos) << r.err;
    EXPECT_EQ(read_file(archive), before);
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(Outputs, CountsAreInWords) {
    // One file of type 0x6C, and a copy whose only file is damaged (its stream declares more
    // bytes than its tokens make).
    ArchiveWriter one(256);
    one.add_file(0x6C000001, text_like_bytes(900, 3), {.compressed = true});
    const fs::path single = write_archive(dir, one, "one.dat");
    ArchiveWriter bad(256);
    Bytes stream = compress_lrs(text_like_bytes(900, 3));
    const std::uint32_t declared = 1000;
    std::memcpy(stream.data(), &declared, 4);
    const std::uint32_t at = bad.store(stream);
    bad.add_entry({1, 0x6C000001, at, static_cast<std::uint32_t>(stream.size()), 0, 0});
    const fs::path damaged = write_archive(dir, bad, "bad.dat");
    const fs::path out = dir / "one-tree";
    // The same file, one more of a single byte, and one header field changed.
    ArchiveWriter other(256);
    other.header().dataset = 9;
    other.add_file(0x6C000001, text_like_bytes(900, 3), {.compressed = true});
    other.add_file(0x6C000002, Bytes{7});
    write_archive(dir, other, "other.dat");

    struct Case {
        std::vector<std::string> args;
        std::string expected;  // the start of standard output's last line
    };
    const std::vector<Case> cases = {
        {{"verify", single}, "1 file checked, 0 problems"},
        {{"verify", damaged}, "1 file checked, 1 problem"},
        {{"verify", archive}, "2 files checked, 0 problems"},
        {{"extract", single, "-o", out}, "extracted 1 file ("},
        {{"pack", out, "-o", dir / "one-again.dat"}, "packed 1 file ("},
        {{"diff", single, dir / "one-again.dat"}, single.string() + " and " + (dir / "one-again.dat").string() + " hold the same 1 file"},
        {{"diff", single, dir / "other.dat"},
         single.string() + " and " + (dir / "other.dat").string() +
             " differ: 0 only in A, 1 only in B, 0 with other content, 0 with other metadata, 1 header field differs, 1 the same"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = tool(c.args);
        const auto lines = lines_of(r.out);
        ASSERT_FALSE(lines.empty()) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(lines.back().rfind(c.expected, 0), 0u) << lines.back();
        EXPECT_EQ(r.out.find(" 1 files"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(" 1 problems"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(" 1 header fields"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(" 1 bytes"), std::string::npos) << r.out;
    }
}

TEST_F(Outputs, AnEmptyTypeIsAUsageError) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ls", archive, "--type", ""}, {"extract", archive, "-o", dir / "t", "--type", ""}}) {
        const ProcessResult r = tool(args);
        EXPECT_EQ(r.exit_status, 2) << testing::PrintToString(args);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(r.err, "brenvold-dat: --type needs a file type (hexadecimal 00 to FF, such as 13 or 0x13), not an empty text\n");
    }
    EXPECT_FALSE(fs::exists(dir / "t"));
}

TEST(CliHelp, EachCommandsHelpNamesOnlyItsOwnOptions) {
    if (!tool_built()) GTEST_SKIP() << "the tool is not built";
    const std::vector<std::pair<std::string, bool>> commands = {  // command, takes --dec
        {"info", false}, {"ls", false},     {"cat", true},     {"extract", false}, {"dump", true},
        {"survey", false}, {"verify", false}, {"sample", false}, {"pack", false},    {"diff", false},
    };
    for (const auto& [name, takes_dec] : commands) {
        const ProcessResult r = tool({name, "--help"});
        EXPECT_EQ(r.exit_status, 0) << name;
        EXPECT_EQ(r.out.find("--dec") != std::string::npos, takes_dec) << name << ":\n" << r.out;
    }
    EXPECT_NE(tool({"--help"}).out.find("--dec"), std::string::npos);
}

// ---- progress and interrupts ----

TEST_F(Outputs, ExtractsBarCountsWhatItsSummaryCounts) {
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script(1) is needed for a terminal";
    // The compressed file makes stored and content bytes differ.
    const fs::path out = dir / "shown";
    const ProcessResult r = run_process(
        "/usr/bin/script", {"-qec", "TERM=xterm sh -c '\"$0\" extract \"$1\" -o \"$2\"' " + bin_path("brenvold-dat").string() +
                                        " " + archive.string() + " " + out.string(),
                            "/dev/null"});
    ASSERT_EQ(r.exit_status, 0) << r.out;
    std::smatch total, summary;
    ASSERT_TRUE(std::regex_search(r.out, total, std::regex(R"(files, [0-9.]+ [KMG]?i?B/([0-9.]+ [KMG]?i?B))"))) << r.out;
    ASSERT_TRUE(std::regex_search(r.out, summary, std::regex(R"(extracted 2 files \(([^)]*)\))"))) << r.out;
    EXPECT_EQ(total[1], summary[1]) << r.out;
}

// Starts the tool with standard output to /dev/null and standard error to `err`, SIGINT at its
// default whatever ours is; waits until `ready` holds, sends SIGINT and returns the wait status
// (or -1 when `ready` never held).
int interrupt_when(const std::vector<std::string>& args, const fs::path& err, const std::function<bool()>& ready) {
    const std::string program = bin_path("brenvold-dat").string();
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool seen = false;
    while (!(seen = ready()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seen ? status : -1;
}

std::size_t files_in(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        n += it->is_regular_file(ec) ? 1 : 0;
    }
    return n;
}

TEST(CliInterrupt, ExtractSaysWhatItWroteAndHowToResume) {
    if (!tool_built()) GTEST_SKIP() << "the tool is not built";
    TempDir dir;
    // Enough files that an interrupt lands in the middle, on one thread.
    constexpr std::uint32_t kFiles = 30000;
    ArchiveWriter w(1024);
    const Bytes content = random_bytes(2000, 9);
    for (std::uint32_t i = 0; i < kFiles; ++i) w.add_file(0x5D000000 | i, content);
    const fs::path archive = write_archive(dir, w, "big.dat");
    const fs::path out = dir / "out", err = dir / "err.txt";

    const int status = interrupt_when({"extract", archive, "-o", out, "--jobs", "1"}, err,
                                      [&] { return fs::exists(out / "5D") && !fs::is_empty(out / "5D"); });
    ASSERT_NE(status, -1) << "extract wrote nothing";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const std::string said = as_string(read_file(err));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(said, m, std::regex("brenvold-dat: interrupted: ([0-9]+) files? written to " + out.string() +
                                                     "; run the same command with --skip-existing to resume\n")))
        << said;
    const std::size_t written = files_in(out);
    ASSERT_LT(written, kFiles) << "extract finished before it was interrupted";
    EXPECT_LE(std::stoull(m[1]), written);

    // Resumed, it writes the rest and the index.
    const ProcessResult resumed = tool({"extract", archive, "-o", out, "--skip-existing", "--quiet"});
    EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
    EXPECT_EQ(files_in(out), kFiles + 1);

    // With --force each file is written under a temporary name and renamed over the old one:
    // interrupted, none of those names is left in the tree.
    const fs::path first = tree_path_of(out, 0x5D000000);
    struct stat before {};
    ASSERT_EQ(::stat(first.c_str(), &before), 0);
    const int forced = interrupt_when({"extract", archive, "-o", out, "--jobs", "1", "--force"}, err, [&] {
        struct stat now {};
        return ::stat(first.c_str(), &now) == 0 && now.st_ino != before.st_ino;
    });
    ASSERT_NE(forced, -1) << "extract --force replaced nothing";
    ASSERT_TRUE(WIFEXITED(forced)) << "ended by signal " << WTERMSIG(forced);
    EXPECT_EQ(WEXITSTATUS(forced), 130);
    EXPECT_EQ(files_in(out), kFiles + 1) << "a temporary file was left behind";
}

TEST(CliInterrupt, PackSaysNothingWasLeftBehind) {
    if (!tool_built()) GTEST_SKIP() << "the tool is not built";
    TempDir dir;
    for (std::uint32_t i = 0; i < 64; ++i) {
        const fs::path p = tree_path_of(dir / "t", 0x4A000000 | i);
        fs::create_directories(p.parent_path());
        const Bytes text = text_like_bytes(1 << 20, i);
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
    }
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const int status = interrupt_when({"pack", dir / "t", "-o", out / "x.dat", "--compress", "all", "--jobs", "1"},
                                      dir / "err.txt", [&] { return !fs::is_empty(out); });
    ASSERT_NE(status, -1) << "pack made no temporary file";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(as_string(read_file(dir / "err.txt")),
              "brenvold-dat: interrupted: " + (out / "x.dat").string() + " not written, nothing left behind\n");
    EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace test_support
