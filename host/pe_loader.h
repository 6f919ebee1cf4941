// Loads a PE32+ driver image into SMRAM the way an SMM core does: checks the headers, maps the
// headers and sections into pages of the SMRAM arena (wherever there is room, never at the
// preferred base), applies the base relocations, gives each section only the access its
// characteristics ask for, and hands back the entry point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/efi_status.h"
#include "host/smm/smram_arena.h"
#include "platform/uefi_tables.h"

namespace host {

struct LoadedImage {
  uint8_t* base = nullptr;     // where the image was mapped
  size_t size = 0;             // SizeOfImage, rounded up to whole pages
  uint64_t preferred_base = 0;  // ImageBase of the file
  EFI_IMAGE_ENTRY_POINT entry = nullptr;
};

// EFI_LOAD_ERROR for a file that is not a well-formed PE32+ image (a header, section or
// relocation outside the file or the image, overlapping sections, an entry point outside the
// code); EFI_UNSUPPORTED for a well-formed image the SMM core does not run (another machine,
// subsystem or section alignment, an import table); the arena's status when SMRAM has no room.
// `problem`, when given, receives one line saying what was refused.
EFI_STATUS LoadPeImage(SmramArena& smram, const std::vector<uint8_t>& file, LoadedImage* image,
                       std::string* problem = nullptr);

}  // namespace host
