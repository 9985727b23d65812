// Opening an archive and looking up its first ids when the kernel refuses a mapping: each refusal
// in turn, the open ends with an error or succeeds, the look-ups find what they should, and every
// mapping the library took is given back exactly once. Also the mappings the first look-ups of
// many threads take.
// This executable stands between the library and the kernel's mmap, munmap and mremap to
// count mappings and refuse one on demand, so it is kept apart from the other tests.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"

namespace {

constexpr std::size_t kMostLive = 4096;
std::mutex g_lock;
void* g_live[kMostLive];
std::size_t g_live_count = 0;
int g_stray_unmaps = 0;   // unmaps of a start no live mapping has: memory given back twice
long g_fail_in = 0;       // > 0: the anonymous mapping this many from now is refused
bool g_refused = false;
long g_anonymous_maps = 0;  // anonymous mappings taken so far

void add_live(void* p) {
    if (g_live_count < kMostLive) g_live[g_live_count++] = p;
}
bool drop_live(void* p) {
    for (std::size_t i = 0; i < g_live_count; ++i) {
        if (g_live[i] == p) {
            g_live[i] = g_live[--g_live_count];
            return true;
        }
    }
    return false;
}

std::size_t live_count() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_live_count;
}

}  // namespace

extern "C" void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
    std::lock_guard<std::mutex> lock(g_lock);
    if ((flags & MAP_ANONYMOUS) && g_fail_in > 0 && --g_fail_in == 0) {
        g_refused = true;
        errno = ENOMEM;
        return MAP_FAILED;
    }
    void* p = reinterpret_cast<void*>(::syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
    if (p != MAP_FAILED) {
        add_live(p);
        if (flags & MAP_ANONYMOUS) ++g_anonymous_maps;
    }
    return p;
}

extern "C" int munmap(void* addr, std::size_t length) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!drop_live(addr)) ++g_stray_unmaps;
    return static_cast<int>(::syscall(SYS_munmap, addr, length));
}

extern "C" void* mremap(void* old, std::size_t old_length, std::size_t new_length, int flags, ...) {
    std::lock_guard<std::mutex> lock(g_lock);
    void* fixed = nullptr;
    if (flags & MREMAP_FIXED) {
        va_list args;
        va_start(args, flags);
        fixed = va_arg(args, void*);
        va_end(args);
    }
    void* p = reinterpret_cast<void*>(::syscall(SYS_mremap, old, old_length, new_length, flags, fixed));
    if (p != MAP_FAILED) {
        if (!drop_live(old)) ++g_stray_unmaps;
        add_live(p);
    }
    return p;
}

namespace {

using brenvold_dat::DatDatabase;
using brenvold_dat::DatFileEntry;

// A directory large enough that its index is built part by part (on the first look-up: the ids
// are in order): some 70,000 entries in a tree three levels deep.
std::filesystem::path wide_archive(const test_support::TempDir& dir) {
    brenvold_dat::ArchiveWriter writer(1024);
    for (std::uint32_t i = 0; i < 70000; ++i) {
        DatFileEntry e;
        e.id = 0x5A000000u + i * 7;
        writer.add_entry(e);
    }
    return test_support::write_archive(dir, writer, "wide.dat");
}

long anonymous_maps() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_anonymous_maps;
}
TEST(OpenOutOfMemory, EachRefusedMappingEndsCleanly) {
    test_support::TempDir dir;
    const auto path = wide_archive(dir);

    ASSERT_TRUE(DatDatabase::open(path).has_value());  // also sets up what a thread keeps
    const std::size_t live_before = live_count();
    for (long n = 1; n <= 64; ++n) {
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_fail_in = n;
            g_refused = false;
            g_stray_unmaps = 0;
        }
        bool opened = false;
        {
            auto db = DatDatabase::open(path);
            opened = db.has_value();
            if (opened) {
                EXPECT_EQ(db->entries().size(), 70000u) << "refusing mapping " << n;
                // The first look-ups build the index, or walk the entries when its memory is refused.
                EXPECT_TRUE((db->find(0x5A000000u + 69999 * 7) != nullptr)) << "refusing mapping " << n;
                EXPECT_FALSE((db->find(0x5A000001u) != nullptr)) << "refusing mapping " << n;
                EXPECT_TRUE((db->find(0x5A000000u) != nullptr)) << "refusing mapping " << n;
            }
        }
        std::lock_guard<std::mutex> lock(g_lock);
        const bool refused = g_refused;
        g_fail_in = 0;
        EXPECT_EQ(g_stray_unmaps, 0) << "refusing mapping " << n;
        EXPECT_EQ(g_live_count, live_before) << "refusing mapping " << n;
        if (!refused) {
            EXPECT_TRUE(opened);
            return;  // every mapping of an open has been refused once
        }
    }
    ADD_FAILURE() << "an open takes more mappings than expected";
}

// Threads whose first look-ups of a fresh handle come at once build its index once between them:
// the others wait for it rather than each filling an index of its own (a directory of a million
// entries would take 24 MB per thread for a moment, and as much work).
TEST(FirstLookUps, ManyThreadsBuildTheIndexOnce) {
    test_support::TempDir dir;
    const auto path = wide_archive(dir);
    constexpr int kThreads = 8;
    for (int round = 0; round < 10; ++round) {
        auto db = DatDatabase::open(path);
        ASSERT_TRUE(db) << db.error().debug_text();
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::atomic<int> found{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                found += (db->find(0x5A000000u + static_cast<std::uint32_t>(t) * 7) != nullptr);
            });
        }
        while (ready.load() < kThreads) std::this_thread::yield();
        const long before = anonymous_maps();
        go.store(true);
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(found.load(), kThreads);
        // The index and the order it is filled in: two mappings, whichever thread took them.
        EXPECT_LE(anonymous_maps() - before, 2) << "round " << round;
    }
}

}  // namespace
