// Running the built executables from end-to-end tests.
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// unistd.h declares this only as an extension, so the declaration is repeated here; run_process
// reads it to copy our environment.
extern char** environ;

namespace test_support {

std::filesystem::path bin_dir() { return BRENVOLD_BIN_DIR; }
std::filesystem::path bin_path(const std::string& name) { return bin_dir() / name; }

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    // The child's environment: ours with the requested changes.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives A with "b=c".
        const char* eq = std::strchr(*e, '=');
        if (eq) env[std::string(static_cast<const char*>(*e), eq)] = eq + 1;
    }
    // An empty string still sets the variable, to nothing; only nullopt removes it.
    for (const auto& [k, v] : options.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // These pointers reach into env_strings, which must therefore be complete before the loop and
    // stay unchanged until the spawn.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{program.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps our pipe ends out of the child, which would otherwise hold the write end
    // of its own standard input and never see it end. The copies made by adddup2 on 0, 1 and 2 do
    // not inherit the flag.
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The directory change happens before the program is executed, so a relative program path is
    // looked up from the new directory.
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    pid_t pid;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The child's pipe ends are closed here too: while we held a write end, reading that output
    // would never report its end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
    if (rc != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));

    // Feed standard input and drain both outputs without blocking on either.
    ProcessResult result;
    std::size_t fed = 0;
    int in_fd = in_pipe[1];
    // Closing at once lets a child that reads standard input see its end immediately.
    if (options.stdin_data.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open || in_fd >= 0) {
        pollfd fds[3];
        int nfds = 0;
        if (out_open) fds[nfds++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[nfds++] = {err_pipe[0], POLLIN, 0};
        if (in_fd >= 0) fds[nfds++] = {in_fd, POLLOUT, 0};
        if (::poll(fds, static_cast<nfds_t>(nfds), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < nfds; ++i) {
            // Any event counts, not only POLLIN: a closed output may report POLLHUP alone, and the
            // read below then returns 0 and ends that stream.
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                const ssize_t n = ::write(in_fd, options.stdin_data.data() + fed, options.stdin_data.size() - fed);
                if (n > 0) fed += static_cast<std::size_t>(n);
                // fed carries the position over partial writes. Closing after the last byte is
                // what tells the child its input has ended.
                if (n <= 0 || fed == options.stdin_data.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (fds[i].fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (fds[i].fd == out_pipe[0] ? out_open : err_open) = false;
            }
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    // Waiting comes after the draining, since a child blocked on a full output pipe would never
    // exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace test_support
