#include "app/context.h"

#include "identity.h"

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
  c.main_window = WindowConfig{id::kMainLabel, id::kMainUrl, id::kMainTitle, id::kMainWidth,
                               id::kMainHeight, id::kMainMinWidth, id::kMainMinHeight, true};
  c.dev_url = id::kDevUrl;
  return c;
}

}  // namespace pelorin
