// The sample generator's random numbers: splitmix64, small and deterministic, so that a seed
// gives the same archive on every machine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace brenvold_dat::cli {

class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); n > 0.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    // Uniform in [lo, hi].
    std::uint32_t between(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }
    // Log-uniform in [lo, hi]: many small values, a few large ones, as file sizes go.
    std::uint32_t log_between(std::uint32_t lo, std::uint32_t hi) {
        const double v = std::exp(std::log(double(lo)) + unit() * (std::log(double(hi)) - std::log(double(lo))));
        return std::clamp(static_cast<std::uint32_t>(v), lo, hi);
    }
    float f32(float lo, float hi) { return static_cast<float>(lo + unit() * (hi - lo)); }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) { return items[below(N)]; }

private:
    std::uint64_t state_;
};

// The seed of one file's content: the same for the same archive seed and id.
inline std::uint64_t file_seed(std::uint64_t seed, std::uint32_t id) {
    Rng r(seed ^ (std::uint64_t{id} * 0xD1B54A32D192ED03ull));
    return r.next();
}

}  // namespace brenvold_dat::cli
