// update: runs the store update protocol of the booted driver on a firmware update's new NVRAM
// area, the way the updating SMM driver would, and shows which variables the update carries over
// into it, which it takes from the new area and which it drops; with --commit the store then takes
// the merged area's variables through its fault-tolerant rewrite and the image is written back.
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/efi_status.h"
#include "common/guid.h"
#include "common/guids.h"
#include "host/smm/smm_core.h"
#include "store/update_protocol.h"
#include "tools/nvramctl/booted_image.h"
#include "tools/nvramctl/commands.h"
#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/image_layout.h"
#include "tools/nvramctl/store_analysis.h"
#include "tools/nvramctl/tool_error.h"
#include "tools/nvramctl/variable_access.h"

namespace nvramctl {

namespace {

using Key = std::pair<std::u16string, std::string>;

// Name and GUID together identify a variable: the same name under two GUIDs gives two keys. The
// GUID goes in as raw bytes so that the pair has an ordering std::map can use.
Key KeyOf(const std::u16string& name, const EFI_GUID& guid) {
  return {name, std::string(reinterpret_cast<const char*>(&guid), sizeof(guid))};
}

// The new area: a bare NVRAM area, or the area in service of an nvramctl image (its primary
// when none is).
std::vector<uint8_t> NewAreaBytes(const std::string& path) {
  std::vector<uint8_t> file = ReadFileBytes(path);
  ImageLayout layout = ReadLayout(file, path);
  ImageInfo info = AnalyzeImage(file, layout, path);
  const AreaInfo* area = info.in_service();
  // Both offsets count from the start of the file, so either can be added to file.begin() below.
  uint64_t offset = area != nullptr ? area->image_offset : layout.primary_offset();
  auto first = file.begin() + static_cast<std::ptrdiff_t>(offset);
  // Copies area_size bytes and leaves out whatever else the file holds. The copy is what Update
  // hands to MergeImage, so the merge works on memory and not on the file the update came in.
  return std::vector<uint8_t>(first, first + layout.area_size);
}

// The live variables of an area, as the store's own record functions read them.
std::vector<VariableInfo> AreaVariables(const std::vector<uint8_t>& area, const std::string& what) {
  // The layout is built by hand to describe the buffer as one bare area, with no spare and no
  // board part, so that AnalyzeImage can read bytes that come from memory. Update uses this for
  // the new area before the merge and for the same buffer after it.
  ImageLayout layout;
  layout.area_size = static_cast<uint32_t>(area.size());
  layout.spare = false;
  layout.board_size = 0;
  ImageInfo info = AnalyzeImage(area, layout, what);
  // Takes the one area without asking whether it is usable or in service. The list is copied out
  // because info ends with this function.
  return info.areas.empty() ? std::vector<VariableInfo>{} : info.areas[0].variables;
}

// The interface comes from the session's own SMM protocol database, so Update looks it up and uses
// it inside the OnBootedImage body, while that session exists.
NvramUpdateProtocol* LocateUpdateProtocol(MachineSession& session) {
  VOID* interface = nullptr;
  EFI_STATUS status = session.smm().protocols().Locate(&NvramUpdateProtocolGuid, &interface);
  if (EFI_ERROR(status) || interface == nullptr) ServiceFailed(status, "locating NvramUpdateProtocol");
  return static_cast<NvramUpdateProtocol*>(interface);
}

// carried and own together are the live variables of the merged area, each in exactly one of the
// two. dropped has another element type because its entries come from the service's enumeration
// and not from an area.
struct Outcome {
  std::vector<VariableInfo> carried;   // written into the new area from the store
  std::vector<VariableInfo> own;       // the new area's own variables, kept with its values
  std::vector<Variable> dropped;       // non-volatile variables of the store the update loses
};

// Sorts by name and GUID alone; values are not compared. With A, B and D non-volatile in the
// store, B and C in the new area, and A, B and C in the merged one, A is carried, B and C are own,
// and D is dropped.
Outcome Compare(const std::vector<Variable>& before, const std::vector<VariableInfo>& area,
                const std::vector<VariableInfo>& merged) {
  // Both maps serve as sets: only the presence of a key is tested, not the stored bool.
  std::map<Key, bool> inArea;
  for (const VariableInfo& v : area) inArea[KeyOf(v.name, v.guid)] = true;
  std::map<Key, bool> inMerged;
  Outcome outcome;
  for (const VariableInfo& v : merged) {
    inMerged[KeyOf(v.name, v.guid)] = true;
    (inArea.count(KeyOf(v.name, v.guid)) != 0 ? outcome.own : outcome.carried).push_back(v);
  }
  for (const Variable& v : before) {
    // Volatile variables are passed over because an NVRAM area does not keep them; without this
    // test they would be listed as lost by the update.
    if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0 && inMerged.count(KeyOf(v.name, v.guid)) == 0) {
      outcome.dropped.push_back(v);
    }
  }
  return outcome;
}

// Gives the GUID through GuidText, where PrintLine uses the display name meant for reading.
// ordered_json keeps the fields in the order they are added.
nlohmann::ordered_json Entry(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, size_t size) {
  nlohmann::ordered_json j;
  j["name"] = NameToText(name);
  j["guid"] = GuidText(guid);
  j["attributes"] = attributes;
  j["size"] = size;
  return j;
}

void PrintLine(const char* what, const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
               size_t size) {
  // The first column holds the longest label, "from the new area" with 17 characters, and the GUID
  // column is as wide as a GUID in registry form. A longer name is not cut; it pushes the later
  // columns to the right.
  std::printf("  %-18s %-24s %-36s %-14s %zu\n", what, ("\"" + NameToText(name) + "\"").c_str(),
              GuidDisplayName(guid).c_str(), AttributesText(attributes).c_str(), size);
}

void Report(const Outcome& o, bool committed, bool json) {
  if (json) {
    nlohmann::ordered_json j;
    j["committed"] = committed;
    // Each list is made an array before anything is added, so an empty one prints as [] and does
    // not vanish from the object.
    j["carried_over"] = nlohmann::ordered_json::array();
    for (const auto& v : o.carried) j["carried_over"].push_back(Entry(v.name, v.guid, v.attributes, v.data.size()));
    j["from_new_area"] = nlohmann::ordered_json::array();
    for (const auto& v : o.own) j["from_new_area"].push_back(Entry(v.name, v.guid, v.attributes, v.data.size()));
    j["dropped"] = nlohmann::ordered_json::array();
    for (const auto& v : o.dropped) j["dropped"].push_back(Entry(v.name, v.guid, v.attributes, v.data.size()));
    // dump() without an indent puts the whole report on one line.
    std::cout << j.dump() << "\n";
    return;
  }
  std::printf("%zu carried over, %zu from the new area, %zu dropped\n", o.carried.size(), o.own.size(),
              o.dropped.size());
  for (const auto& v : o.carried) PrintLine("carried over", v.name, v.guid, v.attributes, v.data.size());
  for (const auto& v : o.own) PrintLine("from the new area", v.name, v.guid, v.attributes, v.data.size());
  for (const auto& v : o.dropped) PrintLine("dropped", v.name, v.guid, v.attributes, v.data.size());
  // Both texts serve directly as the printf format, so neither may contain a bare percent sign.
  std::printf(committed ? "committed: the store now holds the merged area's variables\n"
                        : "not committed: the image is unchanged (--commit makes the merged area the store's content)\n");
}

int Update(const ParsedArguments& args) {
  std::vector<uint8_t> area = NewAreaBytes(args.positional(1));
  // Has to be read before MergeImage, which merges into this same buffer. Read afterwards, the
  // list would include the carried variables, and Compare would count them all as the new area's
  // own.
  const std::vector<VariableInfo> areaVariables = AreaVariables(area, args.positional(1));
  const bool commit = args.has("commit");
  // Without --commit the session is opened for reading, so the merge is only a preview and the
  // image is not written back.
  OnBootedImage(args.positional(0), commit ? ImageAccess::kWrite : ImageAccess::kRead,
                [&](MachineSession& session) {
                  // Also has to come before the merge: with --commit the store takes the merged
                  // content, and the variables it lost could no longer be found.
                  std::vector<Variable> before = ReadAllVariables(session);
                  NvramUpdateProtocol* update = LocateUpdateProtocol(session);
                  // The buffer is input and output at once: it goes in as the new area and holds
                  // the merged area on return. The last argument asks for the commit.
                  EFI_STATUS status = update->MergeImage(update, area.data(), area.size(), commit ? 1 : 0);
                  // The size is given as the cause only when committing and when the sizes really
                  // differ; any other failure falls through to the general message. A 0x20000-byte
                  // area against a 0x40000-byte store is reported as 131072 bytes against 262144.
                  if (status == EFI_BAD_BUFFER_SIZE && commit && area.size() != session.area_size()) {
                    throw ToolError(status, "MergeImage of " + args.positional(1) + " failed: its area is " +
                                                std::to_string(area.size()) + " bytes, the store's is " +
                                                std::to_string(session.area_size()) +
                                                " bytes; --commit takes only an area of the store's size");
                  }
                  if (status != EFI_SUCCESS) ServiceFailed(status, "MergeImage of " + args.positional(1));
                  // area now holds the merged content, while areaVariables still describes it as
                  // it was before.
                  Report(Compare(before, areaVariables, AreaVariables(area, "the merged area")), commit,
                         args.has("json"));
                });
  return 0;
}

}  // namespace

std::vector<Command> UpdateCommands() {
  return {
      {{"update", {"IMAGE", "NEW-AREA-IMAGE"},
        {{"commit", "", "Make the merged area the store's content and write the image back."},
         {"json", "", "Print the outcome as JSON."}},
        "what a firmware update's new NVRAM area carries over (and its commit)",
        "    NEW-AREA-IMAGE is the NVRAM area a firmware update brings: a bare area (a firmware\n"
        "    volume holding the NVAR record file) or an nvramctl image, whose area in service is taken.\n"
        "    Boots the machine on IMAGE and calls the driver's NvramUpdateProtocol MergeImage as the\n"
        "    updating SMM driver would: every variable the store keeps across updates (secure-boot\n"
        "    keys and databases, ConIn, ConOut, BootOrder and its options, ...) that the new area\n"
        "    lacks is written into it; the new area's own variables keep its values. Lists what was\n"
        "    carried over, what comes from the new area and which non-volatile variables the update\n"
        "    drops. Without --commit nothing is written: neither file changes. With --commit the\n"
        "    area must be exactly the store's size (else EFI_BAD_BUFFER_SIZE); the store is rewritten\n"
        "    through the spare area and IMAGE is written back.\n"},
       Update},
  };
}

}  // namespace nvramctl
