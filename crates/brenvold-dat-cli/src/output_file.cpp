// The temporary output file and its clean-up on signals.
#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace brenvold_dat::cli {

namespace {

// The temporary name and the interrupt's line, for the signal handler: fixed buffers, since a
// handler may not allocate.
char g_temp_name[4096];
volatile std::sig_atomic_t g_armed = 0;
char g_note_before[4096];
char g_note_after_one[1024];
char g_note_after_many[1024];
const std::atomic<std::uint64_t>* g_note_count = nullptr;
volatile std::sig_atomic_t g_note_set = 0;
volatile std::sig_atomic_t g_note_clears_line = 0;  // standard error is a terminal: a bar may stand there
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The temporary files of TrackedTemp: a slot is free (0), its file being made (1) or names a
// file (2). Once a handler has begun, no file is made (g_ending).
constexpr std::size_t kTempSlots = 64;
struct TempSlot {
    std::atomic<int> state{0};
    char name[4096]{};
};
// Zero at load time, not set by a constructor at start-up: that would touch all 64 pages of it
// in every run of the tool.
constinit TempSlot g_temp_slots[kTempSlots];
std::atomic<int> g_ending{0};
constexpr int kInterruptedStatus = 128 + SIGINT;

void write_text(const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

extern "C" void remove_temp_and_die(int sig) {
    if (g_armed) ::unlink(g_temp_name);
    g_ending.store(1);
    for (TempSlot& slot : g_temp_slots) {
        // A file being made is waited for (the thread making it has these signals blocked, so it
        // is not this one), for a second at most.
        for (int waits = 0; slot.state.load() == 1 && waits < 100000; ++waits) {
            const timespec pause{0, 10'000};
            ::nanosleep(&pause, nullptr);
        }
        if (slot.state.load() == 2) ::unlink(slot.name);
    }
    if (sig == SIGINT && g_note_set) {
        if (g_note_clears_line) write_text("\r\033[K", 4);
        write_text(g_note_before, std::strlen(g_note_before));
        const char* after = g_note_after_many;
        if (g_note_count != nullptr) {
            char digits[24];
            std::size_t at = sizeof digits;
            std::uint64_t n = g_note_count->load(std::memory_order_relaxed);
            if (n == 1) after = g_note_after_one;
            do {
                digits[--at] = static_cast<char>('0' + n % 10);
                n /= 10;
            } while (n > 0);
            write_text(digits + at, sizeof digits - at);
        }
        write_text(after, std::strlen(after));
        ::_exit(kInterruptedStatus);
    }
    // Die of the same signal, so that the parent sees what happened.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_handlers() {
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
}

void arm(const std::string& name) {
    if (name.size() >= sizeof g_temp_name) return;  // create() refuses such names first
    std::memcpy(g_temp_name, name.c_str(), name.size() + 1);
    install_handlers();
    ::signal(SIGXFSZ, SIG_IGN);
    g_armed = 1;
}

void disarm() noexcept { g_armed = 0; }

void copy_text(char* to, std::size_t room, const std::string& text) {
    const std::size_t n = std::min(text.size(), room - 1);
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

TrackedTemp::TrackedTemp(std::string& name_template) noexcept {
    // The signals that remove temporary files are held off this thread while the file is made
    // and recorded, so that the handler never runs here while the slot is being filled.
    sigset_t block, previous;
    sigemptyset(&block);
    for (int sig : kCleanupSignals) sigaddset(&block, sig);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);
    if (name_template.size() < sizeof g_temp_slots[0].name) {
        for (std::size_t i = 0; i < kTempSlots && slot_ < 0; ++i) {
            int expected = 0;
            if (g_temp_slots[i].state.compare_exchange_strong(expected, 1)) slot_ = static_cast<int>(i);
        }
    }
    int err = EINTR;
    if (slot_ < 0 || g_ending.load() == 0) {
        fd_ = ::mkstemp(name_template.data());
        err = errno;
    }
    if (slot_ >= 0) {
        if (fd_ >= 0) std::memcpy(g_temp_slots[slot_].name, name_template.c_str(), name_template.size() + 1);
        g_temp_slots[slot_].state.store(fd_ >= 0 ? 2 : 0);
        if (fd_ < 0) slot_ = -1;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = err;
}

TrackedTemp::~TrackedTemp() {
    if (slot_ >= 0) g_temp_slots[slot_].state.store(0, std::memory_order_release);
}

void on_interrupt(const std::string& before, const std::atomic<std::uint64_t>* count, const std::string& after_one,
                  const std::string& after_many) {
    g_note_set = 0;
    copy_text(g_note_before, sizeof g_note_before, std::string(kToolName) + ": " + before);
    copy_text(g_note_after_one, sizeof g_note_after_one, after_one + "\n");
    copy_text(g_note_after_many, sizeof g_note_after_many, after_many + "\n");
    g_note_count = count;
    g_note_clears_line = ::isatty(STDERR_FILENO) ? 1 : 0;
    g_note_set = 1;
    install_handlers();
}

Result<OutputFile, std::string> OutputFile::create(const std::filesystem::path& shown) {
    auto resolved = resolve_output(shown);
    if (!resolved) return unexpected(resolved.error());
    if (resolved->kind == OutputTarget::Kind::Special) {
        const int fd = open_special_output(shown);
        if (fd < 0) return unexpected("cannot write " + shown.string() + ": " + errno_text(errno));
        return OutputFile(shown, shown, {}, fd, true);
    }
    const std::filesystem::path target = resolved->path;
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string temp = temp_template_beside(target);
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
    OutputFile out(shown, target, temp, fd, false);
    // mkstemp makes the file private to its owner; an archive is ordinary data.
    if (::fchmod(fd, 0644) != 0) return unexpected("cannot write " + temp + ": " + errno_text(errno));
    return out;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : shown_(std::move(other.shown_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      special_(other.special_),
      done_(other.done_) {
    other.fd_ = -1;
    other.done_ = true;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
    if (done_) return;
    done_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (special_) return;  // never removed: it is not ours
    ::unlink(temp_.c_str());
    disarm();
}

std::optional<std::string> OutputFile::commit(Overwrite overwrite, bool* exists) {
    auto fail = [&](const std::string& what, int err) -> std::optional<std::string> {
        discard();
        return what + ": " + errno_text(err);
    };
    if (special_) {
        const int fd = fd_;
        fd_ = -1;
        done_ = true;
        if (::close(fd) != 0) return "cannot write " + shown_.string() + ": " + errno_text(errno);
        return std::nullopt;
    }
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
            if (exists) *exists = true;
            return shown_.string() + " already exists (use --force to overwrite)";
        }
        if (err == EISDIR) {
            discard();
            return target_.string() + " is a directory";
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
