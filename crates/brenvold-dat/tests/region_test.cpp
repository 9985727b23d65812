// The Region record and its sub-records: stored layout pinned by hand-laid bytes, round trips
// through pack/unpack, and failure on truncated or corrupt data.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "brenvold_dat/file_type/region.hpp"
#include "brenvold_dat/records.hpp"
#include "brenvold_dat/text.hpp"
#include "brenvold_dat/utils.hpp"
#include "support/region_fixtures.hpp"

namespace brenvold_dat {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lays bytes out by hand, independently of RecordWriter and of the record encoders, so that a
// layout mistake shared by pack and unpack shows up.
struct Lay {
    Bytes b;

    Lay& u8(std::initializer_list<std::uint8_t> v) { b.insert(b.end(), v); return *this; }
    Lay& u16(std::uint16_t v) { return u8({std::uint8_t(v), std::uint8_t(v >> 8)}); }
    Lay& u32(std::uint32_t v) { return u16(std::uint16_t(v)).u16(std::uint16_t(v >> 16)); }
    Lay& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Lay& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
    Lay& f64(double v) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        return u32(std::uint32_t(bits)).u32(std::uint32_t(bits >> 32));
    }
    Lay& raw(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    Lay& zeros(std::size_t n) { b.insert(b.end(), n, 0); return *this; }
    Lay& pad_to(std::size_t offset) { return zeros(offset - b.size()); }
    std::size_t size() const { return b.size(); }
};

template <class T>
struct Decoded {
    Result<T, ReadError> result;
    std::uint64_t end;  // the cursor's position after the decode
};

template <class T>
Decoded<T> decode(const Bytes& bytes, std::uint64_t start = 0) {
    RecordCursor reader(bytes);
    reader.skip(start);
    auto result = T::unpack(reader);
    return {std::move(result), reader.position()};
}

template <class T>
Bytes packed(const T& value, std::size_t prefix = 0) {
    RecordWriter writer;
    for (std::size_t i = 0; i < prefix; ++i) writer.write_bytes(std::string_view("\0", 1));
    value.pack(writer);
    return std::move(writer).take();
}

// Decodes `bytes` as a whole Region, which must succeed and consume every byte.
Region decode_all(const Bytes& bytes) {
    auto d = decode<Region>(bytes);
    EXPECT_TRUE(d.result.has_value()) << (d.result ? "" : d.result.error().debug_text());
    if (!d.result) return {};
    EXPECT_EQ(d.end, bytes.size());
    return std::move(d.result).value();
}

std::vector<TMTerrainDesc> three_descs() {
    // The second has each minimum above its maximum, which decodes unchanged.
    return {make_desc(1, 10, 90, 20, 80, 30, 70), make_desc(7, 95, 5, 60, 40, 200, 100),
            make_desc(1, 0, 0xFFFFFFFFu, 0, 0, 0, 0)};
}

// --- hand-laid pieces of a Region ---

void lay_land_defs(Lay& lay) {
    lay.i32(-7).i32(9).f32(7.25f).i32(58).i32(3).f32(417.5f).f32(2210.0f).f32(2.75f);
    for (int i = 0; i < 256; ++i) lay.f32(static_cast<float>(i) * 0.5f);
}

void lay_empty_game_time(Lay& lay) {
    lay.f64(0.25).u32(10).f32(1234.5f).u32(97);
    lay.u16(0).zeros(2);           // empty year_spec and its alignment
    lay.u32(0).u32(0).u32(0);      // no times of day, days of week, seasons
}

void lay_empty_terrain(Lay& lay) { lay.zeros(28); }

// id, region_number, version, a name of `name_bytes` padded so that land_defs starts at
// `land_offset`, land_defs, an empty calendar and `parts_mask`.
Lay lay_region_head(std::string_view name_bytes, std::size_t land_offset, std::uint32_t parts_mask,
                    bool escaped_length = false) {
    Lay lay;
    lay.u32(0x13000005).u32(5).u32(2);
    if (escaped_length) {
        lay.u16(0xFFFF).u32(static_cast<std::uint32_t>(name_bytes.size()));
    } else {
        lay.u16(static_cast<std::uint16_t>(name_bytes.size()));
    }
    lay.raw(name_bytes).pad_to(land_offset);
    lay_land_defs(lay);
    lay_empty_game_time(lay);
    lay.u32(parts_mask);
    return lay;
}

TEST(RegionLayout, NameLengthDecidesWhereLandDefsStart) {
    struct Case {
        std::string_view name;
        bool escaped;
        std::size_t land_offset;
    };
    const Case cases[] = {
        {"abcde", false, 20},  // length at 12-13, text 14-18, one byte skipped
        {"ab", false, 16},     // nothing skipped
        {"", false, 16},       // two bytes skipped
        {"abc", false, 20},
        {"abcde", true, 24},   // 0xFFFF escape: 2 + 4 + 5 bytes from offset 12, one skipped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.name << "\" escaped=" << c.escaped);
        Lay lay = lay_region_head(c.name, c.land_offset, 0, c.escaped);
        lay_empty_terrain(lay);
        const Region region = decode_all(lay.b);
        EXPECT_EQ(region.id, 0x13000005u);
        EXPECT_EQ(region.region_number, 5u);
        EXPECT_EQ(region.version, 2u);
        EXPECT_EQ(region.region_name, c.name);
        EXPECT_EQ(region.land_defs.num_block_length, -7);
        EXPECT_EQ(region.land_defs.num_block_width, 9);
        EXPECT_EQ(region.land_defs.square_length, 7.25f);
        EXPECT_EQ(region.land_defs.l_block_length, 58);
        EXPECT_EQ(region.land_defs.vertex_per_cell, 3);
        EXPECT_EQ(region.land_defs.max_obj_height, 417.5f);
        EXPECT_EQ(region.land_defs.sky_height, 2210.0f);
        EXPECT_EQ(region.land_defs.road_width, 2.75f);
        EXPECT_EQ(region.land_defs.land_height_table[0], 0.0f);
        EXPECT_EQ(region.land_defs.land_height_table[255], 127.5f);
        EXPECT_EQ(region.game_time.days_per_year, 97u);
        EXPECT_EQ(region.parts_mask, 0u);
        EXPECT_FALSE(region.sky_info || region.sound_info || region.scene_info || region.region_misc);
        // The encoder writes the short length form, so only the unescaped layouts must match it.
        if (!c.escaped) {
            EXPECT_EQ(pack_region(region), lay.b);
        }
    }
}

TEST(RegionLayout, SkyIsStoredBeforeSoundAndScene) {
    Lay lay = lay_region_head("Sky", 20, kPartsSky | kPartsSound | kPartsScene);
    lay.f64(1.5).f64(2.5).u32(0);                            // sky: no day groups, 20 bytes
    lay.u32(2);                                              // sound: two descriptions
    lay.u32(0xABCD).u32(1).u32(3).f32(0.5f).f32(0.25f).f32(1.0f).f32(2.0f);
    lay.u32(0x2).u32(0);                                     // no sounds: 8 bytes
    lay.u32(2);                                              // scene: two types
    lay.u8({0xFF, 0xFF, 0xFF, 0xFF}).u32(2).u32(0x11).u32(0x22);
    lay.i32(4).u32(0);                                       // no scenes: 8 bytes
    lay_empty_terrain(lay);
    const Region region = decode_all(lay.b);

    ASSERT_TRUE(region.sky_info && region.sound_info && region.scene_info);
    EXPECT_EQ(region.sky_info->tick_size, 1.5);
    EXPECT_EQ(region.sky_info->light_tick_size, 2.5);
    EXPECT_TRUE(region.sky_info->day_groups.empty());
    const auto& stb = region.sound_info->stb_descs;
    ASSERT_EQ(stb.size(), 2u);
    EXPECT_EQ(stb[0].stb_id, 0xABCDu);
    ASSERT_EQ(stb[0].ambient_sounds.size(), 1u);
    const AmbientSoundDesc& s = stb[0].ambient_sounds[0];
    EXPECT_EQ(s.s_type, 3u);
    EXPECT_EQ(s.volume, 0.5f);
    EXPECT_EQ(s.base_chance, 0.25f);
    EXPECT_EQ(s.min_rate, 1.0f);
    EXPECT_EQ(s.max_rate, 2.0f);
    EXPECT_EQ(stb[1].stb_id, 2u);
    EXPECT_TRUE(stb[1].ambient_sounds.empty());
    const auto& scenes = region.scene_info->scene_types;
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_EQ(scenes[0].stb_index, -1);
    EXPECT_EQ(scenes[0].scenes, (std::vector<std::uint32_t>{0x11, 0x22}));
    EXPECT_EQ(scenes[1].stb_index, 4);
    EXPECT_TRUE(scenes[1].scenes.empty());
    EXPECT_FALSE(region.region_misc);
    EXPECT_EQ(pack_region(region), lay.b);
}

TEST(RegionLayout, SceneWithoutSoundFollowsParts_maskDirectly) {
    Lay lay = lay_region_head("", 16, kPartsScene);
    lay.u32(1).i32(-2).u32(1).u32(0x67000001);
    lay_empty_terrain(lay);
    const Region region = decode_all(lay.b);
    EXPECT_FALSE(region.sound_info);
    EXPECT_FALSE(region.sky_info);
    ASSERT_TRUE(region.scene_info);
    ASSERT_EQ(region.scene_info->scene_types.size(), 1u);
    EXPECT_EQ(region.scene_info->scene_types[0].stb_index, -2);
    EXPECT_EQ(region.scene_info->scene_types[0].scenes, std::vector<std::uint32_t>{0x67000001});
    EXPECT_EQ(pack_region(region), lay.b);
}

TEST(RegionLayout, MiscFollowsTerrainInDeclaredOrder) {
    Lay lay = lay_region_head("", 16, kPartsMisc);
    lay_empty_terrain(lay);
    lay.u32(1).u32(2).u32(3).u32(4).u32(5).u32(6);
    const Region region = decode_all(lay.b);
    ASSERT_TRUE(region.region_misc);
    const RegionMisc& m = *region.region_misc;
    EXPECT_EQ(m.version, 1u);
    EXPECT_EQ(m.game_map_id, 2u);
    EXPECT_EQ(m.autotest_map_id, 3u);
    EXPECT_EQ(m.autotest_map_size, 4u);
    EXPECT_EQ(m.clear_cell_id, 5u);
    EXPECT_EQ(m.clear_monster_id, 6u);
    EXPECT_EQ(pack_region(region), lay.b);
}

TEST(RegionLayout, TerrainSectionFieldsAndNameAlignment) {
    Lay lay;
    lay.u32(1);                                   // one terrain type
    lay.u16(3).raw("Mud").zeros(3);               // 2 + 3 bytes, 3 skipped: colour at +8
    lay.u32(0xFF00FF00).u32(2).u32(5).u32(6);     // colour, two scene types
    lay.u32(2);                                   // surf_type
    lay.u32(256);                                 // base_tex_size
    lay.u32(1).u32(11).u32(12);                   // corner maps
    lay.u32(0);                                   // side maps: count only
    lay.u32(2).u32(31).u32(32).u32(33).u32(34);   // road maps
    lay.u32(1).u32(9);                            // one descriptor of terrain type 9
    for (std::uint32_t v = 101; v <= 110; ++v) lay.u32(v);
    const auto d = decode<TerrainDesc>(lay.b);
    ASSERT_TRUE(d.result.has_value());
    EXPECT_EQ(d.end, lay.size());
    const TerrainDesc& t = *d.result;
    ASSERT_EQ(t.terrain_types.size(), 1u);
    EXPECT_EQ(t.terrain_types[0].terrain_name, "Mud");
    EXPECT_EQ(t.terrain_types[0].terrain_color, 0xFF00FF00u);
    EXPECT_EQ(t.terrain_types[0].scene_types, (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(t.land_surfaces.surf_type, 2u);
    const TexMerge& m = t.land_surfaces.tex_merge;
    EXPECT_EQ(m.base_tex_size, 256u);
    ASSERT_EQ(m.corner_terrain_maps.size(), 1u);
    EXPECT_EQ(m.corner_terrain_maps[0].t_code, 11u);
    EXPECT_EQ(m.corner_terrain_maps[0].texture_id, 12u);
    EXPECT_TRUE(m.side_terrain_maps.empty());
    ASSERT_EQ(m.road_maps.size(), 2u);
    EXPECT_EQ(m.road_maps[1].r_code, 33u);
    EXPECT_EQ(m.road_maps[1].texture_id, 34u);
    ASSERT_EQ(m.terrain_desc.size(), 1u);
    EXPECT_EQ(m.terrain_desc[0].terrain_type, 9u);
    const TerrainTex& tex = m.terrain_desc[0].terrain_tex;
    // Each maximum is stored before its minimum.
    EXPECT_EQ(tex.texture_id, 101u);
    EXPECT_EQ(tex.tex_tiling, 102u);
    EXPECT_EQ(tex.max_vert_bright, 103u);
    EXPECT_EQ(tex.min_vert_bright, 104u);
    EXPECT_EQ(tex.max_vert_saturate, 105u);
    EXPECT_EQ(tex.min_vert_saturate, 106u);
    EXPECT_EQ(tex.max_vert_hue, 107u);
    EXPECT_EQ(tex.min_vert_hue, 108u);
    EXPECT_EQ(tex.detail_tex_tiling, 109u);
    EXPECT_EQ(tex.detail_texture_id, 110u);
    EXPECT_EQ(packed(t), lay.b);

    const Bytes smallest(28, 0);
    const auto empty = decode<TerrainDesc>(smallest);
    ASSERT_TRUE(empty.result.has_value());
    EXPECT_EQ(empty.end, 28u);
    EXPECT_EQ(packed(*empty.result), smallest);
}

TEST(SkyLayout, SectionSizes) {
    Lay lay;
    lay.f64(0.5).f64(0.125).u32(3);
    lay.f32(1.0f).u16(0).zeros(2).u32(0).u32(0);   // empty group: 16 bytes
    const std::size_t second = lay.size();
    lay.f32(2.0f).u16(5).raw("Vrenk").zeros(1);    // 2 + 5 bytes, 1 skipped
    ASSERT_EQ(lay.size(), second + 4 + 8);         // num_sky_objects 8 bytes after the name
    lay.u32(1);
    lay.f32(0.1f).f32(0.9f).f32(10.0f).f32(170.0f).f32(0.5f).f32(-0.5f).u32(0x46000001).u32(0x79000001).u32(7);
    lay.u32(2);
    lay.f32(0.5f).f32(1.1f).f32(90.0f).f32(45.0f).u32(0xFFEEDDCC).f32(0.3f).u32(0xFF112233).f32(10.0f)
        .f32(20.0f).u32(0xFF445566).u32(9);
    lay.u32(1).u32(0).u32(0x46000002).f32(0.25f).f32(0.5f).f32(0.75f).f32(1.5f);
    lay.f32(0.75f).f32(0).f32(0).f32(0).u32(0).f32(0).u32(0).f32(0).f32(0).u32(0).u32(0).u32(0);
    lay.f32(3.0f).u16(2).raw("Fo").u32(0).u32(0);  // name already aligned: nothing skipped
    // 20 + 16 + (4 + 8 + 4 + 36 + 4 + (48 + 24) + 48) + (4 + 4 + 8)
    ASSERT_EQ(lay.size(), 20u + 16 + 176 + 16);

    const auto d = decode<SkyDesc>(lay.b);
    ASSERT_TRUE(d.result.has_value());
    EXPECT_EQ(d.end, lay.size());
    const SkyDesc& sky = *d.result;
    EXPECT_EQ(sky.tick_size, 0.5);
    EXPECT_EQ(sky.light_tick_size, 0.125);
    ASSERT_EQ(sky.day_groups.size(), 3u);
    EXPECT_EQ(sky.day_groups[0].chance_of_occur, 1.0f);
    EXPECT_EQ(sky.day_groups[0].day_name, "");
    const DayGroup& gusto = sky.day_groups[1];
    EXPECT_EQ(gusto.day_name, "Vrenk");
    ASSERT_EQ(gusto.sky_objects.size(), 1u);
    const SkyObject& o = gusto.sky_objects[0];
    EXPECT_EQ(o.begin_time, 0.1f);
    EXPECT_EQ(o.end_time, 0.9f);
    EXPECT_EQ(o.begin_angle, 10.0f);
    EXPECT_EQ(o.end_angle, 170.0f);
    EXPECT_EQ(o.tex_velocity_x, 0.5f);
    EXPECT_EQ(o.tex_velocity_y, -0.5f);
    EXPECT_EQ(o.default_gfx_object_id, 0x46000001u);
    EXPECT_EQ(o.default_pes_object_id, 0x79000001u);
    EXPECT_EQ(o.properties, 7u);
    ASSERT_EQ(gusto.sky_time.size(), 2u);
    const SkyTimeOfDay& k = gusto.sky_time[0];
    EXPECT_EQ(k.begin, 0.5f);
    EXPECT_EQ(k.dir_bright, 1.1f);
    EXPECT_EQ(k.dir_heading, 90.0f);
    EXPECT_EQ(k.dir_pitch, 45.0f);
    EXPECT_EQ(k.dir_color, 0xFFEEDDCCu);
    EXPECT_EQ(k.amb_bright, 0.3f);
    EXPECT_EQ(k.amb_color, 0xFF112233u);
    EXPECT_EQ(k.min_world_fog, 10.0f);
    EXPECT_EQ(k.max_world_fog, 20.0f);
    EXPECT_EQ(k.world_fog_color, 0xFF445566u);
    EXPECT_EQ(k.world_fog, 9u);
    ASSERT_EQ(k.sky_obj_replace.size(), 1u);
    const SkyObjectReplace& r = k.sky_obj_replace[0];
    EXPECT_EQ(r.object_index, 0u);
    EXPECT_EQ(r.gfx_obj_id, 0x46000002u);
    EXPECT_EQ(r.rotate, 0.25f);
    EXPECT_EQ(r.transparent, 0.5f);
    EXPECT_EQ(r.luminosity, 0.75f);
    EXPECT_EQ(r.max_bright, 1.5f);
    EXPECT_EQ(gusto.sky_time[1].begin, 0.75f);
    EXPECT_TRUE(gusto.sky_time[1].sky_obj_replace.empty());
    EXPECT_EQ(sky.day_groups[2].day_name, "Fo");
    EXPECT_EQ(packed(sky), lay.b);
}

// In a Region the sky's alignment steps always find the position aligned; starting the records one
// byte into the content shows that each step is there, on both sides, and at its place.
TEST(SkyLayout, AlignmentStepsWhenStartingOffBoundary) {
    struct Case {
        const char* name;
        Bytes laid;  // one prefix byte, then the record
        Result<Bytes, ReadError> (*roundtrip)(const Bytes&);
    };
    auto via = [](auto tag) {
        using T = decltype(tag);
        return +[](const Bytes& laid) -> Result<Bytes, ReadError> {
            auto d = decode<T>(laid, 1);
            if (!d.result) return unexpected(d.result.error());
            EXPECT_EQ(d.end, laid.size());
            return packed(*d.result, 1);
        };
    };
    Lay desc;  // f64 x2 end at 17, three bytes skipped, count at 20
    desc.zeros(1).f64(1.0).f64(2.0).zeros(3).u32(0);
    Lay object;  // nine scalars end at 37, three skipped
    object.zeros(1);
    for (int i = 0; i < 9; ++i) object.u32(0x3F800000u + i);
    object.zeros(3);
    Lay replace;  // six scalars end at 25, three skipped
    replace.zeros(1).u32(4).u32(5).f32(1).f32(2).f32(3).f32(4).zeros(3);
    Lay keyframe;  // eleven scalars end at 45, three skipped, count at 48, one replacement at 52
    keyframe.zeros(1);
    for (int i = 0; i < 11; ++i) keyframe.u32(0x40000000u + i);
    keyframe.zeros(3).u32(1).u32(4).u32(5).f32(1).f32(2).f32(3).f32(4);
    const Case cases[] = {
        {"SkyDesc", desc.b, via(SkyDesc{})},
        {"SkyObject", object.b, via(SkyObject{})},
        {"SkyObjectReplace", replace.b, via(SkyObjectReplace{})},
        {"SkyTimeOfDay", keyframe.b, via(SkyTimeOfDay{})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = c.roundtrip(c.laid);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, c.laid);
    }
}

// --- round trips ---

void expect_round_trip(const Region& region) {
    const Bytes bytes = pack_region(region);
    const Region decoded = decode_all(bytes);
    EXPECT_EQ(pack_region(decoded), bytes);
}

TEST(RegionRoundTrip, PartsMaskSelectsExactlyTheStoredSections) {
    const Bytes none = pack_region(make_region(0x13000001, three_descs(), 0));
    for (std::uint32_t mask : {0x0u, 0x213u, 0x200u, 0xFFFFFFFFu, 0x02u, 0x01u, 0x10u, 0x12u, 0x400u}) {
        SCOPED_TRACE(::testing::Message() << "parts_mask 0x" << std::hex << mask);
        const Region region = make_region(0x13000001, three_descs(), mask);
        const Bytes bytes = pack_region(region);
        const Region decoded = decode_all(bytes);
        EXPECT_EQ(decoded.parts_mask, mask);
        EXPECT_EQ(decoded.sky_info.has_value(), (mask & 0x10) != 0);
        EXPECT_EQ(decoded.sound_info.has_value(), (mask & 0x01) != 0);
        EXPECT_EQ(decoded.scene_info.has_value(), (mask & 0x02) != 0);
        EXPECT_EQ(decoded.region_misc.has_value(), (mask & 0x200) != 0);
        ASSERT_EQ(decoded.terrain_info.land_surfaces.tex_merge.terrain_desc.size(), 3u);
        const TerrainTex& tex = decoded.terrain_info.land_surfaces.tex_merge.terrain_desc[1].terrain_tex;
        EXPECT_EQ(tex.min_vert_bright, 95u);
        EXPECT_EQ(tex.max_vert_bright, 5u);
        EXPECT_EQ(tex.min_vert_hue, 200u);
        EXPECT_EQ(tex.max_vert_hue, 100u);
        EXPECT_EQ(pack_region(decoded), bytes);
        // Bits that select nothing add no bytes: only the stored mask differs.
        Region selecting_only = decoded;
        selecting_only.parts_mask = mask & 0x213;
        EXPECT_EQ(pack_region(selecting_only), pack_region(make_region(0x13000001, three_descs(), mask & 0x213)));
    }
    const std::size_t all = pack_region(make_region(0x13000001, three_descs(), 0x213)).size();
    EXPECT_EQ(pack_region(make_region(0x13000001, three_descs(), 0xFFFFFFFF)).size(), all);
    EXPECT_EQ(pack_region(make_region(0x13000001, three_descs(), 0x200)).size(), none.size() + 24);
}

// The registry decodes a Region's file type as Region::unpack does, errors included, and knows no
// decoder for any other type.
TEST(RecordRegistry, DecodesRegionsByTypeAndNothingElse) {
    const RecordDecoder* decoder = record_decoder(kRegionFileType);
    ASSERT_NE(decoder, nullptr);
    EXPECT_STREQ(decoder->name, "Region");
    const Region region = make_region(0x13000001, three_descs(), 0x213);
    const Bytes bytes = pack_region(region);
    auto decoded = decoder->decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(pack_region(std::get<Region>(*decoded)), bytes);
    const Bytes cut(bytes.begin(), bytes.end() - 5);
    RecordCursor cursor(cut);
    auto expected = Region::unpack(cursor);
    auto refused = decoder->decode(cut);
    ASSERT_FALSE(refused);
    ASSERT_FALSE(expected);
    EXPECT_EQ(refused.error().message(), expected.error().message());
    for (unsigned type = 0; type < 256; ++type) {
        if (type != kRegionFileType) {
            EXPECT_EQ(record_decoder(static_cast<std::uint8_t>(type)), nullptr) << type;
        }
    }
}

TEST(RegionPack, WritesWhatTheMaskSelectsNotWhatIsPresent) {
    Region selected_absent = make_region(0x13000002, three_descs(), 0x213);
    selected_absent.sky_info.reset();
    selected_absent.sound_info.reset();
    selected_absent.scene_info.reset();
    selected_absent.region_misc.reset();
    Region plain = selected_absent;
    plain.parts_mask = 0;
    const Bytes bytes = pack_region(selected_absent);
    EXPECT_EQ(bytes.size(), pack_region(plain).size() + 20 + 4 + 4 + 24);
    const Region decoded = decode_all(bytes);
    ASSERT_TRUE(decoded.sky_info && decoded.sound_info && decoded.scene_info && decoded.region_misc);
    EXPECT_TRUE(decoded.sky_info->day_groups.empty());
    EXPECT_TRUE(decoded.sound_info->stb_descs.empty());
    EXPECT_TRUE(decoded.scene_info->scene_types.empty());
    EXPECT_EQ(decoded.region_misc->game_map_id, 0u);

    Region present_unselected = make_region(0x13000002, three_descs(), 0x213);
    present_unselected.parts_mask = 0;
    EXPECT_EQ(pack_region(present_unselected), pack_region(make_region(0x13000002, three_descs(), 0)));
}

TEST(RegionRoundTrip, EmptyAndLongLists) {
    Region empty;
    empty.parts_mask = 0x213;
    empty.sky_info = SkyDesc{};
    empty.sound_info = SoundDesc{};
    empty.scene_info = SceneDesc{};
    empty.region_misc = RegionMisc{};
    expect_round_trip(empty);
    // head 12 + name 4 + land_defs 1056 + calendar 36 + mask 4 + sky 20 + sound 4 + scene 4 + terrain 28 + misc 24
    EXPECT_EQ(pack_region(empty).size(), 12u + 4 + 1056 + 36 + 4 + 20 + 4 + 4 + 28 + 24);

    std::vector<TMTerrainDesc> descs;
    for (std::uint32_t i = 0; i < 3000; ++i) descs.push_back(make_desc(i % 40, i, i + 1, i + 2, i + 3, i + 4, i + 5));
    Region big = make_region(0x13000003, descs, 0xFFFFFFFF);
    for (int i = 0; i < 500; ++i) big.game_time.days_of_week.push_back(std::string(i % 7, 'd'));
    DayGroup& group = big.sky_info->day_groups[0];
    group.sky_objects.resize(300, group.sky_objects[0]);
    group.sky_time[1].sky_obj_replace.resize(400, group.sky_time[1].sky_obj_replace[0]);
    big.scene_info->scene_types[0].scenes.resize(2000, 0x67000077u);
    big.sound_info->stb_descs[0].ambient_sounds.resize(250, big.sound_info->stb_descs[0].ambient_sounds[1]);
    big.terrain_info.terrain_types.resize(100, big.terrain_info.terrain_types[0]);
    big.terrain_info.land_surfaces.tex_merge.road_maps.resize(700, RoadAlphaMap{5, 6});
    const Bytes bytes = pack_region(big);
    const Region decoded = decode_all(bytes);
    EXPECT_EQ(decoded.terrain_info.land_surfaces.tex_merge.terrain_desc.size(), 3000u);
    EXPECT_EQ(decoded.terrain_info.land_surfaces.tex_merge.terrain_desc[2999].terrain_tex.max_vert_hue, 2999u + 5);
    EXPECT_EQ(decoded.game_time.days_of_week.size(), 503u);
    EXPECT_EQ(decoded.sky_info->day_groups[0].sky_objects.size(), 300u);
    EXPECT_EQ(decoded.sky_info->day_groups[0].sky_time[1].sky_obj_replace.size(), 400u);
    EXPECT_EQ(decoded.scene_info->scene_types[0].scenes.size(), 2000u);
    EXPECT_EQ(pack_region(decoded), bytes);
}

// Every string of the record at each stored length 0..5 (each a different alignment), texts
// long enough for the 0xFFFF length escape, and texts outside ASCII.
TEST(RegionRoundTrip, NamesOfEveryAlignmentAndEscapedLengths) {
    auto with_names = [](const std::string& name) {
        Region r = make_region(0x13000004, three_descs(), 0x213);
        r.region_name = name;
        r.game_time.year_spec = name;
        r.game_time.times_of_day[1].name = name;
        r.game_time.days_of_week = {name, name + "x", name};
        r.game_time.seasons[2].name = name;
        r.sky_info->day_groups[0].day_name = name;
        r.sky_info->day_groups[1].day_name = name + "yz";
        r.terrain_info.terrain_types[1].terrain_name = name;
        return r;
    };
    std::vector<std::string> names;
    for (std::size_t len = 0; len <= 5; ++len) names.push_back(std::string("Qwerty").substr(0, len));
    names.push_back(std::string(0xFFFF, 'L'));   // exactly the escape value: needs the 32-bit length
    names.push_back(std::string(70001, 'M'));
    names.push_back("H\xC3\xB6hle \xE2\x82\xAC");  // windows-1252 encodable
    names.push_back("\xE6\x97\xA5\xE6\x9C\xAC");   // stored as UTF-8 behind a byte-order mark
    for (const std::string& name : names) {
        SCOPED_TRACE(::testing::Message() << "name of " << name.size() << " bytes");
        const Region region = with_names(name);
        const Bytes bytes = pack_region(region);
        const Region decoded = decode_all(bytes);
        EXPECT_EQ(decoded.region_name, name);
        EXPECT_EQ(decoded.game_time.year_spec, name);
        EXPECT_EQ(decoded.game_time.days_of_week, region.game_time.days_of_week);
        EXPECT_EQ(decoded.sky_info->day_groups[1].day_name, name + "yz");
        EXPECT_EQ(decoded.terrain_info.terrain_types[1].terrain_name, name);
        EXPECT_EQ(pack_region(decoded), bytes);
    }
}

TEST(RegionRoundTrip, NonFiniteAndOddFloatsKeepTheirBits) {
    const std::uint32_t f32_bits[] = {0x7FC00123u, 0xFFA0BEEFu /* signalling */, 0x7F800000u, 0xFF800000u,
                                      0x80000000u, 0x00000001u};
    const std::uint64_t f64_bits[] = {0x7FF8000000000ABCull, 0xFFF0000000000000ull, 0x7FF4000000000001ull};
    auto f32 = [&](int i) { return std::bit_cast<float>(f32_bits[i % 6]); };
    auto f64 = [&](int i) { return std::bit_cast<double>(f64_bits[i % 3]); };

    Region r = make_region(0x13000006, three_descs(), 0x213);
    r.land_defs.square_length = f32(0);
    r.land_defs.land_height_table[17] = f32(1);
    r.land_defs.road_width = f32(5);
    r.game_time.zero_time_of_year = f64(0);
    r.game_time.day_length = f32(2);
    r.game_time.times_of_day[0].start = f32(3);
    r.sky_info->tick_size = f64(1);
    r.sky_info->light_tick_size = f64(2);
    r.sky_info->day_groups[0].chance_of_occur = f32(4);
    r.sky_info->day_groups[0].sky_objects[0].tex_velocity_y = f32(1);
    r.sky_info->day_groups[0].sky_time[1].max_world_fog = f32(0);
    r.sky_info->day_groups[0].sky_time[1].sky_obj_replace[0].max_bright = f32(3);
    r.sound_info->stb_descs[0].ambient_sounds[0].volume = f32(1);
    const Bytes bytes = pack_region(r);
    const Region d = decode_all(bytes);
    EXPECT_EQ(pack_region(d), bytes);
    auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    auto bits64 = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    EXPECT_EQ(bits(d.land_defs.square_length), f32_bits[0]);
    EXPECT_EQ(bits(d.land_defs.land_height_table[17]), f32_bits[1]);
    EXPECT_EQ(bits(d.land_defs.road_width), f32_bits[5]);
    EXPECT_EQ(bits64(d.game_time.zero_time_of_year), f64_bits[0]);
    EXPECT_EQ(bits(d.game_time.day_length), f32_bits[2]);
    EXPECT_EQ(bits(d.game_time.times_of_day[0].start), f32_bits[3]);
    EXPECT_EQ(bits64(d.sky_info->tick_size), f64_bits[1]);
    EXPECT_EQ(bits64(d.sky_info->light_tick_size), f64_bits[2]);
    EXPECT_EQ(bits(d.sky_info->day_groups[0].chance_of_occur), f32_bits[4]);
    EXPECT_EQ(bits(d.sky_info->day_groups[0].sky_objects[0].tex_velocity_y), f32_bits[1]);
    EXPECT_EQ(bits(d.sky_info->day_groups[0].sky_time[1].max_world_fog), f32_bits[0]);
    EXPECT_EQ(bits(d.sky_info->day_groups[0].sky_time[1].sky_obj_replace[0].max_bright), f32_bits[3]);
    EXPECT_EQ(bits(d.sound_info->stb_descs[0].ambient_sounds[0].volume), f32_bits[1]);
}

TEST(RegionDecode, BytesAfterTheLastSectionAreIgnored) {
    for (std::uint32_t mask : {0x0u, 0x213u}) {
        Bytes bytes = pack_region(make_region(0x13000007, three_descs(), mask));
        const std::size_t size = bytes.size();
        bytes.insert(bytes.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01});
        const auto d = decode<Region>(bytes);
        ASSERT_TRUE(d.result.has_value());
        EXPECT_EQ(d.end, size);
    }
}

// --- failures ---

// Every proper prefix of a Region fails with the bare end-of-data error and yields no Region:
// with mask 0 the last 40 prefixes end inside the last TerrainTex, with 0x213 the last 24 inside
// RegionMisc.
TEST(RegionDecode, EveryTruncationFailsWithEndOfData) {
    for (std::uint32_t mask : {0x0u, 0x213u}) {
        SCOPED_TRACE(::testing::Message() << "parts_mask 0x" << std::hex << mask);
        const Bytes bytes = pack_region(make_region(0x13000008, three_descs(), mask));
        std::size_t failures_of_wrong_kind = 0;
        for (std::size_t len = 0; len < bytes.size(); ++len) {
            const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));  // own buffer: ASan sees overreads
            const auto d = decode<Region>(prefix);
            if (d.result.has_value() || d.result.error() != ReadError::end_of_data()) {
                ADD_FAILURE() << "prefix of " << len << " of " << bytes.size() << " bytes";
                if (++failures_of_wrong_kind > 5) return;
            }
        }
    }
}

