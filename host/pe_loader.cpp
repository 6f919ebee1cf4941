/*
 * Loads a PE32+ driver image into SMRAM and reports its entry point without calling it.
 * LoadPeImage validates the headers, allocates and zeroes pages, copies headers and sections,
 * applies base relocations and finally sets page access. The order matters: copying relies on the
 * bounds checked during parsing, and relocation has to write into pages that may become read-only
 * in the last step. A refusal returns a status together with a readable reason.
 */
#include "host/pe_loader.h"

#include <sys/mman.h>

#include <cstring>

namespace host {
namespace {

constexpr size_t kPage = 4096;
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kSubsystemBootServiceDriver = 11;
constexpr uint16_t kSubsystemRuntimeDriver = 12;
constexpr uint32_t kSectionCode = 0x00000020;
constexpr uint32_t kSectionUninitializedData = 0x00000080;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionRead = 0x40000000;
constexpr uint32_t kSectionWrite = 0x80000000;
constexpr size_t kDirectoryImport = 1;
constexpr size_t kDirectoryBaseRelocation = 5;
constexpr uint16_t kRelocationAbsolute = 0;
constexpr uint16_t kRelocationDir64 = 10;

#pragma pack(push, 1)
// These structures mirror the byte layout of the file, hence the packing; the assertions below
// catch a field that changes a header's size.
struct CoffHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
struct DataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};
struct OptionalHeader64 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  DataDirectory Directories[16];
};
struct SectionHeader {
  char Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
struct RelocationBlock {
  uint32_t PageRva;
  uint32_t BlockSize;
};
#pragma pack(pop)
static_assert(sizeof(CoffHeader) == 20);
static_assert(sizeof(OptionalHeader64) == 240);
static_assert(sizeof(SectionHeader) == 40);

// The parsed headers of a file, each checked to lie inside it.
struct PeHeaders {
  OptionalHeader64 optional{};
  std::vector<SectionHeader> sections;
};

// Pairs a status with its explanation, so a check can refuse in one return statement. The sink may
// be null, in which case the text is dropped.
class Refusal {
 public:
  explicit Refusal(std::string* sink) : sink_(sink) {}
  EFI_STATUS operator()(EFI_STATUS status, const char* why) const {
    if (sink_ != nullptr) *sink_ = why;
    return status;
  }

