// Fuzz target: every input nvramctl reads from a user, given the fuzz bytes. The first byte picks
// the reader: run-script lines, defaults descriptions (text and JSON) and the defaults image built
// from them, the board description and layout of an image file, the firmware-volume walk, the
// store analysis behind inspect (text, JSON and SVG), variable exports (nvramctl's JSON and
// virt-fw-vars' JSON), efivarfs file names and contents, UTF-8 text, and the value decoders
// (load options, device paths, signature lists) of show. A refusal is a ToolError; anything else
// (a crash, a sanitizer finding, another exception) is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tools/nvramctl/boot_decode.h"
#include "tools/nvramctl/defaults_builder.h"
#include "tools/nvramctl/efivarfs_format.h"
#include "tools/nvramctl/firmware_volume_format.h"
#include "tools/nvramctl/image_layout.h"
#include "tools/nvramctl/inspect_report.h"
#include "tools/nvramctl/script_parse.h"
#include "tools/nvramctl/signature_list_decode.h"
#include "tools/nvramctl/store_analysis.h"
#include "tools/nvramctl/tool_error.h"
#include "tools/nvramctl/utf_text.h"
#include "tools/nvramctl/value_decode.h"
#include "tools/nvramctl/variable_formats.h"

namespace {

using Bytes = std::vector<uint8_t>;

void ScriptLines(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  for (unsigned number = 1; std::getline(lines, line); ++number) {
    try {
      (void)nvramctl::ParseScriptLine(line, number);
    } catch (const nvramctl::ToolError&) {
    }
  }
}

void Defaults(const std::string& text, bool json) {
  nvramctl::DefaultsDescription d =
      json ? nvramctl::ParseDefaultsJson(text) : nvramctl::ParseDefaultsText(text);
  (void)nvramctl::BuildDefaultsImage(d);
}

void Layout(const Bytes& image) {
  nvramctl::ImageLayout layout = nvramctl::ReadLayout(image, "fuzz.img");
  nvramctl::ImageInfo info = nvramctl::AnalyzeImage(image, layout, "fuzz.img");
  (void)nvramctl::InspectText(info);
  (void)nvramctl::InspectJson(info).dump();
  (void)nvramctl::InspectSvg(info);
}

void VolumeWalk(const Bytes& bytes) {
  if (nvramctl::IsStandardVolume(bytes.data(), bytes.size())) {
    (void)nvramctl::ListFiles(bytes.data(), bytes.size());
  }
}

// The JSON readers take a file, as the import command does.
void ExportJson(const Bytes& bytes) {
  char path[] = "/tmp/nvramctl-fuzz-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return;
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) < 0) __builtin_trap();
  close(fd);
  try {
    (void)nvramctl::ReadVariablesJson(path);
  } catch (...) {
    unlink(path);
    throw;
  }
  unlink(path);
}

void Efivarfs(const Bytes& bytes) {
  std::string name(bytes.begin(), bytes.end());
  (void)nvramctl::ParseEfivarfsFileName(name);
  (void)nvramctl::ParseEfivarfsFileBytes(bytes);
}

void Text(const Bytes& bytes) {
  std::string text(bytes.begin(), bytes.end());
  std::u16string units = nvramctl::Utf8ToUcs2(text, "fuzz text");
  std::optional<std::string> back = nvramctl::Ucs2ToUtf8(units);
  if (!back || *back != text) __builtin_trap();  // valid UTF-8 of UCS-2 characters round-trips
}

void Decoders(fuzz_input::Input& in) {
  static const char16_t* const kNames[] = {u"Boot0001", u"BootOrder", u"BootNext", u"Timeout",
                                           u"db", u"PK", u"ConOut", u"Other"};
  static const EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  static const EFI_GUID kSecurity = {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
  const uint8_t pick = in.Byte();
  nvramctl::Variable v{kNames[pick % 8], (pick % 8) == 4 ? kSecurity : kGlobal, 0x7, in.Rest()};
  (void)nvramctl::DecodeValue(v);
  (void)nvramctl::DecodeBootVariable(v);
  (void)nvramctl::DecodeSignatureLists(v.data);
  (void)nvramctl::LoadOptionLine("fuzz", v.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::Input in(data, size);
  const uint8_t reader = in.Byte();
  if (reader % 9 == 8) {
    try {
      Decoders(in);
    } catch (const nvramctl::ToolError&) {
    }
    return 0;
  }
  const Bytes rest = in.Rest();
  const std::string text(rest.begin(), rest.end());
  try {
    switch (reader % 9) {
      case 0: ScriptLines(text); break;
      case 1: Defaults(text, false); break;
      case 2: Defaults(text, true); break;
      case 3: Layout(rest); break;
      case 4: VolumeWalk(rest); break;
      case 5: ExportJson(rest); break;
      case 6: Efivarfs(rest); break;
      case 7: Text(rest); break;
    }
  } catch (const nvramctl::ToolError&) {
    // refused with one line naming the problem, as the tool does
  }
  return 0;
}
