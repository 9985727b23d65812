// Region (file type 0x13) and its sub-records: land definitions, sky, sound, scene, terrain, misc.
// Each type decodes with unpack(reader) (end-of-data ReadError on short data, nothing partial
// returned) and encodes with pack(writer), its exact mirror. unpack_into(reader, out) decodes the
// same bytes to the same value and error over an existing `out`, whose lists and strings keep
// their room: one value reused from record to record takes memory only for what outgrows it.
// A sub-record left by a failed unpack_into holds unspecified values (Region's is emptied).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "brenvold_dat/cursor.hpp"
#include "brenvold_dat/file_type/game_time.hpp"
#include "brenvold_dat/file_type/record_layout.hpp"
#include "brenvold_dat/record_writer.hpp"

namespace brenvold_dat {

// A file's type is the top byte of its id, so Region files have ids from 0x13000000 to 0x13FFFFFF.
inline constexpr std::uint8_t kRegionFileType = 0x13;

// One of the fixed-size sub-records: eight 4-byte numbers and 256 floats, 32 + 1024 = 1056 bytes.
// The members mix i32 and f32, and the member's type alone tells the codec how to read its 4
// bytes, so changing a type here changes the decoded value without any size error.
struct LandDefs {
    std::int32_t num_block_length = 0;
    std::int32_t num_block_width = 0;
    float square_length = 0;
    std::int32_t l_block_length = 0;
    std::int32_t vertex_per_cell = 0;
    float max_obj_height = 0;
    float sky_height = 0;
    float road_width = 0;
    // An array, not a vector, so it has no stored count. Entry i lies at byte 32 + 4 * i of the
    // section: entry 0 at 32, entry 255 at 1052.
    std::array<float, 256> land_height_table{};

    static Result<LandDefs, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, LandDefs& out);
    void pack(RecordWriter& writer) const;
};

// Six u32 values, 24 bytes, stored as the last section of a Region and only when parts_mask has
// kPartsMisc.
struct RegionMisc {
    std::uint32_t version = 0;
    std::uint32_t game_map_id = 0;
    std::uint32_t autotest_map_id = 0;
    std::uint32_t autotest_map_size = 0;
    std::uint32_t clear_cell_id = 0;
    std::uint32_t clear_monster_id = 0;

    static Result<RegionMisc, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, RegionMisc& out);
    void pack(RecordWriter& writer) const;
};

// --- sky ---

struct SkyObject {
    float begin_time = 0;
    float end_time = 0;
    float begin_angle = 0;
    float end_angle = 0;
    float tex_velocity_x = 0;
    float tex_velocity_y = 0;
    std::uint32_t default_gfx_object_id = 0;
    std::uint32_t default_pes_object_id = 0;
    // Last of nine 4-byte fields, so the record takes 36 bytes; the table puts the step to a
    // multiple of 4 after this one.
    std::uint32_t properties = 0;

    static Result<SkyObject, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, SkyObject& out);
    void pack(RecordWriter& writer) const;
};

// Six 4-byte fields, 24 bytes, repeated in the list that closes a SkyTimeOfDay.
struct SkyObjectReplace {
    std::uint32_t object_index = 0;
    std::uint32_t gfx_obj_id = 0;
    float rotate = 0;
    float transparent = 0;
    float luminosity = 0;
    float max_bright = 0;

    static Result<SkyObjectReplace, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, SkyObjectReplace& out);
    void pack(RecordWriter& writer) const;
};

// Eleven 4-byte fields take bytes 0 to 43. In a record that starts on a multiple of 4 the list's
// count is at 44 and its first element at 48, so a record with two replacements takes 48 + 2 * 24
// = 96 bytes.
struct SkyTimeOfDay {
    float begin = 0;
    float dir_bright = 0;
    float dir_heading = 0;
    float dir_pitch = 0;
    std::uint32_t dir_color = 0;
    float amb_bright = 0;
    std::uint32_t amb_color = 0;
    float min_world_fog = 0;
    float max_world_fog = 0;
    std::uint32_t world_fog_color = 0;
    std::uint32_t world_fog = 0;
    std::vector<SkyObjectReplace> sky_obj_replace;

    static Result<SkyTimeOfDay, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, SkyTimeOfDay& out);
    void pack(RecordWriter& writer) const;
};

