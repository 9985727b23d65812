// The archive-wide checks: the header against the file, the directory's order and shape, the
// ownership of blocks (chains that share blocks, blocks past the declared end) and the free list.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <cstring>
#include <new>
#include <unordered_set>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/endian.hpp"
#include "archive/byte_source.hpp"
#include "archive/chain_reader.hpp"
#include "archive/scan_hooks.hpp"
#include "check_links.hpp"

namespace brenvold_dat {

namespace {

// The header occupies the archive's first 400 bytes as far as blocks are concerned.
constexpr std::uint64_t kHeaderEnd = kHeaderOffset + kHeaderSize;
// The link table holds at most this many blocks (64 MiB, a 4 GiB archive of 256-byte blocks); a
// larger archive of tiny blocks is walked through positional reads instead.
constexpr std::uint64_t kMaxTableBlocks = std::uint64_t{16} << 20;
// The table is read in stretches of about this size.
constexpr std::size_t kTableStretch = std::size_t{1} << 20;
// Chains that share blocks: this many are named, the rest counted in one line.
constexpr std::size_t kMaxSharedLines = 20;
// Offsets are 32-bit: a block starts below 4 GiB, and a last block's bytes (at most 4 GiB + 4)
// end before this.
constexpr std::uint64_t kAddressable = (std::uint64_t{1} << 33) + 8;

constexpr detail::KindNames kArchiveKindNames[] = {
    {"not a DAT archive", "not_an_archive"},
    {"directory", "directory"},
    {"file size mismatch", "file_size_mismatch"},
    {"block size", "block_size"},
    {"directory order", "directory_order"},
    {"directory shape", "directory_shape"},
    {"shared blocks", "shared_blocks"},
    {"past the declared end", "past_declared_end"},
    {"free list", "free_list"},
};

const detail::KindNames& names(ArchiveFaultKind kind) noexcept { return kArchiveKindNames[static_cast<int>(kind)]; }

// The operating system's error within `error`, if it is one (not a fault of the archive's bytes).
const IoError* system_error_of(const DatError& error) noexcept {
    if (const auto* io = error.get_if<DatError::Io>(); io && io->error.os_code != 0) return &io->error;
    if (const auto* bin = error.get_if<DatError::BinRead>(); bin && bin->error.io.os_code != 0) return &bin->error.io;
    return nullptr;
}

// How the header's block_size and file_size fit a file of `length` bytes: each text is empty
// when the field fits.
struct HeaderFit {
    std::string block_size;
    std::string file_size;
};

HeaderFit fit_header(const DatHeader& h, std::uint64_t length) {
    HeaderFit fit;
    if (h.block_size <= 4) {
        fit.block_size = "block_size " + std::to_string(h.block_size) + " cannot hold a 4-byte link and payload";
    } else if (h.block_size > length) {
        fit.block_size = "block_size " + std::to_string(h.block_size) + " is larger than the file (" +
                         std::to_string(length) + " bytes)";
    }
    if (h.file_size != length) {
        fit.file_size = "the header's file_size is " + std::to_string(h.file_size) + " but the file has " +
                        std::to_string(length) + " bytes";
    }
    return fit;
}

std::string join(const HeaderFit& fit) {
    if (fit.block_size.empty()) return fit.file_size;
    if (fit.file_size.empty()) return fit.block_size;
    return fit.block_size + ", and " + fit.file_size;
}

// Who uses a run of bytes.
struct Owner {
    enum class Type : std::uint8_t { Header, Node, File, FreeList };
    Type type = Type::Header;
    std::uint32_t value = 0;  // the node's offset or the file's id

    std::string text() const {
        switch (type) {
            case Type::Header: return "the archive's header";
            case Type::Node: return "the directory node at " + hex_text(value);
            case Type::File: return hex_id(value);
            case Type::FreeList: return "the free list";
        }
        return {};
    }
};

// One bit per block-sized cell of the archive, on the grid of the link table: a cell is set once
// some chain uses bytes in it.
class CellMap {
public:
    CellMap(std::uint64_t length, std::uint32_t block_size, std::uint64_t origin)
        : per_block_(block_size), block_size_(block_size), origin_(origin) {
        const std::uint64_t cells = cell(std::max(std::min(length, kAddressable), kHeaderEnd)) + 1;
        bits_.assign(static_cast<std::size_t>((cells + 63) / 64), 0);
    }
    std::uint64_t cell(std::uint64_t at) const noexcept { return per_block_.quotient(at + block_size_ - origin_); }
    bool test(std::uint64_t c) const noexcept { return (bits_[c / 64] >> (c % 64)) & 1u; }
    void set(std::uint64_t c) noexcept { bits_[c / 64] |= std::uint64_t{1} << (c % 64); }
    void clear() noexcept { std::fill(bits_.begin(), bits_.end(), 0); }

private:
    detail::BlockDivisor per_block_;
    std::uint32_t block_size_;
    std::uint64_t origin_;
    std::vector<std::uint64_t> bits_;
};

// A cell that a chain found already in use.
struct Claim {
    std::uint64_t cell = 0;
    std::uint64_t block = 0;  // the claimant's block that reaches into the cell
    Owner claimant;
};

// Who first used a contested cell, and with which block.
struct FirstUse {
    std::uint64_t cell = 0;
    std::uint64_t block = 0;
    Owner owner;
};

// Walks chains through the link words and marks the cells they use. A chain stops at its first
// block that runs past the end of the file or loops (the per-file check names those), and at its
// first cell that another chain already uses (a claim). Every step marks a cell or ends the
// chain, except a block that overlaps the chain's own earlier blocks without repeating one:
// the work is bounded by the archive's cells and the number of chains.
class BlockWalker {
public:
    BlockWalker(const DatDatabase& db, const ArchiveChecker::Links* links, CellMap& cells)
        : reader_(detail::ScanAccess::file(db), links), cells_(cells), length_(db.file_length()),
          block_size_(db.header().block_size), declared_end_(db.header().file_size) {}

