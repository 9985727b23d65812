// Small shared pieces of the benchmark helpers: a clock, option parsing, archive paths.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "brenvold_dat/lib.hpp"

namespace bench {

// CPU time of the calling thread: with now_seconds(), how much of a pass the caller spent working
// rather than waiting.
inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "--name value" from argv, or `fallback`.
inline const char* option(int argc, char** argv, std::string_view name, const char* fallback = nullptr) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (name == argv[i]) return argv[i + 1];
    }
    return fallback;
}
inline bool flag(int argc, char** argv, std::string_view name) {
    for (int i = 1; i < argc; ++i) {
        if (name == argv[i]) return true;
    }
    return false;
}

inline brenvold_dat::OpenOptions open_options(int argc, char** argv) {
    brenvold_dat::OpenOptions o;
    if (flag(argc, argv, "--mmap")) o.io_mode = brenvold_dat::IoMode::Mmap;
    return o;
}

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(2);
}

inline brenvold_dat::DatDatabase open_or_die(const char* path, brenvold_dat::OpenOptions o = {}) {
    auto db = brenvold_dat::DatDatabase::open(path, o);
    if (!db) die(std::string("cannot open ") + path + ": " + db.error().debug_text());
    return std::move(db).value();
}

}  // namespace bench