// Holds two lists of records behind a text, so neither list has a fixed offset. The elements of
// sky_time hold a list themselves and vary in size too, so a DayGroup can be passed over only by
// decoding it.
struct DayGroup {
    float chance_of_occur = 0;
    std::string day_name;
    std::vector<SkyObject> sky_objects;
    std::vector<SkyTimeOfDay> sky_time;

    static Result<DayGroup, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, DayGroup& out);
    void pack(RecordWriter& writer) const;
};

// Starts with two 64-bit floats, 16 bytes, so the count of day groups follows at byte 16 when the
// section starts on a multiple of 4. This section comes right after parts_mask in the stored form
// when it is selected, ahead of sound and scene.
struct SkyDesc {
    double tick_size = 0;
    double light_tick_size = 0;
    std::vector<DayGroup> day_groups;

    static Result<SkyDesc, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, SkyDesc& out);
    void pack(RecordWriter& writer) const;
};

// --- sound and scene ---

struct AmbientSoundDesc {
    // The record is five 4-byte fields, 20 bytes, and its table asks for no step to a multiple of
    // 4, unlike those of the sky.
    std::uint32_t s_type = 0;
    float volume = 0;
    float base_chance = 0;
    float min_rate = 0;
    float max_rate = 0;

    static Result<AmbientSoundDesc, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, AmbientSoundDesc& out);
    void pack(RecordWriter& writer) const;
};

// Takes 8 bytes for stb_id and the count, then 20 for each sound: with three sounds, 8 + 3 * 20 =
// 68 bytes.
struct AmbientSTBDesc {
    std::uint32_t stb_id = 0;
    std::vector<AmbientSoundDesc> ambient_sounds;

    static Result<AmbientSTBDesc, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, AmbientSTBDesc& out);
    void pack(RecordWriter& writer) const;
};

// Nothing but a list, so an empty section is a lone zero count, 4 bytes. That differs from an
// absent one, which takes no bytes at all and has its bit clear in parts_mask.
struct SoundDesc {
    std::vector<AmbientSTBDesc> stb_descs;

    static Result<SoundDesc, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, SoundDesc& out);
    void pack(RecordWriter& writer) const;
};

struct SceneType {
    // Signed, unlike the scenes after it: the stored word 0xFFFFFFFF decodes to -1 here, but to
    // 4294967295 in scenes.
    std::int32_t stb_index = 0;
    std::vector<std::uint32_t> scenes;

    static Result<SceneType, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, SceneType& out);
    void pack(RecordWriter& writer) const;
};

// A list of lists: the count of scene types, then for each its index, its own count and its ids.
// One scene type with two scenes takes 4 + 4 + 4 + 2 * 4 = 20 bytes.
struct SceneDesc {
    std::vector<SceneType> scene_types;

    static Result<SceneDesc, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, SceneDesc& out);
    void pack(RecordWriter& writer) const;
};

// --- terrain ---

struct TerrainType {
    std::string terrain_name;
    std::uint32_t terrain_color = 0;
    // Plain u32 values, although SceneDesc has a list of the same name that holds whole SceneType
    // records.
    std::vector<std::uint32_t> scene_types;

    static Result<TerrainType, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, TerrainType& out);
    void pack(RecordWriter& writer) const;
};

struct TerrainAlphaMap {
    std::uint32_t t_code = 0;
    std::uint32_t texture_id = 0;

    static Result<TerrainAlphaMap, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, TerrainAlphaMap& out);
    void pack(RecordWriter& writer) const;
};

// Has the same 8-byte form as TerrainAlphaMap but is a type of its own, because a table belongs to
// a type and gives it one record name and one set of field names.
struct RoadAlphaMap {
    std::uint32_t r_code = 0;
    std::uint32_t texture_id = 0;

    static Result<RoadAlphaMap, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, RoadAlphaMap& out);
    void pack(RecordWriter& writer) const;
};

// Ten u32 values, 40 bytes. They all have one type, so a swap of two entries in the table would
// still compile and decode without error, with the values in the wrong members.
struct TerrainTex {
    std::uint32_t texture_id = 0;
    std::uint32_t tex_tiling = 0;
    std::uint32_t max_vert_bright = 0;
    std::uint32_t min_vert_bright = 0;
    std::uint32_t max_vert_saturate = 0;
    std::uint32_t min_vert_saturate = 0;
    std::uint32_t max_vert_hue = 0;
    std::uint32_t min_vert_hue = 0;
    std::uint32_t detail_tex_tiling = 0;
    std::uint32_t detail_texture_id = 0;