    // Marks the cells of the archive's header.
    void mark_header() {
        for (std::uint64_t c = cells_.cell(0); c <= cells_.cell(kHeaderEnd - 1); ++c) mark(c, 0, Owner{});
    }

    // Follows the chain of `size` bytes at `offset`, used by `who`.
    void walk(std::uint64_t offset, std::uint64_t size, Owner who) {
        const std::uint64_t payload = block_size_ - 4;
        begin_chain();
        std::uint64_t current = offset;
        std::uint64_t remaining = size;
        while (remaining > 0) {
            if (current + 4 > length_) return;
            auto link = reader_.link_at(current);
            if (!link) return fail(std::move(link).error());
            const std::uint64_t take = *link == 0 ? remaining : std::min(remaining, payload);
            if (current + 4 + take > length_) return;
            // The whole block is in use; a last block's bytes run on past it when the chain
            // holds more than one block's payload.
            const std::uint64_t end = std::min(current + std::max<std::uint64_t>(block_size_, 4 + take), length_);
            if (!use(current, end, who)) return;
            remaining -= take;
            if (remaining == 0) return;
            current = *link;
        }
    }

    // Starts a chain: the blocks that use() is given from now on belong to it.
    void begin_chain() {
        chain_.clear();
        own_overlaps_ = 0;
    }

    // Marks the bytes [start, end) of the current chain's next block as used by `who`; false
    // when the chain ends there (a loop, or bytes another chain uses).
    bool use(std::uint64_t start, std::uint64_t end, Owner who) {
        if (end > declared_end_ && declared_end_ < length_) {
            if (past_declared_++ == 0 || start < first_past_declared_) {
                first_past_declared_ = start;
                first_past_owner_ = who;
            }
        }
        for (std::uint64_t c = cells_.cell(start), last = cells_.cell(end - 1); c <= last; ++c) {
            if (!cells_.test(c)) {
                mark(c, start, who);
                continue;
            }
            // Searched from the most recent block: blocks off the grid overlap their predecessor.
            const auto own = std::find_if(chain_.rbegin(), chain_.rend(), [&](const auto& b) {
                return cells_.cell(b.first) <= c && c <= cells_.cell(b.second - 1);
            });
            if (own == chain_.rend()) {
                if (claims_.size() < kMaxClaims) claims_.push_back({c, start, who});
                ++claim_count_;
                return false;
            }
            // The chain's own bytes: a block met again is a loop, one that merely overlaps an
            // earlier block of the chain (blocks off the grid) goes on, a bounded number of times
            // (the per-file check names what is wrong with such a chain).
            if (++own_overlaps_ > kMaxOwnOverlaps) return false;
            if (std::any_of(chain_.rbegin(), chain_.rend(), [&](const auto& b) { return b.first == start; })) return false;
        }
        chain_.emplace_back(start, end);
        return true;
    }

    // The link word of the block at `at` (which lies within the file).
    Result<std::uint32_t, IoError> link_at(std::uint64_t at) { return reader_.link_at(at); }

    // A link word that could not be read ends the chain and the check: the first such error is
    // kept, and what the walk found is not reported as the archive's state.
    void fail(IoError error) {
        if (!error_) error_ = std::move(error);
    }
    const std::optional<IoError>& error() const noexcept { return error_; }

    // In a second walk: record who first uses each of these cells (sorted).
    void watch(std::vector<std::uint64_t> cells) { watched_ = std::move(cells); }

