// mount and unmount: archives as a read-only FUSE file system (mount/), started only once every
// check has passed, so that a failed start leaves nothing mounted.
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "commands.hpp"
#include "common.hpp"
#include "mount/mount_fs.hpp"
#include "mount/mount_tree.hpp"

extern char** environ;

namespace brenvold_dat::cli {

namespace {

constexpr const char* kFuseDevice = "/dev/fuse";
constexpr const char* kMountType = "fuse.brenvold-dat";  // as the mount table shows ours

// Why this process cannot use FUSE, or nothing.
std::optional<std::string> fuse_unusable() {
    const int fd = ::open(kFuseDevice, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    const int err = errno;
    if (err == ENOENT || err == ENODEV || err == ENXIO) {
        return std::string("cannot mount: there is no ") + kFuseDevice +
               " here (load the fuse module, or give the container the device)";
    }
    if (err == EACCES || err == EPERM) {
        return std::string("cannot mount: no permission to use ") + kFuseDevice;
    }
    return std::string("cannot mount: cannot open ") + kFuseDevice + ": " + std::strerror(err);
}

// Why `path` cannot be a mount point (missing, not a directory, not empty), or nothing.
std::optional<std::string> unusable_mount_point(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return "mount point " + path + " does not exist";
        return "cannot look at mount point " + path + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) return "mount point " + path + " is not a directory";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return "cannot read mount point " + path + ": " + std::strerror(errno);
    bool empty = true;
    while (const dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    if (!empty) return "mount point " + path + " is not empty";
    return std::nullopt;
}

// The folder an archive gets beside others: its file name without ".dat".
std::string folder_of(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0) name.resize(name.size() - 4);
    return name;
}

// `path` absolute, its directory's links resolved, as the mount table names it; the last
// component is not looked at (a mount whose server is gone cannot be).
std::string mount_table_path(const std::string& path) {
    std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    std::error_code ec;
    const auto dir = std::filesystem::canonical(p.parent_path(), ec);
    return (ec ? p : dir / p.filename()).string();
}

// The mount table's text for a path: space, tab, line feed and backslash as octal escapes.
std::string unescape_mount_path(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The file system type mounted at `path` (the mount table's last entry there), or nothing.
std::optional<std::string> mounted_type(const std::string& path) {
    std::ifstream table("/proc/self/mountinfo");
    std::optional<std::string> type;
    for (std::string line; std::getline(table, line);) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        if (unescape_mount_path(point) != path) continue;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string fstype;
        rest >> fstype;
        type = fstype;
    }
    return type;
}

// Unmounts `path`: as root by the system call, else through fusermount3. With `lazy`, detached
// even while in use. Returns the failure's text.
std::optional<std::string> unmount_path(const std::string& path, bool lazy) {
    if (::geteuid() == 0) {
        if (::umount2(path.c_str(), lazy ? MNT_DETACH : 0) == 0) return std::nullopt;
        if (errno == EBUSY) return "cannot unmount " + path + ": it is in use (a program has a file or its working directory there)";
        return "cannot unmount " + path + ": " + std::strerror(errno);
    }
    std::vector<std::string> words{"fusermount3", "-u", "-q"};
    if (lazy) words.push_back("-z");
    words.push_back(path);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int rc = ::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ); rc != 0) {
        return "cannot unmount " + path + ": cannot run fusermount3: " + std::strerror(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return "cannot unmount " + path + ": fusermount3 failed (is it in use?)";
}

// Mounts `session` at `mount_point`. An unprivileged mount goes through libfuse's fusermount3,
// which writes its reasons to this process's standard error: they are taken aside, so that a
// failure is one line of ours; a success passes them on as they came. Empty on success, else why.
std::optional<std::string> mount_session(fuse_session* session, const std::string& mount_point) {
    std::FILE* aside = std::tmpfile();
    const int saved = aside ? ::dup(2) : -1;
    if (saved >= 0) ::dup2(::fileno(aside), 2);
    const bool mounted = fuse_session_mount(session, mount_point.c_str()) == 0;
    std::string said;
    if (saved >= 0) {
        ::dup2(saved, 2);
        ::close(saved);
        std::rewind(aside);
        char chunk[512];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, aside)) > 0;) said.append(chunk, n);
    }
    if (aside) std::fclose(aside);
    if (mounted) {
        if (!said.empty()) write_all(2, std::span(reinterpret_cast<const std::uint8_t*>(said.data()), said.size()));
        return std::nullopt;
    }
    // The helper's last line, without its name.
    while (!said.empty() && said.back() == '\n') said.pop_back();
    said.erase(0, said.rfind('\n') + 1);
    if (const auto colon = said.find(": "); said.rfind("fusermount", 0) == 0 && colon != std::string::npos) {
        said.erase(0, colon + 2);
    }
    if (said.empty()) said = mount::start_up_message();
    return said.empty() ? "the mount failed" : said;
}

}  // namespace

