// End-to-end tests of `brenvold-dat mount` and `unmount`: the mounted tree against extract,
// dump and survey; damaged files; union order; pack from a mount; readers at once; signals; and
// every start-up failure. Each test unmounts whatever it mounted, even when it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"
#include "support/cli.hpp"
#include "support/process.hpp"
#include "support/region_fixtures.hpp"
#include "support/writer_damage.hpp"

// Runs the built tool as a child process and compares what the kernel serves at a temporary mount
// point with what extract, dump, survey and the library give for the same archive. A Mount or
// ForegroundMount holds a mount for one scope and takes it down in its destructor, so the end of a
// block is itself a step in several tests. The kernel's mount table, not the tool's word, decides
// whether something is mounted. A test checks the start result or up() before it touches the tree,
// and lets the server end before it reads the server's log.
extern char** environ;

using namespace brenvold_dat;
namespace fs = std::filesystem;
using test_support::as_string;
using test_support::bin_path;
using test_support::read_file;
using test_support::run_process;
using test_support::TempDir;
using test_support::tool;

namespace {

// Used twice by ForegroundMount: as the longest wait for the mount to appear, and as the time the
// server gets to end before SIGKILL.
constexpr auto kMountWait = std::chrono::seconds(20);

// Compares text with the kernel's mount table, so `point` must be the canonical path: a symlink or
// a relative path never matches. A table that cannot be opened counts as not mounted.
bool mounted(const fs::path& point) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, at;
        // The mount point is the fifth field of a mountinfo line; the four before it are read only
        // to get past them.
        fields >> id >> parent >> dev >> root >> at;
        // The file system type follows the lone dash, so another file system mounted at the same
        // place does not count as ours.
        if (at == point.string() && line.find(" - fuse.brenvold-dat ") != std::string::npos) return true;
    }
    return false;
}

// Detaches whatever is mounted at `point`, so that no test leaves a mount behind.
void force_unmount(const fs::path& point) {
    // Mounts can be stacked on one point, so the table is read again after each detach. The limit
    // of five ends the loop when umount2 keeps failing, and MNT_DETACH works even while a file in
    // the tree is still open.
    for (int i = 0; i < 5 && mounted(point); ++i) ::umount2(point.c_str(), MNT_DETACH);
}

// Whatever gets mounted at a point is detached when this goes out of scope.
struct UnmountGuard {
    // Must be canonical, since it is handed to mounted() as it is.
    fs::path point;
    ~UnmountGuard() { force_unmount(point); }
};

// Mounts in the background and unmounts when it goes out of scope.
class Mount {
public:
    // Starts the tool without --foreground and keeps its outcome in `result` instead of asserting,
    // so each test must check the exit status before it uses the tree.
    Mount(const std::vector<std::string>& archives, const fs::path& point, std::vector<std::string> extra = {})
        : point_(fs::canonical(point)) {
        std::vector<std::string> args{"mount"};
        args.insert(args.end(), archives.begin(), archives.end());
        args.push_back(point_.string());
        args.insert(args.end(), extra.begin(), extra.end());
        result = tool(args);
    }
    ~Mount() {
        // The tool's own unmount gets the first try, and only when something is mounted, so a
        // failed start does not run it for nothing. force_unmount then takes whatever is left.
        if (mounted(point_)) tool({"unmount", point_.string()});
        force_unmount(point_);
    }
    test_support::ProcessResult result;

private:
    fs::path point_;
};

