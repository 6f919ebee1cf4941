// One input split into a stored database value and a new value (the first byte says where): the
// new value is checked and merged as an APPEND would merge it. What the merge leaves of a valid
// value must still be valid, and never more than it was. Shared by the fuzz target and the test
// that replays its corpus.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "auth/signature_lists.h"

inline bool SignatureListMergeHolds(const uint8_t* data, size_t size) {
  if (size < 1) return true;
  const size_t split = size == 1 ? 0 : data[0] * (size - 1) / 255;
  // Exactly sized copies, so a read past either value is caught.
  std::vector<uint8_t> existing(data + 1, data + 1 + split);
  std::vector<uint8_t> incoming(data + 1 + split, data + size);
  if (CheckSignatureLists(incoming.data(), incoming.size()) != EFI_SUCCESS) return true;
  // The hashed merge and the entry-by-entry merge must leave the same bytes.
  std::vector<uint8_t> compared = incoming;
  UINTN comparedLeft = compared.size();
  const EFI_STATUS comparedStatus = RemoveDuplicateSignatures(
      compared.data(), &comparedLeft, existing.data(), existing.size(), nullptr);
  auto area = std::make_unique<SignatureDedupArea>();
  UINTN left = incoming.size();
  const EFI_STATUS status = RemoveDuplicateSignatures(incoming.data(), &left, existing.data(),
                                                      existing.size(), area.get());
  if (left > incoming.size()) return false;
  if (status != comparedStatus || left != comparedLeft ||
      !std::equal(incoming.begin(), incoming.begin() + left, compared.begin())) {
    return false;
  }
  if (status == EFI_ALREADY_STARTED) return left == 0;
  return status == EFI_SUCCESS && CheckSignatureLists(incoming.data(), left) == EFI_SUCCESS;
}
