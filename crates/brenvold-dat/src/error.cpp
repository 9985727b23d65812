// Debug texts and readable messages of the library's error values.
#include "brenvold_dat/error.hpp"

#include "brenvold_dat/utils.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brenvold_dat {

// Builds the library's error values and turns them into two kinds of text. The factories fill an
// IoError from an errno value or from a kind and message, and ReadError wraps such an IoError with
// a field context, a position and the records it happened within. For each error type one method
// gives a structured debug form and another a sentence for people; DatError picks its form by
// visiting the payload it holds and hands nested errors to their own methods. Positions and
// enclosing records appear only in the sentences, not in the debug forms.
const char* io_error_kind_name(IoErrorKind kind) noexcept {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::IsADirectory: return "IsADirectory";
        case IoErrorKind::Other: return "Other";
    }
    // Reached only by a value that is none of the enumerators. As the switch has no default, a
    // compiler can warn when a new kind lacks its case.
    return "Other";
}

namespace {

// Several codes can share a kind, as EACCES and EPERM do, so from_errno keeps the number beside
// it.
IoErrorKind kind_of_errno(int code) {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case EINTR: return IoErrorKind::Interrupted;
        case EISDIR: return IoErrorKind::IsADirectory;
        default: return IoErrorKind::Other;
    }
}

}  // namespace

IoError IoError::from_errno(int errno_value) {
    return IoError{errno_value, kind_of_errno(errno_value), std::strerror(errno_value), std::nullopt, std::nullopt};
}

IoError IoError::from_errno_at(int errno_value, std::uint64_t offset) {
    IoError e = from_errno(errno_value);
    e.offset = offset;
    return e;
}

// The os_code of 0 marks an error that did not come from the system: debug_text then leaves the
// code out and uses its "Error" form.
IoError IoError::custom(IoErrorKind kind, std::string message) {
    return IoError{0, kind, std::move(message), std::nullopt, std::nullopt};
}

