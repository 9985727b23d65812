// Decoding and encoding of the Region record (file type 0x13) and all its sub-records.
//
// Each scalar layout is one tuple of member pointers that both unpack and pack walk, so the
// two directions cannot drift apart; lists, strings and alignment steps are spelled out in
// stored order on both sides. Decoding is written once, as unpack_into over an existing value;
// unpack is unpack_into on a fresh one.
#include "brenvold_dat/file_type/region.hpp"

#include "record_fields.hpp"

namespace brenvold_dat {

// The records stored as a fixed run of scalars: their member tables are their whole layout.
namespace detail {

template <>
struct FixedRecord<LandDefs> : FixedLayout<false,
    &LandDefs::num_block_length, &LandDefs::num_block_width, &LandDefs::square_length, &LandDefs::l_block_length,
    &LandDefs::vertex_per_cell, &LandDefs::max_obj_height, &LandDefs::sky_height, &LandDefs::road_width,
    &LandDefs::land_height_table> {};
template <>
struct FixedRecord<RegionMisc> : FixedLayout<false,
    &RegionMisc::version, &RegionMisc::game_map_id, &RegionMisc::autotest_map_id, &RegionMisc::autotest_map_size,
    &RegionMisc::clear_cell_id, &RegionMisc::clear_monster_id> {};
// The align steps of the sky's records find the position aligned in any Region decoded from its
// first byte; they are kept so that the layout matches the format wherever a record starts.
template <>
struct FixedRecord<SkyObject> : FixedLayout<true,
    &SkyObject::begin_time, &SkyObject::end_time, &SkyObject::begin_angle, &SkyObject::end_angle,
    &SkyObject::tex_velocity_x, &SkyObject::tex_velocity_y, &SkyObject::default_gfx_object_id,
    &SkyObject::default_pes_object_id, &SkyObject::properties> {};
template <>
struct FixedRecord<SkyObjectReplace> : FixedLayout<true,
    &SkyObjectReplace::object_index, &SkyObjectReplace::gfx_obj_id, &SkyObjectReplace::rotate,
    &SkyObjectReplace::transparent, &SkyObjectReplace::luminosity, &SkyObjectReplace::max_bright> {};
template <>
struct FixedRecord<AmbientSoundDesc> : FixedLayout<false,
    &AmbientSoundDesc::s_type, &AmbientSoundDesc::volume, &AmbientSoundDesc::base_chance, &AmbientSoundDesc::min_rate,
    &AmbientSoundDesc::max_rate> {};
template <>
struct FixedRecord<TerrainAlphaMap> : FixedLayout<false, &TerrainAlphaMap::t_code, &TerrainAlphaMap::texture_id> {};
template <>
struct FixedRecord<RoadAlphaMap> : FixedLayout<false, &RoadAlphaMap::r_code, &RoadAlphaMap::texture_id> {};
// Each maximum before its minimum: brightness, saturation, hue.
template <>
struct FixedRecord<TerrainTex> : FixedLayout<false,
    &TerrainTex::texture_id, &TerrainTex::tex_tiling, &TerrainTex::max_vert_bright, &TerrainTex::min_vert_bright,
    &TerrainTex::max_vert_saturate, &TerrainTex::min_vert_saturate, &TerrainTex::max_vert_hue,
    &TerrainTex::min_vert_hue, &TerrainTex::detail_tex_tiling, &TerrainTex::detail_texture_id> {};
template <>
struct FixedRecord<TMTerrainDesc> : FixedLayout<false, &TMTerrainDesc::terrain_type, &TMTerrainDesc::terrain_tex> {};

}  // namespace detail

namespace {

using detail::pack_list;
using detail::read_fields;
using detail::read_fixed;
using detail::read_pstring_char_into;
using detail::unpack_fresh;
using detail::unpack_list;
using detail::unpack_record_into;
using detail::write_fields;
using detail::write_fixed;

constexpr auto kSkyDescScalars = std::make_tuple(&SkyDesc::tick_size, &SkyDesc::light_tick_size);
constexpr auto kSkyTimeOfDayScalars =
    std::make_tuple(&SkyTimeOfDay::begin, &SkyTimeOfDay::dir_bright, &SkyTimeOfDay::dir_heading,
                    &SkyTimeOfDay::dir_pitch, &SkyTimeOfDay::dir_color, &SkyTimeOfDay::amb_bright,
                    &SkyTimeOfDay::amb_color, &SkyTimeOfDay::min_world_fog, &SkyTimeOfDay::max_world_fog,
                    &SkyTimeOfDay::world_fog_color, &SkyTimeOfDay::world_fog);
constexpr auto kRegionHeadScalars = std::make_tuple(&Region::id, &Region::region_number, &Region::version);

template <class T>
constexpr std::size_t kFixedSize = detail::fields_size(detail::FixedRecord<T>::members);

// Fewest stored bytes per list element; they only bound how much a list reserves up front.
constexpr std::size_t kMinString = 2;
constexpr std::size_t kMinU32 = 4;
constexpr std::size_t kMinDayGroup = 4 + kMinString + 4 + 4;
// The codec of a fixed record: its table (FixedRecord above) decodes and encodes it.
#define BRENVOLD_FIXED_RECORD_CODEC(T)                                                                 \
    Result<void, ReadError> T::unpack_into(RecordCursor& reader, T& out) { return read_fixed(reader, out); } \
    Result<T, ReadError> T::unpack(RecordCursor& reader) { return unpack_fresh<T>(reader); }          \
    void T::pack(RecordWriter& writer) const { write_fixed(writer, *this); }

constexpr std::size_t kMinSkyObject = kFixedSize<SkyObject>;
constexpr std::size_t kMinSkyTimeOfDay = 48;
constexpr std::size_t kMinSkyObjectReplace = kFixedSize<SkyObjectReplace>;
constexpr std::size_t kMinAmbientStb = 8;
constexpr std::size_t kMinAmbientSound = kFixedSize<AmbientSoundDesc>;
constexpr std::size_t kMinSceneType = 8;
constexpr std::size_t kMinTerrainType = kMinString + 4 + 4;
constexpr std::size_t kMinAlphaMap = kFixedSize<TerrainAlphaMap>;
static_assert(kFixedSize<RoadAlphaMap> == kMinAlphaMap);
constexpr std::size_t kMinTerrainDescEntry = kFixedSize<TMTerrainDesc>;

// An optional section of a Region: decoded only when its bit of parts_mask is set, over the
// section `out` already holds; absent otherwise.
template <class T>
Result<void, ReadError> unpack_section(RecordCursor& reader, std::uint32_t mask, std::uint32_t bit,
                                       std::optional<T>& out) {
    if ((mask & bit) == 0) {
        out.reset();
        return {};
    }
    if (!out) out.emplace();
    return unpack_record_into(reader, *out);
}

// Written exactly when selected, so that the bytes decode back under the same mask: a selected
// but absent section becomes an empty one.
template <class T>
void pack_section(RecordWriter& writer, std::uint32_t mask, std::uint32_t bit, const std::optional<T>& in) {
    if ((mask & bit) == 0) return;
    if (in) {
        in->pack(writer);
    } else {
        T{}.pack(writer);
    }
}

}  // namespace

// --- land definitions and misc ---

BRENVOLD_FIXED_RECORD_CODEC(LandDefs)
BRENVOLD_FIXED_RECORD_CODEC(RegionMisc)

// --- sky ---

BRENVOLD_FIXED_RECORD_CODEC(SkyObject)
BRENVOLD_FIXED_RECORD_CODEC(SkyObjectReplace)

Result<void, ReadError> SkyTimeOfDay::unpack_into(RecordCursor& reader, SkyTimeOfDay& out) {
    BRENVOLD_TRY_VOID(read_fields(reader, out, kSkyTimeOfDayScalars));
    BRENVOLD_TRY_VOID(align_boundary(reader, 4));
    return unpack_list(reader, kMinSkyObjectReplace, out.sky_obj_replace);
}

Result<SkyTimeOfDay, ReadError> SkyTimeOfDay::unpack(RecordCursor& reader) { return unpack_fresh<SkyTimeOfDay>(reader); }

void SkyTimeOfDay::pack(RecordWriter& writer) const {
    write_fields(writer, *this, kSkyTimeOfDayScalars);
    writer.align(4);
    pack_list(writer, sky_obj_replace);
}

Result<void, ReadError> DayGroup::unpack_into(RecordCursor& reader, DayGroup& out) {
    BRENVOLD_TRY(out.chance_of_occur, reader.read_f32());
    BRENVOLD_TRY_VOID(read_pstring_char_into(reader, out.day_name));
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinSkyObject, out.sky_objects));
    return unpack_list(reader, kMinSkyTimeOfDay, out.sky_time);
}

