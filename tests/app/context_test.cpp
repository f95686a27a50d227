/*
 * Tests that build_app_context yields the build constants, one main window's settings, the content
 * security policy, the embedded page files with their media types, a generated window icon and the
 * list of bundle icon files. Several tests compare the context with files in the source tree,
 * reached through kSourceDir, so they depend on the ui and icons folders being present there. Each
 * test builds its own context, so no state is shared and the tests may run in any order.
 */
#include "app/context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/version_check.hpp"
#include "base/build_info.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::read_file;

// TEST_DATA_DIR is <source>/tests/app/data, which need not exist.
const std::filesystem::path kSourceDir =
    (std::filesystem::path(TEST_DATA_DIR) / ".." / ".." / "..").lexically_normal();

// Copies the bytes into a std::string, so they can be compared with read_file's text and searched
// with find; viewing uint8_t data through char pointers is allowed.
std::string as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(AppContext, HoldsTheBuildConstants) {
  const app::AppContext c = app::build_app_context();
  EXPECT_EQ(c.product_name, base::kProductName);
  EXPECT_EQ(c.version, base::kVersion);
  // The three numbers agree with the version text as the update check reads it.
  const std::optional<app::Version> own = app::parse_version(base::kVersion);
  // ASSERT ends the test on a failed parse, because the checks below dereference own.
  ASSERT_TRUE(own.has_value()) << base::kVersion;
  EXPECT_EQ(c.semantic_version.major, own->major);
  EXPECT_EQ(c.semantic_version.minor, own->minor);
  EXPECT_EQ(c.semantic_version.patch, own->patch);
  EXPECT_EQ(c.identifier, base::kAppId);
  EXPECT_EQ(c.bridge_global, base::kBridgeGlobal);
  EXPECT_TRUE(c.global_script_api);
  EXPECT_EQ(c.page_source_folder, "ui");
}

TEST(AppContext, DefinesExactlyOneHiddenCentredWindowOf440By680) {
  const app::AppContext c = app::build_app_context();
  // Asserted first, because windows[0] is read below.
  ASSERT_EQ(c.windows.size(), 1u);
  const app::MainWindowSettings& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, base::kProductName);
  EXPECT_EQ(w.width, 440.0);
  EXPECT_EQ(w.height, 680.0);
  EXPECT_EQ(w.min_width, 360.0);
  EXPECT_EQ(w.min_height, 420.0);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_FALSE(w.x.has_value());
  EXPECT_FALSE(w.y.has_value());
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);

  // Maps each flag's name to its actual and expected value, so a failure below reports the name of
  // the flag. Because it is a std::map, a repeated key would keep only its first entry.
  const std::map<std::string, std::pair<bool, bool>> flags = {
      {"resizable", {w.resizable, true}},
      {"maximizable", {w.maximizable, true}},
      {"minimizable", {w.minimizable, true}},
      {"closable", {w.closable, true}},
      {"decorations", {w.decorations, true}},
      {"focus", {w.focus, true}},
      {"focusable", {w.focusable, true}},
      {"fullscreen", {w.fullscreen, false}},
      {"maximized", {w.maximized, false}},
      {"transparent", {w.transparent, false}},
      {"always_on_top", {w.always_on_top, false}},
      {"always_on_bottom", {w.always_on_bottom, false}},
      {"visible_on_all_workspaces", {w.visible_on_all_workspaces, false}},
      {"skip_taskbar", {w.skip_taskbar, false}},
      {"content_protected", {w.content_protected, false}},
      {"shadow", {w.shadow, true}},
      {"drag_drop_enabled", {w.drag_drop_enabled, true}},
      {"zoom_hotkeys_enabled", {w.zoom_hotkeys_enabled, false}},
      {"incognito", {w.incognito, false}},
      {"javascript_disabled", {w.javascript_disabled, false}},
  };
  // The streamed name tells which of the twenty flags differs.
  for (const auto& [name, values] : flags) EXPECT_EQ(values.first, values.second) << name;

  // Each member is converted to bool, so the check fails if any one of them is set.
  EXPECT_FALSE(w.user_agent || w.proxy_url || w.background_color || w.theme || w.devtools ||
               w.parent);
}

