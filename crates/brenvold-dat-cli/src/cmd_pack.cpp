// pack: builds an archive from a tree laid out as extract writes it (DIR/TT/IIIIIIII.bin and
// DIR/index.json), optionally over the files of an existing archive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/writer.hpp"
#include "checked_file.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "index_json.hpp"
#include "output_file.hpp"
#include "progress.hpp"

namespace brenvold_dat::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxStored = 0xFFFFFFFFu;   // sizes are 32-bit
constexpr std::uint64_t kMaxAddress = 0xFFFFFFFFu;  // so are block addresses and file_size
constexpr std::uint32_t kDefaultBlockSize = 1024;
constexpr std::uint32_t kMaxBlockSize = 1u << 20;
// How often (in files stored) a failed write of the streamed archive is looked for.
constexpr std::size_t kStreamCheckFiles = 512;

enum class CompressMode { Keep, None, All, Auto };

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// A file of the tree: DIR/TT/IIIIIIII.bin. Which file it is on disk (to refuse writing over
// it) is learnt when it is opened for reading, from the same fstat that gives its size.
// It is opened by its name in its type directory, held open for that: no walk of the whole path
// for each file.
// Twenty bytes each, for a tree may hold a million files: its directory is a number.
struct TreeFile {
    static constexpr std::size_t kNameSize = 12;  // IIIIIIII.bin
    std::uint32_t id = 0;
    std::array<char, kNameSize + 1> name_text{};  // as in the directory (either case of hex digits)
    std::uint16_t dir = 0;                        // its type directory, in Tree::dirs
    bool linked = false;  // a symbolic link (or of a type the directory did not tell)

    const char* name() const noexcept { return name_text.data(); }
};

constexpr std::size_t kHeldDirs = 128;

struct CloseDir {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// A type directory of the tree: its path, and the directory held open (up to kHeldDirs of them)
// so that its files are opened by name.
struct TypeDir {
    std::string path;  // DIR/TT/
    std::unique_ptr<DIR, CloseDir> open;
    int fd() const noexcept { return open ? ::dirfd(open.get()) : -1; }
};

struct Tree {
    std::vector<TreeFile> files;  // ascending id
    std::vector<fs::path> skipped;
    bool has_index = false;
    std::vector<TypeDir> dirs;

