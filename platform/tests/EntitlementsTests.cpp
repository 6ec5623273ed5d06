/*
 * Tests that entitlements parsed from JSON yield their application groups, or are refused with a
 * described error when the shape is wrong. It also checks that only listed groups get a container
 * under the data folder, that a listed group's user defaults file lives in that container, and
 * that a dependency provider's entitlements text replaces the current entitlements.
 * ApplicationGroupTest saves the current entitlements when it is built, and in TearDown restores
 * them and resets the shared defaults, so each test starts from the same process-wide state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Entitlements.h"
#include "platform/FileSystem.h"
#include "platform/UserDefaults.h"
#include "platform/script/ScriptRuntimeFactory.h"
#include "platform/testing/TemporaryApplicationFolders.h"

namespace platform {
namespace {

struct EntitlementsCase {
  std::string name;
  std::string json;
  std::optional<std::vector<std::string>> groups;  // nothing: refused
};

// The case name becomes the test name suffix, so it must be a valid identifier and unique among
// the cases.
std::string entitlementsCaseName(const ::testing::TestParamInfo<EntitlementsCase>& info) {
  return info.param.name;
}

class EntitlementsJsonTest : public ::testing::TestWithParam<EntitlementsCase> {};

TEST_P(EntitlementsJsonTest, ReadsTheApplicationGroups) {
  Error error;
  const auto entitlements = Entitlements::fromJson(GetParam().json, &error);
  // A case with no expected groups must fail and still leave a non-empty description in the error.
  if (!GetParam().groups) {
    EXPECT_FALSE(entitlements);
    EXPECT_FALSE(error.localizedDescription().empty());
    return;
  }
  ASSERT_TRUE(entitlements) << error.localizedDescription();
  // Compared as vectors, so the groups must come back in document order.
  EXPECT_EQ(entitlements->applicationGroups(), *GetParam().groups);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EntitlementsJsonTest,
    ::testing::Values(EntitlementsCase{"oneGroup", R"({"appGroups":["group.a"]})", {{"group.a"}}},
                      EntitlementsCase{"twoGroupsAndMore",
                                       R"({"appGroups":["group.a","group.b"],"other":true})",
                                       {{"group.a", "group.b"}}},
                      EntitlementsCase{"noGroups", "{}", {std::vector<std::string>{}}},
                      EntitlementsCase{"notJson", "{appGroups", std::nullopt},
                      EntitlementsCase{"notAnObject", R"(["group.a"])", std::nullopt},
                      EntitlementsCase{"groupsNotAList", R"({"appGroups":"group.a"})",
                                       std::nullopt},
                      EntitlementsCase{"groupNotText", R"({"appGroups":[1]})", std::nullopt}),
    entitlementsCaseName);

// Fresh folders, and the entitlements put back afterwards.
class ApplicationGroupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Entitlements::setCurrent(previous_);
    // Resetting the shared defaults keeps suites built under this test's entitlements and
    // temporary folders from carrying into later tests.
    UserDefaults::resetSharedInstances();
  }

  testing::TemporaryApplicationFolders folders_;
  // The member initializer runs before the test body changes anything, so this holds the
  // entitlements that were current beforehand.
  Entitlements previous_ = Entitlements::current();
};

TEST_F(ApplicationGroupTest, OnlyListedGroupsHaveAContainer) {
  Entitlements::setCurrent(Entitlements({"group.listed", ".."}));
  EXPECT_EQ(fs::containerForApplicationGroup("group.listed"),
            folders_.dataFolder() / "Shared" / "AppGroup" / "group.listed");
  EXPECT_EQ(fs::containerForApplicationGroup("group.other"), std::nullopt);
  // Group names match case-sensitively.
  EXPECT_EQ(fs::containerForApplicationGroup("GROUP.LISTED"), std::nullopt);
  // Listed, but it cannot name a folder of its own.
  EXPECT_EQ(fs::containerForApplicationGroup(".."), std::nullopt);

  // Empty entitlements list no groups, so the group that had a container a moment ago loses it.
  Entitlements::setCurrent(Entitlements());
  EXPECT_EQ(fs::containerForApplicationGroup("group.listed"), std::nullopt);
}

TEST_F(ApplicationGroupTest, AGroupsDefaultsLiveInItsContainer) {
  Entitlements::setCurrent(Entitlements({"group.listed"}));
  const auto group = UserDefaults::suite("group.listed");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->filePath(), folders_.dataFolder() / "Shared" / "AppGroup" / "group.listed" /
                                   "Library" / "Preferences" / "group.listed.plist");
  ASSERT_TRUE(group->set("language", "en"));
  EXPECT_TRUE(std::filesystem::exists(group->filePath()));

  // A suite for an unlisted group is still created, but falls back to the ordinary preferences
  // folder.
  const auto other = UserDefaults::suite("group.other");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->filePath(), folders_.preferencesFolder() / "group.other.plist");
}

class ProvidedEntitlementsDelegate : public script::ScriptRuntimeFactoryDelegate {
 public:
  std::optional<std::filesystem::path> sourceURL(const script::ScriptRuntime&) override {
    return std::nullopt;
  }
};

TEST_F(ApplicationGroupTest, TheHostRegistersTheProvidersEntitlements) {
  // The delegate lives only for one call, so the test relies on setDependencyProvider registering
  // the entitlements as a lasting side effect; the entitlements JSON goes in the fourth member of
  // Lists.
  const auto provide = [](std::string json) {
    ProvidedEntitlementsDelegate delegate;
    delegate.setDependencyProvider(std::make_shared<script::ListDependencyProvider>(
        script::ListDependencyProvider::Lists{{}, {}, {}, std::move(json)}));
  };
  provide(R"({"appGroups":["group.provided"]})");
  EXPECT_EQ(Entitlements::current().applicationGroups(),
            std::vector<std::string>{"group.provided"});

  // Unreadable entitlements grant nothing.
  ::testing::internal::CaptureStderr();
  provide("not json");
  // The failure must be reported on stderr with a message mentioning entitlements, and the earlier
  // group must be cleared rather than kept.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("entitlements"), std::string::npos);
  EXPECT_TRUE(Entitlements::current().applicationGroups().empty());
}

}  // namespace
}  // namespace platform