TEST(AppContext, PolicyAdmitsOnlyThePageItself) {
  EXPECT_EQ(app::build_app_context().content_security_policy,
            "default-src 'self' dedirizer://app; style-src 'self'; script-src 'self'; "
            "img-src 'self' data:");
}

TEST(AppContext, ServesTheThreePageFilesWithTheirMediaTypes) {
  const app::AppContext c = app::build_app_context();
  const struct {
    const char* path;
    const char* media_type;
    const char* source;
  } cases[] = {
      {"/index.html", "text/html", "ui/index.html"},
      {"/main.js", "text/javascript", "ui/main.js"},
      {"/style.css", "text/css", "ui/style.css"},
  };
  // With the count equal to the three rows, and each row's path found below, the context can hold
  // no other asset.
  ASSERT_EQ(c.assets.size(), std::size(cases));
  for (const auto& row : cases) {
    const app::EmbeddedAsset* asset = app::find_asset(c, row.path);
    ASSERT_NE(asset, nullptr) << row.path;
    EXPECT_EQ(asset->media_type, row.media_type) << row.path;
    const std::string source = read_file(kSourceDir / row.source);
    // An empty source would let an empty asset pass the comparison below, so the file must have
    // content.
    EXPECT_FALSE(source.empty()) << row.source;
    EXPECT_TRUE(as_text(asset->bytes) == source) << row.path << " is not " << row.source;
  }
  // Near misses of the served paths: no leading slash, another case, a query, a parent step and an
  // unknown file. All of them must miss, so the lookup is by exact path.
  for (const char* other :
       {"", "/", "index.html", "/INDEX.HTML", "/index.html?x", "/../main.js", "/icons/32x32.png"}) {
    EXPECT_EQ(app::find_asset(c, other), nullptr) << other;
  }
}

TEST(AppContext, MediaTypeFollowsTheExtension) {
  const struct {
    const char* path;
    const char* media_type;
  } cases[] = {
      {"/a.html", "text/html"},
      {"/a.js", "text/javascript"},
      {"/a.css", "text/css"},
      {"/a.png", "application/octet-stream"},
      {"/html", "application/octet-stream"},
      {"/a.js.map", "application/octet-stream"},
  };
  // Only the text after the last dot counts: "/a.js.map" ends in ".map" and "/html" has no dot at
  // all, so both get the generic type.
  for (const auto& row : cases)
    EXPECT_EQ(app::media_type_for(row.path), row.media_type) << row.path;

  const std::uint8_t bytes[] = {'x'};
  const app::EmbeddedFile files[] = {{"/extra.css", bytes}};
  // Given its own file list, the context holds only those files, so exactly one asset is expected.
  const app::AppContext c = app::build_app_context(files);
  ASSERT_EQ(c.assets.size(), 1u);
  EXPECT_EQ(c.assets[0].path, "/extra.css");
  EXPECT_EQ(c.assets[0].media_type, "text/css");
}

// The page's script and the shell meet on the bridge global, and the page names the product
// and the site as the build does.
TEST(AppContext, PageAgreesWithTheBuildConstants) {
  const app::AppContext c = app::build_app_context();
  const std::string html = as_text(app::find_asset(c, "/index.html")->bytes);
  const std::string script = as_text(app::find_asset(c, "/main.js")->bytes);
  EXPECT_NE(script.find("window." + std::string(base::kBridgeGlobal) + ";"), std::string::npos);
  EXPECT_NE(html.find("<title>" + std::string(base::kProductName) + "</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>" + std::string(base::kProductName) + "</h1>"), std::string::npos);
  EXPECT_NE(html.find(">Open " + std::string(base::kSiteLinkText) + "</a>"), std::string::npos);
  // No inline style is allowed in the page, since the policy's style-src 'self' would block it.
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find(" style="), std::string::npos);
}

