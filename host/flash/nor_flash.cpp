#include "host/flash/nor_flash.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace host {
namespace {

// splitmix64: a small, well-mixed generator, so a cut is repeatable from its seed alone.
uint64_t NextRandom(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Bits of a later byte that land: all, none, or a random subset, each about a third of the time.
uint8_t ScatteredBits(uint64_t* state) {
  uint64_t r = NextRandom(state);
  // The remainder picks the case, and the random subset comes from bits 8 to 15 of the same draw,
  // so each byte uses one draw.
  switch (r % 3) {
    case 0: return 0xFF;
    case 1: return 0x00;
    default: return static_cast<uint8_t>(r >> 8);
  }
}

}  // namespace

NorFlash::NorFlash(size_t size) : bytes_(LargeBuffer::Filled(size, 0xFF)) { CheckSize(); }

NorFlash::NorFlash(LargeBuffer content) : bytes_(std::move(content)) { CheckSize(); }

void NorFlash::CheckSize() const {
  if (bytes_.empty() || bytes_.size() % kBlockSize != 0) {
    throw std::invalid_argument("flash size must be a non-zero multiple of 4 KiB");
  }
}

// Delegating first rejects a bad size before the file is touched.
NorFlash::NorFlash(size_t size, const std::string& path) : NorFlash(size) {
  path_ = path;
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  // A failed file_size returns the largest value, so that case is refused here too.
  if (exists && std::filesystem::file_size(path, ec) != size) {
    // Never overwrite an image that belongs to another part.
    throw std::runtime_error("flash file " + path + " does not have the part's size");
  }
  if (exists) {
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(size));
    if (!in) throw std::runtime_error("cannot read flash file " + path);
  } else {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot create flash file " + path);
  }
  // Opening for both reading and writing neither creates nor truncates the file, so it must exist
  // by now.
  file_.open(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!file_) throw std::runtime_error("cannot open flash file " + path);
}

bool NorFlash::InRange(uint64_t offset, uint64_t length) const {
  // Subtracting avoids the wrap that offset + length could have. In a 0x1000-byte part, offset
  // 0xFFF with length 2 fails because 2 > 1, while offset 0x1000 with length 0 passes.
  return offset <= bytes_.size() && length <= bytes_.size() - offset;
}

void NorFlash::WriteThrough(uint64_t offset, uint64_t length) {
  if (!file_.is_open() || length == 0) return;
  file_.seekp(static_cast<std::streamoff>(offset));
  file_.write(reinterpret_cast<const char*>(bytes_.data() + offset),
              static_cast<std::streamsize>(length));
  file_.flush();
}

NorFlash::Outcome NorFlash::NextOutcome(FlashOpKind kind) {
  // Without power the injection count stands still.
  if (!powered_) return Outcome::kFail;
  if (!injection_ || (injection_->kinds & kind) == 0) return Outcome::kRun;
  if (++injection_seen_ != injection_->nth) return Outcome::kRun;
  injection_fired_ = true;
  bool cut = injection_->cut;
  // An injection fires once. Its pattern survives in cut_pattern_, which LandCut reads after this
  // reset.
  injection_.reset();
  if (cut) powered_ = false;
  return cut ? Outcome::kCut : Outcome::kFail;
}

bool NorFlash::Read(uint64_t offset, uint64_t length, void* out) {
  if (!InRange(offset, length) || (length != 0 && out == nullptr)) return false;
  Outcome outcome = NextOutcome(kFlashRead);
  ++counters_.reads;
  if (outcome != Outcome::kRun) return false;
  if (length != 0) std::memcpy(out, bytes_.data() + offset, length);
  counters_.bytes_read += length;
  return true;
}

void NorFlash::RecordFaults(uint64_t offset, uint64_t length, const uint8_t* data) {
  uint64_t bad = 0;
  uint64_t first_bad = 0;
  for (uint64_t i = 0; i < length; ++i) {
    // A bad bit is 1 in the data and 0 in the cell: data 0x1F over cell 0x0F gives 0x10. The cells
    // must still hold their old values, so this runs before they are changed.
    if ((data[i] & ~bytes_[offset + i]) != 0 && bad++ == 0) first_bad = offset + i;
  }
  if (bad != 0) faults_.push_back({offset, length, first_bad, bad});
}

void NorFlash::ProgramBytes(uint64_t offset, uint64_t length, const uint8_t* data) {
  RecordFaults(offset, length, data);
  for (uint64_t i = 0; i < length; ++i) bytes_[offset + i] &= data[i];
  counters_.bytes_programmed += length;
  WriteThrough(offset, length);
}