// For people, a Region cut short says where: the offset of the read that failed, and the records
// it lay within, down from the element of the list that was being read.
TEST(RegionDecode, MessageOfACutShortRegionNamesTheOffsetAndTheRecordsAround) {
    const Bytes bytes = pack_region(make_region(0x13000008, three_descs(), 0));
    // With mask 0 the record ends in the last TerrainTex: cut it 2 bytes into its last field.
    const Bytes prefix(bytes.begin(), bytes.end() - 2);
    const auto d = decode<Region>(prefix);
    ASSERT_FALSE(d.result.has_value());
    char at[32];
    std::snprintf(at, sizeof at, "0x%zX", bytes.size() - 4);
    char size[32];
    std::snprintf(size, sizeof size, "0x%zX", prefix.size());
    const std::string message = d.result.error().message();
    EXPECT_EQ(message.rfind(std::string("unexpected end of data at offset ") + at + " (4 bytes wanted, the record has " +
                                size + ") while reading TerrainTex in TMTerrainDesc, element 2 of the list at 0x",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find(", in TexMerge in LandSurf in TerrainDesc in Region"), std::string::npos) << message;
    // What the survey prints is unchanged.
    EXPECT_EQ(d.result.error().debug_text(), ReadError::end_of_data().debug_text());
}

// A list of u32 read whole and cut short: the whole one lands in order with the cursor after it;
// the short one fails at its first missing element, named with the list's offset.
TEST(RegionDecode, ListOfIdsWholeAndCutShort) {
    Lay whole;
    whole.i32(-7).u32(3).u32(0x5E000011).u32(0x5E000012).u32(0x5E000013);
    const auto ok = decode<SceneType>(whole.b);
    ASSERT_TRUE(ok.result.has_value());
    EXPECT_EQ(ok.result->stb_index, -7);
    EXPECT_EQ(ok.result->scenes, (std::vector<std::uint32_t>{0x5E000011, 0x5E000012, 0x5E000013}));
    EXPECT_EQ(ok.end, whole.size());

    Lay cut;
    cut.i32(-7).u32(3).u32(0x5E000011).u32(0x5E000012).u16(0x13);
    const auto short_list = decode<SceneType>(cut.b);
    ASSERT_FALSE(short_list.result.has_value());
    EXPECT_EQ(short_list.result.error(), ReadError::end_of_data());
    const std::string message = short_list.result.error().message();
    EXPECT_EQ(message.rfind("unexpected end of data at offset 0x10 (4 bytes wanted, the record has 0x12)", 0), 0u)
        << message;
    EXPECT_NE(message.find("element 2 of the list at 0x4"), std::string::npos) << message;
}

// One element in every list and no other aligned u32 equal to 1, so the counts can be found.
Region one_of_each() {
    Region r = make_region(0x13000009, {make_desc(9, 10, 20, 30, 40, 50, 60)}, 0x213);
    r.region_number = 0x99;
    r.version = 0x98;
    r.land_defs.vertex_per_cell = 2;
    GameTime& t = r.game_time;
    t.times_of_day = {{0.5f, false, "Noon"}};
    t.days_of_week = {"Mond"};
    t.seasons = {{7, "Fall"}};
    SkyDesc& sky = *r.sky_info;
    sky.day_groups.resize(1);
    sky.day_groups[0].sky_objects.resize(1);
    sky.day_groups[0].sky_objects[0].properties = 4;
    sky.day_groups[0].sky_time = {sky.day_groups[0].sky_time[1]};
    sky.day_groups[0].sky_time[0].world_fog = 2;
    sky.day_groups[0].sky_time[0].sky_obj_replace.resize(1);
    sky.day_groups[0].sky_time[0].sky_obj_replace[0].object_index = 3;
    r.sound_info->stb_descs.resize(1);
    r.sound_info->stb_descs[0].ambient_sounds = {{3, 0.5f, 0.5f, 0.5f, 0.5f}};
    r.scene_info->scene_types = {{2, {0x67000001u}}};
    r.terrain_info.terrain_types = {{"Sand", 0xFF00FF00u, {2}}};
    TexMerge& m = r.terrain_info.land_surfaces.tex_merge;
    r.terrain_info.land_surfaces.surf_type = 2;
    m.corner_terrain_maps.resize(1);
    m.side_terrain_maps.resize(1);
    m.road_maps = {{2, 0x4F003100u}};
    r.region_misc->version = 2;
    return r;
}

TEST(RegionDecode, HugeCountInAnyListFailsWithEndOfData) {
    const Bytes bytes = pack_region(one_of_each());
    std::vector<std::size_t> count_offsets;
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        if (bytes[at] == 1 && bytes[at + 1] == 0 && bytes[at + 2] == 0 && bytes[at + 3] == 0) count_offsets.push_back(at);
    }
    // times_of_day, days_of_week, seasons, day_groups, sky_objects, sky_time, sky_obj_replace,
    // stb_descs, ambient_sounds, scene_types, scenes, terrain_types, scene_types of the terrain
    // type, corner, side and road maps, terrain_desc.
    ASSERT_EQ(count_offsets.size(), 17u);
    for (std::size_t at : count_offsets) {
        SCOPED_TRACE(::testing::Message() << "count at offset " << at);
        Bytes corrupt = bytes;
        for (int i = 0; i < 4; ++i) corrupt[at + i] = 0xFF;
        const auto d = decode<Region>(corrupt);
        ASSERT_FALSE(d.result.has_value());
        EXPECT_EQ(d.result.error(), ReadError::end_of_data());
    }
}

