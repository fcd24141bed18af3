/*
 * Checks the fixed API, data-wrapper and protocol version texts that PlovanClient reports, and
 * that it judges the library compatible. It also checks that the software version's three numbers
 * equal PLOVAN_EXPECTED_RELEASE and that its text continues past them after a "+".
 */
#include "plovan/plovan_client.h"

#include <gtest/gtest.h>

#include <string>

namespace plovan {
namespace {

TEST(VersionTest, Getters) {
    EXPECT_EQ(PlovanClient::get_api_version().text, "7.1.0");
    EXPECT_EQ(PlovanClient::get_data_wrappers_version().text, "1.1.0");
    EXPECT_EQ(PlovanClient::get_protocol_version().text, "16.0.0");
    EXPECT_TRUE(PlovanClient::check_library_compatibility());
}

TEST(VersionTest, SoftwareVersionComesFromTheBuild) {
    const VersionTag version = PlovanClient::get_software_version();
    const std::string release = std::to_string(version.major) + "." +
            std::to_string(version.minor) + "." + std::to_string(version.patch);
    EXPECT_EQ(release, PLOVAN_EXPECTED_RELEASE);
    // The text must be "major.minor.patch+" followed by at least one more character. The ASSERT
    // stops the test before substr runs when the text is too short.
    ASSERT_GT(version.text.size(), release.size() + 1);
    EXPECT_EQ(version.text.substr(0, release.size() + 1), release + "+");
}

}  // namespace
}  // namespace plovan