    static Result<TerrainTex, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, TerrainTex& out);
    void pack(RecordWriter& writer) const;
};

// The nested record is stored in place, with neither count nor flag, so each element takes 4 + 40
// = 44 bytes.
struct TMTerrainDesc {
    std::uint32_t terrain_type = 0;
    TerrainTex terrain_tex;

    static Result<TMTerrainDesc, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, TMTerrainDesc& out);
    void pack(RecordWriter& writer) const;
};

// Four lists follow one number, so with all of them empty the record takes 4 + 4 * 4 = 20 bytes.
// With four corner maps, their count is at byte 4, the maps fill bytes 8 to 39 and the side count
// is at 40. Corner and side maps share an element type, so only their order tells them apart.
struct TexMerge {
    std::uint32_t base_tex_size = 0;
    std::vector<TerrainAlphaMap> corner_terrain_maps;
    std::vector<TerrainAlphaMap> side_terrain_maps;
    std::vector<RoadAlphaMap> road_maps;
    std::vector<TMTerrainDesc> terrain_desc;

    static Result<TexMerge, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, TexMerge& out);
    void pack(RecordWriter& writer) const;
};

struct LandSurf {
    std::uint32_t surf_type = 0;
    TexMerge tex_merge;

    static Result<LandSurf, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, LandSurf& out);
    void pack(RecordWriter& writer) const;
};

// A plain member of Region rather than an optional one. Even with every list empty it takes 28
// bytes: 4 for the count of terrain types, 4 for surf_type and 20 for the texture merge.
struct TerrainDesc {
    std::vector<TerrainType> terrain_types;
    LandSurf land_surfaces;

    static Result<TerrainDesc, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, TerrainDesc& out);
    void pack(RecordWriter& writer) const;
};

// --- the record ---

// Bits of Region::parts_mask that select optional sections.
inline constexpr std::uint32_t kPartsSound = 0x01;
// The bits combine freely: 0x213 selects all four optional sections, and 0x12 only scene and sky.
// The numeric order of the bits says nothing about the stored order.
inline constexpr std::uint32_t kPartsScene = 0x02;
inline constexpr std::uint32_t kPartsSky = 0x10;
inline constexpr std::uint32_t kPartsMisc = 0x200;

// The members stand in shown order, which is not the stored order: RecordLayout<Region> below
// gives both. A new member has to be entered in that table and in its stored_order, or the codec
// that walks them will not see it.
struct Region {
    std::uint32_t id = 0;
    std::uint32_t region_number = 0;
    std::uint32_t version = 0;
    std::string region_name;
    LandDefs land_defs;
    GameTime game_time;
    // Stored ahead of every optional section, because the decoder must know the bits before it can
    // tell which section the next bytes belong to. The mask is a field of its own and does not
    // follow the optionals: to add a section to a Region, fill the member and set its bit, since
    // pack goes by the bit.
    std::uint32_t parts_mask = 0;
    std::optional<SoundDesc> sound_info;
    std::optional<SceneDesc> scene_info;
    std::optional<SkyDesc> sky_info;
    // Has no bit in parts_mask, so it is decoded and written for every Region, between the scene
    // and misc sections.
    TerrainDesc terrain_info;
    std::optional<RegionMisc> region_misc;

    // Decodes one Region from the reader's position (the first byte of the file's content).
    // Sections are stored sky, sound, scene, terrain, misc, as parts_mask selects.
    static Result<Region, ReadError> unpack(RecordCursor& reader);
    // The same over `out`: on success `out` equals what unpack returns (a section parts_mask does
    // not select is absent); on failure the same error, and `out` is a default Region.
    static Result<void, ReadError> unpack_into(RecordCursor& reader, Region& out);
    // Encodes the record in stored order. Optional sections are written as parts_mask selects:
    // a section selected but absent is written empty; one present but not selected is not written.
    void pack(RecordWriter& writer) const;
};

// --- layout tables (file_type/record_layout.hpp) ---

#define BRENVOLD_FIELD(T, m) field(#m, &T::m)