Result<DayGroup, ReadError> DayGroup::unpack(RecordCursor& reader) { return unpack_fresh<DayGroup>(reader); }

void DayGroup::pack(RecordWriter& writer) const {
    writer.write_f32(chance_of_occur);
    writer.write_pstring_char(day_name);
    pack_list(writer, sky_objects);
    pack_list(writer, sky_time);
}

Result<void, ReadError> SkyDesc::unpack_into(RecordCursor& reader, SkyDesc& out) {
    BRENVOLD_TRY_VOID(read_fields(reader, out, kSkyDescScalars));
    BRENVOLD_TRY_VOID(align_boundary(reader, 4));
    return unpack_list(reader, kMinDayGroup, out.day_groups);
}

Result<SkyDesc, ReadError> SkyDesc::unpack(RecordCursor& reader) { return unpack_fresh<SkyDesc>(reader); }

void SkyDesc::pack(RecordWriter& writer) const {
    write_fields(writer, *this, kSkyDescScalars);
    writer.align(4);
    pack_list(writer, day_groups);
}

// --- sound and scene ---

BRENVOLD_FIXED_RECORD_CODEC(AmbientSoundDesc)

Result<void, ReadError> AmbientSTBDesc::unpack_into(RecordCursor& reader, AmbientSTBDesc& out) {
    BRENVOLD_TRY(out.stb_id, reader.read_u32());
    return unpack_list(reader, kMinAmbientSound, out.ambient_sounds);
}

