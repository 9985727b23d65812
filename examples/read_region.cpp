// Reads a DAT archive: opens it, lists its ids, gets a file and decodes a Region.
#include <brenvold_dat/brenvold_dat.hpp>

#include <cstdio>

int main(int argc, char** argv) {
    using namespace brenvold_dat;
    if (argc != 2) return std::fprintf(stderr, "usage: read_region ARCHIVE\n"), 2;

    auto db = DatDatabase::open(argv[1]);
    if (!db) return std::fprintf(stderr, "%s\n", db.error().message().c_str()), 2;

    std::printf("%zu files\n", db->entries().size());  // in ascending id

    for (const DatFileEntry& entry : db->entries_of_type(kRegionFileType)) {
        const std::uint32_t id = entry.id;
        auto bytes = db->get_file(id);  // decompressed when stored compressed
        if (!bytes) return std::fprintf(stderr, "%s\n", bytes.error().message().c_str()), 1;
        RecordCursor cursor(*bytes);
        auto region = Region::unpack(cursor);
        if (!region) return std::fprintf(stderr, "%s\n", region.error().debug_text().c_str()), 1;
        std::printf("decoded Region 0x%08X \"%s\" with %zu terrain descriptors\n", id, region->region_name.c_str(),
                    region->terrain_info.land_surfaces.tex_merge.terrain_desc.size());
        return 0;
    }
    std::printf("no Region in this archive\n");
    return 1;
}