    // DIR/TT/IIIIIIII.bin, for opening without its directory and for messages.
    std::string path_of(const TreeFile& f) const { return dirs[f.dir].path + f.name(); }
};

bool is_directory(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_directory(ec);
}
bool is_regular(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_regular_file(ec);
}

// Walks DIR; a path that is not part of an extracted tree is refused with its name (or skipped).
Result<Tree, std::string> scan_tree(const fs::path& dir, bool skip_unknown) {
    Tree tree;
    std::vector<std::pair<fs::path, std::string>> unknown;  // path, why
    auto unreadable = [](const fs::path& d, int err) -> Result<Tree, std::string> {
        return unexpected("cannot read the directory " + d.string() + ": " + std::error_code(err, std::generic_category()).message());
    };
    std::error_code ec;
    for (fs::directory_iterator top(dir, ec), end; !ec && top != end; top.increment(ec)) {
        const std::string name = top->path().filename().string();
        if (name == kIndexFileName && is_regular(*top)) {
            tree.has_index = true;
            continue;
        }
        if (name == kSurveyFileName && is_regular(*top)) continue;  // a mounted tree's view, not a file
        const auto type = hex_digits(name, 2);
        if (!type || !is_directory(*top)) {
            unknown.emplace_back(top->path(), "");
            continue;
        }
        // Read with readdir, whose entry types tell a plain file without a stat of each one.
        DIR* sub = ::opendir(top->path().c_str());
        if (sub == nullptr) return unreadable(top->path(), errno);
        // Held open for the files' opening, up to a bound on descriptors; past it (a tree of
        // unusually many types), files are opened by their whole path.
        const bool held = tree.dirs.size() < kHeldDirs;
        std::unique_ptr<DIR, CloseDir> reading(held ? nullptr : sub);
        const std::string sub_path = top->path().string() + '/';
        const auto dir_index = static_cast<std::uint16_t>(tree.dirs.size());  // at most 256 type directories
        tree.dirs.push_back(TypeDir{sub_path, held ? std::unique_ptr<DIR, CloseDir>(sub) : nullptr});
        for (;;) {
            errno = 0;
            const struct dirent* d = ::readdir(sub);
            if (d == nullptr) {
                if (const int err = errno; err != 0) return unreadable(top->path(), err);
                break;
            }
            const std::string_view fname = d->d_name;
            if (fname == "." || fname == "..") continue;
            std::string path = sub_path;
            path += fname;
            bool regular = d->d_type == DT_REG;
            const bool linked = d->d_type == DT_LNK || d->d_type == DT_UNKNOWN;
            if (linked) {
                struct stat st {};
                regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            }
            const bool bin = fname.size() == TreeFile::kNameSize && fname.compare(8, 4, ".bin") == 0;
            // A mounted tree's decoded record beside its file (IIIIIIII.json) is a view, not a file.
            if (!bin && regular && is_record_view_name(fname, static_cast<std::uint8_t>(*type))) continue;
            const auto id = bin ? hex_digits(fname.substr(0, 8), 8) : std::nullopt;
            if (!id || !regular) {
                unknown.emplace_back(std::move(path), "");
            } else if (file_type_of(*id) != *type) {
                unknown.emplace_back(std::move(path), "the id " + hex_id(*id) + " is of type " + hex_type(file_type_of(*id)) +
                                                          ", not of its directory's type " + hex_type(static_cast<std::uint8_t>(*type)));
            } else {
                TreeFile f{*id, {}, dir_index, linked};
                std::memcpy(f.name_text.data(), fname.data(), TreeFile::kNameSize);
                tree.files.push_back(f);
            }
        }
    }
    if (ec) return unexpected("cannot read the directory " + dir.string() + ": " + ec.message());

    std::sort(unknown.begin(), unknown.end());
    if (!unknown.empty() && !skip_unknown) {
        const auto& [path, why] = unknown.front();
        std::string message = path.string() + ": " +
                              (why.empty() ? "not a file of an extracted tree (TT/IIIIIIII.bin or index.json)" : why);
        if (unknown.size() > 1) message += " (and " + std::to_string(unknown.size() - 1) + " more)";
        return unexpected(message + "; use --skip-unknown to leave such paths out");
    }
    for (auto& u : unknown) tree.skipped.push_back(std::move(u.first));

    std::sort(tree.files.begin(), tree.files.end(), [&](const TreeFile& a, const TreeFile& b) {
        return a.id != b.id ? a.id < b.id : tree.path_of(a) < tree.path_of(b);
    });
    for (std::size_t i = 1; i < tree.files.size(); ++i) {
        if (tree.files[i].id == tree.files[i - 1].id) {
            return unexpected("the id " + hex_id(tree.files[i].id) + " is given twice: " +
                              tree.path_of(tree.files[i - 1]) + " and " + tree.path_of(tree.files[i]));
        }
    }
    tree.files.shrink_to_fit();
    return tree;
}

// A buffer whose bytes are not zeroed first: every byte is written before it is used.
struct RawBuffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;

