// FileMap, the flat id -> entry map: lookups, replacement, iteration, copies, and ids laid out to
// collide under a weak hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>

#include "brenvold_dat/file_map.hpp"

using namespace brenvold_dat;

namespace {

DatFileEntry entry(std::uint32_t id, std::uint32_t offset) { return DatFileEntry{offset & 1u, id, offset, offset / 3, 7, 9}; }

// Everything a caller can observe of the map must agree with a plain ordered model.
void expect_same(const FileMap& map, const std::map<std::uint32_t, DatFileEntry>& model) {
    ASSERT_EQ(map.size(), model.size());
    EXPECT_EQ(map.empty(), model.empty());
    std::map<std::uint32_t, DatFileEntry> seen;
    for (const auto& [id, e] : map) {
        EXPECT_TRUE(seen.emplace(id, e).second) << "id " << id << " visited twice";
        EXPECT_EQ(e.id, id);
    }
    EXPECT_EQ(seen, model);
    EXPECT_EQ(static_cast<std::size_t>(std::distance(map.begin(), map.end())), model.size());
    for (const auto& [id, e] : model) {
        ASSERT_TRUE(map.contains(id)) << id;
        EXPECT_EQ(map.count(id), 1u);
        EXPECT_EQ(map.at(id), e);
        const auto it = map.find(id);
        ASSERT_NE(it, map.end());
        EXPECT_EQ(it->first, id);
        EXPECT_EQ(it->second, e);
    }
}

TEST(FileMap, EmptyMapFindsNothing) {
    const FileMap map;
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.begin(), map.end());
    EXPECT_EQ(map.find(0), map.end());
    EXPECT_FALSE(map.contains(0));
    EXPECT_EQ(map.count(12), 0u);
    EXPECT_THROW((void)map.at(0), std::out_of_range);
}

TEST(FileMap, InsertReplacesAndKeepsOneEntryPerId) {
    FileMap map;
    auto [first, inserted] = map.insert_or_assign(0, entry(0, 100));  // id 0 is an ordinary key
    EXPECT_TRUE(inserted);
    EXPECT_EQ(first->second.offset, 100u);
    auto [again, inserted_again] = map.insert_or_assign(0, entry(0, 200));
    EXPECT_FALSE(inserted_again);
    EXPECT_EQ(again->second.offset, 200u);
    map.insert_or_assign(0xFFFFFFFFu, entry(0xFFFFFFFFu, 300));
    expect_same(map, {{0, entry(0, 200)}, {0xFFFFFFFFu, entry(0xFFFFFFFFu, 300)}});
    EXPECT_THROW((void)map.at(1), std::out_of_range);
}

// Growth, replacement and lookups across many sizes, against the model, with ids of the shapes
// directories have: dense runs, sparse random ids, and multiples of large powers of two (which
// collide in every slot of a table indexed by their low bits).
TEST(FileMap, AgreesWithAModelWhileGrowing) {
    struct Case {
        const char* name;
        std::uint32_t (*id)(std::uint32_t i, std::mt19937& rng);
        std::uint32_t count;
    };
    const Case cases[] = {
        {"dense", [](std::uint32_t i, std::mt19937&) { return 0x13000000u + i; }, 5000},
        {"random", [](std::uint32_t, std::mt19937& rng) { return static_cast<std::uint32_t>(rng()); }, 20000},
        {"multiples of 2^16", [](std::uint32_t i, std::mt19937&) { return i << 16; }, 65536},
        {"multiples of 2^24", [](std::uint32_t i, std::mt19937&) { return (i % 256) << 24; }, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(5);
        FileMap map;
        std::map<std::uint32_t, DatFileEntry> model;
        for (std::uint32_t i = 0; i < c.count; ++i) {
            const std::uint32_t id = c.id(i, rng);
            map.insert_or_assign(id, entry(id, i));
            model[id] = entry(id, i);  // a repeated random id replaces its entry
        }
        // Replace every third id with a new entry.
        std::uint32_t k = 0;
        for (auto& [id, e] : model) {
            if (k++ % 3 == 0) {
                e = entry(id, 1000000 + k);
                map.insert_or_assign(id, e);
            }
        }
        expect_same(map, model);
    }
}

// find() hands out an iterator at the element's place in the iteration, so that iterating from
// it visits exactly the elements that follow.
TEST(FileMap, FindGivesTheIteratorOfTheIteration) {
    FileMap map;
    for (std::uint32_t i = 0; i < 1000; ++i) map.insert_or_assign(i * 7919u, entry(i * 7919u, i));
    std::ptrdiff_t place = 0;
    for (auto it = map.begin(); it != map.end(); ++it, ++place) {
        EXPECT_EQ(std::distance(map.begin(), map.find(it->first)), place);
        EXPECT_EQ(map.find(it->first), it);
    }
    EXPECT_EQ(std::count_if(map.begin(), map.end(), [](const auto& kv) { return kv.first % 2 == 0; }), 500);
}

TEST(FileMap, CopiesAreIndependentAndMovesEmptyTheSource) {
    FileMap a;
    for (std::uint32_t i = 0; i < 100; ++i) a.insert_or_assign(i, entry(i, i));
    FileMap b = a;
    b.insert_or_assign(5, entry(5, 555));
    b.insert_or_assign(1000, entry(1000, 1));
    EXPECT_EQ(a.at(5).offset, 5u);
    EXPECT_FALSE(a.contains(1000));
    EXPECT_EQ(b.size(), 101u);

    FileMap c = std::move(b);
    EXPECT_EQ(c.size(), 101u);
    EXPECT_EQ(c.at(5).offset, 555u);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
    EXPECT_FALSE(b.contains(5));
    b.insert_or_assign(9, entry(9, 9));  // and usable
    EXPECT_EQ(b.size(), 1u);

    a = c;
    EXPECT_EQ(a.at(5).offset, 555u);
    a = FileMap();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(c.size(), 101u);
}

TEST(FileMap, ReserveAndClearKeepTheMapUsable) {
    FileMap map;
    map.reserve(10000);
    for (std::uint32_t i = 0; i < 10000; ++i) map.insert_or_assign(i * 3, entry(i * 3, i));
    EXPECT_EQ(map.size(), 10000u);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.contains(3));
    map.insert_or_assign(3, entry(3, 1));
    expect_same(map, {{3, entry(3, 1)}});
}

}  // namespace
