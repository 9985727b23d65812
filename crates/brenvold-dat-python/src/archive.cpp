// Archive: an open DatDatabase shared by every Python thread that uses it, with its header,
// directory, reads, the whole-archive scan, Region decoding and the survey.
//
// The interpreter's lock is released around every read, decompression, decode, scan and survey.
// Each call takes its own reference to the database, so close() (or the last Python reference
// going away) while other threads read only drops the archive once their calls are done.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "bindings.hpp"
#include "brenvold_dat/check.hpp"
#include "brenvold_dat/records.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/survey.hpp"
#include "brenvold_dat/utils.hpp"

namespace brenvold_dat::python {

namespace {

using Database = std::shared_ptr<const DatDatabase>;

class Archive {
public:
    Archive(std::filesystem::path path, Database db) : path_(std::move(path)), db_(std::move(db)) {}

    // The database for one call; ValueError once the archive is closed.
    Database get() const {
        std::lock_guard lock(mutex_);
        if (!db_) throw py::value_error("I/O operation on a closed archive (" + path_.native() + ")");
        return db_;
    }
    void close() {
        Database last;
        {
            std::lock_guard lock(mutex_);
            last = std::move(db_);
        }
        // The archive itself closes here unless another thread is still in a call with it.
        py::gil_scoped_release unlocked;
        last.reset();
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return !db_;
    }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    Database db_;
};

// An id from Python: an int in [0, 2**32), else TypeError/OverflowError as for any u32 argument.
// For `in`, anything else is simply not in the archive.
std::optional<std::uint32_t> id_if_int(const py::handle& key) {
    if (!PyLong_Check(key.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    if (overflow != 0 || v < 0 || v > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::optional<std::uint8_t> file_type_arg(const std::optional<int>& type) {
    if (!type) return std::nullopt;
    if (*type < 0 || *type > 0xFF) throw py::value_error("a file type is one byte, 0 to 0xFF; got " + std::to_string(*type));
    return static_cast<std::uint8_t>(*type);
}

// The entry of `id`, or nullptr.
const DatFileEntry* find_entry(const DatDatabase& db, std::uint32_t id) { return db.find(id); }

const DatFileEntry& entry_or_raise(const DatDatabase& db, const std::filesystem::path& archive, std::uint32_t id) {
    const DatFileEntry* entry = find_entry(db, id);
    if (!entry) raise_dat_error(DatError(DatError::NotFound{id}), archive, id);
    return *entry;
}

// One row of entries(): the six directory fields in stored order, then `compressed`.
struct EntryRow {
    std::uint32_t bit_flags, id, offset, size, timestamp, version;
    std::uint8_t compressed;
    std::uint8_t pad[3];
};
static_assert(sizeof(EntryRow) == 28);

py::dtype make_dtype(const std::vector<std::pair<const char*, const char*>>& fields, std::size_t itemsize,
                     const std::vector<std::size_t>& offsets) {
    py::list names, formats, offs;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        names.append(fields[i].first);
        formats.append(fields[i].second);
        offs.append(offsets[i]);
    }
    py::dict layout;
    layout["names"] = names;
    layout["formats"] = formats;
    layout["offsets"] = offs;
    layout["itemsize"] = itemsize;
    return py::dtype::from_args(layout);
}

py::dtype make_entry_dtype() {
    return make_dtype({{"bit_flags", "<u4"}, {"id", "<u4"}, {"offset", "<u4"}, {"size", "<u4"}, {"timestamp", "<u4"},
                       {"version", "<u4"}, {"compressed", "?"}},
                      sizeof(EntryRow), {0, 4, 8, 12, 16, 20, 24});
}

py::dtype make_sample_dtype() {
    return make_dtype({{"tt", "<u4"}, {"minb", "<u4"}, {"maxb", "<u4"}, {"mins", "<u4"}, {"maxs", "<u4"},
                       {"minh", "<u4"}, {"maxh", "<u4"}},
                      sizeof(SurveySample), {0, 4, 8, 12, 16, 20, 24});
}
static_assert(sizeof(SurveySample) == 28);

// The module's numpy types, made once per process by the first thread to need one; a thread that
// asks meanwhile waits for them without the interpreter's lock. (A function-local static made
// with the lock held deadlocks: making it imports numpy, which lets go of the lock, and a second
// thread then waits for the static while holding the lock the first needs back. pybind11's own
// numpy statics are first made here, under the same once.) Never released: they live as long as
// the interpreter.
struct NumpyTypes {
    py::handle entry, sample;
};
std::once_flag g_numpy_once;
std::atomic<bool> g_numpy_made{false};
NumpyTypes g_numpy;

const NumpyTypes& numpy_types() {
    if (!g_numpy_made.load(std::memory_order_acquire)) {
        py::gil_scoped_release unlocked;
        std::call_once(g_numpy_once, [] {
            py::gil_scoped_acquire locked;
            g_numpy.entry = make_entry_dtype().release();
            g_numpy.sample = make_sample_dtype().release();
            g_numpy_made.store(true, std::memory_order_release);
        });
    }
    return g_numpy;
}

py::dtype entry_dtype() { return py::reinterpret_borrow<py::dtype>(numpy_types().entry); }
py::dtype sample_dtype() { return py::reinterpret_borrow<py::dtype>(numpy_types().sample); }

py::array entries_array(const DatDatabase& db) {
    const std::size_t n = db.entries().size();
    py::array out(entry_dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
    auto* rows = static_cast<EntryRow*>(out.mutable_data());
    {
        py::gil_scoped_release unlocked;
        std::size_t i = 0;
        for (const DatFileEntry& e : db.entries()) {
            rows[i++] = EntryRow{e.bit_flags, e.id, e.offset, e.size, e.timestamp, e.version,
                                 static_cast<std::uint8_t>(e.is_compressed()), {0, 0, 0}};
        }
    }
    return out;
}

// ---- iter_files: the whole-archive scan on a producer thread, handed over in batches ----
//
// The thread stays for bench/run's row "iter_files() on portal" (goal: at least 0.7 of the C++
// scan with decompression): the library's scan takes a visitor, so only a thread turns it into an
// iterator, and without the scan each file is a read of its own. Measured side by side on a
// machine busy with other builds: read() of every file of portal in layout order, 0.30 s for its
// 285 MB stored (0.95 GB/s, 0.35 of the C++ scan's 2.7 GB/s), against 1.55 GB/s for this
// iterator (0.57-0.63; 0.82 in the last quiet bench/run).

// The producer thread runs the library's checked scan and copies each file's stored bytes into a
// batch; the iterating thread takes whole batches, decompresses (without the interpreter's lock)
// and makes the bytes objects. Decompression thus overlaps the scan, and used batches go back to
// the producer with their memory, so that a scan does not fault in fresh pages for every batch.
//
// Each file is checked as the library's per-file check checks it: the scan's own reads tell a
// chain that runs past the end or loops (the producer has the library word that fault); the
// iterating side asks for the rest from what it makes anyway (all of a compressed file's declared
// size decompressed) or has the library check it (a Region, which the check decodes).
class FileStream {
public:
    FileStream(std::filesystem::path archive, Database db, std::optional<std::uint8_t> type)
        : archive_(std::move(archive)), db_(std::move(db)), type_(type) {
        producer_ = std::thread([this] { produce(); });
    }
    ~FileStream() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (producer_.joinable()) {
            py::gil_scoped_release unlocked;
            producer_.join();
        }
    }
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    // The next (id, content); DamagedFileError for a file the per-file check flags, DatError for
    // one that cannot be had (the next call goes on with the next file); StopIteration at the
    // end. Called with the interpreter's lock held.
    py::tuple next() {
        // Another thread could enter while this one waits unlocked: refuse, as generators do.
        if (in_next_) throw py::value_error("FileIterator already executing in another thread");
        in_next_ = true;
        struct Leave {
            bool& flag;
            ~Leave() { flag = false; }
        } leave{in_next_};
        while (!current_ || at_ == current_->items.size()) take_next_batch();
        const Item& item = current_->items[at_++];
        const std::uint32_t id = item.entry.id;
        if (item.error) raise_dat_error(*item.error, archive_, id);
        if (item.fault) raise_file_fault(*item.fault, archive_);
        const std::span<const std::uint8_t> stored = std::span(current_->data).subspan(item.begin, item.length);
        const bool region = record_decoder(file_type_of(id)) != nullptr;
        if (!item.entry.is_compressed() && !region) return py::make_tuple(id, content_bytes(stored));
        bool out_of_memory = false;
        std::optional<FileFault> fault;
        {
            py::gil_scoped_release unlocked;
            // The scan found the chain whole; what is left to check is the content.
            const StoredBytes bytes(stored);
            try {
                if (region) {
                    fault = check_stored(*db_, item.entry, bytes, ChainCheck{}, &content_);
                } else {
                    decompress_lrs_into(stored, content_);
                    if (!decompressed_whole(item.entry, stored, content_.size())) {
                        fault = check_stored(*db_, item.entry, bytes, ChainCheck{});
                    }
                }
            } catch (const std::bad_alloc&) {
                out_of_memory = true;
            }
        }
        if (out_of_memory) raise_dat_error(DatError(IoError::custom(IoErrorKind::OutOfMemory, "out of memory")), archive_, id);
        if (fault) raise_file_fault(*fault, archive_);
        return py::make_tuple(id, content_bytes(content_));
    }

private:
    struct Item {
        DatFileEntry entry;
        std::size_t begin, length;  // the stored bytes in Batch::data
        std::optional<FileFault> fault;  // of the chain, as the scan found it
        std::optional<DatError> error;   // no memory for the scan
    };
    struct Batch {
        std::vector<Item> items;
        std::vector<std::uint8_t> data;
    };
    // A batch is handed over at this many bytes or files; a few batches may wait.
    static constexpr std::size_t kBatchBytes = 1 << 20;
    static constexpr std::size_t kBatchFiles = 1024;
    static constexpr std::size_t kQueuedBatches = 4;

    // Gives the used batch back and waits (unlocked) for the next; StopIteration at the end.
    void take_next_batch() {
        std::unique_ptr<Batch> used = std::move(current_);
        at_ = 0;
        std::unique_ptr<Batch> taken;
        {
            py::gil_scoped_release unlocked;
            std::unique_lock lock(mutex_);
            if (used) spare_.push_back(std::move(used));
            changed_.wait(lock, [&] { return !queue_.empty() || finished_; });
            if (!queue_.empty()) {
                taken = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        changed_.notify_all();
        if (!taken) throw py::stop_iteration();
        current_ = std::move(taken);
    }

    // Queues the full batch and returns an empty one (a used one when there is), or nothing
    // when the iterator is going away.
    std::unique_ptr<Batch> hand_over(std::unique_ptr<Batch> batch) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queue_.size() < kQueuedBatches || stop_; });
        if (stop_) return nullptr;
        queue_.push_back(std::move(batch));
        std::unique_ptr<Batch> next;
        if (!spare_.empty()) {
            next = std::move(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        changed_.notify_all();
        if (!next) return std::make_unique<Batch>();
        next->items.clear();
        next->data.clear();
        return next;
    }

    void produce() {
        auto batch = std::make_unique<Batch>();
        try {
            db_->scan({.check_chains = true, .wanted = {}}, [&](unsigned, const DatFileEntry& entry, const StoredBytes& stored, const ChainCheck& chain) {
                if (type_ && file_type_of(entry.id) != *type_) return true;
                Item item{entry, batch->data.size(), 0, std::nullopt, std::nullopt};
                if (!stored || !chain.whole()) item.fault = check_stored(*db_, entry, stored, chain);
                // Not expected: a read that failed is a fault of the chain.
                if (!stored && !item.fault) item.fault = FileFault{entry.id, FileFaultKind::ReadError, stored.error().message()};
                if (!item.fault) {
                    batch->data.insert(batch->data.end(), stored->begin(), stored->end());
                    item.length = stored->size();
                }
                batch->items.push_back(std::move(item));
                if (batch->data.size() < kBatchBytes && batch->items.size() < kBatchFiles) return !stopping();
                batch = hand_over(std::move(batch));
                return batch != nullptr;
            });
        } catch (const std::bad_alloc&) {
            if (batch) {
                batch->items.push_back({DatFileEntry{}, 0, 0, std::nullopt,
                                        DatError(IoError::custom(IoErrorKind::OutOfMemory, "out of memory"))});
            }
        }
        if (batch && !batch->items.empty()) hand_over(std::move(batch));
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    }
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stop_;
    }

    std::filesystem::path archive_;
    Database db_;
    std::optional<std::uint8_t> type_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Batch>> queue_;
    std::vector<std::unique_ptr<Batch>> spare_;
    bool finished_ = false;
    bool stop_ = false;
    // The iterating side, used only with the interpreter's lock held.
    std::unique_ptr<Batch> current_;
    std::size_t at_ = 0;
    std::vector<std::uint8_t> content_;  // decompression buffer, reused
    bool in_next_ = false;
    std::thread producer_;
};

// ---- the survey ----

py::array samples_array(const VertexModulationSurvey& s) {
    py::array out(sample_dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(s.samples.size())});
    if (!s.samples.empty()) std::memcpy(out.mutable_data(), s.samples.data(), s.samples.size() * sizeof(SurveySample));
    return out;
}

py::dict header_dict(const DatHeader& h) {
    py::dict d;
    d["magic"] = h.magic;
    d["block_size"] = h.block_size;
    d["file_size"] = h.file_size;
    d["dataset"] = h.dataset;
    d["subset"] = h.subset;
    d["free_head"] = h.free_head;
    d["free_tail"] = h.free_tail;
    d["free_count"] = h.free_count;
    d["root_offset"] = h.root_offset;
    d["new_lru"] = h.new_lru;
    d["old_lru"] = h.old_lru;
    d["use_lru"] = h.use_lru;
    d["master_map_id"] = h.master_map_id;
    d["engine_version"] = h.engine_version;
    d["game_version"] = h.game_version;
    d["version_string"] = content_bytes(h.version_string);
    d["version_minor"] = h.version_minor;
    return d;
}

py::dict entry_dict(const DatFileEntry& e) {
    py::dict d;
    d["bit_flags"] = e.bit_flags;
    d["id"] = e.id;
    d["offset"] = e.offset;
    d["size"] = e.size;
    d["timestamp"] = e.timestamp;
    d["version"] = e.version;
    d["compressed"] = e.is_compressed();
    return d;
}

// A record read as `brenvold-dat dump` reads it: checked first, so that one whose chain loops or
// whose decompression comes out short is refused even when its bytes happen to decode. The
// check's decoding is the decoding done here, and its failure raises ReadError.
py::object decode_record(const Database& db, const std::filesystem::path& archive, const DatFileEntry& entry,
                         const RecordDecoder& decoder) {
    const std::uint32_t id = entry.id;
    std::optional<FileFault> fault;
    std::optional<Result<DecodedRecord, ReadError>> record;
    bool out_of_memory = false;
    {
        py::gil_scoped_release unlocked;
        try {
            std::vector<std::uint8_t> stored, content;
            fault = checked_content(*db, entry, stored, content, true);
            if (!fault) record.emplace(decoder.decode(content));
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    }
    if (out_of_memory) raise_dat_error(DatError(IoError::custom(IoErrorKind::OutOfMemory, "out of memory")), archive, id);
    if (fault) raise_file_fault(*fault, archive);
    if (!*record) raise_read_error(record->error(), &archive, id);
    return std::visit([](auto&& r) { return py::cast(std::move(r)); }, std::move(**record));
}

std::string type_text(std::uint8_t type) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", type);
    return text;
}

// The file `id` decoded by the decoder of its type; ValueError when the library decodes none.
py::object decode_any(const Database& db, const std::filesystem::path& archive, std::uint32_t id) {
    const DatFileEntry& entry = entry_or_raise(*db, archive, id);
    const RecordDecoder* decoder = record_decoder(file_type_of(id));
    if (!decoder) {
        throw py::value_error(archive.native() + ": file " + hex_id(id) + " is of type " + type_text(file_type_of(id)) +
                              ", which has no decoder");
    }
    return decode_record(db, archive, entry, *decoder);
}

py::object decode_region(const Database& db, const std::filesystem::path& archive, std::uint32_t id) {
    const DatFileEntry& entry = entry_or_raise(*db, archive, id);
    if (file_type_of(id) != kRegionFileType) {
        throw py::value_error(archive.native() + ": file " + hex_id(id) + " is of type " + type_text(file_type_of(id)) +
                              ", not a Region (0x13)");
    }
    return decode_record(db, archive, entry, *record_decoder(kRegionFileType));
}

py::dict finding_dict(const ArchiveFinding& f) {
    py::dict d;
    d["id"] = py::none();
    d["kind"] = std::string(archive_fault_name(f.kind));
    d["message"] = f.detail;
    return d;
}

py::dict fault_dict(const FileFault& f) {
    py::dict d;
    d["id"] = f.id;
    d["kind"] = std::string(fault_kind_name(f.kind));
    d["message"] = f.detail;
    return d;
}

}  // namespace

void bind_archive(py::module_& m) {
    py::class_<DatHeader>(m, "DatHeader", "The archive's 80-byte header, as stored (nothing in it is validated).")
        .def_readonly("magic", &DatHeader::magic)
        .def_readonly("block_size", &DatHeader::block_size)
        .def_readonly("file_size", &DatHeader::file_size)
        .def_readonly("dataset", &DatHeader::dataset)
        .def_readonly("subset", &DatHeader::subset)
        .def_readonly("free_head", &DatHeader::free_head)
        .def_readonly("free_tail", &DatHeader::free_tail)
        .def_readonly("free_count", &DatHeader::free_count)
        .def_readonly("root_offset", &DatHeader::root_offset)
        .def_readonly("new_lru", &DatHeader::new_lru)
        .def_readonly("old_lru", &DatHeader::old_lru)
        .def_readonly("use_lru", &DatHeader::use_lru)
        .def_readonly("master_map_id", &DatHeader::master_map_id)
        .def_readonly("engine_version", &DatHeader::engine_version)
        .def_readonly("game_version", &DatHeader::game_version)
        .def_property_readonly(
            "version_string", [](const DatHeader& h) { return content_bytes(h.version_string); },
            "The 16 stored bytes, unchanged.")
        .def_readonly("version_minor", &DatHeader::version_minor)
        .def("to_dict", &header_dict, "Every field by name, in stored order (version_string as bytes).")
        .def("__repr__", [](const DatHeader& h) {
            return "DatHeader(" + py::repr(header_dict(h)).cast<std::string>() + ")";
        });

    py::class_<DatFileEntry>(m, "DatFileEntry", "One directory entry: where a file is stored and how.")
        .def_readonly("bit_flags", &DatFileEntry::bit_flags, "Bit 0: the stored content is compressed.")
        .def_readonly("id", &DatFileEntry::id, "The file's id; its top byte is the file type.")
        .def_readonly("offset", &DatFileEntry::offset, "First block of the content's chain.")
        .def_readonly("size", &DatFileEntry::size, "Bytes stored in the chain.")
        .def_readonly("timestamp", &DatFileEntry::timestamp)
        .def_readonly("version", &DatFileEntry::version)
        .def_property_readonly("compressed", &DatFileEntry::is_compressed, "Whether bit 0 of bit_flags is set.")
        .def("to_dict", &entry_dict, "The six fields and `compressed`, as `brenvold-dat ls --json` names them.")
        .def("__repr__", [](const DatFileEntry& e) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "DatFileEntry(id=0x%08X, bit_flags=0x%X, offset=%u, size=%u, timestamp=%u, version=%u)", e.id,
                          e.bit_flags, e.offset, e.size, e.timestamp, e.version);
            return std::string(buf);
        });

