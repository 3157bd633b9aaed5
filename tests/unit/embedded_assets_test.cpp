// The embedded panel (the fixture page in tests), the policy served with it,
// the default icon and the compiled-in configuration.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "app/context.h"
#include "platform/assets.h"
#include "platform/default_icon.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;

// The source directory of the embedded files, so the tests can compare what was compiled in with
// what is on disk.
const fs::path kDist = fs::path(PELORIN_SOURCE_DIR) / "tests/desktop/fixture-panel";

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // Base64 needs four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock
  // writes. For 32 bytes that is 4 * 11 + 1 = 45, and the resize then leaves 44.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len))));
  return out;
}

// Directories are left out, so the number of results can be compared with the number of table
// entries.
std::vector<fs::path> dist_files() {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(kDist))
    if (e.is_regular_file()) files.push_back(e.path());
  return files;
}

TEST(EmbeddedAssets, ScriptHashIsTheDigestOfTheEmbeddedScript) {
  const AppContext context = build_context();
  ASSERT_NE(context.assets, nullptr);
  std::vector<std::string> expected;
  for (size_t i = 0; i < context.assets->count; ++i) {
    const EmbeddedAsset& asset = context.assets->entries[i];
    if (!std::string_view(asset.path).ends_with(".js")) continue;
    auto bytes = decompress_asset(asset);
    ASSERT_TRUE(bytes) << bytes.error();
    // The embedded script is the file of the distribution, byte for byte.
    EXPECT_EQ(*bytes, read_file(kDist / std::string(asset.path).substr(1)));
    expected.push_back("'sha256-" + sha256_base64(*bytes) + "'");
  }
  // Guards the comparison below, which would also pass if no script were found and both lists were
  // empty.
  ASSERT_EQ(expected.size(), 1u) << "the fixture has one script";
  EXPECT_EQ(context.script_hashes, expected);
}

TEST(EmbeddedAssets, PageIsServedUnderTheConfiguredPolicyWithTheScriptHash) {
  const AppContext context = build_context();
  const EmbeddedAsset* page = find_asset(*context.assets, "/index.html");
  ASSERT_NE(page, nullptr);
  // The page has no inline script, so the policy below ends with the hash of the script file and
  // nothing more.
  EXPECT_EQ(page->inline_script_hash_count, 0u);
  ASSERT_EQ(context.script_hashes.size(), 1u);
  EXPECT_EQ(page_security_policy(context, *page),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost; script-src 'self' " +
                context.script_hashes[0]);
}

TEST(EmbeddedAssets, EveryFileIsFoundByItsExactPathWithItsTypeAndBytes) {
  const AssetTable& table = embedded_asset_table();
  const auto files = dist_files();
  // Equal counts, together with finding each file below, show that the table holds no entry
  // without a file.
  EXPECT_EQ(table.count, files.size());
  // The lookup uses at(), so a fixture file with an extension not listed here fails the test until
  // its type is added.
  const std::map<std::string, std::string> types = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".png", "image/png"}};
  for (const auto& file : files) {
    const std::string key = "/" + file.lexically_relative(kDist).generic_string();
    const EmbeddedAsset* asset = find_asset(table, key);
    ASSERT_NE(asset, nullptr) << key;
    EXPECT_EQ(asset->content_type, types.at(file.extension().string())) << key;
    // Compression may enlarge a very small file, but by fewer than 16 bytes: a file of 100 bytes
    // has to stay below 116.
    EXPECT_LT(asset->compressed_size, asset->size + 16) << key;
    auto bytes = decompress_asset(*asset);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, read_file(file)) << key;
  }
}

TEST(EmbeddedAssets, LookupIsByExactPathOnly) {
  const AssetTable& table = embedded_asset_table();
  // The lookup does no clean-up of its own: case, a query, a doubled slash or a dot segment each
  // make a miss, and "/" does not stand for the index page. A caller has to normalise a request
  // first.
  for (const char* miss : {"", "/", "index.html", "/index.htm", "/INDEX.html", "/index.html/", "/index.html?x=1",
                           "//index.html", "/./index.html", "/assets/../index.html", "/assets/", "/missing.js"})
    EXPECT_EQ(find_asset(table, miss), nullptr) << miss;
}

TEST(EmbeddedAssets, DamagedDataIsAnErrorNotGarbage) {
  static const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  // Five bytes that do not form a stream, with a claimed size of 100, must give an error that
  // names the asset.
  const EmbeddedAsset damaged{"/x.js", "text/javascript", junk, sizeof junk, 100, nullptr, 0};
  auto bytes = decompress_asset(damaged);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "embedded asset /x.js is damaged");

  // A stream that decodes to fewer bytes than recorded is damaged too.
  const EmbeddedAsset& real = *find_asset(embedded_asset_table(), "/index.html");
  // Works on a copy, so the shared table stays intact. The data is valid, but one byte short of
  // the altered size.
  EmbeddedAsset longer = real;
  longer.size = real.size + 1;
  EXPECT_FALSE(decompress_asset(longer));
}

TEST(DefaultIcon, IsThirtyTwoSquareRgbaOfTheApplicationIcon) {
  const AppContext context = build_context();
  ASSERT_NE(context.default_icon, nullptr);
  const DefaultIcon& icon = *context.default_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 * 32 pixels of 4 bytes make 4096. This has to hold before pixels are read by offset.
  ASSERT_EQ(icon.size, 4096u);
  // Rows follow one another from the top, so pixel(3, 16) starts at byte 4 * (16 * 32 + 3) = 2060.
  auto pixel = [&](int x, int y) { return icon.rgba + 4 * (y * 32 + x); };
  // The rounded corner is transparent; the square's edge is opaque indigo
  // (#4F46E5), so the channels are in R, G, B, A order.
  EXPECT_EQ(pixel(0, 0)[3], 0);
  const unsigned char* edge = pixel(3, 16);
  // A margin of 8 per channel allows for rounding when the icon is scaled, yet is too small to
  // hide swapped channels.
  EXPECT_NEAR(edge[0], 0x4F, 8);
  EXPECT_NEAR(edge[1], 0x46, 8);
  EXPECT_NEAR(edge[2], 0xE5, 8);
  EXPECT_EQ(edge[3], 255);
}

TEST(AppContext, HoldsTheCompiledInConfiguration) {
  const AppContext c = build_context();
  EXPECT_EQ(c.product_name, "Pelorin");
  EXPECT_EQ(c.package_version, "0.1.0-beta.2");
  EXPECT_EQ(c.package_description, "Pelorin Desktop");
  EXPECT_EQ(c.short_name, "pelorin-desktop");
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.url, "index.html");
  EXPECT_EQ(c.main_window.title, "Pelorin Desktop");
  // Comparing pairs puts both numbers in the failure message.
  EXPECT_EQ(std::make_pair(c.main_window.width, c.main_window.height), std::make_pair(460, 640));
  EXPECT_EQ(std::make_pair(c.main_window.min_width, c.main_window.min_height), std::make_pair(420, 600));
  EXPECT_TRUE(c.main_window.center);
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.external_bin, "binaries/plctl");
  EXPECT_EQ(c.minimum_system_version, "10.13");
  // The list is only text in the configuration, so this catches an icon that was renamed or
  // removed from the source tree.
  for (const auto& icon : c.bundle_icons) EXPECT_TRUE(fs::exists(fs::path(PELORIN_SOURCE_DIR) / icon)) << icon;
}

}  // namespace
}  // namespace pelorin::test