// The macro takes the shown name from the member's own spelling, so renaming a member also renames
// its JSON key and Python attribute. The tables stand after the structs because a pointer to a
// member needs the complete type, and each must be declared before code that uses it, as the
// general RecordLayout is declared without a definition.
template <>
struct RecordLayout<LandDefs> {
    static constexpr const char* name = "LandDefs";
    // land_height_table is a single entry, whose 256 elements come from the member's array type.
    static constexpr auto fields = std::make_tuple(
        BRENVOLD_FIELD(LandDefs, num_block_length), BRENVOLD_FIELD(LandDefs, num_block_width),
        BRENVOLD_FIELD(LandDefs, square_length), BRENVOLD_FIELD(LandDefs, l_block_length),
        BRENVOLD_FIELD(LandDefs, vertex_per_cell), BRENVOLD_FIELD(LandDefs, max_obj_height),
        BRENVOLD_FIELD(LandDefs, sky_height), BRENVOLD_FIELD(LandDefs, road_width),
        BRENVOLD_FIELD(LandDefs, land_height_table));
};

template <>
struct RecordLayout<RegionMisc> {
    static constexpr const char* name = "RegionMisc";
    static constexpr auto fields = std::make_tuple(
        BRENVOLD_FIELD(RegionMisc, version), BRENVOLD_FIELD(RegionMisc, game_map_id),
        BRENVOLD_FIELD(RegionMisc, autotest_map_id), BRENVOLD_FIELD(RegionMisc, autotest_map_size),
        BRENVOLD_FIELD(RegionMisc, clear_cell_id), BRENVOLD_FIELD(RegionMisc, clear_monster_id));
};

// The sky's records end with a step to a multiple of 4. It moves nothing in any Region decoded
// from its first byte; it is kept so that the layout matches the format wherever a record starts.
template <>
struct RecordLayout<SkyObject> {
    static constexpr const char* name = "SkyObject";
    // aligned() returns a changed copy of the field, so it must be applied to the entry put in the
    // tuple. A record that starts on a multiple of 4 ends on one after its 36 bytes and the step
    // adds nothing; one that started at 2 would end at 38 and step on to 40.
    static constexpr auto fields = std::make_tuple(
        BRENVOLD_FIELD(SkyObject, begin_time), BRENVOLD_FIELD(SkyObject, end_time),
        BRENVOLD_FIELD(SkyObject, begin_angle), BRENVOLD_FIELD(SkyObject, end_angle),
        BRENVOLD_FIELD(SkyObject, tex_velocity_x), BRENVOLD_FIELD(SkyObject, tex_velocity_y),
        BRENVOLD_FIELD(SkyObject, default_gfx_object_id), BRENVOLD_FIELD(SkyObject, default_pes_object_id),
        BRENVOLD_FIELD(SkyObject, properties).aligned());
};

// The step belongs to the last field and so to each element: in a list it is taken after every
// replacement, not once after the whole list.
template <>
struct RecordLayout<SkyObjectReplace> {
    static constexpr const char* name = "SkyObjectReplace";
    static constexpr auto fields = std::make_tuple(
        BRENVOLD_FIELD(SkyObjectReplace, object_index), BRENVOLD_FIELD(SkyObjectReplace, gfx_obj_id),
        BRENVOLD_FIELD(SkyObjectReplace, rotate), BRENVOLD_FIELD(SkyObjectReplace, transparent),
        BRENVOLD_FIELD(SkyObjectReplace, luminosity), BRENVOLD_FIELD(SkyObjectReplace, max_bright).aligned());
};

template <>
struct RecordLayout<SkyTimeOfDay> {
    static constexpr const char* name = "SkyTimeOfDay";
    // The step comes after world_fog, before the count of sky_obj_replace, not at the end of the
    // record. The elements of that list take their own steps.
    static constexpr auto fields = std::make_tuple(
        BRENVOLD_FIELD(SkyTimeOfDay, begin), BRENVOLD_FIELD(SkyTimeOfDay, dir_bright),
        BRENVOLD_FIELD(SkyTimeOfDay, dir_heading), BRENVOLD_FIELD(SkyTimeOfDay, dir_pitch),
        BRENVOLD_FIELD(SkyTimeOfDay, dir_color), BRENVOLD_FIELD(SkyTimeOfDay, amb_bright),
        BRENVOLD_FIELD(SkyTimeOfDay, amb_color), BRENVOLD_FIELD(SkyTimeOfDay, min_world_fog),
        BRENVOLD_FIELD(SkyTimeOfDay, max_world_fog), BRENVOLD_FIELD(SkyTimeOfDay, world_fog_color),
        BRENVOLD_FIELD(SkyTimeOfDay, world_fog).aligned(), BRENVOLD_FIELD(SkyTimeOfDay, sky_obj_replace));
};