    py::class_<VertexModulationSurvey>(
        m, "Survey",
        "The vertex-modulation survey over every Region of an archive (Regions in ascending id).")
        .def_readonly("region_count", &VertexModulationSurvey::region_count, "Regions that decoded.")
        .def_readonly("terrain_type_count", &VertexModulationSurvey::terrain_type_count,
                      "Terrain descriptors over all Regions (one sample row each).")
        .def_readonly("nonzero_bright_range", &VertexModulationSurvey::nonzero_bright_range)
        .def_readonly("nonzero_sat_range", &VertexModulationSurvey::nonzero_sat_range)
        .def_readonly("nonzero_hue_range", &VertexModulationSurvey::nonzero_hue_range)
        .def_readonly("max_bright_seen", &VertexModulationSurvey::max_bright_seen)
        .def_readonly("max_sat_seen", &VertexModulationSurvey::max_sat_seen)
        .def_readonly("max_hue_seen", &VertexModulationSurvey::max_hue_seen)
        .def_property_readonly("samples", &samples_array,
                               "One row per terrain descriptor, a numpy structured array with uint32 fields "
                               "tt, minb, maxb, mins, maxs, minh, maxh (a new array at each access).")
        .def("report", &VertexModulationSurvey::report,
             "The report, exactly as the survey executable writes it.")
        .def("__repr__", [](const VertexModulationSurvey& s) {
            return "Survey(region_count=" + std::to_string(s.region_count) +
                   ", terrain_type_count=" + std::to_string(s.terrain_type_count) + ")";
        });

