// `brenvold-dat serve` runs the helper program brenvold-dat-serve (beside the tool) in its own
// place, handing it the options as parsed; the helper serves (serve_archives). The command line
// between them is the helper's own: BIND PORT OPEN(0|1) ARCHIVE...
#pragma once

#include "commands.hpp"

namespace brenvold_dat::cli {

inline constexpr const char* kServeHelperName = "brenvold-dat-serve";

// Serves the archives until SIGINT or SIGTERM (in the helper); the exit status.
int serve_archives(const ServeOptions& options);

}  // namespace brenvold_dat::cli