    const std::vector<Claim>& claims() const noexcept { return claims_; }
    std::uint64_t claim_count() const noexcept { return claim_count_; }
    const std::vector<FirstUse>& first_uses() const noexcept { return first_uses_; }
    std::uint64_t past_declared() const noexcept { return past_declared_; }
    std::uint64_t first_past_declared() const noexcept { return first_past_declared_; }
    const Owner& first_past_owner() const noexcept { return first_past_owner_; }

    void reset() {
        cells_.clear();
        claims_.clear();
        claim_count_ = 0;
        past_declared_ = 0;
        first_uses_.clear();
    }

private:
    static constexpr std::size_t kMaxClaims = std::size_t{1} << 16;
    static constexpr std::size_t kMaxOwnOverlaps = 4096;

    void mark(std::uint64_t c, std::uint64_t block, Owner who) {
        cells_.set(c);
        if (!watched_.empty() && std::binary_search(watched_.begin(), watched_.end(), c)) {
            first_uses_.push_back({c, block, who});
        }
    }

    detail::LinkReader reader_;
    CellMap& cells_;
    std::uint64_t length_;
    std::uint32_t block_size_;
    std::uint64_t declared_end_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chain_;  // [start, end) of the current chain's blocks
    std::size_t own_overlaps_ = 0;
    std::vector<Claim> claims_;
    std::uint64_t claim_count_ = 0;
    std::vector<std::uint64_t> watched_;
    std::vector<FirstUse> first_uses_;
    std::uint64_t past_declared_ = 0;
    std::uint64_t first_past_declared_ = 0;
    Owner first_past_owner_;
    std::optional<IoError> error_;
};

// Reads directory nodes for the directory check through a window of its own, which takes in
// the nodes around one read: a directory's nodes usually lie together, so that a window read
// serves many of them. The window grows while it serves several nodes and shrinks while it does
// not, so that nodes strewn over the archive cost little more than a read each. What the window
// reads also fills in the link table being built, if one is given.
class NodeReader {
public:
    NodeReader(const DatDatabase& db, ArchiveChecker::Links* filling) : db_(db), source_(detail::ScanAccess::file(db)), filling_(filling) {
        if (!source_.in_memory().empty()) return;
        try {
            window_.reset(new std::uint8_t[kMostAround]);
            main_ = detail::Window{window_.get(), kMostAround};
        } catch (const std::bad_alloc&) {
            // Each node is read on its own.
        }
    }

    // The node's bytes into `out`; the error of read_file_data where it fails.
    Result<void, DatError> read(std::uint32_t offset, std::vector<std::uint8_t>& out) {
        if (!window_) return db_.read_file_data_into(offset, kNodeSize, out);
        const std::uint32_t block_size = db_.header().block_size;
        detail::ChainReader reader(source_, main_);
        // (A node whose blocks follow one another lies whole in the window; a window that holds
        // only its first bytes is one a chain read left behind, too small to keep.)
        const std::uint64_t span = detail::consecutive_span(kNodeSize, block_size);
        if (!reader.peek(offset, static_cast<std::size_t>(std::min<std::uint64_t>(span, kLeastAround)))) {
            // The next window is larger when the nodes the last one served made up a fair part
            // of it (a quarter), else smaller: a window that serves a few nodes and no more, as
            // a directory strewn in small groups has it, costs no more than a few nodes' reads.
            const bool paid = served_ * std::uint64_t{kNodeSize} * 4 >= around_;
            around_ = paid ? std::min(around_ * 2, kMostAround) : std::max(around_ / 2, kLeastAround);
            served_ = 0;
            const std::uint64_t from = offset - std::min<std::uint64_t>(offset, around_ / 4);
            reader.prefetch(from, std::min<std::uint64_t>(from + around_, source_.length()));
            main_ = reader.main_window();
            if (filling_ && main_.length > 0) filling_->take(main_.start, main_.bytes, main_.length);
        }
        ++served_;
        out.resize(kNodeSize);
        // Every block at hand: copied straight from the window. (A node larger than the archive
        // is refused by the chain read, however its blocks lie.)
        if (kNodeSize <= source_.length() && detail::copy_chain_at_hand(reader, block_size, offset, kNodeSize, out.data())) {
            return {};
        }
        const bool read = static_cast<bool>(detail::read_chain(reader, block_size, offset, kNodeSize, out.data()));
        main_ = reader.main_window();
        if (read) return {};
        // A failure is read again as any file is read, so that it comes out the same.
        return db_.read_file_data_into(offset, kNodeSize, out);
    }

private:
    static constexpr std::size_t kLeastAround = 16 * 1024;
    static constexpr std::size_t kMostAround = 1024 * 1024;

