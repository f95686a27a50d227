/*
 * Tests the update check. parse_version reads a three-part version. offer_from_document turns the
 * downloaded JSON into an Update with a download address. check_for_update fetches the document,
 * compares its version with this build's, and keeps the offer and the tray tooltip in step. The
 * fixture serves answers from a fake site and records tooltips through a fake shell. Its clock
 * moves an hour per check, so the next-check time can be traced.
 */
#include "app/version_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/build_info.hpp"
#include "json/json_io.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_site.hpp"
#include "support/temp_dir.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeAnswer;
using testing_support::FakeShell;
using testing_support::FakeSite;

// The path on the fake site where the version document is served.
constexpr std::string_view kPath = "/dedirizer/latest.json";
constexpr std::string_view kSite = "https://site.example/base";
// The address offered when there is no usable AppImage download: the site base with a fixed page,
// query and fragment.
constexpr std::string_view kFallback =
    "https://site.example/base/addon?ref=companion-update#companion";

// Versions are written relative to this build's own, so no row depends on which one it is.
std::string text_of(Version v) {
  // Joins the three parts with dots, for example {0, 3, 0} gives "0.3.0".
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}
// If this build's version does not parse, kOwn falls back to 0.0.0 and OwnVersionReads fails.
const Version kOwn = parse_version(base::kVersion).value_or(Version{});
const std::string kOwnText = text_of(kOwn);
// The next minor version: newer than this build.
const std::string kNewer = text_of({kOwn.major, kOwn.minor + 1, 0});

TEST(ParseVersion, ReadsThreeUnsignedPartsAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<Version> expected;
  };
  // Whitespace around the text, Unicode spaces included, is trimmed. A single plus and any number
  // of leading zeros are accepted on each part. Anything else around or inside a part gives no
  // version, as do a fourth part, a minus sign and a doubled plus. So does a part one past the
  // largest 64-bit unsigned value, which itself still reads.
  const Case cases[] = {
      {"0.2.6", Version{0, 2, 6}},
      {"10.20.30", Version{10, 20, 30}},
      {" 0.3.0 ", Version{0, 3, 0}},
      {"\t0.3.0\r\n", Version{0, 3, 0}},
      {"\xC2\xA0"
       "0.3.0"
       "\xE3\x80\x80",
       Version{0, 3, 0}},  // no-break and ideographic space
      {"\xE2\x80\xA8"
       "1.2.3"
       "\xC2\x85",
       Version{1, 2, 3}},
      {"+0.+3.+0", Version{0, 3, 0}},
      {"00.03.00", Version{0, 3, 0}},
      {"0.18446744073709551615.0", Version{0, 18446744073709551615ull, 0}},
      {"0000000000000000000000001.0.0", Version{1, 0, 0}},
      {"0.18446744073709551616.0", std::nullopt},
      {"0.3", std::nullopt},
      {"0.3.0.1", std::nullopt},
      {"0.3.0.", std::nullopt},
      {"v0.3.0", std::nullopt},
      {"0.x.0", std::nullopt},
      {"0.3a.0", std::nullopt},
      {"0..0", std::nullopt},
      {".3.0", std::nullopt},
      {"-0.3.0", std::nullopt},
      {"0.-3.0", std::nullopt},
      {"++0.3.0", std::nullopt},
      {"+.3.0", std::nullopt},
      {"0. 3.0", std::nullopt},
      {"0.3.0 beta", std::nullopt},
      {"\xEF\xBC\x90.3.0", std::nullopt},  // a full-width digit is no ASCII digit
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << "'" << c.text << "'";
}

TEST(ParseVersion, OwnVersionReads) {
  ASSERT_TRUE(parse_version(base::kVersion).has_value()) << base::kVersion;
  // The version is three plain numbers, so the rows below name it exactly.
  EXPECT_EQ(kOwnText, base::kVersion);
}

// Parses the JSON text and marks the test failed on a parse error. On failure it still returns a
// default value, so the caller goes on.
json::JsonValue doc(std::string_view text) {
  auto parsed = json::read_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : json::JsonValue();
}

