// The writing side: an archive writer and the compressor for the archive's LZ format.
// Used by the tool's `pack` and `sample`, by tests and benchmarks; the reading side never writes.
//
// Contract of ArchiveWriter:
// - Deterministic: the same calls in the same order (and the same seed for scattered chains)
//   give the same bytes.
// - The archive is built in memory and written in one go by write_to() or write_to_fd().
// - Input it cannot write is an error, never a stop: a block size of 4 or less (no room for
//   payload), an image that would grow past the format's 4 GiB of addresses, memory that cannot
//   be had. The first such error is kept (error()); from then on every store does nothing and
//   gives 0, and finish(), write_to() and write_to_fd() return it, so no broken archive is ever
//   written. chain_bytes() and directory_bytes() give exactly what a store and the directory will
//   take, so a caller can refuse before that happens.
// - Not thread-safe: one writer is used by one thread at a time; compress_lrs may run anywhere.
//   A streaming writer (stream_to) writes finished chunks from a thread of its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "brenvold_dat/error.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/result.hpp"

namespace test_support {
struct WriterDamage;  // the tests' hooks for laying damaged archives
}

namespace brenvold_dat {

// Compresses `content` into the format decompress_lrs reads: the u32 size, then control bytes
// and tokens (literals, and back-references 1..4095 back of 2..17 bytes found by a hash-chain
// matcher). decompress_lrs(compress_lrs(x)) == x for every x.
// How hard compress_lrs looks for matches.
enum class CompressEffort {
    Best,  // hash chains, two-byte matches, one step of lazy evaluation: the smallest output
    Fast,  // one candidate per position, greedy: several times faster, a few percent larger
};
// Memory that cannot be had throws std::bad_alloc, as the vector it returns would.
std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> content,
                                       CompressEffort effort = CompressEffort::Best);
// The most bytes compress_lrs can make of `size` bytes of content.
std::size_t compress_lrs_bound(std::size_t size) noexcept;
// As compress_lrs, into `out` (at least compress_lrs_bound(content.size()) bytes; nothing in it
// needs clearing first); returns how many bytes it wrote, or 0 (never a compressed length) when
// `out` is smaller than that. For callers that reuse one buffer.
std::size_t compress_lrs_into(std::span<const std::uint8_t> content, std::span<std::uint8_t> out,
                              CompressEffort effort = CompressEffort::Best);

// How the blocks of one stored sequence are laid out.
enum class ChainLayout {
    Contiguous,  // consecutive blocks, each linking to the next
    Scattered,   // blocks spread over the archive in a shuffled order, interleaved with others
};

struct FileOptions {
    bool compressed = false;
    std::uint32_t extra_flags = 0;  // other bit_flags bits, stored as given
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;
};

// Builds an archive in memory. Typical use:
//   ArchiveWriter w(1024);
//   w.add_file(0x13000001, bytes, {.compressed = true});
//   w.write_to("out.dat");            // lays the directory as a B-tree and writes the file
class ArchiveWriter {
public:
    explicit ArchiveWriter(std::uint32_t block_size = 1024, ChainLayout layout = ChainLayout::Contiguous,
                           std::uint64_t seed = 1);
    ~ArchiveWriter();
    ArchiveWriter(ArchiveWriter&&) noexcept;
    ArchiveWriter& operator=(ArchiveWriter&&) noexcept;

    // Header fields other than block_size, root_offset and file_size may be set here.
    DatHeader& header() noexcept { return header_; }

    // Stores `bytes` as a block chain and returns the address of its first block (0 for no bytes,
    // which the reader never follows; 0 also when the writer cannot store them, see error()).
    std::uint32_t store(std::span<const std::uint8_t> bytes);
    std::uint32_t store(std::span<const std::uint8_t> bytes, ChainLayout layout);

    // Stores the content (compressed first when asked) and records a directory entry for it;
    // returns the entry. Adding an id twice records two entries. When the content cannot be
    // stored, error() says why and the entry's offset is 0.
    DatFileEntry add_file(std::uint32_t id, std::span<const std::uint8_t> content, FileOptions options = {});
    // Records an entry as given, without storing anything: for bytes already stored with store()
    // (and compressed beforehand when bit 0 of bit_flags says so), or for damaged layouts.
    void add_entry(const DatFileEntry& entry);
    const std::vector<DatFileEntry>& entries() const noexcept { return entries_; }
    // Room for `count` entries at once, for a caller that knows how many it adds (a million
    // entries then take 24 MB, not twice that while the list grows).
    void reserve_entries(std::size_t count) { entries_.reserve(count); }

    // Lays the recorded entries out as a B-tree with at most `max_per_node` (1..61) entries per
    // node, sorted by id, stores its nodes and returns the root's address (0 when there are no entries).
    std::uint32_t store_btree(std::uint32_t max_per_node = 61);

    // Lays the directory's nodes among the chains stored from now on, as they lie in an archive
    // grown by many rounds of patches: a place for each node of a directory of `entry_count`
    // entries (as store_btree(max_per_node) lays it) is taken between the stores of the next
    // `entry_count` chains, at random, and the nodes go into those places in no order when the
    // directory is laid. Nodes beyond the places taken are stored at the end; places left over
    // stay zero blocks that no chain uses.
    void scatter_directory(std::uint64_t entry_count, std::uint32_t max_per_node = 61);

