// A NOR flash part: 4 KiB erase blocks, erased bytes read 0xFF, and programming can only clear
// bits. A program that asks for a 1 where the part holds a 0 leaves what the part would (old AND
// new) and reports success, as real parts do; the call is recorded as a fault so tests can catch
// writer-order bugs. Faults are injected by operation count: fail the Nth operation, or cut power
// during it. A cut operation takes full effect on its first K bytes, on only some of the bits of
// the byte in flight, and, when asked, on a random part of its later bytes (cells do not land in
// address order): a cut program leaves any subset of the bits it would clear cleared, a cut erase
// leaves bytes anywhere between their old value and 0xFF. After a cut every operation fails
// until power is restored. The content can live in memory or in a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/large_buffer.h"

namespace host {

struct FlashCounters {
  uint64_t reads = 0;
  uint64_t programs = 0;
  uint64_t erases = 0;
  uint64_t bytes_read = 0;
  uint64_t bytes_programmed = 0;
  uint64_t bytes_erased = 0;
};

// One program call that asked to set bits the part held cleared.
struct ProgramFault {
  uint64_t offset;            // of the call
  uint64_t length;            // of the call
  uint64_t first_bad_offset;  // first byte that asked for a 0 -> 1 change
  uint64_t bad_bytes;         // how many bytes did
};

enum FlashOpKind : unsigned {
  kFlashRead = 1,
  kFlashProgram = 2,
  kFlashErase = 4,
  kFlashWrites = kFlashProgram | kFlashErase,
  kFlashAnyOp = kFlashRead | kFlashProgram | kFlashErase,
};

// One program or erase as the part saw it (for tests that cut power inside a chosen operation).
struct FlashWriteOp {
  FlashOpKind kind;
  uint64_t offset;
  uint64_t length;  // bytes programmed, or bytes of the whole blocks an erase covers
};

// What a cut operation leaves behind.
struct CutPattern {
  uint64_t keep_bytes = 0;     // bytes that take full effect, from the start of the operation
  uint8_t in_flight_bits = 0;  // bits of the next byte that change (of those that would)
  // Non-zero: every later byte of the operation takes effect on a random subset of its bits
  // (all, none or some), drawn from this seed. Zero: later bytes keep their old value.
  uint64_t scatter_seed = 0;
};

struct FlashSnapshot {
  std::vector<uint8_t> bytes;
};

class NorFlash {
 public:
  static constexpr size_t kBlockSize = 0x1000;

  // An erased part of size bytes (a multiple of the block size) in memory.
  explicit NorFlash(size_t size);
  // A part in memory whose cells are content (its size is the part's): taken, not copied.
  explicit NorFlash(LargeBuffer content);
  // A part kept in the file at path: an existing file is its content (and must have the part's
  // size), otherwise the file is created erased. Every change is written through.
  NorFlash(size_t size, const std::string& path);

  size_t size() const { return bytes_.size(); }
  const uint8_t* data() const { return bytes_.data(); }
  const std::string& path() const { return path_; }

  // The chip operations; false on a range outside the part, an injected failure or no power.
  bool Read(uint64_t offset, uint64_t length, void* out);
  bool Program(uint64_t offset, uint64_t length, const void* data);
  // Erases every block the range touches.
  bool Erase(uint64_t offset, uint64_t length);

  // Writes bytes as they are, without the NOR rule or counting: for building images.
  void Load(uint64_t offset, const void* data, size_t length);
  void EraseAll();

  // Fault injection. nth counts the operations of the given kinds from now on, starting at 1.
  void FailOperation(uint64_t nth, unsigned kinds = kFlashWrites);
  void CutPowerAtOperation(uint64_t nth, uint64_t keep_bytes, unsigned kinds = kFlashWrites);
  void CutPowerAtOperation(uint64_t nth, const CutPattern& pattern, unsigned kinds = kFlashWrites);
  void ClearInjection();
  // Runs at the start of every program operation (a test's way to act in the middle of a write).
  void set_program_hook(std::function<void()> hook) { program_hook_ = std::move(hook); }
  bool injection_fired() const { return injection_fired_; }
  // Operations of the armed kinds seen since the injection was armed.
  uint64_t injection_count() const { return injection_seen_; }

  void CutPower() { powered_ = false; }
  void RestorePower() { powered_ = true; }
  bool powered() const { return powered_; }

  const FlashCounters& counters() const { return counters_; }
  uint64_t operations() const {
    return counters_.reads + counters_.programs + counters_.erases;
  }
  void ResetCounters() { counters_ = {}; }
  const std::vector<ProgramFault>& program_faults() const { return faults_; }
  void ClearProgramFaults() { faults_.clear(); }

  // Records every program and erase from now on (also failed and cut ones) until switched off.
  void LogWrites(bool on) {
    logging_ = on;
    write_log_.clear();
  }
  const std::vector<FlashWriteOp>& write_log() const { return write_log_; }

  FlashSnapshot Snapshot() const { return {bytes_.ToVector()}; }
  void Restore(const FlashSnapshot& snapshot);

 private:
  enum class Outcome { kRun, kFail, kCut };
  bool InRange(uint64_t offset, uint64_t length) const;
  Outcome NextOutcome(FlashOpKind kind);
  void ProgramBytes(uint64_t offset, uint64_t length, const uint8_t* data);
  void RecordFaults(uint64_t offset, uint64_t length, const uint8_t* data);
  // The cells a cut program or erase changes: target(i) is what byte i would become.
  template <typename Target>
  void LandCut(uint64_t offset, uint64_t length, Target target);
  void WriteThrough(uint64_t offset, uint64_t length);
  void CheckSize() const;

  LargeBuffer bytes_;
  std::string path_;
  std::fstream file_;
  FlashCounters counters_;
  std::vector<ProgramFault> faults_;
  bool logging_ = false;
  std::vector<FlashWriteOp> write_log_;
  std::function<void()> program_hook_;
  bool powered_ = true;
  struct Injection {
    uint64_t nth;
    unsigned kinds;
    bool cut;
    CutPattern pattern;
  };
  std::optional<Injection> injection_;
  CutPattern cut_pattern_;  // how the cut operation lands
  uint64_t injection_seen_ = 0;
  bool injection_fired_ = false;
};

}  // namespace host
