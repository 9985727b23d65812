// GameTime: the calendar section of a Region record, with TimeOfDay and Season. unpack and
// unpack_into as for the Region's other sub-records (file_type/region.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "brenvold_dat/cursor.hpp"
#include "brenvold_dat/file_type/record_layout.hpp"
#include "brenvold_dat/record_writer.hpp"

namespace brenvold_dat {

// Its stored form ends in a text, so records in a list differ in size: the next one can be found
// only by decoding this one.
struct TimeOfDay {
    float start = 0;
    bool is_night = false;  // stored as u32: any value but 0 is true
    // The stored length is a u16, so a text can take at most 65535 bytes.
    std::string name;

    static Result<TimeOfDay, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, TimeOfDay& out);
    void pack(RecordWriter& writer) const;
};

struct Season {
    std::uint32_t start = 0;
    std::string name;

    static Result<Season, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, Season& out);
    void pack(RecordWriter& writer) const;
};

// The numbers before year_spec take 8 + 4 + 4 + 4 = 20 bytes, so from the start of the section
// zero_year lies at byte 8, day_length at 12, days_per_year at 16 and year_spec at 20. What
// follows that text has no fixed offset.
struct GameTime {
    double zero_time_of_year = 0;
    std::uint32_t zero_year = 0;
    float day_length = 0;
    std::uint32_t days_per_year = 0;
    std::string year_spec;
    // Each of the three lists is stored behind its own u32 count, so an empty one still takes 4
    // bytes.
    std::vector<TimeOfDay> times_of_day;
    std::vector<std::string> days_of_week;
    std::vector<Season> seasons;

    static Result<GameTime, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, GameTime& out);
    void pack(RecordWriter& writer) const;
};

// --- layout tables (file_type/record_layout.hpp) ---

template <>
struct RecordLayout<TimeOfDay> {
    static constexpr const char* name = "TimeOfDay";
    static constexpr auto fields =
        std::make_tuple(field("start", &TimeOfDay::start), field("is_night", &TimeOfDay::is_night),
                        field("name", &TimeOfDay::name));
};

template <>
struct RecordLayout<Season> {
    static constexpr const char* name = "Season";
    static constexpr auto fields = std::make_tuple(field("start", &Season::start), field("name", &Season::name));
};

// The 64-bit float comes first and is not aligned to 8.
template <>
struct RecordLayout<GameTime> {
    static constexpr const char* name = "GameTime";
    // There is no stored_order here, so the tuple's order is the byte order as well as the shown
    // one: moving an entry changes which bytes each later field is read from, while moving a
    // member of the struct does not.
    static constexpr auto fields = std::make_tuple(
        field("zero_time_of_year", &GameTime::zero_time_of_year), field("zero_year", &GameTime::zero_year),
        field("day_length", &GameTime::day_length), field("days_per_year", &GameTime::days_per_year),
        field("year_spec", &GameTime::year_spec), field("times_of_day", &GameTime::times_of_day),
        field("days_of_week", &GameTime::days_of_week), field("seasons", &GameTime::seasons));
};

}  // namespace brenvold_dat