Result<AmbientSTBDesc, ReadError> AmbientSTBDesc::unpack(RecordCursor& reader) { return unpack_fresh<AmbientSTBDesc>(reader); }

void AmbientSTBDesc::pack(RecordWriter& writer) const {
    writer.write_u32(stb_id);
    pack_list(writer, ambient_sounds);
}

Result<void, ReadError> SoundDesc::unpack_into(RecordCursor& reader, SoundDesc& out) {
    return unpack_list(reader, kMinAmbientStb, out.stb_descs);
}

Result<SoundDesc, ReadError> SoundDesc::unpack(RecordCursor& reader) { return unpack_fresh<SoundDesc>(reader); }

void SoundDesc::pack(RecordWriter& writer) const { pack_list(writer, stb_descs); }

Result<void, ReadError> SceneType::unpack_into(RecordCursor& reader, SceneType& out) {
    BRENVOLD_TRY(out.stb_index, reader.read_i32());
    return unpack_list(reader, kMinU32, out.scenes);
}

Result<SceneType, ReadError> SceneType::unpack(RecordCursor& reader) { return unpack_fresh<SceneType>(reader); }

void SceneType::pack(RecordWriter& writer) const {
    writer.write_i32(stb_index);
    pack_list(writer, scenes);
}

Result<void, ReadError> SceneDesc::unpack_into(RecordCursor& reader, SceneDesc& out) {
    return unpack_list(reader, kMinSceneType, out.scene_types);
}

Result<SceneDesc, ReadError> SceneDesc::unpack(RecordCursor& reader) { return unpack_fresh<SceneDesc>(reader); }

void SceneDesc::pack(RecordWriter& writer) const { pack_list(writer, scene_types); }

// --- terrain ---

Result<void, ReadError> TerrainType::unpack_into(RecordCursor& reader, TerrainType& out) {
    BRENVOLD_TRY_VOID(read_pstring_char_into(reader, out.terrain_name));
    BRENVOLD_TRY(out.terrain_color, reader.read_u32());
    return unpack_list(reader, kMinU32, out.scene_types);
}

Result<TerrainType, ReadError> TerrainType::unpack(RecordCursor& reader) { return unpack_fresh<TerrainType>(reader); }

void TerrainType::pack(RecordWriter& writer) const {
    writer.write_pstring_char(terrain_name);
    writer.write_u32(terrain_color);
    pack_list(writer, scene_types);
}

BRENVOLD_FIXED_RECORD_CODEC(TerrainAlphaMap)
BRENVOLD_FIXED_RECORD_CODEC(RoadAlphaMap)
BRENVOLD_FIXED_RECORD_CODEC(TerrainTex)
BRENVOLD_FIXED_RECORD_CODEC(TMTerrainDesc)