// A mount served in the foreground, its standard error kept in a file.
class ForegroundMount {
public:
    // Spawns the server directly instead of through tool(), because the test needs its pid to
    // signal it and must go on while it runs. Nothing is asserted here: a failed start shows as
    // up() being false.
    ForegroundMount(const std::vector<std::string>& archives, const fs::path& point, const fs::path& log,
                    std::vector<std::string> extra = {})
        : point_(fs::canonical(point)), log_(log) {
        std::vector<std::string> words{bin_path("brenvold-dat").string(), "mount"};
        words.insert(words.end(), archives.begin(), archives.end());
        words.push_back(point_.string());
        words.push_back("--foreground");
        words.insert(words.end(), extra.begin(), extra.end());
        // These pointers lead into the strings of `words`, so `words` must not change or go away
        // before posix_spawn has returned.
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // O_TRUNC empties the log at each start, so tests that mount twice with one log path see
        // only the latest server's lines.
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn returns the error number itself. From here on a pid_ of -1 means there is no
        // child to wait for or signal.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        const auto until = std::chrono::steady_clock::now() + kMountWait;
        // Looks at the mount table every 20 ms until the mount appears. A server that ends early
        // is not noticed here: the loop runs to its deadline, and wait() can still collect the
        // exit status.
        while (pid_ > 0 && !mounted(point_) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~ForegroundMount() {
        // The test on pid_ matters: kill() with -1 would signal every process the user may signal.
        // After a wait() that collected the child, there is nothing left to stop.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait();
        }
        // Needed when the server was killed and so could not unmount by itself.
        force_unmount(point_);
    }
    // Asks the mount table anew at each call, so it turns false once the mount is gone, even if
    // the process still runs.
    bool up() const { return pid_ > 0 && mounted(point_); }
    pid_t pid() const { return pid_; }
    // Waits for the server to end (20 s at most, then kills it); its exit status, or -1.
    int wait() {
        const auto until = std::chrono::steady_clock::now() + kMountWait;
        int status = 0;
        while (pid_ > 0) {
            // With WNOHANG the call returns 0 while the server still runs, which leaves room for
            // the deadline check below.
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // Forgets the pid once it is collected, since the system may give it to another
                // process. A second wait() then returns -1 at once and the destructor sends no
                // signal.
                pid_ = -1;
                // A server ended by a signal gives -1, so a test that expects 0 also proves the
                // signal was handled and not fatal.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // The loop goes on after the kill, so the next rounds collect the child and no zombie
            // stays.
            if (std::chrono::steady_clock::now() > until) ::kill(pid_, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    std::string log() const { return as_string(read_file(log_)); }

private:
    fs::path point_, log_;
    pid_t pid_ = -1;
};

// Every regular file under `root`, by path relative to it.
std::map<std::string, std::vector<std::uint8_t>> files_under(const fs::path& root) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
    }
    return out;
}

// open() then read() of a whole file: the bytes, or the errno of the read that failed.
std::pair<std::vector<std::uint8_t>, int> read_through(const fs::path& p) {
    std::vector<std::uint8_t> bytes;
    const int fd = ::open(p.c_str(), O_RDONLY);
    // A failed open gives its errno through the same pair, with no bytes.
    if (fd < 0) return {bytes, errno};
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // Saved before close(), which may set errno itself.
            const int err = errno;
            ::close(fd);
            // The bytes read before the failure are returned too, so a caller can check that a
            // damaged file gave none at all.
            return {bytes, err};
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    return {bytes, 0};
}

// Gives each test a fresh directory with an empty mount point `mnt`. A skip in SetUp keeps the
// test body from running, so no test has to check for the tool or for FUSE again.
class MountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(bin_path("brenvold-dat"))) GTEST_SKIP() << "the tool is not built";
        if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here: mounting needs FUSE";
        fs::create_directory(dir / "mnt");
    }
    fs::path make_sample(const std::string& name, std::uint64_t seed) {
        const fs::path p = dir / name;
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
        // After a failure the path is still returned and the test goes on.
        EXPECT_EQ(tool({"sample", p.string(), "--profile", "small", "--seed", std::to_string(seed)}).exit_status, 0);
        return p;
    }
    // The fixture outlives the locals of the test body, so the mounts in it are taken down before
    // this directory object is destroyed.
    TempDir dir;
};

// ---- the tree ----