IoError IoError::fill_whole_buffer() {
    return custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

// The message stays that of the plain overload, so debug_text is the same for both; only text()
// uses the three numbers.
IoError IoError::fill_whole_buffer(std::uint64_t offset, std::uint64_t wanted, std::uint64_t file_length) {
    IoError e = fill_whole_buffer();
    e.end_of_file = EndOfFile{offset, wanted, file_length};
    return e;
}

std::string IoError::text() const {
    // Tests whether an offset is present, not its value, so offset 0 is still reported. When
    // end_of_file is set, it replaces the message altogether.
    if (!end_of_file) return offset ? message + " at offset " + hex_text(*offset) : message;
    return "the file ends early: " + std::to_string(end_of_file->wanted) + " bytes wanted at offset " +
           hex_text(end_of_file->offset) + ", but the file has " + std::to_string(end_of_file->file_length) + " bytes";
}

std::string IoError::debug_text() const {
    if (os_code != 0) {
        return "Os { code: " + std::to_string(os_code) + ", kind: " + io_error_kind_name(kind) +
               ", message: " + debug_quote(message) + " }";
    }
    return std::string("Error { kind: ") + io_error_kind_name(kind) + ", message: " + debug_quote(message) + " }";
}

ReadError ReadError::end_of_data() {
    return ReadError{IoError::custom(IoErrorKind::UnexpectedEof, "unexpected end of data"), std::nullopt};
}

ReadError ReadError::end_of_data_at(std::uint64_t offset, std::uint64_t wanted, std::uint64_t record_size) {
    ReadError e = end_of_data();
    e.offset = offset;
    e.wanted = wanted;
    e.record_size = record_size;
    return e;
}

// Replaces any context set before, so the last caller to add one wins. The io error, position and
// within entries are kept.
ReadError ReadError::with_field_context(ReadError error, const char* field, const char* record) {
    error.context = std::string("While parsing field '") + field + "' in " + record;
    return error;
}

// Entries run from the innermost record outwards, since each caller adds its own as the failure
// travels up. message() relies on this order, and unpack_list extends the last entry with the
// element's index.
ReadError& ReadError::note_within(std::string what) {
    within.push_back(std::move(what));
    return *this;
}

// ReadError's operator== decides whether an error that also carries a position, context or within
// entries still counts.
bool ReadError::is_end_of_data() const { return *this == end_of_data(); }

std::string ReadError::debug_text() const {
    std::string io_text = "Io(" + io.debug_text() + ")";
    if (!context) return io_text;
    return "Context { context: " + debug_quote(*context) + ", error: " + io_text + " }";
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    // Read as unsigned so that bytes from 0x80 up, such as those of UTF-8 text, pass through
    // unchanged; as negative values they would fall below 0x20 and be escaped.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

const char* dat_error_kind_name(DatError::Kind kind) noexcept {
    // Indexed by the enumerator's value: the names must stay in the order of DatError::Kind, and a
    // new kind needs its name at the same place.
    static constexpr const char* names[] = {
        "Io", "BinRead", "NotFound", "DuplicateId", "DuplicateNamespacedId", "InvalidMagic",
        "UnsupportedVersion", "InvalidNamespace", "Corruption", "DecompressionFailed", "PathError", "Other",
    };
    return names[static_cast<int>(kind)];
}

namespace {

// Merges the lambdas' call operators into one overload set, from which std::visit picks by payload
// type. A payload type that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string DatError::debug_text() const {
    const std::string name = dat_error_kind_name(kind());
    // Gives the one-value form: id 42 that was not found reads NotFound(42). Ids are decimal here,
    // whereas message() passes them through hex_id.
    auto wrap = [&](const std::string& inner) { return name + "(" + inner + ")"; };
    return std::visit(
        Overloaded{
            [&](const Io& p) { return wrap(p.error.debug_text()); },
            [&](const BinRead& p) { return wrap(p.error.debug_text()); },
            [&](const NotFound& p) { return wrap(std::to_string(p.id)); },
            [&](const DuplicateId& p) { return wrap(std::to_string(p.id)); },
            [&](const DuplicateNamespacedId& p) {
                return name + " { namespace: " + debug_quote(p.namespace_) +
                       ", file_id: " + std::to_string(p.file_id) + " }";
            },
            [&](const InvalidMagic& p) { return wrap(debug_quote(p.text)); },
            [&](const UnsupportedVersion& p) { return wrap(std::to_string(p.value)); },
            [&](const InvalidNamespace& p) { return wrap(debug_quote(p.text)); },
            [&](const Corruption& p) { return wrap(debug_quote(p.text)); },
            [&](const DecompressionFailed& p) { return wrap(std::to_string(p.value)); },
            [&](const PathError& p) {
                return name + " { path: " + debug_quote(p.path.native()) + ", source: " + p.source.debug_text() + " }";
            },
            [&](const Other& p) { return wrap(debug_quote(p.text)); },
        },
        payload_);
}

std::string ReadError::message() const {
    std::string out;
    if (context) {
        // "While parsing field 'x' in Y" reads better in lower case inside a sentence.
        out = *context;
        // The cast matters because std::tolower is undefined for negative values other than EOF.
        if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
        out += ": ";
    }
    out += io.message;
    // wanted and record_size are read only when offset is set, as end_of_data_at does for all
    // three.
    if (offset) {
        out += " at offset " + hex_text(*offset) + " (" + std::to_string(wanted) + " bytes wanted, the record has " +
               hex_text(record_size) + ")";
    }
    // Entries "A" and "B" give " while reading A in B". An entry extended by unpack_list ends with
    // a comma, which closes the element's description before " in ".
    for (std::size_t i = 0; i < within.size(); ++i) out += (i == 0 ? " while reading " : " in ") + within[i];
    return out;
}

std::string DatError::message() const {
    return std::visit(
        Overloaded{
            [](const Io& p) { return "read error: " + p.error.text(); },
            [](const BinRead& p) { return "malformed archive: " + p.error.message(); },
            [](const NotFound& p) { return "file " + hex_id(p.id) + " not found"; },
            [](const DuplicateId& p) { return "duplicate file id " + hex_id(p.id); },
            [](const DuplicateNamespacedId& p) {
                return "duplicate file id " + hex_id(p.file_id) + " in namespace " + p.namespace_;
            },
            [](const InvalidMagic& p) { return "invalid magic: " + p.text; },
            [](const UnsupportedVersion& p) { return "unsupported version " + std::to_string(p.value); },
            [](const InvalidNamespace& p) { return "invalid namespace: " + p.text; },
            [](const Corruption& p) { return "corrupt archive: " + p.text; },
            [](const DecompressionFailed& p) { return "decompression failed (" + std::to_string(p.value) + ")"; },
            [](const PathError& p) { return "cannot open " + p.path.native() + ": " + p.source.text(); },
            [](const Other& p) { return p.text; },
        },
        payload_);
}

}  // namespace brenvold_dat
