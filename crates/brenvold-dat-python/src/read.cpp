// read() and read_stored(): one file's bytes into a new bytes object, with the interpreter's
// lock held as briefly as the reads of several threads need; read() checked along the way as
// the library's per-file check checks a file, so that a damaged file is never handed out whole.
//
// A bytes object can only be made with the lock held, and every moment a read holds the lock is
// a moment the reads of other threads wait. So a file stored as it is goes straight into an
// object made at its final size, filled without the lock; a compressed one is read and
// decompressed without the lock into this thread's buffers, and a small result copied into its
// object (a large one is decompressed straight into an object made for it instead).
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "bindings.hpp"
#include "brenvold_dat/check.hpp"
#include "brenvold_dat/file_type/region.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/utils.hpp"

namespace brenvold_dat::python {

namespace {

// ---- handing the lock over between readers ----
//
// A read holds the lock for about a microsecond and works without it for a few. When it asks
// for the lock back while another thread holds it, the interpreter puts it to sleep, and waking
// a sleeping thread costs tens of microseconds on a virtual machine: far longer than the other
// reader holds the lock, and each such sleep is time neither thread gains. Two threads reading
// small files then run barely faster than one.
//
// So a reader about to take the lock back first waits by spinning while another reader is known
// to hold it: one that took the lock back at the end of its read (the mark below) and has not
// let go of it in its next one. Readers also take the lock back one at a time (the gate), since
// two that race for it make one of them sleep on the lock's own mutex. The mark and the gate are
// only hints, never needed for correctness: a holder that went on to other Python work is
// waited for at most kSpinLimit after it took the lock, and no reader spins longer than that
// before asking for the lock as usual. At most one thread fewer than there are processors
// spins, so that spinning never keeps the holder from running.
constexpr std::int64_t kSpinLimit = 30'000;  // nanoseconds

std::atomic<std::int64_t> g_marked_since{0};  // when a reader took the lock back; 0 once let go
std::atomic<bool> g_gate{false};              // a reader is taking the lock back
std::atomic<int> g_spinners{0};

// A child made by fork() runs only the thread that forked: whatever another reader held at that
// moment (the gate, a place among the spinners) is nobody's there.
[[maybe_unused]] const int g_reset_in_child = ::pthread_atfork(nullptr, nullptr, [] {
    g_marked_since.store(0, std::memory_order_relaxed);
    g_gate.store(false, std::memory_order_relaxed);
    g_spinners.store(0, std::memory_order_relaxed);
});

std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Set when the module loads, so that no reader ever waits on its initialisation.
const int g_spinners_allowed = static_cast<int>(std::thread::hardware_concurrency()) - 1;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The interpreter's lock let go for the life of the object, as py::gil_scoped_release, and taken
// back as described above.
class Unlocked {
public:
    Unlocked() noexcept {
        std::int64_t mark = g_marked_since.load(std::memory_order_relaxed);
        state_ = PyEval_SaveThread();
        // Cleared only if no other reader has taken the lock and marked it since.
        g_marked_since.compare_exchange_strong(mark, 0, std::memory_order_release, std::memory_order_relaxed);
    }
    ~Unlocked() {
        const bool gated = wait_for_turn();
        PyEval_RestoreThread(state_);
        g_marked_since.store(now_ns(), std::memory_order_release);
        if (gated) g_gate.store(false, std::memory_order_release);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    // Spins until no reader is known to hold the lock and this one holds the gate (true), or
    // until kSpinLimit has passed or spinning is not worth it here (false).
    static bool wait_for_turn() noexcept {
        if (g_spinners.fetch_add(1, std::memory_order_relaxed) >= g_spinners_allowed) {
            g_spinners.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        const auto free_at = [](std::int64_t now) {
            const std::int64_t mark = g_marked_since.load(std::memory_order_acquire);
            return mark == 0 || now - mark > kSpinLimit;
        };
        bool gated = false;
        const std::int64_t start = now_ns();
        for (std::int64_t now = start; now - start <= kSpinLimit; now = now_ns()) {
            if (free_at(now) && !g_gate.exchange(true, std::memory_order_acq_rel)) {
                // The reader that held the gate may have marked the lock as it let go of it.
                if (free_at(now)) {
                    gated = true;
                    break;
                }
                g_gate.store(false, std::memory_order_release);
            }
            cpu_relax();
        }
        g_spinners.fetch_sub(1, std::memory_order_relaxed);
        return gated;
    }

    PyThreadState* state_;
};

// ---- bytes objects filled without the lock ----

// A new bytes object of `n` bytes, not yet filled; nullptr (and no Python error set) when the
// memory cannot be had.
PyObject* new_bytes(std::size_t n) {
    PyObject* o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!o) PyErr_Clear();
    return o;
}
std::span<std::uint8_t> bytes_span(PyObject* o, std::size_t n) {
    return {reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(o)), n};
}

// A bytes object holding `b`, or nullptr with Python's MemoryError set. Copied without the lock
// when it is large (the object is nobody else's yet), so that threads handing out large contents
// copy in parallel too.
PyObject* try_copied_bytes(std::span<const std::uint8_t> b) {
    constexpr std::size_t kCopyUnlockedFrom = 64 * 1024;
    if (b.size() < kCopyUnlockedFrom) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
    }
    PyObject* o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(b.size()));
    if (o) {
        Unlocked unlocked;
        std::memcpy(PyBytes_AS_STRING(o), b.data(), b.size());
    }
    return o;
}

