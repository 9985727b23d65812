// get_portal_dat_path: the environment variable first, then <library>/../../dats/portal.dat.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "brenvold_dat/utils.hpp"
#include "support/library_internals.hpp"
#include "support/archive_fixtures.hpp"

using namespace brenvold_dat;

namespace {

// Checks how the lookup picks a path: a variable value that names something existing wins and
// comes back unchanged, otherwise the default location is tried, otherwise nothing is returned.
// SetUp clears the process-wide variable and TearDown puts back what was there, so each fixture
// test starts with it unset. The default file is absent until a test calls make_default().
class PortalPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because the pointer from getenv may not survive the unsetenv that
        // follows.
        if (const char* v = std::getenv("BRENVOLD_PORTAL_DAT")) saved_ = v;
        ::unsetenv("BRENVOLD_PORTAL_DAT");
        // The default path climbs out of this directory with "..", which the system resolves only
        // if the directory exists.
        std::filesystem::create_directories(library_dir());
    }
    void TearDown() override {
        if (saved_) ::setenv("BRENVOLD_PORTAL_DAT", saved_->c_str(), 1);
        else ::unsetenv("BRENVOLD_PORTAL_DAT");
    }
    // A library directory of the test's own, two levels under its temporary directory, so that
    // nothing is written into the source tree and tests may run side by side.
    std::filesystem::path library_dir() const { return dir / "crates/brenvold-dat"; }
    std::filesystem::path default_path() const { return library_dir().native() + "/../../dats/portal.dat"; }
    void make_default() {
        std::filesystem::create_directories(dir / "dats");
        std::ofstream(dir / "dats/portal.dat") << "x";
    }
    std::optional<std::filesystem::path> lookup() const { return get_portal_dat_path(library_dir()); }

    test_support::TempDir dir;
    std::optional<std::string> saved_;
};

TEST(PortalPath, TheLibrarysOwnDirectoryIsTheDefault) {
    // Holds also where neither call finds a file, so no installed archive is needed.
    EXPECT_EQ(get_portal_dat_path(), get_portal_dat_path(library_directory()));
}

TEST_F(PortalPathTest, EnvironmentVariableNamingAnythingThatExistsIsReturnedVerbatim) {
    const auto file = dir / "p.dat";
    std::ofstream(file) << "x";
    // The last value would become /proc/self if it were normalised, which comparing the native
    // text would reveal.
    for (const std::string& value : {file.string(), dir.path().string(), std::string("/proc/../proc/self")}) {
        ::setenv("BRENVOLD_PORTAL_DAT", value.c_str(), 1);
        auto got = lookup();
        ASSERT_TRUE(got) << value;
        EXPECT_EQ(got->native(), value);
    }
}

TEST_F(PortalPathTest, RelativeValueStaysRelative) {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::ofstream("rel.dat") << "x";
    ::setenv("BRENVOLD_PORTAL_DAT", "rel.dat", 1);
    auto got = lookup();
    // The working directory belongs to the whole process, so it is restored before ASSERT_TRUE can
    // leave the test early.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->native(), "rel.dat");
}

TEST_F(PortalPathTest, FallsBackToTheDefaultLocationUnnormalised) {
    make_default();
    // An empty value, a path that does not exist and an unset variable must all lead to the
    // default.
    for (const char* value : std::initializer_list<const char*>{"", "/nonexistent/portal.dat", nullptr}) {
        if (value) ::setenv("BRENVOLD_PORTAL_DAT", value, 1);
        else ::unsetenv("BRENVOLD_PORTAL_DAT");
        auto got = lookup();
        ASSERT_TRUE(got) << (value ? value : "(unset)");
        EXPECT_EQ(got->native(), default_path().native());
    }
}

TEST_F(PortalPathTest, NothingAnywhereGivesNothing) {
    ::setenv("BRENVOLD_PORTAL_DAT", "/nonexistent/portal.dat", 1);
    EXPECT_FALSE(lookup());
    ::setenv("BRENVOLD_PORTAL_DAT", "\xff\xfe", 1);  // not Unicode: ignored
    EXPECT_FALSE(lookup());
}

}  // namespace
