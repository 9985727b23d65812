// Decoding and encoding of the Region record (file type 0x13) and all its sub-records.
//
// Each scalar layout is one tuple of member pointers that both unpack and pack walk, so the
// two directions cannot drift apart; lists, strings and alignment steps are spelled out in
// stored order on both sides.
#include "brenvold_dat/file_type/region.hpp"

#include "record_fields.hpp"

namespace brenvold_dat {
namespace {

using detail::pack_list;
using detail::read_fields;
using detail::unpack_list;
using detail::write_fields;

constexpr auto kLandDefsScalars =
    std::make_tuple(&LandDefs::num_block_length, &LandDefs::num_block_width, &LandDefs::square_length,
                    &LandDefs::l_block_length, &LandDefs::vertex_per_cell, &LandDefs::max_obj_height,
                    &LandDefs::sky_height, &LandDefs::road_width);
constexpr auto kRegionMiscScalars =
    std::make_tuple(&RegionMisc::version, &RegionMisc::game_map_id, &RegionMisc::autotest_map_id,
                    &RegionMisc::autotest_map_size, &RegionMisc::clear_cell_id, &RegionMisc::clear_monster_id);
constexpr auto kSkyDescScalars = std::make_tuple(&SkyDesc::tick_size, &SkyDesc::light_tick_size);
constexpr auto kSkyObjectScalars =
    std::make_tuple(&SkyObject::begin_time, &SkyObject::end_time, &SkyObject::begin_angle, &SkyObject::end_angle,
                    &SkyObject::tex_velocity_x, &SkyObject::tex_velocity_y, &SkyObject::default_gfx_object_id,
                    &SkyObject::default_pes_object_id, &SkyObject::properties);
constexpr auto kSkyTimeOfDayScalars =
    std::make_tuple(&SkyTimeOfDay::begin, &SkyTimeOfDay::dir_bright, &SkyTimeOfDay::dir_heading,
                    &SkyTimeOfDay::dir_pitch, &SkyTimeOfDay::dir_color, &SkyTimeOfDay::amb_bright,
                    &SkyTimeOfDay::amb_color, &SkyTimeOfDay::min_world_fog, &SkyTimeOfDay::max_world_fog,
                    &SkyTimeOfDay::world_fog_color, &SkyTimeOfDay::world_fog);
constexpr auto kSkyObjectReplaceScalars =
    std::make_tuple(&SkyObjectReplace::object_index, &SkyObjectReplace::gfx_obj_id, &SkyObjectReplace::rotate,
                    &SkyObjectReplace::transparent, &SkyObjectReplace::luminosity, &SkyObjectReplace::max_bright);
constexpr auto kAmbientSoundScalars =
    std::make_tuple(&AmbientSoundDesc::s_type, &AmbientSoundDesc::volume, &AmbientSoundDesc::base_chance,
                    &AmbientSoundDesc::min_rate, &AmbientSoundDesc::max_rate);
constexpr auto kTerrainAlphaMapScalars = std::make_tuple(&TerrainAlphaMap::t_code, &TerrainAlphaMap::texture_id);
constexpr auto kRoadAlphaMapScalars = std::make_tuple(&RoadAlphaMap::r_code, &RoadAlphaMap::texture_id);
// Each maximum before its minimum: brightness, saturation, hue.
constexpr auto kTerrainTexScalars =
    std::make_tuple(&TerrainTex::texture_id, &TerrainTex::tex_tiling, &TerrainTex::max_vert_bright,
                    &TerrainTex::min_vert_bright, &TerrainTex::max_vert_saturate, &TerrainTex::min_vert_saturate,
                    &TerrainTex::max_vert_hue, &TerrainTex::min_vert_hue, &TerrainTex::detail_tex_tiling,
                    &TerrainTex::detail_texture_id);
constexpr auto kRegionHeadScalars = std::make_tuple(&Region::id, &Region::region_number, &Region::version);

// Fewest stored bytes per list element; they only bound how much a list reserves up front.
constexpr std::size_t kMinString = 2;
constexpr std::size_t kMinU32 = 4;
constexpr std::size_t kMinDayGroup = 4 + kMinString + 4 + 4;
constexpr std::size_t kMinSkyObject = 36;
constexpr std::size_t kMinSkyTimeOfDay = 48;
constexpr std::size_t kMinSkyObjectReplace = 24;
constexpr std::size_t kMinAmbientStb = 8;
constexpr std::size_t kMinAmbientSound = 20;
constexpr std::size_t kMinSceneType = 8;
constexpr std::size_t kMinTerrainType = kMinString + 4 + 4;
constexpr std::size_t kMinAlphaMap = 8;
constexpr std::size_t kMinTerrainDescEntry = 44;

// An optional section of a Region: decoded only when its bit of parts_mask is set.
template <class T>
Result<void, ReadError> unpack_section(RecordCursor& reader, std::uint32_t mask, std::uint32_t bit,
                                       std::optional<T>& out) {
    if ((mask & bit) == 0) return {};
    BRENVOLD_TRY(out, detail::unpack_record<T>(reader));
    return {};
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

// A record made of scalars only.
template <class T, class Members>
Result<T, ReadError> unpack_scalars(RecordCursor& reader, const Members& members) {
    T out;
    BRENVOLD_TRY_VOID(read_fields(reader, out, members));
    return out;
}

}  // namespace

// --- land definitions and misc ---

Result<LandDefs, ReadError> LandDefs::unpack(RecordCursor& reader) {
    LandDefs out;
    BRENVOLD_TRY_VOID(read_fields(reader, out, kLandDefsScalars));
    for (float& height : out.land_height_table) {
        BRENVOLD_TRY(height, reader.read_f32());
    }
    return out;
}

void LandDefs::pack(RecordWriter& writer) const {
    write_fields(writer, *this, kLandDefsScalars);
    for (float height : land_height_table) writer.write_f32(height);
}

Result<RegionMisc, ReadError> RegionMisc::unpack(RecordCursor& reader) {
    return unpack_scalars<RegionMisc>(reader, kRegionMiscScalars);
}

void RegionMisc::pack(RecordWriter& writer) const { write_fields(writer, *this, kRegionMiscScalars); }

// --- sky ---
// The align steps find the position aligned in any Region decoded from its first byte; they
// are kept on both sides so that the layout matches the format wherever a record starts.

Result<SkyObject, ReadError> SkyObject::unpack(RecordCursor& reader) {
    BRENVOLD_TRY(SkyObject out, unpack_scalars<SkyObject>(reader, kSkyObjectScalars));
    BRENVOLD_TRY_VOID(align_boundary(reader, 4));
    return out;
}

void SkyObject::pack(RecordWriter& writer) const {
    write_fields(writer, *this, kSkyObjectScalars);
    writer.align(4);
}

Result<SkyObjectReplace, ReadError> SkyObjectReplace::unpack(RecordCursor& reader) {
    BRENVOLD_TRY(SkyObjectReplace out, unpack_scalars<SkyObjectReplace>(reader, kSkyObjectReplaceScalars));
    BRENVOLD_TRY_VOID(align_boundary(reader, 4));
    return out;
}

void SkyObjectReplace::pack(RecordWriter& writer) const {
    write_fields(writer, *this, kSkyObjectReplaceScalars);
    writer.align(4);
}

Result<SkyTimeOfDay, ReadError> SkyTimeOfDay::unpack(RecordCursor& reader) {
    SkyTimeOfDay out;
    BRENVOLD_TRY_VOID(read_fields(reader, out, kSkyTimeOfDayScalars));
    BRENVOLD_TRY_VOID(align_boundary(reader, 4));
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinSkyObjectReplace, out.sky_obj_replace));
    return out;
}

