// Error values of the library: I/O errors, the record reader's ReadError, and DatError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brenvold_dat/result.hpp"

namespace brenvold_dat {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    UnexpectedEof,
    InvalidInput,
    InvalidData,
    OutOfMemory,
    Interrupted,
    IsADirectory,
    Other,
};

// Name of an I/O error kind as it appears in debug texts ("UnexpectedEof").
const char* io_error_kind_name(IoErrorKind kind) noexcept;

// An I/O error: either one the operating system reported (errno != 0), or one the library made.
struct IoError {
    int os_code = 0;  // errno, or 0 for an error the library made
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;

    // The operating system's error for `errno_value`, with its kind and strerror text.
    static IoError from_errno(int errno_value);
    // The same for a read or write that failed at `offset` of the file.
    static IoError from_errno_at(int errno_value, std::uint64_t offset);
    // An error the library makes, of `kind` with `message`.
    static IoError custom(IoErrorKind kind, std::string message);
    // "failed to fill whole buffer": a positional read met the end of the file.
    static IoError fill_whole_buffer();
    // The same, knowing where: `wanted` bytes from `offset` of a file of `file_length` bytes.
    static IoError fill_whole_buffer(std::uint64_t offset, std::uint64_t wanted, std::uint64_t file_length);

    // For people only, neither in the debug text nor in equality: where a read that met the end
    // of the file began, how many bytes it wanted and how long the file is.
    struct EndOfFile {
        std::uint64_t offset = 0;
        std::uint64_t wanted = 0;
        std::uint64_t file_length = 0;
    };
    std::optional<EndOfFile> end_of_file;
    // For people only, as end_of_file: where in the file the operation the system refused began.
    std::optional<std::uint64_t> offset;

    // `Os { code: 2, kind: NotFound, message: "..." }` or `Error { kind: ..., message: "..." }`.
    std::string debug_text() const;
    // For people: the message (with the offset where the failed operation began, when known),
    // or for a read that met the end of the file, that the file ends early, with its length and
    // what was wanted where.
    std::string text() const;
    bool operator==(const IoError& o) const noexcept {
        return os_code == o.os_code && kind == o.kind && message == o.message;
    }
};

// The record reader's error: an I/O error, optionally wrapped in the text of the field being read.
//
// Besides what its debug text shows, it records for people where it happened: the offset in the
// record at which the failed read began, how many bytes it wanted and the record was long, and
// the records it was read within (innermost first). These are not part of equality or of
// debug_text(): two errors of the same kind and context are equal wherever they happened.
struct ReadError {
    IoError io;
    std::optional<std::string> context;
    std::optional<std::uint64_t> offset = std::nullopt;  // where in the record the failed read began
    std::uint64_t wanted = 0;                             // bytes that read needed
    std::uint64_t record_size = 0;                        // bytes the record has
    std::vector<std::string> within = {};                 // "TerrainTex", "element 3 of ...", ...

    // The end-of-data error: UnexpectedEof, "unexpected end of data".
    static ReadError end_of_data();
    // The end-of-data error of a read of `wanted` bytes at `offset` in a record of `record_size`.
    static ReadError end_of_data_at(std::uint64_t offset, std::uint64_t wanted, std::uint64_t record_size);
    // `error` wrapped in "While parsing field '<field>' in <record>".
    static ReadError with_field_context(ReadError error, const char* field, const char* record);

    // Notes that the failed read was part of `what` (a record, a list element, a section).
    ReadError& note_within(std::string what);

    bool is_end_of_data() const;
    // `Io(...)` or `Context { context: "...", error: Io(...) }`.
    std::string debug_text() const;
    // For people: "unexpected end of data at offset 0x1C4 (4 bytes wanted, the record has
    // 0x1C6) while reading field 'x' of Y", or the records it was read within.
    std::string message() const;
    bool operator==(const ReadError& other) const { return io == other.io && context == other.context; }
};

// The archive-level error. One of twelve kinds, each with its payload.
class DatError {
public:
    struct Io { IoError error; bool operator==(const Io&) const = default; };
    struct BinRead { ReadError error; bool operator==(const BinRead&) const = default; };
    struct NotFound { std::uint32_t id; bool operator==(const NotFound&) const = default; };
    struct DuplicateId { std::uint32_t id; bool operator==(const DuplicateId&) const = default; };
    struct DuplicateNamespacedId {
        std::string namespace_;
        std::uint32_t file_id;
        bool operator==(const DuplicateNamespacedId&) const = default;
    };
    struct InvalidMagic { std::string text; bool operator==(const InvalidMagic&) const = default; };
    struct UnsupportedVersion { std::uint32_t value; bool operator==(const UnsupportedVersion&) const = default; };
    struct InvalidNamespace { std::string text; bool operator==(const InvalidNamespace&) const = default; };
    struct Corruption { std::string text; bool operator==(const Corruption&) const = default; };
    struct DecompressionFailed { std::uint32_t value; bool operator==(const DecompressionFailed&) const = default; };
    struct PathError {
        std::filesystem::path path;
        IoError source;
        bool operator==(const PathError&) const = default;
    };
    struct Other { std::string text; bool operator==(const Other&) const = default; };

    using Payload = std::variant<Io, BinRead, NotFound, DuplicateId, DuplicateNamespacedId, InvalidMagic,
                                 UnsupportedVersion, InvalidNamespace, Corruption, DecompressionFailed,
                                 PathError, Other>;

    // Kinds in declaration order; the index of the payload variant.
    enum class Kind {
        Io, BinRead, NotFound, DuplicateId, DuplicateNamespacedId, InvalidMagic,
        UnsupportedVersion, InvalidNamespace, Corruption, DecompressionFailed, PathError, Other,
    };

    DatError() : payload_(Other{}) {}
    template <class P, class = std::enable_if_t<std::is_constructible_v<Payload, P>>>
    DatError(P payload) : payload_(std::move(payload)) {}
    // The two conversions: an I/O error becomes Io, a ReadError becomes BinRead, unchanged.
    DatError(IoError error) : payload_(Io{std::move(error)}) {}
    DatError(ReadError error) : payload_(BinRead{std::move(error)}) {}

    Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
    const Payload& payload() const noexcept { return payload_; }
    template <class P> const P* get_if() const noexcept { return std::get_if<P>(&payload_); }

    // The debug text, e.g. `NotFound(255)` or `PathError { path: "x", source: Os { ... } }`.
    std::string debug_text() const;
    // A sentence for people, e.g. "cannot open missing.dat: No such file or directory".
    std::string message() const;

    bool operator==(const DatError&) const = default;

private:
    Payload payload_;
};

// Name of a kind as spelled in debug texts ("PathError").
const char* dat_error_kind_name(DatError::Kind kind) noexcept;

// A text between double quotes with `\"`, `\\` and control characters escaped.
std::string debug_quote(std::string_view text);

}  // namespace brenvold_dat
