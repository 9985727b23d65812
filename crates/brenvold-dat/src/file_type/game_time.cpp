// Decoding and encoding of the calendar section of a Region: GameTime, TimeOfDay, Season.
#include "brenvold_dat/file_type/game_time.hpp"

#include "record_fields.hpp"

namespace brenvold_dat {
namespace {

using detail::pack_list;
using detail::read_fields;
using detail::read_pstring_char_into;
using detail::unpack_fresh;
using detail::unpack_list;
using detail::write_fields;

// The 64-bit float comes first and is not aligned to 8; nothing but the strings aligns here.
constexpr auto kGameTimeScalars = std::make_tuple(&GameTime::zero_time_of_year, &GameTime::zero_year,
                                                  &GameTime::day_length, &GameTime::days_per_year);

// Fewest stored bytes per list element (a string is at least its 2-byte length).
constexpr std::size_t kMinString = 2;
constexpr std::size_t kMinTimeOfDay = 4 + 4 + kMinString;
constexpr std::size_t kMinSeason = 4 + kMinString;

}  // namespace

Result<void, ReadError> TimeOfDay::unpack_into(RecordCursor& reader, TimeOfDay& out) {
    BRENVOLD_TRY(out.start, reader.read_f32());
    BRENVOLD_TRY(const std::uint32_t night, reader.read_u32());
    out.is_night = night != 0;
    return read_pstring_char_into(reader, out.name);
}

Result<TimeOfDay, ReadError> TimeOfDay::unpack(RecordCursor& reader) { return unpack_fresh<TimeOfDay>(reader); }

void TimeOfDay::pack(RecordWriter& writer) const {
    writer.write_f32(start);
    writer.write_u32(is_night ? 1 : 0);
    writer.write_pstring_char(name);
}

Result<void, ReadError> Season::unpack_into(RecordCursor& reader, Season& out) {
    BRENVOLD_TRY(out.start, reader.read_u32());
    return read_pstring_char_into(reader, out.name);
}

Result<Season, ReadError> Season::unpack(RecordCursor& reader) { return unpack_fresh<Season>(reader); }

void Season::pack(RecordWriter& writer) const {
    writer.write_u32(start);
    writer.write_pstring_char(name);
}

Result<void, ReadError> GameTime::unpack_into(RecordCursor& reader, GameTime& out) {
    BRENVOLD_TRY_VOID(read_fields(reader, out, kGameTimeScalars));
    BRENVOLD_TRY_VOID(read_pstring_char_into(reader, out.year_spec));
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinTimeOfDay, out.times_of_day));
    BRENVOLD_TRY_VOID(unpack_list(reader, kMinString, out.days_of_week));
    return unpack_list(reader, kMinSeason, out.seasons);
}

Result<GameTime, ReadError> GameTime::unpack(RecordCursor& reader) { return unpack_fresh<GameTime>(reader); }

void GameTime::pack(RecordWriter& writer) const {
    write_fields(writer, *this, kGameTimeScalars);
    writer.write_pstring_char(year_spec);
    pack_list(writer, times_of_day);
    pack_list(writer, days_of_week);
    pack_list(writer, seasons);
}

}  // namespace brenvold_dat