 private:
  std::string* sink_;
};

// Compares by subtraction because offset + length could wrap. With offset 8 and length 2^64 - 4
// the sum would be 4 and seem to fit; here the length is compared with limit - 8 and fails.
bool FitsIn(uint64_t offset, uint64_t length, uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

// Does no bounds check, so the caller must have established that the range lies in the file.
// Copying avoids unaligned access, since header offsets come from the file.
template <typename T>
T ReadAt(const std::vector<uint8_t>& file, size_t offset) {
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

// 0 stays 0, 1 becomes 4096 and 4097 becomes 8192.
size_t RoundUpToPage(uint64_t n) { return static_cast<size_t>((n + kPage - 1) & ~uint64_t{kPage - 1}); }

// Checks each size and offset before it is used to reach further data. The copying steps repeat
// none of these tests, so a check removed here leaves them reading or writing out of bounds.
EFI_STATUS ParseHeaders(const std::vector<uint8_t>& file, PeHeaders* headers, const Refusal& refuse) {
  // 0x40 bytes are the least that hold the 32-bit PE offset read from 0x3C.
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') {
    return refuse(EFI_LOAD_ERROR, "no DOS header (MZ)");
  }
  uint32_t peOffset = ReadAt<uint32_t>(file, 0x3C);
  if (!FitsIn(peOffset, 4 + sizeof(CoffHeader), file.size()) ||
      std::memcmp(file.data() + peOffset, "PE\0\0", 4) != 0) {
    return refuse(EFI_LOAD_ERROR, "no PE signature where the DOS header points");
  }
  auto coff = ReadAt<CoffHeader>(file, peOffset + 4);
  if (coff.Machine != kMachineX64) return refuse(EFI_UNSUPPORTED, "not an x86-64 image");
  size_t optionalOffset = peOffset + 4 + sizeof(CoffHeader);
  // The fixed part before the directories, 112 bytes, must be present; the directories themselves
  // may be fewer than 16.
  if (coff.SizeOfOptionalHeader < offsetof(OptionalHeader64, Directories) ||
      !FitsIn(optionalOffset, coff.SizeOfOptionalHeader, file.size())) {
    return refuse(EFI_LOAD_ERROR, "optional header cut short");
  }
  std::memcpy(&headers->optional, file.data() + optionalOffset,
              std::min<size_t>(coff.SizeOfOptionalHeader, sizeof(OptionalHeader64)));
  const OptionalHeader64& opt = headers->optional;
  if (opt.Magic != kPe32PlusMagic) return refuse(EFI_UNSUPPORTED, "not a PE32+ image");
  // A 240-byte optional header has room for (240 - 112) / 8 = 16 directories, a 152-byte one for
  // 5.
  size_t directories = (coff.SizeOfOptionalHeader - offsetof(OptionalHeader64, Directories)) /
                       sizeof(DataDirectory);
  if (opt.NumberOfRvaAndSizes > directories || opt.NumberOfRvaAndSizes > 16) {
    return refuse(EFI_LOAD_ERROR, "more data directories than the optional header holds");
  }
  // Entries beyond the declared count may have been filled with unrelated bytes by the copy.
  // Clearing them makes a size of 0 mean "absent" in the import and relocation checks.
  for (size_t i = opt.NumberOfRvaAndSizes; i < 16; ++i) headers->optional.Directories[i] = {};
  if (opt.Subsystem != kSubsystemRuntimeDriver && opt.Subsystem != kSubsystemBootServiceDriver) {
    return refuse(EFI_UNSUPPORTED, "not an EFI driver subsystem");
  }
  if (opt.SectionAlignment != kPage) {
    return refuse(EFI_UNSUPPORTED, "section alignment is not 4 KiB (sections need their own pages)");
  }
  // The headers are copied whole from file to image, so their size has to fit both.
  if (opt.SizeOfImage == 0 || opt.SizeOfHeaders == 0 || opt.SizeOfHeaders > opt.SizeOfImage ||
      opt.SizeOfHeaders > file.size()) {
    return refuse(EFI_LOAD_ERROR, "image or header size out of range");
  }
  size_t sectionOffset = optionalOffset + coff.SizeOfOptionalHeader;
  if (coff.NumberOfSections == 0 ||
      !FitsIn(sectionOffset, size_t{coff.NumberOfSections} * sizeof(SectionHeader),
              opt.SizeOfHeaders)) {
    return refuse(EFI_LOAD_ERROR, "section table outside the headers");
  }
  // Sections must come in ascending order, each starting on a page at or after the rounded end of
  // the one before. No page is then shared, and each can get its own access rights.
  uint64_t previousEnd = RoundUpToPage(opt.SizeOfHeaders);
  for (size_t i = 0; i < coff.NumberOfSections; ++i) {
    auto section = ReadAt<SectionHeader>(file, sectionOffset + i * sizeof(SectionHeader));
    // The larger size counts. With VirtualSize 0x1234 and 0x1400 raw bytes the span is 0x1400, and
    // the next section may start 0x2000 further on.
    uint64_t span = std::max(section.VirtualSize, section.SizeOfRawData);
    if (section.VirtualAddress % kPage != 0 || section.VirtualAddress < previousEnd ||
        !FitsIn(section.VirtualAddress, span, opt.SizeOfImage)) {
      return refuse(EFI_LOAD_ERROR, "a section overlaps another or lies outside the image");
    }
    if (section.SizeOfRawData != 0 &&
        !FitsIn(section.PointerToRawData, section.SizeOfRawData, file.size())) {
      return refuse(EFI_LOAD_ERROR, "a section's bytes lie outside the file");
    }
    previousEnd = section.VirtualAddress + RoundUpToPage(span);
    headers->sections.push_back(section);
  }
  if (opt.Directories[kDirectoryImport].Size != 0) {
    return refuse(EFI_UNSUPPORTED, "the image imports symbols (an SMM driver links nothing)");
  }
  bool entryInCode = false;
  for (const auto& s : headers->sections) {
    if ((s.Characteristics & kSectionExecute) != 0 && opt.AddressOfEntryPoint >= s.VirtualAddress &&
        opt.AddressOfEntryPoint < s.VirtualAddress + std::max(s.VirtualSize, s.SizeOfRawData)) {
      entryInCode = true;
    }
  }
  if (!entryInCode) return refuse(EFI_LOAD_ERROR, "the entry point is not in an executable section");
  return EFI_SUCCESS;
}

void MapSections(const std::vector<uint8_t>& file, const PeHeaders& headers, uint8_t* base) {
  std::memcpy(base, file.data(), headers.optional.SizeOfHeaders);
  for (const auto& s : headers.sections) {
    // Raw data is often padded for file alignment, so no more than VirtualSize is copied unless
    // that is 0. Raw 0x1400 with virtual 0x1234 copies 0x1234 bytes; raw 0x200 with virtual 0x1000
    // copies 0x200 and leaves the rest as the zeros LoadPeImage put there.
    size_t bytes = std::min(s.SizeOfRawData, s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData);
    if ((s.Characteristics & kSectionUninitializedData) == 0 && bytes != 0) {
      std::memcpy(base + s.VirtualAddress, file.data() + s.PointerToRawData, bytes);
    }
  }
}

EFI_STATUS ApplyRelocations(const PeHeaders& headers, uint8_t* base, size_t mapped,
                            const Refusal& refuse) {
  const DataDirectory& dir = headers.optional.Directories[kDirectoryBaseRelocation];
  // Unsigned arithmetic makes a move downward work too. For an ImageBase of 0x10000 and a base of
  // 0x8000, adding the wrapped delta turns a stored 0x11000 into 0x9000.
  uint64_t delta = reinterpret_cast<uint64_t>(base) - headers.optional.ImageBase;
  // Without relocations the image can run just at its preferred address, so it is accepted only if
  // the allocation happened to land there.
  if (dir.Size == 0) {
    return delta == 0 ? EFI_SUCCESS
                      : refuse(EFI_UNSUPPORTED, "no base relocations: the image cannot move");
  }
  if (!FitsIn(dir.VirtualAddress, dir.Size, mapped)) {
    return refuse(EFI_LOAD_ERROR, "relocation directory outside the image");
  }
  size_t at = dir.VirtualAddress;
  size_t end = at + dir.Size;
  while (at < end) {
    if (end - at < sizeof(RelocationBlock)) return refuse(EFI_LOAD_ERROR, "relocation block cut short");
    RelocationBlock block;
    std::memcpy(&block, base + at, sizeof(block));
    // The minimum size guarantees that the loop advances, and the upper bound keeps at from
    // passing end, on which the unsigned end - at relies.
    if (block.BlockSize < sizeof(block) || block.BlockSize > end - at || block.BlockSize % 2 != 0) {
      return refuse(EFI_LOAD_ERROR, "relocation block of a wrong size");
    }
    size_t entries = (block.BlockSize - sizeof(block)) / 2;
    for (size_t i = 0; i < entries; ++i) {
      uint16_t entry;
      std::memcpy(&entry, base + at + sizeof(block) + 2 * i, 2);
      // The top four bits are the type and the low twelve the offset in the page: 0xA123 in a
      // block for page 0x2000 is type 10 at 0x2123.
      uint16_t type = entry >> 12;
      uint64_t target = uint64_t{block.PageRva} + (entry & 0xFFF);
      // Absolute entries are padding that fills up a block, so they are skipped before their
      // target is checked.
      if (type == kRelocationAbsolute) continue;
      if (type != kRelocationDir64) return refuse(EFI_UNSUPPORTED, "a relocation of a kind x86-64 images do not use");
      if (!FitsIn(target, 8, mapped)) return refuse(EFI_LOAD_ERROR, "a relocation outside the image");
      uint64_t value;
      std::memcpy(&value, base + target, 8);
      value += delta;
      std::memcpy(base + target, &value, 8);
    }
    at += block.BlockSize;
  }
  return EFI_SUCCESS;
}

int AccessOf(uint32_t characteristics) {
  int access = PROT_NONE;
  if ((characteristics & kSectionRead) != 0) access |= PROT_READ;
  if ((characteristics & kSectionWrite) != 0) access |= PROT_WRITE;
  // Either the execute or the code flag makes a section executable, and executable pages are made
  // readable as well.
  if ((characteristics & (kSectionExecute | kSectionCode)) != 0) access |= PROT_EXEC | PROT_READ;
  return access;
}

// Has to follow relocation, since sections without the write flag can no longer be patched
// afterwards. The rounded spans do not overlap, because ParseHeaders starts each section on a page
// past the previous one.
void ProtectSections(const PeHeaders& headers, uint8_t* base) {
  mprotect(base, RoundUpToPage(headers.optional.SizeOfHeaders), PROT_READ);
  for (const auto& s : headers.sections) {
    size_t span = RoundUpToPage(std::max(s.VirtualSize, s.SizeOfRawData));
    if (span != 0) mprotect(base + s.VirtualAddress, span, AccessOf(s.Characteristics));
  }
}

}  // namespace

EFI_STATUS LoadPeImage(SmramArena& smram, const std::vector<uint8_t>& file, LoadedImage* image,
                       std::string* problem) {
  Refusal refuse(problem);
  PeHeaders headers;
  // Parsing precedes the allocation, so a malformed file takes no SMRAM.
  EFI_STATUS status = ParseHeaders(file, &headers, refuse);
  if (EFI_ERROR(status)) return status;
  // Whole pages are mapped: a SizeOfImage of 0x5200 becomes 0x6000, six pages.
  size_t mapped = RoundUpToPage(headers.optional.SizeOfImage);
  uint64_t address = 0;
  status = smram.AllocatePages(mapped / kPage, &address);
  if (EFI_ERROR(status)) return refuse(status, "no room for the image in SMRAM");
  auto* base = reinterpret_cast<uint8_t*>(address);
  // Gaps, uninitialized data and section tails beyond their file bytes are not written by
  // MapSections and must read as zero.
  std::memset(base, 0, mapped);
  MapSections(file, headers, base);
  status = ApplyRelocations(headers, base, mapped, refuse);
  // The pages go back to the arena before any access right was changed on them.
  if (EFI_ERROR(status)) {
    (void)smram.FreePages(address, mapped / kPage);
    return status;
  }
  ProtectSections(headers, base);
  // The result is filled in on success alone; after a refusal the caller's LoadedImage is
  // untouched.
  image->base = base;
  image->size = mapped;
  image->preferred_base = headers.optional.ImageBase;
  image->entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(base + headers.optional.AddressOfEntryPoint);
  return EFI_SUCCESS;
}

}  // namespace host
