// Shared pieces of the Python module: raising the library's errors as Python exceptions, and the
// binders each source file contributes to the module.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brenvold_dat/error.hpp"
#include "brenvold_dat/entry.hpp"

namespace brenvold_dat {
class DatDatabase;
struct FileFault;
}

namespace brenvold_dat::python {

namespace py = pybind11;

// The exceptions raise Python's exception for an error and throw py::error_already_set; each
// needs the interpreter's lock. Messages read as the tool's error lines: the archive's path
// (`archive`, as it was opened) first, then the file's id when one file is concerned.
//
// NotFoundError for NotFound, DatError otherwise. `id` is the file the error concerns, kept as
// the exception's .id.
[[noreturn]] void raise_dat_error(const DatError& error, const std::filesystem::path& archive,
                                  std::optional<std::uint32_t> id = std::nullopt);
// A record that does not decode: ReadError (a DatError of kind "BinRead"). Without an archive
// (Region.unpack of bytes) the message speaks of "the data".
[[noreturn]] void raise_read_error(const ReadError& error, const std::filesystem::path* archive,
                                   std::optional<std::uint32_t> id);
// A file that is plainly no archive, refused at open with the library's `text` (not_an_archive,
// which names the file): DatError of kind "NotAnArchive"; `error` the open's own, when it failed.
[[noreturn]] void raise_not_an_archive(const std::string& text, const std::filesystem::path& archive,
                                       const DatError* error);
// A file the library's per-file check flags: DamagedFileError, whose kind is the fault's.
[[noreturn]] void raise_file_fault(const FileFault& fault, const std::filesystem::path& archive);

// The bytes of a Python object that offers a contiguous buffer (bytes, bytearray, memoryview,
// a contiguous numpy array); TypeError/BufferError otherwise. The view holds the buffer until it
// is destroyed, which must happen with the interpreter's lock held.
class ByteView {
public:
    explicit ByteView(const py::handle& object);
    ~ByteView() { PyBuffer_Release(&view_); }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;
    std::span<const std::uint8_t> bytes() const noexcept {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// read() and read_stored() of an Archive's `entry`, read without the interpreter's lock.
// read_content: the file's content (decompressed when stored compressed), checked as the
// library's per-file check (`brenvold-dat verify`) checks it: DamagedFileError for a file it
// flags, or with `salvage` every byte that can be read up to the fault (read_checked's bytes).
// read_stored_content: the stored bytes as read_file_data gives them, unchecked; DatError when
// they cannot be read.
py::bytes read_content(const DatDatabase& db, const std::filesystem::path& archive, const DatFileEntry& entry,
                       bool salvage);
py::bytes read_stored_content(const DatDatabase& db, const std::filesystem::path& archive, const DatFileEntry& entry);
// The content of `entry`, read and checked as read_content checks it, into `content` (the stored
// bytes pass through `stored`); the fault when there is one, and then `content` is unspecified.
// For a whole file exactly what get_file gives. With `caller_decodes`, a Region's decoding is
// left to the caller, who decodes it anyway: its failure is then the file's only possible fault.
// Called without the interpreter's lock.
std::optional<FileFault> checked_content(const DatDatabase& db, const DatFileEntry& entry,
                                         std::vector<std::uint8_t>& stored, std::vector<std::uint8_t>& content,
                                         bool caller_decodes = false);
// Whether a compressed entry's content, `produced` bytes decompressed from `stored`, came out
// whole: what the per-file check asks of a compressed file once its chain is whole.
bool decompressed_whole(const DatFileEntry& entry, std::span<const std::uint8_t> stored, std::size_t produced) noexcept;
// A file's content (or any bytes) in a new bytes object; MemoryError when it cannot be had.
py::bytes content_bytes(std::span<const std::uint8_t> b);

void bind_errors(py::module_& m);
void bind_region(py::module_& m);
void bind_archive(py::module_& m);

}  // namespace brenvold_dat::python