    py::class_<ArchiveFinding>(m, "ArchiveFinding",
                               "A fault that verify() found in the archive as a whole (header, directory, blocks, free list).")
        .def_property_readonly("id", [](const ArchiveFinding&) { return py::none(); }, "None: no one file is at fault.")
        .def_property_readonly(
            "kind", [](const ArchiveFinding& f) { return std::string(archive_fault_name(f.kind)); },
            "What is wrong, as an identifier: not_an_archive, directory, file_size_mismatch, block_size,\n"
            "directory_order, directory_shape, shared_blocks, past_declared_end, free_list.")
        .def_property_readonly(
            "kind_text", [](const ArchiveFinding& f) { return std::string(archive_fault_text(f.kind)); },
            "The same for people: \"file size mismatch\", \"shared blocks\", ...")
        .def_readonly("detail", &ArchiveFinding::detail, "Which field, block, node or ids, and what was expected.")
        .def("to_dict", &finding_dict, "id (None), kind and message, as `brenvold-dat verify --json` lists a problem.")
        .def("__str__", [](const ArchiveFinding& f) { return std::string(archive_fault_text(f.kind)) + ": " + f.detail; })
        .def("__repr__", [](const ArchiveFinding& f) {
            return "ArchiveFinding(kind='" + std::string(archive_fault_name(f.kind)) + "')";
        });

