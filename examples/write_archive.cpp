// Writes a DAT archive with the library's writer, then reads it back: the writer's public API
// in use (header fields, plain and compressed files, the directory laid out on finishing).
#include <brenvold_dat/brenvold_dat.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace brenvold_dat;
    if (argc != 2) return std::fprintf(stderr, "usage: write_archive OUT\n"), 2;

    ArchiveWriter writer(/*block_size=*/1024);
    DatHeader& header = writer.header();  // block_size, file_size and root_offset are the writer's
    header.dataset = 1;
    std::memcpy(header.version_string.data(), "example", 7);

    std::string text;
    for (int i = 0; i < 200; ++i) text += "a line that repeats, number " + std::to_string(i % 10) + "\n";
    const std::vector<std::uint8_t> notes(text.begin(), text.end());
    const std::vector<std::uint8_t> table = {1, 2, 3, 4, 5, 6, 7, 8};
    writer.add_file(0x70000001, notes, {.compressed = true, .timestamp = 100, .version = 1});
    writer.add_file(0x70000002, table, {.timestamp = 100, .version = 1});

    // Written to a temporary name beside OUT and renamed into place.
    if (auto written = writer.write_to(argv[1]); !written) {
        return std::fprintf(stderr, "cannot write %s: %s\n", argv[1], written.error().message().c_str()), 1;
    }

    auto db = DatDatabase::open(argv[1]);
    if (!db) return std::fprintf(stderr, "%s\n", db.error().message().c_str()), 1;
    for (const auto& [id, expected] : {std::pair{0x70000001u, &notes}, std::pair{0x70000002u, &table}}) {
        auto content = db->get_file(id);
        if (!content || *content != *expected) return std::fprintf(stderr, "0x%08X does not read back\n", id), 1;
    }
    std::printf("wrote %zu files to %s and read them back\n", db->entries().size(), argv[1]);
    return 0;
}
