// GameTime: the calendar section of a Region record, with TimeOfDay and Season. unpack and
// unpack_into as for the Region's other sub-records (file_type/region.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brenvold_dat/cursor.hpp"
#include "brenvold_dat/record_writer.hpp"

namespace brenvold_dat {

struct TimeOfDay {
    float start = 0;
    bool is_night = false;  // stored as u32: any value but 0 is true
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

struct GameTime {
    double zero_time_of_year = 0;
    std::uint32_t zero_year = 0;
    float day_length = 0;
    std::uint32_t days_per_year = 0;
    std::string year_spec;
    std::vector<TimeOfDay> times_of_day;
    std::vector<std::string> days_of_week;
    std::vector<Season> seasons;

    static Result<GameTime, ReadError> unpack(RecordCursor& reader);
    static Result<void, ReadError> unpack_into(RecordCursor& reader, GameTime& out);
    void pack(RecordWriter& writer) const;
};

}  // namespace brenvold_dat