// A thread's buffers for stored bytes to decompress and for small contents, kept from one read
// to the next. Buffers that grew past a few mebibytes for a large file are given back after it.
struct ThreadBuffers {
    static constexpr std::size_t kKeep = std::size_t{4} << 20;
    std::vector<std::uint8_t> stored;
    std::vector<std::uint8_t> content;
    void trim() noexcept {
        if (stored.capacity() > kKeep) std::vector<std::uint8_t>().swap(stored);
        if (content.capacity() > kKeep) std::vector<std::uint8_t>().swap(content);
    }
};
thread_local ThreadBuffers t_buffers;

const DatFileEntry& entry_for_read(const DatDatabase& db, const std::filesystem::path& archive, std::uint32_t id) {
    const DatFileEntry* entry = db.find(id);
    if (!entry) raise_dat_error(DatError(DatError::NotFound{id}), archive, id);
    return *entry;
}

// ---- the per-file check along the reads ----
//
// A read asks the library's chain read how the chain held up (ChainCheck), which costs it
// nothing, and judges the content from what the read makes anyway: a file stored as it is with
// a whole chain is whole; a compressed one also needs all of its declared size decompressed; a
// Region is decoded by the library's own check. Whenever that finds something, the library's
// check_stored words the fault (and decides it: a read never flags what it would not).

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

// The stored bytes of `entry` in a new bytes object; nullptr when its memory cannot be had.
// With `fault`, the chain is checked too: a chain the check flags sets it and gives nullptr.
PyObject* stored_bytes(const DatDatabase& db, const std::filesystem::path& archive, const DatFileEntry& entry,
                       std::optional<FileFault>* fault) {
    // A size beyond the archive is refused by the read before any memory is asked for.
    if (entry.size > db.file_length()) return nullptr;
    PyObject* o = new_bytes(entry.size);
    if (!o) return nullptr;
    auto out = py::reinterpret_steal<py::object>(o);
    Result<void, DatError> r;
    {
        Unlocked unlocked;
        const std::span<std::uint8_t> bytes = bytes_span(o, entry.size);
        if (fault) {
            ChainCheck chain;
            r = db.read_file_data_into(entry.offset, entry.size, bytes, &chain);
            if (!r) {
                *fault = stored_read_fault(db, entry, r.error());
            } else if (!chain.whole()) {
                *fault = stored_fault(db, entry, bytes, chain);
            }
        } else {
            r = db.read_file_data_into(entry.offset, entry.size, bytes);
        }
    }
    if (fault && *fault) return nullptr;
    if (!r) raise_dat_error(r.error(), archive, entry.id);
    return out.release().ptr();
}

// The decompressed content of a compressed `entry`, checked; nullptr when memory cannot be had
// or the check flags the file (then `fault` is set).
PyObject* decompressed_bytes(const DatDatabase& db, const DatFileEntry& entry, std::optional<FileFault>& fault) {
    // Results up to this size are decompressed into the thread's buffer and copied under the
    // lock; larger ones go straight into their object, for one more hand-over of the lock.
    constexpr std::size_t kDirectFrom = 64 * 1024;
    ThreadBuffers& buffers = t_buffers;
    std::size_t bound = 0;
    bool refused = false;
    {
        Unlocked unlocked;
        ChainCheck chain;
        const auto r = db.read_file_data_into(entry.offset, entry.size, buffers.stored, &chain);
        if (!r) {
            fault = stored_read_fault(db, entry, r.error());
        } else if (!chain.whole()) {
            fault = stored_fault(db, entry, buffers.stored, chain);
        } else {
            bound = decompressed_bound(buffers.stored);
            try {
                if (bound < kDirectFrom) {
                    decompress_lrs_into(buffers.stored, buffers.content);
                    if (!decompressed_whole(entry, buffers.stored, buffers.content.size())) {
                        fault = stored_fault(db, entry, buffers.stored, chain);
                    }
                }
            } catch (const std::bad_alloc&) {
                refused = true;
            }
        }
        // Only the direct path below reads the stored bytes again: on every other (a fault, a
        // short content declared by a long stream) a large buffer is given back now.
        if (fault || bound < kDirectFrom) buffers.trim();
    }
    if (fault || refused) return nullptr;
    if (bound < kDirectFrom) {
        PyObject* o = try_copied_bytes(buffers.content);
        if (!o) PyErr_Clear();  // the library's read below says what could not be had
        return o;
    }

    PyObject* o = new_bytes(bound + kDecompressSlack);
    if (!o) {
        buffers.trim();
        return nullptr;
    }
    auto out = py::reinterpret_steal<py::object>(o);
    std::size_t n = 0;
    {
        Unlocked unlocked;
        n = decompress_lrs_to(buffers.stored, bytes_span(o, bound + kDecompressSlack));
        // The chain was whole (above): what can still be wrong is the length that came out.
        if (!decompressed_whole(entry, buffers.stored, n)) fault = stored_fault(db, entry, buffers.stored, ChainCheck{});
        buffers.trim();
    }
    if (fault) return nullptr;
    // Cut to the length that came out; the object is nobody else's yet.
    o = out.release().ptr();
    if (_PyBytes_Resize(&o, static_cast<Py_ssize_t>(n)) != 0) throw py::error_already_set();
    return o;
}