    py::class_<FileFault>(m, "FileFault", "A fault that verify() found in one file.")
        .def_readonly("id", &FileFault::id, "The file.")
        .def_property_readonly(
            "kind", [](const FileFault& f) { return std::string(fault_kind_name(f.kind)); },
            "What is wrong, as an identifier: chain_past_end, looping_chain, read_error, short_decompression,\n"
            "decode_error.")
        .def_property_readonly(
            "kind_text", [](const FileFault& f) { return std::string(fault_kind_text(f.kind)); },
            "The same for people: \"chain past the end\", \"looping chain\", ...")
        .def_readonly("detail", &FileFault::detail, "Which block, how many bytes, what failed to decode.")
        .def("to_dict", &fault_dict, "id, kind and message, as `brenvold-dat verify --json` lists a problem.")
        .def("__str__", [](const FileFault& f) {
            return hex_id(f.id) + ": " + std::string(fault_kind_text(f.kind)) + ": " + f.detail;
        })
        .def("__repr__", [](const FileFault& f) {
            return "FileFault(id=" + hex_id(f.id) + ", kind='" + std::string(fault_kind_name(f.kind)) + "')";
        });

    py::class_<FileStream>(m, "FileIterator",
                           "Iterator of (id, bytes) over an archive's files, from Archive.iter_files().")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FileStream::next);

