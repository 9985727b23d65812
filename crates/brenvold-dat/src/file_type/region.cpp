// The Region record (file type 0x13) and its sub-records, decoded and encoded from their layout
// tables (file_type/region.hpp) by the shared record codec.
#include "brenvold_dat/file_type/region.hpp"

#include "record_codec.hpp"

namespace brenvold_dat {

BRENVOLD_RECORD_CODEC(LandDefs)
BRENVOLD_RECORD_CODEC(RegionMisc)
BRENVOLD_RECORD_CODEC(SkyObject)
BRENVOLD_RECORD_CODEC(SkyObjectReplace)
BRENVOLD_RECORD_CODEC(SkyTimeOfDay)
BRENVOLD_RECORD_CODEC(DayGroup)
BRENVOLD_RECORD_CODEC(SkyDesc)
BRENVOLD_RECORD_CODEC(AmbientSoundDesc)
BRENVOLD_RECORD_CODEC(AmbientSTBDesc)
BRENVOLD_RECORD_CODEC(SoundDesc)
BRENVOLD_RECORD_CODEC(SceneType)
BRENVOLD_RECORD_CODEC(SceneDesc)
BRENVOLD_RECORD_CODEC(TerrainType)
BRENVOLD_RECORD_CODEC(TerrainAlphaMap)
BRENVOLD_RECORD_CODEC(RoadAlphaMap)
BRENVOLD_RECORD_CODEC(TerrainTex)
BRENVOLD_RECORD_CODEC(TMTerrainDesc)
BRENVOLD_RECORD_CODEC(TexMerge)
BRENVOLD_RECORD_CODEC(LandSurf)
BRENVOLD_RECORD_CODEC(TerrainDesc)

// The records the survey reads in bulk load from one view; their tables must keep them fixed.
static_assert(detail::is_fixed_record<TMTerrainDesc>() && detail::min_stored_size<TMTerrainDesc>() == 44);
static_assert(detail::is_fixed_record<SkyObject>() && detail::ends_aligned<SkyObject>());

// A Region that fails to decode is emptied, so that no part of it, half decoded or left from the
// Region before, can be taken for data; its memory goes with it (a failure is the rare case).
Result<void, ReadError> Region::unpack_into(RecordCursor& reader, Region& out) {
    auto decoded = detail::read_record(reader, out);
    if (!decoded) {
        decoded.error().note_within(detail::record_name<Region>);
        out = Region{};
    }
    return decoded;
}

Result<Region, ReadError> Region::unpack(RecordCursor& reader) { return detail::unpack_fresh<Region>(reader); }

void Region::pack(RecordWriter& writer) const { detail::write_record(writer, *this); }

}  // namespace brenvold_dat
