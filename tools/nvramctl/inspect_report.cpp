/*
 * Turns an analysed ImageInfo into a text report or into ordered JSON for scripts. Both renderings
 * walk the same structure, image summary first, then the firmware defaults, then the areas one by
 * one, and neither reads the image bytes itself. The text grows by appending formatted lines to
 * one string, while the JSON is built bottom-up, with each array filled before its parent takes
 * it. An area without a valid volume header is cut short in both, after its state fields.
 */
#include "tools/nvramctl/inspect_report.h"

#include <cstdarg>
#include <cstdio>

#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/text_util.h"

namespace nvramctl {

namespace {

// The attribute makes the compiler check the arguments of each call against its format string. It
// sits on a separate declaration because GCC does not accept it in this place on a definition.
std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* format, ...) {
  // Holds 1023 characters and the terminator. The newline is added after formatting, so a longer
  // text is cut but still ends its line.
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return std::string(buffer) + "\n";
}

std::string Quoted(const std::u16string& name) { return "\"" + NameToText(name) + "\""; }

// The table covers all eight bits of the byte, so no set flag goes unnamed. For instance, 0x83 is
// 0x80 + 0x02 + 0x01: VALID, ASCII and RT.
std::string FlagsText(uint8_t flags) {
  static const BitName kBits[] = {
      {"VALID", 0x80}, {"AUTH", 0x40}, {"HWERR", 0x20}, {"EXT", 0x10},
      {"DATA", 0x08},  {"GUID", 0x04}, {"ASCII", 0x02}, {"RT", 0x01},
  };
  return BitNamesText(flags, kBits, "|", "-");
}

// The suffix tells where the GUID comes from: "[3]" is slot 3 of the area's GUID table, "[inline]"
// a record without a table index. A data-only record gets no suffix.
std::string GuidField(const RecordInfo& r) {
  std::string g = GuidDisplayName(r.guid);
  if (r.data_only) return g;
  return g + (r.guid_index ? " [" + std::to_string(*r.guid_index) + "]" : " [inline]");
}

// Serves the firmware defaults image as well as the defaults found in an area. Variables are set
// two spaces deeper than the caller's indent, and an empty list prints nothing, not even a
// heading.
void AppendDefaults(std::string& out, const std::vector<DefaultsStoreInfo>& stores, const char* indent) {
  for (const DefaultsStoreInfo& d : stores) {
    out += Line("%s%s: %zu default%s", indent, d.name.c_str(), d.variables.size(), d.variables.size() == 1 ? "" : "s");
    for (const VariableInfo& v : d.variables) {
      out += Line("%s  %s %s %s = %s", indent, Quoted(v.name).c_str(), GuidDisplayName(v.guid).c_str(),
                  AttributesText(v.attributes).c_str(), HexText(v.data).c_str());
    }
  }
}

nlohmann::ordered_json DefaultsJson(const std::vector<DefaultsStoreInfo>& stores) {
  nlohmann::ordered_json defaults = nlohmann::ordered_json::array();
  for (const DefaultsStoreInfo& d : stores) {
    nlohmann::ordered_json dv = nlohmann::ordered_json::array();
    for (const VariableInfo& v : d.variables) dv.push_back(VariableJson(v.name, v.guid, v.attributes, v.data));
    // Each inner pair starts with a string, so the JSON library makes an object of the braces and
    // not a nested array.
    defaults.push_back({{"store", d.name}, {"variables", dv}});
  }
  return defaults;
}

// Live variables are only counted here; their values appear in AreaJson. The casts in the calls
// below make each argument match its %ll format whatever integer type the field has.
void AppendArea(std::string& out, const AreaInfo& a) {
  out += Line("%s area at 0x%llX, %u KiB: %s; state 0x%02X (%s), stored 0x%02X%s", a.role.c_str(),
              static_cast<unsigned long long>(a.image_offset), a.size / 1024,
              AreaStateSummary(a.state).c_str(), a.state, AreaStateText(a.state).c_str(), a.stored_state,
              a.in_service ? "; OPENED BY THE DRIVER" : "");
  if (a.volume_header_length == 0) {
    out += "  no valid volume header\n";
    return;
  }
  out += Line("  volume header %u bytes, records from 0x%X to 0x%llX", a.volume_header_length,
              a.header_size, static_cast<unsigned long long>(a.free_ptr));
  if (!a.records.empty()) {
    // These headings are spaced by hand to fit the widths in the record format below: counting
    // from 0, role starts at column 41, next at 53 and name at 63. Change both strings together.
    out += "  offset   size  flags                   role        next      name / GUID / attributes\n";
  }
  for (const RecordInfo& r : a.records) {
    std::string next = r.next ? Hex32(*r.next) : "-";
    std::string what = Quoted(r.name) + " " + GuidField(r) + " " + AttributesText(r.attributes) +
                       " (" + std::to_string(r.data_size) + " bytes)";
    if (r.data_only) {
      // A data-only record is shown by the offset of its chain's head instead of GUID and
      // attributes: a head at 0x98 reads "value of 0x00098". A 64-bit offset needs at most 18
      // characters, so the buffer cannot truncate it.
      char head[32];
      std::snprintf(head, sizeof(head), "0x%05llX", static_cast<unsigned long long>(r.chain_head));
      what = std::string("value of ") + head + " " + Quoted(r.name) + " (" + std::to_string(r.data_size) + " bytes)";
    }
    out += Line("  0x%05llX %5u  0x%02X %-18s %-11s %-9s %s", static_cast<unsigned long long>(r.offset),
                r.size, r.flags, FlagsText(r.flags).c_str(), RecordRoleName(r.role), next.c_str(),
                what.c_str());
  }
  // Bad ranges follow the whole record table and are not merged into it by offset.
  for (const InvalidRange& bad : a.invalid) {
    out += Line("  0x%05llX %5llu  incomplete or invalid bytes", static_cast<unsigned long long>(bad.offset),
                static_cast<unsigned long long>(bad.size));
  }
  out += Line("  GUID table: %zu slot%s", a.guid_table.size(), a.guid_table.size() == 1 ? "" : "s");
  for (size_t i = 0; i < a.guid_table.size(); ++i) {
    std::string alias = GuidDisplayName(a.guid_table[i]);
    std::string text = GuidText(a.guid_table[i]);
    // The alias is added only when it differs from the GUID text. The temporary string behind
    // c_str() lives until the end of the full expression, so it is still valid while Line formats
    // it.
    out += Line("    [%zu] %s%s", i, text.c_str(), alias != text ? (" (" + alias + ")").c_str() : "");
  }
  for (size_t i = 0; i < a.stray_guid_slots.size(); ++i) {
    // Numbering continues after the table: with 3 table slots, the first stray one is [3].
    out += Line("    [%zu] %s (programmed, no record uses it yet)", a.guid_table.size() + i,
                GuidText(a.stray_guid_slots[i]).c_str());
  }
  out += Line("  free space: %llu bytes; a reclaim would win %llu bytes",
              static_cast<unsigned long long>(a.free_bytes), static_cast<unsigned long long>(a.reclaim_gain));
  out += Line("  %zu live variable%s", a.variables.size(), a.variables.size() == 1 ? "" : "s");
  AppendDefaults(out, a.defaults, "  ");
}

nlohmann::ordered_json RecordJson(const RecordInfo& r) {
  nlohmann::ordered_json j;
  j["offset"] = r.offset;
  j["size"] = r.size;
  j["flags"] = r.flags;
  j["flags_text"] = FlagsText(r.flags);
  j["kind"] = r.data_only ? "data" : "header";
  j["name"] = NameToText(r.name);
  j["guid"] = GuidText(r.guid);
  // Scripts see three cases: no key for a data-only record, null for a header record without a
  // table index, otherwise the index. Both arms are wrapped in ordered_json because a conditional
  // expression needs a common type.
  if (!r.data_only) j["guid_index"] = r.guid_index ? nlohmann::ordered_json(*r.guid_index) : nlohmann::ordered_json(nullptr);
  j["attributes"] = r.attributes;
  j["data_size"] = r.data_size;
  j["next"] = r.next ? nlohmann::ordered_json(*r.next) : nlohmann::ordered_json(nullptr);
  // in_chain decides between offset and null; the offset alone could not express that there is no
  // chain.
  j["chain"] = r.in_chain ? nlohmann::ordered_json(r.chain_head) : nlohmann::ordered_json(nullptr);
  // Both booleans are derived from role, so they can never be true together, and a record in any
  // other role has both false.
  j["deleted"] = r.role == RecordRole::kDeleted;
  j["current"] = r.role == RecordRole::kCurrent;
  j["role"] = RecordRoleName(r.role);
  return j;
}

nlohmann::ordered_json AreaJson(const AreaInfo& a) {
  nlohmann::ordered_json j;
  j["role"] = a.role;
  j["image_offset"] = a.image_offset;
  j["size"] = a.size;
  j["volume_header_length"] = a.volume_header_length;
  j["stored_state"] = a.stored_state;
  j["state"] = a.state;
  j["state_text"] = AreaStateText(a.state);
  j["state_summary"] = AreaStateSummary(a.state);
  j["usable"] = a.usable;
  j["in_service"] = a.in_service;
  // The object ends here without a valid volume header, so scripts must check volume_header_length
  // before they ask for records, variables or defaults.
  if (a.volume_header_length == 0) return j;
  j["header_size"] = a.header_size;
  j["free_ptr"] = a.free_ptr;
  j["free_bytes"] = a.free_bytes;
  j["reclaim_gain"] = a.reclaim_gain;
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const RecordInfo& r : a.records) records.push_back(RecordJson(r));
  j["records"] = records;
  nlohmann::ordered_json invalid = nlohmann::ordered_json::array();
  for (const InvalidRange& bad : a.invalid) invalid.push_back({{"offset", bad.offset}, {"size", bad.size}});
  j["invalid"] = invalid;
  nlohmann::ordered_json table = nlohmann::ordered_json::array();
  for (const EFI_GUID& g : a.guid_table) table.push_back(GuidText(g));
  j["guid_table"] = table;
  nlohmann::ordered_json stray = nlohmann::ordered_json::array();
  for (const EFI_GUID& g : a.stray_guid_slots) stray.push_back(GuidText(g));
  j["stray_guid_slots"] = stray;
  nlohmann::ordered_json vars = nlohmann::ordered_json::array();
  for (const VariableInfo& v : a.variables) vars.push_back(VariableJson(v.name, v.guid, v.attributes, v.data));
  j["variables"] = vars;
  j["defaults"] = DefaultsJson(a.defaults);
  return j;
}

}  // namespace