bool NorFlash::Program(uint64_t offset, uint64_t length, const void* data) {
  if (!InRange(offset, length) || (length != 0 && data == nullptr)) return false;
  // The hook runs before the outcome is chosen, so it can cut power or arm an injection that hits
  // this same program.
  if (program_hook_) program_hook_();
  Outcome outcome = NextOutcome(kFlashProgram);
  ++counters_.programs;
  if (logging_) write_log_.push_back({kFlashProgram, offset, length});
  const auto* source = static_cast<const uint8_t*>(data);
  if (outcome == Outcome::kFail) return false;
  if (outcome == Outcome::kCut) {
    // Only bits the program would clear can change; the request itself still counts as a fault
    // when it asked for a 0 -> 1 change.
    RecordFaults(offset, length, source);
    counters_.bytes_programmed += std::min(length, cut_pattern_.keep_bytes);
    LandCut(offset, length,
            [&](uint64_t i) { return static_cast<uint8_t>(bytes_[offset + i] & source[i]); });
    return false;
  }
  ProgramBytes(offset, length, source);
  return true;
}

bool NorFlash::Erase(uint64_t offset, uint64_t length) {
  if (!InRange(offset, length)) return false;
  Outcome outcome = NextOutcome(kFlashErase);
  ++counters_.erases;
  uint64_t start = offset / kBlockSize * kBlockSize;
  // Rounds the range out to whole blocks: offset 0x1800 with length 0x1000 gives start 0x1000, end
  // 0x3000 and count 0x2000.
  uint64_t end = (offset + length + kBlockSize - 1) / kBlockSize * kBlockSize;
  uint64_t count = end - start;
  if (logging_) write_log_.push_back({kFlashErase, start, length == 0 ? 0 : count});
  if (outcome == Outcome::kFail) return false;
  // An empty erase changes no cell but still counts toward an injection, and a cut makes it return
  // false.
  if (length == 0) return outcome == Outcome::kRun;
  if (outcome == Outcome::kCut) {
    counters_.bytes_erased += std::min(count, cut_pattern_.keep_bytes);
    LandCut(start, count, [](uint64_t) { return static_cast<uint8_t>(0xFF); });
    return false;
  }
  std::memset(bytes_.data() + start, 0xFF, count);
  counters_.bytes_erased += count;
  WriteThrough(start, count);
  return outcome == Outcome::kRun;
}

template <typename Target>
void NorFlash::LandCut(uint64_t offset, uint64_t length, Target target) {
  const CutPattern& cut = cut_pattern_;
  // Working on a local copy of the seed makes cuts with the same pattern repeatable.
  uint64_t state = cut.scatter_seed;
  for (uint64_t i = 0; i < length; ++i) {
    uint8_t mask = 0;  // bits of this byte that take effect
    if (i < cut.keep_bytes) {
      mask = 0xFF;
    } else if (i == cut.keep_bytes) {
      mask = cut.in_flight_bits;
    } else if (cut.scatter_seed != 0) {
      mask = ScatteredBits(&state);
    } else {
      break;
    }
    uint8_t& cell = bytes_[offset + i];
    // Mask bits take the target value and the rest keep the old one: a program of 0x00 over 0xFF
    // with mask 0xF0 leaves 0x0F.
    cell = static_cast<uint8_t>((cell & ~mask) | (target(i) & mask));
  }
  WriteThrough(offset, length);
}

void NorFlash::Load(uint64_t offset, const void* data, size_t length) {
  if (!InRange(offset, length)) throw std::out_of_range("flash image does not fit");
  std::memcpy(bytes_.data() + offset, data, length);
  WriteThrough(offset, length);
}

void NorFlash::EraseAll() {
  std::fill(bytes_.begin(), bytes_.end(), 0xFF);
  WriteThrough(0, bytes_.size());
}

void NorFlash::FailOperation(uint64_t nth, unsigned kinds) {
  // Arming replaces an earlier injection and restarts the count.
  injection_ = Injection{nth, kinds, false, {}};
  injection_seen_ = 0;
  injection_fired_ = false;
}

void NorFlash::CutPowerAtOperation(uint64_t nth, uint64_t keep_bytes, unsigned kinds) {
  CutPattern pattern;
  pattern.keep_bytes = keep_bytes;
  CutPowerAtOperation(nth, pattern, kinds);
}

void NorFlash::CutPowerAtOperation(uint64_t nth, const CutPattern& pattern, unsigned kinds) {
  injection_ = Injection{nth, kinds, true, pattern};
  cut_pattern_ = pattern;
  injection_seen_ = 0;
  injection_fired_ = false;
}

void NorFlash::ClearInjection() {
  injection_.reset();
  injection_seen_ = 0;
  injection_fired_ = false;
}

void NorFlash::Restore(const FlashSnapshot& snapshot) {
  if (snapshot.bytes.size() != bytes_.size()) throw std::invalid_argument("snapshot size");
  std::memcpy(bytes_.data(), snapshot.bytes.data(), bytes_.size());
  WriteThrough(0, bytes_.size());
}

}  // namespace host
