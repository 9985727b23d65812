// The temporary output file and its clean-up on signals.
#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace brenvold_dat::cli {

namespace {

// The temporary name, for the signal handler: a fixed buffer, since a handler may not allocate.
char g_temp_name[4096];
volatile std::sig_atomic_t g_armed = 0;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void remove_temp_and_die(int sig) {
    if (g_armed) ::unlink(g_temp_name);
    // Die of the same signal, so that the parent sees what happened.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void arm(const std::string& name) {
    if (name.size() >= sizeof g_temp_name) return;  // create() refuses such names first
    std::memcpy(g_temp_name, name.c_str(), name.size() + 1);
    struct sigaction action {};
    action.sa_handler = remove_temp_and_die;
    sigemptyset(&action.sa_mask);
    for (int sig : kCleanupSignals) sigaddset(&action.sa_mask, sig);
    for (int sig : kCleanupSignals) {
        struct sigaction old {};
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &action, nullptr);
    }
    ::signal(SIGXFSZ, SIG_IGN);
    g_armed = 1;
}

void disarm() noexcept { g_armed = 0; }

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

Result<OutputFile, std::string> OutputFile::create(const std::filesystem::path& target) {
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string temp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    if (temp.size() >= sizeof g_temp_name) return unexpected("the path " + target.string() + " is too long");
    // Blocked while the name is made and armed, so that no interrupt falls between the two.
    sigset_t block, previous;
    sigemptyset(&block);
    for (int sig : kCleanupSignals) sigaddset(&block, sig);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);
    const int fd = ::mkstemp(temp.data());
    const int err = errno;
    if (fd >= 0) arm(temp);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) return unexpected("cannot create a temporary file in " + dir.string() + ": " + errno_text(err));
    OutputFile out(target, temp, fd);
    // mkstemp makes the file private to its owner; an archive is ordinary data.
    if (::fchmod(fd, 0644) != 0) return unexpected("cannot write " + temp + ": " + errno_text(errno));
    return out;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_), done_(other.done_) {
    other.fd_ = -1;
    other.done_ = true;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
    if (done_) return;
    done_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
    disarm();
}

std::optional<std::string> OutputFile::commit(Overwrite overwrite) {
    auto fail = [&](const std::string& what, int err) -> std::optional<std::string> {
        discard();
        return what + ": " + errno_text(err);
    };
    if (::fsync(fd_) != 0) return fail("cannot write " + target_.string(), errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail("cannot write " + target_.string(), errno);
    const int r = overwrite == Overwrite::Replace ? ::rename(temp_.c_str(), target_.c_str())
                                                  : rename_noreplace(temp_.c_str(), target_.c_str());
    if (r != 0) {
        const int err = errno;
        if (err == EEXIST) {
            discard();
            return target_.string() + " already exists (use --force to overwrite)";
        }
        return fail("cannot rename into " + target_.string(), err);
    }
    done_ = true;
    disarm();
    // The rename itself must reach the disk too.
    const std::filesystem::path dir = target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

}  // namespace brenvold_dat::cli
