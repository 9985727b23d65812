// Helpers shared by the tool's commands.
#include "common.hpp"

#include "brenvold_dat/check.hpp"
#include "output_file.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace brenvold_dat::cli {

// The line is built in full first, so it goes to standard error in one fwrite. Flushing stdout
// beforehand puts any buffered output ahead of the error when both streams end up in the same
// place.
void print_error(std::string_view message) {
    std::string line = kToolName;
    line += ": ";
    line += message;
    line += '\n';
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Must be called from inside a catch handler: the bare throw re-raises the exception being
// handled, and with none active it would end the process through std::terminate. The inner
// handlers pick the message; the outer one catches a failure while building or printing it, since
// nothing may leave a noexcept function.
int report_uncaught() noexcept {
    try {
        try {
            throw;
        } catch (const StdoutWriteError& e) {
            // The reader closed the pipe: it has what it wanted, so end quietly (as `| head` expects).
            if (e.error == EPIPE) return kExitOk;
            print_error(std::string("standard output: write error: ") + std::strerror(e.error));
        } catch (const std::bad_alloc&) {
            print_error("out of memory");
        } catch (const std::exception& e) {
            print_error(e.what());
        } catch (...) {
            print_error("unexpected failure");
        }
    } catch (...) {
        // No memory left even for the line.
    }
    return kExitUsage;
}

std::string about(std::string_view archive, std::string_view text) {
    std::string out(archive);
    out += ": ";
    out += text;
    return out;
}

std::string about(std::string_view archive, std::uint32_t id, std::string_view text) {
    return about(archive, hex_id(id) + ": " + std::string(text));
}

// An I/O error yields the message held in its inner error; every other kind falls back to
// DatError::message().
std::string write_error_text(const DatError& error) {
    if (const auto* io = error.get_if<DatError::Io>()) return io->error.message;
    return error.message();
}

// Goes straight to the descriptor, past stdio's buffer. The errno left by write_all travels in the
// exception, and report_uncaught turns EPIPE into a normal exit and anything else into an error
// line.
void write_stdout(std::span<const std::uint8_t> bytes) {
    if (!write_all(STDOUT_FILENO, bytes)) throw StdoutWriteError{errno};
}

void write_stdout(std::string_view text) {
    write_stdout(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {

// What a path names when it is not a file that can be read at any offset, or nothing.
const char* unseekable_kind(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a pipe counts as a pipe. A path that cannot be examined
    // gives nothing here, which leaves it to the open that follows to say why.
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    if (S_ISFIFO(st.st_mode)) return "a pipe";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode)) return "a character device";
    return nullptr;
}

}  // namespace

// Prints one line for whatever refuses the path and returns nothing, so a caller only has to
// choose its exit status. The check for pipes comes before the open, because opening a FIFO for
// reading can wait for a writer.
std::optional<DatDatabase> open_archive(const std::string& path) {
    // Blocks are read out of order, so the archive must be a file that can be read at any offset.
    if (const char* kind = unseekable_kind(path)) {
        print_error(path + " is " + kind + ", not a file: an archive is read at any offset, so save it to a file first");
        return std::nullopt;
    }
    auto db = DatDatabase::open(path);
    if (!db) {
        // The explanation from not_an_archive wins over the open error. Otherwise the path is put
        // in front of the message, except for a PathError, where it would appear twice.
        if (auto why = not_an_archive(path)) {
            print_error(*why);
        } else if (db.error().get_if<DatError::PathError>()) {
            print_error(db.error().message());  // names the path already
        } else {
            print_error(about(path, db.error().message()));
        }
        return std::nullopt;
    }
    // A file of zeros, say, opens as an empty archive: refused by the same rule.
    if (auto why = not_an_archive(path, &*db)) {
        print_error(*why);
        return std::nullopt;
    }
    return std::move(db).value();
}

// Device and inode together identify a file whatever name leads to it, so relative paths, symbolic
// links and hard links to one file compare equal. A path that stat cannot reach has no identity.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool refuse_to_write_over(const std::filesystem::path& output, std::optional<FileIdentity> input,
                          std::string_view input_path) {
    // An output that does not exist yet has no identity and so differs from any known input. The
    // first test is needed because two missing identities would compare equal and refuse a
    // harmless write.
    if (!input || file_identity(output) != input) return false;
    print_error("refusing to write " + output.string() + ": it would overwrite " + std::string(input_path) +
                ", which is being read");
    return true;
}

std::filesystem::path tree_path(const std::filesystem::path& dir, std::uint32_t id) {
    char name[24];
    // Id 0x13000001 becomes 13/13000001.bin: 15 characters and the terminator, well within the
    // buffer.
    std::snprintf(name, sizeof name, "%02X/%08X.bin", file_type_of(id), id);
    return dir / name;
}