    std::span<const std::uint8_t> view() const noexcept { return {data.get(), size}; }
    // Room for `bytes` (what it held is dropped); false when there is no memory for it.
    bool make_room(std::size_t bytes) noexcept {
        if (bytes <= capacity && data) return true;
        data.reset(new (std::nothrow) std::uint8_t[bytes > 0 ? bytes : 1]);
        capacity = data ? bytes : 0;
        return data != nullptr;
    }
    // Room for `bytes`, keeping what it holds; false when there is no memory for it.
    bool grow(std::size_t bytes) noexcept {
        if (bytes <= capacity && data) return true;
        std::unique_ptr<std::uint8_t[]> bigger(new (std::nothrow) std::uint8_t[bytes > 0 ? bytes : 1]);
        if (!bigger) return false;
        if (size > 0) std::memcpy(bigger.get(), data.get(), size);
        data = std::move(bigger);
        capacity = bytes;
        return true;
    }
    void release() noexcept {
        data.reset();
        size = capacity = 0;
    }
    // Emptied for the next file; its memory is kept unless it is large.
    void recycle() noexcept {
        size = 0;
        if (capacity > kKeptBuffer) release();
    }
    static constexpr std::size_t kKeptBuffer = std::size_t{64} << 10;
};

// Reads a whole tree file of at most 4 GiB - 1 bytes into `buf`; `file` is set to which file it is.
Result<void, std::string> read_whole_file(const Tree& tree, const TreeFile& f, RawBuffer& buf, FileId& file) {
    buf.size = 0;
    const std::string path = tree.path_of(f);
    const int dir_fd = tree.dirs[f.dir].fd();
    const int fd = dir_fd >= 0 ? ::openat(dir_fd, f.name(), O_RDONLY | O_CLOEXEC) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto fail = [&](int err) -> Result<void, std::string> {
        if (fd >= 0) ::close(fd);
        return unexpected("cannot read " + path + ": " + std::strerror(err));
    };
    if (fd < 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    file = FileId{st.st_dev, st.st_ino};
    auto too_large = [&]() -> Result<void, std::string> {
        ::close(fd);
        return unexpected(path + ": more than 4294967295 bytes, more than an archive holds in one file");
    };
    if (static_cast<std::uint64_t>(st.st_size) > kMaxStored) return too_large();
    // One byte more than fstat gives is asked for, so that a file of the size it had ends in one
    // read: a read short of the request is its end. A file that grew meanwhile is read on, within
    // the limit, and one that shrank is read to its end.
    std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
    if (!buf.make_room(capacity)) return fail(ENOMEM);
    for (;;) {
        if (buf.size == capacity) {
            if (capacity > kMaxStored) return too_large();
            const std::size_t bigger = std::min<std::size_t>(capacity * 2, std::size_t{kMaxStored} + 1);
            if (!buf.grow(bigger)) return fail(ENOMEM);
            capacity = bigger;
        }
        const ssize_t n = ::read(fd, buf.data.get() + buf.size, capacity - buf.size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        buf.size += static_cast<std::size_t>(n);
        if (buf.size == static_cast<std::size_t>(st.st_size) && buf.size < capacity) break;
    }
    if (buf.size > kMaxStored) return too_large();
    ::close(fd);
    return {};
}

// The first tree file (in id order) that is the existing file `out` (known as `out_id`), if any.
// An output with one name only (one link, and not itself a symbolic link) can be a plain tree
// file only under that name, so only the tree files of that name (and links) need a stat.
const TreeFile* tree_file_that_is(const Tree& tree, const fs::path& out, const FileId& out_id) {
    struct stat st {};
    const bool one_name = ::lstat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                          FileId{st.st_dev, st.st_ino} == out_id;
    const std::string name = out.filename().string();
    for (const TreeFile& f : tree.files) {
        if (one_name && !f.linked && name != f.name()) continue;
        if (file_id_of(tree.path_of(f)) == out_id) return &f;
    }
    return nullptr;
}

// One file of the archive being made: where its bytes come from and the entry's metadata.
// Twenty bytes each, for a plan may hold a million files.
struct Item {
    static constexpr std::uint32_t kFromArchive = 0xFFFFFFFF;
    std::uint32_t id = 0;
    std::uint32_t tree_file = kFromArchive;  // the tree's file (its index in Tree::files), or the
                                             // --from archive's entry of this id, stored bytes as they are
    std::uint32_t bit_flags = 0;             // bit 0: compressed, as the index or --from had it
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;

    bool from_tree() const noexcept { return tree_file != kFromArchive; }
};

// The bytes to store for one item (in one of its buffers), and whether they are compressed.
struct Prepared {
    RawBuffer file;    // a tree file's content
    RawBuffer packed;  // compressed bytes
    std::vector<std::uint8_t> owned;  // bytes of the --from archive
    std::span<const std::uint8_t> stored;
    bool compressed = false;
    std::uint64_t content_length = 0;
    std::string error;
    std::optional<FileFault> fault;  // what is wrong with a file of the --from archive
    bool is_output = false;      // the tree file is the output file itself
    bool out_of_memory = false;  // preparing it ran out of memory (on a worker: no text to be had)

    void keep(std::vector<std::uint8_t> bytes) {
        owned = std::move(bytes);
        stored = owned;
    }
    // Ready for the next file.
    void reset() noexcept {
        file.recycle();
        packed.recycle();
        owned = {};
        stored = {};
        compressed = false;
        out_of_memory = false;
        content_length = 0;
        error.clear();
        fault.reset();
        is_output = false;
    }
};

// Prepares `item` into `out` (reset). `output` is the existing file the archive replaces, if any,
// which no tree file may be.
// A damaged file of the --from archive is named in `fault`; with `salvage` what it still reads is
// taken as its content, else nothing is prepared.
void prepare(const Item& item, const Tree& tree, CompressMode mode, const DatDatabase* from,
             const std::optional<FileId>& output, bool salvage, Prepared& out) {
    const bool wanted = (item.bit_flags & 1u) != 0;
    const bool compress = mode == CompressMode::All || mode == CompressMode::Auto || (mode == CompressMode::Keep && wanted);
    // The content, in whichever buffer it arrives.
    std::vector<std::uint8_t> decompressed;
    std::span<const std::uint8_t> content;
    if (item.from_tree()) {
        FileId file;
        if (auto read = read_whole_file(tree, tree.files[item.tree_file], out.file, file); !read) {
            out.error = read.error();
            return;
        }
        if (output && file == *output) {
            out.is_output = true;
            return;
        }
        content = out.file.view();
    } else {
        const DatFileEntry& e = *from->find(item.id);
        auto stored = from->read_file_data(e.offset, e.size);
        // Taken over unchanged where its form is the one asked for: no work, and the same bytes.
        const bool as_is = e.is_compressed() ? (mode == CompressMode::Keep && wanted) || mode == CompressMode::All
                                             : (mode == CompressMode::Keep && !wanted) || mode == CompressMode::None;
        // The check of verify, so that a damaged file is not laundered into a whole one; where
        // the content is wanted, the check hands it over, decompressed once.
        out.fault = stored ? check_stored(*from, e, StoredBytes(std::span<const std::uint8_t>(*stored)),
                                          as_is ? nullptr : &decompressed)
                           : check_file(*from, e);
        if (out.fault) {
            if (!salvage) return;
            decompressed = read_checked(*from, e).bytes;
        } else if (as_is) {
            out.compressed = e.is_compressed();
            out.content_length = out.compressed ? 0 : stored->size();
            out.keep(std::move(*stored));
            return;
        }
        content = decompressed;
    }
    out.content_length = content.size();
    if (compress) {
        if (!out.packed.make_room(compress_lrs_bound(content.size()))) {
            out.error = "file " + hex_id(item.id) + ": out of memory";
            return;
        }
        out.packed.size = compress_lrs_into(content, {out.packed.data.get(), out.packed.capacity}, CompressEffort::Fast);
        if (mode != CompressMode::Auto || out.packed.size < content.size()) {
            out.compressed = true;
            out.stored = out.packed.view();
            if (out.stored.size() > kMaxStored) {
                out.error = "file " + hex_id(item.id) + ": compressed to " + std::to_string(out.stored.size()) +
                            " bytes, more than an archive holds in one file (4294967295); use --compress auto";
            }
            return;
        }
    }
    if (item.from_tree()) {
        out.stored = out.file.view();
    } else {
        out.keep(std::move(decompressed));
    }
}

// Prepares the files of a plan on long-lived worker threads, each taking the next file in plan
// order into a ring of slots, while the caller takes them back in plan order. A worker that
// would run more than the ring ahead of the caller waits. Without any worker thread to be had,
// the caller prepares each file itself when it asks for it.
class PreparePipeline {
public:
    using Work = std::function<void(std::size_t, Prepared&)>;

    PreparePipeline(std::size_t count, unsigned workers, Work work)
        : count_(count), work_(std::move(work)), slots_(std::min(kSlots, std::max<std::size_t>(count, 1))),
          ready_(slots_.size(), 0) {
        const std::size_t n = std::min<std::size_t>(std::max(workers, 1u), count);
        try {
            for (std::size_t t = 0; t < n; ++t) threads_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            // No more threads to be had: those started do the work, or the caller does.
        }
    }
    ~PreparePipeline() { stop(); }
    PreparePipeline(const PreparePipeline&) = delete;
    PreparePipeline& operator=(const PreparePipeline&) = delete;

    // File `i`, prepared; files are taken in order, each once, and released before the next.
    Prepared& take(std::size_t i) {
        Prepared& slot = slots_[i % slots_.size()];
        if (threads_.empty()) {
            work_(i, slot);
            return slot;
        }
        if (i < ready_upto_.load(std::memory_order_acquire)) return slot;
        // Woken once several files are ready rather than for each one.
        std::unique_lock lock(mutex_);
        wanted_ = std::min(i + kWakeAfter, count_);
        ready_cv_.wait(lock, [&] { return ready_upto_.load(std::memory_order_relaxed) >= wanted_; });
        wanted_ = 0;
        return slot;
    }
    // Done with file `i`: its slot takes a later file.
    void release(std::size_t i) {
        slots_[i % slots_.size()].reset();
        {
            std::lock_guard lock(mutex_);
            taken_ = i + 1;
            if (waiting_ == 0) return;
        }
        room_cv_.notify_all();
    }
    // Workers finish the file at hand and end.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        room_cv_.notify_all();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

private:
    static constexpr std::size_t kSlots = 256;
    static constexpr std::size_t kWakeAfter = 16;

    void run() {
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(mutex_);
                ++waiting_;
                room_cv_.wait(lock, [&] { return stopping_ || next_ >= count_ || next_ < taken_ + slots_.size(); });
                --waiting_;
                if (stopping_ || next_ >= count_) return;
                i = next_++;
            }
            work_(i, slots_[i % slots_.size()]);
            bool wake = false;
            {
                std::lock_guard lock(mutex_);
                ready_[i % slots_.size()] = i + 1;
                // Files ready without a gap from the first not yet ready on.
                std::size_t upto = ready_upto_.load(std::memory_order_relaxed);
                while (upto < count_ && ready_[upto % slots_.size()] == upto + 1) ++upto;
                ready_upto_.store(upto, std::memory_order_release);
                wake = wanted_ != 0 && upto >= wanted_;
            }
            if (wake) ready_cv_.notify_one();
        }
    }

    const std::size_t count_;
    const Work work_;
    std::vector<Prepared> slots_;
    std::vector<std::size_t> ready_;  // per slot: 1 + the file prepared in it
    std::mutex mutex_;
    std::condition_variable ready_cv_;  // a file prepared
    std::condition_variable room_cv_;   // a slot released, or stopping
    std::size_t next_ = 0;    // the next file for a worker to take
    std::size_t taken_ = 0;   // files released by the caller
    std::size_t waiting_ = 0; // workers waiting for room
    std::size_t wanted_ = 0;  // when not 0, the caller waits for files [0, wanted_) to be ready
    std::atomic<std::size_t> ready_upto_{0};  // files [0, ready_upto_) are ready
    bool stopping_ = false;
    std::vector<std::thread> threads_;  // last: started once everything above is ready
};

