// read() and read_stored(): one file's bytes, read without the interpreter's lock and handed over
// as a new bytes object; read() checked as the library's per-file check checks a file, so that a
// damaged file is never handed out whole.
#include <new>
#include <optional>
#include <vector>

#include "bindings.hpp"
#include "brenvold_dat/check.hpp"
#include "brenvold_dat/file_type/region.hpp"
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
    // As py::bytes(data, size) makes it, but MemoryError (not RuntimeError) when it cannot be had.
    PyObject* o = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(o);
}

py::bytes read_content(const DatDatabase& db, const std::filesystem::path& archive, const DatFileEntry& entry,
                       bool salvage) {
    // The chain's own read tells whether it held up (ChainCheck), so a whole file is read once;
    // a file at fault, or one whose memory could not be had, goes to the library's checked read,
    // which says what the archive asked for and gives what can be salvaged.
    std::vector<std::uint8_t> stored, content;
    std::optional<FileFault> fault;
    bool refused = false;
    {
        py::gil_scoped_release unlocked;
        try {
            fault = checked_content(db, entry, stored, content);
        } catch (const std::bad_alloc&) {
            refused = true;
        }
    }
    if (!fault && !refused) return content_bytes(content);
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
    std::optional<Result<std::vector<std::uint8_t>, DatError>> r;
    {
        py::gil_scoped_release unlocked;
        r.emplace(db.read_file_data(entry.offset, entry.size));
    }
    if (!*r) raise_dat_error(r->error(), archive, entry.id);
    return content_bytes(**r);
}

}  // namespace brenvold_dat::python
