// Reading the audit's facts from an image, and trying the fixes on copies of it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/nvramctl/booted_image.h"
#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/kept_objects.h"
#include "tools/nvramctl/secureboot_audit.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

// Every entry of the whole, well-formed signature lists at the start of `value`: its type and its
// data after the owner. A malformed tail is not read.
void ForEachSignature(const std::vector<uint8_t>& value,
                      const std::function<void(const EFI_GUID&, const uint8_t*, size_t)>& visit);

// The kept newest dbx update, or the file given: a signed update (.auth) or bare signature lists.
// Throws ToolError when the file is neither.
ReferenceDbx LoadReference(const std::optional<std::string>& path);

AuditFacts GatherAuditFacts(const std::string& imagePath, const ReferenceDbx& reference);

// The owner's platform key given to the audit (`--pk CERT:KEY`): the KEK update a fix needs is
// signed with it and tried like the publishers' objects, and the fix names its files.
struct OwnerPlatformKey {
  std::string cert_path;
  std::string key_path;
};
// CERT:KEY; throws ToolError when a file holds no certificate or key, or the key is not the
// certificate's.
OwnerPlatformKey ReadOwnerPlatformKey(const std::string& text);
void SignFixesWithOwnerKey(const OwnerPlatformKey& pk, std::vector<Finding>& findings);

// Fills the verdict of each finding whose fix is a kept object, tried on its own copy of the image.
void TryFixes(const std::string& imagePath, std::vector<Finding>& findings);

}  // namespace nvramctl