void SkyTimeOfDay::pack(RecordWriter& writer) const {
    write_fields(writer, *this, kSkyTimeOfDayScalars);
    writer.align(4);
    pack_list(writer, sky_obj_replace);
}

Result<DayGroup, ReadError> DayGroup::unpack(RecordCursor& reader) {
    DayGroup out;
    BRENVOLD_TRY(out.chance_of_occur, reader.read_f32());
    BRENVOLD_TRY(out.day_name, read_pstring_char(reader));
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinSkyObject, out.sky_objects));
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinSkyTimeOfDay, out.sky_time));
    return out;
}

void DayGroup::pack(RecordWriter& writer) const {
    writer.write_f32(chance_of_occur);
    writer.write_pstring_char(day_name);
    pack_list(writer, sky_objects);
    pack_list(writer, sky_time);
}

Result<SkyDesc, ReadError> SkyDesc::unpack(RecordCursor& reader) {
    SkyDesc out;
    BRENVOLD_TRY_VOID(read_fields(reader, out, kSkyDescScalars));
    BRENVOLD_TRY_VOID(align_boundary(reader, 4));
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinDayGroup, out.day_groups));
    return out;
}

void SkyDesc::pack(RecordWriter& writer) const {
    write_fields(writer, *this, kSkyDescScalars);
    writer.align(4);
    pack_list(writer, day_groups);
}

