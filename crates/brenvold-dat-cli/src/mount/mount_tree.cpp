// The mounted tree: inode numbers, listings, attributes and the generated views.
#include "mount/mount_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>

#include "checked_file.hpp"
#include "common.hpp"
#include "index_json.hpp"
#include "record_json.hpp"
#include "survey_parts.hpp"

namespace brenvold_dat::cli::mount {

namespace {

// Inode numbers: 1 is the mount's root; every other node is (tree + 1) << 40 | local, local
// being 1 for the tree's root, 2 index.json, 3 survey.txt, 0x100 + type for a type's folder, and
// for the files of id I: 1 << 34 | I << 1, plus 1 for the record view. The same archives give
// the same numbers at every mount.
constexpr std::uint64_t kRootIno = 1;
// A tree's number sits above bit 40 and a node's local number below it. Changing the shift or any
// local number changes inode numbers, and node_of and ino_of must stay exact inverses.
constexpr unsigned kTreeShift = 40;
constexpr std::uint64_t kLocalMask = (std::uint64_t{1} << kTreeShift) - 1;
// Type folders take 0x100 to 0x1FF, clear of the three fixed numbers below them.
constexpr std::uint64_t kTreeRootLocal = 1, kIndexLocal = 2, kSurveyLocal = 3, kTypeDirLocal = 0x100;
// A file's local number needs 33 bits, 32 for the id and one for the view, so bit 34 is free to
// tell files from folders and the fixed texts.
constexpr std::uint64_t kFileBit = std::uint64_t{1} << 34;
constexpr blksize_t kFolderBlockSize = 1 << 20;

// Two upper-case digits, so type 10 gives "0A". The four bytes leave room for the digits and the
// closing NUL.
std::string type_dir_name(std::uint8_t type) {
    char name[4];
    std::snprintf(name, sizeof name, "%02X", type);
    return name;
}

// The first two characters of hex_id are dropped, leaving the eight digits that lookup parses
// back. Listing and lookup both build names here, so that they cannot disagree.
std::string file_name(std::uint32_t id, bool json) {
    std::string name = hex_id(id).substr(2);
    name += json ? ".json" : ".bin";
    return name;
}

}  // namespace

// Builds the trees once, either one union of all archives or one tree per archive. Later calls
// only read them, which is why listings and lookups take no lock. The union's members point at
// entries held by the archives' databases, so archives_ must not change after this.
MountTree::MountTree(std::vector<MountedArchive> archives, bool union_view, bool salvage)
    : archives_(std::move(archives)), salvage_(salvage), uid_(::getuid()), gid_(::getgid()) {
    // The types a tree holds and where each begins among its files, from the type of each file in
    // ascending id.
    auto index_types = [](Tree& tree, std::size_t count, auto type_at) {
        // One pass over the files, which must come in ascending type. With types 1, 1, 6 the
        // starts are 0 for types 0 and 1, 2 for types 2 to 6, and 3 from 7 on.
        std::size_t at = 0;
        // Runs one past the last type: type_start[256] ends up as the file count, so type 255 also
        // has an end to subtract from.
        for (unsigned t = 0; t <= 256; ++t) {
            while (at < count && type_at(at) < t) ++at;
            tree.type_start[t] = static_cast<std::uint32_t>(at);
            if (at < count && type_at(at) == t) tree.types.push_back(static_cast<std::uint8_t>(t));
        }
    };
    // A union of one archive would be that archive itself, so it takes the plain path, which needs
    // no member list.
    if (union_view && archives_.size() > 1) {
        Tree tree;
        struct Candidate {
            std::uint32_t id;
            std::uint32_t archive;
            const DatFileEntry* entry;
        };
        // Filled archive by archive. The stable sort below keeps that order among equal ids, and
        // the choice of the winner rests on it.
        std::vector<Candidate> all;
        for (std::uint32_t a = 0; a < archives_.size(); ++a) {
            tree.layers.push_back(a);
            for (const DatFileEntry& e : archives_[a].db.entries()) all.push_back({e.id, a, &e});
        }
        // Patch order: of the same id, the archive given last wins.
        std::stable_sort(all.begin(), all.end(), [](const Candidate& x, const Candidate& y) { return x.id < y.id; });
        for (std::size_t i = 0; i < all.size(); ++i) {
            // Only the last of a run of equal ids is kept. If archives 0 and 1 both hold id 5, the
            // sorted run is (5, 0), (5, 1), and the entry of archive 1 stays.
            if (i + 1 < all.size() && all[i + 1].id == all[i].id) continue;
            tree.members.push_back({all[i].entry, all[i].archive});
        }
        index_types(tree, tree.members.size(), [&](std::size_t i) { return file_type_of(tree.members[i].entry->id); });
        trees_.push_back(std::move(tree));
    } else {
        for (std::uint32_t a = 0; a < archives_.size(); ++a) {
            Tree tree;
            // With a single archive there is no folder level: its tree is the mount's root, and
            // the name stays empty.
            tree.folder = archives_.size() > 1 ? archives_[a].folder : std::string();
            tree.layers = {a};
            const std::span<const DatFileEntry> entries = archives_[a].db.entries();
            index_types(tree, entries.size(), [&](std::size_t i) { return file_type_of(entries[i].id); });
            trees_.push_back(std::move(tree));
        }
    }
}

// Turns an inode number back into a node by arithmetic alone, without looking whether the file or
// type exists. A caller that needs the file to be there must go through file(), which returns
// nothing for an unknown id.
std::optional<Node> MountTree::node_of(std::uint64_t ino) const {
    if (ino == kRootIno) return flat() ? Node{NodeKind::TreeRoot, 0, 0, 0} : Node{NodeKind::Top, 0, 0, 0};
    const std::uint64_t tree_number = ino >> kTreeShift;
    // Tree numbers start at 1 in an inode, so 0 and small numbers other than the root's name no
    // tree.
    if (tree_number == 0 || tree_number > trees_.size()) return std::nullopt;
    const auto tree = static_cast<std::uint32_t>(tree_number - 1);
    const std::uint64_t local = ino & kLocalMask;
    if (local & kFileBit) {
        // The lowest bit picks the view and the rest is the id. Id 0x06000001 in the first tree is
        // 0x1040C000002 as .bin and 0x1040C000003 as .json.
        const auto id = static_cast<std::uint32_t>((local & ~kFileBit) >> 1);
        return Node{local & 1 ? NodeKind::Json : NodeKind::Bin, tree, 0, id};
    }
    switch (local) {
        case kTreeRootLocal:
            // In a flat mount the tree's root already has number 1; a second number for the same
            // folder is refused.
            if (flat()) return std::nullopt;
            return Node{NodeKind::TreeRoot, tree, 0, 0};
        case kIndexLocal: return Node{NodeKind::Index, tree, 0, 0};
        case kSurveyLocal: return Node{NodeKind::Survey, tree, 0, 0};
        default:
            if (local >= kTypeDirLocal && local < kTypeDirLocal + 256) {
                return Node{NodeKind::TypeDir, tree, static_cast<std::uint8_t>(local - kTypeDirLocal), 0};
            }
            return std::nullopt;
    }
}

// The inverse of node_of. The number depends only on the node, so it also serves as the key of
// generated_.
std::uint64_t MountTree::ino_of(const Node& node) const {
    const std::uint64_t tree = static_cast<std::uint64_t>(node.tree + 1) << kTreeShift;
    switch (node.kind) {
        case NodeKind::Top: return kRootIno;
        case NodeKind::TreeRoot: return flat() ? kRootIno : tree | kTreeRootLocal;
        case NodeKind::Index: return tree | kIndexLocal;
        case NodeKind::Survey: return tree | kSurveyLocal;
        case NodeKind::TypeDir: return tree | (kTypeDirLocal + node.type);
        case NodeKind::Bin: return tree | kFileBit | std::uint64_t{node.id} << 1;
        case NodeKind::Json: return tree | kFileBit | std::uint64_t{node.id} << 1 | 1;
    }
    return 0;
}

std::size_t MountTree::type_count(const Tree& tree, std::uint8_t type) const {
    return tree.type_start[type + 1u] - tree.type_start[type];
}

// The i-th file of a type, for i below type_count; the index is not checked here. Without a member
// list the tree has one archive, whose own entries are in the same ascending order that type_start
// was counted over.
FileRef MountTree::type_member(const Tree& tree, std::uint8_t type, std::size_t i) const {
    if (!tree.members.empty()) {
        const Member& m = tree.members[tree.type_start[type] + i];
        return {m.entry, m.archive};
    }
    return {&archives_[tree.layers.front()].db.entries()[tree.type_start[type] + i], tree.layers.front()};
}

// The entry a tree shows for an id, with the archive it comes from. The binary search needs
// members in ascending id with no duplicates, as the constructor leaves them.
std::optional<FileRef> MountTree::find(const Tree& tree, std::uint32_t id) const {
    if (!tree.members.empty()) {
        const auto it = std::lower_bound(tree.members.begin(), tree.members.end(), id,
                                         [](const Member& m, std::uint32_t v) { return m.entry->id < v; });
        if (it == tree.members.end() || it->entry->id != id) return std::nullopt;
        return FileRef{it->entry, it->archive};
    }
    const DatFileEntry* e = archives_[tree.layers.front()].db.find(id);
    if (!e) return std::nullopt;
    return FileRef{e, tree.layers.front()};
}

std::optional<FileRef> MountTree::file(const Node& node) const {
    if (node.kind != NodeKind::Bin && node.kind != NodeKind::Json) return std::nullopt;
    // node_of makes a record view node for any id, so a type without a decoder is turned away
    // here.
    if (node.kind == NodeKind::Json && !has_record_decoder(file_type_of(node.id))) return std::nullopt;
    return find(trees_[node.tree], node.id);
}

// Accepts exactly the names dir_entry lists. Each case parses the name and then builds it again to
// compare, so another spelling of the same number does not become a second name for one inode.
std::optional<Node> MountTree::lookup(const Node& dir, std::string_view name) const {
    switch (dir.kind) {
        case NodeKind::Top:
            for (std::uint32_t t = 0; t < trees_.size(); ++t) {
                if (trees_[t].folder == name) return Node{NodeKind::TreeRoot, t, 0, 0};
            }
            return std::nullopt;
        case NodeKind::TreeRoot: {
            if (name == kIndexFileName) return Node{NodeKind::Index, dir.tree, 0, 0};
            if (name == kSurveyFileName) return Node{NodeKind::Survey, dir.tree, 0, 0};
            const auto type = hex_digits(name, 2);
            const auto& types = trees_[dir.tree].types;
            // Building the name again refuses "0a" where the folder is "0A". The search in types,
            // which is ascending, then refuses types with no files in this tree.
            if (!type || type_dir_name(static_cast<std::uint8_t>(*type)) != name ||
                !std::binary_search(types.begin(), types.end(), static_cast<std::uint8_t>(*type))) {
                return std::nullopt;
            }
            return Node{NodeKind::TypeDir, dir.tree, static_cast<std::uint8_t>(*type), 0};
        }
        case NodeKind::TypeDir: {
            // Too short for an id, and substr(8) below would throw on it.
            if (name.size() < 8) return std::nullopt;
            const auto id = hex_digits(name.substr(0, 8), 8);
            if (!id || file_type_of(*id) != dir.type) return std::nullopt;
            // Any other ending is taken as .bin for the moment; the comparison with file_name
            // below then refuses it, as with ".txt".
            const Node node{name.substr(8) == kRecordViewSuffix ? NodeKind::Json : NodeKind::Bin, dir.tree, 0, *id};
            // Only the names the listing gives: upper-case digits, .bin, .json where there is a decoder.
            if (file_name(*id, node.kind == NodeKind::Json) != name || !file(node)) return std::nullopt;
            return node;
        }
        default: return std::nullopt;
    }
}

// The entry at a position, worked out from the position alone. No listing state is kept between
// requests: the kernel hands back the offset that list() gave it, and the listing goes on from
// there. Past the end it gives nothing.
std::optional<DirEntry> MountTree::dir_entry(const Node& dir, std::uint64_t pos) const {
    if (pos == 0) return DirEntry{".", ino_of(dir), dir};
    if (pos == 1) {
        Node parent = dir.kind == NodeKind::TypeDir ? Node{NodeKind::TreeRoot, dir.tree, 0, 0} : Node{NodeKind::Top, 0, 0, 0};
        // A type folder's parent is its tree's root, which ino_of turns into 1 in a flat mount.
        // The parent of a tree's root, and of the top itself, is the mount's root.
        return DirEntry{"..", dir.kind == NodeKind::TypeDir ? ino_of(parent) : kRootIno, parent};
    }
    const std::uint64_t i = pos - 2;
    switch (dir.kind) {
        case NodeKind::Top: {
            if (i >= trees_.size()) return std::nullopt;
            const Node node{NodeKind::TreeRoot, static_cast<std::uint32_t>(i), 0, 0};
            return DirEntry{trees_[i].folder, ino_of(node), node};
        }
        case NodeKind::TreeRoot: {
            const Tree& tree = trees_[dir.tree];
            if (i == 0) return DirEntry{kIndexFileName, ino_of(Node{NodeKind::Index, dir.tree, 0, 0}), {NodeKind::Index, dir.tree, 0, 0}};
            if (i == 1) return DirEntry{kSurveyFileName, ino_of(Node{NodeKind::Survey, dir.tree, 0, 0}), {NodeKind::Survey, dir.tree, 0, 0}};
            // The two fixed files took i 0 and 1, so the subtraction cannot wrap.
            if (i - 2 >= tree.types.size()) return std::nullopt;
            const Node node{NodeKind::TypeDir, dir.tree, tree.types[i - 2], 0};
            return DirEntry{type_dir_name(node.type), ino_of(node), node};
        }
        case NodeKind::TypeDir: {
            const Tree& tree = trees_[dir.tree];
            // With a decoder each file takes two positions, .bin then .json. There i = 5 is the
            // file at 5 / 2 = 2 and, with remainder 1, its .json.
            const std::uint64_t per_file = has_record_decoder(dir.type) ? 2 : 1;
            if (i / per_file >= type_count(tree, dir.type)) return std::nullopt;
            const FileRef f = type_member(tree, dir.type, i / per_file);
            const bool json = i % per_file == 1;
            const Node node{json ? NodeKind::Json : NodeKind::Bin, dir.tree, 0, f.entry->id};
            return DirEntry{file_name(f.entry->id, json), ino_of(node), node};
        }
        default: return std::nullopt;
    }
}

// The newest modification time among the tree's archives, compared by seconds and then by
// nanoseconds.
timespec MountTree::tree_time(const Tree& tree) const {
    timespec latest{};
    for (const std::uint32_t a : tree.layers) {
        const timespec& t = archives_[a].mtime;
        if (t.tv_sec > latest.tv_sec || (t.tv_sec == latest.tv_sec && t.tv_nsec > latest.tv_nsec)) latest = t;
    }
    return latest;
}

// Gives nothing for a file the tree does not hold. A generated file's size is known only once its
// text exists, so with `make` true a stat may build the whole text; with `make` false it reports
// only what is ready.
std::optional<struct stat> MountTree::attributes(const Node& node, bool make) const {
    struct stat st {};
    st.st_ino = ino_of(node);
    st.st_uid = uid_;
    st.st_gid = gid_;
    // A folder's is the size glibc's readdir takes for its buffer (up to 1 MiB), which the kernel
    // passes on as the size of a listing it asks: a type folder of 100,000 files in a few
    // requests rather than a hundred (bench/run's row "find -type f on dense").
    st.st_blksize = is_directory(node) ? kFolderBlockSize : 4096;
    timespec time{};
    switch (node.kind) {
        case NodeKind::Top: {
            for (const Tree& tree : trees_) {
                const timespec t = tree_time(tree);
                if (t.tv_sec > time.tv_sec) time = t;
            }
            st.st_mode = S_IFDIR | 0555;
            // The usual Unix count for a folder: its own name, its ".", and the ".." of each
            // subfolder.
            st.st_nlink = 2 + trees_.size();
            break;
        }
        case NodeKind::TreeRoot:
            time = tree_time(trees_[node.tree]);
            st.st_mode = S_IFDIR | 0555;
            st.st_nlink = 2 + trees_[node.tree].types.size();
            break;
        case NodeKind::TypeDir:
            time = tree_time(trees_[node.tree]);
            st.st_mode = S_IFDIR | 0555;
            st.st_nlink = 2;
            break;
        case NodeKind::Index:
        case NodeKind::Survey:
        case NodeKind::Json:
        case NodeKind::Bin: {
            st.st_mode = S_IFREG | 0444;
            st.st_nlink = 1;
            std::optional<FileRef> f;
            if (node.kind == NodeKind::Bin || node.kind == NodeKind::Json) {
                f = file(node);
                if (!f) return std::nullopt;
                // An entry with no timestamp takes the modification time of the archive it comes
                // from.
                time = f->entry->timestamp != 0 ? timespec{static_cast<time_t>(f->entry->timestamp), 0}
                                                : archives_[f->archive].mtime;
            } else {
                time = tree_time(trees_[node.tree]);
            }
            if (node.kind == NodeKind::Bin) {
                // A compressed file's length is the size word at the head of its stream: no
                // decompression for a stat. A chain too short to hold it shows as empty (and
                // reads as EIO).
                std::uint64_t size = f->entry->size;
                if (f->entry->is_compressed()) {
                    const auto length = archives_[f->archive].db.content_length(*f->entry);
                    size = length ? *length : 0;
                }
                st.st_size = static_cast<off_t>(size);
            } else {
                if (!make) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    const auto it = generated_.find(st.st_ino);
                    // Not made yet, or being made: the caller gives no attributes for now.
                    if (it == generated_.end() || !it->second->ready.load(std::memory_order_acquire)) return std::nullopt;
                    st.st_size = static_cast<off_t>(it->second->size());
                } else {
                    // mutex_ must not be held here: generated() takes it itself, and a std::mutex
                    // locked twice by one thread deadlocks.
                    st.st_size = static_cast<off_t>(generated(node)->size());
                }
            }
            // Counted in units of 512 bytes, rounded up: 1000 bytes give 2.
            st.st_blocks = (st.st_size + 511) / 512;
            break;
        }
    }
    st.st_atim = st.st_mtim = st.st_ctim = time;
    return st;
}