// Takes exactly count digits, with no prefix, sign or space. Each digit shifts the value by four
// bits, so "1F" gives 1, then 1 * 16 + 15 = 31. Eight digits fill the result, so count must not
// exceed 8.
std::optional<std::uint32_t> hex_digits(std::string_view text, std::size_t count) {
    if (text.size() != count) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

bool is_record_view_name(std::string_view name, std::uint8_t type) {
    // The length is compared first, because substr(8) throws on a name shorter than eight
    // characters.
    if (name.size() != 8 + kRecordViewSuffix.size() || name.substr(8) != kRecordViewSuffix) return false;
    const auto id = hex_digits(name.substr(0, 8), 8);
    return id && file_type_of(*id) == type;
}

std::string hex_type(std::uint8_t type) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", type);
    return buf;
}

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text, bool decimal, std::uint64_t max) {
    int base = decimal ? 10 : 16;
    // A 0x prefix means hexadecimal even when decimal was asked for: "10" is 10 or 16 depending on
    // the flag, "0x10" is 16 either way. A bare "0x" keeps its x and is refused below, as parsing
    // stops after the 0.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops quietly at the first character it cannot use, so the end must be compared
    // to refuse "13zz". Values that fit 64 bits but not the caller's type fail on max: 0x113
    // against 0xFF, for one.
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint32_t> parse_id(std::string_view text, bool decimal) {
    const auto v = parse_number(text, decimal, 0xFFFFFFFFu);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint32_t> parse_id_or_report(std::string_view text, bool decimal) {
    auto id = parse_id(text, decimal);
    if (!id) {
        print_error("invalid file id '" + std::string(text) + "' (expected " +
                    (decimal ? "a decimal number below 4294967296" : "hexadecimal such as 0x13000001 or 13000001") +
                    ")");
    }
    return id;
}

std::optional<std::uint8_t> parse_type(std::string_view text) {
    const auto v = parse_number(text, false, 0xFF);
    if (!v) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

// False means the error has already been printed. True with type left unset means the option was
// not given, so callers must check both the result and the value.
bool parse_type_option(const std::optional<std::string>& text, std::optional<std::uint8_t>& type) {
    if (!text) return true;
    if (text->empty()) {
        print_error("--type needs a file type (hexadecimal 00 to FF, such as 13 or 0x13), not an empty text");
        return false;
    }
    type = parse_type(*text);
    if (!type) print_error("invalid file type '" + *text + "' (expected hexadecimal 00 to FF, such as 13 or 0x13)");
    return type.has_value();
}

std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
    std::string out = std::to_string(n);
    out += ' ';
    out += n == 1 ? one : many;
    return out;
}

std::string human_size(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit however large the value: 1572864 bytes become 1536.0 KiB, then 1.5
    // MiB, while 2048 TiB stays 2048.0 TiB.
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
    return buf;
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped. On false,
// errno holds the reason and some bytes may already be out; an empty span succeeds without a call.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A signal arrived before anything was written, so the same bytes are offered again.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {  // no progress: never loop on it
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// renameat2's RENAME_NOREPLACE where the file system has it, else a hard link (which also
// fails on an existing name) followed by removing the temporary name.
int rename_noreplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // Only these two errors mean that the flag or the call is unsupported. Others, EEXIST above
    // all, are the real answer and go back to the caller in errno.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    return 0;
}

int rename_into_place(const char* from, const char* to, Overwrite overwrite) {
    return overwrite == Overwrite::Replace ? ::rename(from, to) : rename_noreplace(from, to);
}

// Finds where output would really land. For a file this is the end of the link chain, so the later
// rename replaces the file itself and leaves the links in place.
Result<OutputTarget, std::string> resolve_output(const std::filesystem::path& path) {
    // Links are followed one at a time, so that a dangling one still gives the path it names.
    std::filesystem::path at = path;
    // The limit ends a chain of links that point at each other, which is then reported as ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return OutputTarget{OutputTarget::Kind::File, at, false};
            return unexpected("cannot look at " + at.string() + ": " + std::strerror(errno));
        }
        if (S_ISREG(st.st_mode)) return OutputTarget{OutputTarget::Kind::File, at, true};
        if (S_ISDIR(st.st_mode)) return unexpected(at.string() + " is a directory");
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
            // The path is returned as given, since opening or connecting to it follows the links
            // anyway.
            return OutputTarget{OutputTarget::Kind::Special, path, true};
        }
        if (!S_ISLNK(st.st_mode)) {
            return unexpected(at.string() + " is neither a file, a device, a FIFO nor a socket: not written");
        }
        std::string link(4096, '\0');
        const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
        if (n < 0) return unexpected("cannot read the link " + at.string() + ": " + std::strerror(errno));
        // readlink cuts a long target short without an error, so a completely filled buffer is
        // treated as too long.
        if (static_cast<std::size_t>(n) >= link.size()) return unexpected("cannot read the link " + at.string() + ": too long");
        link.resize(static_cast<std::size_t>(n));
        const std::filesystem::path next = link;
        // A relative target counts from the directory of the link, not the working directory:
        // /out/a pointing to ../b leads to /out/../b.
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return unexpected("cannot write " + path.string() + ": " + std::strerror(ELOOP));
}