TEST(OfferFromDocument, ChoosesTheAppImageAddressOnlyForAnAppImageAndHttps) {
  struct Case {
    const char* name;
    std::string document;
    bool appimage;
    std::string expected_url;
  };
  // Every row carries a newer version, and only the download address differs.
  const std::string version = R"({"version":")" + kNewer + R"(")";
  const std::string image = version + R"(,"platforms":{"appimage":{"latest":)";
  const Case cases[] = {
      {"https entry, AppImage", image + R"("https://dl.example/d.AppImage"}}})", true,
       "https://dl.example/d.AppImage"},
      {"https entry, not an AppImage", image + R"("https://dl.example/d.AppImage"}}})", false,
       std::string(kFallback)},
      {"http entry", image + R"("http://dl.example/d.AppImage"}}})", true, std::string(kFallback)},
      {"capital HTTPS", image + R"("HTTPS://dl.example/d.AppImage"}}})", true,
       std::string(kFallback)},
      {"number entry", image + R"(42}}})", true, std::string(kFallback)},
      {"no platforms", version + "}", true, std::string(kFallback)},
      {"platforms not an object", version + R"(,"platforms":[1]})", true, std::string(kFallback)},
      {"appimage not an object", version + R"(,"platforms":{"appimage":"x"}})", true,
       std::string(kFallback)},
  };
  for (const Case& c : cases) {
    auto offer = offer_from_document(doc(c.document), kSite, c.appimage);
    ASSERT_TRUE(offer.has_value()) << c.name;
    EXPECT_EQ(offer->version, kNewer) << c.name;
    EXPECT_EQ(offer->url, c.expected_url) << c.name;
  }
}

TEST(OfferFromDocument, NeedsAnObjectWithAVersionText) {
  const std::string quoted = "\"" + kNewer + "\"";
  // There is no offer for a bare array or string, an empty object, a version that is not a string,
  // or a key spelled with another case.
  for (const std::string& text :
       {"[" + quoted + "]", quoted, std::string("{}"), std::string(R"({"version":3})"),
        std::string(R"({"version":null})"), R"({"Version":)" + quoted + "}"}) {
    EXPECT_EQ(offer_from_document(doc(text), kSite, false), std::nullopt) << text;
  }
}

TEST(AppImage, SetEvenWhenEmpty) {
  {
    testing_support::ScopedEnv env("APPIMAGE", std::nullopt);
    EXPECT_FALSE(appimage_set());
  }
  {
    // Only presence counts: an empty value still reads as set.
    testing_support::ScopedEnv env("APPIMAGE", "");
    EXPECT_TRUE(appimage_set());
  }
}

TEST(UpdateSource, TheWorkerAsksTheFixedDownloadAddressWithinTwentySeconds) {
  const UpdateSource source;
  EXPECT_EQ(source.document_url, "https://download.vorazida.com/dedirizer/latest.json");
  // The check runs every six hours.
  EXPECT_EQ(source.timeout, 20s);
  EXPECT_EQ(kUpdateCheckInterval, 21600s);
}

// One check against the fake download host, keeping the worker's fields between calls.
class VersionCheckTest : public ::testing::Test {
 protected:
  void check(bool appimage = false) {
    // The clock moves an hour forward before each check, so next_check_ can be compared with a
    // known time.
    now_ += 1h;
    // offer_ and next_check_ are passed by the fixture and updated across calls, as the worker's
    // own fields would be.
    check_for_update(source_, offer_, next_check_, now_, kSite, appimage, shell_);
  }
  void serve(std::string body, int status = 200) {
    site_.answer(std::string(kPath), FakeAnswer{status, {}, std::move(body)});
  }
  static std::string version_doc(std::string_view version) {
    return R"({"version":")" + std::string(version) +
           R"(","platforms":{"appimage":{"latest":"https://dl.example/new.AppImage"}}})";
  }

  FakeSite site_;
  // The fixture asks the fake site with a two-second timeout, which keeps the stall case short.
  UpdateSource source_{site_.url() + std::string(kPath), 2s};
  FakeShell shell_;
  std::optional<Update> offer_;
  MonoTime now_{};
  MonoTime next_check_{};
};

TEST_F(VersionCheckTest, VersionTable) {
  struct Case {
    std::string version;
    bool newer;
  };
  const std::string major = std::to_string(kOwn.major);
  const std::string next_minor = std::to_string(kOwn.minor + 1);
  // The same version and malformed texts withdraw the offer. Patch, minor and major bumps are
  // newer, and padding, plus signs and leading zeros still parse as newer.
  std::vector<Case> cases = {
      {kOwnText, false},
      {text_of({kOwn.major, kOwn.minor, kOwn.patch + 1}), true},
      {kNewer, true},
      {text_of({kOwn.major + 1, 0, 0}), true},
      {" " + kNewer + " ", true},
      {"+" + major + ".+" + next_minor + ".+0", true},
      {"0" + major + ".0" + next_minor + ".00", true},
      {major + "." + next_minor, false},
      {kNewer + ".0", false},
      {"v" + kNewer, false},
      {"-" + kNewer, false},
      {"0.x.0", false},
      {"0..0", false},
      {"0.18446744073709551616.0", false},
  };
  // Older versions, as far as this build's numbers allow.
  if (kOwn.patch > 0) cases.push_back({text_of({kOwn.major, kOwn.minor, kOwn.patch - 1}), false});
  if (kOwn.minor > 0) cases.push_back({text_of({kOwn.major, kOwn.minor - 1, 99}), false});
  if (kOwn.major > 0) cases.push_back({text_of({kOwn.major - 1, 99, 99}), false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Each row starts from an offer that a newer document would replace and any other withdraws.
    offer_ = Update{"9.9.9", "https://old.example"};
    const auto tooltips_before = shell_.tooltips().size();
    serve(version_doc(c.version));
    check();
    const auto tooltips = shell_.tooltips();
    // Each row starts from a stale offer, so every check changes it and sets the tooltip once.
    ASSERT_EQ(tooltips.size(), tooltips_before + 1);
    if (c.newer) {
      ASSERT_TRUE(offer_.has_value());
      EXPECT_EQ(*offer_, (Update{c.version, std::string(kFallback)}));  // text kept as written
      EXPECT_EQ(tooltips.back(), "Vorazida Divuri Dedirizer: version " + c.version + " is out");
    } else {
      EXPECT_EQ(offer_, std::nullopt);
      EXPECT_EQ(tooltips.back(), "Vorazida Divuri Dedirizer");
    }
  }
}

TEST_F(VersionCheckTest, AsksTheDocumentAddressWithTheProgramsUserAgent) {
  serve(version_doc(kNewer));
  check(/*appimage=*/true);
  auto requests = site_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // One GET to the document path, with no body and no Authorization header.
  EXPECT_EQ(requests[0].target, kPath);
  // The User-Agent names the program and this build's version.
  EXPECT_EQ(requests[0].header("User-Agent"), "VoviredaZazodeDedirizer/" + kOwnText);
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].body, "");
  // With appimage true and an https entry, the offer takes the entry's own address.
  EXPECT_EQ(offer_, (Update{kNewer, "https://dl.example/new.AppImage"}));
}

