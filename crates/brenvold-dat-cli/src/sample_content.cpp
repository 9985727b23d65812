// Content generators of the sample archives.
//
// Nothing here models any real archive's data: names are syllables strung together by the
// generator, references point at types that mean nothing, and every count and value of a Region
// is drawn from a range chosen only so that the decoder meets lists of none, one and many,
// optional sections present and absent, and modulation bounds in every order.
#include "sample_content.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "brenvold_dat/file_type/region.hpp"
#include "brenvold_dat/record_writer.hpp"

namespace brenvold_dat::cli {

namespace {

// Letters the names are made of: an onset, a vowel and sometimes a closing consonant per
// syllable. Accented vowels are UTF-8, two bytes each.
constexpr std::string_view kOnsets[] = {"b", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z",
                                        "sk", "tr", "br", "st", "ch"};
constexpr std::string_view kVowels[] = {"a", "e", "i", "o", "u", "ai", "ou", "y"};
constexpr std::string_view kAccented[] = {"\u00E9", "\u00F8", "\u00E4", "\u00F1", "\u00FB"};
constexpr std::string_view kCodas[] = {"n", "r", "l", "s", "m", "k"};

std::string syllables(Rng& rng, std::uint32_t count, bool allow_accent) {
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) {
        out += rng.pick(kOnsets);
        out += allow_accent && rng.chance(0.05) ? rng.pick(kAccented) : rng.pick(kVowels);
        if (rng.chance(0.25)) out += rng.pick(kCodas);
    }
    return out;
}

}  // namespace

std::string made_up_name(Rng& rng, std::uint32_t min_syllables, std::uint32_t max_syllables) {
    std::string name = syllables(rng, rng.between(min_syllables, max_syllables), true);
    name[0] = static_cast<char>(name[0] - 'a' + 'A');  // every onset starts with an ASCII letter
    if (rng.chance(0.15)) name += " " + std::to_string(rng.between(2, 99));
    return name;
}

std::uint32_t reference_id(Rng& rng) { return ((0x40u + rng.below(0x40)) << 24) | rng.below(0x4000); }

// Made-up words with numbers and line breaks: the kind of content an LZ coder halves or better.
// Each file draws its own vocabulary of 48 words, so that files differ but each repeats itself.
std::vector<std::uint8_t> text_content(std::size_t n, Rng& rng) {
    std::vector<std::string> vocabulary(48);
    for (std::string& word : vocabulary) word = syllables(rng, rng.between(1, 3), false);
    std::vector<std::uint8_t> out;
    out.reserve(n + 16);
    while (out.size() < n) {
        const std::uint64_t r = rng.next();
        const std::string& word = vocabulary[r % vocabulary.size()];
        out.insert(out.end(), word.begin(), word.end());
        if ((r >> 8) % 11 == 0) {
            const std::string num = std::to_string((r >> 16) % 5000);
            out.insert(out.end(), num.begin(), num.end());
        }
        const unsigned sep = (r >> 32) % 16;
        out.push_back(sep == 0 ? '\n' : sep == 1 ? ';' : sep == 2 ? '.' : ' ');
    }
    out.resize(n);
    return out;
}

// Records of eight words: a serial, a point that walks in quarter steps, a weight from a few
// round values, one of the file's eight references and a flag word: moderately compressible.
std::vector<std::uint8_t> record_content(std::size_t n, Rng& rng) {
    RecordWriter w;
    const std::uint32_t first_serial = rng.below(1u << 20);
    std::uint32_t references[8];
    for (std::uint32_t& r : references) r = reference_id(rng);
    float x = 0, y = 0, z = 0;
    for (std::uint32_t i = 0; w.position() < n; ++i) {
        w.write_u32(first_serial + i);
        x += static_cast<float>(rng.below(9)) * 0.25f - 1.0f;
        y += static_cast<float>(rng.below(5)) * 0.25f - 0.5f;
        z = static_cast<float>(rng.below(6)) * 0.125f;
        w.write_f32(x);
        w.write_f32(y);
        w.write_f32(z);
        w.write_f32(static_cast<float>(rng.below(5)) * 0.5f);
        w.write_u32(rng.pick(references));
        w.write_u32(rng.chance(0.7) ? 0u : 1u << rng.below(6));
        w.write_u32(rng.below(3));
    }
    std::vector<std::uint8_t> out = std::move(w).take();
    out.resize(n);
    return out;
}

std::vector<std::uint8_t> noise_content(std::size_t n, Rng& rng) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t word = rng.next();
        for (std::size_t k = i; k < n && k < i + 8; ++k, word >>= 8) out[k] = static_cast<std::uint8_t>(word);
    }
    return out;
}