CompressMode parse_mode(const std::string& text) {
    if (text == "none") return CompressMode::None;
    if (text == "all") return CompressMode::All;
    if (text == "auto") return CompressMode::Auto;
    return CompressMode::Keep;
}

}  // namespace

int run_pack(const PackOptions& options) {
    const fs::path dir = options.dir;
    const fs::path out_path = options.output;
    const CompressMode mode = parse_mode(options.compress);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        print_error(dir.string() + " is not a directory");
        return kExitUsage;
    }
    // Only a file is replaced (and only with --force); a device, a FIFO or a socket is written
    // to as it is, a link written through.
    const auto out_target = resolve_output(out_path);
    if (!out_target) {
        print_error(out_target.error());
        return kExitUsage;
    }
    const bool out_exists = out_target->exists;
    if (out_exists && out_target->kind == OutputTarget::Kind::File && !options.force) {
        print_error(out_path.string() + " already exists (use --force to overwrite)");
        return kExitUsage;
    }

    std::optional<DatDatabase> from;
    if (!options.from.empty()) {
        from = open_archive(options.from);
        if (!from) return kExitUsage;
    }

    auto tree = scan_tree(dir, options.skip_unknown);
    if (!tree) {
        print_error(tree.error());
        return kExitDataProblem;
    }
    std::optional<Index> index;
    if (tree->has_index) {
        auto read = read_index(dir / kIndexFileName);
        if (!read) {
            print_error(read.error());
            return kExitDataProblem;
        }
        index = std::move(*read);
    }

    // Never write over an input: the --from archive, the index, any file of the tree. Only when
    // the output is there already (--force) is each tree file looked at for it, here, before
    // anything else can fail; each is also known for what it is when it is read, below.
    const std::optional<FileId> out_id = out_exists ? file_id_of(out_path) : std::nullopt;
    auto refuse = [&](const fs::path& input) {
        print_error("refusing to write " + out_path.string() + ": it is the input " + input.string());
        return kExitUsage;
    };
    if (out_id) {
        if (from && file_id_of(options.from) == out_id) return refuse(options.from);
        if (index && file_id_of(dir / kIndexFileName) == out_id) return refuse(dir / kIndexFileName);
        if (const TreeFile* f = tree_file_that_is(*tree, out_path, *out_id)) return refuse(tree->path_of(*f));
    }

    // The header: the index's, else the --from archive's, else zeros; then the block size.
    DatHeader header = index ? index->header : from ? from->header() : DatHeader{};
    std::uint32_t block_size = options.block_size ? options.block_size : header.block_size;
    if (block_size == 0 && !index && !from) block_size = kDefaultBlockSize;
    if (block_size <= 4 || block_size > kMaxBlockSize) {
        print_error("block size " + std::to_string(block_size) +
                    (options.block_size ? "" : (index ? " (from index.json)" : " (from the --from archive)")) +
                    " is not usable: it must be from 5 to " + std::to_string(kMaxBlockSize) +
                    "; give another with --block-size");
        return options.block_size ? kExitUsage : kExitDataProblem;
    }
    // The packed archive has no free blocks; where its root and end lie the writer decides.
    header.free_head = header.free_tail = header.free_count = 0;

    // What goes in: every file of the tree, then what the index lists and the --from archive
    // holds that the tree does not: the three lists, each in ascending id, merged.
    const std::vector<IndexRow> no_rows;
    const std::vector<IndexRow>& rows = index ? index->rows : no_rows;
    const std::span<const DatFileEntry> from_entries = from ? from->entries() : std::span<const DatFileEntry>{};
    std::vector<Item> plan;
    std::size_t t = 0, r = 0, f = 0;
    const std::size_t nt = tree->files.size(), nr = rows.size(), nf = from_entries.size();
    plan.reserve(std::max({nt, nr, nf}));  // all of them, where the tree and its index agree
    while (t < nt || r < nr || f < nf) {
        std::uint32_t id = 0xFFFFFFFFu;
        if (t < nt) id = std::min(id, tree->files[t].id);
        if (r < nr) id = std::min(id, rows[r].id);
        if (f < nf) id = std::min(id, from_entries[f].id);
        const TreeFile* tf = t < nt && tree->files[t].id == id ? &tree->files[t] : nullptr;
        const IndexRow* row = r < nr && rows[r].id == id ? &rows[r] : nullptr;
        const DatFileEntry* e = f < nf && from_entries[f].id == id ? &from_entries[f] : nullptr;
        if (!tf && row && !e) {
            char name[24];
            std::snprintf(name, sizeof name, "%02X/%08X.bin", file_type_of(id), id);
            print_error((dir / kIndexFileName).string() + " lists " + hex_id(id) + " but " + (dir / name).string() +
                        " is missing" + (from ? " and the --from archive does not hold it" : ""));
            return kExitDataProblem;
        }
        // The metadata: the index's, else the --from archive's, else none.
        Item item{id, tf ? static_cast<std::uint32_t>(t) : Item::kFromArchive, 0, 0, 0};
        if (row) {
            item.bit_flags = row->bit_flags;
            item.timestamp = row->timestamp;
            item.version = row->version;
        } else if (e) {
            item.bit_flags = e->bit_flags;
            item.timestamp = e->timestamp;
            item.version = e->version;
        }
        plan.push_back(item);
        t += tf ? 1 : 0;
        r += row ? 1 : 0;
        f += e ? 1 : 0;
    }
    plan.shrink_to_fit();
    // No longer needed: the plan holds what was taken from them.
    if (index) std::vector<IndexRow>().swap(index->rows);

    // Created before the work, so that a directory that cannot take it fails at once, and so
    // that an interrupt at any point leaves nothing behind. Made before the writer, so that the
    // writer (and the thread that streams its chunks to this file) is gone before the file is
    // closed on any way out.
    on_interrupt(out_target->kind == OutputTarget::Kind::Special
                     ? "interrupted: what " + out_path.string() + " received is not a whole archive"
                     : "interrupted: " + out_path.string() + " not written, nothing left behind");
    auto output = OutputFile::create(out_path);
    if (!output) {
        print_error(output.error());
        return kExitUsage;
    }

    ArchiveWriter writer(block_size, ChainLayout::Contiguous);
    writer.header() = header;
    writer.reserve_entries(plan.size());
    const std::uint64_t directory_bytes = writer.directory_bytes(plan.size());

    // The bar's total costs a stat of every file: only when there is a bar to show it.
    const bool show_progress = Progress::wanted();
    std::uint64_t total_bytes = 0;
    for (std::size_t i = 0; show_progress && i < plan.size(); ++i) {
        if (plan[i].from_tree()) {
            const std::uintmax_t size = fs::file_size(tree->path_of(tree->files[plan[i].tree_file]), ec);
            total_bytes += ec ? 0 : size;
        } else {
            total_bytes += from->find(plan[i].id)->size;
        }
    }
    Progress progress(show_progress, plan.size(), total_bytes);
    // Finished parts of the archive go to the file while the rest is built; a device or a FIFO,
    // written only in order, takes the whole archive at the end.
    if (!output->special()) writer.stream_to(output->fd());
    auto write_failure = [&](int err) {
        progress.finish();
        print_error("cannot write " + out_path.string() + ": " + std::strerror(err));
        return kExitUsage;
    };

    // Files are prepared on long-lived workers and stored here in id order: the output does not
    // depend on the number of threads, and memory holds the files in flight besides the chunks
    // of the archive not yet written.
    std::uint64_t stored_bytes = 0, compressed = 0, salvaged = 0;
    const unsigned jobs = options.jobs ? options.jobs : default_jobs();
    PreparePipeline pipeline(plan.size(), jobs, [&](std::size_t i, Prepared& into) {
        // Runs on a worker thread, where an exception would end the process: a content too
        // large for memory (a damaged --from archive may declare gigabytes) is handed back.
        try {
            prepare(plan[i], *tree, mode, from ? &*from : nullptr, out_id, options.salvage, into);
        } catch (const std::bad_alloc&) {
            into.out_of_memory = true;
        }
        progress.advance(plan[i].from_tree() ? into.content_length : from->find(plan[i].id)->size);
    });
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const Item& item = plan[i];
        Prepared& p = pipeline.take(i);
        if (p.out_of_memory) {
            pipeline.stop();
            progress.finish();
            print_error("file " + hex_id(item.id) + ": out of memory");
            return kExitDataProblem;
        }
        if (p.is_output) {
            pipeline.stop();
            progress.finish();
            return refuse(tree->path_of(tree->files[item.tree_file]));
        }
        if (!p.error.empty()) {
            pipeline.stop();
            progress.finish();
            print_error(p.error);
            return kExitDataProblem;
        }
        if (p.fault && !options.salvage) {
            pipeline.stop();
            progress.finish();
            print_error(fault_message(options.from, *p.fault) + "; nothing written (--salvage takes what can be read)");
            return kExitDataProblem;
        }
        if (p.fault) {
            progress.report_failure(fault_message(options.from, *p.fault) + " (salvaged)");
            ++salvaged;
        }
        if (writer.size() + writer.chain_bytes(p.stored.size()) + directory_bytes > kMaxAddress) {
            pipeline.stop();
            progress.finish();
            print_error("cannot pack " + dir.string() + ": the archive would pass the format's 4 GiB of block "
                        "addresses at file " + hex_id(item.id) + " (" + std::to_string(i) + " of " +
                        count_of(plan.size(), "file", "files") + " stored)");
            return kExitDataProblem;
        }
        DatFileEntry entry;
        entry.bit_flags = (item.bit_flags & ~1u) | (p.compressed ? 1u : 0u);
        entry.id = item.id;
        entry.offset = writer.store(p.stored);
        entry.size = static_cast<std::uint32_t>(p.stored.size());
        entry.timestamp = item.timestamp;
        entry.version = item.version;
        writer.add_entry(entry);
        if (const DatError* refused = writer.error()) {
            // (The size was checked above: memory for the archive that could not be had.)
            pipeline.stop();
            progress.finish();
            print_error("cannot write " + out_path.string() + ": " + write_error_text(*refused));
            return kExitUsage;
        }
        stored_bytes += entry.size;
        compressed += p.compressed ? 1 : 0;
        pipeline.release(i);
        if ((i + 1) % kStreamCheckFiles == 0 && writer.stream_error() != 0) {
            pipeline.stop();
            return write_failure(writer.stream_error());
        }
    }
    if (writer.stream_error() != 0) return write_failure(writer.stream_error());
    progress.finish();

    if (auto written = writer.write_to_fd(output->fd()); !written) {
        print_error("cannot write " + out_path.string() + ": " + write_error_text(written.error()));
        return kExitUsage;
    }
    const std::uint64_t archive_bytes = writer.size();
    if (auto failure = output->commit(options.force ? Overwrite::Replace : Overwrite::Refuse)) {
        print_error(*failure);
        return kExitUsage;
    }
    std::printf("packed %s (%llu compressed, %s stored) into %s (%s)", count_of(plan.size(), "file", "files").c_str(),
                static_cast<unsigned long long>(compressed), human_size(stored_bytes).c_str(),
                out_path.string().c_str(), human_size(archive_bytes).c_str());
    if (!tree->skipped.empty()) {
        std::printf(", %s left out", count_of(tree->skipped.size(), "unknown path", "unknown paths").c_str());
    }
    if (salvaged > 0) std::printf(", %s salvaged", count_of(salvaged, "damaged file", "damaged files").c_str());
    std::printf("\n");
    return salvaged > 0 ? kExitDataProblem : kExitOk;
}

}  // namespace brenvold_dat::cli