TEST_F(MountTest, TreeIsExtractsWithDumpAndSurveyBesideIt) {
    const fs::path archive = make_sample("small.dat", 7);
    ASSERT_EQ(tool({"extract", archive.string(), "-o", (dir / "ex").string(), "-q"}).exit_status, 0);
    const fs::path mnt = dir / "mnt";
    // Kept outside the block so that it outlives the first mount and can be compared with the
    // second.
    std::uint64_t first_ino = 0;
    {
        Mount m({archive.string()}, mnt);
        ASSERT_EQ(m.result.exit_status, 0) << m.result.err;
        // A successful start must say nothing on standard error.
        ASSERT_TRUE(m.result.err.empty()) << m.result.err;

        auto extracted = files_under(dir / "ex");
        auto served = files_under(mnt);
        auto db = DatDatabase::open(archive);
        ASSERT_TRUE(db);
        // The views: a .json per Region holding what dump prints, survey.txt what survey prints.
        std::size_t views = 0;
        for (const DatFileEntry& e : db->entries_of_type(kRegionFileType)) {
            char name[32];
            // Entry 0x13000001 becomes "13/13000001.json": two digits of type as the folder, then
            // all eight digits of the id.
            std::snprintf(name, sizeof name, "13/%08X.json", e.id);
            auto dump = tool({"dump", archive.string(), hex_id(e.id)});
            ASSERT_EQ(dump.exit_status, 0);
            // operator[] makes an empty entry when the view is missing, so a missing view shows as
            // a difference in text and not as a crash.
            EXPECT_EQ(as_string(served[name]), dump.out) << name;
            // Each view that has been checked is taken out, so that what remains can be compared
            // with extract's tree as a whole.
            served.erase(name);
            ++views;
        }
        // Without this, a sample with no Region would pass the loop above unchecked.
        EXPECT_GT(views, 0u);
        EXPECT_EQ(as_string(served["survey.txt"]), tool({"survey", archive.string()}).out);
        served.erase("survey.txt");
        // The rest is extract's tree, index.json included, byte for byte.
        EXPECT_EQ(served, extracted);

        // stat: true sizes (compressed files' from their size word), modes, the entry's time.
        for (const DatFileEntry& e : db->entries()) {
            struct stat st {};
            const fs::path p = test_support::tree_path_of(mnt, e.id);
            ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
            // Looking up with [] may add entries to `extracted`, which does no harm here because
            // the whole maps were compared before.
            EXPECT_EQ(static_cast<std::size_t>(st.st_size), extracted[fs::relative(p, mnt).string()].size()) << p;
            // The whole mode is compared, so an extra write, execute or set-id bit would fail as
            // well.
            EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
            // Entries with timestamp 0 have their time left unchecked.
            if (e.timestamp != 0) {
                EXPECT_EQ(st.st_mtime, static_cast<time_t>(e.timestamp));
            }
        }
        struct stat st {};
        ASSERT_EQ(::stat((mnt / "13").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, S_IFDIR | 0555u);
        ASSERT_EQ(::stat((mnt / "index.json").c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), extracted["index.json"].size());
        first_ino = st.st_ino;

        // Read-only, and names that are not in the listing are not there.
        EXPECT_LT(::open((mnt / "index.json").c_str(), O_WRONLY), 0);
        // Near misses: the extension in capitals, .json added to the full name instead of
        // replacing .bin, and a folder that is no hexadecimal type.
        EXPECT_FALSE(fs::exists(mnt / "13" / "13000001.BIN"));
        EXPECT_FALSE(fs::exists(mnt / "13" / "13000001.bin.json"));
        EXPECT_FALSE(fs::exists(mnt / "ZZ"));
    }
    // The block above has ended, so the destructor of `m` has run and the mount must be gone.
    EXPECT_FALSE(mounted(fs::canonical(mnt)));
    // The same inode numbers at the next mount.
    Mount again({archive.string()}, mnt);
    ASSERT_EQ(again.result.exit_status, 0) << again.result.err;
    struct stat st {};
    ASSERT_EQ(::stat((mnt / "index.json").c_str(), &st), 0);
    // Holds only if inode numbers come from the archive's content or order and not from a counter
    // or an address that changes from run to run.
    EXPECT_EQ(st.st_ino, first_ino);
}

// A round trip: the mounted tree, views included, is packed into a new archive, and diff's exit
// status 0 says that it holds the same as the first.
TEST_F(MountTest, PackFromTheMountGivesTheSameArchive) {
    const fs::path archive = make_sample("small.dat", 3);
    const fs::path mnt = dir / "mnt";
    Mount m({archive.string()}, mnt);
    ASSERT_EQ(m.result.exit_status, 0) << m.result.err;
    auto pack = tool({"pack", mnt.string(), "-o", (dir / "copy.dat").string()});
    ASSERT_EQ(pack.exit_status, 0) << pack.err;
    EXPECT_EQ(pack.out.find("unknown"), std::string::npos) << pack.out;  // the views are left aside silently
    auto diff = tool({"diff", archive.string(), (dir / "copy.dat").string()});
    EXPECT_EQ(diff.exit_status, 0) << diff.out << diff.err;
}

// Several archives side by side, and as one tree where the archive given last wins.
TEST_F(MountTest, SeveralArchivesFolderEachOrUnionLaterWins) {
    // The block sizes differ on purpose, so each archive has to be read with its own. Id
    // 0x41000002 is in both with other content, time and compression; each of the other two ids is
    // in one archive only.
    ArchiveWriter base(512), patch(1024);
    base.add_file(0x41000001, test_support::bytes_of("base one"), {.timestamp = 100});
    base.add_file(0x41000002, test_support::bytes_of("base two"), {.timestamp = 100});
    patch.add_file(0x41000002, test_support::text_like_bytes(3000, 9), {.compressed = true, .timestamp = 200});
    patch.add_file(0x52000003, test_support::bytes_of("patch three"), {.timestamp = 200});
    const fs::path a = test_support::write_archive(dir, base, "base.dat");
    const fs::path b = test_support::write_archive(dir, patch, "patch.dat");
    const fs::path mnt = dir / "mnt";
    {
        Mount m({a.string(), b.string()}, mnt);
        ASSERT_EQ(m.result.exit_status, 0) << m.result.err;
        // Without --union each archive gets a folder named after its file without the extension,
        // so base.dat is served under "base" and both versions of the shared id can be read.
        EXPECT_EQ(as_string(read_file(mnt / "base" / "41" / "41000002.bin")), "base two");
        EXPECT_EQ(read_file(mnt / "patch" / "41" / "41000002.bin"), test_support::text_like_bytes(3000, 9));
        EXPECT_TRUE(fs::exists(mnt / "base" / "index.json"));
        EXPECT_FALSE(fs::exists(mnt / "base" / "52"));
    }
    // Both orders are tried, so that a fixed preference, such as for the newer timestamp, cannot
    // pass as "the last one wins".
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "patch first" : "base first");
        Mount m(reversed ? std::vector<std::string>{b.string(), a.string()} : std::vector<std::string>{a.string(), b.string()},
                mnt, {"--union"});
        ASSERT_EQ(m.result.exit_status, 0) << m.result.err;
        EXPECT_EQ(as_string(read_file(mnt / "41" / "41000001.bin")), "base one");
        EXPECT_EQ(read_file(mnt / "41" / "41000002.bin"),
                  reversed ? test_support::bytes_of("base two") : test_support::text_like_bytes(3000, 9));
        EXPECT_EQ(as_string(read_file(mnt / "52" / "52000003.bin")), "patch three");
        // pack from the union: its index and files are the union's.
        const fs::path copy = dir / (reversed ? "union-r.dat" : "union.dat");
        auto pack = tool({"pack", mnt.string(), "-o", copy.string()});
        ASSERT_EQ(pack.exit_status, 0) << pack.err;
        auto db = DatDatabase::open(copy);
        ASSERT_TRUE(db);
        // Two entries in each archive with one id shared make 2 + 2 - 1 = 3.
        ASSERT_EQ(db->entries().size(), 3u);
        // Time and compression must come from the same archive as the content: 200 and compressed
        // when patch is last, 100 and plain when base is last.
        EXPECT_EQ(db->find(0x41000002)->timestamp, reversed ? 100u : 200u);
        EXPECT_EQ(db->find(0x41000002)->is_compressed(), !reversed);
    }
}