TEST_F(VersionCheckTest, SameOfferTwiceChangesNothingTheSecondTime) {
  serve(version_doc(kNewer));
  check();
  serve(version_doc(kNewer));
  // The second fetch gives the same version and address, so no new tooltip is set.
  check();
  EXPECT_EQ(shell_.tooltips(),
            (std::vector<std::string>{"Vorazida Divuri Dedirizer: version " + kNewer + " is out"}));
  // A new URL for the same version is another offer.
  serve(version_doc(kNewer));
  check(/*appimage=*/true);
  EXPECT_EQ(offer_, (Update{kNewer, "https://dl.example/new.AppImage"}));
  EXPECT_EQ(shell_.tooltips().size(), 2u);
  // No offer before and none after: the tooltip is left alone too.
  offer_.reset();
  serve(version_doc(kOwnText));
  check();
  EXPECT_EQ(shell_.tooltips().size(), 2u);
}

TEST_F(VersionCheckTest, FailuresBeforeADocumentKeepTheOfferAndTooltip) {
  struct Case {
    const char* name;
    FakeAnswer answer;
  };
  // Error statuses, a redirect, text that is not JSON, JSON cut short, a body cut off, a reset,
  // and a stall longer than the two-second timeout all count as failures.
  const Case cases[] = {
      {"404", FakeAnswer{404, {}, version_doc("1.0.0")}},
      {"500", FakeAnswer{500, {}, version_doc("1.0.0")}},
      {"301", FakeAnswer{301, {{"Location", "https://elsewhere.example/"}}, version_doc("1.0.0")}},
      {"not JSON", FakeAnswer{200, {}, "<html>1.0.0</html>"}},
      {"JSON cut short", FakeAnswer{200, {}, R"({"version":"1.0.0")"}},
      {"body cut off", FakeAnswer{200, {}, version_doc("1.0.0"), 0ms, false, 5}},
      {"connection reset", FakeAnswer{200, {}, "", 0ms, true}},
      {"stall past the time-out", FakeAnswer{200, {}, version_doc("1.0.0"), 10s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer_ = Update{"0.2.9", "https://kept.example"};
    const auto tooltips_before = shell_.tooltips().size();
    // Each check has a client of its own, so no kept-alive connection is ever retried.
    site_.answer(std::string(kPath), c.answer);
    const MonoTime before = now_;
    check();
    // A failed fetch leaves the offer as it was and sets no tooltip.
    EXPECT_EQ(offer_, (Update{"0.2.9", "https://kept.example"}));
    EXPECT_EQ(shell_.tooltips().size(), tooltips_before);
    // Not retried early: the next check is due six hours after this one began.
    EXPECT_EQ(next_check_, before + 1h + kUpdateCheckInterval);
    // Zero means the served answer was asked for, so the check did reach the site before it
    // failed.
    EXPECT_EQ(site_.unused_answers(), 0u);
  }
}

TEST_F(VersionCheckTest, UnreachableHostKeepsTheOffer) {
  // A port that was just free and has no listener.
  std::optional<FakeSite> gone;
  gone.emplace();
  const std::string url = gone->url();
  gone.reset();
  source_.document_url = url + std::string(kPath);
  offer_ = Update{"0.2.9", "https://kept.example"};
  check();
  EXPECT_EQ(offer_, (Update{"0.2.9", "https://kept.example"}));
  // The connection failure sets no tooltip either.
  EXPECT_TRUE(shell_.tooltips().empty());
}

}  // namespace
}  // namespace app
