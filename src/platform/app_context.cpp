/*
 * Joins the configured directives and one script-src directive, its sources separated by spaces,
 * into a page's policy.
 */
#include "platform/app_context.h"

#include "platform/assets.h"

namespace pelorin {

std::string page_security_policy(const AppContext& context, const EmbeddedAsset& page) {
  std::string policy = context.content_security_policy;
  // Without configured directives the policy starts at script-src, with no separator before it.
  if (!policy.empty()) policy += "; ";
  policy += "script-src 'self'";
  for (const auto& hash : context.script_hashes) policy += " " + hash;
  for (size_t i = 0; i < page.inline_script_hash_count; ++i) {
    policy += " ";
    policy += page.inline_script_hashes[i];
  }
  return policy;
}

}  // namespace pelorin