// ---- damaged files ----

TEST_F(MountTest, DamagedFileReadsAsEioLoggedOnceAndSalvageServesWhatReads) {
    ArchiveWriter w(1024);
    w.add_file(0x41000001, test_support::text_like_bytes(5000, 1), {.compressed = true});
    const auto three_blocks = test_support::random_bytes(2500, 2);
    // A 1024-byte block holds a 4-byte link and 1020 bytes of content, so 2500 bytes take three
    // blocks: 1020, 1020 and 460. The content is stored without an entry, so that the chain can be
    // damaged first.
    const std::uint32_t loop = w.store(three_blocks);
    test_support::patch_u32(w, loop + 1024, loop);  // the second block links back to the first
    // The entry still claims all 2500 bytes, while the chain now goes first, second, first and
    // never reaches the third block.
    w.add_entry({0, 0x46000002, loop, 2500, 0, 0});
    const fs::path archive = test_support::write_archive(dir, w, "damaged.dat");
    const fs::path mnt = dir / "mnt";
    auto db = DatDatabase::open(archive);
    ASSERT_TRUE(db);
    // The library's own salvage of the same entry is what the --salvage mount has to serve.
    const auto salvaged = salvage_content(*db, *db->find(0x46000002));
    // An empty result would make the salvage round hard to tell from a read that gives nothing.
    ASSERT_FALSE(salvaged.empty());

    for (const bool salvage : {false, true}) {
        SCOPED_TRACE(salvage ? "--salvage" : "plain");
        ForegroundMount m({archive.string()}, mnt, dir / "log.txt",
                          salvage ? std::vector<std::string>{"--salvage"} : std::vector<std::string>{});
        ASSERT_TRUE(m.up()) << m.log();
        // An intact file in the same archive must read normally beside the damaged one.
        EXPECT_EQ(read_through(mnt / "41" / "41000001.bin").first, test_support::text_like_bytes(5000, 1));
        // Read twice, so that the check for a single log line below means something.
        for (int i = 0; i < 2; ++i) {
            const auto [bytes, err] = read_through(mnt / "46" / "46000002.bin");
            if (salvage) {
                EXPECT_EQ(err, 0);
                EXPECT_EQ(bytes, salvaged);
            } else {
                EXPECT_EQ(err, EIO);
                // The failure must come before any content, so that no reader takes a partial file
                // for the whole.
                EXPECT_TRUE(bytes.empty());
            }
        }
        ::kill(m.pid(), SIGTERM);
        // Waiting for the end comes before reading the log, so that no line can still be on its
        // way.
        EXPECT_EQ(m.wait(), 0);
        // Logged once, naming the archive and the file.
        const auto lines = test_support::lines_of(m.log());
        ASSERT_EQ(lines.size(), 1u) << m.log();
        EXPECT_NE(lines[0].find(archive.string() + ": 0x46000002: looping chain: "), std::string::npos) << lines[0];
        // Compares two truth values: the mark must be there with --salvage and must be absent
        // without it.
        EXPECT_EQ(lines[0].find("(salvaged)") != std::string::npos, salvage) << lines[0];
    }
}