// Returns a descriptor that the caller must close, or -1 with errno set. A Unix socket cannot be
// opened by path with open, so it is connected to as a stream instead.
int open_special_output(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must leave room for its terminator, which the copy below includes.
        if (path.native().size() >= sizeof address.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // close may change errno, so the reason for the failed connect is kept across it.
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return fd;
    }
    // There is no O_CREAT, so a device or FIFO that has vanished is an error rather than a new
    // plain file. O_NOCTTY keeps a terminal from becoming the process's controlling one.
    return ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

// The temporary name lies in the target's own directory, since a rename cannot cross file systems.
std::string temp_template_beside(const std::filesystem::path& target) {
    constexpr std::size_t kNameMax = 255;  // what Linux file systems take for one name
    constexpr std::string_view kSuffix = ".tmp-XXXXXX";
    std::string name = target.filename().string();
    // 255 - 1 - 11 leaves 243 bytes of the target's name. If byte 243 is the middle of a
    // character, the cut moves back to its first byte and the whole character is dropped.
    const std::size_t room = kNameMax - 1 - kSuffix.size();  // less the leading dot
    if (name.size() > room) {
        std::size_t cut = room;
        // Back to the start of a UTF-8 character: a file system may refuse half of one.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    return (dir / ("." + name + std::string(kSuffix))).string();
}

// Plain files go through a temporary file and a rename; devices, FIFOs and sockets are written
// directly, and overwrite has no bearing on them.
std::optional<std::string> write_output_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                             Overwrite overwrite) {
    auto target = resolve_output(path);
    if (!target) return target.error();
    if (target->kind == OutputTarget::Kind::File) return write_file_into_place(target->path, bytes, overwrite);
    const int fd = open_special_output(path);
    if (fd < 0) return "cannot write " + path.string() + ": " + std::strerror(errno);
    const bool written = write_all(fd, bytes);
    // Saved before close can replace it. A failed write is reported ahead of a failed close, being
    // the earlier cause.
    const int err = errno;
    if (::close(fd) != 0 && written) return "cannot write " + path.string() + ": " + std::strerror(errno);
    if (!written) return "cannot write " + path.string() + ": " + std::strerror(err);
    return std::nullopt;
}

// The content is completed under a temporary name and then renamed, so the target name never shows
// a half-written file. exists is only ever set to true, so a caller that passes it must start it
// at false.
std::optional<std::string> write_file_into_place(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes, Overwrite overwrite,
                                                 bool* exists) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string tmp = temp_template_beside(path);
    const TrackedTemp tracked(tmp);  // removed should the process end on a signal before the rename
    const int fd = tracked.fd();
    if (fd < 0) return "cannot create a temporary file in " + dir.string() + ": " + std::strerror(errno);
    // Takes the error as a number because the unlink may overwrite errno before the message is
    // built.
    auto fail = [&](const std::string& what, int err) -> std::optional<std::string> {
        ::unlink(tmp.c_str());
        return what + " " + path.string() + ": " + std::strerror(err);
    };
    // mkstemp makes the file private to its owner; extracted files are ordinary data.
    if (::fchmod(fd, 0644) != 0 || !write_all(fd, bytes)) {
        const int err = errno;
        ::close(fd);
        return fail("cannot write", err);
    }
    // Some file systems report a failed write only at close, so this is checked before the rename
    // can replace a good file.
    if (::close(fd) != 0) return fail("cannot write", errno);
    if (rename_into_place(tmp.c_str(), path.c_str(), overwrite) != 0) {
        const int err = errno;
        if (err == EEXIST) {
            ::unlink(tmp.c_str());
            if (exists) *exists = true;
            return path.string() + " already exists (use --force to overwrite)";
        }
        if (err == EISDIR) {
            ::unlink(tmp.c_str());
            return path.string() + " is a directory";
        }
        return fail("cannot rename into", err);
    }
    return std::nullopt;
}

unsigned default_jobs() {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, and at least one worker is
    // needed.
    return n == 0 ? 1 : n;
}

}  // namespace brenvold_dat::cli