namespace {

std::uint32_t colour(Rng& rng) { return 0xFF000000u | rng.below(0x1000000); }

// A reference that is absent (0) a fraction `absent` of the time.
std::uint32_t maybe_reference(Rng& rng, double absent) { return rng.chance(absent) ? 0 : reference_id(rng); }

// `count` ascending values in [0, top), none twice where top allows.
std::vector<std::uint32_t> ascending(Rng& rng, std::uint32_t count, std::uint32_t top) {
    std::vector<std::uint32_t> v(count);
    for (auto& x : v) x = rng.below(top);
    std::sort(v.begin(), v.end());
    return v;
}

// Modulation bounds of one texture entry. The survey reports bounds as they are stored, so a
// tenth of the pairs are equal and a tenth have their minimum above their maximum.
void bounds(Rng& rng, std::uint32_t top, std::uint32_t& min, std::uint32_t& max) {
    const std::uint32_t kind = rng.below(10);
    min = rng.below(top / 2 + 1);
    if (kind == 0) {
        max = min;
    } else if (kind == 1) {
        max = min > 0 ? rng.below(min) : 0;
    } else {
        max = rng.between(min, top);
    }
}

TMTerrainDesc sample_desc(std::uint32_t terrain_type, Rng& rng) {
    TMTerrainDesc d;
    d.terrain_type = terrain_type;
    TerrainTex& t = d.terrain_tex;
    t.texture_id = reference_id(rng);
    t.tex_tiling = rng.between(1, 12);
    bounds(rng, 255, t.min_vert_bright, t.max_vert_bright);
    bounds(rng, 255, t.min_vert_saturate, t.max_vert_saturate);
    bounds(rng, 360, t.min_vert_hue, t.max_vert_hue);
    t.detail_tex_tiling = rng.between(1, 24);
    t.detail_texture_id = maybe_reference(rng, 0.2);
    return d;
}

GameTime sample_calendar(Rng& rng) {
    GameTime time;
    time.zero_time_of_year = rng.unit() * 1.0e6;
    time.zero_year = rng.below(1000);
    time.day_length = rng.f32(500.0f, 20000.0f);
    time.days_per_year = rng.between(10, 900);
    time.year_spec = made_up_name(rng, 1, 2);
    const std::uint32_t n_times = rng.between(1, 9);
    const std::vector<std::uint32_t> starts = ascending(rng, n_times, 1000);
    for (std::uint32_t i = 0; i < n_times; ++i) {
        time.times_of_day.push_back({static_cast<float>(starts[i]) / 1000.0f, rng.chance(0.4), made_up_name(rng, 1, 3)});
    }
    for (std::uint32_t i = 0, n = rng.between(0, 11); i < n; ++i) time.days_of_week.push_back(made_up_name(rng, 1, 3));
    const std::uint32_t n_seasons = rng.between(0, 7);
    for (std::uint32_t start : ascending(rng, n_seasons, time.days_per_year)) {
        time.seasons.push_back({start, made_up_name(rng, 2, 3)});
    }
    return time;
}

SkyDesc sample_sky(Rng& rng) {
    SkyDesc sky;
    sky.tick_size = 1.0 / rng.between(1, 12);
    sky.light_tick_size = 0.125 * rng.between(1, 40);
    for (std::uint32_t g = 0, n_groups = rng.between(1, 4); g < n_groups; ++g) {
        DayGroup group;
        group.chance_of_occur = rng.f32(0.0f, 100.0f);
        group.day_name = made_up_name(rng, 1, 3);
        const std::uint32_t n_objects = rng.between(0, 5);
        for (std::uint32_t i = 0; i < n_objects; ++i) {
            group.sky_objects.push_back({rng.f32(0, 0.5f), rng.f32(0.5f, 1), rng.f32(-45, 45), rng.f32(135, 225),
                                         rng.f32(-0.02f, 0.02f), rng.f32(-0.02f, 0.02f), reference_id(rng),
                                         maybe_reference(rng, 0.6), rng.below(16)});
        }
        for (std::uint32_t i = 0, n_times = rng.between(0, 6); i < n_times; ++i) {
            SkyTimeOfDay t{rng.f32(0, 1),      rng.f32(0, 3),      rng.f32(0, 360),      rng.f32(-90, 90),
                           colour(rng),        rng.f32(0, 1),      colour(rng),          rng.f32(0, 300),
                           rng.f32(300, 3000), colour(rng),        rng.below(4),         {}};
            for (std::uint32_t k = 0, n_replace = n_objects > 0 ? rng.below(4) : 0; k < n_replace; ++k) {
                t.sky_obj_replace.push_back({rng.below(n_objects), maybe_reference(rng, 0.5), rng.f32(0, 360),
                                             rng.f32(0, 1), rng.f32(0, 1), rng.f32(0, 1)});
            }
            group.sky_time.push_back(std::move(t));
        }
        sky.day_groups.push_back(std::move(group));
    }
    return sky;
}

SoundDesc sample_sound(Rng& rng) {
    SoundDesc sound;
    for (std::uint32_t i = 0, n = rng.between(0, 9); i < n; ++i) {
        AmbientSTBDesc stb{reference_id(rng), {}};
        for (std::uint32_t j = 0, k = rng.below(6); j < k; ++j) {
            stb.ambient_sounds.push_back({rng.below(500), rng.f32(0, 1), rng.f32(0, 0.5f), rng.f32(0.5f, 20),
                                          rng.f32(20, 120)});
        }
        sound.stb_descs.push_back(std::move(stb));
    }
    return sound;
}

SceneDesc sample_scene(Rng& rng) {
    SceneDesc scene;
    for (std::uint32_t i = 0, n = rng.between(0, 16); i < n; ++i) {
        SceneType type{static_cast<std::int32_t>(rng.below(20)) - 2, {}};
        for (std::uint32_t j = 0, k = rng.below(7); j < k; ++j) type.scenes.push_back(reference_id(rng));
        scene.scene_types.push_back(std::move(type));
    }
    return scene;
}

TerrainDesc sample_terrain(Rng& rng, std::uint32_t min_descs, std::uint32_t max_descs) {
    TerrainDesc terrain;
    for (std::uint32_t i = 0, n = rng.between(1, 40); i < n; ++i) {
        TerrainType t{made_up_name(rng, 2, 4), colour(rng), {}};
        for (std::uint32_t j = 0, k = rng.below(5); j < k; ++j) t.scene_types.push_back(rng.below(16));
        terrain.terrain_types.push_back(std::move(t));
    }
    terrain.land_surfaces.surf_type = rng.below(4);
    TexMerge& merge = terrain.land_surfaces.tex_merge;
    merge.base_tex_size = 1u << rng.between(5, 11);
    for (std::uint32_t i = 0, n = rng.below(7); i < n; ++i) merge.corner_terrain_maps.push_back({rng.below(64), reference_id(rng)});
    for (std::uint32_t i = 0, n = rng.below(5); i < n; ++i) merge.side_terrain_maps.push_back({rng.below(64), reference_id(rng)});
    for (std::uint32_t i = 0, n = rng.below(5); i < n; ++i) merge.road_maps.push_back({rng.below(64), reference_id(rng)});
    // Descriptor i describes terrain type i: the survey groups its rows by that number.
    for (std::uint32_t i = 0, n = rng.between(min_descs, max_descs); i < n; ++i) {
        merge.terrain_desc.push_back(sample_desc(i, rng));
    }
    return terrain;
}

Region sample_region(std::uint32_t id, Rng& rng, std::uint32_t min_descs, std::uint32_t max_descs) {
    Region r;
    r.id = id;
    r.region_number = id & 0xFFFFu;
    r.version = rng.between(1, 6);
    r.region_name = made_up_name(rng, 2, 5);
    LandDefs& land = r.land_defs;
    land.num_block_length = static_cast<std::int32_t>(rng.between(2, 48));
    land.num_block_width = static_cast<std::int32_t>(rng.between(2, 48));
    land.square_length = rng.f32(1.0f, 40.0f);
    land.l_block_length = static_cast<std::int32_t>(rng.between(8, 500));
    land.vertex_per_cell = static_cast<std::int32_t>(rng.between(1, 5));
    land.max_obj_height = rng.f32(10.0f, 1000.0f);
    land.sky_height = rng.f32(100.0f, 5000.0f);
    land.road_width = rng.f32(0.5f, 15.0f);
    float height = rng.f32(-50.0f, 50.0f);
    for (float& h : land.land_height_table) {
        h = height;
        height += rng.f32(0.0f, 6.0f);
    }
    r.game_time = sample_calendar(rng);

    // Each optional section is present in most Regions, absent from some.
    if (rng.chance(0.85)) r.parts_mask |= kPartsSound;
    if (rng.chance(0.85)) r.parts_mask |= kPartsScene;
    if (rng.chance(0.8)) r.parts_mask |= kPartsSky;
    if (rng.chance(0.75)) r.parts_mask |= kPartsMisc;
    if (r.parts_mask & kPartsSky) r.sky_info = sample_sky(rng);
    if (r.parts_mask & kPartsSound) r.sound_info = sample_sound(rng);
    if (r.parts_mask & kPartsScene) r.scene_info = sample_scene(rng);
    r.terrain_info = sample_terrain(rng, min_descs, max_descs);
    if (r.parts_mask & kPartsMisc) {
        r.region_misc = RegionMisc{rng.between(1, 4),      reference_id(rng), maybe_reference(rng, 0.5),
                                   rng.between(1, 256),    reference_id(rng), maybe_reference(rng, 0.3)};
    }
    return r;
}

}  // namespace

std::vector<std::uint8_t> region_content(std::uint32_t id, Rng& rng, std::uint32_t min_descs,
                                         std::uint32_t max_descs) {
    RecordWriter w;
    sample_region(id, rng, min_descs, max_descs).pack(w);
    return std::move(w).take();
}

}  // namespace brenvold_dat::cli