// ---- serving ----

TEST_F(MountTest, EightProcessesReadAtOnce) {
    ArchiveWriter w(256);
    for (std::uint32_t i = 0; i < 400; ++i) {
        // Sizes run from 100 to 60099 bytes: i = 1 gives 8019, and i = 8 gives 63352 % 60000 + 100
        // = 3452. With 252 bytes of content in a 256-byte block, some files fit one block and
        // others need a long chain.
        const std::size_t size = 100 + (i * 7919) % 60000;
        // Odd ids hold compressed text and even ids plain random bytes, so the readers meet both
        // kinds side by side.
        w.add_file(0x41000000 + i, i % 2 ? test_support::text_like_bytes(size, i) : test_support::random_bytes(size, i),
                   {.compressed = i % 2 == 1});
    }
    const fs::path archive = test_support::write_archive(dir, w, "many.dat");
    ASSERT_EQ(tool({"extract", archive.string(), "-o", (dir / "ex").string(), "-q"}).exit_status, 0);
    const fs::path mnt = dir / "mnt";
    Mount m({archive.string()}, mnt);
    ASSERT_EQ(m.result.exit_status, 0) << m.result.err;
    // Eight readers on a cold mount, each comparing every file; one exit status each.
    const std::string script =
        "pids=''; for i in 1 2 3 4 5 6 7 8; do diff -r -x '*.json' -x survey.txt \"$1\" \"$2\" >/dev/null & pids=\"$pids $!\"; done; "
        "failed=0; for p in $pids; do wait $p || failed=$((failed+1)); done; echo $failed";
    // The word "sh" after the script becomes $0, so the extracted tree is $1 and the mount is $2.
    // The exclusions leave out index.json as well as the views, so only the content files are
    // compared.
    auto r = run_process("/bin/sh", {"-c", script, "sh", (dir / "ex").string(), mnt.string()});
    // The script ends with echo, so this status only tells that the shell ran; the count printed
    // on standard output is the verdict on the readers.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n") << r.err;
}