// Makes a generated file on first use and shares it afterwards. The mutex covers only finding the
// slot; the work runs under the slot's own once_flag, so different files can be made at the same
// time while callers for the same one wait for it.
std::shared_ptr<const Generated> MountTree::generated(const Node& node) const {
    std::shared_ptr<Generated> slot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& in_map = generated_[ino_of(node)];
        if (!in_map) in_map = std::make_shared<Generated>();
        slot = in_map;
    }
    // If make throws, the flag stays unset and ready stays false: the error reaches this caller,
    // and the next one tries again. So make must not leave a half-filled slot behind when it
    // throws.
    std::call_once(slot->made, [&] {
        make(node, *slot);
        slot->ready.store(true, std::memory_order_release);
    });
    return slot;
}

void MountTree::make(const Node& node, Generated& out) const {
    const Tree& tree = trees_[node.tree];
    switch (node.kind) {
        case NodeKind::Json: {
            const std::optional<FileRef> f = file(node);
            if (!f) return;
            RecordJson record = record_json(archives_[f->archive].db, *f->entry);
            out.text = std::move(record.text);
            // The text is kept beside the fault. A stat still gives its size, while a read sees
            // the fault and fails.
            out.fault = std::move(record.fault);
            break;
        }
        case NodeKind::Index: make_index(tree, out); break;
        case NodeKind::Survey: out.text = survey_text(tree); break;
        default: break;
    }
}

