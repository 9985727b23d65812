// brenvold-dat-serve: the program behind `brenvold-dat serve`, which checks the command line and
// hands it over as BIND PORT OPEN ARCHIVE... (launch.hpp).
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "common.hpp"
#include "serve/launch.hpp"

int main(int argc, char** argv) {
    using namespace brenvold_dat::cli;
    ServeOptions options;
    unsigned port = 0;
    const std::string_view port_text = argc > 2 ? argv[2] : "";
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (argc < 5 || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
        print_error("brenvold-dat-serve is run by 'brenvold-dat serve'; see 'brenvold-dat serve --help'");
        return kExitUsage;
    }
    options.bind = argv[1];
    options.port = port;
    options.open = std::string_view(argv[3]) == "1";
    options.archives.assign(argv + 4, argv + argc);
    try {
        return serve_archives(options);
    } catch (...) {
        return report_uncaught();
    }
}
