// The PE32+ loader on the real driver images of the pe build: mapped away from the preferred
// base with each section's own access, and every malformed variant refused with its status.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host/pe_loader.h"
#include "host/smm/smram_arena.h"

namespace {

// A missing file is recorded as a failure but still returns an empty vector, so callers assert
// that it is not empty before they parse it.
std::vector<uint8_t> ReadImage(const std::string& name) {
  std::string path = std::string(NVRAM_IMAGES_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing driver image " << path << " (cmake --build --preset pe)";
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Copies the bytes because header fields need not be aligned for T. There is no bounds check: at
// plus the size of T must lie within the file.
template <typename T>
T Get(const std::vector<uint8_t>& f, size_t at) {
  T v;
  std::memcpy(&v, f.data() + at, sizeof(T));
  return v;
}
// Callers name T explicitly, because it sets how many bytes are written: Put<uint16_t> with 10
// changes two bytes, and a size_t value is narrowed to the field's width.
template <typename T>
void Put(std::vector<uint8_t>& f, size_t at, T v) {
  std::memcpy(f.data() + at, &v, sizeof(T));
}

// Offsets of the fields the cases change.
struct Layout {
  // Walks the headers as the format chains them: the DOS header holds the PE offset at 0x3C, a
  // 4-byte signature and the 20-byte COFF header follow, and the COFF header gives the section
  // count at +2 and the optional header's length at +16. The section table starts right after that
  // length.
  explicit Layout(const std::vector<uint8_t>& f)
      : pe(Get<uint32_t>(f, 0x3C)),
        coff(pe + 4),
        optional(coff + 20),
        sections(optional + Get<uint16_t>(f, coff + 16)),
        sectionCount(Get<uint16_t>(f, coff + 2)) {}
  size_t Section(size_t i) const { return sections + 40 * i; }
  // In PE32+ the directories start 112 bytes into the optional header, 8 bytes each: an RVA, then
  // a size. Index 1 is the import table and index 5 the base relocations, at optional + 152.
  size_t Directory(size_t i) const { return optional + 112 + 8 * i; }
  // Members are initialized in this order, whatever the constructor's list says, and each one is
  // computed from those before it, so the order must stay.
  size_t pe, coff, optional, sections, sectionCount;
};

// The access of the page holding p, from /proc/self/maps ("r-x", "rw-", ...).
std::string AccessOf(const void* p) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  auto address = reinterpret_cast<uintptr_t>(p);
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    char perms[5] = {};
    // The end address of a mapping is exclusive. The fourth permission letter tells private from
    // shared and is cut off below.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && from <= address &&
        address < to) {
      return std::string(perms, 3);
    }
  }
  return "unmapped";
}