// Runs when the last shared_ptr goes, so an open file keeps its descriptor valid. The file has no
// name, and closing it gives its space back.
Generated::~Generated() {
    if (spilled_fd >= 0) ::close(spilled_fd);
}

// Reads up to `count` bytes and returns how many it got, 0 at or past the end, or the negative
// errno. pread carries its own offset, so several threads can read the one descriptor without
// moving each other's position.
std::int64_t Generated::read_spilled(std::uint64_t offset, std::size_t count, char* out) const noexcept {
    std::size_t got = 0;
    while (got < count && offset + got < spilled_size) {
        const ssize_t n = ::pread(spilled_fd, out + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        // The file ended before spilled_size; without this the loop would never finish.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

// Scans every archive of the tree, gathers a row per file, then writes the text out in pieces.
// `out` is filled only at the very end, so a failure leaves the slot as it was and a later call
// can start afresh.
void MountTree::make_index(const Tree& tree, Generated& out) const {
    // What extract writes: a row for every file whose chain reads, damaged or not; the header of
    // the archive given last (in a union, the one whose files win).
    IndexRows rows(std::filesystem::temp_directory_path());
    for (const std::uint32_t layer : tree.layers) {
        const DatDatabase& db = archives_[layer].db;
        DatDatabase::EntryFilter wanted;
        // In a union each archive gives only the files it wins, so an id has one row at most. The
        // result of find needs no check, since every id of a layer is among the members.
        if (tree.layers.size() > 1) wanted = [&](const DatFileEntry& e) { return find(tree, e.id)->archive == layer; };
        db.scan({.jobs = default_jobs(), .check_chains = true, .wanted = wanted},
                [&](unsigned, const DatFileEntry& e, const StoredBytes& stored, const ChainCheck& chain) {
                    // One buffer per thread, kept from file to file so that its memory is used
                    // again.
                    thread_local std::vector<std::uint8_t> content;
                    try {
                        const auto fault = check_stored(db, e, stored, chain, &content);
                        rows.add_checked(e, stored, fault, content);
                    } catch (const std::bad_alloc&) {
                        content = {};  // no row, as extract gives none
                    }
                    return true;
                });
    }
    // Into an unnamed temporary file where one can be had, else memory.
    const std::string temp = std::filesystem::temp_directory_path().string();
    // On a file system without O_TMPFILE this gives -1, and the pieces below gather in `text`
    // instead.
    const int fd = ::open(temp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    std::string text;
    std::uint64_t size = 0;
    int write_error = 0;
    const auto failure = write_index_text(archives_[tree.layers.back()].db.header(), rows, [&](std::string_view piece) {
        if (fd < 0) {
            text += piece;
        } else if (!write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()))) {
            // Taken at once, before another call can change errno. Returning false reports the
            // failure to the writer.
            write_error = errno;
            return false;
        }
        size += piece.size();
        return true;
    });
    if (write_error != 0 || failure) {
        // `out` does not own the descriptor yet, so it has to be closed here before the throw.
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("index.json: " + (write_error ? "cannot write to " + temp + ": " + std::strerror(write_error) : *failure));
    }
    out.text = std::move(text);
    // From here ~Generated closes the descriptor. A -1 tells readers that the bytes are in `text`.
    out.spilled_fd = fd;
    out.spilled_size = size;
}

// Surveys each archive by itself, leaving out files that another archive wins, then merges the
// parts into one report.
std::string MountTree::survey_text(const Tree& tree) const {
    SurveyParts parts;
    for (const std::uint32_t layer : tree.layers) {
        DatDatabase::EntryFilter wanted;
        if (tree.layers.size() > 1) wanted = [&](const DatFileEntry& e) { return find(tree, e.id)->archive == layer; };
        SurveyParts more = survey_parts(archives_[layer].db, archives_[layer].path, default_jobs(), true, wanted);
        parts.insert(parts.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    // Brings the parts of all archives into one order by their key; parts with equal keys stay in
    // archive order.
    std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return merge_survey_parts(parts, [](const std::string&) {}).report();
}

// Logs the first fault seen for an inode and drops later ones, since one damaged file may be read
// many times. The .bin and .json views have different inodes, so each can log once.
void MountTree::log_fault_once(std::uint64_t ino, const std::string& archive, const FileFault& fault,
                               bool salvaged) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // insert tells whether the inode was new, so of two threads arriving together only one
        // goes on. The lock ends before mount_log, so slow log output does not hold up generated()
        // or attributes().
        if (!logged_.insert(ino).second) return;
    }
    mount_log(fault_message(archive, fault) + (salvaged ? " (salvaged)" : ""));
}

}  // namespace brenvold_dat::cli::mount
