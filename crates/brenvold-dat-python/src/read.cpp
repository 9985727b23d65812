// read() and read_stored(): one file's bytes, read without the interpreter's lock and handed over
// as a new bytes object; read() checked as the library's per-file check checks a file, so that a
// damaged file is never handed out whole.
#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "bindings.hpp"
#include "brenvold_dat/check.hpp"
#include "brenvold_dat/records.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/utils.hpp"

namespace brenvold_dat::python {

namespace {

// The fault of a file whose stored bytes could not be read, as the per-file check words it.
FileFault stored_read_fault(const DatDatabase& db, const DatFileEntry& entry, const DatError& error) {
    if (auto fault = check_stored(db, entry, StoredBytes(unexpected(error)))) return *std::move(fault);
    return FileFault{entry.id, FileFaultKind::ReadError, error.message()};  // not expected: a failed read is a fault
}

// The fault of a file whose chain read gave `stored` and `chain`, where the read found reason to
// ask; nothing when the library's check finds none after all.
std::optional<FileFault> stored_fault(const DatDatabase& db, const DatFileEntry& entry,
                                      std::span<const std::uint8_t> stored, const ChainCheck& chain,
                                      std::vector<std::uint8_t>* content = nullptr) {
    return check_stored(db, entry, StoredBytes(stored), chain, content);
}

// Each thread's buffers for read(), kept from one call to the next: a fresh pair each call made
// every file of more than a few pages cost a mapping, its page faults and its unmapping. A call
// that made one grow past kKeptCapacity gives that memory back when it is done.
constexpr std::size_t kKeptCapacity = std::size_t{4} << 20;

struct ReadBuffers {
    std::vector<std::uint8_t> stored, content;
};
thread_local ReadBuffers t_buffers;

// The thread's buffers for one call, trimmed when it ends (however it ends).
class ThreadBuffers {
public:
    ReadBuffers& get() noexcept { return t_buffers; }
    ~ThreadBuffers() {
        for (auto* v : {&t_buffers.stored, &t_buffers.content}) {
            if (v->capacity() > kKeptCapacity) std::vector<std::uint8_t>().swap(*v);
        }
    }
};

// bench/run's row "python: read() every file of portal, 2 threads" (goal: 2 threads at least 1.6
// times as fast as 1): with py::gil_scoped_release alone 318 ms for 1 thread, 295 ms for 2 (1.08;
// hashlib.sha256 1.52 in the same run), with this spin 324 ms and 188 ms (1.72). A read works a few
// microseconds without the interpreter's lock; asking for it back while another thread holds it
// puts the asker to sleep, and waking it costs tens of microseconds on a virtual machine. So a
// reader first spins (at most kSpinLimit) while another reader holds the lock, claiming it through
// g_locked_since (when a reader claimed it; 0 once that reader let go) so that two do not race
// for it. Only a hint: a stale claim is waited on for at most kSpinLimit from when it was made,
// and no more threads spin than leave a processor to the holder.
constexpr std::int64_t kSpinLimit = 30'000;  // nanoseconds
std::atomic<std::int64_t> g_locked_since{0};
std::atomic<int> g_spinners{0};
const int g_spinners_allowed = static_cast<int>(std::thread::hardware_concurrency()) - 1;

std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// py::gil_scoped_release, and the lock taken back as said above.
class Unlocked {
public:
    Unlocked() noexcept {
        std::int64_t mine = g_locked_since.load(std::memory_order_relaxed);
        state_ = PyEval_SaveThread();
        // Cleared only if no other reader has claimed the lock since.
        g_locked_since.compare_exchange_strong(mine, 0, std::memory_order_relaxed);
    }
    ~Unlocked() {
        if (g_spinners.fetch_add(1, std::memory_order_relaxed) < g_spinners_allowed) {
            spin_for_turn();
        }
        g_spinners.fetch_sub(1, std::memory_order_relaxed);
        PyEval_RestoreThread(state_);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    // Claims the lock once it is free or its claim stale; gives up after kSpinLimit.
    static void spin_for_turn() noexcept {
        for (const std::int64_t start = now_ns();;) {
            std::int64_t since = g_locked_since.load(std::memory_order_relaxed);
            const std::int64_t now = now_ns();
            if ((since == 0 || now - since > kSpinLimit) &&
                g_locked_since.compare_exchange_strong(since, now, std::memory_order_relaxed)) {
                break;
            }
            if (now - start > kSpinLimit) break;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }

    PyThreadState* state_;
};

// A new bytes object of `size` bytes whose contents are still to be written; nothing (and no
// Python error set) when its memory cannot be had. Until it is handed out nobody else sees it,
// so it may be filled without the interpreter's lock.
std::optional<py::bytes> unfilled_bytes(std::size_t size) {
    PyObject* o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!o) {
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::bytes>(o);
}

std::span<std::uint8_t> writable(py::bytes& b) {
    return {reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// The stored bytes of `entry` read straight into a new bytes object, when they can be read
// whole; nothing otherwise (its memory not had, the size beyond the archive, the read failed or,
// with `chain`, the chain did not hold up), and the caller reads the file as it otherwise would.
std::optional<py::bytes> stored_bytes_direct(const DatDatabase& db, const DatFileEntry& entry, ChainCheck* chain) {
    if (entry.size > db.file_length()) return std::nullopt;
    std::optional<py::bytes> b = unfilled_bytes(entry.size);
    if (!b) return std::nullopt;
    bool read_whole;
    {
        Unlocked unlocked;
        read_whole = db.read_file_data_into(entry.offset, entry.size, writable(*b), chain).has_value() &&
                     (!chain || chain->whole());
    }
    if (!read_whole) return std::nullopt;
    return b;
}

// A compressed `entry` (not a Region) read and decompressed as checked_content does it, when its
// chain and its decompression come out whole; nothing otherwise (or when memory could not be
// had), and the caller reads the file as it otherwise would. Small contents are decompressed into
// the thread's buffer and copied under the lock; larger ones go straight into their bytes object,
// for one more hand-over of the lock instead of copying (and faulting in) them under it.
std::optional<py::bytes> decompressed_direct(const DatDatabase& db, const DatFileEntry& entry, ReadBuffers& b) {
    constexpr std::size_t kDirectFrom = 64 * 1024;
    bool whole = false;
    std::size_t bound = 0;
    {
        Unlocked unlocked;
        ChainCheck chain;
        if (db.read_file_data_into(entry.offset, entry.size, b.stored, &chain) && chain.whole()) {
            bound = decompressed_bound(b.stored);
            if (bound >= kDirectFrom) {
                whole = true;
            } else {
                try {
                    decompress_lrs_into(b.stored, b.content);
                    whole = decompressed_whole(entry, b.stored, b.content.size());
                } catch (const std::bad_alloc&) {
                }
            }
        }
    }
    if (!whole) return std::nullopt;
    if (bound < kDirectFrom) return content_bytes(b.content);
    std::optional<py::bytes> o = unfilled_bytes(bound + kDecompressSlack);
    if (!o) return std::nullopt;
    std::size_t length = 0;
    {
        Unlocked unlocked;
        length = decompress_lrs_to(b.stored, writable(*o));
    }
    if (!decompressed_whole(entry, b.stored, length)) return std::nullopt;
    // Cut to the length that came out; the object is nobody else's yet.
    PyObject* p = o->release().ptr();
    if (_PyBytes_Resize(&p, static_cast<Py_ssize_t>(length)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(p);
}

}  // namespace

bool decompressed_whole(const DatFileEntry& entry, std::span<const std::uint8_t> stored, std::size_t produced) noexcept {
    // Room for the 4-byte output size, and all of that size produced.
    return entry.size >= 4 && produced >= declared_output_size(stored).value_or(0);
}

std::optional<FileFault> checked_content(const DatDatabase& db, const DatFileEntry& entry,
                                         std::vector<std::uint8_t>& stored, std::vector<std::uint8_t>& content,
                                         bool caller_decodes) {
    ChainCheck chain;
    const auto r = db.read_file_data_into(entry.offset, entry.size, stored, &chain);
    if (!r) return stored_read_fault(db, entry, r.error());
    const bool decoded = record_decoder(file_type_of(entry.id)) != nullptr;
    if (!chain.whole()) return stored_fault(db, entry, stored, chain);
    if (decoded && !caller_decodes) return stored_fault(db, entry, stored, chain, &content);
    if (!entry.is_compressed()) {
        content.swap(stored);
        return std::nullopt;
    }
    decompress_lrs_into(stored, content);
    if (!decompressed_whole(entry, stored, content.size())) return stored_fault(db, entry, stored, chain);
    return std::nullopt;
}

py::bytes content_bytes(std::span<const std::uint8_t> b) {
    // As py::bytes(data, size) makes it, but MemoryError (not RuntimeError) when it cannot be had.
    PyObject* o = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(o);
}

py::bytes read_content(const DatDatabase& db, const std::filesystem::path& archive, const DatFileEntry& entry,
                       bool salvage) {
    // A file of no type that is decoded, read whole with a whole chain, has nothing more to check
    // when it is stored as it is (its stored bytes, read straight into the bytes object handed
    // out, are its content) or when its decompression comes out whole. Any other outcome reads it
    // as a record is read below.
    ThreadBuffers buffers;
    ReadBuffers& b = buffers.get();
    if (record_decoder(file_type_of(entry.id)) == nullptr) {
        ChainCheck chain;  // only asked for; the direct read gives up on a chain that did not hold up
        auto o = entry.is_compressed() ? decompressed_direct(db, entry, b) : stored_bytes_direct(db, entry, &chain);
        if (o) return *std::move(o);
    }
    // The chain's own read tells whether it held up (ChainCheck), so a whole file is read once;
    // a file at fault, or one whose memory could not be had, goes to the library's checked read,
    // which says what the archive asked for and gives what can be salvaged.
    std::optional<FileFault> fault;
    bool refused = false;
    {
        Unlocked unlocked;
        try {
            fault = checked_content(db, entry, b.stored, b.content);
        } catch (const std::bad_alloc&) {
            refused = true;
        }
    }
    if (!fault && !refused) return content_bytes(b.content);
    if (fault && !salvage) raise_file_fault(*fault, archive);
    CheckedRead r;
    {
        py::gil_scoped_release unlocked;
        r = read_checked(db, entry);
    }
    if (r.fault && !salvage) raise_file_fault(*r.fault, archive);
    return content_bytes(r.bytes);
}

py::bytes read_stored_content(const DatDatabase& db, const std::filesystem::path& archive, const DatFileEntry& entry) {
    if (auto b = stored_bytes_direct(db, entry, nullptr)) return *std::move(b);
    // Not read whole straight into a bytes object: read as read_file_data reads it, for its error.
    std::optional<Result<std::vector<std::uint8_t>, DatError>> r;
    {
        py::gil_scoped_release unlocked;
        r.emplace(db.read_file_data(entry.offset, entry.size));
    }
    if (!*r) raise_dat_error(r->error(), archive, entry.id);
    return content_bytes(**r);
}

}  // namespace brenvold_dat::python
