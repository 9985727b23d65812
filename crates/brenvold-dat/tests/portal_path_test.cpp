// get_portal_dat_path: the environment variable first, then <library>/../../dats/portal.dat.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "brenvold_dat/utils.hpp"
#include "support/archive_fixtures.hpp"

using namespace brenvold_dat;

namespace {

class PortalPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* v = std::getenv("BRENVOLD_PORTAL_DAT")) saved_ = v;
        ::unsetenv("BRENVOLD_PORTAL_DAT");
        struct stat st {};
        default_existed_ = ::stat(default_path().c_str(), &st) == 0;
    }
    void TearDown() override {
        if (saved_) ::setenv("BRENVOLD_PORTAL_DAT", saved_->c_str(), 1);
        else ::unsetenv("BRENVOLD_PORTAL_DAT");
        if (made_default_) std::filesystem::remove(default_path());
    }
    static std::filesystem::path default_path() {
        return std::string(library_directory()) + "/../../dats/portal.dat";
    }
    // Puts a file at the default location for the test, unless a real archive is there.
    bool make_default() {
        if (default_existed_) return false;
        std::filesystem::create_directories(default_path().parent_path());
        std::ofstream(default_path()) << "x";
        made_default_ = true;
        return true;
    }

    test_support::TempDir dir;
    std::optional<std::string> saved_;
    bool default_existed_ = false;
    bool made_default_ = false;
};

TEST_F(PortalPathTest, EnvironmentVariableNamingAnythingThatExistsIsReturnedVerbatim) {
    const auto file = dir / "p.dat";
    std::ofstream(file) << "x";
    for (const std::string& value : {file.string(), dir.path().string(), std::string("/proc/../proc/self")}) {
        ::setenv("BRENVOLD_PORTAL_DAT", value.c_str(), 1);
        auto got = get_portal_dat_path();
        ASSERT_TRUE(got) << value;
        EXPECT_EQ(got->native(), value);
    }
}

TEST_F(PortalPathTest, RelativeValueStaysRelative) {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::ofstream("rel.dat") << "x";
    ::setenv("BRENVOLD_PORTAL_DAT", "rel.dat", 1);
    auto got = get_portal_dat_path();
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->native(), "rel.dat");
}

TEST_F(PortalPathTest, FallsBackToTheDefaultLocationUnnormalised) {
    if (!make_default()) GTEST_SKIP() << "an archive is at the default location";
    for (const char* value : std::initializer_list<const char*>{"", "/nonexistent/portal.dat", nullptr}) {
        if (value) ::setenv("BRENVOLD_PORTAL_DAT", value, 1);
        else ::unsetenv("BRENVOLD_PORTAL_DAT");
        auto got = get_portal_dat_path();
        ASSERT_TRUE(got) << (value ? value : "(unset)");
        EXPECT_EQ(got->native(), default_path().native());
    }
}

TEST_F(PortalPathTest, NothingAnywhereGivesNothing) {
    if (default_existed_) GTEST_SKIP() << "an archive is at the default location";
    ::setenv("BRENVOLD_PORTAL_DAT", "/nonexistent/portal.dat", 1);
    EXPECT_FALSE(get_portal_dat_path());
    ::setenv("BRENVOLD_PORTAL_DAT", "\xff\xfe", 1);  // not Unicode: ignored
    EXPECT_FALSE(get_portal_dat_path());
}

}  // namespace