int run_mount(const MountOptions& options) {
    if (options.paths.size() < 2) {
        print_error("mount needs at least one archive and a mount point");
        return kExitUsage;
    }
    const std::string mount_point = options.paths.back();
    const std::vector<std::string> paths(options.paths.begin(), options.paths.end() - 1);
    if (auto why = fuse_unusable()) {
        print_error(*why);
        return kExitUsage;
    }
    if (auto why = unusable_mount_point(mount_point)) {
        print_error(*why);
        return kExitUsage;
    }

    std::vector<mount::MountedArchive> archives;
    std::map<std::string, std::string> folders;  // folder -> archive, to refuse two of a name
    for (const std::string& path : paths) {
        auto db = open_archive(path);
        if (!db) return kExitUsage;
        struct stat st {};
        ::stat(path.c_str(), &st);
        mount::MountedArchive a{path, folder_of(path), std::move(*db), st.st_mtim};
        if (paths.size() > 1 && !options.union_view) {
            const auto [at, fresh] = folders.emplace(a.folder, path);
            if (!fresh) {
                print_error(at->second + " and " + path + " would both be the folder " + a.folder +
                            "; mount them apart, or as one tree with --union");
                return kExitUsage;
            }
        }
        archives.push_back(std::move(a));
    }
    mount::MountTree tree(std::move(archives), options.union_view, options.salvage);

    mount::set_log(mount::LogTo::StartUp);
    fuse_session* session = mount::new_session(tree, options.fuse_options);
    if (session == nullptr) {
        const std::string why = mount::start_up_message();
        print_error("cannot mount at " + mount_point + ": " + (why.empty() ? "libfuse refused the options" : why));
        return kExitUsage;
    }
    // Before the mount, so that a signal from now on ends the session and unmounts.
    std::optional<std::string> failed;
    if (fuse_set_signal_handlers(session) != 0) {
        failed = "cannot catch signals";
    } else {
        failed = mount_session(session, mount_point);
    }
    if (failed) {
        print_error("cannot mount at " + mount_point + ": " + *failed);
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        return kExitUsage;
    }

    if (options.foreground) {
        mount::set_log(mount::LogTo::StandardError);
        return mount::serve(session) == 0 ? kExitOk : kExitUsage;
    }

    // In the background: a child serves, in a session of its own, its standard streams closed
    // (a caller that reads this process's output gets its end when this process ends); the
    // parent returns once the file system answers.
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        unmount_path(mount_table_path(mount_point), true);
        print_error(std::string("cannot mount at ") + mount_point + ": cannot start the server: " + std::strerror(err));
        return kExitUsage;
    }
    if (child == 0) {
        ::setsid();
        [[maybe_unused]] const int ignored = ::chdir("/");  // holds no directory busy
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        mount::set_log(mount::LogTo::SystemLog);
        ::_exit(mount::serve(session) == 0 ? kExitOk : kExitUsage);
    }
    // The server's end of the connection is the child's alone now: should it die, the stat
    // below fails instead of waiting. (Destroying the session closes it; it does not unmount.)
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    struct stat st {};
    if (::stat(mount_point.c_str(), &st) != 0) {
        const int err = errno;
        unmount_path(mount_table_path(mount_point), true);
        print_error("cannot mount at " + mount_point + ": the file system does not answer: " + std::strerror(err));
        ::_exit(kExitUsage);
    }
    // Ended at once: the session's mount point text is the server's to free when it unmounts.
    ::_exit(kExitOk);
}

int run_unmount(const UnmountOptions& options) {
    const std::string path = mount_table_path(options.mount_point);
    if (mounted_type(path) != std::optional<std::string>(kMountType)) {
        print_error(options.mount_point + " is not a brenvold-dat mount");
        return kExitUsage;
    }
    if (auto failure = unmount_path(path, false)) {
        print_error(*failure);
        return kExitUsage;
    }
    return kExitOk;
}

}  // namespace brenvold_dat::cli
