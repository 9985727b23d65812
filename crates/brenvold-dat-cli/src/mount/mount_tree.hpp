// What a mount shows: extract's tree of each archive (or of several in union), with the views
// beside it, as nodes named by stable inode numbers. Knows nothing of FUSE; mount_fs.cpp serves it.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/lib.hpp"

namespace brenvold_dat::cli::mount {

// Writes one line to the mount's log: standard error in the foreground, else the system log.
void mount_log(const std::string& line);

// One archive given to mount, open for the mount's whole life.
struct MountedArchive {
    std::string path;    // as given, for messages
    std::string folder;  // its folder when several archives are mounted side by side
    DatDatabase db;
    timespec mtime{};    // of the archive file: the time of whatever has no timestamp of its own
};

// What an inode number stands for.
enum class NodeKind { Top, TreeRoot, Index, Survey, TypeDir, Bin, Json };
struct Node {
    NodeKind kind = NodeKind::Top;
    std::uint32_t tree = 0;  // all but Top
    std::uint8_t type = 0;   // TypeDir
    std::uint32_t id = 0;    // Bin, Json
};

// A file of a tree: its entry and the archive it comes from.
struct FileRef {
    const DatFileEntry* entry = nullptr;
    std::uint32_t archive = 0;
};

// A generated file (.json, index.json, survey.txt): made once, on first use.
struct Generated {
    Generated() = default;
    Generated(const Generated&) = delete;
    Generated& operator=(const Generated&) = delete;
    ~Generated();

    std::once_flag made;
    std::atomic<bool> ready{false};  // made: what follows no longer changes
    std::string text;
    // index.json (150 MB for a million files) lies in an unnamed temporary file instead.
    int spilled_fd = -1;
    std::uint64_t spilled_size = 0;
    std::optional<FileFault> fault;  // a record view of a damaged file: read as EIO

    std::uint64_t size() const noexcept { return spilled_fd >= 0 ? spilled_size : text.size(); }
    // Up to `count` bytes from `offset` of the spilled file into `out`; the bytes given, or -errno.
    std::int64_t read_spilled(std::uint64_t offset, std::size_t count, char* out) const noexcept;
};

// One name in a directory listing.
struct DirEntry {
    std::string name;
    std::uint64_t ino = 0;
    Node node;
};

class MountTree {
public:
    // `union_view`: one tree where a later archive's file replaces an earlier one's of the same
    // id; else one tree, or a folder each when there are several archives.
    MountTree(std::vector<MountedArchive> archives, bool union_view, bool salvage);

    // Node <-> inode number; nothing for a number that names no node.
    std::optional<Node> node_of(std::uint64_t ino) const;
    std::uint64_t ino_of(const Node& node) const;

    // The child `name` of directory `dir`, or nothing.
    std::optional<Node> lookup(const Node& dir, std::string_view name) const;
    // The entry at `pos` of the listing of `dir` ("." and ".." first), or nothing past its end.
    std::optional<DirEntry> dir_entry(const Node& dir, std::uint64_t pos) const;
    // The node's attributes. A generated file is made for its size unless `make` is false; then
    // nothing when it is not made yet.
    std::optional<struct stat> attributes(const Node& node, bool make = true) const;
    bool is_directory(const Node& node) const { return node.kind == NodeKind::Top || node.kind == NodeKind::TreeRoot || node.kind == NodeKind::TypeDir; }

    // The generated file of `node` (Index, Survey or Json), made if it is not yet.
    std::shared_ptr<const Generated> generated(const Node& node) const;
    // The file of a Bin or Json node, or nothing.
    std::optional<FileRef> file(const Node& node) const;
    const MountedArchive& archive(std::uint32_t index) const { return archives_[index]; }
    bool salvage() const { return salvage_; }

    // Logs the fault of a file once for the mount's life: "<archive>: <id>: <kind>: <detail>",
    // with " (salvaged)" when what can be read is served.
    void log_fault_once(std::uint64_t ino, const std::string& archive, const FileFault& fault, bool salvaged) const;

private:
    struct Member {  // a file of a union tree: the winning archive's entry
        const DatFileEntry* entry;
        std::uint32_t archive;
    };
    struct Tree {
        std::string folder;                   // empty when the tree is the mount's root
        std::vector<std::uint32_t> layers;    // archive indices, earliest first
        std::vector<Member> members;          // union trees only: ascending id
        std::array<std::uint32_t, 257> type_start{};  // first member (or entry) of each type
        std::vector<std::uint8_t> types;      // types present, ascending
    };

    std::size_t type_count(const Tree& tree, std::uint8_t type) const;
    FileRef type_member(const Tree& tree, std::uint8_t type, std::size_t i) const;
    std::optional<FileRef> find(const Tree& tree, std::uint32_t id) const;
    bool flat() const { return trees_.size() == 1; }
    void make(const Node& node, Generated& out) const;
    void make_index(const Tree& tree, Generated& out) const;
    std::string survey_text(const Tree& tree) const;
    timespec tree_time(const Tree& tree) const;

    std::vector<MountedArchive> archives_;
    std::vector<Tree> trees_;
    bool salvage_ = false;
    uid_t uid_;
    gid_t gid_;

    mutable std::mutex mutex_;  // guards the two below
    mutable std::unordered_map<std::uint64_t, std::shared_ptr<Generated>> generated_;
    mutable std::set<std::uint64_t> logged_;
};

}  // namespace brenvold_dat::cli::mount
