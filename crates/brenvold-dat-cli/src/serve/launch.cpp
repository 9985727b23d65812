// run_serve: replaces this process by the serve helper found beside it.
#include "serve/launch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common.hpp"

namespace brenvold_dat::cli {

// Returns just on failure; once execv succeeds, the helper's exit status is the one the caller's
// shell sees.
int run_serve(const ServeOptions& options) {
    std::error_code ec;
    // The link names the running executable itself, so the helper is found whatever the working
    // directory or PATH.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        print_error("serve: cannot find where this program lies: " + ec.message());
        return kExitUsage;
    }
    const std::string helper = (self.parent_path() / kServeHelperName).string();
    std::vector<std::string> args{helper, options.bind, std::to_string(options.port), options.open ? "1" : "0"};
    args.insert(args.end(), options.archives.begin(), options.archives.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must not change from here on.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(helper.c_str(), argv.data());
    print_error("serve: cannot run " + helper + ": " + std::strerror(errno));
    return kExitUsage;
}

}  // namespace brenvold_dat::cli