    const DatDatabase& db_;
    const detail::ByteSource source_;
    ArchiveChecker::Links* filling_;
    std::unique_ptr<std::uint8_t[]> window_;
    detail::Window main_;
    std::size_t around_ = 64 * 1024;
    std::size_t served_ = 16;  // as if the last window had paid: the first one is larger
};

// The directory as a B-tree: ids ascending in order (a node's subtree i, then its entry i), every
// inner node with all its children, all leaves at one depth. Also lists the nodes' offsets.
class DirectoryCheck {
public:
    DirectoryCheck(const DatDatabase& db, ArchiveChecker::Links* filling) : db_(db), nodes_read_(db, filling) {}

    void run(std::vector<ArchiveFinding>& findings) {
        if (db_.header().root_offset == 0) return;
        std::vector<Frame> stack;
        if (!push(stack, db_.header().root_offset, 0)) return;
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.leaf) {
                for (std::uint32_t i = 0; i < f.count; ++i) emit(f.ids[i], f.offset);
                note_leaf(f.depth, f.offset);
                stack.pop_back();
                continue;
            }
            if (f.step > 2 * f.count) {
                stack.pop_back();
                continue;
            }
            const std::uint32_t step = f.step++;
            if (step % 2 == 1) {
                emit(f.ids[step / 2], f.offset);
                continue;
            }
            const std::uint32_t child = f.branches[step / 2];
            if (child == 0) {
                if (missing_children_++ == 0) {
                    first_missing_ = "the inner node at " + hex_text(f.offset) + " holds " + std::to_string(f.count) +
                                     " entries but has no child " + std::to_string(step / 2);
                }
                continue;
            }
            const std::uint32_t depth = f.depth + 1;
            if (!push(stack, child, depth)) return;
        }
        if (out_of_order_ > 0) {
            std::string text = first_disorder_;
            if (out_of_order_ > 1) text += "; " + std::to_string(out_of_order_) + " ids out of order in all";
            findings.push_back({ArchiveFaultKind::DirectoryOrder, std::move(text)});
        }
        if (missing_children_ > 0) {
            std::string text = first_missing_;
            if (missing_children_ > 1) text += "; " + std::to_string(missing_children_) + " missing children in all";
            findings.push_back({ArchiveFaultKind::DirectoryShape, std::move(text)});
        }
        if (uneven_leaves_ > 0) {
            std::string text = first_uneven_;
            if (uneven_leaves_ > 1) text += "; " + std::to_string(uneven_leaves_) + " leaves at another depth in all";
            findings.push_back({ArchiveFaultKind::DirectoryShape, std::move(text)});
        }
    }

    const std::vector<std::uint32_t>& nodes() const noexcept { return nodes_; }
    // The first node the system failed to read, which ended the walk.
    const std::optional<IoError>& error() const noexcept { return error_; }

private:
    struct Frame {
        std::uint32_t offset = 0;
        std::uint32_t depth = 0;
        std::uint32_t count = 0;
        std::uint32_t step = 0;  // 2i: descend into child i next; 2i+1: entry i next
        bool leaf = false;
        std::array<std::uint32_t, kNodeBranches> branches{};
        std::array<std::uint32_t, kNodeMaxEntries> ids{};
    };

    // Reads the node at `offset` onto the stack; false when the walk must end (a node that no
    // longer reads, or met twice: the archive changed since it was opened).
    bool push(std::vector<Frame>& stack, std::uint32_t offset, std::uint32_t depth) {
        if (!visited_.insert(offset).second) return false;
        if (nodes_.size() * std::uint64_t{kNodeSize} > db_.file_length()) return false;
        if (auto read = nodes_read_.read(offset, node_bytes_); !read) {
            // A node the system could not read ends the check with that error; one that does
            // not read as a node is the directory's fault, which opening the archive reported.
            if (const IoError* io = system_error_of(read.error()); io && !error_) error_ = *io;
            return false;
        }
        const std::uint8_t* bytes = node_bytes_.data();
        const std::uint32_t count = load_le32(bytes + 4 * kNodeBranches);
        if (count > kNodeMaxEntries) return false;
        nodes_.push_back(offset);
        Frame& f = stack.emplace_back();
        f.offset = offset;
        f.depth = depth;
        f.count = count;
        for (std::uint32_t i = 0; i < kNodeBranches; ++i) f.branches[i] = load_le32(bytes + 4 * i);
        for (std::uint32_t i = 0; i < count; ++i) f.ids[i] = load_le32(bytes + 4 * kNodeBranches + 4 + kEntrySize * i + 4);
        f.leaf = f.branches[0] == 0;
        return true;
    }

    void emit(std::uint32_t id, std::uint32_t node) {
        if (have_last_ && id <= last_id_ && out_of_order_++ == 0) {
            first_disorder_ = Owner{Owner::Type::File, id}.text() + " follows " +
                              Owner{Owner::Type::File, last_id_}.text() +
                              (node == last_node_ ? " within the node at " + hex_text(node)
                                                  : " across nodes (" + hex_text(last_node_) + ", then " + hex_text(node) + ")");
        }
        have_last_ = true;
        last_id_ = id;
        last_node_ = node;
    }