template <>
struct RecordLayout<DayGroup> {
    static constexpr const char* name = "DayGroup";
    // The lists are stored one after the other, not interleaved: all the sky objects come before
    // the count of sky_time. The table asks for no step itself; the records in both lists bring
    // theirs.
    static constexpr auto fields =
        std::make_tuple(BRENVOLD_FIELD(DayGroup, chance_of_occur), BRENVOLD_FIELD(DayGroup, day_name),
                        BRENVOLD_FIELD(DayGroup, sky_objects), BRENVOLD_FIELD(DayGroup, sky_time));
};

template <>
struct RecordLayout<SkyDesc> {
    static constexpr const char* name = "SkyDesc";
    // The single step stands between the two 64-bit floats and the list. It goes to a multiple of
    // 4, not 8, so it does not align the floats of a SkyDesc.
    static constexpr auto fields =
        std::make_tuple(BRENVOLD_FIELD(SkyDesc, tick_size), BRENVOLD_FIELD(SkyDesc, light_tick_size).aligned(),
                        BRENVOLD_FIELD(SkyDesc, day_groups));
};

template <>
struct RecordLayout<AmbientSoundDesc> {
    static constexpr const char* name = "AmbientSoundDesc";
    static constexpr auto fields = std::make_tuple(
        BRENVOLD_FIELD(AmbientSoundDesc, s_type), BRENVOLD_FIELD(AmbientSoundDesc, volume),
        BRENVOLD_FIELD(AmbientSoundDesc, base_chance), BRENVOLD_FIELD(AmbientSoundDesc, min_rate),
        BRENVOLD_FIELD(AmbientSoundDesc, max_rate));
};

template <>
struct RecordLayout<AmbientSTBDesc> {
    static constexpr const char* name = "AmbientSTBDesc";
    static constexpr auto fields =
        std::make_tuple(BRENVOLD_FIELD(AmbientSTBDesc, stb_id), BRENVOLD_FIELD(AmbientSTBDesc, ambient_sounds));
};

template <>
struct RecordLayout<SoundDesc> {
    static constexpr const char* name = "SoundDesc";
    // A tuple of one is still needed, since for_each_field unpacks the table with std::apply. The
    // record keeps a level of its own, so the list is shown under stb_descs and not directly under
    // sound_info.
    static constexpr auto fields = std::make_tuple(BRENVOLD_FIELD(SoundDesc, stb_descs));
};

template <>
struct RecordLayout<SceneType> {
    static constexpr const char* name = "SceneType";
    static constexpr auto fields =
        std::make_tuple(BRENVOLD_FIELD(SceneType, stb_index), BRENVOLD_FIELD(SceneType, scenes));
};

template <>
struct RecordLayout<SceneDesc> {
    static constexpr const char* name = "SceneDesc";
    static constexpr auto fields = std::make_tuple(BRENVOLD_FIELD(SceneDesc, scene_types));
};

template <>
struct RecordLayout<TerrainType> {
    static constexpr const char* name = "TerrainType";
    // The color comes after a text of varying length, so it has no fixed offset in the record.
    static constexpr auto fields =
        std::make_tuple(BRENVOLD_FIELD(TerrainType, terrain_name), BRENVOLD_FIELD(TerrainType, terrain_color),
                        BRENVOLD_FIELD(TerrainType, scene_types));
};

template <>
struct RecordLayout<TerrainAlphaMap> {
    static constexpr const char* name = "TerrainAlphaMap";
    static constexpr auto fields =
        std::make_tuple(BRENVOLD_FIELD(TerrainAlphaMap, t_code), BRENVOLD_FIELD(TerrainAlphaMap, texture_id));
};

template <>
struct RecordLayout<RoadAlphaMap> {
    static constexpr const char* name = "RoadAlphaMap";
    static constexpr auto fields =
        std::make_tuple(BRENVOLD_FIELD(RoadAlphaMap, r_code), BRENVOLD_FIELD(RoadAlphaMap, texture_id));
};