// --- decoding over a reused value ---

// Equal as decoded Regions: the same sections present and the same stored bytes (pack writes every
// field of every present section, floats bit for bit).
void expect_same_region(const Region& got, const Region& want) {
    EXPECT_EQ(got.sky_info.has_value(), want.sky_info.has_value());
    EXPECT_EQ(got.sound_info.has_value(), want.sound_info.has_value());
    EXPECT_EQ(got.scene_info.has_value(), want.scene_info.has_value());
    EXPECT_EQ(got.region_misc.has_value(), want.region_misc.has_value());
    EXPECT_EQ(pack_region(got), pack_region(want));
}

// Regions whose lists grow and shrink from one to the next at every level, sections that come and
// go, names past the short-string room and outside ASCII, and inputs cut short or with a count
// that cannot be, each decoded into one reused Region, in order, backwards and twice over: each
// gives exactly what a fresh unpack gives, value or error (text, offset, records around) and the
// position it stops at; and a failure leaves a default Region, nothing of the ones before.
TEST(RegionDecodeInto, ReusedRegionGivesWhatFreshUnpackGivesAndFailureEmptiesIt) {
    std::vector<TMTerrainDesc> many;
    for (std::uint32_t i = 0; i < 40; ++i) many.push_back(make_desc(i, i, 2 * i, 3, 4, 5 * i, 6));
    Region large = make_region(0x13000010, many, 0x213);
    large.region_name = "Quellenhorst Marshlands of the Far Reach";
    large.game_time.days_of_week.push_back("H\xC3\xB6hlentag \xE2\x82\xAC");  // stored as windows-1252
    large.sky_info->day_groups.push_back(large.sky_info->day_groups[0]);
    large.sky_info->day_groups[2].day_name = "\xE6\x97\xA5\xE6\x9C\xAC";  // stored as UTF-8 behind a mark
    large.sky_info->day_groups[2].sky_time[1].sky_obj_replace.resize(5);
    large.scene_info->scene_types[0].scenes.resize(9, 0x67000042u);
    large.terrain_info.terrain_types[1].scene_types = {4, 5, 6, 7};

    Region small = make_region(0x13000011, {make_desc(1, 2, 3, 4, 5, 6, 7)}, 0x213);
    small.region_name = "Ox";
    small.game_time.times_of_day.resize(1);
    small.game_time.days_of_week = {"Ein"};
    small.sky_info->day_groups.resize(1);
    small.sky_info->day_groups[0].sky_time.resize(1);
    small.sound_info->stb_descs.resize(1);
    small.sound_info->stb_descs[0].ambient_sounds.clear();
    small.scene_info->scene_types = {{5, {}}};
    small.terrain_info.terrain_types.resize(1);

    Region bare = make_region(0x13000012, {}, 0);
    bare.game_time.times_of_day.clear();
    bare.game_time.days_of_week.clear();
    bare.game_time.seasons.clear();
    bare.terrain_info.terrain_types.clear();

    const Bytes large_bytes = pack_region(large);
    std::vector<std::pair<std::string, Bytes>> inputs = {
        {"large", large_bytes},
        {"small", pack_region(small)},
        {"bare", pack_region(bare)},
        {"every bit", pack_region(make_region(0x13000013, three_descs(), 0xFFFFFFFF))},
        {"misc only", pack_region(make_region(0x13000014, three_descs(), kPartsMisc))},
        {"sky only", pack_region(make_region(0x13000015, many, kPartsSky))},
        {"empty", {}},
        {"five bytes", {1, 2, 3, 4, 5}},
    };
    for (std::size_t k = 1; k < 16; ++k) {
        const std::size_t len = large_bytes.size() * k / 16 + k % 3;
        inputs.emplace_back("large cut to " + std::to_string(len), Bytes(large_bytes.begin(), large_bytes.begin() + len));
    }
    inputs.emplace_back("large less a byte", Bytes(large_bytes.begin(), large_bytes.end() - 1));
    const Bytes each = pack_region(one_of_each());
    for (std::size_t at = 0, n = 0; at + 4 <= each.size() && n < 17; at += 4) {
        if (each[at] != 1 || each[at + 1] != 0 || each[at + 2] != 0 || each[at + 3] != 0) continue;
        Bytes corrupt = each;
        corrupt[at] = corrupt[at + 1] = corrupt[at + 2] = corrupt[at + 3] = 0xFF;
        inputs.emplace_back("count 0xFFFFFFFF at " + std::to_string(at), corrupt);
        ++n;
    }

    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < inputs.size(); ++i) order.insert(order.end(), {i, i});
    for (std::size_t i = inputs.size(); i-- > 0;) order.push_back(i);
    Region reused;
    std::size_t failures = 0;
    for (std::size_t i : order) {
        const auto& [name, bytes] = inputs[i];
        SCOPED_TRACE(name);
        RecordCursor fresh_reader(bytes);
        const auto fresh = Region::unpack(fresh_reader);
        RecordCursor reader(bytes);
        const auto into = Region::unpack_into(reader, reused);
        EXPECT_EQ(reader.position(), fresh_reader.position());
        ASSERT_EQ(into.has_value(), fresh.has_value());
        if (fresh) {
            expect_same_region(reused, *fresh);
            continue;
        }
        ++failures;
        const ReadError& got = into.error();
        const ReadError& want = fresh.error();
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.message(), want.message());
        EXPECT_EQ(got.debug_text(), want.debug_text());
        EXPECT_EQ(got.offset, want.offset);
        EXPECT_EQ(got.within, want.within);
        expect_same_region(reused, Region{});
        EXPECT_TRUE(reused.region_name.empty());
        EXPECT_TRUE(reused.game_time.days_of_week.empty());
        EXPECT_TRUE(reused.terrain_info.land_surfaces.tex_merge.terrain_desc.empty());
    }
    EXPECT_EQ(failures, 3 * (inputs.size() - 6));  // all but the six whole Regions, each three times
}

