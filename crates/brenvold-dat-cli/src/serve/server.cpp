// serve: the archives' API and page over HTTP on cpp-httplib. Read-only; GET only; bound to the
// loopback unless told otherwise; requests with a foreign Host refused; bodies refused, each read
// and write timed out, keep-alive bounded.
//
// httplib's own limits, fixed before its header is read: the request line and each header line.
// Debian's cpp-httplib is a shared library (libcpp-httplib), so its compile-time limits are its
// own: request line and each header line 8 KiB, a thread pool of at least 8. It keeps no count of
// header lines while it reads them, and its timeouts are per read, not per request: a local
// client that trickles header lines holds a thread and memory until it stops. This program is
// therefore a helper of its own, dynamically linked, that `brenvold-dat serve` runs (launch.cpp),
// so that the tool itself stays a static executable.
#include <httplib.h>

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "commands.hpp"
#include "serve/launch.hpp"
#include "common.hpp"
#include "serve/api.hpp"
#include "serve/assets.hpp"
#include "serve/host_rule.hpp"

extern char** environ;

namespace brenvold_dat::cli {

namespace {

// Header lines a request may have; browsers send about a dozen.
constexpr std::size_t kMaxHeaders = 64;

void send(httplib::Response& res, ApiReply reply) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", reply.content_type);
    res.body = std::move(reply.body);  // a file's content is not copied once more
}

// The URL people type: an IPv6 address in brackets.
std::string url_of(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
}

// xdg-open URL, when there is one, without a shell; its outcome is not waited for. It starts
// with no signal blocked and the signals this server takes or ignores at their defaults, so that
// the browser it may start ends on Ctrl-C and SIGTERM as any other.
void open_in_browser(const std::string& url) {
    pid_t pid = 0;
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        print_error("--open: cannot run xdg-open: " + std::string(std::strerror(rc)) + "; open " + url + " yourself");
        return;
    }
    // Reaped on a thread of its own, so that no zombie stays behind.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
}

}  // namespace

int serve_archives(const ServeOptions& options) {
    // SIGINT and SIGTERM are taken by sigwait below: blocked first, before any thread starts (opening an archive may start some), so
    // that every thread inherits the mask and none of them is ended by them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::vector<ServedArchive> archives;
    for (const std::string& path : options.archives) {
        auto db = open_archive(path);
        if (!db) return kExitUsage;
        archives.push_back({path, std::move(*db)});
    }
    const ServeApi api(std::move(archives));
    const std::string bound = options.bind;

    std::signal(SIGPIPE, SIG_IGN);  // a client that goes away is the socket's error, not our end

    httplib::Server server;
    server.set_payload_max_length(4096);  // the API takes no bodies
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(5);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(10, 0);
    server.set_tcp_nodelay(true);
    // httplib's default also sets SO_REUSEPORT, which would let a second server share a port in
    // use instead of failing to start.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    std::atomic<int> port{0};
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (req.headers.size() > kMaxHeaders) {
            send(res, api_error(431, "too many header lines"));
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string host = req.get_header_value("Host");
        if (host.empty() || !host_allowed(host, bound, port.load())) {
            send(res, api_error(403, "refused: the Host header must name " + bound + " or localhost"));
            return httplib::Server::HandlerResponse::Handled;
        }
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/api/.*", [&](const httplib::Request& req, httplib::Response& res) {
        ServeApi::Params params(req.params.begin(), req.params.end());
        send(res, api.get(req.path, params));
    });
    server.Get("/.*", [&](const httplib::Request& req, httplib::Response& res) {
        const Asset* asset = find_asset(req.path == "/" ? "/index.html" : req.path);
        if (!asset) {
            send(res, api_error(404, "not found"));
            return;
        }
        res.set_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
        res.set_content(std::string(asset->bytes), std::string(asset->content_type));
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        const int status = res.status;
        send(res, api_error(status, status == 404 ? "not found" : status == 413 ? "request too large" : "bad request"));
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send(res, api_error(500, "internal error"));
    });

    int bound_port = -1;
    if (options.port == 0) {
        bound_port = server.bind_to_any_port(bound);
    } else if (server.bind_to_port(bound, static_cast<int>(options.port))) {
        bound_port = static_cast<int>(options.port);
    }
    if (bound_port <= 0) {
        print_error("cannot listen on " + bound + " port " + std::to_string(options.port) + ": " +
                    (errno ? std::string(std::strerror(errno)) : std::string("address not usable")));
        return kExitUsage;
    }
    port = bound_port;
    if (bound != "127.0.0.1" && bound != "::1" && bound != "localhost") {
        print_error("warning: serving on " + bound + " as asked, not 127.0.0.1: whoever can reach that address can read the archives");
    }
    const std::string url = url_of(bound, bound_port);
    write_stdout(url + "\n");
    if (options.open) open_in_browser(url);

    std::atomic<bool> failed{false};
    std::thread listener([&] {
        if (!server.listen_after_bind()) failed = true;
        ::kill(::getpid(), SIGTERM);  // the wait below ends either way
    });
    int sig = 0;
    sigwait(&stop_signals, &sig);
    const bool listen_failed = failed.load();
    server.stop();
    listener.join();
    if (listen_failed) {
        print_error("cannot serve on " + url);
        return kExitUsage;
    }
    return kExitOk;
}

}  // namespace brenvold_dat::cli