    // Bytes the image grows by when `stored_size` bytes are stored in a contiguous chain.
    std::uint64_t chain_bytes(std::uint64_t stored_size) const noexcept;
    // Bytes the directory of `entry_count` entries takes when laid out by store_btree(max_per_node).
    std::uint64_t directory_bytes(std::uint64_t entry_count, std::uint32_t max_per_node = 61) const;
    // Current length of the image in bytes (the header area included).
    std::uint64_t size() const noexcept { return size_; }

    // The first input the writer could not write (see the contract above), or null.
    const DatError* error() const noexcept { return error_ ? &*error_ : nullptr; }

    // The archive's bytes. With no root set by set_root(), the recorded entries are first laid
    // out by store_btree(). Sealing sets the header's block_size, file_size and root_offset.
    // The writer's error() instead when it has one (or finish() on a streaming writer).
    void set_root(std::uint32_t root_offset);
    Result<std::vector<std::uint8_t>, DatError> finish();
    // finish(), then write to `path` through a temporary file renamed into place. The writer's
    // error(), or the system's error (an Io error) of the failed step, is returned; nothing is
    // left at `path` or beside it on failure.
    Result<void, DatError> write_to(const std::filesystem::path& path);
    // Seals the archive and writes its bytes to the open file `fd` at its current position,
    // for callers that manage the output file themselves. Returns the writer's error(), or the
    // system's error (an Io error) of a failed write.
    Result<void, DatError> write_to_fd(int fd);

    // Streams the archive to `fd` (an empty regular file, written with pwrite from offset 0)
    // while it is built: every part that can no longer change is written out and its memory
    // reused, so an archive of any size costs a few chunks of memory. The writes run on a thread
    // of the writer's own, beside the caller's work; where `fd` is open for writing and the
    // chunks fall on the disk's alignment (any power-of-two block size, for one), they go straight to
    // the disk through a second, direct descriptor of the same file rather than through the
    // page cache (the caller still flushes the file). The bytes are those write_to would write;
    // patch() is no longer allowed. write_to_fd(fd) writes the rest and the header, and returns the first
    // write error, if any; stream_error() shows it earlier (once the failed write has run).
    void stream_to(int fd);
    int stream_error() const noexcept;

private:
    friend struct ::test_support::WriterDamage;

    // Overwrites bytes at an absolute offset of the archive being built (for damaged archives,
    // through the tests' WriterDamage); grows it with zeros when needed.
    void patch(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    struct FreeChunk {
        void operator()(std::uint8_t* chunk) const noexcept;
    };
    using Chunk = std::unique_ptr<std::uint8_t, FreeChunk>;
    class ChunkStreamer;  // the thread that writes finished chunks out

    // Each of these keeps the first error in error_ and gives nothing (or false) on it.
    bool fail(DatError error);
    std::uint32_t store_chain(std::span<const std::uint8_t> bytes, ChainLayout layout);
    DatFileEntry add_file_unguarded(std::uint32_t id, std::span<const std::uint8_t> content, FileOptions options);
    std::uint32_t store_btree_unguarded(std::uint32_t max_per_node);
    std::optional<std::uint32_t> allocate_block();
    void maybe_take_node_place();  // before a store, while scatter_directory's places are being taken
    std::uint32_t store_node(std::span<const std::uint8_t> node);  // in a place taken, else stored as a chain
    void write_placed(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    std::optional<std::uint64_t> append_blocks(std::uint64_t count);  // zero blocks at the end; the first one's address
    bool grow_to(std::uint64_t size);
    std::uint8_t* at(std::uint64_t offset);  // valid up to the end of the chunk holding `offset`
    void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    Result<void, DatError> seal();  // lays the directory if needed and writes the header into the image
    void stream_below(std::uint64_t offset);  // writes out the complete chunks before `offset`
    void pwrite_chunk(std::size_t index);

    std::uint32_t block_size_;
    ChainLayout layout_;
    std::uint64_t rng_;
    DatHeader header_{};
    // The image in zeroed chunks of a fixed multiple of block_size: growing it never moves bytes
    // already written, and no block straddles two chunks.
    std::vector<Chunk> chunks_;
    std::uint64_t chunk_size_ = 0;
    std::uint64_t size_ = 0;
    std::vector<DatFileEntry> entries_;
    std::vector<std::uint32_t> spare_blocks_;  // pre-allocated blocks that scattered chains draw from
    std::uint64_t pool_start_ = 0;             // the first block of their pool
    bool scattering_ = false;                  // a scattered chain is being laid
    bool root_set_ = false;
    std::vector<std::uint32_t> node_places_;  // scatter_directory's places not yet filled
    std::uint64_t node_places_wanted_ = 0;     // places still to take
    std::uint64_t stores_to_come_ = 0;         // stores among which they are taken
    // Node bytes for places whose chunk was streamed out already: written by write_to_fd.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> late_writes_;
    std::optional<DatError> error_;  // the first input it could not write
    int stream_fd_ = -1;
    int stream_error_ = 0;          // errno of the first failed streaming write
    std::size_t streamed_ = 0;      // chunks [1, streamed_) are written out and released
    std::vector<Chunk> spare_chunks_;  // released chunks, reused as the image grows
    std::unique_ptr<ChunkStreamer> streamer_;  // null when streaming runs on the caller's thread
    // Patches that touch the header area, replayed after finish() writes the header so that a
    // damaged header survives it.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> header_patches_;
};

}  // namespace brenvold_dat
