/*
 * Checks the settings helpers. The geo lookup switch is off only for the listed off-words once
 * trimmed and lowercased. geoLookupEnabled reads PARVEL_GEOLOOKUP anew on each call. The data
 * directory is built from a ProgramData path or a temp path, and paths are cleaned by text alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "service/settings.h"

using namespace parvel::service;

namespace {

TEST(GeoSwitch, OffWordsAfterTrimAndLowerCase) {
    for (const char *off : {"0", "false", "off", " Off ", "FALSE", "disabled", "No", "\tno\n"})
        EXPECT_FALSE(geoLookupSwitchOn(off)) << off;
    // Empty and whitespace-only values count as on, and so do words near an off-word such as "of
    // f".
    for (const char *on : {"", "1", "true", "nei", "of f", "yes", "   "})
        EXPECT_TRUE(geoLookupSwitchOn(on)) << on;
}

TEST(GeoSwitch, ReadsTheEnvironmentOnEveryCall) {
    ::unsetenv("PARVEL_GEOLOOKUP");
    EXPECT_TRUE(geoLookupEnabled());
    ::setenv("PARVEL_GEOLOOKUP", " off ", 1);
    EXPECT_FALSE(geoLookupEnabled());
    ::setenv("PARVEL_GEOLOOKUP", "1", 1);
    EXPECT_TRUE(geoLookupEnabled());
    ::unsetenv("PARVEL_GEOLOOKUP");
}

TEST(DataDir, FromProgramDataOrTemp) {
    EXPECT_EQ(dataDirFor(std::string("/srv/ProgramData"), "/tmp"), "/srv/ProgramData/Korvalt/Parvel");
    EXPECT_EQ(dataDirFor(std::string("/srv//data/./x/"), "/tmp"), "/srv/data/x/Korvalt/Parvel");
    // An empty ProgramData string falls back to the temp path, just as nullopt does, and a
    // trailing slash on the temp path is dropped.
    EXPECT_EQ(dataDirFor(std::string(""), "/var/tmp/"), "/var/tmp/Parvel");
    EXPECT_EQ(dataDirFor(std::nullopt, "/tmp"), "/tmp/Parvel");
}

TEST(CleanSlashPath, LexicalRules) {
    // A ".." at the root is dropped, but at the start of a relative path it is kept.
    const std::pair<const char *, const char *> cases[] = {
        {"", "."},       {"a//b", "a/b"},    {"/a/./b/", "/a/b"}, {"/../a", "/a"},
        {"../a", "../a"}, {"a/../..", ".."}, {"/", "/"},          {"a/b/../c", "a/c"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(cleanSlashPath(in), out) << in;
}

} // namespace
