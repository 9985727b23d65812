// The FUSE operations over a MountTree. Everything is read-only and never changes while mounted,
// so the kernel is told to keep what it learns: names, attributes, listings and file pages.
#define FUSE_USE_VERSION 312  // libfuse 3.12: fuse_loop_cfg_*
#include "mount/mount_fs.hpp"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "common.hpp"

namespace brenvold_dat::cli::mount {

namespace {

// Nothing in a mounted archive changes: the kernel may keep names and attributes for a day.
constexpr double kTimeout = 86400.0;

std::atomic<LogTo> log_to{LogTo::StartUp};
std::mutex start_up_mutex;
std::string start_up_line;

void fuse_log_line(enum fuse_log_level, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (line.rfind("fuse: ", 0) == 0) line.erase(0, 6);
    if (line.empty()) return;
    if (log_to.load() == LogTo::StartUp) {
        std::lock_guard<std::mutex> lock(start_up_mutex);
        start_up_line = line;
        return;
    }
    mount_log(line);
}

MountTree& tree_of(fuse_req_t req) { return *static_cast<MountTree*>(fuse_req_userdata(req)); }

// An open file: the generated text, or the archive file read through the checked read on first
// read (a page-cached file is never read again, so an open alone costs nothing).
struct Handle {
    Node node;
    std::shared_ptr<const Generated> text;
    std::once_flag loaded;
    CheckedRead file;
};

// The open files by number. A read holds its file while it replies, so that a release that
// comes at the same time (or a read the kernel sends after it) never frees bytes in use.
std::mutex handles_mutex;
std::unordered_map<std::uint64_t, std::shared_ptr<Handle>> handles;
std::uint64_t next_handle = 1;

std::shared_ptr<Handle> handle_of(const fuse_file_info* fi) {
    std::lock_guard<std::mutex> lock(handles_mutex);
    const auto it = handles.find(fi->fh);
    return it == handles.end() ? nullptr : it->second;
}

// Runs an operation; what it throws becomes an error reply (memory, a spill file that failed).
template <class Body>
void guarded(fuse_req_t req, Body&& body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        fuse_reply_err(req, ENOMEM);
    } catch (const std::exception& e) {
        mount_log(e.what());
        fuse_reply_err(req, EIO);
    }
}

void op_init(void*, fuse_conn_info* conn) {
    // Listings with attributes where the kernel sees them used (ls -l), plain ones otherwise (find).
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO;
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;  // the files never change: keep their pages
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    guarded(req, [&] {
        MountTree& tree = tree_of(req);
        const auto dir = tree.node_of(parent);
        fuse_entry_param e{};
        e.entry_timeout = kTimeout;  // a name that is not there stays not there
        const auto node = dir ? tree.lookup(*dir, name) : std::nullopt;
        const auto st = node ? tree.attributes(*node) : std::nullopt;
        if (st) {
            e.ino = st->st_ino;
            e.attr = *st;
            e.attr_timeout = kTimeout;
        }
        fuse_reply_entry(req, &e);
    });
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    guarded(req, [&] {
        MountTree& tree = tree_of(req);
        const auto node = tree.node_of(ino);
        const auto st = node ? tree.attributes(*node) : std::nullopt;
        if (!st) return (void)fuse_reply_err(req, ENOENT);
        fuse_reply_attr(req, &*st, kTimeout);
    });
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const auto node = tree_of(req).node_of(ino);
    if (!node || !tree_of(req).is_directory(*node)) return (void)fuse_reply_err(req, ENOTDIR);
    // The kernel is not asked to keep listings (cache_readdir): filling its cache costs a first
    // listing about a tenth more (bench/run's row "find -type f on dense"), and a listing again
    // is made from memory here.
    fuse_reply_open(req, fi);
}

// A listing with attributes has the kernel make an inode for every name in it: at most this
// much of one is given at a time, however much is asked (a find asks a megabyte at the start
// of each folder, and wants no attributes).
constexpr std::size_t kPlusReplyBytes = 32 << 10;

void list(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
    if (plus) size = std::min(size, kPlusReplyBytes);
    guarded(req, [&] {
        MountTree& tree = tree_of(req);
        const auto dir = tree.node_of(ino);
        if (!dir || !tree.is_directory(*dir)) return (void)fuse_reply_err(req, ENOTDIR);
        const auto buffer = std::make_unique_for_overwrite<char[]>(size);  // not zeroed: filled up to `used`
        std::size_t used = 0;
        for (auto pos = static_cast<std::uint64_t>(off);; ++pos) {
            const auto entry = tree.dir_entry(*dir, pos);
            if (!entry) break;
            const auto next = static_cast<off_t>(pos + 1);
            std::size_t need;
            if (plus) {
                fuse_entry_param e{};
                // A generated file not made yet gets no attributes here: making it would read
                // the archive for a listing. The kernel looks it up when it is wanted.
                const bool dot = entry->name == "." || entry->name == "..";
                const auto st = dot ? std::nullopt : tree.attributes(entry->node, false);
                if (st) {
                    e.ino = entry->ino;
                    e.attr = *st;
                    e.attr_timeout = e.entry_timeout = kTimeout;
                } else {
                    e.attr.st_ino = entry->ino;
                    e.attr.st_mode = tree.is_directory(entry->node) ? S_IFDIR : S_IFREG;
                }
                need = fuse_add_direntry_plus(req, buffer.get() + used, size - used, entry->name.c_str(), &e, next);
            } else {
                struct stat st {};
                st.st_ino = entry->ino;
                st.st_mode = tree.is_directory(entry->node) ? S_IFDIR : S_IFREG;
                need = fuse_add_direntry(req, buffer.get() + used, size - used, entry->name.c_str(), &st, next);
            }
            if (need > size - used) break;
            used += need;
        }
        fuse_reply_buf(req, buffer.get(), used);
    });
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) { list(req, ino, size, off, false); }
void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) { list(req, ino, size, off, true); }

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    guarded(req, [&] {
        MountTree& tree = tree_of(req);
        const auto node = tree.node_of(ino);
        if (!node || tree.is_directory(*node)) return (void)fuse_reply_err(req, node ? EISDIR : ENOENT);
        if ((fi->flags & O_ACCMODE) != O_RDONLY) return (void)fuse_reply_err(req, EROFS);
        auto handle = std::make_shared<Handle>();
        handle->node = *node;
        if (node->kind != NodeKind::Bin) handle->text = tree.generated(*node);
        {
            std::lock_guard<std::mutex> lock(handles_mutex);
            fi->fh = next_handle++;
            handles.emplace(fi->fh, std::move(handle));
        }
        fi->keep_cache = 1;
        fi->noflush = 1;
        fuse_reply_open(req, fi);
    });
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    guarded(req, [&] {
        MountTree& tree = tree_of(req);
        const std::shared_ptr<Handle> held = handle_of(fi);
        if (!held) return (void)fuse_reply_err(req, EBADF);
        Handle& h = *held;
        std::span<const std::uint8_t> bytes;
        if (h.text) {
            if (h.text->fault) {
                // A record view of a damaged file: never a half record passed off as the record.
                if (const auto f = tree.file(h.node)) tree.log_fault_once(ino, tree.archive(f->archive).path, *h.text->fault, false);
                return (void)fuse_reply_err(req, EIO);
            }
            if (h.text->spilled_fd >= 0) {
                std::vector<char> piece(std::min<std::uint64_t>(size, h.text->size()));
                const std::int64_t got = h.text->read_spilled(static_cast<std::uint64_t>(off), piece.size(), piece.data());
                if (got < 0) return (void)fuse_reply_err(req, static_cast<int>(-got));
                return (void)fuse_reply_buf(req, piece.data(), static_cast<std::size_t>(got));
            }
            bytes = {reinterpret_cast<const std::uint8_t*>(h.text->text.data()), h.text->text.size()};
        } else {
            const auto f = tree.file(h.node);
            if (!f) return (void)fuse_reply_err(req, ENOENT);
            std::call_once(h.loaded, [&] { h.file = read_checked(tree.archive(f->archive).db, *f->entry); });
            if (h.file.fault) {
                tree.log_fault_once(ino, tree.archive(f->archive).path, *h.file.fault, tree.salvage());
                if (!tree.salvage()) return (void)fuse_reply_err(req, EIO);
            }
            bytes = h.file.bytes;  // whole, or with --salvage what could be read up to the fault
        }
        const auto start = std::min<std::uint64_t>(static_cast<std::uint64_t>(off), bytes.size());
        const auto count = std::min<std::uint64_t>(size, bytes.size() - start);
        fuse_reply_buf(req, reinterpret_cast<const char*>(bytes.data() + start), count);
    });
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    std::shared_ptr<Handle> last;  // freed after the lock is let go
    {
        std::lock_guard<std::mutex> lock(handles_mutex);
        const auto it = handles.find(fi->fh);
        if (it != handles.end()) {
            last = std::move(it->second);
            handles.erase(it);
        }
    }
    fuse_reply_err(req, 0);
}

