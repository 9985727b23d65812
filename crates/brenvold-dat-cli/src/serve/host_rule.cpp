#include "serve/host_rule.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace brenvold_dat::cli {

namespace {

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// An address of no one host: the server answers on every interface.
bool is_wildcard(std::string_view bound) { return bound == "0.0.0.0" || bound == "::"; }

// A dotted IPv4 address, or an IPv6 address (as it stands within the brackets).
bool is_ip_literal(std::string_view name, bool bracketed) {
    const std::string text(name);
    unsigned char address[16];
    return ::inet_pton(bracketed ? AF_INET6 : AF_INET, text.c_str(), address) == 1;
}

}  // namespace

bool host_allowed(std::string_view host, std::string_view bound, int port) {
    std::string_view name = host;
    std::string_view port_text;
    const bool bracketed = host.starts_with('[');
    if (bracketed) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port_text = rest.substr(1);
            if (port_text.empty()) return false;
        }
    } else {
        const std::size_t colon = host.find(':');
        if (colon != std::string_view::npos) {
            name = host.substr(0, colon);
            port_text = host.substr(colon + 1);
            if (port_text.empty()) return false;
        }
    }
    if (!port_text.empty() && port_text != std::to_string(port)) return false;
    if (name.empty()) return false;
    if (bound.starts_with('[') && bound.ends_with(']')) bound = bound.substr(1, bound.size() - 2);
    if (same_text_ignoring_case(name, "localhost") || same_text_ignoring_case(name, bound)) return true;
    // Bound to every interface, a client names whichever address it reached: any address goes,
    // but still no other name (a rebinding page has a name of its own).
    return is_wildcard(bound) && is_ip_literal(name, bracketed);
}

}  // namespace brenvold_dat::cli