// A Region's content, checked (the check decodes it); nullptr when memory cannot be had or the
// check flags the file (then `fault` is set).
PyObject* region_bytes(const DatDatabase& db, const DatFileEntry& entry, std::optional<FileFault>& fault) {
    ThreadBuffers& buffers = t_buffers;
    bool refused = false;
    {
        Unlocked unlocked;
        try {
            fault = checked_content(db, entry, buffers.stored, buffers.content);
        } catch (const std::bad_alloc&) {
            refused = true;
        }
    }
    PyObject* o = fault || refused ? nullptr : try_copied_bytes(buffers.content);
    if (!o) PyErr_Clear();
    buffers.trim();
    return o;
}

// Where memory for an object could not be had, or a faulty file is salvaged: the library's own
// checked read, which tells what the archive asked for (a fault "out of memory" when even it
// cannot be had), and gives with `salvage` every byte up to a fault.
py::bytes checked_by_library(const DatDatabase& db, const std::filesystem::path& archive, const DatFileEntry& entry,
                             bool salvage) {
    CheckedRead r;
    {
        Unlocked unlocked;
        r = read_checked(db, entry);
    }
    if (r.fault && !salvage) raise_file_fault(*r.fault, archive);
    return content_bytes(r.bytes);
}

// read_stored()'s counterpart: the library's unchecked read, whose error tells what the archive
// asked for, as read_file_data gives it.
py::bytes stored_by_library(const DatDatabase& db, const std::filesystem::path& archive, const DatFileEntry& entry) {
    std::optional<Result<std::vector<std::uint8_t>, DatError>> r;
    {
        Unlocked unlocked;
        r.emplace(db.read_file_data(entry.offset, entry.size));
    }
    if (!*r) raise_dat_error(r->error(), archive, entry.id);
    return content_bytes(**r);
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
    const bool region = file_type_of(entry.id) == kRegionFileType;
    if (!chain.whole()) return stored_fault(db, entry, stored, chain);
    if (region && !caller_decodes) return stored_fault(db, entry, stored, chain, &content);
    if (!entry.is_compressed()) {
        content.swap(stored);
        return std::nullopt;
    }
    decompress_lrs_into(stored, content);
    if (!decompressed_whole(entry, stored, content.size())) return stored_fault(db, entry, stored, chain);
    return std::nullopt;
}

py::bytes content_bytes(std::span<const std::uint8_t> b) {
    PyObject* o = try_copied_bytes(b);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(o);
}

py::bytes read_content(const DatDatabase& db, const std::filesystem::path& archive, std::uint32_t id, bool salvage) {
    const DatFileEntry& entry = entry_for_read(db, archive, id);
    std::optional<FileFault> fault;
    PyObject* o = file_type_of(id) == kRegionFileType ? region_bytes(db, entry, fault)
                  : entry.is_compressed()             ? decompressed_bytes(db, entry, fault)
                                                      : stored_bytes(db, archive, entry, &fault);
    if (o) return py::reinterpret_steal<py::bytes>(o);
    if (fault && !salvage) raise_file_fault(*fault, archive);
    return checked_by_library(db, archive, entry, salvage);
}

py::bytes read_stored_content(const DatDatabase& db, const std::filesystem::path& archive, std::uint32_t id) {
    const DatFileEntry& entry = entry_for_read(db, archive, id);
    if (PyObject* o = stored_bytes(db, archive, entry, nullptr)) return py::reinterpret_steal<py::bytes>(o);
    return stored_by_library(db, archive, entry);
}

}  // namespace brenvold_dat::python