    py::class_<Archive> archive_class(m, "Archive",
                        "An open DAT archive. Made by brenvold_dat.open(); a context manager that closes it on exit.\n\n"
                        "One Archive may be used from many threads at once: every read, decompression, decode,\n"
                        "scan and survey runs without the interpreter's lock. Using it after close() raises\n"
                        "ValueError.");
    archive_class
        .def_property_readonly("path", [](const Archive& a) { return a.path(); }, "The path it was opened with.")
        .def_property_readonly("closed", &Archive::closed, "Whether close() was called.")
        .def("close", &Archive::close,
             "Closes the archive. Calls already running in other threads finish first, and an iterator from\n"
             "iter_files() keeps the file open until it ends or is dropped. Closing twice is harmless.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Archive& a, py::args) { a.close(); return false; })
        .def("__repr__", [](const Archive& a) {
            return std::string(a.closed() ? "<closed " : "<") + "brenvold_dat.Archive " +
                   py::repr(py::str(a.path().native())).cast<std::string>() + ">";
        })
        .def_property_readonly("header", [](const Archive& a) { return a.get()->header(); }, "The archive's DatHeader.")
        .def("__len__", [](const Archive& a) { return a.get()->entries().size(); }, "The number of directory entries.")
        .def(
            "__contains__",
            [](const Archive& a, const py::handle& key) {
                const auto id = id_if_int(key);
                return id && find_entry(*a.get(), *id) != nullptr;
            },
            "Whether an id is in the directory.")
        .def(
            "ids",
            [](const Archive& a, std::optional<int> type) {
                const auto t = file_type_arg(type);
                Database db = a.get();
                const std::span<const DatFileEntry> sorted = t ? db->entries_of_type(*t) : db->entries();
                py::list out(sorted.size());
                for (std::size_t i = 0; i < sorted.size(); ++i) out[i] = py::int_(sorted[i].id);
                return out;
            },
            py::arg("type") = py::none(), "Every id (or those of file type `type`, 0..0xFF) in ascending order.")
        .def(
            "entry", [](const Archive& a, std::uint32_t id) { return entry_or_raise(*a.get(), a.path(), id); }, py::arg("id"),
            "The directory entry of `id`; NotFoundError (a KeyError) when it is not in the archive.")
        .def(
            "entries", [](const Archive& a) { return entries_array(*a.get()); },
            "Every directory entry, one row each in ascending id, as a numpy structured array with uint32\n"
            "fields bit_flags, id, offset, size, timestamp, version and the bool field compressed.")
        .def(
            "iter_files",
            [](const Archive& a, std::optional<int> type) {
                const auto t = file_type_arg(type);
                return std::make_unique<FileStream>(a.path(), a.get(), t);
            },
            py::arg("type") = py::none(),
            "Iterates (id, content) over every file (or those of file type `type`), content as read() gives it,\n"
            "through one sequential scan of the archive: the fast way to read everything. Files come in the\n"
            "archive's layout order (by first block), not by id. A file read() refuses raises the same\n"
            "DamagedFileError (with .id) here; calling next() again goes on with the next file. A helper\n"
            "thread reads ahead of the loop; decompression runs without the interpreter's lock.")
        .def(
            "region", [](const Archive& a, std::uint32_t id) { return decode_region(a.get(), a.path(), id); },
            py::arg("id"),
            "The file `id` decoded as a Region, read as read() reads it. NotFoundError when it is not in the\n"
            "archive, ValueError when its type is not 0x13, DamagedFileError when its chain runs past the end\n"
            "or loops or its decompression comes out short, ReadError when it does not decode.")
        .def(
            "record", [](const Archive& a, std::uint32_t id) { return decode_any(a.get(), a.path(), id); },
            py::arg("id"),
            "The file `id` decoded as the record its type holds (a Region for 0x13), read as read() reads it.\n"
            "NotFoundError when it is not in the archive, ValueError when the library decodes no record of its\n"
            "type, DamagedFileError and ReadError as for region().")
        .def(
            "survey",
            [](const Archive& a) {
                Database db = a.get();
                py::gil_scoped_release unlocked;
                return survey_archive(*db);
            },
            "The vertex-modulation survey over every Region that decodes, in ascending id (the order the\n"
            "`brenvold-dat survey` command uses). Files that cannot be read or decoded are skipped.")
        .def(
            "verify",
            [](const Archive& a, std::optional<unsigned> jobs) {
                Database db = a.get();
                std::optional<Result<Verification, DatError>> checked;
                {
                    py::gil_scoped_release unlocked;
                    checked.emplace(verify_archive(*db, std::clamp<unsigned>(jobs ? *jobs : std::thread::hardware_concurrency(), 1, 256)));
                }
                if (!*checked) raise_dat_error(checked->error(), a.path());
                Verification& v = **checked;
                py::list out;
                for (ArchiveFinding& f : v.findings) out.append(py::cast(std::move(f)));
                for (FileFault& f : v.faults) out.append(py::cast(std::move(f)));
                return out;
            },
            py::kw_only(), py::arg("jobs") = py::none(),
            "Checks the archive as `brenvold-dat verify` does and returns what it finds, in its order: first\n"
            "the archive as a whole (ArchiveFinding: header against the file, directory order and shape,\n"
            "blocks shared between chains, blocks past the declared end, the free list), then every file\n"
            "(FileFault, ascending id: a chain past the end or looping, a short decompression, a Region that\n"
            "does not decode). An empty list when nothing is wrong. `jobs` threads (default: one per core)\n"
            "share the file checks.");
    {
        // Their signatures as inspect.signature() shows them, from the first line of the docstring.
        py::options options;
        options.disable_function_signatures();
        archive_class
            .def(
                "read",
                [](const Archive& a, std::uint32_t id, const py::object& salvage) {
                    const Database db = a.get();
                    return read_content(*db, a.path(), entry_or_raise(*db, a.path(), id), py::bool_(salvage));
                },
                py::arg("id"), py::kw_only(), py::arg("salvage") = false,
                "read(self, /, id, *, salvage=False)\n--\n\n"
                "The file's content, decompressed when stored compressed, checked as `brenvold-dat verify` checks a\n"
                "file: DamagedFileError (a DatError naming archive, id and fault) when its chain runs past the end\n"
                "of the archive, loops or cannot be read, its decompression comes out short, or it is a Region\n"
                "that does not decode. With salvage=True such a file gives, instead of the error, every byte that\n"
                "can be read up to its fault (for a fault of the content, the content as it reads).\n"
                "NotFoundError (a KeyError) when `id` is not in the archive.")
            .def(
                "read_stored",
                [](const Archive& a, std::uint32_t id) {
                    const Database db = a.get();
                    return read_stored_content(*db, a.path(), entry_or_raise(*db, a.path(), id));
                },
                py::arg("id"),
                "read_stored(self, /, id)\n--\n\n"
                "The file's bytes as stored in its chain (still compressed when it is), unchecked: a chain that\n"
                "loops gives the bytes it reads. NotFoundError when `id` is not in the archive; DatError when the\n"
                "chain cannot be read.");
    }

    m.def(
        "open",
        [](const std::filesystem::path& path, bool mmap) {
            std::optional<Result<DatDatabase, DatError>> r;
            std::optional<std::string> refused;
            {
                py::gil_scoped_release unlocked;
                r.emplace(DatDatabase::open(path, {mmap ? IoMode::Mmap : IoMode::Pread}));
                // The tool's rule, whether the open failed or not (a file of zeros opens as an
                // empty archive): such a file is refused with its words.
                refused = not_an_archive(path, *r ? &**r : nullptr);
            }
            if (refused) raise_not_an_archive(*refused, path, *r ? nullptr : &r->error());
            if (!*r) raise_dat_error(r->error(), path);
            return std::make_unique<Archive>(path, std::make_shared<const DatDatabase>(std::move(**r)));
        },
        py::arg("path"), py::kw_only(), py::arg("mmap") = false,
        "Opens the archive at `path` (str or os.PathLike) and loads its directory.\n\n"
        "mmap=True maps the file instead of reading it: faster for whole-archive scans, but a file that is\n"
        "truncated or fails to read under the mapping kills the process (SIGBUS); use it on trusted files only.\n"
        "Raises DatError, its message naming the file as the tool's does: kind NotAnArchive for a file that\n"
        "plainly is none (a directory, a file too short for its header, zeros, a header whose block size or\n"
        "directory cannot be), PathError when the file cannot be opened, BinRead/Io/Corruption when its\n"
        "header or directory is damaged.");

    m.def(
        "decompress_lrs",
        [](const py::object& data) {
            ByteView view(data);
            std::vector<std::uint8_t> out;
            {
                py::gil_scoped_release unlocked;
                out = decompress_lrs(view.bytes());
            }
            return content_bytes(out);
        },
        py::arg("data"),
        "Expands a compressed payload (a u32 output size, then the token stream), as stored for a compressed\n"
        "file. Never fails: malformed input ends decoding and the output so far is returned; input shorter\n"
        "than 4 bytes is returned unchanged.");
    m.def(
        "file_type_of", [](std::uint32_t id) { return file_type_of(id); }, py::arg("id"),
        "The file type of an id: its top byte (0x13 is a Region).");
    m.attr("REGION_FILE_TYPE") = kRegionFileType;
}

}  // namespace brenvold_dat::python