    void note_leaf(std::uint32_t depth, std::uint32_t node) {
        if (!leaf_depth_) {
            leaf_depth_ = depth;
            first_leaf_ = node;
        } else if (depth != *leaf_depth_ && uneven_leaves_++ == 0) {
            first_uneven_ = "the leaf at " + hex_text(node) + " lies at depth " + std::to_string(depth) +
                            ", the leaf at " + hex_text(first_leaf_) + " at depth " + std::to_string(*leaf_depth_);
        }
    }

    const DatDatabase& db_;
    NodeReader nodes_read_;
    std::vector<std::uint8_t> node_bytes_;
    std::unordered_set<std::uint32_t> visited_;
    std::vector<std::uint32_t> nodes_;
    bool have_last_ = false;
    std::uint32_t last_id_ = 0;
    std::uint32_t last_node_ = 0;
    std::uint64_t out_of_order_ = 0;
    std::string first_disorder_;
    std::uint64_t missing_children_ = 0;
    std::string first_missing_;
    std::optional<std::uint32_t> leaf_depth_;
    std::uint32_t first_leaf_ = 0;
    std::uint64_t uneven_leaves_ = 0;
    std::string first_uneven_;
    std::optional<IoError> error_;
};

// Follows the free list from the header's head for its count of blocks, marking them; the first
// fault ends the walk. Returns the finding, if any (claims on used cells are left to the walker).
std::optional<ArchiveFinding> walk_free_list(const DatDatabase& db, BlockWalker& walker) {
    const DatHeader& h = db.header();
    const std::uint64_t length = db.file_length();
    auto fault = [](std::string text) { return ArchiveFinding{ArchiveFaultKind::FreeList, std::move(text)}; };
    if (h.free_count == 0) {
        if (h.free_head == 0 && h.free_tail == 0) return std::nullopt;
        return fault("the header counts no free blocks yet names head " + hex_text(h.free_head) + " and tail " +
                     hex_text(h.free_tail));
    }
    if (std::uint64_t{h.free_count} > length / h.block_size) {
        return fault("the header counts " + std::to_string(h.free_count) + " free blocks, more than the " +
                     std::to_string(length / h.block_size) + " blocks the archive holds");
    }
    std::uint64_t current = h.free_head;
    const std::uint64_t claims_before = walker.claim_count();
    walker.begin_chain();
    for (std::uint64_t i = 1;; ++i) {
        if (current + h.block_size > length) {
            return fault("free block " + std::to_string(i) + " of " + std::to_string(h.free_count) + " at " +
                         hex_text(current) + " lies past the end of the archive (" + std::to_string(length) + " bytes)");
        }
        if (!walker.use(current, current + h.block_size, Owner{Owner::Type::FreeList, 0})) {
            // A block some chain uses (named with the shared blocks), or a loop.
            if (walker.claim_count() != claims_before) return std::nullopt;
            return fault("the free list comes back to block " + hex_text(current) + " after " + std::to_string(i - 1) +
                         " blocks");
        }
        if (i == h.free_count) {
            if (current != h.free_tail) {
                return fault("the free list's last block (block " + std::to_string(i) + " of " +
                             std::to_string(h.free_count) + ") is " + hex_text(current) + ", the header's free_tail is " +
                             hex_text(h.free_tail));
            }
            return std::nullopt;
        }
        auto link = walker.link_at(current);
        if (!link) {
            walker.fail(std::move(link).error());
            return std::nullopt;
        }
        if (*link == 0) {
            return fault("the free list ends after " + std::to_string(i) + " blocks, the header counts " +
                         std::to_string(h.free_count));
        }
        current = *link;
    }
}

std::string claim_text(const Claim& claim, const FirstUse* first) {
    const std::string who =
        claim.claimant.type == Owner::Type::FreeList ? "free block " + hex_text(claim.block) : claim.claimant.text();
    if (!first) return who + " uses bytes that another chain uses (block " + hex_text(claim.block) + ")";
    if (first->owner.type == Owner::Type::Header) return "block " + hex_text(claim.block) + " of " + who + " overlaps the archive's header";
    if (claim.claimant.type == Owner::Type::FreeList) return who + " is in use by " + first->owner.text();
    if (first->block == claim.block) return who + " and " + first->owner.text() + " share block " + hex_text(claim.block);
    return "block " + hex_text(claim.block) + " of " + who + " overlaps block " + hex_text(first->block) + " of " +
           first->owner.text();
}

}  // namespace

std::string_view archive_fault_text(ArchiveFaultKind kind) noexcept { return names(kind).text; }
std::string_view archive_fault_name(ArchiveFaultKind kind) noexcept { return names(kind).json; }