TEST(PeLoader, MapsAwayFromThePreferredBaseWithEachSectionsOwnAccess) {
  for (const char* name : {"varstore_smm.efi", "sigverify_smm.efi"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> file = ReadImage(name);
    ASSERT_FALSE(file.empty());
    host::SmramArena smram;
    host::LoadedImage image;
    std::string problem;
    ASSERT_EQ(host::LoadPeImage(smram, file, &image, &problem), EFI_SUCCESS) << problem;
    // Only a base other than the preferred one makes the relocation check further down mean
    // anything.
    EXPECT_NE(reinterpret_cast<uint64_t>(image.base), image.preferred_base);
    EXPECT_TRUE(smram.Contains(image.base));
    EXPECT_TRUE(smram.Contains(image.base + image.size - 1));
    Layout at(file);
    std::vector<std::string> seen;
    for (size_t i = 0; i < at.sectionCount; ++i) {
      // A section name fills up to 8 bytes and may have no terminator, so the ninth byte stays
      // zero.
      char sectionName[9] = {};
      std::memcpy(sectionName, file.data() + at.Section(i), 8);
      uint32_t rva = Get<uint32_t>(file, at.Section(i) + 12);
      uint32_t flags = Get<uint32_t>(file, at.Section(i) + 36);
      // The top flag bits give the expected access: 0x60000020, for example, has the read and
      // execute bits but not the write bit, and yields "r-x".
      std::string want = std::string(flags & 0x40000000 ? "r" : "-") +
                         (flags & 0x80000000 ? "w" : "-") + (flags & 0x20000000 ? "x" : "-");
      EXPECT_EQ(AccessOf(image.base + rva), want) << sectionName;
      seen.push_back(sectionName);
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), ".text"), seen.end());
    EXPECT_EQ(AccessOf(image.base), "r--") << "headers";
    // Every relocated pointer now lies in the mapped image.
    uint32_t relocRva = Get<uint32_t>(file, at.Directory(5));
    uint32_t relocSize = Get<uint32_t>(file, at.Directory(5) + 4);
    ASSERT_NE(relocSize, 0u);
    size_t checked = 0;
    // Each block starts with its page RVA and its total size, followed by 2-byte entries; adding
    // the size leads to the next block. The blocks are read from the mapped image, not from the
    // file.
    for (size_t off = relocRva; off < relocRva + relocSize;) {
      uint32_t page, blockSize;
      std::memcpy(&page, image.base + off, 4);
      std::memcpy(&blockSize, image.base + off + 4, 4);
      // Entries start after the 8-byte block header, so a block of size 12 holds two, at 8 and 10.
      for (size_t e = 8; e + 2 <= blockSize; e += 2) {
        uint16_t entry;
        std::memcpy(&entry, image.base + off + e, 2);
        // The top four bits are the type, and 10 marks a 64-bit address. The low twelve bits are
        // the offset in the page: 0xA123 points at page + 0x123. Other types, such as padding, are
        // skipped.
        if ((entry >> 12) != 10) continue;
        uint64_t value;
        std::memcpy(&value, image.base + page + (entry & 0xFFF), 8);
        EXPECT_GE(value, reinterpret_cast<uint64_t>(image.base));
        EXPECT_LT(value, reinterpret_cast<uint64_t>(image.base) + image.size);
        ++checked;
      }
      off += blockSize;
    }
    // Without this, a table holding no 64-bit entries would pass with nothing compared.
    EXPECT_GT(checked, 0u);
  }
}

// One way to damage a good image. The change receives a copy of the file and the offsets of the
// undamaged one, and status is what the loader must answer.
struct Malformed {
  const char* what;
  std::function<void(std::vector<uint8_t>&, const Layout&)> change;
  EFI_STATUS status;
};

