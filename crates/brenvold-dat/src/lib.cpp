// The archive handle: opening an archive, and reading a file's chain or content by id.
#include "brenvold_dat/lib.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "archive/byte_source.hpp"
#include "archive/chain_reader.hpp"
#include "archive/errors.hpp"

namespace brenvold_dat {

namespace {

// The least of the window a file's read goes through.
constexpr std::uint64_t kSmallFileWindow = 32 * 1024;

}  // namespace

Result<DatDatabase, DatError> DatDatabase::open(const std::filesystem::path& path, OpenOptions options) {
    auto file = DatFile::open_read_only(path, options.io_mode == IoMode::Mmap);
    if (!file) return unexpected(DatError(DatError::PathError{path, std::move(file).error()}));

    // The header is read as far as the file goes; a short file then fails at the first field
    // that lies beyond its end, with that field's context.
    std::array<std::uint8_t, kHeaderSize> raw{};
    auto got = detail::ByteSource(*file).read_at_most(raw, kHeaderOffset);
    if (!got) {
        // An operating-system error (a directory, an I/O failure) fails the first field.
        return unexpected(DatError(ReadError::with_field_context(ReadError{std::move(got).error(), std::nullopt},
                                                                 kHeaderFields[0].name, "DatHeader")));
    }
    RecordCursor cursor(std::span<const std::uint8_t>(raw.data(), *got));
    auto header = DatHeader::unpack(cursor);
    if (!header) return unexpected(DatError(std::move(header).error()));

    DatDatabase db(*header, std::move(file).value());
    BRENVOLD_TRY_VOID(db.read_directory());
    return db;
}

Result<std::vector<std::uint8_t>, DatError> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t size) const {
    std::vector<std::uint8_t> out;
    BRENVOLD_TRY_VOID(read_file_data_into(offset, size, out));
    return out;
}

Result<void, DatError> DatDatabase::read_file_data_into(std::uint32_t offset, std::uint32_t size,
                                                        std::vector<std::uint8_t>& out, ChainCheck* chain) const {
    if (size == 0) {
        out.clear();
        return {};
    }
    if (size <= file_.length()) BRENVOLD_TRY_VOID(detail::size_buffer(out, size));
    auto r = read_file_data_into(offset, size, std::span<std::uint8_t>(out.data(), out.size()), chain);
    if (!r) out.clear();
    return r;
}

Result<void, DatError> DatDatabase::read_file_data_into(std::uint32_t offset, std::uint32_t size,
                                                        std::span<std::uint8_t> out, ChainCheck* chain) const {
    if (size == 0) return {};
    const detail::ByteSource source(file_);
    const detail::ChainReader whole = detail::reader_for_call(source);
    // A small file is read through as much of the window as its chain could need: the read
    // around a block where the chain jumps then takes in the blocks near it, not a quarter
    // megabyte of the archive copied into memory that was never touched before.
    detail::Window window = whole.main_window();
    const std::uint64_t span = detail::consecutive_span(size, header_.block_size);
    window.capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(2 * span, kSmallFileWindow, window.capacity));
    detail::ChainReader reader(source, window);
    return detail::read_chain(reader, header_.block_size, offset, size, out.data(), chain);
}

Result<std::uint32_t, DatError> DatDatabase::content_length(const DatFileEntry& entry) const {
    if (!entry.is_compressed()) return entry.size;
    if (entry.size < 4) return unexpected(detail::no_output_size(entry.size, entry.offset));
    BRENVOLD_TRY(std::vector<std::uint8_t> head, read_file_data(entry.offset, 4));
    return *declared_output_size(head);
}

Result<std::vector<std::uint8_t>, DatError> DatDatabase::get_file(std::uint32_t id) const {
    const DatFileEntry* found = find(id);
    if (!found) return unexpected(DatError(DatError::NotFound{id}));
    const DatFileEntry& entry = *found;
    BRENVOLD_TRY(std::vector<std::uint8_t> stored, read_file_data(entry.offset, entry.size));
    if (!entry.is_compressed()) return stored;
    try {
        return decompress_lrs(stored);
    } catch (const std::bad_alloc&) {
        return unexpected(detail::out_of_memory(stored.size()));
    }
}

}  // namespace brenvold_dat