ArchiveChecker::Links ArchiveChecker::Links::prepare(const DatDatabase& db) {
    Links links;
    const std::uint32_t block_size = db.header().block_size;
    const std::uint64_t length = db.file_length();
    if (block_size <= 4) return links;
    links.block_size = block_size;
    links.per_block = detail::BlockDivisor(block_size);
    links.origin = db.header().root_offset % block_size;
    if (length < links.origin + 4) return links;
    const std::uint64_t count = (std::min(length, kAddressable) - links.origin - 4) / block_size + 1;
    if (count > kMaxTableBlocks) return links;
    try {
        links.words.resize(static_cast<std::size_t>(count));
        links.known.assign(static_cast<std::size_t>((count + 63) / 64), 0);
    } catch (const std::bad_alloc&) {
        std::vector<std::uint32_t>().swap(links.words);
        std::vector<std::uint64_t>().swap(links.known);
    }
    return links;
}

void ArchiveChecker::Links::take(std::uint64_t start, const std::uint8_t* bytes, std::size_t length) noexcept {
    if (words.empty() || known.empty()) return;
    const std::uint64_t count = words.size();
    std::uint64_t k = start <= origin ? 0 : (start - origin + block_size - 1) / block_size;
    // The scan and the directory check may fill in the same blocks at once (with the same words).
    std::uint64_t bits = 0;
    auto flush = [&](std::uint64_t word) {
        if (bits) std::atomic_ref<std::uint64_t>(known[static_cast<std::size_t>(word)]).fetch_or(bits, std::memory_order_relaxed);
        bits = 0;
    };
    for (; k < count; ++k) {
        const std::uint64_t at = origin + k * block_size;
        if (at + 4 > start + length) break;
        std::atomic_ref<std::uint32_t>(words[static_cast<std::size_t>(k)])
            .store(load_le32(bytes + (at - start)), std::memory_order_relaxed);
        bits |= std::uint64_t{1} << (k % 64);
        if (k % 64 == 63) flush(k / 64);
    }
    flush(k / 64);
}

void ArchiveChecker::Links::fill_gaps(const DatDatabase& db) {
    if (words.empty()) return;
    const std::uint64_t count = words.size();
    auto is_known = [&](std::uint64_t k) { return (known[static_cast<std::size_t>(k / 64)] >> (k % 64)) & 1u; };
    // The first block not known from `k` on (count when none), passing whole known words at once.
    auto next_unknown = [&](std::uint64_t k) {
        while (k < count) {
            if (k % 64 == 0 && known[static_cast<std::size_t>(k / 64)] == ~std::uint64_t{0}) {
                k += 64;
            } else if (!is_known(k)) {
                return k;
            } else {
                ++k;
            }
        }
        return count;
    };
    // No table when a read fails (the walks then read those links themselves, and meet the
    // failure where a chain needs them) or memory for the reads cannot be had.
    auto fill = [&]() -> bool {
        std::uint8_t word[4];
        std::vector<std::uint8_t> stretch;
        const std::uint64_t per_read = std::max<std::uint64_t>(kTableStretch / block_size, 1);
        for (std::uint64_t a = next_unknown(0); a < count;) {
            std::uint64_t b = a + 1;
            while (b < count && !is_known(b)) ++b;
            if (block_size >= kTableStretch / 16 || b - a == 1) {
                // Large blocks (or a lone one): a small read per block costs less than reading
                // all of them.
                for (std::uint64_t k = a; k < b; ++k) {
                    if (!read_exact_at_compat(detail::ScanAccess::file(db), word, origin + k * block_size)) return false;
                    words[static_cast<std::size_t>(k)] = load_le32(word);
                }
            } else {
                if (stretch.empty()) stretch.resize(static_cast<std::size_t>(per_read * block_size));
                for (std::uint64_t k = a; k < b; k += per_read) {
                    const std::uint64_t last = std::min(b, k + per_read) - 1;
                    const std::uint64_t from = origin + k * block_size;
                    const std::size_t n = static_cast<std::size_t>(origin + last * block_size + 4 - from);
                    if (!read_exact_at_compat(detail::ScanAccess::file(db), std::span<std::uint8_t>(stretch.data(), n), from)) return false;
                    for (std::uint64_t j = k; j <= last; ++j) {
                        words[static_cast<std::size_t>(j)] = load_le32(stretch.data() + (j - k) * block_size);
                    }
                }
            }
            a = next_unknown(b);
        }
        return true;
    };
    bool filled = false;
    try {
        filled = fill();
    } catch (const std::bad_alloc&) {
        // (The stretch buffer.)
    }
    if (!filled) std::vector<std::uint32_t>().swap(words);
    std::vector<std::uint64_t>().swap(known);
}

ArchiveChecker::Links ArchiveChecker::Links::read(const DatDatabase& db) {
    Links links = prepare(db);
    links.fill_gaps(db);
    return links;
}

