// The calendar section of a Region: its stored layout by hand-laid bytes, flags, and failures.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brenvold_dat/file_type/game_time.hpp"

namespace brenvold_dat {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_u16(Bytes& b, std::uint16_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void put_u32(Bytes& b, std::uint32_t v) { put_u16(b, std::uint16_t(v)); put_u16(b, std::uint16_t(v >> 16)); }
void put_f32(Bytes& b, float v) { put_u32(b, std::bit_cast<std::uint32_t>(v)); }
void put_f64(Bytes& b, double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    put_u32(b, std::uint32_t(bits));
    put_u32(b, std::uint32_t(bits >> 32));
}
// A short-form string laid by hand: length, bytes, zeros up to a multiple of 4.
void put_str(Bytes& b, std::string_view raw) {
    put_u16(b, static_cast<std::uint16_t>(raw.size()));
    b.insert(b.end(), raw.begin(), raw.end());
    while (b.size() % 4 != 0) b.push_back(0);
}

Bytes pack(const GameTime& time) {
    RecordWriter writer;
    time.pack(writer);
    return std::move(writer).take();
}

// A calendar with a 3-byte year_spec, whose count therefore starts at offset 28, four times of
// day with the given night flags, the day names "M" and `second_day`, and one season.
Bytes laid_calendar(const std::uint32_t (&flags)[4], std::string_view second_day) {
    Bytes b;
    put_f64(b, 1234.5);
    put_u32(b, 10);
    put_f32(b, 1234.5f);
    put_u32(b, 97);
    put_str(b, "Vo.");  // 2 + 3 bytes from offset 20, 3 skipped
    EXPECT_EQ(b.size(), 28u);
    put_u32(b, 4);
    for (std::uint32_t i = 0; i < 4; ++i) {
        put_f32(b, 0.25f * static_cast<float>(i));
        put_u32(b, flags[i]);
        put_str(b, std::string(i, 'n'));
    }
    put_u32(b, 2);
    const std::size_t day = b.size();
    put_str(b, "M");  // a 1-byte name on a multiple of 4 takes 2 + 1 + 1 bytes
    EXPECT_EQ(b.size(), day + 4);
    put_str(b, second_day);
    put_u32(b, 1);
    put_u32(b, 40);
    put_str(b, "Halvix");  // ends on a multiple of 4: the record's last byte is text
    return b;
}

const std::uint32_t kAnyFlags[4] = {0, 1, 2, 0xFFFFFFFF};
const std::string_view kZeroPaddedDay("Tu\0\0", 4);  // trailing zero bytes are dropped

TEST(GameTimeLayout, HandLaidCalendarDecodes) {
    const Bytes bytes = laid_calendar(kAnyFlags, kZeroPaddedDay);
    RecordCursor reader(bytes);
    auto time = GameTime::unpack(reader);
    ASSERT_TRUE(time.has_value()) << time.error().debug_text();
    EXPECT_EQ(reader.position(), bytes.size());
    EXPECT_EQ(time->zero_time_of_year, 1234.5);
    EXPECT_EQ(time->zero_year, 10u);
    EXPECT_EQ(time->day_length, 1234.5f);
    EXPECT_EQ(time->days_per_year, 97u);
    EXPECT_EQ(time->year_spec, "Vo.");
    ASSERT_EQ(time->times_of_day.size(), 4u);
    const bool night[] = {false, true, true, true};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(time->times_of_day[i].start, 0.25f * static_cast<float>(i));
        EXPECT_EQ(time->times_of_day[i].is_night, night[i]) << "flag #" << i;
        EXPECT_EQ(time->times_of_day[i].name, std::string(i, 'n'));
    }
    EXPECT_EQ(time->days_of_week, (std::vector<std::string>{"M", "Tu"}));
    ASSERT_EQ(time->seasons.size(), 1u);
    EXPECT_EQ(time->seasons[0].start, 40u);
    EXPECT_EQ(time->seasons[0].name, "Halvix");
}

TEST(GameTimeLayout, EncoderWritesTheSameLayout) {
    GameTime time;
    time.zero_time_of_year = 1234.5;
    time.zero_year = 10;
    time.day_length = 1234.5f;
    time.days_per_year = 97;
    time.year_spec = "Vo.";
    for (std::uint32_t i = 0; i < 4; ++i) time.times_of_day.push_back({0.25f * static_cast<float>(i), i != 0, std::string(i, 'n')});
    time.days_of_week = {"M", "Tu"};
    time.seasons = {{40, "Halvix"}};
    // A night flag is written as 1, and a text without the zero bytes it lost.
    const std::uint32_t flags[4] = {0, 1, 1, 1};
    EXPECT_EQ(pack(time), laid_calendar(flags, "Tu"));
}

TEST(GameTimeLayout, EmptyListsAreThreeZeroCounts) {
    GameTime empty;
    const Bytes bytes = pack(empty);
    ASSERT_EQ(bytes.size(), 20u + 4 + 12);
    EXPECT_EQ(bytes, Bytes(36, 0));
    RecordCursor reader(bytes);
    auto time = GameTime::unpack(reader);
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(reader.position(), 36u);
    EXPECT_TRUE(time->times_of_day.empty() && time->days_of_week.empty() && time->seasons.empty());
}

TEST(GameTimeDecode, TruncationAnywhereFailsWithEndOfData) {
    const Bytes bytes = laid_calendar(kAnyFlags, kZeroPaddedDay);  // ends inside the last Season
    for (std::size_t len = 0; len < bytes.size(); ++len) {
        const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
        RecordCursor reader(prefix);
        auto time = GameTime::unpack(reader);
        ASSERT_FALSE(time.has_value()) << "prefix of " << len;
        EXPECT_EQ(time.error(), ReadError::end_of_data()) << "prefix of " << len;
    }
}

}  // namespace
}  // namespace brenvold_dat
