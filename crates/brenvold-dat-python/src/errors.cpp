// The library's errors as the Python exceptions of brenvold_dat._errors.
#include <cstdio>

#include "bindings.hpp"
#include "brenvold_dat/check.hpp"

namespace brenvold_dat::python {

namespace {

// The exception classes, looked up once when the module loads. Never released: they live as
// long as the interpreter, and releasing them at exit would run after it is gone.
py::handle g_dat_error;
py::handle g_not_found_error;
py::handle g_read_error;
py::handle g_damaged_file_error;

// Text for Python: UTF-8, with any byte that is not (a path's, say) kept as os.fsdecode keeps it.
py::str text(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

py::object path_object(const std::filesystem::path* archive) {
    if (!archive) return py::none();
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(archive->native().data(),
                                                   static_cast<Py_ssize_t>(archive->native().size()));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// "<archive>: <text>", as the tool begins an error line.
std::string about(const std::filesystem::path& archive, const std::string& text) { return archive.native() + ": " + text; }

template <class... Extra>
[[noreturn]] void raise(py::handle type, const std::string& message, const char* kind, const std::string& debug,
                        std::optional<std::uint32_t> id, const std::filesystem::path* archive, Extra&&... extra) {
    py::object id_object = id ? py::object(py::int_(*id)) : py::object(py::none());
    py::object instance = type(text(message), kind, text(debug), id_object, path_object(archive),
                               std::forward<Extra>(extra)...);
    PyErr_SetObject(type.ptr(), instance.ptr());
    throw py::error_already_set();
}

}  // namespace

void raise_dat_error(const DatError& error, const std::filesystem::path& archive, std::optional<std::uint32_t> id) {
    const bool not_found = error.kind() == DatError::Kind::NotFound;
    if (not_found && !id) id = error.get_if<DatError::NotFound>()->id;
    const std::string said = error.message();
    std::string message;
    if (not_found || !id) {
        // The library's message names the id already ("file 0x... not found"), or concerns the
        // archive as a whole; one that names the path itself ("cannot open <path>: ...", "<path>
        // is a directory") stands as it is.
        const std::string& p = archive.native();
        const bool names_path = error.kind() == DatError::Kind::PathError ||
                                (said.starts_with(p) && said.size() > p.size() && (said[p.size()] == ':' || said[p.size()] == ' '));
        message = names_path ? said : about(archive, said);
    } else {
        message = about(archive, hex_id(*id) + ": " + said);
    }
    raise(not_found ? g_not_found_error : g_dat_error, message, dat_error_kind_name(error.kind()), error.debug_text(),
          id, &archive);
}

void raise_read_error(const ReadError& error, const std::filesystem::path* archive, std::optional<std::uint32_t> id) {
    std::string message;
    if (archive && id) {
        // As the per-file check and `brenvold-dat dump` word it.
        message = about(*archive, hex_id(*id) + ": " + std::string(fault_kind_text(FileFaultKind::DecodeError)) +
                                      ": not a Region: " + error.message());
    } else {
        message = (id ? "file " + hex_id(*id) : std::string("the data")) + " does not decode as a Region: " + error.message();
    }
    raise(g_read_error, message, dat_error_kind_name(DatError::Kind::BinRead), error.debug_text(), id, archive);
}

void raise_not_an_archive(const std::string& text, const std::filesystem::path& archive, const DatError* error) {
    raise(g_dat_error, text, "NotAnArchive", error ? error->debug_text() : text, std::nullopt, &archive);
}

void raise_file_fault(const FileFault& fault, const std::filesystem::path& archive) {
    const std::string line = std::string(fault_kind_text(fault.kind)) + ": " + fault.detail;
    const std::string kind(fault_kind_name(fault.kind));
    raise(g_damaged_file_error, about(archive, hex_id(fault.id) + ": " + line), kind.c_str(), line, fault.id, &archive,
          text(fault.detail));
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
    g_damaged_file_error = py::object(errors.attr("DamagedFileError")).release();
    m.attr("DatError") = g_dat_error;
    m.attr("NotFoundError") = g_not_found_error;
    m.attr("ReadError") = g_read_error;
    m.attr("DamagedFileError") = g_damaged_file_error;
}

}  // namespace brenvold_dat::python
