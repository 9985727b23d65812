// The library's errors as the Python exceptions of brenvold_dat._errors.
#include <cstdio>

#include "bindings.hpp"

namespace brenvold_dat::python {

namespace {

// The exception classes, looked up once when the module loads. Never released: they live as
// long as the interpreter, and releasing them at exit would run after it is gone.
py::handle g_dat_error;
py::handle g_not_found_error;
py::handle g_read_error;

[[noreturn]] void raise(py::handle type, const std::string& message, const char* kind, const std::string& debug,
                        std::optional<std::uint32_t> id) {
    py::object id_object = id ? py::object(py::int_(*id)) : py::object(py::none());
    py::object instance = type(message, kind, debug, id_object);
    PyErr_SetObject(type.ptr(), instance.ptr());
    throw py::error_already_set();
}

}  // namespace

std::string hex_id(std::uint32_t id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", id);
    return buf;
}

void raise_dat_error(const DatError& error, std::optional<std::uint32_t> id) {
    const bool not_found = error.kind() == DatError::Kind::NotFound;
    if (not_found && !id) id = error.get_if<DatError::NotFound>()->id;
    raise(not_found ? g_not_found_error : g_dat_error, error.message(), dat_error_kind_name(error.kind()),
          error.debug_text(), id);
}

void raise_read_error(const ReadError& error, std::optional<std::uint32_t> id) {
    const std::string what = id ? "file " + hex_id(*id) : std::string("the data");
    raise(g_read_error, what + " does not decode as a Region: " + error.debug_text(),
          dat_error_kind_name(DatError::Kind::BinRead), error.debug_text(), id);
}

ByteView::ByteView(const py::handle& object) {
    if (!PyObject_CheckBuffer(object.ptr())) {
        throw py::type_error("a bytes-like object is required, not '" +
                             std::string(Py_TYPE(object.ptr())->tp_name) + "'");
    }
    // A simple buffer: contiguous bytes, or BufferError from the object.
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
}

void bind_errors(py::module_& m) {
    py::module_ errors = py::module_::import("brenvold_dat._errors");
    g_dat_error = py::object(errors.attr("DatError")).release();
    g_not_found_error = py::object(errors.attr("NotFoundError")).release();
    g_read_error = py::object(errors.attr("ReadError")).release();
    m.attr("DatError") = g_dat_error;
    m.attr("NotFoundError") = g_not_found_error;
    m.attr("ReadError") = g_read_error;
}

}  // namespace brenvold_dat::python
