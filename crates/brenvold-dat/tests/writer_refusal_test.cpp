// Input the writer cannot write is an error it returns, never a stop of the process: a block
// size with no room for payload, an archive past the format's 4 GiB of addresses.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"

namespace brenvold_dat {
namespace {

// Memory that is reserved, never touched: a content that claims more than 4 GiB without
// costing any. The writer must refuse it before it reads a byte.
class UntouchedBytes {
public:
    explicit UntouchedBytes(std::size_t size) : size_(size) {
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        bytes_ = p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
    }
    ~UntouchedBytes() {
        if (bytes_) ::munmap(const_cast<std::uint8_t*>(bytes_), size_);
    }
    std::span<const std::uint8_t> span() const { return {bytes_, size_}; }
    bool ok() const { return bytes_ != nullptr; }

private:
    const std::uint8_t* bytes_ = nullptr;
    std::size_t size_;
};

std::size_t entries_in(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(WriterRefusal, InputItCannotWriteIsAnErrorAndNothingIsWritten) {
    const UntouchedBytes huge((std::size_t{1} << 32) + 1);
    ASSERT_TRUE(huge.ok());
    const std::vector<std::uint8_t> small(3000, 0x5A);
    struct Case {
        const char* name;
        std::uint32_t block_size;
        ChainLayout layout;
        std::span<const std::uint8_t> content;
        std::string error;
    };
    const std::string past_4gib = "the archive would grow past the format's 4 GiB of block addresses";
    const Case cases[] = {
        {"more than 4 GiB, contiguous", 1024, ChainLayout::Contiguous, huge.span(), past_4gib},
        {"more than 4 GiB, scattered", 1024, ChainLayout::Scattered, huge.span(), past_4gib},
        {"block size 4", 4, ChainLayout::Contiguous, small, "a block size of 4 leaves no room for payload"},
        {"block size 0", 0, ChainLayout::Scattered, small, "a block size of 0 leaves no room for payload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        ArchiveWriter w(c.block_size, c.layout);
        EXPECT_EQ(w.add_file(0x55000001, small).offset != 0, c.block_size > 4);  // stored while it fits
        EXPECT_EQ(w.store(c.content), 0u);
        ASSERT_NE(w.error(), nullptr);
        EXPECT_EQ(w.error()->kind(), DatError::Kind::Other);
        EXPECT_EQ(w.error()->message().rfind(c.error, 0), 0u) << w.error()->message();
        const DatError first = *w.error();

        // Later input is not stored either, and the first error stands.
        EXPECT_EQ(w.add_file(0x55000002, small).offset, 0u);
        EXPECT_EQ(*w.error(), first);

        auto image = w.finish();
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error(), first);
        auto written = w.write_to(dir / "out.dat");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), first);
        EXPECT_EQ(entries_in(dir.path()), 0u);  // neither the archive nor a temporary file
    }
}

TEST(WriterRefusal, CompressIntoTooSmallAnOutputWritesNothing) {
    const std::vector<std::uint8_t> content(100, 0x41);
    std::vector<std::uint8_t> out(compress_lrs_bound(content.size()) - 1, 0xEE);
    EXPECT_EQ(compress_lrs_into(content, out, CompressEffort::Fast), 0u);
    EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0xEE));
}

}  // namespace
}  // namespace brenvold_dat
