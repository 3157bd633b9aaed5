/*
 * Gathers the compiled-in identity constants and embedded resources into one AppContext, which
 * keeps the asset table and the icon by address, so both must outlive it.
 */
#include "app/context.h"

#include "identity.h"
#include "platform/assets.h"
#include "platform/default_icon.h"

namespace pelorin {

AppContext build_context() {
  namespace id = identity;
  AppContext c;
  c.product_name = id::kProductName;
  c.version = id::kVersion;
  c.identifier = id::kIdentifier;
  c.package_name = id::kPackageName;
  c.package_version = id::kPackageVersion;
  c.package_authors = id::kPackageAuthors;
  c.package_description = id::kPackageDescription;
  c.short_name = id::kShortName;
  c.main_window = WindowConfig{id::kMainLabel,  id::kMainUrl,      id::kMainTitle,     id::kMainWidth,
                               id::kMainHeight, id::kMainMinWidth, id::kMainMinHeight, true};
  c.dev_url = id::kDevUrl;
  c.content_security_policy = id::kContentSecurityPolicy;
  const AssetTable& assets = embedded_asset_table();
  c.assets = &assets;
  for (size_t i = 0; i < assets.script_hash_count; ++i) c.script_hashes.emplace_back(assets.script_hashes[i]);
  const DefaultIcon& icon = default_window_icon();
  // RGBA takes four bytes a pixel, so a 32 by 32 icon must hold exactly 4096 bytes. The casts make
  // the multiplication run in size_t, and an icon whose size does not match is not attached.
  if (icon.rgba && icon.size == static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4)
    c.default_icon = &icon;
  for (const char* path : id::kBundleIcons) c.bundle_icons.emplace_back(path);
  c.external_bin = id::kExternalBin;
  c.minimum_system_version = id::kMinimumSystemVersion;
  return c;
}

}  // namespace pelorin