// Each count is read only after the list before it: counts lie between the lists, not up front.
Result<void, ReadError> TexMerge::unpack_into(RecordCursor& reader, TexMerge& out) {
    BRENVOLD_TRY(out.base_tex_size, reader.read_u32());
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinAlphaMap, out.corner_terrain_maps));
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinAlphaMap, out.side_terrain_maps));
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinAlphaMap, out.road_maps));
    return unpack_list(reader, kMinTerrainDescEntry, out.terrain_desc);
}

Result<TexMerge, ReadError> TexMerge::unpack(RecordCursor& reader) { return unpack_fresh<TexMerge>(reader); }

void TexMerge::pack(RecordWriter& writer) const {
    writer.write_u32(base_tex_size);
    pack_list(writer, corner_terrain_maps);
    pack_list(writer, side_terrain_maps);
    pack_list(writer, road_maps);
    pack_list(writer, terrain_desc);
}

// The texture merge follows whatever surf_type holds.
Result<void, ReadError> LandSurf::unpack_into(RecordCursor& reader, LandSurf& out) {
    BRENVOLD_TRY(out.surf_type, reader.read_u32());
    return unpack_record_into(reader, out.tex_merge);
}

Result<LandSurf, ReadError> LandSurf::unpack(RecordCursor& reader) { return unpack_fresh<LandSurf>(reader); }

void LandSurf::pack(RecordWriter& writer) const {
    writer.write_u32(surf_type);
    tex_merge.pack(writer);
}

Result<void, ReadError> TerrainDesc::unpack_into(RecordCursor& reader, TerrainDesc& out) {
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinTerrainType, out.terrain_types));
    return unpack_record_into(reader, out.land_surfaces);
}

Result<TerrainDesc, ReadError> TerrainDesc::unpack(RecordCursor& reader) { return unpack_fresh<TerrainDesc>(reader); }

void TerrainDesc::pack(RecordWriter& writer) const {
    pack_list(writer, terrain_types);
    land_surfaces.pack(writer);
}

// --- the record ---

// The sky section is stored before sound and scene although it is declared after them; the
// terrain section is always there, whatever parts_mask holds.
namespace {
Result<void, ReadError> unpack_region(RecordCursor& reader, Region& out) {
    BRENVOLD_TRY_VOID(read_fields(reader, out, kRegionHeadScalars));
    BRENVOLD_TRY_VOID(read_pstring_char_into(reader, out.region_name));
    BRENVOLD_TRY_VOID(unpack_record_into(reader, out.land_defs));
    BRENVOLD_TRY_VOID(unpack_record_into(reader, out.game_time));
    BRENVOLD_TRY(out.parts_mask, reader.read_u32());
    BRENVOLD_TRY_VOID(unpack_section(reader, out.parts_mask, kPartsSky, out.sky_info));
    BRENVOLD_TRY_VOID(unpack_section(reader, out.parts_mask, kPartsSound, out.sound_info));
    BRENVOLD_TRY_VOID(unpack_section(reader, out.parts_mask, kPartsScene, out.scene_info));
    BRENVOLD_TRY_VOID(unpack_record_into(reader, out.terrain_info));
    return unpack_section(reader, out.parts_mask, kPartsMisc, out.region_misc);
}
}  // namespace

// A Region that fails to decode is emptied, so that no part of it, half decoded or left from the
// Region before, can be taken for data; its memory goes with it (a failure is the rare case).
Result<void, ReadError> Region::unpack_into(RecordCursor& reader, Region& out) {
    auto decoded = unpack_region(reader, out);
    if (!decoded) {
        decoded.error().note_within(detail::record_name<Region>);
        out = Region{};
    }
    return decoded;
}

Result<Region, ReadError> Region::unpack(RecordCursor& reader) { return unpack_fresh<Region>(reader); }

void Region::pack(RecordWriter& writer) const {
    write_fields(writer, *this, kRegionHeadScalars);
    writer.write_pstring_char(region_name);
    land_defs.pack(writer);
    game_time.pack(writer);
    writer.write_u32(parts_mask);
    pack_section(writer, parts_mask, kPartsSky, sky_info);
    pack_section(writer, parts_mask, kPartsSound, sound_info);
    pack_section(writer, parts_mask, kPartsScene, scene_info);
    terrain_info.pack(writer);
    pack_section(writer, parts_mask, kPartsMisc, region_misc);
}

}  // namespace brenvold_dat