// --- sound and scene ---

Result<AmbientSoundDesc, ReadError> AmbientSoundDesc::unpack(RecordCursor& reader) {
    return unpack_scalars<AmbientSoundDesc>(reader, kAmbientSoundScalars);
}

void AmbientSoundDesc::pack(RecordWriter& writer) const { write_fields(writer, *this, kAmbientSoundScalars); }

Result<AmbientSTBDesc, ReadError> AmbientSTBDesc::unpack(RecordCursor& reader) {
    AmbientSTBDesc out;
    BRENVOLD_TRY(out.stb_id, reader.read_u32());
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinAmbientSound, out.ambient_sounds));
    return out;
}

void AmbientSTBDesc::pack(RecordWriter& writer) const {
    writer.write_u32(stb_id);
    pack_list(writer, ambient_sounds);
}

Result<SoundDesc, ReadError> SoundDesc::unpack(RecordCursor& reader) {
    SoundDesc out;
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinAmbientStb, out.stb_descs));
    return out;
}

void SoundDesc::pack(RecordWriter& writer) const { pack_list(writer, stb_descs); }

Result<SceneType, ReadError> SceneType::unpack(RecordCursor& reader) {
    SceneType out;
    BRENVOLD_TRY(out.stb_index, reader.read_i32());
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinU32, out.scenes));
    return out;
}

void SceneType::pack(RecordWriter& writer) const {
    writer.write_i32(stb_index);
    pack_list(writer, scenes);
}

Result<SceneDesc, ReadError> SceneDesc::unpack(RecordCursor& reader) {
    SceneDesc out;
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinSceneType, out.scene_types));
    return out;
}

void SceneDesc::pack(RecordWriter& writer) const { pack_list(writer, scene_types); }

// --- terrain ---

Result<TerrainType, ReadError> TerrainType::unpack(RecordCursor& reader) {
    TerrainType out;
    BRENVOLD_TRY(out.terrain_name, read_pstring_char(reader));
    BRENVOLD_TRY(out.terrain_color, reader.read_u32());
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinU32, out.scene_types));
    return out;
}

void TerrainType::pack(RecordWriter& writer) const {
    writer.write_pstring_char(terrain_name);
    writer.write_u32(terrain_color);
    pack_list(writer, scene_types);
}

Result<TerrainAlphaMap, ReadError> TerrainAlphaMap::unpack(RecordCursor& reader) {
    return unpack_scalars<TerrainAlphaMap>(reader, kTerrainAlphaMapScalars);
}

void TerrainAlphaMap::pack(RecordWriter& writer) const { write_fields(writer, *this, kTerrainAlphaMapScalars); }

Result<RoadAlphaMap, ReadError> RoadAlphaMap::unpack(RecordCursor& reader) {
    return unpack_scalars<RoadAlphaMap>(reader, kRoadAlphaMapScalars);
}

void RoadAlphaMap::pack(RecordWriter& writer) const { write_fields(writer, *this, kRoadAlphaMapScalars); }

