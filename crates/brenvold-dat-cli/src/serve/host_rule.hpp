// Which Host header a request to serve may carry: the address the server is bound to, or
// localhost, each with or without the bound port; bound to every interface (0.0.0.0 or ::), any
// IP address. Any other name is refused, so that a page elsewhere that has its own name point at
// this machine (DNS rebinding) cannot read the archive.
#pragma once

#include <string_view>

namespace brenvold_dat::cli {

// `host` as sent (an IPv6 address in brackets), `bound` the address as given to --bind.
bool host_allowed(std::string_view host, std::string_view bound, int port);

}  // namespace brenvold_dat::cli