const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.readdirplus = op_readdirplus;
    ops.open = op_open;
    ops.read = op_read;
    ops.release = op_release;
    return ops;
}();

}  // namespace

void mount_log(const std::string& line) {
    switch (log_to.load()) {
        case LogTo::SystemLog: ::syslog(LOG_WARNING, "%s", line.c_str()); break;
        default: print_error(line); break;
    }
}

void set_log(LogTo to) {
    if (to == LogTo::SystemLog) ::openlog(kToolName, LOG_PID, LOG_USER);
    log_to.store(to);
}

std::string start_up_message() {
    std::lock_guard<std::mutex> lock(start_up_mutex);
    return start_up_line;
}

fuse_session* new_session(MountTree& tree, const std::vector<std::string>& options) {
    fuse_set_log_func(fuse_log_line);
    std::vector<std::string> words{kToolName, "-o", "ro,default_permissions,fsname=brenvold-dat,subtype=brenvold-dat"};
    for (const std::string& o : options) {
        words.push_back("-o");
        words.push_back(o);
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_session* session = fuse_session_new(&args, &kOps, sizeof kOps, &tree);
    fuse_opt_free_args(&args);
    return session;
}

int serve(fuse_session* session) {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    int status = fuse_session_loop_mt(session, config);
    // A session ended by libfuse's signal handlers reports the signal: an end as asked.
    if (status == SIGINT || status == SIGTERM || status == SIGHUP) status = 0;
    fuse_loop_cfg_destroy(config);
    fuse_remove_signal_handlers(session);
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return status;
}

}  // namespace brenvold_dat::cli::mount