TEST_F(MountTest, ForegroundUnmountsOnSigtermAndSigint) {
    const fs::path archive = make_sample("small.dat", 5);
    const fs::path mnt = dir / "mnt";
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        ForegroundMount m({archive.string()}, mnt, dir / "log.txt");
        ASSERT_TRUE(m.up()) << m.log();
        EXPECT_TRUE(fs::exists(mnt / "index.json"));
        ::kill(m.pid(), sig);
        // wait() gives 0 only for a normal exit with status 0; death by the signal would give -1.
        EXPECT_EQ(m.wait(), 0) << m.log();
        EXPECT_FALSE(mounted(fs::canonical(mnt)));
        // The plain directory under the mount is visible again and nothing was written into it.
        EXPECT_TRUE(fs::is_empty(mnt));
        EXPECT_EQ(m.log(), "");
    }
}

// Nothing is mounted at `mnt` in this test, so unmount has to refuse a plain directory, naming it
// as it was typed.
TEST_F(MountTest, UnmountRefusesWhatIsNotOurs) {
    auto r = tool({"unmount", (dir / "mnt").string()});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "brenvold-dat: " + (dir / "mnt").string() + " is not a brenvold-dat mount\n");
}

// ---- start-up failures: one line, exit 2, nothing mounted ----