ArchiveChecker::ArchiveChecker(const DatDatabase& db) : db_(db) {
    try {
        links_ = std::make_unique<Links>(Links::read(db));
    } catch (const std::bad_alloc&) {
        // No table: the checks read the links where they need them.
    }
}
ArchiveChecker::~ArchiveChecker() = default;

Result<std::vector<ArchiveFinding>, DatError> ArchiveChecker::check_archive() const {
    return detail::check_archive_with(db_, nullptr, [&] { return links_.get(); });
}

namespace detail {

DatError out_of_memory_error() { return IoError::custom(IoErrorKind::OutOfMemory, "out of memory"); }

namespace {

std::vector<ArchiveFinding> check_archive_unguarded(const DatDatabase& db, ArchiveChecker::Links* filling,
                                                    const std::function<const ArchiveChecker::Links*()>& table,
                                                    std::optional<IoError>& failed) {
    std::vector<ArchiveFinding> findings;
    const DatHeader& h = db.header();
    const std::uint64_t length = db.file_length();

    // The header against the file.
    struct stat st {};
    if (::fstat(detail::ScanAccess::file(db).fd(), &st) == 0 && !S_ISREG(st.st_mode)) {
        findings.push_back({ArchiveFaultKind::NotAnArchive,
                            S_ISCHR(st.st_mode) ? "a character device, not a regular file" : "not a regular file"});
        return findings;
    }
    const HeaderFit fit = fit_header(h, length);
    if (!fit.block_size.empty() && !fit.file_size.empty()) {
        findings.push_back({ArchiveFaultKind::NotAnArchive, "the header contradicts the file: " + join(fit)});
        return findings;
    }
    if (!fit.file_size.empty()) {
        const std::string by = h.file_size > length ? std::to_string(h.file_size - length) + " bytes short"
                                                    : std::to_string(length - h.file_size) + " bytes over";
        findings.push_back({ArchiveFaultKind::FileSizeMismatch, fit.file_size + " (" + by + ")"});
    }
    if (!fit.block_size.empty()) {
        findings.push_back({ArchiveFaultKind::BlockSize, fit.block_size});
        return findings;  // no chain can be followed
    }

    DirectoryCheck directory(db, filling);
    directory.run(findings);
    // The table is waited for even so: whoever fills it may still be reading.
    const ArchiveChecker::Links* links = table();
    if (directory.error()) {
        failed = directory.error();
        return findings;
    }

    // The blocks' ownership is walked through the link table, once it is there.
    ArchiveChecker::Links none;
    if (!links) {
        none.origin = h.root_offset % h.block_size;
        links = &none;
    }
    std::optional<CellMap> cells;
    try {
        cells.emplace(length, h.block_size, links->origin);
    } catch (const std::bad_alloc&) {
        findings.push_back({ArchiveFaultKind::SharedBlocks, "not checked: out of memory"});
        return findings;
    }
    BlockWalker walker(db, links, *cells);
    std::optional<ArchiveFinding> free_list;
    // Which of two chains that share a block is named as using it first depends on the order of
    // the walk: ascending id, so that the report does not change from run to run.
    auto walk_all = [&] {
        walker.mark_header();
        for (std::uint32_t node : directory.nodes()) walker.walk(node, kNodeSize, Owner{Owner::Type::Node, node});
        for (const DatFileEntry& e : db.entries()) walker.walk(e.offset, e.size, Owner{Owner::Type::File, e.id});
        free_list = walk_free_list(db, walker);
    };
    walk_all();
    if (walker.error()) {
        failed = walker.error();
        return findings;
    }

    const std::vector<Claim> claims = walker.claims();
    const std::uint64_t claim_count = walker.claim_count();
    const std::uint64_t past_declared = walker.past_declared();
    const std::uint64_t first_past = walker.first_past_declared();
    const Owner first_past_owner = walker.first_past_owner();
    if (!claims.empty()) {
        // Walked again, the same way, to learn who used each contested cell first.
        std::vector<std::uint64_t> contested;
        for (const Claim& c : claims) contested.push_back(c.cell);
        std::sort(contested.begin(), contested.end());
        contested.erase(std::unique(contested.begin(), contested.end()), contested.end());
        walker.reset();
        walker.watch(std::move(contested));
        walk_all();
        if (walker.error()) {
            failed = walker.error();
            return findings;
        }
        const std::vector<FirstUse>& first_uses = walker.first_uses();
        for (std::size_t i = 0; i < claims.size() && i < kMaxSharedLines; ++i) {
            const auto first = std::find_if(first_uses.begin(), first_uses.end(),
                                             [&](const FirstUse& u) { return u.cell == claims[i].cell; });
            const ArchiveFaultKind kind = claims[i].claimant.type == Owner::Type::FreeList ? ArchiveFaultKind::FreeList
                                                                                         : ArchiveFaultKind::SharedBlocks;
            findings.push_back({kind, claim_text(claims[i], first == first_uses.end() ? nullptr : &*first)});
        }
        if (claim_count > kMaxSharedLines) {
            findings.push_back({ArchiveFaultKind::SharedBlocks,
                                std::to_string(claim_count - kMaxSharedLines) + " more chains use blocks in use already"});
        }
    }
    if (past_declared > 0) {
        findings.push_back({ArchiveFaultKind::PastDeclaredEnd,
                            std::to_string(past_declared) + " blocks in use reach past the header's file_size " +
                                std::to_string(h.file_size) + ", the lowest " + hex_text(first_past) + " of " +
                                first_past_owner.text()});
    }
    if (free_list) findings.push_back(std::move(*free_list));
    return findings;
}

}  // namespace

Result<std::vector<ArchiveFinding>, DatError> check_archive_with(
    const DatDatabase& db, ArchiveChecker::Links* filling, const std::function<const ArchiveChecker::Links*()>& table) {
    std::optional<IoError> failed;
    try {
        std::vector<ArchiveFinding> findings = check_archive_unguarded(db, filling, table, failed);
        if (failed) return unexpected(DatError(std::move(*failed)));
        return findings;
    } catch (const std::bad_alloc&) {
        return unexpected(out_of_memory_error());
    }
}

}  // namespace detail