TEST(AppContext, WindowIconIsAnOpaque32By32TealSquareWithACreamLetter) {
  const app::WindowIcon icon = app::build_app_context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels at 4 bytes each gives 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  const auto pixel = [&](std::size_t x, std::size_t y) {
    // Row-major order, 4 bytes per pixel; for example, pixel (1,2) starts at byte (2·32+1)·4 =
    // 260.
    const std::uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // Alpha is every fourth byte, starting at index 3; i / 4 reports the pixel number.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) ASSERT_EQ(icon.rgba[i], 255) << i / 4;
  const std::array<int, 4> teal = {0x35, 0x81, 0x8c, 255};
  // The four corners and two edge midpoints lie outside the letter, so they show the background.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {2, 16}, {16, 2}}) {
    EXPECT_EQ(pixel(static_cast<std::size_t>(x), static_cast<std::size_t>(y)), teal)
        << x << "," << y;
  }
  int cream = 0;
  int golden = 0;
  for (std::size_t y = 0; y < 32; ++y) {
    for (std::size_t x = 0; x < 32; ++x) {
      const auto [r, g, b, a] = pixel(x, y);
      // A cream pixel is bright in all three channels, above 230, 215 and 170.
      if (r > 230 && g > 215 && b > 170) ++cream;
      // A golden pixel has red above 140, red more than 25 over green, and green more than 35 over
      // blue.
      if (r > 140 && r > g + 25 && g > b + 35) ++golden;
    }
  }
  EXPECT_GT(cream, 40) << "the letter";
  EXPECT_GT(golden, 10) << "its shading";
  // The letter's left arm stands in the upper left, its point at the bottom middle.
  EXPECT_GT(pixel(9, 9)[0], 230);
  EXPECT_GT(pixel(16, 24)[0], 200);
  // This point lies between the two arms, so it must still be background.
  EXPECT_EQ(pixel(16, 10), teal) << "the opening of the V";
}

TEST(AppContext, BundleIconsExistWithTheirSizes) {
  const app::AppContext c = app::build_app_context();
  ASSERT_EQ(c.bundle_icons.size(), 5u);
  const struct {
    const char* path;
    std::uint32_t edge;  // 0: not a PNG
  } cases[] = {
      {"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256},
      {"icons/icon.icns", 0},  {"icons/icon.ico", 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& row = cases[i];
    // The order of bundle_icons must match the rows in cases, not only the set of paths.
    EXPECT_EQ(c.bundle_icons[i], row.path);
    const std::string bytes = read_file(kSourceDir / row.path);
    // At least 24 bytes are needed, because the last read below takes bytes 20 to 23.
    ASSERT_GT(bytes.size(), 24u) << row.path;
    if (row.edge == 0) continue;
    // The standard eight-byte PNG signature.
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n") << row.path;
    // Reads four bytes big-endian, as PNG stores them. Each byte goes through unsigned char so
    // that values of 0x80 and above do not sign-extend.
    const auto be32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
    };
    // After the 8-byte signature and the 4-byte chunk length, the chunk type sits at offset 12.
    // The width follows at 16 and the height at 20.
    EXPECT_EQ(bytes.substr(12, 4), "IHDR") << row.path;
    EXPECT_EQ(be32(16), row.edge) << row.path;
    EXPECT_EQ(be32(20), row.edge) << row.path;
  }
  EXPECT_EQ(read_file(kSourceDir / "icons/icon.icns").substr(0, 4), "icns");
  // The explicit length of 4 keeps the embedded zero bytes, which a plain C-string constructor
  // would stop at.
  EXPECT_EQ(read_file(kSourceDir / "icons/icon.ico").substr(0, 4), std::string("\0\0\1\0", 4));
}

}  // namespace