TEST_F(MountTest, StartUpFailuresAreOneLineAndLeaveNothingMounted) {
    const fs::path archive = make_sample("small.dat", 7);
    fs::create_directory(dir / "full");
    std::ofstream(dir / "full" / "x") << "x";
    std::ofstream(dir / "plain") << "x";
    std::ofstream(dir / "notdat.dat") << "not an archive at all";
    fs::create_directory(dir / "other");
    // The same file name in another folder: both archives would be served under "small", which a
    // mount without --union has to refuse.
    fs::copy_file(archive, dir / "other" / "small.dat");
    const std::string mnt = (dir / "mnt").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;  // what the one line holds
    } cases[] = {
        {{archive.string(), (dir / "missing").string()}, "mount point " + (dir / "missing").string() + " does not exist"},
        {{archive.string(), (dir / "plain").string()}, "mount point " + (dir / "plain").string() + " is not a directory"},
        {{archive.string(), (dir / "full").string()}, "mount point " + (dir / "full").string() + " is not empty"},
        {{(dir / "nothing.dat").string(), mnt}, "cannot open " + (dir / "nothing.dat").string()},
        {{(dir / "notdat.dat").string(), mnt}, (dir / "notdat.dat").string()},
        {{archive.string(), (dir / "other" / "small.dat").string(), mnt}, "would both be the folder small"},
        {{archive.string(), mnt, "-o", "no_such_option"}, "cannot mount at " + mnt + ": "},
    };
    // Every case has at least two arguments, which the trace text below relies on.
    for (const Case& c : cases) {
        std::vector<std::string> args{"mount"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args[1] + " " + args[2]);
        UnmountGuard guard{fs::canonical(dir / "mnt")};  // should the start succeed after all
        auto r = tool(args);
        EXPECT_EQ(r.exit_status, 2);
        // ASSERT, since the checks on the text below are about a single line.
        ASSERT_EQ(test_support::lines_of(r.err).size(), 1u) << r.err;
        // rfind with position 0 matches only at the start, so this checks the prefix and the next
        // line looks for the message anywhere after it.
        EXPECT_EQ(r.err.rfind("brenvold-dat: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(mounted(fs::canonical(dir / "mnt")));
    }
}

// No permission to use FUSE, and no FUSE at all, seen from a process that lacks them.
TEST_F(MountTest, StartUpFailsWithoutFusePermissionOrDevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user and to hide /dev/fuse";
    const fs::path archive = make_sample("small.dat", 7);
    // The user switched to below is neither the owner nor in the group, so the bits for others are
    // what let it reach the archive and the mount point.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const std::string tool_path = bin_path("brenvold-dat").string();
    const std::string mnt = (dir / "mnt").string();
    // Where /dev/fuse is open to every user, fusermount3 is the one that refuses, and what it says
    // comes in our one line.
    const bool fuse_open_to_all = (fs::status("/dev/fuse").permissions() & fs::perms::others_write) != fs::perms::none;
    struct Case {
        // Each wrapper uses exec, so the exit status and standard error are the tool's own. The
        // first drops to user and group 65534 with no further groups; the second covers /dev with
        // an empty tmpfs in a mount namespace of its own, so the machine's /dev is untouched.
        std::string wrapper;  // a shell command line that runs "$@" without FUSE rights
        std::string message;
    } cases[] = {
        {"exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"",
         fuse_open_to_all ? "cannot mount at " + mnt + ": user has no write access to mountpoint " + mnt
                          : "cannot mount: no permission to use /dev/fuse"},
        {"exec unshare --mount sh -c 'mount -t tmpfs none /dev && exec \"$@\"' sh \"$@\"",
         "cannot mount: there is no /dev/fuse here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wrapper);
        UnmountGuard guard{fs::canonical(dir / "mnt")};
        auto r = run_process("/bin/sh", {"-c", c.wrapper, "sh", tool_path, "mount", archive.string(), mnt});
        // These prefixes mean the wrapper failed before the tool ran, for example in a container
        // that forbids it. "mount:" counts only at the very start, because the tool's own "cannot
        // mount: ..." contains it too.
        if (r.err.find("setpriv:") != std::string::npos || r.err.find("unshare:") != std::string::npos ||
            r.err.find("mount:") == 0) {
            std::cout << "[  SKIPPED ] this case: " << r.err;
            // Goes on to the next case; GTEST_SKIP would leave the whole test.
            continue;
        }
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(test_support::lines_of(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("brenvold-dat: " + c.message, 0), 0u) << r.err;
        EXPECT_FALSE(mounted(fs::canonical(dir / "mnt")));
    }
}

}  // namespace