// Stored names of every kind decode as decode_text decodes their bytes (trailing zero bytes
// dropped), whether into a fresh record or over one that held a longer or a non-ASCII name.
TEST(RegionDecodeInto, NamesAreTheirBytesDecodedAsText) {
    const std::vector<std::string> raw_names = {
        std::string("Kavrolin"),
        std::string("A stretch of shore longer than the short-string room"),
        std::string("Ash\0\0", 5),
        std::string("\x7F\x01 low bytes"),
        std::string("H\xF6hle \x80 \x81 \x9F"),                                  // windows-1252
        std::string("\x80"),                                                    // one byte past ASCII
        std::string("caf\xE9"),
        std::string("\xEF\xBB\xBF\xE6\x97\xA5\xE6\x9C\xAC and a stray \xC3"),    // UTF-8 behind a mark
        std::string("\xFF\xFE" "a\0b\0\x3D\xD8\x00\xDE", 10),                    // UTF-16LE, a pair
        std::string("\xFE\xFF\0a\xD8\x3D", 6),                                   // UTF-16BE, a lone lead
        std::string("\xEF\xBB"),                                                 // half a mark
        std::string(),
        std::string("Ust"),
    };
    TerrainType reused;
    for (const std::string& raw : raw_names) {
        SCOPED_TRACE(::testing::Message() << raw.size() << " bytes");
        Lay lay;
        lay.u16(static_cast<std::uint16_t>(raw.size())).raw(raw).pad_to((2 + raw.size() + 3) / 4 * 4);
        lay.u32(0xFF00FF00u).u32(0);
        std::string_view trimmed = raw;
        while (!trimmed.empty() && trimmed.back() == '\0') trimmed.remove_suffix(1);
        const std::string want =
            decode_text({reinterpret_cast<const std::uint8_t*>(trimmed.data()), trimmed.size()});
        const auto fresh = decode<TerrainType>(lay.b);
        ASSERT_TRUE(fresh.result.has_value());
        EXPECT_EQ(fresh.result->terrain_name, want);
        RecordCursor reader(lay.b);
        ASSERT_TRUE(TerrainType::unpack_into(reader, reused).has_value());
        EXPECT_EQ(reused.terrain_name, want);
        EXPECT_EQ(reader.position(), lay.size());
    }
}