// Each maximum before its minimum: brightness, saturation, hue.
template <>
struct RecordLayout<TerrainTex> {
    static constexpr const char* name = "TerrainTex";
    static constexpr auto fields = std::make_tuple(
        BRENVOLD_FIELD(TerrainTex, texture_id), BRENVOLD_FIELD(TerrainTex, tex_tiling),
        BRENVOLD_FIELD(TerrainTex, max_vert_bright), BRENVOLD_FIELD(TerrainTex, min_vert_bright),
        BRENVOLD_FIELD(TerrainTex, max_vert_saturate), BRENVOLD_FIELD(TerrainTex, min_vert_saturate),
        BRENVOLD_FIELD(TerrainTex, max_vert_hue), BRENVOLD_FIELD(TerrainTex, min_vert_hue),
        BRENVOLD_FIELD(TerrainTex, detail_tex_tiling), BRENVOLD_FIELD(TerrainTex, detail_texture_id));
};

template <>
struct RecordLayout<TMTerrainDesc> {
    static constexpr const char* name = "TMTerrainDesc";
    // terrain_tex is one entry here; its ten fields come from the table of TerrainTex, so a change
    // to that table changes the stored size of every TMTerrainDesc as well.
    static constexpr auto fields =
        std::make_tuple(BRENVOLD_FIELD(TMTerrainDesc, terrain_type), BRENVOLD_FIELD(TMTerrainDesc, terrain_tex));
};

// Each count is stored right before its list: counts lie between the lists, not up front.
template <>
struct RecordLayout<TexMerge> {
    static constexpr const char* name = "TexMerge";
    static constexpr auto fields = std::make_tuple(
        BRENVOLD_FIELD(TexMerge, base_tex_size), BRENVOLD_FIELD(TexMerge, corner_terrain_maps),
        BRENVOLD_FIELD(TexMerge, side_terrain_maps), BRENVOLD_FIELD(TexMerge, road_maps),
        BRENVOLD_FIELD(TexMerge, terrain_desc));
};

// The texture merge follows whatever surf_type holds.
template <>
struct RecordLayout<LandSurf> {
    static constexpr const char* name = "LandSurf";
    static constexpr auto fields =
        std::make_tuple(BRENVOLD_FIELD(LandSurf, surf_type), BRENVOLD_FIELD(LandSurf, tex_merge));
};

template <>
struct RecordLayout<TerrainDesc> {
    static constexpr const char* name = "TerrainDesc";
    // The whole list of terrain types comes before land_surfaces, so the latter can be reached
    // only after each type, with its name and its scene list, has been decoded.
    static constexpr auto fields =
        std::make_tuple(BRENVOLD_FIELD(TerrainDesc, terrain_types), BRENVOLD_FIELD(TerrainDesc, land_surfaces));
};

// The sky section is stored before sound and scene although it is shown after them; the terrain
// section is always there, whatever parts_mask holds.
template <>
struct RecordLayout<Region> {
    static constexpr const char* name = "Region";
    // The shown order, with the index of each entry counted from 0: id is 0, parts_mask 6,
    // sound_info 7, scene_info 8, sky_info 9, terrain_info 10 and region_misc 11. section() ties
    // an optional member to its bit in parts_mask; terrain_info has none and so is unconditional.
    static constexpr auto fields = std::make_tuple(
        BRENVOLD_FIELD(Region, id), BRENVOLD_FIELD(Region, region_number), BRENVOLD_FIELD(Region, version),
        BRENVOLD_FIELD(Region, region_name), BRENVOLD_FIELD(Region, land_defs), BRENVOLD_FIELD(Region, game_time),
        BRENVOLD_FIELD(Region, parts_mask), BRENVOLD_FIELD(Region, sound_info).section(kPartsSound),
        BRENVOLD_FIELD(Region, scene_info).section(kPartsScene), BRENVOLD_FIELD(Region, sky_info).section(kPartsSky),
        BRENVOLD_FIELD(Region, terrain_info), BRENVOLD_FIELD(Region, region_misc).section(kPartsMisc));
    // Holds indices into the tuple above; only 9 is out of turn, moved ahead of 7 and 8. With a
    // parts_mask of 0x12 the sections read after the mask are sky (9), scene (8) and terrain (10),
    // while 7 and 11 are passed over. Each index from 0 to 11 must appear exactly once, and an
    // entry added to or moved in the tuple shifts the indices after it, so the two have to be
    // changed together.
    static constexpr std::size_t stored_order[] = {0, 1, 2, 3, 4, 5, 6, 9, 7, 8, 10, 11};
};

#undef BRENVOLD_FIELD

}  // namespace brenvold_dat
