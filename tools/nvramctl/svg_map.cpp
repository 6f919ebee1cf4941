// The store as a map: each area a block of rows, 4 KiB per row, one pixel per four bytes.
// Records are coloured by role, free space is white, the GUID table and the area header have
// their own colours; every shape carries a tooltip.
#include <algorithm>
#include <cstdio>
#include <string>

#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/inspect_report.h"

namespace nvramctl {

namespace {

constexpr uint64_t kBytesPerRow = 4096;
// A full row is 4096 * 0.25 = 1024 pixels wide.
constexpr double kPixelsPerByte = 0.25;
constexpr int kRowHeight = 10;
constexpr int kRowGap = 2;
// Left margin that holds each row's offset label.
constexpr int kLeft = 70;
constexpr int kAreaTitle = 28;
constexpr int kLegendHeight = 60;

struct Palette {
  const char* fill;
  const char* label;
};
const Palette kHeader = {"#4a6fa5", "area header"};
const Palette kCurrent = {"#3c9d4e", "current value"};
const Palette kSuperseded = {"#e8a33d", "superseded value"};
const Palette kDeleted = {"#b0b0b0", "deleted"};
// Also used for invalid ranges, stray GUID slots and an area without a volume header.
const Palette kOrphan = {"#9b59b6", "orphan / incomplete"};
const Palette kFree = {"#ffffff", "free space"};
const Palette kGuidTable = {"#e5d64f", "GUID table"};

// Each input character is looked at once, so the ampersand that begins a replacement is not
// escaped again.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A last partial row counts as a whole one. An area of 0x10000 bytes has 16 rows and is 28 + 16 *
// 12 = 220 pixels high.
int AreaHeight(const AreaInfo& a) {
  uint64_t rows = (a.size + kBytesPerRow - 1) / kBytesPerRow;
  return kAreaTitle + static_cast<int>(rows) * (kRowHeight + kRowGap);
}

// Draws [offset, offset + size) of an area, split over as many rows as it spans.
void Span(std::string& out, int top, uint64_t offset, uint64_t size, const Palette& p,
          const std::string& title) {
  // Each pass draws the part that fits in the current row. For offset 4000 and size 200 that is 96
  // bytes at x 1070, 24 pixels wide, then 104 bytes at the start of the next row, 26 pixels wide.
  // A size of 0 draws nothing.
  while (size > 0) {
    uint64_t row = offset / kBytesPerRow;
    uint64_t column = offset % kBytesPerRow;
    uint64_t piece = std::min(size, kBytesPerRow - column);
    char rect[256];
    // The fixed buffer takes only numbers and a palette colour. The title is appended as a string
    // afterwards, so a long variable name cannot cut the element short. Widths are at least half a
    // pixel, so that a single byte still shows.
    std::snprintf(rect, sizeof(rect),
                  "<rect x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"%s\" stroke=\"#333\" "
                  "stroke-width=\"0.3\"><title>",
                  kLeft + column * kPixelsPerByte, top + static_cast<int>(row) * (kRowHeight + kRowGap),
                  std::max(piece * kPixelsPerByte, 0.5), kRowHeight, p.fill);
    out += rect + Escape(title) + "</title></rect>\n";
    offset += piece;
    size -= piece;
  }
}

const Palette& RolePalette(RecordRole role) {
  switch (role) {
    case RecordRole::kCurrent: return kCurrent;
    case RecordRole::kSuperseded: return kSuperseded;
    case RecordRole::kDeleted: return kDeleted;
    case RecordRole::kOrphan: return kOrphan;
  }
  // Reached only by a value outside the enum.
  return kOrphan;
}

void DrawArea(std::string& out, const AreaInfo& a, int top) {
  char title[256];
  std::snprintf(title, sizeof(title),
                "<text x=\"4\" y=\"%d\" font-size=\"13\" font-family=\"sans-serif\">%s area at 0x%llX: "
                "%s%s; %llu bytes free, reclaim would win %llu</text>\n",
                top + 18, a.role.c_str(), static_cast<unsigned long long>(a.image_offset),
                Escape(AreaStateSummary(a.state)).c_str(), a.in_service ? " (opened by the driver)" : "",
                static_cast<unsigned long long>(a.free_bytes), static_cast<unsigned long long>(a.reclaim_gain));
  out += title;
  // Top edge of the first row, below the title. The Span calls below all take it as their origin,
  // so the labels and shapes line up.
  int rows = top + kAreaTitle;
  for (uint64_t row = 0; row * kBytesPerRow < a.size; ++row) {
    char label[128];
    std::snprintf(label, sizeof(label),
                  "<text x=\"4\" y=\"%d\" font-size=\"8\" font-family=\"monospace\">0x%05llX</text>\n",
                  rows + static_cast<int>(row) * (kRowHeight + kRowGap) + 8,
                  static_cast<unsigned long long>(row * kBytesPerRow));
    out += label;
  }
  // Such an area has no records, free space or slots in the model, so one block covers it all.
  if (a.volume_header_length == 0) {
    Span(out, rows, 0, a.size, kOrphan, "no valid volume header");
    return;
  }
  Span(out, rows, 0, a.header_size, kHeader, "volume and file header");
  for (const RecordInfo& r : a.records) {
    // A data-only record shows the name ResolveChains copied from its head; an orphan has none and
    // shows an empty one.
    std::string t = std::string(RecordRoleName(r.role)) + (r.data_only ? " data-only" : "") +
                    " record at " + std::to_string(r.offset) + ", " + std::to_string(r.size) + " bytes: \"" +
                    NameToText(r.name) + "\" " + GuidDisplayName(r.guid);
    Span(out, rows, r.offset, r.size, RolePalette(r.role), t);
  }
  for (const InvalidRange& bad : a.invalid) {
    Span(out, rows, bad.offset, bad.size, kOrphan, "incomplete or invalid bytes");
  }
  // The free stretch ends where the lowest programmed slot begins, so it does not cover the slots
  // drawn next.
  Span(out, rows, a.free_ptr, a.free_bytes, kFree, std::to_string(a.free_bytes) + " bytes free");
  for (size_t i = 0; i < a.guid_table.size(); ++i) {
    // Slot 0 is the last 16 bytes of the area and higher slots lie below it: in an area of 0x10000
    // bytes, slot 0 is at 0xFFF0 and slot 1 at 0xFFE0.
    Span(out, rows, a.size - 16 * (i + 1), 16, kGuidTable,
         "GUID slot " + std::to_string(i) + ": " + GuidDisplayName(a.guid_table[i]));
  }
  for (size_t i = 0; i < a.stray_guid_slots.size(); ++i) {
    // Stray slots continue the table's numbering, so after five table slots the first stray one is
    // slot 5.
    size_t slot = a.guid_table.size() + i;
    Span(out, rows, a.size - 16 * (slot + 1), 16, kOrphan,
         "programmed GUID slot " + std::to_string(slot) + " no record uses yet: " + GuidDisplayName(a.stray_guid_slots[i]));
  }
}

}  // namespace

std::string InspectSvg(const ImageInfo& info) {
  int width = kLeft + static_cast<int>(kBytesPerRow * kPixelsPerByte) + 10;
  int height = kLegendHeight;
  // Must add up the same steps as the drawing loop at the end, or the last area would fall outside
  // the view box.
  for (const AreaInfo& a : info.areas) height += AreaHeight(a) + 10;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
         std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) + "\">\n";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#f4f4f4\"/>\n";
  out += "<text x=\"4\" y=\"16\" font-size=\"14\" font-family=\"sans-serif\" font-weight=\"bold\">" +
         Escape(info.path) + " (4 KiB per row)</text>\n";
  int x = 4;
  for (const Palette* p : {&kHeader, &kCurrent, &kSuperseded, &kDeleted, &kOrphan, &kFree, &kGuidTable}) {
    char item[320];
    std::snprintf(item, sizeof(item),
                  "<rect x=\"%d\" y=\"30\" width=\"14\" height=\"14\" fill=\"%s\" stroke=\"#333\"/>"
                  "<text x=\"%d\" y=\"42\" font-size=\"12\" font-family=\"sans-serif\">%s</text>\n",
                  x, p->fill, x + 18, p->label);
    out += item;
    // Room for the colour box and gaps plus about 7 pixels per character: "area header" has 11, so
    // the next item starts 107 pixels further right.
    x += 30 + static_cast<int>(std::string(p->label).size()) * 7;
  }
  int top = kLegendHeight;
  for (const AreaInfo& a : info.areas) {
    DrawArea(out, a, top);
    top += AreaHeight(a) + 10;
  }
  out += "</svg>\n";
  return out;
}

}  // namespace nvramctl
