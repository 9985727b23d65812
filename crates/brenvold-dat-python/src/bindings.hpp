// Shared pieces of the Python module: raising the library's errors as Python exceptions, and the
// binders each source file contributes to the module.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "brenvold_dat/error.hpp"

namespace brenvold_dat {
class DatDatabase;
}

namespace brenvold_dat::python {

namespace py = pybind11;

// Sets the matching Python exception (NotFoundError for NotFound, DatError otherwise) and throws
// py::error_already_set. `id` is the file the error concerns, kept as the exception's .id.
// Needs the interpreter's lock.
[[noreturn]] void raise_dat_error(const DatError& error, std::optional<std::uint32_t> id = std::nullopt);
// Likewise for a record that does not decode: ReadError (a DatError of kind "BinRead").
[[noreturn]] void raise_read_error(const ReadError& error, std::optional<std::uint32_t> id = std::nullopt);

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

// "0x13000001": an id as the tool prints it.
std::string hex_id(std::uint32_t id);

// read() and read_stored() of an Archive: the file's content (decompressed when stored
// compressed) or its stored bytes, as get_file and read_file_data give them, with the
// interpreter's lock held only around the look-up and making the object. NotFoundError and
// DatError as those give them.
py::bytes read_content(const DatDatabase& db, std::uint32_t id);
py::bytes read_stored_content(const DatDatabase& db, std::uint32_t id);
// A file's content (or any bytes) in a new bytes object, copied without the interpreter's lock
// when large; MemoryError when it cannot be had.
py::bytes content_bytes(std::span<const std::uint8_t> b);

void bind_errors(py::module_& m);
void bind_region(py::module_& m);
void bind_archive(py::module_& m);

}  // namespace brenvold_dat::python
