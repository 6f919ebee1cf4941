// create, inspect, defaults build and guids.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "tools/nvramctl/commands.h"
#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/defaults_builder.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/image_file.h"
#include "tools/nvramctl/inspect_report.h"
#include "tools/nvramctl/output_file.h"
#include "tools/nvramctl/store_analysis.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// Gathers the options into an ImageLayout, lets CreateImage turn it into bytes and writes them
// last. The checks here throw before WriteOutputFile is reached, so a bad option leaves an
// existing image as it was.
int Create(const ParsedArguments& args) {
  const std::string& path = args.positional(0);
  ImageLayout layout;
  if (auto size = args.value("size")) {
    uint64_t value = ParseSize(*size, "area size");
    // The field holds 32 bits, so 0x100000000 would turn into 0 in the cast. The range and the 4
    // KiB multiple are checked later, in CreateImage.
    if (value > 0xFFFFFFFFu) BadInput("area size '" + *size + "' is too large");
    layout.area_size = static_cast<uint32_t>(value);
  }
  if (args.has("spare") && args.has("no-spare")) BadInput("--spare and --no-spare exclude each other");
  // --spare only states the default; it matters just for the conflict check above.
  layout.spare = !args.has("no-spare");
  if (auto flags = args.value("flags")) layout.nvram_flags = ParseNvramFlags(*flags);
  // A ready image wins over a description: when both options are given, --defaults-from is not
  // read.
  if (auto defaults = args.value("defaults")) {
    layout.defaults_image = ReadFileBytes(*defaults);
  } else if (auto description = args.value("defaults-from")) {
    layout.defaults_image = BuildDefaultsImage(ReadDefaultsDescription(*description));
  }
  if (FileExists(path) && !args.has("force")) {
    throw ToolError(EFI_ACCESS_DENIED, "'" + path + "' exists (use --force to replace it)");
  }
  std::vector<uint8_t> image = CreateImage(layout);
  WriteOutputFile(path, image);
  // The c_str() of the temporary string stays valid because temporaries live until the whole
  // printf call is done.
  std::printf("%s: %zu bytes, areas of %u KiB%s, NVRAM HOB flags %s%s\n", path.c_str(), image.size(),
              layout.area_size / 1024, layout.spare ? " with a spare" : ", no spare",
              NvramFlagsText(layout.nvram_flags).c_str(),
              layout.defaults_image ? (", defaults image of " + std::to_string(layout.defaults_image->size()) + " bytes").c_str() : "");
  return 0;
}

// LoadImageFile parses the layout first, so a file that is not an NVRAM image is turned away
// before analysis; one ImageInfo then feeds the SVG, JSON and text forms.
int Inspect(const ParsedArguments& args) {
  ImageFile image = LoadImageFile(args.positional(0));
  ImageInfo info = AnalyzeImage(image.bytes, image.layout, image.path);
  if (auto svg = args.value("svg")) {
    std::string text = InspectSvg(info);
    WriteOutputFile(*svg, text);
  }
  // JSON takes the place of the text report, even with --text. --svg alone prints nothing, and
  // --svg with --text does both.
  if (args.has("json")) {
    std::cout << InspectJson(info).dump(2) << "\n";
  } else if (!args.has("svg") || args.has("text")) {
    std::cout << InspectText(info);
  }
  return 0;
}

// Reads and builds before it writes the output, so a description that fails to parse leaves an old
// file in place. The bytes written are the ones create --defaults later puts into the firmware
// volume unchanged.
int DefaultsBuild(const ParsedArguments& args) {
  std::vector<uint8_t> image = BuildDefaultsImage(ReadDefaultsDescription(args.positional(0)));
  WriteOutputFile(args.positional(1), image);
  std::printf("%s: defaults image of %zu bytes\n", args.positional(1).c_str(), image.size());
  return 0;
}

int Guids(const ParsedArguments&) {
  // The longest alias, deployment-mode-nv, has 18 characters, so 20 columns keep the GUIDs lined
  // up.
  for (const GuidAlias& a : GuidAliases()) {
    std::printf("%-20s %s  %s\n", a.alias, GuidText(*a.guid).c_str(), a.meaning);
  }
  return 0;
}

}  // namespace

// Pairs each command's description with its handler. The handlers look options up by the names
// given here and positionals by index, so a renamed option or a moved argument needs the same
// change in the handler. Options with an empty second field are switches read with has(), the
// others carry a value read with value().
std::vector<Command> ImageCommands() {
  return {
      {{"create", {"IMAGE"},
        {{"size", "N", "Size of each NVRAM area (default 256K); a multiple of 4 KiB, K and M suffixes allowed."},
         {"spare", "", "Lay down a spare area after the primary one (the default)."},
         {"no-spare", "", "One NVRAM area only: reclaims rewrite it in place."},
         {"flags", "FLAGS", "NVRAM HOB flags: a number or names joined by '|': mfg-defaults (0x1), "
                            "rebuild-defaults (0x2), defaults-first (0x4), memory-only (0x8)."},
         {"defaults", "FILE", "A defaults image (see 'defaults build') for the firmware volume."},
         {"defaults-from", "DESCRIPTION", "Build the defaults image from a text or JSON description."},
         {"force", "", "Replace an existing file."}},
        "create an empty NVRAM image",
        "    Writes a whole flash image: a board volume (the board description with the area size,\n"
        "    the spare area and the NVRAM HOB flags, and the optional defaults image file), then the\n"
        "    primary NVRAM area and the optional spare area. Each area is a standard firmware volume\n"
        "    (EFI_FIRMWARE_FILE_SYSTEM2_GUID, revision 2, erase polarity 1, 4 KiB blocks, valid\n"
        "    checksums) holding the NVAR store file; the primary area is ready to be taken into\n"
        "    service, the spare is an empty superseded area.\n"},
       Create},
      {{"inspect", {"IMAGE"},
        {{"json", "", "Print the report as JSON."},
         {"svg", "FILE", "Draw the store as an SVG map into FILE."},
         {"text", "", "Print the text report also when --svg is given."}},
        "show the areas, records, GUID table and free space of an image",
        "    Reads the image with the store's own record functions (no boot): every area with its\n"
        "    state, every record (offset, size, flags, name, GUID, chain, deleted, current), bytes\n"
        "    of torn writes, the GUID table, free space, what a reclaim would win, the live\n"
        "    variables and the defaults stores.\n"},
       Inspect},
      {{"defaults build", {"DESCRIPTION", "OUTPUT"}, {},
        "make a StdDefaults/MfgDefaults image from a description",
        "    DESCRIPTION is JSON ({\"std\": [{\"name\", \"guid\", \"attributes\", \"data\"|\"text\"|\n"
        "    \"ucs2\"|\"file\"}], \"mfg\": [...]}) or text: [std] and [mfg] section lines, then one\n"
        "    'NAME GUID ATTRS DATA' line per variable (the fields of a run script). OUTPUT is the\n"
        "    raw section of the firmware's defaults file; give it to 'create --defaults'.\n"},
       DefaultsBuild},
      {{"guids", {}, {}, "list the GUID aliases", ""}, Guids},
  };
}

}  // namespace nvramctl