// Lists of fixed-layout records (alpha maps, road maps, terrain descriptors) are loaded whole when
// all their bytes are there, and otherwise fail at the first missing field: cut at every length,
// the read that fails begins at the last whole word and names the element and its list.
TEST(RegionDecode, ListsOfFixedRecordsWholeAndCutAtEveryLength) {
    Lay lay;
    lay.u32(512);  // base_tex_size
    lay.u32(3);    // corner maps at 0x4, elements from 0x8
    for (std::uint32_t i = 0; i < 3; ++i) lay.u32(8 + i).u32(0x4F003000u + i);
    lay.u32(2);  // side maps at 0x20
    for (std::uint32_t i = 0; i < 2; ++i) lay.u32(20 + i).u32(0x4F003010u + i);
    lay.u32(2);  // road maps at 0x34
    for (std::uint32_t i = 0; i < 2; ++i) lay.u32(30 + i).u32(0x4F003100u + i);
    lay.u32(2);  // terrain descriptors at 0x48, from 0x4C, 44 bytes each
    for (std::uint32_t i = 0; i < 2; ++i) {
        lay.u32(40 + i);
        for (std::uint32_t f = 0; f < 10; ++f) lay.u32(100 * (i + 1) + f);
    }
    ASSERT_EQ(lay.size(), 0xA4u);

    const auto whole = decode<TexMerge>(lay.b);
    ASSERT_TRUE(whole.result.has_value());
    EXPECT_EQ(whole.end, lay.size());
    const TexMerge& m = *whole.result;
    ASSERT_EQ(m.corner_terrain_maps.size(), 3u);
    EXPECT_EQ(m.corner_terrain_maps[2].t_code, 10u);
    EXPECT_EQ(m.corner_terrain_maps[2].texture_id, 0x4F003002u);
    ASSERT_EQ(m.side_terrain_maps.size(), 2u);
    EXPECT_EQ(m.side_terrain_maps[1].texture_id, 0x4F003011u);
    ASSERT_EQ(m.road_maps.size(), 2u);
    EXPECT_EQ(m.road_maps[1].r_code, 31u);
    ASSERT_EQ(m.terrain_desc.size(), 2u);
    EXPECT_EQ(m.terrain_desc[1].terrain_type, 41u);
    EXPECT_EQ(m.terrain_desc[1].terrain_tex.texture_id, 200u);
    EXPECT_EQ(m.terrain_desc[1].terrain_tex.max_vert_bright, 202u);
    EXPECT_EQ(m.terrain_desc[1].terrain_tex.min_vert_hue, 207u);
    EXPECT_EQ(m.terrain_desc[1].terrain_tex.detail_texture_id, 209u);
    EXPECT_EQ(packed(m), lay.b);

    struct List {
        std::size_t count_at, first, element_size, count;
    };
    const List lists[] = {{0x4, 0x8, 8, 3}, {0x20, 0x24, 8, 2}, {0x34, 0x38, 8, 2}, {0x48, 0x4C, 44, 2}};
    for (std::size_t len = 0; len < lay.size(); ++len) {
        SCOPED_TRACE(::testing::Message() << "cut to " << len);
        const auto cut = decode<TexMerge>(Bytes(lay.b.begin(), lay.b.begin() + static_cast<std::ptrdiff_t>(len)));
        ASSERT_FALSE(cut.result.has_value());
        const ReadError& e = cut.result.error();
        EXPECT_EQ(e, ReadError::end_of_data());
        const std::size_t at = len & ~std::size_t{3};
        EXPECT_EQ(e.offset, std::optional<std::uint64_t>(at));
        EXPECT_EQ(e.wanted, 4u);
        std::string where;
        for (const List& l : lists) {
            if (at < l.first || at >= l.first + l.count * l.element_size) continue;
            const std::size_t index = (at - l.first) / l.element_size;
            where = "element " + std::to_string(index) + " of the list at " + hex_text(l.count_at);
            const bool in_tex = l.element_size == 44 && (at - l.first) % 44 >= 4;
            EXPECT_EQ(e.message().find("TerrainTex in TMTerrainDesc") != std::string::npos, in_tex) << e.message();
        }
        if (where.empty()) {
            EXPECT_EQ(e.message().find("element"), std::string::npos) << e.message();
        } else {
            EXPECT_NE(e.message().find(where), std::string::npos) << e.message();
        }
    }
}

}  // namespace
}  // namespace brenvold_dat