Result<TerrainTex, ReadError> TerrainTex::unpack(RecordCursor& reader) {
    return unpack_scalars<TerrainTex>(reader, kTerrainTexScalars);
}

void TerrainTex::pack(RecordWriter& writer) const { write_fields(writer, *this, kTerrainTexScalars); }

Result<TMTerrainDesc, ReadError> TMTerrainDesc::unpack(RecordCursor& reader) {
    TMTerrainDesc out;
    BRENVOLD_TRY(out.terrain_type, reader.read_u32());
    BRENVOLD_TRY(out.terrain_tex, detail::unpack_record<TerrainTex>(reader));
    return out;
}

void TMTerrainDesc::pack(RecordWriter& writer) const {
    writer.write_u32(terrain_type);
    terrain_tex.pack(writer);
}

// Each count is read only after the list before it: counts lie between the lists, not up front.
Result<TexMerge, ReadError> TexMerge::unpack(RecordCursor& reader) {
    TexMerge out;
    BRENVOLD_TRY(out.base_tex_size, reader.read_u32());
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinAlphaMap, out.corner_terrain_maps));
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinAlphaMap, out.side_terrain_maps));
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinAlphaMap, out.road_maps));
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinTerrainDescEntry, out.terrain_desc));
    return out;
}

void TexMerge::pack(RecordWriter& writer) const {
    writer.write_u32(base_tex_size);
    pack_list(writer, corner_terrain_maps);
    pack_list(writer, side_terrain_maps);
    pack_list(writer, road_maps);
    pack_list(writer, terrain_desc);
}

// The texture merge follows whatever surf_type holds.
Result<LandSurf, ReadError> LandSurf::unpack(RecordCursor& reader) {
    LandSurf out;
    BRENVOLD_TRY(out.surf_type, reader.read_u32());
    BRENVOLD_TRY(out.tex_merge, detail::unpack_record<TexMerge>(reader));
    return out;
}

void LandSurf::pack(RecordWriter& writer) const {
    writer.write_u32(surf_type);
    tex_merge.pack(writer);
}

Result<TerrainDesc, ReadError> TerrainDesc::unpack(RecordCursor& reader) {
    TerrainDesc out;
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinTerrainType, out.terrain_types));
    BRENVOLD_TRY(out.land_surfaces, detail::unpack_record<LandSurf>(reader));
    return out;
}

void TerrainDesc::pack(RecordWriter& writer) const {
    pack_list(writer, terrain_types);
    land_surfaces.pack(writer);
}

// --- the record ---

// The sky section is stored before sound and scene although it is declared after them; the
// terrain section is always there, whatever parts_mask holds.
namespace {
Result<Region, ReadError> unpack_region(RecordCursor& reader) {
    Region out;
    BRENVOLD_TRY_VOID(read_fields(reader, out, kRegionHeadScalars));
    BRENVOLD_TRY(out.region_name, read_pstring_char(reader));
    BRENVOLD_TRY(out.land_defs, detail::unpack_record<LandDefs>(reader));
    BRENVOLD_TRY(out.game_time, detail::unpack_record<GameTime>(reader));
    BRENVOLD_TRY(out.parts_mask, reader.read_u32());
    BRENVOLD_TRY_VOID(unpack_section(reader, out.parts_mask, kPartsSky, out.sky_info));
    BRENVOLD_TRY_VOID(unpack_section(reader, out.parts_mask, kPartsSound, out.sound_info));
    BRENVOLD_TRY_VOID(unpack_section(reader, out.parts_mask, kPartsScene, out.scene_info));
    BRENVOLD_TRY(out.terrain_info, detail::unpack_record<TerrainDesc>(reader));
    BRENVOLD_TRY_VOID(unpack_section(reader, out.parts_mask, kPartsMisc, out.region_misc));
    return out;
}
}  // namespace

Result<Region, ReadError> Region::unpack(RecordCursor& reader) {
    auto region = unpack_region(reader);
    if (!region) region.error().note_within(detail::record_name<Region>);
    return region;
}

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
