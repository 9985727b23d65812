// Uses the installed library: opens an archive, lists its ids, gets a file and decodes a Region.
#include <brenvold_dat/brenvold_dat.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

// Each stage runs only if the one before it succeeded, and the exit code tells where it stopped: 2
// for bad usage or an archive that won't open, 1 for a Region that is absent, unreadable or
// undecodable, 0 on success. Results go to stdout, errors to stderr.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer ARCHIVE\n");
        return 2;
    }
    auto db = brenvold_dat::DatDatabase::open(argv[1]);
    if (!db) {
        std::fprintf(stderr, "consumer: %s\n", db.error().message().c_str());
        return 2;
    }
    std::vector<std::uint32_t> ids;
    for (const brenvold_dat::DatFileEntry& entry : db->entries()) ids.push_back(entry.id);  // ascending
    for (std::uint32_t id : ids) std::printf("0x%08X\n", id);

    // The ids ascend, so this finds the lowest Region id; later ones are not decoded.
    const auto region_id = std::find_if(ids.begin(), ids.end(), [](std::uint32_t id) {
        return brenvold_dat::file_type_of(id) == brenvold_dat::kRegionFileType;
    });
    // Must precede the dereference below; an empty archive also ends here.
    if (region_id == ids.end()) {
        std::fprintf(stderr, "consumer: no Region\n");
        return 1;
    }
    auto bytes = db->get_file(*region_id);
    if (!bytes) {
        std::fprintf(stderr, "consumer: %s\n", bytes.error().message().c_str());
        return 1;
    }
    brenvold_dat::RecordCursor cursor(*bytes);
    auto region = brenvold_dat::Region::unpack(cursor);
    if (!region) {
        std::fprintf(stderr, "consumer: %s\n", region.error().debug_text().c_str());
        return 1;
    }
    // Prints the id held in the decoded record, not the directory's *region_id.
    std::printf("region 0x%08X %zu terrain descriptors\n", region->id,
                region->terrain_info.land_surfaces.tex_merge.terrain_desc.size());
    return 0;
}