TEST(PeLoader, RefusesMalformedImagesAndLeavesSmramAsItWas) {
  const std::vector<uint8_t> good = ReadImage("varstore_smm.efi");
  ASSERT_FALSE(good.empty());
  const std::vector<Malformed> cases = {
      {"no MZ", [](auto& f, auto&) { f[0] = 'X'; }, EFI_LOAD_ERROR},
      {"PE offset past the file", [](auto& f, auto&) { Put<uint32_t>(f, 0x3C, f.size()); },
       EFI_LOAD_ERROR},
      {"no PE signature", [](auto& f, auto& at) { f[at.pe] = 'Q'; }, EFI_LOAD_ERROR},
      {"another machine", [](auto& f, auto& at) { Put<uint16_t>(f, at.coff, 0x014C); },
       EFI_UNSUPPORTED},
      {"PE32, not PE32+", [](auto& f, auto& at) { Put<uint16_t>(f, at.optional, 0x10B); },
       EFI_UNSUPPORTED},
      {"an application, not a driver",
       [](auto& f, auto& at) { Put<uint16_t>(f, at.optional + 68, 10); }, EFI_UNSUPPORTED},
      {"sections on 512-byte boundaries",
       [](auto& f, auto& at) { Put<uint32_t>(f, at.optional + 32, 512); }, EFI_UNSUPPORTED},
      {"optional header cut short",
       [](auto& f, auto& at) { Put<uint16_t>(f, at.coff + 16, 8); }, EFI_LOAD_ERROR},
      {"more directories than it holds",
       [](auto& f, auto& at) { Put<uint32_t>(f, at.optional + 108, 40); }, EFI_LOAD_ERROR},
      {"SizeOfImage zero", [](auto& f, auto& at) { Put<uint32_t>(f, at.optional + 56, 0); },
       EFI_LOAD_ERROR},
      {"section table past the headers",
       [](auto& f, auto& at) { Put<uint16_t>(f, at.coff + 2, 200); }, EFI_LOAD_ERROR},
      {"section bytes past the file",
       [](auto& f, auto& at) { Put<uint32_t>(f, at.Section(0) + 20, f.size()); }, EFI_LOAD_ERROR},
      {"section past SizeOfImage",
       [](auto& f, auto& at) { Put<uint32_t>(f, at.Section(0) + 8, 0x10000000); }, EFI_LOAD_ERROR},
      {"sections overlap",
       [](auto& f, auto& at) {
         // Gives the second section the RVA of the first, so both claim the same addresses.
         Put<uint32_t>(f, at.Section(1) + 12, Get<uint32_t>(f, at.Section(0) + 12));
       },
       EFI_LOAD_ERROR},
      {"an import table", [](auto& f, auto& at) { Put<uint32_t>(f, at.Directory(1) + 4, 20); },
       EFI_UNSUPPORTED},
      {"relocations outside the image",
       [](auto& f, auto& at) { Put<uint32_t>(f, at.Directory(5), 0x7FFFFFF0); }, EFI_LOAD_ERROR},
      {"no relocations", [](auto& f, auto& at) { Put<uint32_t>(f, at.Directory(5) + 4, 0); },
       EFI_UNSUPPORTED},
      {"entry point outside the code",
       [](auto& f, auto& at) { Put<uint32_t>(f, at.optional + 16, 0); }, EFI_LOAD_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> file = good;
    // The layout comes from the good image, so the offsets do not depend on what a case changes.
    c.change(file, Layout(good));
    host::SmramArena smram;
    size_t pagesBefore = smram.pages_in_use();
    host::LoadedImage image;
    std::string problem;
    EXPECT_EQ(host::LoadPeImage(smram, file, &image, &problem), c.status);
    EXPECT_FALSE(problem.empty());
    EXPECT_EQ(image.entry, nullptr);
    // A refused load has to give back any pages it took, and image.entry must stay null so that
    // nobody can call into it.
    EXPECT_EQ(smram.pages_in_use(), pagesBefore);
  }
  // A relocation block whose size runs past the directory: found only after mapping.
  std::vector<uint8_t> file = good;
  Layout at(good);
  uint32_t relocRva = Get<uint32_t>(good, at.Directory(5));
  for (size_t i = 0; i < at.sectionCount; ++i) {
    uint32_t rva = Get<uint32_t>(good, at.Section(i) + 12);
    uint32_t raw = Get<uint32_t>(good, at.Section(i) + 20);
    // The directory gives an RVA, but the file is changed by file offset, so the section starting
    // at that RVA is searched for its raw offset. Four bytes into it lies the first block's size.
    // If no section matched, the file would stay good and the load below would wrongly succeed.
    if (rva == relocRva) Put<uint32_t>(file, raw + 4, 0x7FFF0000);
  }
  host::SmramArena smram;
  host::LoadedImage image;
  EXPECT_EQ(host::LoadPeImage(smram, file, &image), EFI_LOAD_ERROR);
  // The pages mapped before the bad block was noticed must have been released.
  EXPECT_EQ(smram.pages_in_use(), 0u);
}

TEST(PeLoader, NoRoomInSmramIsTheArenasStatus) {
  std::vector<uint8_t> file = ReadImage("sigverify_smm.efi");
  ASSERT_FALSE(file.empty());
  host::SmramArena smram;
  // Makes the first page request fail. The image itself is good, so the status can only come from
  // the arena.
  smram.ExhaustPagesAfter(0);
  host::LoadedImage image;
  EXPECT_EQ(host::LoadPeImage(smram, file, &image), EFI_OUT_OF_RESOURCES);
}

}  // namespace