// The GUID is written as text and never as a display alias, so a reader of the JSON needs no alias
// table. The bytes become a hex string because JSON has no binary type.
nlohmann::ordered_json VariableJson(const std::u16string& name, const EFI_GUID& guid,
                                    uint32_t attributes, const std::vector<uint8_t>& data) {
  nlohmann::ordered_json j;
  j["name"] = NameToText(name);
  j["guid"] = GuidText(guid);
  j["attributes"] = attributes;
  j["data"] = HexText(data);
  return j;
}

std::string InspectText(const ImageInfo& info) {
  const ImageLayout& l = info.layout;
  std::string out = Line("%s: %llu bytes, %s; areas of %u KiB%s; NVRAM HOB flags %s; %s",
                         info.path.c_str(), static_cast<unsigned long long>(info.image_size),
                         l.board_size != 0 ? "board volume and NVRAM areas" : "bare NVRAM areas",
                         l.area_size / 1024, l.spare ? " with a spare" : ", no spare",
                         NvramFlagsText(l.nvram_flags).c_str(),
                         l.defaults_image ? ("defaults image of " + std::to_string(l.defaults_image->size()) + " bytes").c_str()
                                          : "no defaults image");
  if (!info.firmware_defaults.empty()) {
    out += "firmware defaults image:\n";
    AppendDefaults(out, info.firmware_defaults, "  ");
  }
  for (const AreaInfo& a : info.areas) {
    out += "\n";
    AppendArea(out, a);
  }
  if (info.in_service() == nullptr) out += "\nNo area is usable: the driver formats the primary area at its next boot.\n";
  return out;
}

// Sizes stay in bytes here, where the text report prints area sizes in KiB, and keys keep the
// order of insertion.
nlohmann::ordered_json InspectJson(const ImageInfo& info) {
  nlohmann::ordered_json j;
  j["image"] = info.path;
  j["image_size"] = info.image_size;
  j["area_size"] = info.layout.area_size;
  j["spare"] = info.layout.spare;
  j["nvram_flags"] = info.layout.nvram_flags;
  j["board_size"] = info.layout.board_size;
  // null means that there is no defaults image, which keeps it distinct from an image of 0 bytes.
  j["defaults_image_size"] = info.layout.defaults_image ? nlohmann::ordered_json(info.layout.defaults_image->size())
                                                        : nlohmann::ordered_json(nullptr);
  j["firmware_defaults"] = DefaultsJson(info.firmware_defaults);
  nlohmann::ordered_json areas = nlohmann::ordered_json::array();
  for (const AreaInfo& a : info.areas) areas.push_back(AreaJson(a));
  j["areas"] = areas;
  const AreaInfo* used = info.in_service();
  j["in_service"] = used != nullptr ? nlohmann::ordered_json(used->role) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace nvramctl
