#include "host/flash/nor_flash.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace host {

NorFlash::NorFlash(size_t size) : bytes_(size, 0xFF) {
  if (size == 0 || size % kBlockSize != 0) {
    throw std::invalid_argument("flash size must be a non-zero multiple of 4 KiB");
  }
}

NorFlash::NorFlash(size_t size, const std::string& path) : NorFlash(size) {
  path_ = path;
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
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
  file_.open(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!file_) throw std::runtime_error("cannot open flash file " + path);
}

bool NorFlash::InRange(uint64_t offset, uint64_t length) const {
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
  if (!powered_) return Outcome::kFail;
  if (!injection_ || (injection_->kinds & kind) == 0) return Outcome::kRun;
  if (++injection_seen_ != injection_->nth) return Outcome::kRun;
  injection_fired_ = true;
  bool cut = injection_->cut;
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

void NorFlash::ProgramBytes(uint64_t offset, uint64_t length, const uint8_t* data) {
  uint64_t bad = 0;
  uint64_t first_bad = 0;
  for (uint64_t i = 0; i < length; ++i) {
    uint8_t& cell = bytes_[offset + i];
    if ((data[i] & ~cell) != 0) {
      if (bad++ == 0) first_bad = offset + i;
    }
    cell &= data[i];
  }
  if (bad != 0) faults_.push_back({offset, length, first_bad, bad});
  counters_.bytes_programmed += length;
  WriteThrough(offset, length);
}

bool NorFlash::Program(uint64_t offset, uint64_t length, const void* data) {
  if (!InRange(offset, length) || (length != 0 && data == nullptr)) return false;
  if (program_hook_) program_hook_();
  Outcome outcome = NextOutcome(kFlashProgram);
  ++counters_.programs;
  if (logging_) write_log_.push_back({kFlashProgram, offset, length});
  const auto* source = static_cast<const uint8_t*>(data);
  if (outcome == Outcome::kFail) return false;
  if (outcome == Outcome::kCut) {
    ProgramBytes(offset, std::min(length, injection_keep_), source);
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
  uint64_t end = (offset + length + kBlockSize - 1) / kBlockSize * kBlockSize;
  uint64_t count = end - start;
  if (logging_) write_log_.push_back({kFlashErase, start, length == 0 ? 0 : count});
  if (outcome == Outcome::kFail) return false;
  if (length == 0) return outcome == Outcome::kRun;
  if (outcome == Outcome::kCut) count = std::min(count, injection_keep_);
  std::memset(bytes_.data() + start, 0xFF, count);
  counters_.bytes_erased += count;
  WriteThrough(start, count);
  return outcome == Outcome::kRun;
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
  injection_ = Injection{nth, kinds, false, 0};
  injection_seen_ = 0;
  injection_fired_ = false;
}

void NorFlash::CutPowerAtOperation(uint64_t nth, uint64_t keep_bytes, unsigned kinds) {
  injection_ = Injection{nth, kinds, true, keep_bytes};
  injection_keep_ = keep_bytes;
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
  bytes_ = snapshot.bytes;
  WriteThrough(0, bytes_.size());
}

}  // namespace host