Result<std::vector<ArchiveFinding>, DatError> check_archive(const DatDatabase& db) {
    return ArchiveChecker(db).check_archive();
}

std::optional<std::string> not_an_archive(const std::filesystem::path& path, const DatDatabase* db) {
    const std::string name = path.native();
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return name + " is a directory";
    DatHeader h;
    std::uint64_t length = 0;
    if (db) {
        h = db->header();
        length = db->file_length();
    } else {
        auto file = DatFile::open_read_only(path);
        if (!file) return std::nullopt;  // a matter of access: the library's error stands
        length = file->length();
        std::array<std::uint8_t, kHeaderSize> raw{};
        if (length >= kHeaderEnd) {
            if (!read_exact_at_compat(*file, raw, kHeaderOffset)) return std::nullopt;
            RecordCursor cursor(raw);
            auto header = DatHeader::unpack(cursor);
            if (!header) return std::nullopt;
            h = *header;
        }
    }
    if (length < kHeaderEnd) {
        return name + ": not a DAT archive: " + std::to_string(length) +
               " bytes, too short for the header, which ends at byte " + std::to_string(kHeaderEnd);
    }
    if (h.block_size <= 4) {
        return name + ": not a DAT archive: its block size " + std::to_string(h.block_size) +
               " cannot hold a 4-byte link and payload";
    }
    if (h.root_offset >= length) {
        return name + ": not a DAT archive: its header puts the directory at " + hex_text(h.root_offset) +
               ", past the end of the file (" + std::to_string(length) + " bytes)";
    }
    return std::nullopt;
}

std::optional<ArchiveFinding> check_open_failure(const std::filesystem::path& path, const DatError& error) {
    // The file could not be opened or read at all: a matter of access, not of its bytes.
    if (error.get_if<DatError::PathError>()) return std::nullopt;
    if (const auto* io = error.get_if<DatError::Io>(); io && io->error.os_code != 0) return std::nullopt;
    if (const auto* bin = error.get_if<DatError::BinRead>(); bin && bin->error.io.os_code != 0) return std::nullopt;

    auto file = DatFile::open_read_only(path);
    if (!file) return std::nullopt;
    const std::uint64_t length = file->length();
    struct stat st {};
    const bool regular = ::fstat(file->fd(), &st) == 0 && S_ISREG(st.st_mode);
    if (regular && length < kHeaderEnd) {
        return ArchiveFinding{ArchiveFaultKind::NotAnArchive, "the file has " + std::to_string(length) +
                                                                  " bytes, too few for a header (it ends at byte " +
                                                                  std::to_string(kHeaderEnd) + ")"};
    }
    std::array<std::uint8_t, kHeaderSize> raw{};
    DatHeader h;
    if (read_exact_at_compat(*file, raw, kHeaderOffset)) {
        RecordCursor cursor(raw);
        if (auto header = DatHeader::unpack(cursor)) h = *header;
    }
    if (!regular) return ArchiveFinding{ArchiveFaultKind::NotAnArchive, "not a regular file: " + error.message()};
    const HeaderFit fit = fit_header(h, length);
    if (!fit.block_size.empty() || !fit.file_size.empty()) {
        return ArchiveFinding{ArchiveFaultKind::NotAnArchive,
                              "the header contradicts the file: " + join(fit) + "; " + error.message()};
    }
    return ArchiveFinding{ArchiveFaultKind::Directory, "the directory cannot be read: " + error.message()};
}

}  // namespace brenvold_dat
