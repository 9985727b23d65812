// Region (file type 0x13) and its sub-records: land definitions, sky, sound, scene, terrain, misc.
// Each type decodes with unpack(reader) (end-of-data ReadError on short data, nothing partial
// returned) and encodes with pack(writer), its exact mirror. unpack_into(reader, out) decodes the
// same bytes to the same value and error over an existing `out`, whose lists and strings keep
// their room: one value reused from record to record takes memory only for what outgrows it.
// A sub-record left by a failed unpack_into holds unspecified values (Region's is emptied).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brenvold_dat/cursor.hpp"
#include "brenvold_dat/file_type/game_time.hpp"
#include "brenvold_dat/record_writer.hpp"

namespace brenvold_dat {

inline constexpr std::uint8_t kRegionFileType = 0x13;

struct LandDefs {
    std::int32_t num_block_length = 0;
    std::int32_t num_block_width = 0;
    float square_length = 0;
    std::int32_t l_block_length = 0;
    std::int32_t vertex_per_cell = 0;
    float max_obj_height = 0;
    float sky_height = 0;
    float road_width = 0;
    std::array<float, 256> land_height_table{};

    static Result<LandDefs, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, LandDefs& out);
    void pack(RecordWriter& writer) const;
};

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
    std::uint32_t properties = 0;

    static Result<SkyObject, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, SkyObject& out);
    void pack(RecordWriter& writer) const;
};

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

struct DayGroup {
    float chance_of_occur = 0;
    std::string day_name;
    std::vector<SkyObject> sky_objects;
    std::vector<SkyTimeOfDay> sky_time;

    static Result<DayGroup, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, DayGroup& out);
    void pack(RecordWriter& writer) const;
};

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
    std::uint32_t s_type = 0;
    float volume = 0;
    float base_chance = 0;
    float min_rate = 0;
    float max_rate = 0;

    static Result<AmbientSoundDesc, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, AmbientSoundDesc& out);
    void pack(RecordWriter& writer) const;
};

struct AmbientSTBDesc {
    std::uint32_t stb_id = 0;
    std::vector<AmbientSoundDesc> ambient_sounds;

    static Result<AmbientSTBDesc, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, AmbientSTBDesc& out);
    void pack(RecordWriter& writer) const;
};

struct SoundDesc {
    std::vector<AmbientSTBDesc> stb_descs;

    static Result<SoundDesc, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, SoundDesc& out);
    void pack(RecordWriter& writer) const;
};

struct SceneType {
    std::int32_t stb_index = 0;
    std::vector<std::uint32_t> scenes;

    static Result<SceneType, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, SceneType& out);
    void pack(RecordWriter& writer) const;
};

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

struct RoadAlphaMap {
    std::uint32_t r_code = 0;
    std::uint32_t texture_id = 0;

    static Result<RoadAlphaMap, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, RoadAlphaMap& out);
    void pack(RecordWriter& writer) const;
};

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

struct TMTerrainDesc {
    std::uint32_t terrain_type = 0;
    TerrainTex terrain_tex;

    static Result<TMTerrainDesc, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, TMTerrainDesc& out);
    void pack(RecordWriter& writer) const;
};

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
inline constexpr std::uint32_t kPartsScene = 0x02;
inline constexpr std::uint32_t kPartsSky = 0x10;
inline constexpr std::uint32_t kPartsMisc = 0x200;

struct Region {
    std::uint32_t id = 0;
    std::uint32_t region_number = 0;
    std::uint32_t version = 0;
    std::string region_name;
    LandDefs land_defs;
    GameTime game_time;
    std::uint32_t parts_mask = 0;
    std::optional<SoundDesc> sound_info;
    std::optional<SceneDesc> scene_info;
    std::optional<SkyDesc> sky_info;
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

}  // namespace brenvold_dat
